/*
 * Checks the log module in process, through its formatting and escaping functions and an observer,
 * and end to end, by starting this same program again and reading what it prints. The child run is
 * recognised by an environment variable in a static initialiser, so it writes its records and
 * exits before main starts. The maximum level and the observers outlive a single test, so the
 * tests set the level back and remove their observers by id.
 */
#include "log.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

// When started by ChildOutput below, this program writes a few records the way
// the application does (fresh process, NO_COLOR read at install) and ends
// before any test runs.
const bool g_child_mode = [] {
  // Without the variable this is an ordinary test run, and start-up simply goes on.
  const char* message = std::getenv("KESTRIX_LOG_TEST_CHILD");
  if (message == nullptr) return false;
  kestrix::log::init();
  if (std::getenv("KESTRIX_LOG_TEST_HOSTILE") != nullptr) {
    // Outside texts that try to end the record and forge others.
    using namespace std::string_view_literals;
    kestrix::log::info(kestrix::log::kWsClient, "L2 WS connected, subscribed to {}{}",
                       "abc\n{\"EVENT\":\"X\"}\nB"sv, "");
    // The sv suffix carries the length past the embedded NUL; as a C string the text would stop at
    // "forged" and the control characters after it would go untested.
    kestrix::log::warn(kestrix::log::kGui, "venue {}",
                       "X\r\n2026-12-16T01:49:06.123456Z ERROR kestrix_gui: forged\0\x1b[2J\xc2\x85\xe2\x80\xa8"sv);
    // Skips static destructors and exit handlers, and flushing of C streams is not promised, so
    // the parent sees only what the log calls have already pushed out.
    std::_Exit(0);
  }
  kestrix::log::debug(kestrix::log::kGui, "not written at the default level");
  // The message goes in as an argument, not as the format string, so its braces must come out
  // unchanged.
  kestrix::log::info(kestrix::log::kGui, "{}", message);
  kestrix::log::warn(kestrix::log::kWsClient, "L2 WS {} {}", 1, "two");
  std::_Exit(0);
}();

// Runs this test program as a child with NO_COLOR unset or set to `no_color`
// and returns its standard output.
std::string child_output(const char* no_color, bool hostile = false) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    // 9 and 17 are the lengths of the two prefixes. Dropping inherited values keeps the caller's
    // own NO_COLOR out of the child and avoids duplicate entries.
    if (std::strncmp(*e, "NO_COLOR=", 9) != 0 && std::strncmp(*e, "KESTRIX_LOG_TEST_", 17) != 0) {
      env_text.emplace_back(*e);
    }
  }
  env_text.emplace_back("KESTRIX_LOG_TEST_CHILD=hello {braces} stay");
  if (hostile) env_text.emplace_back("KESTRIX_LOG_TEST_HOSTILE=1");
  if (no_color != nullptr) env_text.emplace_back(std::string("NO_COLOR=") + no_color);
  // Pointers are taken only after env_text is complete: a growing vector moves its strings, which
  // would leave earlier pointers dangling.
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  int fds[2];
  // Failures are returned as text that meets none of the callers' expectations, so the test fails
  // and shows the reason.
  if (::pipe(fds) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // The child only writes, so it gives up its copy of the read end.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return "spawn failed";
  }
  // The parent's write end is closed by now; while it stayed open, the read loop would never see
  // end of file.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // The child is reaped only after the pipe is drained. Waiting first could hang, with the child
  // blocked on a full pipe and the parent blocked on the child.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Whether `line` is an RFC 3339 UTC time with six fraction digits followed by
// `rest` exactly.
bool stamped_line(std::string_view line, std::string_view rest) {
  // '#' stands for one digit and every other character for itself. The exact length check that
  // follows keeps line[i] in range and rules out trailing text.
  constexpr std::string_view kShape = "####-##-##T##:##:##.######Z";
  if (line.size() != kShape.size() + rest.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = line[i];
    if (kShape[i] == '#' ? (c < '0' || c > '9') : c != kShape[i]) return false;
  }
  return line.substr(kShape.size()) == rest;
}

