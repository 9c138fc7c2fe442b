#pragma once
// The log lines written while a test runs.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log.hpp"

namespace kestrix::test {

class LogCapture {
 public:
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
    std::chrono::steady_clock::time_point at;
  };

  // Every line from now on. `target`, when given, is the target messages()
  // and matching() read (lines() has all); `level`, when given, is the
  // process's log level while the capture lives.
  explicit LogCapture(std::string target = {}, std::optional<log::Level> level = std::nullopt);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const;
  // Messages of the target at `level`, in order.
  std::vector<std::string> messages(log::Level level) const;
  // Messages of the target that contain `text`, in order.
  std::vector<std::string> matching(std::string_view text) const;
  // How many lines (of any target) are exactly `message`.
  int count(std::string_view message) const;
  // Waits until `count` messages of the target contain `text`.
  bool wait_for(std::string_view text, std::size_t count = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  bool of_target(const Line& line) const { return target_.empty() || line.target == target_; }

  std::string target_;
  std::optional<log::Level> old_level_;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  int id_ = 0;
};

}  // namespace kestrix::test
