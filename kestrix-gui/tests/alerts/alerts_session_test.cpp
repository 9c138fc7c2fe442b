// Alert rules through the headless program: a table of rules added with the
// commands, against relay-sim playing a scripted session over each transport
// (recorded, so that each alert's time is checked against the arrival of the
// frame that met it); the recording replayed with the same rules at 1x, 10x
// and max; the rules after a restart; hostile rules files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "l2_types.hpp"
#include "process_harness.hpp"
#include "recording_reader.hpp"
#include "sim_process.hpp"

namespace kestrix::gui::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string cert_dir() { return kestrix::test::test_cert_dir(); }

json parse(const std::string& line) { return json::parse(line, nullptr, false); }
bool is_event(const json& j, std::string_view name) { return j.is_object() && j.value("event", "") == name; }
bool is_reply(const json& j, int id) { return j.is_object() && j.contains("id") && j["id"] == id; }

std::vector<json> payloads(const std::vector<std::string>& lines, std::string_view event) {
  std::vector<json> out;
  for (const auto& l : lines) {
    const json j = parse(l);
    if (is_event(j, event)) out.push_back(j["payload"]);
  }
  return out;
}

// One command and its reply; the lines read on the way are kept in `seen`.
json command(Process& app, int id, const std::string& cmd, const json& args, std::vector<std::string>& seen) {
  app.write_line(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
  const auto reply = app.read_until([id](const std::string& l) { return is_reply(parse(l), id); }, &seen, 30s);
  if (!reply) ADD_FAILURE() << "no reply to " << cmd;
  return reply ? parse(*reply) : json();
}

// ---------------------------------------------------------------------------
// The scripted session: one frame every 400 ms (a tick's 100 ms and then some
// under load), each meeting the rule the table says.

struct Step {
  json frame;  // with its seq; null: a pause
  int64_t pause_ms = 400;
};

json depth(int seq, int pos, int op, const char* side, double price, int64_t size, const char* venue) {
  return {{"seq", seq},       {"type", "depth"}, {"symbol", "ABAT"}, {"position", pos}, {"operation", op},
          {"side", side},     {"price", price},  {"size", size},     {"exchange", venue}};
}
json trade(int seq, double price, int64_t size) {
  return {{"seq", seq}, {"type", "trade"}, {"symbol", "ABAT"}, {"time", "09:30:00"},
          {"price", price}, {"size", size}, {"exchange", "EDGX"}};
}
json luld(int seq, double up, double down) {
  return {{"seq", seq}, {"type", "luld"}, {"symbol", "ABAT"}, {"limit_up", up}, {"limit_down", down}, {"indicator", nullptr}};
}

std::vector<Step> script() {
  std::vector<Step> s = {
      {depth(1, 0, 0, "bid", 20.80, 500, "NSDQ")},
      {depth(2, 0, 0, "ask", 20.82, 500, "NSDQ")},
      {trade(3, 20.81, 100)},
      {depth(4, 1, 0, "bid", 20.78, 6000, "ARCA")},
      {depth(5, 2, 0, "bid", 20.78, 6000, "EDGX")},   // a wall of 12,000 at 20.78
      {depth(6, 1, 0, "ask", 20.90, 8000, "ARCA")},
      {depth(7, 1, 1, "ask", 20.90, 3000, "ARCA")},   // 8,000 -> 3,000 without a print: pulled
      {trade(8, 20.85, 200)},                         // the last print reaches 20.85
      {trade(9, 20.85, 6000)},                        // a big print
      {depth(10, 0, 2, "ask", 20.82, 0, "NSDQ")},     // the spread opens to 0.10
      {luld(11, 21.00, 19.00)},                       // 20.85 is 0.71 % from the upper band
      {depth(12, 0, 2, "bid", 20.80, 0, "NSDQ")},     // the bid falls to 20.78
      {depth(14, 3, 0, "bid", 20.70, 100, "IEX")},    // seq 13 never comes: a gap
      {trade(15, 20.95, 100)},                        // repeat rule: fires
      {trade(16, 20.90, 100)},                        // false from here
      {trade(17, 20.96, 100)},                        // only 0.4 s later: no
      {trade(18, 20.90, 100), 1400},                  // false for 1.4 s
      {trade(19, 20.97, 100)},                        // re-armed: fires again
  };
  for (int i = 0; i < 5; ++i) s.push_back({trade(20 + i, 20.97, 8000)});  // a storm of big prints
  return s;
}

json scenario() {
  json steps = json::array({json{{"op", "wait"}, {"contains", "subscribe"}, {"timeout_ms", 30000}}, json{{"op", "sleep"}, {"ms", 300}}});
  for (const Step& st : script()) {
    steps.push_back({{"op", "frame"}, {"value", st.frame}});
    steps.push_back({{"op", "sleep"}, {"ms", st.pause_ms}});
  }
  steps.push_back({{"op", "drop"}});
  return {{"connections", json::array({json{{"steps", steps}}})}, {"default", json{{"steps", json::array({json{{"op", "hold"}}})}}}};
}

// The frame seq 14 revealed a hole, which feed health counts as a gap 2 s later.
constexpr int kTwoSecondsAfter14 = -14;

struct RuleCase {
  const char* name;
  json rule;
  std::vector<int> seqs;  // the frames that fire it, in order; -1: the drop
};

std::vector<RuleCase> rule_table() {
  return {
      {"wall", {{"kind", "level_size"}, {"price", 20.78}, {"side", "bid"}, {"size", 10000}}, {5}},
      {"pulled", {{"kind", "level_pulled"}, {"price", 20.90}, {"side", "ask"}, {"size", 8000}}, {7}},
      {"last above", {{"kind", "price_above"}, {"price", 20.85}}, {8}},
      {"big print", {{"kind", "big_print"}, {"size", 5000}}, {9}},
      {"spread", {{"kind", "spread_above"}, {"spread", 0.09}}, {10}},
      {"luld", {{"kind", "luld_near"}, {"percent", 1.0}}, {11}},
      {"bid below", {{"kind", "price_below"}, {"price", 20.79}, {"source", "bid"}}, {12}},
      // A hole counts as a gap once it has stayed open 2 s (a late frame fills it).
      {"gap", {{"kind", "feed"}, {"state", "gap"}}, {kTwoSecondsAfter14}},
      {"repeat", {{"kind", "price_above"}, {"price", 20.95}, {"repeat", true}, {"rearm_s", 1.0}}, {15, 19}},
      {"storm", {{"kind", "big_print"}, {"size", 7000}, {"repeat", true}, {"rearm_s", 0}}, {20, 21, 22, 23, 24}},
      {"other symbol", {{"kind", "price_above"}, {"price", 1.0}, {"symbol", "OTHR"}}, {}},
      {"reconnecting", {{"kind", "feed"}, {"state", "reconnecting"}}, {-1}},
  };
}

bool is_print_rule(const json& rule) {
  const std::string kind = rule["kind"];
  return kind == "big_print" || ((kind == "price_above" || kind == "price_below") && rule.value("source", "last") == "last");
}

// The recording's frames: seq -> arrival (ms since 1970), and the time of the drop.
struct Arrivals {
  std::map<uint64_t, int64_t> by_seq;
  std::optional<int64_t> dropped;
};

Arrivals arrivals_of(const std::filesystem::path& file) {
  Arrivals out;
  auto reader = recording::RecordingReader::open(file);
  recording::Record r;
  while (reader.next(r)) {
    const int64_t ms = r.time_ns / 1'000'000;
    if (r.type == recording::RecordType::Connection && r.event == recording::ConnectionEvent::Disconnect) {
      if (!out.dropped) out.dropped = ms;
      continue;
    }
    if (r.type != recording::RecordType::Frame || r.kind != recording::FrameKind::Binary) continue;
    const DecodeResult decoded = decode_frame(r.bytes);
    if (decoded) out.by_seq.emplace(decoded->seq, ms);
  }
  return out;
}

// The frame at or before `t`: the one an alert at `t` answers.
int frame_at(const Arrivals& a, int64_t t) {
  int seq = 0;
  for (const auto& [s, ms] : a.by_seq)
    if (ms <= t) seq = static_cast<int>(s);
  if (a.dropped && *a.dropped <= t) return -1;
  return seq;
}

class AlertSession : public ::testing::TestWithParam<std::string> {};

TEST_P(AlertSession, EachRuleFiresAtTheFrameThatMeetsIt) {
  const std::string transport = GetParam();
  TempDir home;
  const auto env = isolated_env(home, cert_dir() + "/ca.pem");
  kestrix::test::SimRelay sim({"--ws-port", "0", "--wss-port", "0", "--quic-port", "0", "--tls-dir", cert_dir(),
                               "--ping-interval", "0"},
                              scenario());
  const auto recording = home.path() / "session.krec";
  const std::vector<RuleCase> table = rule_table();
  std::map<uint64_t, std::size_t> case_of;  // rule id -> table row
  std::vector<std::string> seen;
  {
    Process app(KESTRIX_HEADLESS_PATH,
                {"--remote", "ws://127.0.0.1:" + std::to_string(sim.port("ws")) + "/api/ws/l2", "--quic-url",
                 "quic://127.0.0.1:" + std::to_string(sim.port("quic")), "--protocol", transport,
                 "--record=" + recording.string()},
                env);
    int id = 1;
    // Rules made before the connection, for the symbol it will be.
    for (std::size_t i = 0; i < table.size(); ++i) {
      json rule = table[i].rule;
      if (!rule.contains("symbol")) rule["symbol"] = "ABAT";
      rule["sound"] = false;
      const json reply = command(app, id++, "add_alert", rule, seen);
      ASSERT_TRUE(reply.contains("ok")) << reply.dump();
      case_of[reply["ok"]["id"].get<uint64_t>()] = i;
    }
    ASSERT_EQ(payloads(seen, "alerts-state").size(), table.size());
    command(app, id++, "connect", {{"symbol", "ABAT"}, {"depth", 10}}, seen);
    // The drop's alert is the last one the script gives.
    const auto last = app.read_until(
        [](const std::string& l) {
          const json j = parse(l);
          return is_event(j, "alert") && j["payload"]["message"] == "ABAT feed reconnecting";
        },
        &seen, 60s);
    ASSERT_TRUE(last) << sim.dump();
    const json history = command(app, id++, "get_alert_history", json::object(), seen);
    command(app, id++, "disconnect", json::object(), seen);
    app.close_input();
    std::istringstream rest(app.rest_of_output());
    for (std::string line; std::getline(rest, line);) seen.push_back(line);
    EXPECT_EQ(app.wait(), 0);

    // The storm: five firings, three within the bound; the history keeps one
    // line for the last two.
    std::size_t storm_entries = 0;
    for (const json& e : history["ok"]) {
      if (table[case_of[e["rule_id"].get<uint64_t>()]].name != std::string("storm")) continue;
      ++storm_entries;
      if (storm_entries == 3) {
        EXPECT_EQ(e["more"], 2) << e.dump();
      }
    }
    EXPECT_EQ(storm_entries, 3u) << history.dump();
  }

  const Arrivals arrivals = arrivals_of(recording);
  ASSERT_TRUE(arrivals.dropped);
  const std::vector<json> alerts = payloads(seen, "alert");
  std::map<std::size_t, std::vector<int>> fired;  // table row -> frames
  int64_t last_id = 0;
  for (const json& a : alerts) {
    EXPECT_GT(a["id"].get<int64_t>(), last_id) << "ids rise with every firing";
    last_id = a["id"];
    const std::size_t row = case_of.at(a["rule_id"].get<uint64_t>());
    EXPECT_EQ(a["kind"], table[row].rule["kind"]);
    EXPECT_EQ(a["symbol"], "ABAT");
    const int64_t t = a["time_ms"].get<int64_t>();
    if (a["message"] == "ABAT feed gap: 1 message missed") {
      const int64_t after = t - arrivals.by_seq.at(14);
      EXPECT_GE(after, 2000) << a.dump();
      EXPECT_LT(after, 4000) << a.dump();
      fired[row].push_back(kTwoSecondsAfter14);
      continue;
    }
    fired[row].push_back(frame_at(arrivals, t));
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(fired[i], table[i].seqs);
  }
  const auto storm = std::find_if(alerts.begin(), alerts.end(), [&](const json& a) {
    return a["message"] == "ABAT printed 8,000 at 20.97 on EDGX" && a["count"] == 4;
  });
  ASSERT_NE(storm, alerts.end());
  EXPECT_EQ((*storm)["over_bound"], true);

  // The rules are in the file (0600) and come back after a restart.
  const auto file = home.path() / ".config" / "ombrel" / "kestrix-alerts.json";
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    Process again(KESTRIX_HEADLESS_PATH, {}, env);
    std::vector<std::string> lines;
    const json list = command(again, 1, "list_alerts", json::object(), lines);
    ASSERT_EQ(list["ok"]["rules"].size(), table.size()) << list.dump();
    for (const json& r : list["ok"]["rules"]) {
      const json& want = table[case_of.at(r["id"].get<uint64_t>())].rule;
      for (const auto& [key, value] : want.items()) EXPECT_EQ(r[key], value) << key << " of " << r.dump();
      EXPECT_EQ(r["fired"], 0) << "counts are the session's";
    }
    again.close_input();
    (void)again.rest_of_output();
    EXPECT_EQ(again.wait(), 0);
  }

  if (transport != "ws") return;
  // ---- Replay: the same rules over the recording at three speeds. ----
  std::vector<std::vector<std::string>> runs;
  for (const char* speed : {"1", "10", "max"}) {
    SCOPED_TRACE(speed);
    Process play(KESTRIX_HEADLESS_PATH, {"--replay", recording.string(), "--speed", speed, "--alerts", file.string()},
                 env);
    std::vector<std::string> lines;
    EXPECT_TRUE(play.read_until(
        [](const std::string& l) {
          const json j = parse(l);
          return is_event(j, "replay-state") && j["payload"]["finished"] == true;
        },
        &lines, 90s));
    play.close_input();
    (void)play.rest_of_output();
    EXPECT_EQ(play.wait(), 0);
    std::vector<std::string> alert_lines;
    for (const auto& l : lines)
      if (is_event(parse(l), "alert")) alert_lines.push_back(l);
    runs.push_back(std::move(alert_lines));
  }
  ASSERT_FALSE(runs[0].empty());
  EXPECT_EQ(runs[0], runs[1]) << "1x against 10x";
  EXPECT_EQ(runs[0], runs[2]) << "1x against max";
  // In a replay a print fires at its recorded arrival, a book rule at the
  // tick after it; the same rules fire as live (a replay has no feed health).
  std::map<std::size_t, std::vector<int>> replayed;
  for (const auto& l : runs[0]) {
    const json a = parse(l)["payload"];
    const std::size_t row = case_of.at(a["rule_id"].get<uint64_t>());
    const int64_t t = a["time_ms"];
    const int seq = frame_at(arrivals, t);
    replayed[row].push_back(seq);
    if (seq <= 0) continue;
    if (is_print_rule(table[row].rule)) {
      EXPECT_EQ(t, arrivals.by_seq.at(static_cast<uint64_t>(seq))) << l;
    } else {
      EXPECT_LE(t - arrivals.by_seq.at(static_cast<uint64_t>(seq)), 100) << l;
    }
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    std::vector<int> want = table[i].rule["kind"] == "feed" ? std::vector<int>{} : table[i].seqs;
    EXPECT_EQ(replayed[i], want);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, AlertSession, ::testing::Values("ws", "quic"),
                         [](const auto& info) { return info.param; });

// ---------------------------------------------------------------------------
// Hostile rules files: no rules, one WARN line, the file untouched; the first
// save moves it aside instead of writing over it.

TEST(AlertRulesFile, HostileFileReadsAsNoRulesAndIsKept) {
  std::string deep = "{\"rules\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  std::string huge = "{\"rules\":[" ;
  while (huge.size() < (1u << 20) + 100) huge += R"({"id":1,"kind":"big_print"},)";
  huge += "{}]}";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"deep", deep},
      {"huge", huge},
      {"wrong types", R"({"muted": "no", "rules": [{"id": "1", "kind": 5}]})"},
      {"not JSON", "\x01\x02{{{"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    TempDir home;
    const auto dir = home.path() / ".config" / "ombrel";
    std::filesystem::create_directories(dir);
    const auto file = dir / "kestrix-alerts.json";
    std::ofstream(file, std::ios::binary) << text;
    Process app(KESTRIX_HEADLESS_PATH, {}, isolated_env(home, cert_dir() + "/ca.pem"));
    std::vector<std::string> seen;
    const json list = command(app, 1, "list_alerts", json::object(), seen);
    EXPECT_EQ(list["ok"]["rules"], json::array()) << list.dump();
    // An error naming the field, from the command's own check and the rule's.
    const json refused = command(app, 2, "add_alert", {{"kind", "level_size"}, {"price", 20.0}, {"side", "up"}, {"size", 5}}, seen);
    EXPECT_NE(refused.value("error", "").find("`side`"), std::string::npos) << refused.dump();
    const json untyped = command(app, 3, "add_alert", {{"kind", 7}}, seen);
    EXPECT_NE(untyped.value("error", "").find("invalid args `kind` for command `add_alert`"), std::string::npos)
        << untyped.dump();
    {
      std::ifstream in(file, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text) << "the refused file is kept";
    }
    const json added = command(app, 4, "add_alert", {{"kind", "big_print"}, {"size", 100}}, seen);
    ASSERT_TRUE(added.contains("ok")) << added.dump();
    app.close_input();
    std::istringstream rest(app.rest_of_output());
    for (std::string line; std::getline(rest, line);) seen.push_back(line);
    EXPECT_EQ(app.wait(), 0);
    const auto warns = std::count_if(seen.begin(), seen.end(),
                                     [](const std::string& l) { return l.find(" WARN ") != std::string::npos; });
    EXPECT_EQ(warns, 1) << "one WARN line";
    std::ifstream aside(dir / "kestrix-alerts.json.rejected", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), text) << "moved aside, not written over";
    auto now = json::parse(std::ifstream(file), nullptr, false);
    ASSERT_TRUE(now.is_object());
    EXPECT_EQ(now["rules"].size(), 1u);
  }
}

TEST(AlertRulesFile, AScriptsRulesFileMustBeUsable) {
  TempDir home;
  const auto bad = home.path() / "rules.json";
  std::ofstream(bad) << R"({"rules": [{"id": 1, "kind": "spread_above"}]})";
  for (const std::string& path : {bad.string(), (home.path() / "missing.json").string()}) {
    Process app(KESTRIX_HEADLESS_PATH, {"--alerts", path}, isolated_env(home, cert_dir() + "/ca.pem"));
    EXPECT_EQ(app.wait(), 2);
    const std::string err = app.error_output();
    EXPECT_NE(err.find("error: --alerts: " + path), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace kestrix::gui::test