TEST(Log, LineFormat) {
  using kestrix::log::Level;
  struct Case {
    Level level;
    const char* shown;
  };
  // Names are right-aligned to five characters, so after the separating space " INFO" shows two
  // blanks and "ERROR" one.
  const Case cases[] = {{Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"},
                        {Level::Warn, " WARN"},  {Level::Error, "ERROR"}};
  for (const auto& c : cases) {
    const std::string line = kestrix::log::format_line(c.level, kestrix::log::kQuicClient, "L2 QUIC msg: x");
    EXPECT_TRUE(stamped_line(line, std::string(" ") + c.shown + " kestrix::quic_client: L2 QUIC msg: x")) << line;
  }
}

TEST(Log, TimestampIsCurrentUtc) {
  const std::string line = kestrix::log::format_line(kestrix::log::Level::Info, kestrix::log::kGui, "m");
  std::tm tm{};
  // Parsing stops before the fraction, so the stamp may read up to a second early; the five-second
  // tolerance covers that.
  ASSERT_NE(strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << line;
  // timegm reads the fields as UTC, where mktime would shift them by the local zone.
  const auto stamped = std::chrono::system_clock::from_time_t(timegm(&tm));
  const auto now = std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(now - stamped), std::chrono::seconds(5)) << line;
}

TEST(Log, DefaultLevelIsInfoAndObserversSeeWrittenRecords) {
  using kestrix::log::Level;
  // The expectations below depend on this starting level, so the test stops here if it differs.
  ASSERT_EQ(kestrix::log::max_level(), Level::Info);
  std::vector<std::string> seen;
  const int id = kestrix::log::add_observer([&](Level level, std::string_view target, std::string_view message) {
    // The level is recorded as its number, which also pins the enum order: Debug is 1, Info 2,
    // Warn 3 and Error 4.
    seen.push_back(std::to_string(static_cast<int>(level)) + " " + std::string(target) + " " + std::string(message));
  });
  kestrix::log::debug(kestrix::log::kGui, "hidden {}", 1);
  kestrix::log::log(Level::Trace, kestrix::log::kGui, "hidden");
  kestrix::log::info(kestrix::log::kGui, "shown {}", 2);
  kestrix::log::warn(kestrix::log::kWsClient, "warned");
  kestrix::log::error(kestrix::log::kQuicClient, "failed");
  EXPECT_EQ(seen, (std::vector<std::string>{"2 kestrix_gui shown 2", "3 kestrix::ws_client warned",
                                            "4 kestrix::quic_client failed"}));

  kestrix::log::set_max_level(Level::Debug);
  kestrix::log::debug(kestrix::log::kGui, "now shown");
  kestrix::log::set_max_level(Level::Info);
  kestrix::log::remove_observer(id);
  kestrix::log::info(kestrix::log::kGui, "after removal");
  // Three records from before plus "now shown" make four; the one logged after removal must not be
  // added.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.back(), "1 kestrix_gui now shown");
}

TEST(Log, ColoursUnlessNoColorIsNonEmpty) {
  const auto plain = [](const std::string& out) {
    const auto first = out.find('\n');
    if (first == std::string::npos || out.empty() || out.back() != '\n') return false;
    // The second length leaves out both newlines: for "ab\ncd\n", size 6 and first 2 give
    // substr(3, 2), "cd". With only one newline the second text is empty and is refused.
    const std::string_view text(out);
    return stamped_line(text.substr(0, first), "  INFO kestrix_gui: hello {braces} stay") &&
           stamped_line(text.substr(first + 1, out.size() - first - 2), "  WARN kestrix::ws_client: L2 WS 1 two");
  };
  struct Case {
    const char* no_color;
    bool coloured;
  };
  // Being set is not enough to turn colours off, but any non-empty value does, "0" included.
  const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"0", false}};
  for (const auto& c : cases) {
    const std::string out = child_output(c.no_color);
    const std::string name = c.no_color ? std::string("NO_COLOR=\"") + c.no_color + "\"" : "NO_COLOR unset";
    EXPECT_EQ(out.find("not written"), std::string::npos) << name;
    if (c.coloured) {
      EXPECT_NE(out.find("\x1b["), std::string::npos) << name << ": " << out;
      // The newline directly after the message shows that no colour code stands between them.
      EXPECT_NE(out.find("hello {braces} stay\n"), std::string::npos) << name << ": " << out;
    } else {
      EXPECT_TRUE(plain(out)) << name << ": " << out;
    }
  }
}

