// The headless program end to end: start-up, options, the JSON-lines protocol,
// log lines and exit, driven over its standard input and output. The window
// program's start-up checks that end before any window (help, version, no
// display) run here too.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process_harness.hpp"

namespace kestrix::gui::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kVersion = "0.5.27 (3911ec38)";

bool is_json(const std::string& line) { return !line.empty() && line.front() == '{'; }

// A headless program with a private HOME (so no real settings file is read).
class Headless {
 public:
  explicit Headless(std::vector<std::string> args = {},
                    std::map<std::string, std::optional<std::string>> env = {}) {
    env.try_emplace("HOME", home_.path().string());
    env.try_emplace("NO_COLOR", "1");
    env.try_emplace("XDG_CONFIG_HOME", std::nullopt);
    proc_.emplace(KESTRIX_HEADLESS_PATH, args, env);
  }
  Process& proc() { return *proc_; }
  const std::filesystem::path& home() const { return home_.path(); }

  void send(int id, const std::string& cmd, const json& args = json::object()) {
    proc_->write_line(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
  }
  // The reply to request `id`; lines before it are kept in `seen`.
  json reply(int id, std::vector<std::string>* seen = nullptr) {
    auto line = proc_->read_until(
        [&](const std::string& l) {
          if (!is_json(l)) return false;
          const json j = json::parse(l, nullptr, false);
          return j.is_object() && j.contains("id") && j["id"] == id;
        },
        seen);
    if (!line) return json();
    return json::parse(*line);
  }
  json call(const std::string& cmd, const json& args = json::object()) {
    const int id = ++next_id_;
    send(id, cmd, args);
    return reply(id);
  }

 private:
  TempDir home_;
  std::optional<Process> proc_;
  int next_id_ = 1000;
};

TEST(Headless, StartsWithOneInfoLineThenAnswersGetVersionAtOnce) {
  Headless h;
  h.send(1, "get_version");
  std::vector<std::string> seen;
  const json r = h.reply(1, &seen);
  EXPECT_EQ(r, (json{{"id", 1}, {"ok", kVersion}}));
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen.front().find(" INFO kestrix_gui: "), std::string::npos) << seen.front();
  EXPECT_NE(seen.front().find(kVersion), std::string::npos) << seen.front();
}

TEST(Headless, GetStateRightAfterStartUp) {
  Headless h;
  EXPECT_EQ(h.call("get_state"), (json{{"id", 1001},
                                       {"ok",
                                        {{"symbol", nullptr},
                                         {"connected", false},
                                         {"depth", 10},
                                         {"ibkr_rows", 10},
                                         {"company_info", nullptr},
                                         {"stats_visible", true},
                                         {"always_on_top", false}}}}));
}

TEST(Headless, StateKeysKeepTheirOrderOnTheWire) {
  Headless h;
  h.send(7, "get_state");
  const auto line = h.proc().read_until([](const std::string& l) { return is_json(l); });
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            R"({"id":7,"ok":{"symbol":null,"connected":false,"depth":10,"ibkr_rows":10,)"
            R"("company_info":null,"stats_visible":true,"always_on_top":false}})");
}

TEST(Headless, RefusedRequestsAreAnsweredWithAnErrorAndTheProgramGoesOn) {
  struct Case {
    const char* line;
    json id;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"cmd":"no_such_command"})", 1},
      {R"({"id":2,"cmd":"set_depth","args":{"depth":-1}})", 2},
      {R"({"id":3,"cmd":"set_depth","args":{"depth":2.5}})", 3},
      {R"({"id":4,"cmd":"set_depth","args":{"depth":"20"}})", 4},
      {R"({"id":5,"cmd":"set_depth","args":{}})", 5},
      {R"({"id":6,"cmd":"set_stats_visible","args":{"visible":1}})", 6},
      {R"({"id":7,"cmd":"connect","args":{"symbol":"AAPL"}})", 7},
      {R"({"id":8,"cmd":"get_state","args":[1,2]})", 8},
      {R"({"id":9,"cmd":42})", 9},
      {R"({"id":"ten"})", "ten"},
      {R"(not json at all)", nullptr},
      {R"([1,2,3])", nullptr},
      {R"({"id":11,"cmd":"get_version")", nullptr},
  };
  Headless h;
  for (const auto& c : cases) {
    h.proc().write_line(c.line);
    const auto line = h.proc().read_until([](const std::string& l) { return is_json(l); });
    ASSERT_TRUE(line) << c.line;
    const json r = json::parse(*line);
    EXPECT_EQ(r["id"], c.id) << c.line;
    ASSERT_TRUE(r.contains("error")) << c.line << " -> " << *line;
    EXPECT_TRUE(r["error"].is_string() && !r["error"].get<std::string>().empty()) << *line;
    EXPECT_FALSE(r.contains("ok")) << *line;
  }
  // Nothing the requests above did changed the state, and the program still answers.
  const json state = h.call("get_state");
  EXPECT_EQ(state["ok"]["depth"], 10);
  EXPECT_EQ(state["ok"]["stats_visible"], true);
}

