/*
 * Records log lines through an observer and lets a test query them. The observer appends under the
 * mutex, the queries filter a copy taken under the same mutex, and wait_for() repeats such a query
 * until enough lines match.
 */
#include "log_capture.hpp"

#include "wait.hpp"

namespace kestrix::test {

LogCapture::LogCapture(std::string target, std::optional<log::Level> level) : target_(std::move(target)) {
  if (level) {
    // Saved only when a level was given; otherwise the destructor leaves the process's level
    // alone.
    old_level_ = log::max_level();
    log::set_max_level(*level);
  }
  id_ = log::add_observer([this](log::Level lvl, std::string_view tgt, std::string_view message) {
    std::lock_guard lock(mutex_);
    lines_.push_back({lvl, std::string(tgt), std::string(message), std::chrono::steady_clock::now()});
  });
}

LogCapture::~LogCapture() {
  // The observer captures this, so it is removed before the members it writes to are destroyed.
  log::remove_observer(id_);
  if (old_level_) log::set_max_level(*old_level_);
}

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::messages(log::Level level) const {
  std::vector<std::string> out;
  for (const auto& l : lines())
    if (l.level == level && of_target(l)) out.push_back(l.message);
  return out;
}

std::vector<std::string> LogCapture::matching(std::string_view text) const {
  std::vector<std::string> out;
  for (const auto& l : lines())
    if (of_target(l) && l.message.find(text) != std::string::npos) out.push_back(l.message);
  return out;
}

int LogCapture::count(std::string_view message) const {
  int n = 0;
  for (const auto& l : lines()) n += l.message == message;
  return n;
}

bool LogCapture::wait_for(std::string_view text, std::size_t count, std::chrono::milliseconds limit) const {
  // Extra matches also end the wait, and a count of 0 holds at once.
  return wait_until([&] { return matching(text).size() >= count; }, limit);
}

}  // namespace kestrix::test
