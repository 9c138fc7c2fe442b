// Replay through the headless program: relay-sim's live market recorded over
// each transport, then played back; the events against the live run's, two
// replays at different speeds against each other, a seek against playing from
// the start (also from a checkpoint far into a recording), a damaged file,
// and the controls.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "book.hpp"
#include "frames.hpp"
#include "l2_types.hpp"
#include "market.hpp"
#include "market_state.hpp"
#include "process_harness.hpp"
#include "recording_reader.hpp"
#include "recording_writer.hpp"
#include "relay_channels.hpp"
#include "sim_process.hpp"

namespace kestrix::gui::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string cert_dir() { return kestrix::test::test_cert_dir(); }

std::map<std::string, std::optional<std::string>> child_env(const TempDir& home) {
  return isolated_env(home, cert_dir() + "/ca.pem");
}

json parse(const std::string& line) { return json::parse(line, nullptr, false); }

bool is_event(const json& j, std::string_view name) {
  return j.is_object() && j.contains("event") && j["event"] == name;
}

bool is_reply(const json& j, int id) { return j.is_object() && j.contains("id") && j["id"] == id; }

std::vector<json> events_of(const std::vector<std::string>& lines) {
  std::vector<json> out;
  for (const auto& l : lines) {
    json j = parse(l);
    if (j.is_object() && j.contains("event")) out.push_back(std::move(j));
  }
  return out;
}

// Events of the market itself: what the page draws from the feed.
std::vector<json> market_events(const std::vector<json>& events) {
  std::vector<json> out;
  for (const auto& e : events) {
    const std::string name = e["event"];
    if (name == "depth-update" || name == "trade-update" || name == "company-info" || name == "depth-status" ||
        name == "luld-update" || name == "flow-update")
      out.push_back(e);
  }
  return out;
}

std::vector<json> named(const std::vector<json>& events, std::string_view name) {
  std::vector<json> out;
  for (const auto& e : events)
    if (e["event"] == name) out.push_back(e["payload"]);
  return out;
}

// relay-sim's live market, recorded through the headless program over
// `transport` while the market runs for `live`; returns every event it sent.
std::vector<json> record_live(const std::string& transport, const std::filesystem::path& file, const TempDir& home,
                              double rate, std::chrono::milliseconds live) {
  kestrix::test::SimProcess sim({"--ws-port", "0", "--wss-port", "0", "--quic-port", "0", "--tls-dir", cert_dir(),
                                 "--ping-interval", "1", "--rate", std::to_string(rate)});
  Process app(KESTRIX_HEADLESS_PATH,
              {"--remote", "ws://127.0.0.1:" + std::to_string(sim.port("ws")) + "/api/ws/l2", "--quic-url",
               "quic://127.0.0.1:" + std::to_string(sim.port("quic")), "--protocol", transport,
               "--record=" + file.string()},
              child_env(home));
  std::vector<std::string> seen;
  app.write_line(R"({"id":1,"cmd":"connect","args":{"symbol":"ABAT","depth":10}})");
  EXPECT_TRUE(app.read_until([](const std::string& l) { return is_event(parse(l), "depth-update"); }, &seen, 20s));
  std::this_thread::sleep_for(live);
  app.write_line(R"({"id":2,"cmd":"disconnect"})");
  EXPECT_TRUE(app.read_until([](const std::string& l) { return is_reply(parse(l), 2); }, &seen));
  app.close_input();
  std::istringstream rest(app.rest_of_output());
  for (std::string line; std::getline(rest, line);) seen.push_back(line);
  EXPECT_EQ(app.wait(), 0);
  return events_of(seen);
}

bool finished_state(const json& j) { return is_event(j, "replay-state") && j["payload"]["finished"] == true; }

// Plays `file` to its end at `speed`; returns every event up to the end.
std::vector<json> replay_to_end(const std::filesystem::path& file, const std::string& speed, const TempDir& home) {
  Process app(KESTRIX_HEADLESS_PATH, {"--replay", file.string(), "--speed", speed}, child_env(home));
  std::vector<std::string> seen;
  EXPECT_TRUE(app.read_until([](const std::string& l) { return finished_state(parse(l)); }, &seen, 60s))
      << "the replay did not reach its end";
  app.close_input();
  (void)app.rest_of_output();
  EXPECT_EQ(app.wait(), 0);
  return events_of(seen);
}

// A ladder's book-derived fields: what any two emissions after the same
// updates must agree on, whenever they were taken.
json book_fields(const json& ladder) {
  json out;
  for (const char* key : {"bids", "asks", "best_bid", "best_ask", "spread", "update_count"}) out[key] = ladder[key];
  return out;
}

json levels_json(const std::vector<AggregatedLevel>& levels) {
  json out = json::array();
  for (const auto& l : levels) {
    json exchanges = json::array();
    for (const auto& [venue, size] : l.exchanges) exchanges.push_back(json::array({venue, size}));
    out.push_back({{"price", l.price}, {"total_size", l.total_size}, {"exchanges", exchanges}});
  }
  return out;
}

// The reference: the recording's frames applied to a book one by one; the
// ten-level ladder sides after each frame, by the book's update count.
std::map<uint64_t, json> reference_ladders(const std::filesystem::path& file) {
  std::map<uint64_t, json> out;
  auto reader = recording::RecordingReader::open(file);
  L2Book book("ABAT");
  recording::Record r;
  while (reader.next(r)) {
    if (r.type != recording::RecordType::Frame || r.kind != recording::FrameKind::Binary) continue;
    const DecodeResult decoded = decode_frame(r.bytes);
    if (!decoded) continue;
    if (const auto* depth = std::get_if<DepthMessage>(&decoded->body)) {
      book.apply_update(to_depth_update(*depth));
    } else if (const auto* snapshot = std::get_if<SnapshotMessage>(&decoded->body)) {
      for (const auto& e : snapshot->bids) book.apply_update(to_depth_update(e));
      for (const auto& e : snapshot->asks) book.apply_update(to_depth_update(e));
    } else {
      continue;
    }
    out[book.update_count] = {{"bids", levels_json(book.ladder(DepthSide::Bid, 10))},
                              {"asks", levels_json(book.ladder(DepthSide::Ask, 10))}};
  }
  return out;
}

