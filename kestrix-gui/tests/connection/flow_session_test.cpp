// The traded flow end to end: a scripted relay session through the headless
// program over each transport, recorded; the flow-update events against the
// prints and books the script sets up (each print's side, both deltas, the
// profile with its point of control and value area, and every footprint
// bar's cells), then the recording replayed at 1x, 10x and max: the same flow
// events at every speed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "process_harness.hpp"
#include "sim_process.hpp"

namespace kestrix::gui::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json parse(const std::string& line) { return json::parse(line, nullptr, false); }
bool is_event(const json& j, std::string_view name) {
  return j.is_object() && j.contains("event") && j["event"] == name;
}
bool is_reply(const json& j, int id) { return j.is_object() && j.contains("id") && j["id"] == id; }

std::vector<json> payloads(const std::vector<std::string>& lines, std::string_view name) {
  std::vector<json> out;
  for (const auto& l : lines) {
    json j = parse(l);
    if (is_event(j, name)) out.push_back(j["payload"]);
  }
  return out;
}

// A book, then prints against it; the book changes, more prints; a crossed
// book, one print. Each phase sleeps long enough for the depth forwarder to
// have applied the book before the prints of the next phase arrive.
std::string scenario() {
  int seq = 0;
  auto depth = [&](int pos, int op, const char* side, double price, int size) {
    return json{{"op", "frame"},
                {"value",
                 {{"seq", ++seq}, {"type", "depth"}, {"symbol", "ABAT"}, {"position", pos}, {"operation", op},
                  {"side", side}, {"price", price}, {"size", size}, {"exchange", "NSDQ"}}}};
  };
  auto trade = [&](double price, int size) {
    return json{{"op", "frame"},
                {"value",
                 {{"seq", ++seq}, {"type", "trade"}, {"symbol", "ABAT"}, {"time", "09:30:00"}, {"price", price},
                  {"size", size}, {"exchange", "ARCA"}}}};
  };
  const json pause = {{"op", "sleep"}, {"ms", 500}};
  json steps = json::array({{{"op", "wait"}, {"contains", "subscribe"}, {"timeout_ms", 30000}},
                            depth(0, 0, "bid", 10.00, 300), depth(1, 0, "bid", 9.99, 200),
                            depth(0, 0, "ask", 10.02, 200), depth(1, 0, "ask", 10.03, 400), pause,
                            trade(10.02, 100), trade(10.03, 200), trade(10.00, 300), trade(10.01, 100),
                            trade(10.01, 50), pause,
                            depth(0, 2, "ask", 10.02, 0), depth(0, 1, "bid", 10.00, 500), pause,
                            trade(10.02, 400), trade(10.01, 250), trade(9.99, 1000), pause,
                            depth(2, 0, "bid", 10.05, 100), pause,
                            trade(10.04, 10), pause, {{"op", "hold"}}});
  return json{{"connections", json::array({{{"steps", steps}}})}, {"default", {{"steps", json::array({{{"op", "hold"}}})}}}}
      .dump();
}

struct Print {
  double price;
  int64_t size;
  char side;
};
// The rule applied by hand to the script's prints.
const std::vector<Print> kPrints = {
    {10.02, 100, 'b'},   // at the ask
    {10.03, 200, 'b'},   // above the ask
    {10.00, 300, 's'},   // at the bid
    {10.01, 100, 'b'},   // inside, up from 10.00
    {10.01, 50, 'b'},    // inside, equal: the previous print's side
    {10.02, 400, 'b'},   // inside 10.00 x 10.03 now, up from 10.01
    {10.01, 250, 's'},   // inside, down
    {9.99, 1000, 's'},   // below the bid
    {10.04, 10, 'b'},    // crossed book (10.05 x 10.03): up from 9.99
};
constexpr int64_t kMinSize = 200;  // the size-filtered delta's minimum (preferences file)

struct Figures {
  int64_t cvd = 0, cvd_big = 0, volume = 0;
  std::map<double, std::array<int64_t, 3>> profile;  // price -> buy, sell, total
};
Figures model(std::size_t from, std::size_t to) {
  Figures f;
  for (std::size_t i = from; i < to; ++i) {
    const Print& p = kPrints[i];
    const int64_t s = p.side == 'b' ? p.size : -p.size;
    f.cvd += s;
    if (p.size >= kMinSize) f.cvd_big += s;
    f.volume += p.size;
    auto& l = f.profile[p.price];
    l[p.side == 'b' ? 0 : 1] += p.size;
    l[2] += p.size;
  }
  return f;
}

