/*
 * Checks how the GUI's saved settings are parsed, formatted, loaded and saved, both as plain text
 * and through a real file. The text tests call parse_settings and format_settings directly, while
 * the file tests share a fixture that points HOME at a fresh temporary folder, so that paths
 * derived from HOME stay inside it. Refused input is expected to give an empty SavedSettings, and
 * a failed save an error text. HOME, the working folder and the umask belong to the whole process,
 * so they must be put back after each change, and these tests must not share a process in
 * parallel.
 */
#include "settings.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace kestrix::gui {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so it is the caller's comparison that
// notices a missing file.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const fs::path& p, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  {
    // The inner scope closes the stream, and so flushes it, before the chmod. The chmod makes the
    // mode exact whatever the umask is, and also when the file already existed.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(p.c_str(), mode);
}

// The mask drops the file type bits, so the result compares directly with values such as 0600.
// EXPECT is used because ASSERT cannot return from a function with a value; after a failed stat
// the result is 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A fresh HOME for each test; the previous HOME and working folder come back
// afterwards.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    // mkdtemp replaces the X's in this string in place, so it must be writable, and home_ may be
    // taken from it only after the call.
    std::string tmpl = (fs::temp_directory_path() / "kestrix-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    ::setenv("HOME", home_.c_str(), 1);
    old_cwd_ = fs::current_path();
  }
  void TearDown() override {
    // Leave home_ before it is removed, since a test may have made it the working folder.
    fs::current_path(old_cwd_);
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    // A test may have taken write permission away from home_, and without it the entries inside
    // could not be deleted. The error_code forms keep a failed cleanup from throwing.
    fs::permissions(home_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(home_, ec);
  }
  // Spelled out here instead of calling config_path, so that a wrong path there shows as a
  // mismatch.
  fs::path file() const { return home_ / ".config" / "ombrel" / "kestrix-gui.json"; }

  fs::path home_;
  fs::path old_cwd_;
  // Empty means HOME was not set at all, which TearDown must restore differently from HOME set to
  // an empty string.
  std::optional<std::string> old_home_;
};

const SavedSettings kFull{"wss://r.example/api/ws/l2", "k3y", "quic", "quic://r.example:4433", 25};

// An empty HOME gives a relative path, while a HOME that is not UTF-8 or not set gives no path.
TEST_F(SettingsFile, PathFollowsHome) {
  EXPECT_EQ(config_path(), home_ / ".config/ombrel/kestrix-gui.json");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(config_path(), fs::path(".config/ombrel/kestrix-gui.json"));
  ::setenv("HOME", "/home/\xff\xfe", 1);
  EXPECT_FALSE(config_path());
  ::unsetenv("HOME");
  EXPECT_FALSE(config_path());
}