// `levels` arrays inside one another around `inner`.
std::string nested(std::size_t levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// The next JSON line (skipping log lines), parsed; null when none came.
json next_json(Process& p) {
  const auto line = p.read_until([](const std::string& l) { return is_json(l); });
  return line ? json::parse(*line) : json();
}

TEST(Headless, DeeplyNestedRequestsAreAnsweredAndTheProgramLives) {
  // Requests nest at most 256 levels, the request object being level 1. The
  // id is read back whenever it is not itself the deep part.
  struct Case {
    const char* what;
    std::string line;
    json id;                 // the reply's id
    bool ok;                 // answered by the command, else refused
  };
  const json id_255 = json::parse(nested(255));
  const std::vector<Case> cases = {
      {"id 47,000 deep", R"({"id":)" + nested(47000) + R"(,"cmd":"get_version"})", nullptr, false},
      {"args member 88,000 deep", R"({"id":5,"cmd":"set_depth","args":{"depth":20,"x":)" + nested(88000) + "}}", 5,
       false},
      {"unknown member 50,000 deep first", R"({"x":)" + nested(50000, "{}") + R"(,"id":6,"cmd":"get_version"})", 6,
       false},
      {"a whole line of [", std::string(1 << 20, '['), nullptr, false},
      {"a line of {\"a\":", [] {
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "{\"a\":";
         return s;
       }(), nullptr, false},
      {"id at the limit", R"({"id":)" + nested(255) + R"(,"cmd":"get_version"})", id_255, true},
      {"id one over", R"({"id":)" + nested(256) + R"(,"cmd":"get_version"})", nullptr, false},
      {"args member at the limit", R"({"id":7,"cmd":"get_version","args":{"x":)" + nested(254) + "}}", 7, true},
      {"args member one over", R"({"id":8,"cmd":"get_version","args":{"x":)" + nested(255) + "}}", 8, false},
  };
  Headless h;
  for (const auto& c : cases) {
    h.proc().write_line(c.line);
    const json r = next_json(h.proc());
    ASSERT_TRUE(r.is_object()) << c.what << ": no answer";
    EXPECT_EQ(r["id"], c.id) << c.what;
    if (c.ok) {
      EXPECT_EQ(r["ok"], kVersion) << c.what << " -> " << r.dump().substr(0, 300);
    } else {
      ASSERT_TRUE(r.contains("error")) << c.what << " -> " << r.dump().substr(0, 300);
      EXPECT_NE(r["error"].get<std::string>().find("deeper than 256 levels"), std::string::npos) << r["error"];
    }
  }
  // The refused set_depth did not run, and the program still answers.
  EXPECT_EQ(h.call("get_state")["ok"]["depth"], 10);
  h.proc().close_input();
  h.proc().rest_of_output();
  EXPECT_EQ(h.proc().wait(), 0);
}

TEST(Headless, LineLimitIsExactlyOneMiB) {
  constexpr std::size_t kLimit = 1 << 20;
  // A get_version request padded with spaces to `size` bytes.
  const auto padded = [](int id, std::size_t size) {
    std::string line = R"({"id":)" + std::to_string(id) + R"(,"cmd":"get_version"})";
    line.insert(line.size() - 1, size - line.size(), ' ');
    return line;
  };
  Headless h;
  struct Case {
    std::size_t size;
    int id;
    bool answered;
  };
  for (const Case c : {Case{kLimit, 1, true}, Case{kLimit + 1, 2, false}, Case{kLimit + 65536, 3, false},
                       Case{kLimit - 1, 4, true}}) {
    h.proc().write_line(padded(c.id, c.size));
    const json r = next_json(h.proc());
    if (c.answered) {
      EXPECT_EQ(r, (json{{"id", c.id}, {"ok", kVersion}})) << c.size;
    } else {
      EXPECT_EQ(r, (json{{"id", nullptr}, {"error", "request line too long"}})) << c.size;
    }
  }
  // After a refused line the next one is read from its start.
  EXPECT_EQ(h.call("get_version")["ok"], kVersion);
}

TEST(Headless, ConcurrentSettingsChangesLeaveTheFileAsTheState) {
  // A held "+" key sends set_depth after set_depth, each on its own line, and
  // the page may save the settings meanwhile: however the commands interleave,
  // once all are answered the file holds the depth and settings in force (a
  // restart would otherwise bring back an older value). Before the fix the
  // file was a step behind in about 4 of 10 bursts of set_depth.
  constexpr int kDepthBursts = 15;
  constexpr int kMixedBursts = 3;
  constexpr int kPerBurst = 40;
  Headless h;
  const auto file = h.home() / ".config" / "ombrel" / "kestrix-gui.json";
  int next_id = 1;
  const auto set_depth = [&](int depth) {
    return json{{"id", next_id++}, {"cmd", "set_depth"}, {"args", {{"depth", depth}}}};
  };
  const auto save_settings = [&](int n) {
    const std::string tag = std::to_string(n);
    return json{{"id", next_id++},
                {"cmd", "save_settings"},
                {"args",
                 {{"remote", "wss://r" + tag + "/api/ws/l2"},
                  {"apiKey", "k" + tag},
                  {"protocol", n % 2 ? "quic" : "ws"},
                  {"quicUrl", "quic://q" + tag + ":4433"}}}};
  };
  // Writes the requests one line at a time, as fast as they go, then waits
  // for every reply and compares the state with the file.
  const auto burst = [&](const std::vector<json>& requests, const std::string& what, bool saves) {
    std::set<int> owed;
    for (const auto& r : requests) {
      owed.insert(r["id"].get<int>());
      h.proc().write_line(r.dump());
    }
    while (!owed.empty()) {
      const json r = next_json(h.proc());
      ASSERT_TRUE(r.is_object()) << owed.size() << " replies missing after " << what;
      if (!r.contains("id")) continue;  // an event
      EXPECT_EQ(r["ok"], nullptr) << r;
      owed.erase(r["id"].get<int>());
    }
    const json state = h.call("get_state")["ok"];
    const json settings = h.call("get_settings")["ok"];
    std::ifstream in(file);
    const json saved = json::parse(in, nullptr, false);
    ASSERT_TRUE(saved.is_object()) << what;
    EXPECT_EQ(saved["depth"], state["depth"]) << what;
    if (saves) {  // before the first save_settings the file has no settings
      EXPECT_EQ(saved["remote"], settings["remote"]) << what;
      EXPECT_EQ(saved["api_key"], settings["api_key"]) << what;
      EXPECT_EQ(saved["protocol"], settings["protocol"]) << what;
      EXPECT_EQ(saved["quic_url"], settings["quic_url"]) << what;
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << what;
  };
  int depth = 10;
  for (int b = 0; b < kDepthBursts; ++b) {
    std::vector<json> requests;
    for (int i = 0; i < kPerBurst; ++i) requests.push_back(set_depth(++depth));
    burst(requests, "set_depth burst " + std::to_string(b), false);
  }
  for (int b = 0; b < kMixedBursts; ++b) {
    std::vector<json> requests;
    for (int i = 0; i < kPerBurst; ++i) {
      requests.push_back(set_depth(++depth));
      requests.push_back(save_settings(b * kPerBurst + i));
    }
    burst(requests, "mixed burst " + std::to_string(b), true);
  }
}

TEST(Headless, OversizedSettingsFileStartsOnTheOptions) {
  // 10 MB of "[" used to take 10 s and 1.5 GB before the first answer.
  TempDir home;
  const auto file = home.path() / ".config" / "ombrel" / "kestrix-gui.json";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << std::string(10'000'000, '[');
  Headless h({"--depth", "40"}, {{"HOME", home.path().string()}});
  EXPECT_EQ(h.call("get_state")["ok"]["depth"], 40);
  // The next save replaces the file with a sound one.
  EXPECT_EQ(h.call("set_depth", {{"depth", 25}})["ok"], nullptr);
  std::ifstream in(file);
  EXPECT_EQ(json::parse(in, nullptr, false), (json{{"remote", nullptr},
                                                  {"api_key", nullptr},
                                                  {"protocol", nullptr},
                                                  {"quic_url", nullptr},
                                                  {"depth", 25}}));
}

TEST(Headless, EventsAreLinesOfTheirOwnBeforeTheReply) {
  Headless h;
  h.send(1, "disconnect");
  std::vector<std::string> seen;
  const json r = h.reply(1, &seen);
  EXPECT_EQ(r, (json{{"id", 1}, {"ok", nullptr}}));
  bool found = false;
  for (const auto& l : seen) {
    if (!is_json(l)) continue;
    const json e = json::parse(l);
    if (e.value("event", "") != "connection-status") continue;
    found = true;
    EXPECT_EQ(l, R"({"event":"connection-status","payload":{"connected":false,"symbol":null,)"
                 R"("ibkr_rows":10,"protocol":null}})");
  }
  EXPECT_TRUE(found);
}

TEST(Headless, EndOfInputEndsWithStatusZeroAfterOwedReplies) {
  Headless h;
  // Requests written together with the end of input are still answered.
  // Commands run concurrently, so the replies may come in any order.
  h.send(1, "get_version");
  h.send(2, "set_stats_visible", {{"visible", false}});
  h.send(3, "get_state");
  h.proc().close_input();
  std::map<int, json> replies;
  for (int id : {1, 2, 3}) {
    if (replies.count(id)) continue;
    std::vector<std::string> seen;
    const json r = h.reply(id, &seen);
    ASSERT_TRUE(r.is_object()) << "no reply to request " << id;
    replies[id] = r;
    for (const auto& l : seen) {
      const json j = is_json(l) ? json::parse(l, nullptr, false) : json();
      if (j.is_object() && j.contains("id") && j["id"].is_number_integer()) replies[j["id"].get<int>()] = j;
    }
  }
  EXPECT_TRUE(replies[1]["ok"].is_string());
  EXPECT_EQ(replies[2], (json{{"id", 2}, {"ok", nullptr}}));
  EXPECT_TRUE(replies[3]["ok"].is_object());
  EXPECT_EQ(h.proc().wait(), 0);
}

TEST(Headless, ConnectAndDisconnectWithAnUnreachableRelay) {
  // Nothing listens on the discard port: the transport keeps retrying.
  Headless h({"--remote", "ws://127.0.0.1:9/api/ws/l2"});
  EXPECT_EQ(h.call("connect", {{"symbol", " abat "}, {"depth", 5}}), (json{{"id", 1001}, {"ok", nullptr}}));
  json state = h.call("get_state");
  EXPECT_EQ(state["ok"]["symbol"], "ABAT");
  EXPECT_EQ(state["ok"]["connected"], true);
  EXPECT_EQ(state["ok"]["depth"], 10);
  EXPECT_EQ(h.call("disconnect")["ok"], nullptr);
  state = h.call("get_state");
  EXPECT_EQ(state["ok"]["connected"], false);
  h.proc().close_input();
  h.proc().rest_of_output();
  EXPECT_EQ(h.proc().wait(), 0);
}

// The README's example session, as written there: each "→" line is sent,
// and each is answered as the "←" lines say (ok, or an error).
TEST(Headless, TheReadmeExampleRunsAsWritten) {
  std::ifstream readme(KESTRIX_README);
  ASSERT_TRUE(readme);
  std::vector<json> requests;
  std::vector<json> replies;
  for (std::string line; std::getline(readme, line);) {
    const auto arrow_in = line.find("→ {");
    const auto arrow_out = line.find("← {\"id\"");
    if (arrow_in != std::string::npos) requests.push_back(json::parse(line.substr(arrow_in + 4)));
    if (arrow_out != std::string::npos) {
      std::string text = line.substr(arrow_out + 4);
      // "..." stands for any text in the README.
      for (std::string::size_type at; (at = text.find("\"...\"")) != std::string::npos;) text.replace(at, 5, "null");
      replies.push_back(json::parse(text));
    }
  }
  ASSERT_GE(requests.size(), 2u);
  ASSERT_EQ(requests.size(), replies.size());
  Headless h({"--remote", "ws://127.0.0.1:9/api/ws/l2"});
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].dump());
    h.proc().write_line(requests[i].dump());
    const json r = h.reply(requests[i]["id"].get<int>());
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r.contains("ok"), replies[i].contains("ok")) << r.dump();
    EXPECT_EQ(r.contains("error"), replies[i].contains("error")) << r.dump();
    if (replies[i].contains("ok") && !replies[i]["ok"].is_null()) {
      EXPECT_EQ(r["ok"], replies[i]["ok"]);
    }
  }
}