// How many of `ladders` show the reference book of their update count; each
// one that finds its count in the reference must show exactly it.
std::size_t matching_reference(const std::vector<json>& ladders, const std::map<uint64_t, json>& reference,
                               const char* which) {
  std::size_t matched = 0;
  for (const auto& l : ladders) {
    const auto it = reference.find(l["update_count"].get<uint64_t>());
    if (it == reference.end()) continue;  // inside a snapshot's updates
    ++matched;
    EXPECT_EQ(json({{"bids", l["bids"]}, {"asks", l["asks"]}}), it->second)
        << which << " ladder after " << l["update_count"] << " updates";
  }
  return matched;
}

class ReplayRecorded : public ::testing::TestWithParam<std::string> {};

// Recorded live over each transport and replayed: the prints, the company
// line and the depth status are the live run's, in order; every ladder of
// either run shows the book the recorded frames make after as many updates
// as it counts; and two replays at different speeds send the same events,
// byte for byte.
TEST_P(ReplayRecorded, ReplayShowsWhatTheLiveRunShowedAndIsTheSameAtAnySpeed) {
  TempDir home;
  const auto file = home.path() / "live.kxrec";
  const std::vector<json> live = market_events(record_live(GetParam(), file, home, 400, 2500ms));
  const std::vector<json> fast = market_events(replay_to_end(file, "max", home));
  const std::vector<json> paced = market_events(replay_to_end(file, "10", home));

  ASSERT_FALSE(fast.empty());
  EXPECT_EQ(fast, paced) << "a replay's events do not depend on its speed";

  // The live forwarders may not have sent the last items before the
  // disconnect stopped them; the recording holds them all.
  for (const char* name : {"trade-update", "company-info", "depth-status", "luld-update"}) {
    const auto live_items = named(live, name), replay_items = named(fast, name);
    ASSERT_LE(live_items.size(), replay_items.size()) << name;
    EXPECT_TRUE(std::equal(live_items.begin(), live_items.end(), replay_items.begin())) << name;
  }
  EXPECT_GT(named(fast, "trade-update").size(), 0u);
  EXPECT_EQ(named(fast, "company-info").size(), 1u);

  const auto reference = reference_ladders(file);
  const auto live_ladders = named(live, "depth-update"), replay_ladders = named(fast, "depth-update");
  ASSERT_GE(live_ladders.size(), 10u);
  // A live tick may fall inside a snapshot's updates; a replay tick never does.
  EXPECT_GE(matching_reference(live_ladders, reference, "live") + 2, live_ladders.size());
  EXPECT_EQ(matching_reference(replay_ladders, reference, "replayed"), replay_ladders.size());
  // The last ladder shows the whole recording.
  EXPECT_EQ(replay_ladders.back()["update_count"], reference.rbegin()->first);
}

INSTANTIATE_TEST_SUITE_P(Transports, ReplayRecorded, ::testing::Values("ws", "quic"));

// One recording of a faster market for the tests below.
class ReplayFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempDir;
    file_ = home_->path() / "market.kxrec";
    (void)record_live("ws", file_, *home_, 800, 4000ms);
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }
  static TempDir* home_;
  static std::filesystem::path file_;
};
TempDir* ReplayFile::home_ = nullptr;
std::filesystem::path ReplayFile::file_;

// The positions reported while playing (once a second of the recording), and
// the ladder on show at each (the last one sent before the position was
// reported).
std::map<int64_t, json> ladders_at_seconds(const std::vector<json>& events) {
  std::map<int64_t, json> out;
  std::optional<json> shown;
  for (const auto& e : events) {
    if (is_event(e, "depth-update")) shown = e["payload"];
    if (is_event(e, "replay-state") && e["payload"]["playing"] == true && shown) {
      out[e["payload"]["position_ms"].get<int64_t>()] = *shown;
    }
  }
  return out;
}

// Seeks to `t` and returns the events from the replay-seek on, up to the
// state reported at `t` (nothing when the seek never got there).
std::vector<json> seek_events(Process& app, int id, int64_t t) {
  app.write_line(json{{"id", id}, {"cmd", "replay_seek"}, {"args", {{"time_ms", t}}}}.dump());
  std::vector<std::string> seen;
  const bool there = app.read_until(
                         [&](const std::string& l) {
                           const json j = parse(l);
                           return is_event(j, "replay-state") && j["payload"]["position_ms"] == t;
                         },
                         &seen)
                         .has_value();
  EXPECT_TRUE(there) << "no state at " << t;
  const auto events = events_of(seen);
  const auto seek = std::find_if(events.begin(), events.end(), [](const json& e) { return is_event(e, "replay-seek"); });
  if (!there || seek == events.end()) return {};
  EXPECT_EQ((*seek)["payload"]["time_ms"], t);
  return std::vector<json>(seek, events.end());
}

void expect_same_ladder(const json& a, const json& b) {
  EXPECT_EQ(book_fields(a), book_fields(b));
  for (const char* key : {"pressure", "pressure_z", "upticks", "downticks", "total_volume", "vwap"})
    EXPECT_EQ(a[key], b[key]) << key;
  // Running sums: equal up to the rounding of where the sum started.
  for (const char* key : {"cum100", "cum20", "cum5"})
    EXPECT_NEAR(a[key].get<double>(), b[key].get<double>(), 1e-9) << key;
}