// Every flow-update's figures against the model of the prints its sides
// account for; the profile and each bar's cells as a receiver assembles them.
void check_flow(const std::vector<json>& updates) {
  ASSERT_FALSE(updates.empty());
  std::string sides;
  std::map<double, std::array<int64_t, 3>> profile;
  std::map<int64_t, std::map<double, std::array<int64_t, 3>>> bars;  // start -> price -> bid, ask, total
  std::map<int64_t, std::pair<std::size_t, std::size_t>> bar_prints;
  std::map<int64_t, json> bar_last;
  for (const auto& u : updates) {
    const std::size_t before = sides.size();
    sides += u["sides"].get<std::string>();
    ASSERT_LE(sides.size(), kPrints.size());
    const Figures want = model(0, sides.size());
    EXPECT_EQ(u["cvd"], want.cvd);
    EXPECT_EQ(u["cvd_big"], want.cvd_big);
    EXPECT_EQ(u["volume"], want.volume);
    EXPECT_EQ(u["big_size"], kMinSize);
    const json& p = u["profile"];
    for (std::size_t i = 0; i < p["prices"].size(); ++i)
      profile[p["prices"][i].get<double>()] = {p["buy"][i], p["sell"][i], p["total"][i]};
    if (!u["bar"].is_null()) {
      const json& b = u["bar"];
      const int64_t start = b["start_ms"];
      EXPECT_EQ(start % 15'000, 0);
      for (std::size_t i = 0; i < b["prices"].size(); ++i)
        bars[start][b["prices"][i].get<double>()] = {b["bid"][i], b["ask"][i], b["total_at"][i]};
      auto [it, fresh] = bar_prints.try_emplace(start, before, sides.size());
      if (!fresh) it->second.second = sides.size();
      bar_last[start] = b;
    } else {
      EXPECT_EQ(before, sides.size()) << "prints without a bar";
    }
  }
  std::string want_sides;
  for (const auto& p : kPrints) want_sides += p.side;
  EXPECT_EQ(sides, want_sides);
  const Figures all = model(0, kPrints.size());
  EXPECT_EQ(profile, all.profile);
  const json& last = updates.back();
  // Volume at 9.99 is 1000 of 2410; 70 % is 1687: 9.99, then 10.00 (300,
  // nothing below), then 10.01 (400) makes 1700.
  EXPECT_EQ(last["poc"], 9.99);
  EXPECT_EQ(last["val"], 9.99);
  EXPECT_EQ(last["vah"], 10.01);
  EXPECT_EQ(last["cvd"], -690);
  EXPECT_EQ(last["cvd_big"], -950);
  // Each bar holds exactly the prints sent with it.
  for (const auto& [start, range] : bar_prints) {
    const Figures f = model(range.first, range.second);
    std::map<double, std::array<int64_t, 3>> cells;
    for (const auto& [price, l] : f.profile) cells[price] = {l[1], l[0], l[2]};
    EXPECT_EQ(bars[start], cells) << "bar " << start;
    EXPECT_EQ(bar_last[start]["delta"], f.cvd);
    EXPECT_EQ(bar_last[start]["total"], f.volume);
  }
}

class FlowSession : public ::testing::TestWithParam<std::string> {};

TEST_P(FlowSession, EveryPrintIsClassifiedAndTheFiguresMatchTheModelLiveAndInReplayAtAnySpeed) {
  TempDir home;
  const auto env = isolated_env(home, kestrix::test::test_cert_dir() + "/ca.pem");
  std::filesystem::create_directories(home.path() / ".config" / "ombrel");
  std::ofstream(home.path() / ".config" / "ombrel" / "kestrix-gui-prefs.json")
      << R"({"heatmap": false, "big_print_size": 0, "tape_min_size": 0, "cvd_min_size": 200})";
  const auto scenario_path = home.path() / "scenario.json";
  std::ofstream(scenario_path) << scenario();
  kestrix::test::SimProcess sim({"--ws-port", "0", "--wss-port", "0", "--quic-port", "0", "--tls-dir",
                                 kestrix::test::test_cert_dir(), "--mode", "scripted", "--scenario",
                                 scenario_path.string(), "--ping-interval", "0"});
  const auto file = home.path() / "flow.kxrec";
  std::vector<std::string> live;
  {
    Process app(KESTRIX_HEADLESS_PATH,
                {"--remote", "ws://127.0.0.1:" + std::to_string(sim.port("ws")) + "/api/ws/l2", "--quic-url",
                 "quic://127.0.0.1:" + std::to_string(sim.port("quic")), "--protocol", GetParam(),
                 "--record=" + file.string()},
                env);
    app.write_line(R"({"id":1,"cmd":"connect","args":{"symbol":"ABAT","depth":10}})");
    std::size_t prints = 0;
    ASSERT_TRUE(app.read_until(
        [&](const std::string& l) {
          const json j = parse(l);
          if (is_event(j, "flow-update")) prints += j["payload"]["sides"].get<std::string>().size();
          return prints == kPrints.size();
        },
        &live, 30s));
    app.write_line(R"({"id":2,"cmd":"disconnect"})");
    ASSERT_TRUE(app.read_until([](const std::string& l) { return is_reply(parse(l), 2); }, &live));
    app.close_input();
    (void)app.rest_of_output();
    EXPECT_EQ(app.wait(), 0);
  }
  {
    SCOPED_TRACE("live");
    check_flow(payloads(live, "flow-update"));
  }

  std::vector<std::vector<json>> replays;
  for (const char* speed : {"max", "10", "1"}) {
    SCOPED_TRACE(std::string("replay at ") + speed);
    Process app(KESTRIX_HEADLESS_PATH, {"--replay", file.string(), "--speed", speed}, env);
    std::vector<std::string> seen;
    ASSERT_TRUE(app.read_until(
        [](const std::string& l) {
          const json j = parse(l);
          return is_event(j, "replay-state") && j["payload"]["finished"] == true;
        },
        &seen, 60s));
    app.close_input();
    (void)app.rest_of_output();
    EXPECT_EQ(app.wait(), 0);
    replays.push_back(payloads(seen, "flow-update"));
    check_flow(replays.back());
  }
  EXPECT_EQ(replays[0], replays[1]);
  EXPECT_EQ(replays[0], replays[2]);
}

INSTANTIATE_TEST_SUITE_P(Transports, FlowSession, ::testing::Values("ws", "quic"));

}  // namespace
}  // namespace kestrix::gui::test