// Always on top comes back at the next start (the preferences file keeps it;
// the settings file is not written).
TEST(Headless, AlwaysOnTopIsKeptForTheNextStart) {
  TempDir home;
  const std::map<std::string, std::optional<std::string>> env = {
      {"HOME", home.path().string()}, {"NO_COLOR", "1"}, {"XDG_CONFIG_HOME", std::nullopt}};
  for (const bool on : {true, false}) {
    {
      Process p(KESTRIX_HEADLESS_PATH, {}, env);
      p.write_line(json{{"id", 1}, {"cmd", "set_always_on_top"}, {"args", {{"enabled", on}}}}.dump());
      p.write_line(R"({"id":2,"cmd":"get_state"})");
      p.close_input();
      p.rest_of_output();
      EXPECT_EQ(p.wait(), 0);
    }
    Process p(KESTRIX_HEADLESS_PATH, {}, env);
    p.write_line(R"({"id":3,"cmd":"get_state"})");
    const auto line = p.read_until([](const std::string& l) { return l.rfind("{\"id\":3", 0) == 0; });
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(*line)["ok"]["always_on_top"], on);
    p.close_input();
    p.rest_of_output();
    EXPECT_EQ(p.wait(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".config" / "ombrel" / "kestrix-gui.json"));
}