// The flow on show at the position `t` was reported while playing: the
// cumulative figures of the last flow-update before it, and the profile the
// updates so far build.
// A footprint bar as the page assembles it from the updates' bars.
struct BarAt {
  json delta, total;
  std::map<double, json> cells;
  bool operator==(const BarAt&) const = default;
};
struct FlowAt {
  json totals;
  std::map<double, json> profile;
  std::map<int64_t, BarAt> bars;
};
void add_bar(std::map<int64_t, BarAt>& bars, const json& b) {
  if (b.is_null()) return;
  BarAt& bar = bars[b["start_ms"].get<int64_t>()];
  bar.delta = b["delta"];
  bar.total = b["total"];
  for (std::size_t i = 0; i < b["prices"].size(); ++i)
    bar.cells[b["prices"][i].get<double>()] = {b["bid"][i], b["ask"][i], b["total_at"][i]};
}
// The bars a seek's snapshot shows: the finished ones, then the current one.
std::map<int64_t, BarAt> snapshot_bars(const json& u) {
  std::map<int64_t, BarAt> bars;
  for (const auto& b : u["bars"]) add_bar(bars, b);
  add_bar(bars, u["bar"]);
  return bars;
}
json flow_totals(const json& u) {
  json out;
  for (const char* key : {"cvd", "cvd_big", "big_size", "buy_volume", "sell_volume", "volume", "poc", "vah", "val"})
    out[key] = u[key];
  return out;
}
void add_profile(std::map<double, json>& profile, const json& u) {
  const json& p = u["profile"];
  for (std::size_t i = 0; i < p["prices"].size(); ++i)
    profile[p["prices"][i].get<double>()] = {p["buy"][i], p["sell"][i], p["total"][i]};
}
std::map<int64_t, FlowAt> flow_at_seconds(const std::vector<json>& events) {
  std::map<int64_t, FlowAt> out;
  FlowAt now;
  for (const auto& e : events) {
    if (is_event(e, "flow-update")) {
      if (e["payload"]["reset"] == true) now = FlowAt{};
      now.totals = flow_totals(e["payload"]);
      add_profile(now.profile, e["payload"]);
      add_bar(now.bars, e["payload"]["bar"]);
    }
    if (is_event(e, "replay-state") && e["payload"]["playing"] == true) out[e["payload"]["position_ms"].get<int64_t>()] = now;
  }
  return out;
}

// A seek to T shows the ladder a replay from the start shows at T, then plays
// on from there; the tape gets the prints just before T, and the flow (delta,
// profile, value area) is the one playing from the start shows at T.
TEST_F(ReplayFile, SeekShowsTheLadderOfPlayingFromTheStart) {
  const auto whole = replay_to_end(file_, "max", *home_);
  const auto from_start = ladders_at_seconds(whole);
  const auto flow_from_start = flow_at_seconds(whole);
  ASSERT_GE(from_start.size(), 3u);

  Process app(KESTRIX_HEADLESS_PATH, {"--replay", file_.string(), "--speed", "1"}, child_env(*home_));
  app.write_line(R"({"id":1,"cmd":"replay_pause"})");
  ASSERT_TRUE(app.read_until([](const std::string& l) { return is_reply(parse(l), 1); }));
  int id = 10;
  // Backwards and forwards, the last one before the first.
  std::vector<int64_t> targets;
  for (const auto& [t, ladder] : from_start) targets.push_back(t);
  std::rotate(targets.begin(), targets.end() - 1, targets.end());
  for (const int64_t t : targets) {
    const std::vector<json> after = seek_events(app, ++id, t);
    ASSERT_FALSE(after.empty());
    const auto ladders = named(after, "depth-update");
    ASSERT_EQ(ladders.size(), 1u) << "one ladder after a seek, the one on show at " << t;
    expect_same_ladder(ladders.front(), from_start.at(t));
    EXPECT_FALSE(named(after, "trade-update").empty());
    const auto flows = named(after, "flow-update");
    ASSERT_EQ(flows.size(), 1u) << "one flow snapshot after a seek";
    EXPECT_TRUE(flows.front()["reset"].get<bool>());
    ASSERT_FALSE(flows.front()["profile_more"].get<bool>());
    EXPECT_EQ(flow_totals(flows.front()), flow_from_start.at(t).totals) << "at " << t;
    std::map<double, json> profile;
    add_profile(profile, flows.front());
    EXPECT_EQ(profile, flow_from_start.at(t).profile) << "at " << t;
    EXPECT_EQ(snapshot_bars(flows.front()), flow_from_start.at(t).bars) << "footprint bars at " << t;
  }
  app.close_input();
  (void)app.rest_of_output();
  EXPECT_EQ(app.wait(), 0);
}

// The last `name` event before the position `t` was reported while playing.
std::optional<json> last_before(const std::vector<json>& events, std::string_view name, int64_t t) {
  std::optional<json> last;
  for (const auto& e : events) {
    if (is_event(e, "replay-state") && e["payload"]["playing"] == true && e["payload"]["position_ms"] == t) break;
    if (is_event(e, name)) last = e["payload"];
  }
  return last;
}