TEST(ParseSettings, AcceptedTexts) {
  struct Case {
    std::string text;
    SavedSettings expected;
  };
  const std::string full =
      R"({"remote": "wss://r.example/api/ws/l2", "api_key": "k3y", "protocol": "quic",)"
      R"( "quic_url": "quic://r.example:4433", "depth": 25})";
  const std::vector<Case> cases = {
      {"{}", {}},
      {R"({"remote": null, "api_key": null, "protocol": null, "quic_url": null, "depth": null})", {}},
      {full, kFull},
      {" \t\r\n" + full + "\n\n ", kFull},
      {R"(["wss://r.example/api/ws/l2", "k3y", "quic", "quic://r.example:4433", 25])", kFull},
      {R"([null, null, null, null, null])", {}},
      {R"({"theme": "dark", "depth": 3, "extra": {"remote": 1, "remote": 2}})", {.depth = 3}},
      {R"({"x": 1, "x": 2, "api_key": "a"})", {.api_key = "a"}},
      {R"({"depth": 0})", {.depth = 0}},
      {R"({"depth": 18446744073709551615})", {.depth = UINT64_MAX}},
      {"{\"remote\": \"wss://h\xc3\xa9/\\u00e9\\ud83d\\ude00\"}", {.remote = "wss://h\xc3\xa9/\xc3\xa9\xf0\x9f\x98\x80"}},
      {R"({"api_key": ""})", {.api_key = ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_settings(c.text), c.expected) << c.text;
}

TEST(ParseSettings, RefusedTextsGiveNothing) {
  // Many texts hold a valid remote next to the fault, so a parser that kept what it had already
  // read would fail here. Depth must be written as a plain unsigned integer: 20.0 and 1e2 are
  // refused although they are whole numbers, and 18446744073709551616 is one more than UINT64_MAX.
  const std::vector<std::string> cases = {
      "",
      "   ",
      R"({"remote": "a")",                            // cut off
      R"({"remote": "a", "depth": 2)",                 // cut off
      R"({"remote": "a"} x)",                          // trailing garbage
      R"({"remote": "a"}{})",
      R"({"remote": "a", "remote": "b"})",             // duplicate key
      R"({"remote": null, "remote": "b"})",
      R"({"remote": "a", "remot\u0065": "b"})",        // the same key, escaped
      R"({"depth": "20", "remote": "a"})",             // wrong types
      R"({"depth": -1})",
      R"({"depth": -0})",
      R"({"depth": 1.5})",
      R"({"depth": 20.0})",
      R"({"depth": 1e2})",
      R"({"depth": 18446744073709551616})",
      R"({"remote": 5})",
      R"({"api_key": true})",
      R"({"protocol": ["ws"]})",
      R"({"quic_url": {}})",
      "null",
      "5",
      R"("wss://x")",
      R"([null, null, null, null])",                   // array form: exactly five
      R"([null, null, null, null, null, null])",
      R"([null, null, null, null, "5"])",
      "{\"remote\": \"a\xff\"}",                       // not UTF-8
      "{\"other\": \"\xc0\xaf\"}",                     // overlong, even in an ignored key
      "{\"other\": \"\xed\xa0\x80\"}",                 // encoded surrogate
      R"({"remote": "\ud800"})",                       // lone surrogate escape
      "\xef\xbb\xbf{}",                                // byte order mark
      R"({"remote": "a" /* note */})",                 // comments
      R"({'remote': 'a'})",
      R"({"remote": "a",})",
  };
  for (const auto& text : cases) EXPECT_EQ(parse_settings(text), SavedSettings{}) << text;
}

TEST(ParseSettings, DeepNestingDoesNotCrash) {
  // The nesting sits under an ignored key with depth after it, so the parser must get past 100000
  // levels and still read the 7. One recursive call per level could exhaust the stack.
  const std::string deep = "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + ", \"depth\": 7}";
  EXPECT_EQ(parse_settings(deep), (SavedSettings{.depth = 7}));
  EXPECT_EQ(parse_settings(std::string(100000, '[')), SavedSettings{});
}

TEST(FormatSettings, ExactLayout) {
  EXPECT_EQ(format_settings({}),
            "{\n  \"remote\": null,\n  \"api_key\": null,\n  \"protocol\": null,\n  \"quic_url\": null,\n"
            "  \"depth\": null\n}");
  const SavedSettings odd{"wss://h/p?a=\"q\"\\/", "k\xc3\xa9y\x01\t\n\x7f", "ws", std::nullopt, 0};
  EXPECT_EQ(format_settings(odd),
            "{\n  \"remote\": \"wss://h/p?a=\\\"q\\\"\\\\/\",\n  \"api_key\": \"k\xc3\xa9y\\u0001\\t\\n\x7f\",\n"
            "  \"protocol\": \"ws\",\n  \"quic_url\": null,\n  \"depth\": 0\n}");
  EXPECT_EQ(parse_settings(format_settings(odd)), odd);
}

TEST_F(SettingsFile, LoadsNothingWithoutAReadableFile) {
  EXPECT_EQ(load_settings(), SavedSettings{});
  fs::create_directories(file());  // a folder where the file should be
  EXPECT_EQ(load_settings(), SavedSettings{});
  ::unsetenv("HOME");
  EXPECT_EQ(load_settings(), SavedSettings{});
}

// A FIFO where the settings file (or any file read with read_config_file,
// the preferences file among them) should be: read as no file, at once
// (before: the open waited for a writer that never came and start-up hung).
TEST_F(SettingsFile, AFifoInPlaceOfTheFileReadsAsNoFile) {
  using namespace std::chrono_literals;
  fs::create_directories(file().parent_path());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  // Written by the reader thread and looked at here only after join, so it needs no lock; done is
  // atomic because the loop below polls it meanwhile.
  std::optional<SavedSettings> loaded;
  std::atomic<bool> done = false;
  std::thread reader([&] {
    loaded = load_settings();
    done = true;
  });
  // Waits at most about 500 x 10 ms = 5 s, and stops as soon as the load returns.
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
  if (!done) {
    // Release the reader (a writer opens the FIFO) so the test ends.
    const int fd = ::open(file().c_str(), O_WRONLY | O_NONBLOCK);
    // With O_NONBLOCK the open fails at once if no reader holds the FIFO, so this step cannot hang
    // either. Closing gives a released reader its end of file.
    if (fd >= 0) ::close(fd);
  }
  reader.join();
  // A reader that had to be released could also return empty settings, so the elapsed time is what
  // tells the two apart.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, SavedSettings{});
  EXPECT_EQ(read_config_file(file()), std::nullopt);
}

TEST_F(SettingsFile, SaveWritesExactBytesWithOwnerOnlyMode) {
  const mode_t old_mask = ::umask(0);  // even with nothing masked, the file is 0600
  // The result is kept until the umask is back, because a failing ASSERT leaves the test at once
  // and would carry the mask of 0 into later tests.
  const auto error = save_settings_file(kFull);
  ::umask(old_mask);
  ASSERT_FALSE(error) << *error;
  EXPECT_EQ(read_all(file()),
            "{\n  \"remote\": \"wss://r.example/api/ws/l2\",\n  \"api_key\": \"k3y\",\n  \"protocol\": \"quic\",\n"
            "  \"quic_url\": \"quic://r.example:4433\",\n  \"depth\": 25\n}");
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(load_settings(), kFull);
  // Nothing but the file is left in its folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file().parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"kestrix-gui.json"});
}

TEST_F(SettingsFile, SaveNarrowsAWiderFileAndDropsUnknownKeys) {
  write_all(file(), R"({"remote": "wss://a", "theme": "dark", "depth": 40})", 0644);
  SavedSettings s = load_settings();
  EXPECT_EQ(s, (SavedSettings{.remote = "wss://a", .depth = 40}));
  s.depth = 25;
  ASSERT_FALSE(save_settings_file(s));
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(read_all(file()).find("theme"), std::string::npos);
  EXPECT_EQ(load_settings(), (SavedSettings{.remote = "wss://a", .depth = 25}));
}

TEST_F(SettingsFile, EmptyHomeMeansTheWorkingFolder) {
  // With an empty HOME the path is relative, so the working folder must be the temporary one for
  // the file to land there and be cleaned up.
  fs::current_path(home_);
  ::setenv("HOME", "", 1);
  ASSERT_FALSE(save_settings_file({.depth = 25}));
  EXPECT_TRUE(fs::is_regular_file(home_ / ".config" / "ombrel" / "kestrix-gui.json"));
  EXPECT_EQ(load_settings(), (SavedSettings{.depth = 25}));
}

TEST_F(SettingsFile, NoHomeSavesNothingAndSucceeds) {
  ::unsetenv("HOME");
  // Working inside home_ lets the emptiness check also catch a save that falls back to a relative
  // path.
  fs::current_path(home_);
  EXPECT_FALSE(save_settings_file(kFull));
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(SettingsFile, BlockedFolderGivesTheErrorText) {
  // A plain file named .config makes it impossible to create the ombrel folder below it.
  write_all(home_ / ".config", "not a folder");
  const auto error = save_settings_file(kFull);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "Not a directory (os error 20)");
}

// Runs `body` as an unprivileged user when the tests run as root (root may
// write anywhere), and returns what it reports.
std::string as_unprivileged(const std::function<std::string()>& body) {
  if (::geteuid() != 0) return body();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group goes first: once the user id is no longer root, the process may not change its
    // group. A child that fails here writes nothing, so the caller gets an empty string. _exit
    // skips the exit handlers and stdio buffers copied from the parent.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    const std::string out = body();
    if (::write(fds[1], out.data(), out.size()) < 0) _exit(3);
    _exit(0);
  }
  ::close(fds[1]);
  std::string out;
  // The read loop ends only when every write end is closed, which is why the parent closes its own
  // copy first.
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // Waiting comes after reading, since a child blocked on a full pipe would otherwise never exit.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST_F(SettingsFile, UnwritableFolderGivesPermissionDenied) {
  // HOME is owned by the test user (root: by root) and closed to others.
  fs::permissions(home_, fs::perms::owner_read | fs::perms::owner_exec);
  // The child then runs as a different user, so the bits for others apply: 0701 lets it pass
  // through home_ but not create .config in it.
  if (::geteuid() == 0) fs::permissions(home_, fs::perms::owner_all | fs::perms::others_exec);
  const std::string error = as_unprivileged([] { return save_settings_file(kFull).value_or("saved"); });
  EXPECT_EQ(error, "Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(home_ / ".config"));
}

TEST_F(SettingsFile, ReadOnlyFileIsReplacedNotWrittenInPlace) {
  // An unprivileged owner cannot open a 0400 file for writing, so the save has to put a new file
  // in its place. The 0600 check covers a run as root, where a plain write in place would succeed
  // and leave 0400.
  write_all(file(), "{}", 0400);
  ASSERT_FALSE(save_settings_file({.protocol = "ws"}));
  EXPECT_EQ(load_settings(), (SavedSettings{.protocol = "ws"}));
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(SettingsFile, SizeLimitIsExact) {
  // The file may take up to kMaxSettingsFile bytes, white space included.
  std::string text = R"({"depth": 7})";
  // The text has 12 characters, so the padding goes in at index 11, before the closing brace. The
  // brace is then the last byte allowed, and a reader that stopped one byte early would see a
  // cut-off object.
  text.insert(text.size() - 1, kMaxSettingsFile - text.size(), ' ');
  ASSERT_EQ(text.size(), kMaxSettingsFile);
  write_all(file(), text);
  EXPECT_EQ(load_settings(), (SavedSettings{.depth = 7}));
  // The extra space comes after a complete object, so only the size can be the reason for refusal;
  // a loader that silently cut the file at the limit would still find depth 7.
  write_all(file(), text + " ");
  EXPECT_EQ(load_settings(), SavedSettings{});
  EXPECT_EQ(parse_settings(text + " "), SavedSettings{});
}

// Loads the file in a child process and returns the child's peak resident
// memory in KiB, or -1 when the child failed or loaded anything.
long load_peak_kib() {
  // Each measurement needs its own process, because a process's peak does not go down again and an
  // earlier load would hide a later one.
  const pid_t pid = ::fork();
  if (pid == 0) _exit(load_settings() == SavedSettings{} ? 0 : 1);
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child.
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

TEST_F(SettingsFile, HostileFilesCountAsMalformedAndCostLittleMemory) {
  // 10 MB of "[" took 1.5 GB and 10 s at start-up; 1 MiB of it, which the size
  // limit lets through, built a DOM of a million levels (75 MB). Each now
  // costs what reading the first MiB costs (under 3 MB measured).
  struct Case {
    const char* what;
    std::string text;
  };
  // The first text is over the size limit, while the others fit and reach the parser. The last
  // nests under a known key, so the value cannot just be skipped as unknown.
  const std::vector<Case> cases = {
      {"10 MB of [", std::string(10'000'000, '[')},
      {"1 MiB of [", std::string(kMaxSettingsFile, '[')},
      {"1 MiB of [ closed", std::string(kMaxSettingsFile / 2, '[') + std::string(kMaxSettingsFile / 2, ']')},
      {"deep depth value", R"({"depth": )" + std::string(400000, '[') + std::string(400000, ']') + "}"},
  };
  // Measured once cases is built, so the memory a child inherits from this process is in both
  // figures and cancels out in the difference.
  const long base = load_peak_kib();  // the same child with no file
  ASSERT_GT(base, 0);
  for (const auto& c : cases) {
    write_all(file(), c.text);
    const long peak = load_peak_kib();
    ASSERT_GT(peak, 0) << c.what << ": the child failed or loaded a value";
    EXPECT_LT(peak - base, 8 * 1024) << c.what << ": peak " << peak << " KiB, " << base << " KiB without a file";
  }
}

TEST_F(SettingsFile, SaveRefusesAFileTheNextStartWouldNotRead) {
  ASSERT_FALSE(save_settings_file(kFull));
  const std::string before = read_all(file());
  // The value alone fills the limit, so the quotes, keys and braces push the text over it. The
  // earlier file must survive byte for byte, with no temporary file beside it.
  const auto error = save_settings_file({.remote = std::string(kMaxSettingsFile, 'a')});
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "File too large (os error 27)");
  EXPECT_EQ(read_all(file()), before);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file().parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"kestrix-gui.json"});
}

TEST_F(SettingsFile, ConcurrentUpdatesKeepEachOthersValues) {
  // Each thread changes only its own field. If loading, changing and saving were not one exclusive
  // step, a thread could write back a stale copy of the other's field. Both end on round 10, so
  // the expected result is the same for every interleaving.
  constexpr int kRounds = 10;
  std::thread depth_writer([] {
    for (int i = 1; i <= kRounds; ++i) update_settings([i](SavedSettings& s) { s.depth = i; });
  });
  std::thread remote_writer([] {
    for (int i = 1; i <= kRounds; ++i) {
      update_settings([i](SavedSettings& s) { s.remote = "wss://r" + std::to_string(i); });
    }
  });
  depth_writer.join();
  remote_writer.join();
  EXPECT_EQ(load_settings(), (SavedSettings{.remote = "wss://r10", .depth = kRounds}));
}

}  // namespace
}  // namespace kestrix::gui
