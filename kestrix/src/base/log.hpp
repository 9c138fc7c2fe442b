#pragma once
// Process-wide log facility: one line per record on standard output,
//   2026-12-16T01:49:06.123456Z  INFO kestrix::ws_client: message
// UTC RFC 3339 time with microseconds, level right-aligned in five characters,
// the emitting module's target, ": ", the message. Maximum level INFO unless a
// caller (tests) lowers it. Colours unless NO_COLOR is set and non-empty.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace kestrix::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// Module targets used across the code base.
inline constexpr std::string_view kWsClient = "kestrix::ws_client";
inline constexpr std::string_view kQuicClient = "kestrix::quic_client";
inline constexpr std::string_view kBook = "kestrix::book";
inline constexpr std::string_view kGui = "kestrix_gui";

// Installs the facility (idempotent). Reads NO_COLOR once.
void init();

// Most verbose level written; records above it are discarded. Default Info.
void set_max_level(Level level);
Level max_level();
inline bool enabled(Level level) { return static_cast<int>(level) >= static_cast<int>(max_level()); }

// Extra observer of every written record (its message as written, escaped,
// without colours or the trailing newline). Used by tests to assert log lines in-process.
// Returns an id for remove_observer.
using Observer = std::function<void(Level, std::string_view target, std::string_view message)>;
int add_observer(Observer observer);
void remove_observer(int id);

// The message as a record shows it: control characters (C0 including CR, LF,
// NUL and ESC, DEL, C1 and the Unicode line and paragraph separators) become
// \n, \r, \t, \xNN or \uNNNN, so that no outside text can end a record or
// start a forged one. Text without them is returned unchanged.
std::string escape_message(std::string_view text);

// A URL as it may appear in a log line: without its user part (credentials)
// and without its query (the API key).
std::string url_for_log(std::string_view url);

// Formats one line exactly as written (without colour and newline); the
// message is escaped as by escape_message.
std::string format_line(Level level, std::string_view target, std::string_view message);

void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Debug, target, f, std::forward<Args>(args)...);
}

}  // namespace kestrix::log
