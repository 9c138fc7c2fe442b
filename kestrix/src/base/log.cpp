/*
 * Turns a level, a target and a message into one escaped, timestamped line on standard output,
 * then hands the same escaped message to the registered observers. The level check reads an atomic
 * and needs no lock; time and escaping are also done before locking. One mutex then covers the
 * colour choice, the output and the observer calls, so records from several threads do not
 * interleave. Calling init() first is optional, because write() reads the environment itself if
 * that has not happened yet.
 */
#include "log.hpp"

#include "relay_url.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

namespace kestrix::log {
namespace {

struct State {
  std::mutex mutex;
  std::map<int, Observer> observers;
  int next_id = 1;
  bool colour = true;
  bool initialised = false;
};

State& state() {
  static State s;
  return s;
}

// Kept outside State so that enabled() can turn a record away without taking the mutex.
std::atomic<int> g_max_level{static_cast<int>(Level::Info)};

constexpr std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only by a value cast from outside the enumerators; five characters wide like the
  // others, so the columns still line up.
  return "?????";
}

constexpr std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

std::string timestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  // Whole seconds are cut off first, so the remainder is below 1,000,000 microseconds and fits the
  // six-digit field.
  const auto secs = time_point_cast<seconds>(now);
  const auto micros = duration_cast<microseconds>(now - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// Has to test for the same sequences as escape_message, which returns its input untouched when
// this says false.
bool needs_escape(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = s[i];
    if (c < 0x20 || c == 0x7f) return true;
    // In UTF-8, U+0080 to U+009F are 0xc2 followed by 0x80 to 0x9f; the length test keeps a
    // trailing 0xc2 from reading past the end.
    if (c == 0xc2 && i + 1 < n && s[i + 1] >= 0x80 && s[i + 1] <= 0x9f) return true;
    if (c == 0xe2 && i + 2 < n && s[i + 1] == 0x80 && (s[i + 2] == 0xa8 || s[i + 2] == 0xa9)) return true;
  }
  return false;
}

bool colour_from_env() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
}

}  // namespace

std::string escape_message(std::string_view text) {
  if (!needs_escape(text)) return std::string(text);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::string out;
  out.reserve(n + 16);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = s[i];
    if (c < 0x20 || c == 0x7f) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += fmt::format("\\x{:02x}", c); break;
      }
    } else if (c == 0xc2 && i + 1 < n && s[i + 1] >= 0x80 && s[i + 1] <= 0x9f) {
      out += fmt::format("\\u{:04x}", s[i + 1]);
      ++i;
    } else if (c == 0xe2 && i + 2 < n && s[i + 1] == 0x80 && (s[i + 2] == 0xa8 || s[i + 2] == 0xa9)) {
      out += s[i + 2] == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string url_for_log(std::string_view url) { return relay_url::log_form(url); }

void init() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.initialised) return;
  s.colour = colour_from_env();
  s.initialised = true;
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level)); }
Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

int add_observer(Observer observer) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Ids count up from 1 and are not handed out again after a removal, so a stale id cannot remove
  // a later observer.
  const int id = s.next_id++;
  s.observers.emplace(id, std::move(observer));
  return id;
}

void remove_observer(int id) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.observers.erase(id);
}

std::string format_line(Level level, std::string_view target, std::string_view message) {
  return fmt::format("{} {} {}: {}", timestamp(), level_name(level), target, escape_message(message));
}

void write(Level level, std::string_view target, std::string_view raw_message) {
  if (!enabled(level)) return;
  auto& s = state();
  // Taken before the lock, so it shows when the call was made, not when the wait ended; lines of
  // competing threads may therefore appear slightly out of time order.
  const std::string ts = timestamp();
  // Outside text (symbols, venues, relay texts, errors) reaches messages:
  // escaped, a record stays one line whatever it carries.
  std::string escaped;
  // May come to view `escaped`, which is declared outside the if so that it lives until the
  // observers have run.
  std::string_view message = raw_message;
  if (needs_escape(raw_message)) {
    escaped = escape_message(raw_message);
    message = escaped;
  }
  std::string line;
  std::lock_guard lock(s.mutex);
  if (!s.initialised) {
    s.colour = colour_from_env();
    s.initialised = true;
  }
  if (s.colour) {
    line = fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", ts, level_colour(level),
                       level_name(level), target, message);
  } else {
    line = fmt::format("{} {} {}: {}\n", ts, level_name(level), target, message);
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  // Observers run in id order with the mutex held. One that writes an enabled record, or adds or
  // removes an observer, would lock the non-recursive mutex twice on the same thread.
  for (auto& [id, obs] : s.observers) obs(level, target, message);
}

}  // namespace kestrix::log
