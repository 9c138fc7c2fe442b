// Feed health: the feed-health payload from the transport's monitor, and the
// whole backend against relay-sim playing a scripted feed (frames, a sequence
// gap, silence with the socket open, a drop, a reconnect that rewrites part of
// the book), with the hand-clear at the end.
#include <gtest/gtest.h>

#include "seq_tracker.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "backend_harness.hpp"
#include "process_harness.hpp"
#include "controller.hpp"
#include "feed_health.hpp"
#include "payloads.hpp"

namespace kestrix::gui::test {
namespace {

using nlohmann::json;
using Mono = FeedMonitor::Clock;
using Wall = FeedMonitor::WallClock;

// ---------------------------------------------------------------------------
// The payload of one moment

TEST(FeedHealthPayload, StateFollowsTheLinkAndTheSilenceOnTheCurrentConnection) {
  const Mono::time_point now = Mono::now();
  const Wall::time_point wall = Wall::now();
  struct Case {
    const char* name;
    FeedLink link;
    std::optional<std::chrono::milliseconds> connected_ago;  // connected_at
    std::optional<std::chrono::milliseconds> frame_ago;      // last_frame
    const char* state;
    std::optional<int64_t> silent_ms;
  };
  using std::chrono::milliseconds;
  const std::vector<Case> cases = {
      {"first attempt", FeedLink::Connecting, std::nullopt, std::nullopt, "connecting", std::nullopt},
      {"frame 12 ms ago", FeedLink::Connected, milliseconds(60000), milliseconds(12), "live", 12},
      {"silent exactly 2 s", FeedLink::Connected, milliseconds(60000), milliseconds(2000), "live", 2000},
      {"silent 2.001 s", FeedLink::Connected, milliseconds(60000), milliseconds(2001), "quiet", 2001},
      // A frame from before the reconnect says nothing about this connection.
      {"old frame, fresh connection", FeedLink::Connected, milliseconds(500), milliseconds(9000), "live", 500},
      {"old frame, connection silent 3 s", FeedLink::Connected, milliseconds(3000), milliseconds(9000), "quiet",
       3000},
      {"connected, no frame yet", FeedLink::Connected, milliseconds(2500), std::nullopt, "quiet", 2500},
      {"waiting to reconnect", FeedLink::Reconnecting, std::nullopt, milliseconds(100), "reconnecting",
       std::nullopt},
      {"transport ended", FeedLink::Ended, std::nullopt, milliseconds(100), "disconnected", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeedMonitor::Snapshot s;
    s.link = c.link;
    if (c.connected_ago) s.connected_at = now - *c.connected_ago;
    if (c.frame_ago) s.last_frame = now - *c.frame_ago;
    const FeedHealthPayload p = feed_health_payload(s, "ABAT", 0, {}, 0.0, now, wall);
    EXPECT_EQ(p.state, c.state);
    EXPECT_EQ(p.silent_ms, c.silent_ms);
    if (c.frame_ago) {
      EXPECT_EQ(p.frame_age_ms, c.frame_ago->count());
      EXPECT_EQ(p.last_frame_at, std::chrono::duration_cast<milliseconds>(wall.time_since_epoch()).count() -
                                     c.frame_ago->count());
    } else {
      EXPECT_FALSE(p.frame_age_ms.has_value());
    }
  }
}

// The missed count saturates instead of wrapping round to a small number:
// 14 connections each losing 2^63 - 1 numbers.
TEST(FeedHealthPayload, MissedCountSaturates) {
  SeqTracker tracker(0);
  for (int i = 0; i < 14; ++i) {
    tracker.restart();
    tracker.note(1, 0);
    tracker.note((uint64_t{1} << 63) + 1, 0);
    tracker.settle_all();
  }
  EXPECT_EQ(tracker.totals().gaps, 14u);
  EXPECT_EQ(tracker.totals().missed, UINT64_MAX);
}

TEST(FeedHealthPayload, KeysAndOrderOnTheWire) {
  FeedHealthPayload p;
  p.state = "reconnecting";
  p.symbol = "ABAT";
  p.epoch = 2;
  p.reconnects = 2;
  p.last_frame_at = 1735831800123;
  p.frame_age_ms = 4000;
  p.fps = 12.5;
  p.gaps = 3;
  p.last_gap = 7;
  p.missed = 11;
  p.dropped_at = 1735831801000;
  p.next_attempt_ms = 1500;
  p.carried = 2;
  p.carried_entries = {{DepthSide::Bid, 10.5, "NSDQ", 300}, {DepthSide::Ask, 10.52, "", 100}};
  p.reordered = 4;
  p.last_error = "L2 WS connect failed (ws://127.0.0.1:9/api/ws/l2): Connection refused";
  p.last_error_at = 1735831801500;
  EXPECT_EQ(to_json(p).dump(),
            R"({"state":"reconnecting","symbol":"ABAT","epoch":2,"reconnects":2,"connected_since":null,)"
            R"("last_frame_at":1735831800123,"frame_age_ms":4000,"silent_ms":null,"fps":12.5,"gaps":3,)"
            R"("last_gap":7,"missed":11,"dropped_at":1735831801000,"next_attempt_ms":1500,"carried":2,)"
            R"("carried_entries":[["bid",10.5,"NSDQ",300],["ask",10.52,"",100]],"reordered":4,)"
            R"("last_error":"L2 WS connect failed (ws://127.0.0.1:9/api/ws/l2): Connection refused",)"
            R"("last_error_at":1735831801500})");
}

TEST(FeedHealthPayload, ChangesThatAreSentAtOnce) {
  FeedHealthPayload a;
  a.state = "live";
  FeedHealthPayload b = a;
  b.fps = 99;
  b.frame_age_ms = 3;
  b.silent_ms = 3;
  EXPECT_FALSE(feed_health_changed(a, b));  // figures alone wait for the next second
  for (auto change : std::vector<std::function<void(FeedHealthPayload&)>>{
           [](FeedHealthPayload& p) { p.state = "quiet"; }, [](FeedHealthPayload& p) { p.epoch = 1; },
           [](FeedHealthPayload& p) { p.reconnects = 1; }, [](FeedHealthPayload& p) { p.gaps = 1; },
           [](FeedHealthPayload& p) { p.carried = 4; }, [](FeedHealthPayload& p) { p.last_error_at = 1; }}) {
    FeedHealthPayload c = a;
    change(c);
    EXPECT_TRUE(feed_health_changed(a, c));
  }
}

TEST(FeedHealthPayload, CarriedEntriesBestFirstAndCutEvenly) {
  L2Book book("X");
  for (int32_t i = 0; i < 6; ++i) {
    book.apply_update(DepthUpdate{"B" + std::to_string(i), 10.0 - i * 0.01, 100 + i, i, DepthSide::Bid});
    book.apply_update(DepthUpdate{"A" + std::to_string(i), 10.01 + i * 0.01, 200 + i, i, DepthSide::Ask});
  }
  book.begin_epoch(1);
  book.apply_update(DepthUpdate{"B0", 10.0, 1, 0, DepthSide::Bid, DepthOperation::Update, 1});  // rewritten
  const auto all = carried_entries(book, 100);
  ASSERT_EQ(all.size(), 11u);
  EXPECT_EQ(all.front().exchange, "B1");
  EXPECT_EQ(all[4].exchange, "B5");
  EXPECT_EQ(all[5].exchange, "A0");
  EXPECT_EQ(all.back().exchange, "A5");
  const auto cut = carried_entries(book, 4);
  std::vector<std::string> names;
  for (const auto& e : cut) names.push_back(e.exchange);
  EXPECT_EQ(names, (std::vector<std::string>{"B1", "B2", "A0", "A1"}));
}

// ---------------------------------------------------------------------------
// The backend against a scripted relay

std::string scenario_path() {
  return (std::filesystem::path(FEED_SCENARIO_DIR) / "feed_health.json").string();
}

class ScriptedFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    relay = std::make_unique<RelaySim>(std::vector<std::string>{"--mode", "scripted", "--scenario", scenario_path()});
    state = make_app_state(test_startup(relay->url()));
    recorder = std::make_shared<RecordingShell>(runtime.executor(), true);
    shell = recorder;
  }
  void TearDown() override { runtime.run(disconnect_inner(state)); }

  CommandReply cmd(const std::string& name, const json& args = json::object()) {
    return call(state, shell, name, args);
  }
  // Index of the first feed-health at `from` or later that satisfies `pred`.
  std::optional<std::size_t> wait_health(std::size_t from, const std::function<bool(const json&)>& pred,
                                         std::chrono::milliseconds timeout = 15s) {
    return recorder->wait_for("feed-health", from, [&](const std::string& j) { return pred(json::parse(j)); },
                              timeout);
  }
  json payload(std::size_t i) { return json::parse(recorder->at(i).json); }

  TempHome home;
  Runtime runtime;
  std::unique_ptr<RelaySim> relay;
  std::shared_ptr<AppState> state;
  std::shared_ptr<RecordingShell> recorder;
  std::shared_ptr<Shell> shell;
};

// Whether two recorded feed-health payloads differ in what is sent at once.
bool feed_health_changed_json(const std::string& a, const std::string& b) {
  const json x = json::parse(a), y = json::parse(b);
  for (const char* key : {"state", "epoch", "reconnects", "gaps", "carried"})
    if (x[key] != y[key]) return true;
  return false;
}

json entry(const char* side, double price, const char* venue, int64_t size) {
  return json::array({side, price, venue, size});
}

TEST_F(ScriptedFeed, GapQuietDropReconnectCarriedOverMarksAndTheHandClear) {
  ASSERT_TRUE(cmd("connect", {{"symbol", "ABAT"}, {"depth", 10}}).has_value());

  // Live with frames; the first payload comes at once.
  auto live = wait_health(0, [](const json& p) { return p["state"] == "live" && p["frame_age_ms"].is_number(); });
  ASSERT_TRUE(live);
  EXPECT_EQ(payload(*live)["symbol"], "ABAT");
  EXPECT_EQ(payload(*live)["epoch"], 0);
  EXPECT_TRUE(payload(*live)["connected_since"].is_number());

  // seq 9 -> 13: one gap of 3, counted when its 2 s window has passed with
  // none of 10..12 come (no frame comes to settle it: the monitor does), and
  // sent at once (not at the next second).
  auto gap = wait_health(*live, [](const json& p) { return p["gaps"] == 1; });
  ASSERT_TRUE(gap);
  EXPECT_EQ(payload(*gap)["last_gap"], 3);
  EXPECT_EQ(payload(*gap)["missed"], 3);
  const auto gap_ladder = recorder->wait_for("depth-update", 0, [](const std::string& j) {
    return j.find("[\"EDGX\",120]") != std::string::npos;
  });
  ASSERT_TRUE(gap_ladder);
  // The ladder follows the frame by up to one 100 ms tick; the gap, its
  // window by up to one feed-health tick (100 ms).
  const auto after = recorder->at(*gap).at - recorder->at(*gap_ladder).at;
  EXPECT_GT(after, 1800ms);
  EXPECT_LT(after, 2400ms);

  // Silence with the socket open: quiet after 2 s, live again on the next frame.
  auto quiet = wait_health(*gap, [](const json& p) { return p["state"] == "quiet"; });
  ASSERT_TRUE(quiet);
  // Measured from the ladder, which follows the last frame by up to one
  // 100 ms tick, so the silence seen here may be up to 100 ms short of the
  // monitor's (seen: 1,899 ms); the payload's whole milliseconds may read 2000.
  const auto silence = recorder->at(*quiet).at - recorder->at(*gap_ladder).at;
  EXPECT_GE(silence, 1850ms);
  EXPECT_LT(silence, 2600ms);
  EXPECT_GE(payload(*quiet)["silent_ms"].get<int64_t>(), 2000);
  auto back = wait_health(*quiet, [](const json& p) { return p["state"] == "live"; });
  ASSERT_TRUE(back);
  EXPECT_EQ(payload(*back)["epoch"], 0);
  EXPECT_LT(payload(*back)["silent_ms"].get<int64_t>(), 500);

  // Drop: reconnecting, with the time of the loss and of the next attempt; no entry is carried yet.
  auto dropped = wait_health(*back, [](const json& p) { return p["state"] == "reconnecting"; });
  ASSERT_TRUE(dropped);
  const json d = payload(*dropped);
  EXPECT_TRUE(d["dropped_at"].is_number());
  EXPECT_GT(d["next_attempt_ms"].get<int64_t>(), 4000);
  EXPECT_LE(d["next_attempt_ms"].get<int64_t>(), 5000);
  EXPECT_TRUE(d["connected_since"].is_null());
  EXPECT_EQ(d["carried"], 0);
  EXPECT_TRUE(d["last_frame_at"].is_number());

  // Reconnected: every entry the book held is carried over, and exactly those.
  auto reconnected = wait_health(*dropped, [](const json& p) { return p["epoch"] == 1; });
  ASSERT_TRUE(reconnected);
  json r = payload(*reconnected);
  EXPECT_EQ(r["state"], "live");
  EXPECT_EQ(r["reconnects"], 1);
  EXPECT_EQ(r["carried"], 6);
  EXPECT_EQ(r["carried_entries"],
            json::array({entry("bid", 10.0, "NSDQ", 300), entry("bid", 9.99, "ARCA", 200),
                         entry("bid", 9.98, "EDGX", 120), entry("ask", 10.01, "NSDQ", 150),
                         entry("ask", 10.02, "ARCA", 250), entry("ask", 10.03, "BATS", 50)}));

  // Each rewrite unmarks its entry, a delete removes its entry, a new entry is never carried.
  auto rewritten = wait_health(*reconnected, [](const json& p) { return p["carried"] == 5; });
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(payload(*rewritten)["carried_entries"],
            json::array({entry("bid", 10.0, "NSDQ", 300), entry("bid", 9.98, "EDGX", 120),
                         entry("ask", 10.01, "NSDQ", 150), entry("ask", 10.02, "ARCA", 250),
                         entry("ask", 10.03, "BATS", 50)}));
  auto deleted = wait_health(*rewritten, [](const json& p) { return p["carried"] == 4; });
  ASSERT_TRUE(deleted);
  const json remaining = json::array({entry("bid", 10.0, "NSDQ", 300), entry("bid", 9.98, "EDGX", 120),
                                      entry("ask", 10.02, "ARCA", 250), entry("ask", 10.03, "BATS", 50)});
  EXPECT_EQ(payload(*deleted)["carried_entries"], remaining);
  const auto resumed = recorder->wait_for("depth-status", *deleted);
  ASSERT_TRUE(resumed);
  const auto before_clear = recorder->events("depth-update").back();
  EXPECT_NE(before_clear.json.find(R"(["IEX",500])"), std::string::npos) << before_clear.json;
  const auto last = recorder->events("feed-health").back();
  EXPECT_EQ(json::parse(last.json)["carried_entries"], remaining);

  // The hand-clear leaves only what arrived since the reconnect, and says how much it removed.
  const std::size_t mark = recorder->size();
  const CommandReply cleared = cmd("clear_carried");
  ASSERT_TRUE(cleared.has_value()) << cleared.error();
  EXPECT_EQ(value_of(cleared), 4);
  const auto ladder = recorder->wait_for("depth-update", mark);
  ASSERT_TRUE(ladder);
  const json l = payload(*ladder);
  EXPECT_EQ(l["bids"], json::parse(R"([{"price":9.99,"total_size":210,"exchanges":[["ARCA",210]]},)"
                                   R"({"price":9.95,"total_size":500,"exchanges":[["IEX",500]]}])"));
  EXPECT_EQ(l["asks"], json::array());
  EXPECT_EQ(l["update_count"], json::parse(before_clear.json)["update_count"]);  // not an update
  auto none = wait_health(mark, [](const json& p) { return p["carried"] == 0; }, 3s);
  ASSERT_TRUE(none);
  EXPECT_EQ(payload(*none)["carried_entries"], json::array());
  EXPECT_EQ(value_of(cmd("clear_carried")), 0);

  // Disconnect: the last word is "disconnected", before the connection status.
  ASSERT_TRUE(cmd("disconnect").has_value());
  const auto events = recorder->events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back().name, "connection-status");
  const auto final_health = recorder->events("feed-health").back();
  EXPECT_EQ(json::parse(final_health.json)["state"], "disconnected");
  EXPECT_TRUE(json::parse(final_health.json)["last_frame_at"].is_number());
}

TEST_F(ScriptedFeed, AtMostOncePerSecondWhileNothingChanges) {
  ASSERT_TRUE(cmd("connect", {{"symbol", "ABAT"}, {"depth", 10}}).has_value());
  // Through the steady part of the script: frames every 600 ms, then silence.
  std::this_thread::sleep_for(4500ms);
  const auto health = recorder->events("feed-health");
  ASSERT_GE(health.size(), 3u);
  for (std::size_t i = 1; i < health.size(); ++i) {
    if (feed_health_changed_json(health[i - 1].json, health[i].json)) continue;
    EXPECT_GE(health[i].at - health[i - 1].at, 900ms) << i << ": " << health[i].json;
  }
}

// ---------------------------------------------------------------------------
// The headless program on the same script: the events that existed before
// feed-health are byte for byte what that program wrote before it existed
// (feed_health_events.jsonl, recorded with scenarios/record_events.py), and
// feed-health is reported through every state.

std::vector<std::string> golden_lines() {
  std::ifstream in(std::filesystem::path(FEED_SCENARIO_DIR) / "feed_health_events.jsonl");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

bool is_event(const std::string& line, std::string_view name = {}) {
  if (line.rfind(R"({"event":")", 0) != 0) return false;
  return name.empty() || line.compare(10, name.size() + 1, std::string(name) + "\"") == 0;
}

TEST(FeedHealthHeadless, ExistingEventsAreByteIdenticalAndFeedHealthIsReported) {
  const auto golden = golden_lines();
  ASSERT_GT(golden.size(), 10u);
  RelaySim relay({"--mode", "scripted", "--scenario", scenario_path()});
  TempDir home;
  Process app(KESTRIX_HEADLESS_PATH, {"--remote", relay.url()},
              {{"HOME", home.path().string()}, {"NO_COLOR", "1"}, {"XDG_CONFIG_HOME", std::nullopt}});
  app.write_line(R"({"id":1,"cmd":"connect","args":{"symbol":"ABAT","depth":10}})");
  std::vector<std::string> seen;
  ASSERT_TRUE(app.read_until(
      [](const std::string& l) { return l == R"({"event":"depth-status","payload":"Depth feed: resumed"})"; }, &seen,
      40s));
  std::this_thread::sleep_for(500ms);
  app.write_line(R"({"id":2,"cmd":"disconnect"})");
  app.close_input();
  std::istringstream rest(app.rest_of_output());
  for (std::string line; std::getline(rest, line);) seen.push_back(line);
  EXPECT_EQ(app.wait(), 0);

  std::vector<std::string> existing;
  std::vector<json> health;
  for (const auto& line : seen) {
    if (is_event(line, "feed-health")) health.push_back(json::parse(line)["payload"]);
    else if (is_event(line) && !is_event(line, "flow-update")) existing.push_back(line);
  }
  // Each event's stream is byte-identical and in order; streams of different
  // forwarders (company-info and depth-status, say) may interleave either way.
  const auto by_event = [](const std::vector<std::string>& lines) {
    std::map<std::string, std::vector<std::string>> streams;
    for (const auto& line : lines) streams[json::parse(line)["event"].get<std::string>()].push_back(line);
    return streams;
  };
  EXPECT_EQ(by_event(existing), by_event(golden));
  EXPECT_EQ(existing.size(), golden.size());

  std::vector<std::string> states;
  for (const auto& p : health)
    if (states.empty() || states.back() != p["state"]) states.push_back(p["state"]);
  // The first payload may come before or after the transport is up.
  if (!states.empty() && states.front() == "connecting") states.erase(states.begin());
  EXPECT_EQ(states, (std::vector<std::string>{"live", "quiet", "live", "reconnecting", "live",
                                              "disconnected"}))
      << ::testing::PrintToString(states);
  ASSERT_FALSE(health.empty());
  EXPECT_EQ(health.back()["epoch"], 1);
  EXPECT_EQ(health.back()["gaps"], 1);
  EXPECT_EQ(health.back()["carried"], 4);
}

// Why the feed is not live: the transport's last error reaches feed-health
// as its log line reads (the URL in its log form: no query, no user part,
// and never the API key).
TEST(FeedHealthHeadless, TheLastTransportErrorIsReportedWithoutSecrets) {
  struct Case {
    std::vector<std::string> args;
    std::string error_start;
  };
  const std::string key = "k3y-S3CRET-0815";
  const std::vector<Case> cases = {
      {{"--remote", "ws://user:pw@127.0.0.1:9/api/ws/l2?api_key=" + key},
       "L2 WS connect failed (ws://127.0.0.1:9/api/ws/l2): Connection refused"},
      {{"--remote", "ftp://127.0.0.1:9/x?api_key=" + key}, "L2 WS connect failed (ftp://127.0.0.1:9/x): "},
      {{"--protocol", "quic", "--quic-url", "quic://no-such-host.invalid:4433", "--api-key", key},
       "L2 QUIC connection error for ABAT: DNS resolution failed for 'no-such-host.invalid': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_start);
    TempDir home;
    Process app(KESTRIX_HEADLESS_PATH, c.args,
                {{"HOME", home.path().string()}, {"NO_COLOR", "1"}, {"XDG_CONFIG_HOME", std::nullopt}});
    app.write_line(R"({"id":1,"cmd":"connect","args":{"symbol":"ABAT","depth":10}})");
    std::vector<std::string> seen;
    const auto line = app.read_until(
        [](const std::string& l) {
          return is_event(l, "feed-health") && json::parse(l)["payload"]["last_error"].is_string();
        },
        &seen, 20s);
    ASSERT_TRUE(line);
    const json p = json::parse(*line)["payload"];
    const std::string error = p["last_error"];
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    EXPECT_NE(p["state"], "live");
    ASSERT_TRUE(p["last_error_at"].is_number());
    const int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Wall::now().time_since_epoch()).count();
    EXPECT_LT(std::abs(now_ms - p["last_error_at"].get<int64_t>()), 20'000);
    // The same text is the log line's.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const std::string& l) {
      return !is_event(l) && l.find(error) != std::string::npos;
    }));
    app.close_input();
    seen.push_back(app.rest_of_output());
    EXPECT_EQ(app.wait(), 0);
    for (const auto& l : seen) {
      EXPECT_EQ(l.find(key), std::string::npos) << l;
      EXPECT_EQ(l.find("pw@"), std::string::npos) << l;
    }
  }
}

}  // namespace
}  // namespace kestrix::gui::test