TEST(Headless, CloseWindowAnswersAndEndsWithStatusZero) {
  Headless h;
  EXPECT_EQ(h.call("close_window"), (json{{"id", 1001}, {"ok", nullptr}}));
  // Standard input is still open: closing alone ends the program.
  EXPECT_EQ(h.proc().wait(), 0);
}

TEST(Headless, WindowRequestsWithoutAWindow) {
  Headless h;
  EXPECT_EQ(h.call("set_always_on_top", {{"enabled", true}})["ok"], nullptr);
  EXPECT_EQ(h.call("get_state")["ok"]["always_on_top"], true);
}

TEST(Headless, BadOptionsMeanEveryDefaultAndNoAutoConnect) {
  // --bogus fails the whole parse: the symbol and --depth are dropped too.
  Headless h({"AAPL", "--depth", "30", "--bogus"});
  const json state = h.call("get_state");
  EXPECT_EQ(state["ok"]["symbol"], nullptr);
  EXPECT_EQ(state["ok"]["connected"], false);
  EXPECT_EQ(state["ok"]["depth"], 10);
  h.proc().close_input();
  const std::string rest = h.proc().rest_of_output();
  EXPECT_EQ(rest.find("bogus"), std::string::npos) << rest;
  EXPECT_EQ(h.proc().wait(), 0);
  EXPECT_EQ(h.proc().error_output(), "");
}

