#include "headless_shell.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <exception>
#include <memory>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "event_batch.hpp"
#include "headless_request.hpp"
#include "runtime_pool.hpp"

namespace kestrix::gui {
namespace {

// At the end of input, replies still owed are waited for this long.
constexpr auto kDrainTimeout = std::chrono::seconds(10);

// One line on standard output. The stream's own lock serialises these lines
// with the log facility's, so no two lines ever interleave.
void write_line(const std::string& line) {
  flockfile(stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  funlockfile(stdout);
}

class HeadlessShell final : public AppShell {
 public:
  explicit HeadlessShell(ShellConfig config) : config_(std::move(config)) {}

  std::string build() {
    if (::pipe(wake_) != 0) return std::string("cannot create a pipe: ") + std::strerror(errno);
    // A reader that goes away must not kill the program mid-line.
    std::signal(SIGPIPE, SIG_IGN);
    return {};
  }

  void run_setup(const std::shared_ptr<Shell>& self) {
    if (config_.setup) config_.setup(self);
  }

  // The line goes into standard output's buffer at once, in emission order
  // beside replies and log lines (same stream, same lock); the buffer is
  // flushed once per run of events rather than once per event: the first
  // event after a flush posts one flush to the runtime, which runs after the
  // work already queued there, so a burst of trades and volumes goes out in
  // one write (at 50,000 updates a second about 5,000 events a second, one
  // write each before). A slow reader still holds every emitter back: the
  // flush blocks holding the stream's lock, and a full buffer blocks the
  // write of the next line.
  void emit(std::string_view event, nlohmann::ordered_json payload) override {
    const std::string line = EventBatch::encode(event, payload);
    flockfile(stdout);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    funlockfile(stdout);
    emitted_.fetch_add(1, std::memory_order_relaxed);
    if (!flush_pending_.exchange(true, std::memory_order_acq_rel)) {
      boost::asio::post(pool_.executor(), [this] { flush_events(); });
    }
  }

  // Every event is written as it is emitted (a flush follows within the
  // runtime's current queue of work): none waits in the shell.
  EventStats event_stats() override {
    const auto n = emitted_.load();
    return {n, n, n, 0};
  }

  bool has_main_window() override { return false; }
  Result<void> set_title(std::string) override { return {}; }
  // Nothing to keep above other windows; the state still records the choice.
  Result<void> set_always_on_top(bool) override { return {}; }

  // Ends the program as closing the window does, once replies owed are out.
  Result<void> close_window() override {
    closing_.store(true);
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
    return {};
  }

  boost::asio::any_io_executor executor() override { return pool_.executor(); }
  boost::asio::any_io_executor worker_executor() override { return pool_.worker_executor(); }

  int run() override {
    std::string buffer;
    bool skipping = false;  // inside an over-long line
    char chunk[65536];
    while (!closing_.load()) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {  // end of input
        if (!skipping && !buffer.empty()) handle_line(buffer);
        break;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (skipping) {  // the end of a line already refused
          skipping = false;
          continue;
        }
        // The limit is exact: a line of kMaxRequestLine bytes is read, one
        // byte more is refused, wherever the chunk boundaries fall.
        if (nl - start > kMaxRequestLine) {
          refuse_long_line();
          continue;
        }
        handle_line(std::string_view(buffer).substr(start, nl - start));
        if (closing_.load()) break;
      }
      buffer.erase(0, start);
      // A partial line already over the limit is refused now and the rest of
      // it dropped as it comes, so the buffer never holds more than the limit
      // and one chunk.
      if (!skipping && buffer.size() > kMaxRequestLine) {
        refuse_long_line();
        skipping = true;
      }
      if (skipping) buffer.clear();
    }
    std::unique_lock lock(inflight_mutex_);
    inflight_cv_.wait_for(lock, kDrainTimeout, [this] { return inflight_ == 0; });
    return 0;
  }

 private:
  // Cleared before the flush: a line written after this point asks for a
  // flush of its own, one written before it goes out with this one.
  void flush_events() {
    flush_pending_.store(false, std::memory_order_release);
    flockfile(stdout);
    std::fflush(stdout);
    funlockfile(stdout);
  }

  void handle_line(std::string_view line) {
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return;
    HeadlessRequest request = parse_request(line);
    if (!request.error.empty()) {
      reply(request.id, reply_error(std::move(request.error)));
      return;
    }
    {
      std::lock_guard lock(inflight_mutex_);
      ++inflight_;
    }
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto done = [this, id = request.id, answered](CommandReply result) {
      if (answered->exchange(true)) return;
      reply(id, std::move(result));
      std::lock_guard lock(inflight_mutex_);
      if (--inflight_ == 0) inflight_cv_.notify_all();
    };
    try {
      config_.route(request.cmd, request.args, done);
    } catch (const std::exception& e) {
      done(reply_error(std::string("command failed: ") + e.what()));
    }
  }

  static void refuse_long_line() {
    reply(nullptr, reply_error("request line too long"));
  }

  static void reply(const nlohmann::json& id, CommandReply result) {
    if (result) write_line(format_reply(id, true, std::move(*result), {}));
    else write_line(format_reply(id, false, nullptr, result.error()));
  }

  ShellConfig config_;
  // Before the pool: a posted flush may run until the pool's threads end.
  std::atomic<bool> flush_pending_{false};
  // One thread: with two, the threads woke each other through the runtime's
  // own lock and condition variable about 1.2-1.5 times per depth update
  // (futex), and one thread took 2.9-4.3 instead of 6.0-6.4 us of CPU per
  // update at 50,000 updates/s (3.0-8.3 instead of 5.5-8.7 us at 5,000).
  // Nothing here waits on a runtime thread for another task's work.
  RuntimePool pool_{1};
  int wake_[2] = {-1, -1};
  std::atomic<bool> closing_{false};
  std::atomic<std::uint64_t> emitted_{0};
  std::mutex inflight_mutex_;
  std::condition_variable inflight_cv_;
  int inflight_ = 0;
};

}  // namespace

ShellBuild build_headless_shell(ShellConfig config) {
  auto shell = std::make_shared<HeadlessShell>(std::move(config));
  if (std::string error = shell->build(); !error.empty()) return error;
  shell->run_setup(shell);
  return shell;
}

}  // namespace kestrix::gui
