#pragma once
// What the backend tests drive the backend with: a real Asio runtime, a small
// in-process shell that records what the backend tells the page, a capture
// of the log, and the relay simulator as a child process on loopback.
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

#include <boost/asio/any_io_executor.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "commands.hpp"
#include "log.hpp"
#include "log_capture.hpp"
#include "runtime_fixture.hpp"
#include "shell.hpp"
#include "sim_process.hpp"

namespace kestrix::gui::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The asynchronous runtime (two threads, as on CI) and the log capture.
using kestrix::test::LogCapture;
using kestrix::test::Runtime;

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
  Result<void> set_title(std::string title) override {
    std::lock_guard lock(mutex_);
    titles_.push_back(std::move(title));
    cv_.notify_all();
    return {};
  }
  Result<void> set_always_on_top(bool enabled) override {
    std::lock_guard lock(mutex_);
    on_top_requests_.push_back(enabled);
    if (refuse_window_) return failure<void>("window refused");
    return {};
  }
  Result<void> close_window() override {
    std::lock_guard lock(mutex_);
    ++close_requests_;
    if (refuse_window_) return failure<void>("window refused");
    return {};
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

// Start-up values with no symbol and a relay at `remote` (by default a port
// where nothing listens).
inline StartupValues test_startup(std::string remote = "ws://127.0.0.1:9/api/ws/l2") {
  StartupValues v;
  v.settings.remote = std::move(remote);
  v.settings.protocol = "ws";
  v.settings.quic_url = "quic://127.0.0.1:9";
  v.depth = 10;
  v.ibkr_rows = 10;
  return v;
}

// The value of a command's reply; a failed command fails the test and gives null.
inline nlohmann::ordered_json value_of(const CommandReply& reply) {
  EXPECT_TRUE(reply) << reply.error();
  return reply ? *reply : nlohmann::ordered_json();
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
class RelaySim : public kestrix::test::SimRelay {
 public:
  explicit RelaySim(std::vector<std::string> extra = {})
      : SimRelay({"--no-tls", "--ws-port", "0", "--ping-interval", "0"}, std::nullopt, std::move(extra)) {
    if (port("ws") == 0) throw std::runtime_error("relay-sim did not announce its WebSocket port");
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port("ws")) + "/api/ws/l2"; }

  // The simulator's JSON-lines log, parsed.
  std::vector<nlohmann::json> log_entries() const { return events(); }
};

}  // namespace kestrix::gui::test