// A seek far into a recording starts from the writer's last checkpoint before
// it, not from the start: the ladder (volume and VWAP included), the company
// line, the LULD band and the depth status on show after the seek are those
// of playing from the start. 40 s of relay-sim's market written by the
// recording writer, as the program records it.
TEST(ReplayCheckpoints, SeekFromACheckpointShowsWhatPlayingFromTheStartShows) {
  TempDir home;
  const auto file = home.path() / "long.kxrec";
  constexpr int64_t kT0 = 1'797'000'000'000'000'000;
  {
    recording::RecordingWriter writer(file, {recording::kFormatVersion, kT0, "ABAT", "test"});
    relaysim::Market market("ABAT", 5);
    relaysim::FrameSink sink;
    writer.try_connection_event(recording::Connection::MarketData, recording::ConnectionEvent::Connect, kT0, "");
    market.subscribe_frames(sink);
    market.luld_frames(sink);
    for (int tick = 0; tick <= 4'000; ++tick) {
      if (tick > 0) market.advance(0.01, 1'000, true, sink);
      int64_t t = kT0 + tick * 10'000'000LL + 100'000;
      for (const auto& f : sink.frames) {
        writer.try_frame(recording::Connection::MarketData, recording::FrameKind::Binary, t += 500, f);
      }
      sink.frames.clear();
    }
    writer.close();
    ASSERT_EQ(writer.state(), recording::WriterState::Closed);
  }

  const auto from_start_events = replay_to_end(file, "max", home);
  const auto from_start = ladders_at_seconds(from_start_events);
  const auto flow_from_start = flow_at_seconds(from_start_events);
  ASSERT_GE(from_start.size(), 38u);
  const int64_t start_ms = from_start.begin()->first;

  // The writer classified every print on its own book in the frames' order,
  // which is the order the replay's forwarders classify in: print for print
  // the same sides. Its checkpoints carry the session's flow, which the
  // seeks below resume from.
  {
    std::string replayed;
    for (const auto& e : from_start_events) {
      if (is_event(e, "flow-update")) replayed += e["payload"]["sides"].get<std::string>();
    }
    auto reader = recording::RecordingReader::open(file);
    MarketState writers("ABAT");
    std::string written;
    int carried = 0;
    recording::Record r;
    while (reader.next(r)) {
      if (!writers.keeps_flow()) writers.start_flow(tick_grid_origin_ms(kT0, r.time_ns));
      writers.advance_flow(r.time_ns);
      if (r.type == recording::RecordType::Connection) writers.on_connection_event(r.event);
      if (r.type == recording::RecordType::Frame && r.kind == recording::FrameKind::Binary) {
        if (const auto side = writers.apply_frame(r.bytes)) written += aggressor_code(*side);
      }
      if (r.type == recording::RecordType::Checkpoint) {
        const auto cp = reader.checkpoint(r);
        const auto market = cp ? MarketState::restore(*cp) : std::nullopt;
        ASSERT_TRUE(market && market->carried_flow) << r.time_ns;
        EXPECT_EQ(market->carried_flow->state, writers.flow.carried()) << r.time_ns;
        carried += market->carried_flow->state.volume > 0;
      }
    }
    EXPECT_GT(written.size(), 100u);
    EXPECT_NE(written.find('b'), std::string::npos);
    EXPECT_NE(written.find('s'), std::string::npos);
    EXPECT_EQ(written, replayed);
    EXPECT_GE(carried, 7);
  }

  Process app(KESTRIX_HEADLESS_PATH, {"--replay", file.string(), "--speed", "1"}, child_env(home));
  app.write_line(R"({"id":1,"cmd":"replay_pause"})");
  ASSERT_TRUE(app.read_until([](const std::string& l) { return is_reply(parse(l), 1); }));
  int id = 10;
  for (const int64_t offset_s : {31, 19, 36}) {
    const int64_t t = start_ms + (offset_s - 1) * 1000;
    ASSERT_TRUE(from_start.contains(t)) << t;
    const std::vector<json> after = seek_events(app, ++id, t);
    ASSERT_FALSE(after.empty());
    const auto ladders = named(after, "depth-update");
    ASSERT_EQ(ladders.size(), 1u) << t;
    expect_same_ladder(ladders.front(), from_start.at(t));
    for (const std::string_view side : {"company-info", "luld-update", "depth-status"}) {
      const auto shown = named(after, side);
      const auto want = last_before(from_start_events, side, t);
      ASSERT_TRUE(want) << side;
      ASSERT_FALSE(shown.empty()) << side << " after a seek to " << t;
      EXPECT_EQ(shown.back(), *want) << side << " after a seek to " << t;
    }
    // The flow holds the whole session, from before the checkpoint too.
    const auto flows = named(after, "flow-update");
    ASSERT_EQ(flows.size(), 1u) << t;
    EXPECT_EQ(flow_totals(flows.front()), flow_from_start.at(t).totals) << "at " << t;
    EXPECT_GT(flows.front()["volume"].get<int64_t>(), 0);
    std::map<double, json> profile;
    add_profile(profile, flows.front());
    if (!flows.front()["profile_more"].get<bool>()) {
      EXPECT_EQ(profile, flow_from_start.at(t).profile) << "at " << t;
    }
    // The footprint's bars before the checkpoint, from the checkpoint.
    const auto bars = snapshot_bars(flows.front());
    EXPECT_GE(bars.size(), 2u) << t;
    EXPECT_EQ(bars, flow_from_start.at(t).bars) << "footprint bars at " << t;
  }
  app.close_input();
  (void)app.rest_of_output();
  EXPECT_EQ(app.wait(), 0);
}

// With the heatmap on, a seek rebuilds its history up to the target: the
// pre-roll's columns come after the replay-seek (whose view starts the
// heatmap over), in time order, the last at the target. Before: none, so the
// heatmap stayed blank while paused after a seek.
TEST_F(ReplayFile, SeekRebuildsTheHeatmapHistory) {
  Process app(KESTRIX_HEADLESS_PATH, {"--replay", file_.string(), "--speed", "1"}, child_env(*home_));
  app.write_line(R"({"id":1,"cmd":"replay_pause"})");
  ASSERT_TRUE(app.read_until([](const std::string& l) { return is_reply(parse(l), 1); }));
  app.write_line(R"({"id":2,"cmd":"set_heatmap_enabled","args":{"enabled":true}})");
  ASSERT_TRUE(app.read_until([](const std::string& l) { return is_reply(parse(l), 2); }));
  app.write_line(R"({"id":3,"cmd":"get_replay_state"})");
  const auto state = app.read_until([](const std::string& l) { return is_reply(parse(l), 3); });
  ASSERT_TRUE(state);
  const json s = parse(*state)["ok"];
  const int64_t start = s["start_ms"], end = s["end_ms"];
  const int64_t t = start + (end - start) * 3 / 4 / 100 * 100;
  app.write_line(json{{"id", 10}, {"cmd", "replay_seek"}, {"args", {{"time_ms", t}}}}.dump());
  // From the replay-seek (the page's heatmap starts over there) to the state
  // the seek reports once its view is shown.
  std::vector<std::string> seen;
  ASSERT_TRUE(app.read_until([](const std::string& l) { return is_event(parse(l), "replay-seek"); }, &seen));
  const std::size_t from = seen.size() - 1;
  ASSERT_TRUE(app.read_until([](const std::string& l) { return is_event(parse(l), "replay-state"); }, &seen));
  const std::vector<json> after = events_of(std::vector<std::string>(seen.begin() + static_cast<std::ptrdiff_t>(from), seen.end()));
  const auto seek = std::find_if(after.begin(), after.end(), [](const json& e) { return is_event(e, "replay-seek"); });
  ASSERT_NE(seek, after.end());
  const int64_t target = (*seek)["payload"]["time_ms"];
  const auto columns = named(std::vector<json>(seek, after.end()), "heatmap-column");
  ASSERT_GE(columns.size(), static_cast<std::size_t>(std::min<int64_t>(100, (target - start) / 100 - 2)))
      << "columns of the pre-roll";
  int64_t prev = 0;
  for (const auto& c : columns) {
    EXPECT_GE(c["time"].get<int64_t>(), prev);
    EXPECT_LE(c["time"].get<int64_t>(), target);
    prev = c["time"];
  }
  EXPECT_EQ(columns.back()["time"], target);
  app.close_input();
  (void)app.rest_of_output();
  EXPECT_EQ(app.wait(), 0);
}

// Paused, a step plays up to the next ladder and no further.
TEST_F(ReplayFile, StepPlaysOneLadder) {
  Process app(KESTRIX_HEADLESS_PATH, {"--replay", file_.string(), "--speed", "0.25"}, child_env(*home_));
  app.write_line(R"({"id":1,"cmd":"replay_pause"})");
  ASSERT_TRUE(app.read_until([](const std::string& l) { return is_reply(parse(l), 1); }));
  for (int id = 2; id < 5; ++id) {
    std::vector<std::string> seen;
    app.write_line(json{{"id", id}, {"cmd", "replay_step"}}.dump());
    ASSERT_TRUE(app.read_until([](const std::string& l) { return is_event(parse(l), "depth-update"); }, &seen));
    // Nothing more while paused.
    std::vector<std::string> after;
    app.read_until([](const std::string& l) { return is_event(parse(l), "depth-update"); }, &after, 400ms);
    EXPECT_TRUE(named(events_of(after), "depth-update").empty());
  }
  app.close_input();
  (void)app.rest_of_output();
  EXPECT_EQ(app.wait(), 0);
}

// A file cut inside a chunk plays up to the damage, then says where it is.
TEST_F(ReplayFile, CutFilePlaysUpToTheDamageAndNamesIt) {
  TempDir dir;
  const auto cut = dir.path() / "cut.kxrec";
  std::filesystem::copy_file(file_, cut);
  std::filesystem::resize_file(cut, std::filesystem::file_size(file_) * 2 / 3);
  const auto whole = market_events(replay_to_end(file_, "max", *home_));
  const auto events = replay_to_end(cut, "max", dir);
  const auto states = named(events, "replay-state");
  ASSERT_FALSE(states.empty());
  const json last = states.back();
  ASSERT_TRUE(last["error"].is_string());
  const std::string error = last["error"];
  EXPECT_NE(error.find(cut.string() + ": "), std::string::npos) << error;
  EXPECT_NE(error.find(" at byte "), std::string::npos) << error;
  const auto played = market_events(events);
  EXPECT_GT(named(played, "trade-update").size(), 0u);
  EXPECT_LT(named(played, "trade-update").size(), named(whole, "trade-update").size());
}

// Commands refused with a reason, and options refused before anything starts.
TEST_F(ReplayFile, RefusedCommandsAndOptions) {
  {
    TempDir home;
    Process app(KESTRIX_HEADLESS_PATH, {}, child_env(home));
    app.write_line(R"({"id":1,"cmd":"replay_play"})");
    const auto reply = app.read_until([](const std::string& l) { return is_reply(parse(l), 1); });
    ASSERT_TRUE(reply);
    EXPECT_EQ(parse(*reply)["error"], "not replaying");
    app.write_line(R"({"id":2,"cmd":"get_replay_state"})");
    const auto state = app.read_until([](const std::string& l) { return is_reply(parse(l), 2); });
    ASSERT_TRUE(state);
    EXPECT_EQ(parse(*state)["ok"], json({{"active", false}}));
    app.close_input();
    (void)app.rest_of_output();
    EXPECT_EQ(app.wait(), 0);
  }
  {
    Process app(KESTRIX_HEADLESS_PATH, {"--replay", file_.string()}, child_env(*home_));
    const struct {
      std::string request;
      std::string error;
    } cases[] = {
        {R"("cmd":"connect","args":{"symbol":"ABAT","depth":10})", "replay in progress: close the replay first"},
        {R"("cmd":"disconnect")", "replay in progress: close the replay first"},
        {R"("cmd":"save_settings","args":{"remote":"ws://x","apiKey":"","protocol":"ws","quicUrl":"quic://x:1"})",
         "replay in progress: close the replay first"},
        {R"("cmd":"replay_set_speed","args":{"speed":0.1})", "speed must be from 0.25 to 100 or \"max\""},
        {R"("cmd":"replay_set_speed","args":{"speed":"fast"})", "speed must be from 0.25 to 100 or \"max\""},
        {R"("cmd":"replay_seek","args":{"time_ms":"soon"})",
         "invalid args `time_ms` for command `replay_seek`: invalid type: string, expected a number"},
    };
    int id = 0;
    for (const auto& c : cases) {
      app.write_line("{\"id\":" + std::to_string(++id) + "," + c.request + "}");
      const auto reply = app.read_until([&](const std::string& l) { return is_reply(parse(l), id); });
      ASSERT_TRUE(reply) << c.request;
      EXPECT_EQ(parse(*reply)["error"], c.error) << c.request;
    }
    app.write_line(R"({"id":50,"cmd":"replay_close"})");
    std::vector<std::string> seen;
    ASSERT_TRUE(app.read_until([](const std::string& l) { return is_reply(parse(l), 50); }, &seen));
    const auto states = named(events_of(seen), "replay-state");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), json({{"active", false}}));
    app.close_input();
    (void)app.rest_of_output();
    EXPECT_EQ(app.wait(), 0);
  }
  TempDir dir;
  std::ofstream(dir.path() / "text.kxrec") << "not a recording at all";
  const struct {
    std::vector<std::string> args;
    std::string error;
  } options[] = {
      {{"--replay", file_.string(), "--speed", "0"}, "--speed: expected a number from 0.25 to 100 or \"max\""},
      {{"--speed", "2"}, "--speed needs --replay FILE"},
      {{"--replay", (dir.path() / "text.kxrec").string()}, (dir.path() / "text.kxrec").string() + ": not a Kestrix recording"},
      {{"--replay", (dir.path() / "missing.kxrec").string()}, (dir.path() / "missing.kxrec").string() + ": "},
  };
  for (const auto& o : options) {
    Process app(KESTRIX_HEADLESS_PATH, o.args, child_env(dir));
    app.close_input();
    (void)app.rest_of_output();
    EXPECT_EQ(app.wait(), 2) << o.args.back();
    const std::string err = app.error_output();
    EXPECT_NE(err.find("error: " + o.error), std::string::npos) << err;
  }
}


