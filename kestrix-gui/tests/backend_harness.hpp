#pragma once
// What the backend tests drive the backend with: a real Asio runtime, a small
// in-process shell that records what the backend tells the page, a capture
// of the log, and the relay simulator as a child process on loopback.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "commands.hpp"
#include "log.hpp"
#include "shell.hpp"

namespace kestrix::gui::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The asynchronous runtime: an io_context run by two threads, as on CI.
class Runtime {
 public:
  Runtime() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs a coroutine on the runtime and waits for its result.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::milliseconds timeout = 15s) {
    auto f = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (f.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("task timed out");
    return f.get();
  }
  void run(asio::awaitable<void> task, std::chrono::milliseconds timeout = 15s) {
    auto f = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (f.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("task timed out");
    f.get();
  }

 private:
  asio::io_context io_{2};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

struct Recorded {
  std::string name;
  std::string json;  // the payload as the shell would send it
  Clock::time_point at;
};

// A shell without a window system: it keeps every event, title and window
// request in order.
class RecordingShell final : public Shell {
 public:
  RecordingShell(asio::any_io_executor ex, bool window) : ex_(std::move(ex)), window_(window) {}

  void emit(std::string_view event, nlohmann::ordered_json payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload.dump(), Clock::now()});
    cv_.notify_all();
  }
  bool has_main_window() override { return window_; }
  std::optional<std::string> set_title(std::string title) override {
    std::lock_guard lock(mutex_);
    titles_.push_back(std::move(title));
    cv_.notify_all();
    return std::nullopt;
  }
  std::optional<std::string> set_always_on_top(bool enabled) override {
    std::lock_guard lock(mutex_);
    on_top_requests_.push_back(enabled);
    return refuse_window_ ? std::optional<std::string>("window refused") : std::nullopt;
  }
  std::optional<std::string> close_window() override {
    std::lock_guard lock(mutex_);
    ++close_requests_;
    return refuse_window_ ? std::optional<std::string>("window refused") : std::nullopt;
  }
  asio::any_io_executor executor() override { return ex_; }

  void refuse_window_requests(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_window_ = refuse;
  }

  std::vector<Recorded> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Recorded> events(const std::string& name, std::size_t from = 0) {
    std::lock_guard lock(mutex_);
    std::vector<Recorded> out;
    for (std::size_t i = from; i < events_.size(); ++i)
      if (events_[i].name == name) out.push_back(events_[i]);
    return out;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  std::vector<std::string> titles() {
    std::lock_guard lock(mutex_);
    return titles_;
  }
  std::vector<bool> on_top_requests() {
    std::lock_guard lock(mutex_);
    return on_top_requests_;
  }
  int close_requests() {
    std::lock_guard lock(mutex_);
    return close_requests_;
  }

  // Waits until `pred` holds for the events recorded so far.
  bool wait_until(const std::function<bool(const std::vector<Recorded>&)>& pred,
                  std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
  }
  // Waits for the first event `name` at index `from` or later whose payload
  // satisfies `match`; returns its index.
  std::optional<std::size_t> wait_for(const std::string& name, std::size_t from = 0,
                                      const std::function<bool(const std::string&)>& match = nullptr,
                                      std::chrono::milliseconds timeout = 10s) {
    std::optional<std::size_t> found;
    wait_until(
        [&](const std::vector<Recorded>& ev) {
          for (std::size_t i = from; i < ev.size(); ++i) {
            if (ev[i].name == name && (!match || match(ev[i].json))) {
              found = i;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }
  Recorded at(std::size_t i) {
    std::lock_guard lock(mutex_);
    return events_.at(i);
  }

 private:
  asio::any_io_executor ex_;
  bool window_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Recorded> events_;
  std::vector<std::string> titles_;
  std::vector<bool> on_top_requests_;
  int close_requests_ = 0;
  bool refuse_window_ = false;
};

// Every log line written while it lives.
class LogCapture {
 public:
  LogCapture() {
    id_ = log::add_observer([this](log::Level level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.push_back({level, std::string(target), std::string(message)});
    });
  }
  ~LogCapture() { log::remove_observer(id_); }
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
  };
  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  int count(const std::string& message) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& l : lines_) n += l.message == message;
    return n;
  }
  bool wait_for(const std::string& message, std::chrono::milliseconds timeout = 10s) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      if (count(message) > 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  int id_ = 0;
  std::mutex mutex_;
  std::vector<Line> lines_;
};

// Invokes a page command and waits for its reply.
inline CommandReply call(const std::shared_ptr<AppState>& state, const std::shared_ptr<Shell>& shell,
                         const std::string& name, const nlohmann::json& args = nlohmann::json::object(),
                         std::chrono::milliseconds timeout = 20s) {
  auto promise = std::make_shared<std::promise<CommandReply>>();
  auto future = promise->get_future();
  invoke_command(state, shell, name, args, [promise](CommandReply r) { promise->set_value(std::move(r)); });
  if (future.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("no reply to " + name);
  return future.get();
}

// A fresh HOME for the settings file, removed afterwards.
class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrix-backend-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    if (const char* old = std::getenv("HOME")) old_ = old;
    setenv("HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    if (old_) setenv("HOME", old_->c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path settings_file() const { return path_ / ".config" / "ombrel" / "kestrix-gui.json"; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The relay simulator on loopback, plain WebSocket only.
class RelaySim {
 public:
  explicit RelaySim(std::vector<std::string> extra = {}) {
    log_path_ = std::filesystem::temp_directory_path() /
                ("kestrix-relay-sim-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++) + ".jsonl");
    std::vector<std::string> args = {RELAY_SIM_PATH, "--no-tls",   "--ws-port", "0",
                                     "--log",        log_path_.string(), "--ping-interval", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    char line[512];
    while (fgets(line, sizeof line, out_)) {
      std::string s(line);
      if (s.rfind("ws ", 0) == 0) port_ = std::stoi(s.substr(s.rfind(':') + 1));
      if (s.rfind("ready", 0) == 0) break;
    }
    if (port_ == 0) throw std::runtime_error("relay-sim did not start");
  }
  ~RelaySim() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    if (out_) fclose(out_);
    std::error_code ec;
    std::filesystem::remove(log_path_, ec);
  }
  RelaySim(const RelaySim&) = delete;
  RelaySim& operator=(const RelaySim&) = delete;

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/api/ws/l2"; }

  // The simulator's JSON-lines log, parsed.
  std::vector<nlohmann::json> log_entries() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_path_);
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int port_ = 0;
  std::filesystem::path log_path_;
};

}  // namespace kestrix::gui::test