TEST(Log, OutsideTextCannotEndARecord) {
  using namespace std::string_view_literals;
  struct Case {
    // Views rather than C strings, since one case holds a NUL in its middle.
    std::string_view message;
    std::string_view shown;
  };
  const Case cases[] = {
      // Ordinary text, non-ASCII and backslashes included, stays byte for byte.
      {"L2 WS unknown text message: {\"a\":\"b\\\"c\"} \xc3\xa9 \xe6\x97\xa5 \\n"sv,
       "L2 WS unknown text message: {\"a\":\"b\\\"c\"} \xc3\xa9 \xe6\x97\xa5 \\n"sv},
      {"abc\n{\"EVENT\":\"X\"}\nB"sv, "abc\\n{\"EVENT\":\"X\"}\\nB"sv},
      {"a\r\nb\tc"sv, "a\\r\\nb\\tc"sv},
      {"nul\0end"sv, "nul\\x00end"sv},
      {"\x1b[31mred\x7f"sv, "\\x1b[31mred\\x7f"sv},
      {"\x01\x1f"sv, "\\x01\\x1f"sv},
      // C1 controls and the Unicode line and paragraph separators.
      {"nel\xc2\x85 ls\xe2\x80\xa8 ps\xe2\x80\xa9 nbsp\xc2\xa0"sv, "nel\\u0085 ls\\u2028 ps\\u2029 nbsp\xc2\xa0"sv},
      // Broken UTF-8 passes as it is: it cannot break a line.
      {"cut\xc2"sv, "cut\xc2"sv},
      {"cut\xe2\x80"sv, "cut\xe2\x80"sv},
  };
  using kestrix::log::Level;
  std::vector<std::string> seen;
  const int id = kestrix::log::add_observer(
      [&](Level, std::string_view, std::string_view message) { seen.emplace_back(message); });
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.shown));
    // The same text is checked by three routes: the escape function alone, a formatted line, and
    // the message an observer receives, which is already escaped.
    EXPECT_EQ(kestrix::log::escape_message(c.message), c.shown);
    const std::string line = kestrix::log::format_line(Level::Warn, kestrix::log::kGui, c.message);
    EXPECT_TRUE(stamped_line(line, "  WARN kestrix_gui: " + std::string(c.shown))) << line;
    kestrix::log::warn(kestrix::log::kGui, "{}", c.message);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.shown);
  }
  kestrix::log::remove_observer(id);

  // Through the real writer, coloured and plain: two records, two lines, no
  // raw control byte besides the colours' ESC.
  for (const char* no_color : {static_cast<const char*>(nullptr), "1"}) {
    const std::string out = child_output(no_color, true);
    SCOPED_TRACE(out);
    // Unescaped, the first record would span three lines and the second two, giving five newlines.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
    EXPECT_EQ(out.find('\r'), std::string::npos);
    EXPECT_EQ(out.find('\0'), std::string::npos);
    // A coloured run contains ESC legitimately, so the search is for the whole clear-screen
    // sequence from the message.
    EXPECT_EQ(out.find("\x1b[2J"), std::string::npos);
    EXPECT_NE(out.find("subscribed to abc\\n{\"EVENT\":\"X\"}\\nB\n"), std::string::npos);
    EXPECT_NE(out.find("venue X\\r\\n2026-12-16T01:49:06.123456Z ERROR kestrix_gui: forged\\x00\\x1b[2J\\u0085\\u2028\n"),
              std::string::npos);
  }
}

}  // namespace