// Closing a replay tells the page once that the connection is down. The
// player's end closes the forwarders' channels; before, it came ahead of the
// stop signal, and the depth forwarder, finding its channel closed first,
// sent connected:false of its own beside the close's (in 6 of 33 closes).
// The race is a matter of scheduling, so the close is repeated.
TEST_F(ReplayFile, AClosedReplaySaysDisconnectedOnce) {
  for (int run = 0; run < 12; ++run) {
    Process app(KESTRIX_HEADLESS_PATH, {"--replay", file_.string(), "--speed", "max"}, child_env(*home_));
    ASSERT_TRUE(app.read_until([](const std::string& l) { return finished_state(parse(l)); }, nullptr, 60s));
    app.write_line(R"({"id":50,"cmd":"replay_close"})");
    std::vector<std::string> seen;
    ASSERT_TRUE(app.read_until([](const std::string& l) { return is_reply(parse(l), 50); }, &seen, 20s));
    std::size_t down = 0;
    for (const json& e : named(events_of(seen), "connection-status")) down += e["connected"] == false;
    EXPECT_EQ(down, 1u) << "close " << run;
    app.close_input();
    (void)app.rest_of_output();
    EXPECT_EQ(app.wait(), 0);
  }
}

// Records far apart in time: a header start in 1970 before records of 2027,
// and a second stretch of market 100 years after the first (as a wall clock
// stepped forward while recording writes). The grid starts at the first
// record and jumps the empty century (replay-gap says from where to where),
// so the replay reaches its end at once with a handful of replay-state
// events; a seek into the gap lands there. Before: no ladder in 60 s and
// millions of replay-state events at "max". Relay pings go on for 14 s
// after the second stretch's frames, so that a seek to the end starts from
// the checkpoint after the century (12 s of pre-roll): the flow before that
// checkpoint is rebuilt from the start and must jump the century as well
// (before: 3 * 10^10 ticks walked, the seek never ended).
TEST(ReplayGaps, RecordsFarApartInTimePlayWithoutWalkingTheGap) {
  TempDir home;
  const auto file = home.path() / "far.kxrec";
  constexpr int64_t kT0 = 1'797'000'000'000'000'000;
  constexpr int64_t kCentury = 100LL * 365 * 24 * 3600 * 1'000'000'000;
  {
    recording::RecordingWriter writer(file, {recording::kFormatVersion, 0, "ABAT", "test"});
    relaysim::Market market("ABAT", 5);
    relaysim::FrameSink sink;
    writer.try_connection_event(recording::Connection::MarketData, recording::ConnectionEvent::Connect, kT0, "");
    market.subscribe_frames(sink);
    for (const int64_t base : {kT0, kT0 + kCentury}) {
      for (int tick = 0; tick <= 200; ++tick) {
        if (tick > 0) market.advance(0.01, 500, true, sink);
        int64_t t = base + tick * 10'000'000LL + 100'000;
        for (const auto& f : sink.frames) {
          writer.try_frame(recording::Connection::MarketData, recording::FrameKind::Binary, t += 500, f);
        }
        sink.frames.clear();
      }
    }
    const std::string ping = R"({"type":"Ping"})";
    for (const int64_t s : {6, 10, 14}) {
      writer.try_frame(recording::Connection::MarketData, recording::FrameKind::Text, kT0 + kCentury + s * 1'000'000'000,
                       {reinterpret_cast<const uint8_t*>(ping.data()), ping.size()});
    }
    writer.close();
    ASSERT_EQ(writer.state(), recording::WriterState::Closed);
  }
  const int64_t start_ms = kT0 / 1'000'000, second_ms = (kT0 + kCentury) / 1'000'000;
  const int64_t end_ms = second_ms + 14'000;

  Process app(KESTRIX_HEADLESS_PATH, {"--replay", file.string(), "--speed", "max"}, child_env(home));
  std::vector<std::string> seen;
  ASSERT_TRUE(app.read_until([](const std::string& l) { return finished_state(parse(l)); }, &seen, 30s))
      << "the replay did not reach its end";
  const auto events = events_of(seen);
  const auto states = named(events, "replay-state");
  EXPECT_LT(states.size(), 40u) << "replay-state events for 4 s of market";
  const auto ladders = named(events, "depth-update");
  ASSERT_FALSE(ladders.empty());
  const auto gaps = named(events, "replay-gap");
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_GE(gaps[0]["from_ms"].get<int64_t>(), start_ms + 2'000);
  EXPECT_LE(gaps[0]["from_ms"].get<int64_t>(), start_ms + 2'200);
  EXPECT_GE(gaps[0]["to_ms"].get<int64_t>(), second_ms - 200);
  EXPECT_LE(gaps[0]["to_ms"].get<int64_t>(), second_ms);
  // Ladders from both stretches: the second's count more updates.
  EXPECT_GT(ladders.back()["update_count"].get<uint64_t>(), ladders.front()["update_count"].get<uint64_t>());
  EXPECT_EQ(states.front()["start_ms"].get<int64_t>(), start_ms);

  // Into the middle of the gap, back before the start (clamped to it), and
  // to the end (from the checkpoint after the gap; the state's position is
  // the end's tick).
  const int64_t middle = start_ms + (second_ms - start_ms) / 2 / 100 * 100;
  const int64_t end_tick = end_ms - (end_ms - start_ms) % 100;
  for (const auto& [target, want] :
       std::vector<std::pair<int64_t, int64_t>>{{middle, middle}, {0, start_ms}, {end_ms, end_tick}}) {
    app.write_line(json{{"id", 7}, {"cmd", "replay_seek"}, {"args", {{"time_ms", target}}}}.dump());
    std::vector<std::string> after;
    ASSERT_TRUE(app.read_until(
        [&](const std::string& l) {
          const json j = parse(l);
          return is_event(j, "replay-state") && j["payload"]["position_ms"] == want;
        },
        &after, 20s))
        << "no state at " << want;
    const auto seeks = named(events_of(after), "replay-seek");
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_EQ(seeks[0]["time_ms"], want) << "a seek lands inside the recording's span";
  }
  app.close_input();
  (void)app.rest_of_output();
  EXPECT_EQ(app.wait(), 0);
}

// A recorded drop and reconnect: the replay's state says the link went down
// and came back, each where it happened among the market's events.
TEST(ReplayLink, RecordedDisconnectAndReconnectShowWhereTheyHappened) {
  const std::string scenario = R"({"connections": [{"steps": [
    {"op": "wait", "contains": "subscribe", "timeout_ms": 5000},
    {"op": "frame", "value": {"seq": 1, "type": "depth_status", "symbol": "ABAT", "message": "Depth feed: live"}},
    {"op": "sleep", "ms": 300},
    {"op": "close"}]}],
    "default": {"steps": [
    {"op": "wait", "contains": "subscribe", "timeout_ms": 10000},
    {"op": "frame", "value": {"seq": 1, "type": "depth_status", "symbol": "ABAT", "message": "Depth feed: back"}},
    {"op": "hold"}]}})";
  TempDir home;
  const auto scenario_path = home.path() / "scenario.json";
  std::ofstream(scenario_path) << scenario;
  kestrix::test::SimProcess sim({"--no-tls", "--no-quic", "--ws-port", "0", "--mode", "scripted", "--scenario",
                                 scenario_path.string(), "--ping-interval", "0"});
  const auto file = home.path() / "drop.kxrec";
  {
    Process app(KESTRIX_HEADLESS_PATH,
                {"--remote", "ws://127.0.0.1:" + std::to_string(sim.port("ws")) + "/api/ws/l2", "--record=" + file.string()},
                child_env(home));
    app.write_line(R"({"id":1,"cmd":"connect","args":{"symbol":"ABAT","depth":10}})");
    // The client reconnects 5 s after the relay closed.
    ASSERT_TRUE(app.read_until([](const std::string& l) { return l.find("Depth feed: back") != std::string::npos; },
                               nullptr, 20s));
    app.write_line(R"({"id":2,"cmd":"disconnect"})");
    ASSERT_TRUE(app.read_until([](const std::string& l) { return is_reply(parse(l), 2); }));
    app.close_input();
    (void)app.rest_of_output();
    EXPECT_EQ(app.wait(), 0);
  }
  // What the replay said, in order: statuses and the link's changes.
  std::vector<std::string> seen;
  std::optional<bool> link;
  for (const auto& e : replay_to_end(file, "max", home)) {
    if (is_event(e, "depth-status")) seen.push_back(e["payload"].get<std::string>());
    if (is_event(e, "replay-state") && e["payload"]["link"] != link) {
      link = e["payload"]["link"].get<bool>();
      seen.push_back(*link ? "link up" : "link down");
    }
  }
  const std::vector<std::string> want = {"link up", "Depth feed: live", "link down", "link up", "Depth feed: back",
                                         "link down"};
  EXPECT_EQ(seen, want);
}