TEST(Headless, OptionsAndSavedSettingsReachTheState) {
  TempDir home;
  std::filesystem::create_directories(home.path() / ".config" / "ombrel");
  std::ofstream(home.path() / ".config" / "ombrel" / "kestrix-gui.json") << R"({"depth": 3})";
  Headless h({"--depth", "40", "--ibkr-rows", "25"}, {{"HOME", home.path().string()}});
  const json state = h.call("get_state");
  EXPECT_EQ(state["ok"]["depth"], 3);  // the saved value wins, unclamped
  EXPECT_EQ(state["ok"]["ibkr_rows"], 25);
}

struct ColourCase {
  std::optional<std::string> no_color;
  bool coloured;
};

class HeadlessColour : public ::testing::TestWithParam<ColourCase> {};

TEST_P(HeadlessColour, StartLineColoursFollowNoColor) {
  Headless h({}, {{"NO_COLOR", GetParam().no_color}});
  h.proc().close_input();
  const auto first = h.proc().read_line();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->find('\x1b') != std::string::npos, GetParam().coloured) << *first;
  EXPECT_NE(first->find("kestrix_gui"), std::string::npos);
  EXPECT_NE(first->find("INFO"), std::string::npos);
  EXPECT_EQ(h.proc().wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(NoColor, HeadlessColour,
                         ::testing::Values(ColourCase{std::nullopt, true}, ColourCase{"", true},
                                           ColourCase{"1", false}),
                         [](const auto& info) {
                           return !info.param.no_color ? std::string("Unset")
                                  : info.param.no_color->empty() ? std::string("Empty")
                                                                 : std::string("One");
                         });

// --help and --version print and end with status 0 before anything else:
// no start line, no window, no display needed.
struct EarlyExitCase {
  const char* program;
  const char* option;
  const char* expected;
};

class EarlyExit : public ::testing::TestWithParam<EarlyExitCase> {};

TEST_P(EarlyExit, PrintsAndEndsWithStatusZero) {
  const auto& c = GetParam();
  TempDir home;
  Process p(c.program, {c.option},
            {{"HOME", home.path().string()}, {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt}});
  const std::string out = p.rest_of_output();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(out.find(c.expected), std::string::npos) << out;
  EXPECT_EQ(out.find("Starting"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, EarlyExit,
    ::testing::Values(EarlyExitCase{KESTRIX_HEADLESS_PATH, "--version", "kestrix 0.5.27 (3911ec38)\n"},
                      EarlyExitCase{KESTRIX_HEADLESS_PATH, "-V", "kestrix 0.5.27 (3911ec38)"},
                      EarlyExitCase{KESTRIX_HEADLESS_PATH, "--help", "Level II market depth viewer"},
                      EarlyExitCase{KESTRIX_WINDOW_PATH, "--version", "kestrix 0.5.27 (3911ec38)\n"},
                      EarlyExitCase{KESTRIX_WINDOW_PATH, "-h", "--luld-enabled"}),
    [](const auto& info) {
      std::string name = std::string(info.param.program) == KESTRIX_WINDOW_PATH ? "Window" : "Headless";
      for (const char* c = info.param.option; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      return name;
    });

// --replay of a file that is not there: the error on standard error and a
// non-zero status before anything starts (no start line, no window: the
// window program gets no display here, and its error comes first).
TEST(BothPrograms, ReplayOfAMissingFileFailsBeforeAnythingStarts) {
  for (const char* program : {KESTRIX_HEADLESS_PATH, KESTRIX_WINDOW_PATH}) {
    SCOPED_TRACE(program);
    TempDir home;
    const std::string missing = (home.path() / "gone.kxr").string();
    Process p(program, {"--replay", missing},
              {{"HOME", home.path().string()}, {"NO_COLOR", "1"}, {"DISPLAY", std::nullopt},
               {"WAYLAND_DISPLAY", std::nullopt}, {"XDG_RUNTIME_DIR", home.path().string()}});
    p.close_input();
    const std::string out = p.rest_of_output();
    const int status = p.wait();
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1);
    EXPECT_EQ(out.find("Starting"), std::string::npos) << out;
    const std::string err = p.error_output();
    EXPECT_EQ(err, "error: " + missing + ": cannot open: No such file or directory at byte 0\n");
  }
}

TEST(WindowProgram, WithoutADisplayItFailsWithTheShellsError) {
  TempDir home;
  Process p(KESTRIX_WINDOW_PATH, {},
            {{"HOME", home.path().string()}, {"NO_COLOR", "1"}, {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt}, {"XDG_RUNTIME_DIR", home.path().string()}});
  const std::string out = p.rest_of_output();
  const int status = p.wait();
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1);
  EXPECT_NE(out.find("Starting Kestrix GUI"), std::string::npos) << out;
  const std::string err = p.error_output();
  EXPECT_NE(err.find("error while running kestrix application: "), std::string::npos) << err;
}

}  // namespace
}  // namespace kestrix::gui::test