// A recording stopped by hand ends with a stop record, not a disconnect: its
// replay ends as a finished replay with the link up (before: "Replay: feed
// down" and the dot off, as if the relay had dropped).
TEST(ReplayLink, AHandStoppedRecordingEndsAsAFinishedReplay) {
  kestrix::test::SimProcess sim({"--no-tls", "--no-quic", "--ws-port", "0", "--rate", "400"});
  TempDir home;
  std::filesystem::path file;
  {
    Process app(KESTRIX_HEADLESS_PATH, {"--remote", "ws://127.0.0.1:" + std::to_string(sim.port("ws")) + "/api/ws/l2"},
                child_env(home));
    app.write_line(R"({"id":1,"cmd":"connect","args":{"symbol":"ABAT","depth":10}})");
    ASSERT_TRUE(app.read_until([](const std::string& l) { return is_event(parse(l), "depth-update"); }));
    app.write_line(R"({"id":2,"cmd":"start_recording"})");
    const auto started = app.read_until([](const std::string& l) { return is_reply(parse(l), 2); });
    ASSERT_TRUE(started);
    file = parse(*started)["ok"]["path"].get<std::string>();
    std::this_thread::sleep_for(1200ms);
    app.write_line(R"({"id":3,"cmd":"stop_recording"})");
    ASSERT_TRUE(app.read_until([](const std::string& l) { return is_reply(parse(l), 3); }));
    app.close_input();
    (void)app.rest_of_output();
    EXPECT_EQ(app.wait(), 0);
  }
  const auto states = named(replay_to_end(file, "max", home), "replay-state");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back()["finished"], true);
  EXPECT_EQ(states.back()["link"], true) << states.back().dump();
  for (const auto& st : states) EXPECT_EQ(st["link"], true) << st.dump();
}

// A recording knows its transport and the replay dispatches as it: a QUIC
// recording's sequence gap reads "L2 QUIC seq gap" as it did live; a
// version-1 file (no transport in its header) plays as WebSocket.
TEST(ReplayTransport, GapLinesReadAsTheRecordedTransport) {
  TempDir home;
  constexpr int64_t kT0 = 1'797'000'000'000'000'000;
  const struct {
    const char* name;
    uint16_t version;
    recording::Transport transport;
    std::string line;
  } cases[] = {
      {"quic", recording::kFormatVersion, recording::Transport::Quic, "L2 QUIC seq gap: 1 messages missed (last=1, got=3)"},
      {"ws", recording::kFormatVersion, recording::Transport::WebSocket, "L2 seq gap: 1 messages missed (last=1, got=3)"},
      {"version 1", 1, recording::Transport::Quic, "L2 seq gap: 1 messages missed (last=1, got=3)"},
  };
  for (const auto& c : cases) {
    const auto file = home.path() / (std::string(c.name) + ".kxrec");
    {
      recording::FileHeader header{c.version, kT0, "ABAT", "test"};
      header.transport = c.transport;
      recording::RecordingWriter writer(file, header);
      writer.try_connection_event(recording::Connection::MarketData, recording::ConnectionEvent::Connect, kT0, "");
      for (const uint64_t seq : {1, 3}) {
        const auto frame = relaysim::depth_frame(seq, "ABAT", {static_cast<int32_t>(seq), true, 10.0, 100, "NSDQ"}, 0);
        writer.try_frame(recording::Connection::MarketData, recording::FrameKind::Binary,
                         kT0 + static_cast<int64_t>(seq) * 1'000'000, frame);
      }
      writer.close();
    }
    // The writer always writes its own version; a version-1 file is the same
    // file with the header's version and transport byte taken out.
    if (c.version == 1) {
      auto bytes = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
      }();
      auto reader = recording::RecordingReader::open(file);
      recording::FileHeader v1 = reader.header();
      v1.version = 1;
      const auto old_header = recording::encode_file_header(reader.header());
      const auto new_header = recording::encode_file_header(v1);
      ASSERT_EQ(old_header.size(), new_header.size() + 1);
      // Only a file without a footer can lose a byte in front: the index's
      // offsets would be one off, and the reader then scans.
      std::vector<uint8_t> out(new_header);
      out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(old_header.size()), bytes.end());
      std::ofstream(file, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
      EXPECT_EQ(recording::RecordingReader::open(file).header().transport, recording::Transport::WebSocket);
    }
    Process app(KESTRIX_HEADLESS_PATH, {"--replay", file.string(), "--speed", "max"}, child_env(home));
    std::vector<std::string> seen;
    ASSERT_TRUE(app.read_until([](const std::string& l) { return finished_state(parse(l)); }, &seen, 20s)) << c.name;
    const auto gap = std::find_if(seen.begin(), seen.end(),
                                  [](const std::string& l) { return l.find("seq gap") != std::string::npos; });
    ASSERT_NE(gap, seen.end()) << c.name;
    EXPECT_NE(gap->find(c.line), std::string::npos) << c.name << ": " << *gap;
    app.close_input();
    (void)app.rest_of_output();
    EXPECT_EQ(app.wait(), 0);
  }
}

}  // namespace
}  // namespace kestrix::gui::test
