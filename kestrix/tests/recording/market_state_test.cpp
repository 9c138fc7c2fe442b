// The market state a recording's checkpoints hold, against the application's
// own path: relay-sim's market goes through the recording writer, and at every
// checkpoint the writer took, the restored state must equal what the real
// RelayDispatch, its channels and the forwarders' rules make of every earlier
// record. Plus app-state bytes that are damaged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "frames.hpp"
#include "log.hpp"
#include "market.hpp"
#include "market_state.hpp"
#include "recording_reader.hpp"
#include "recording_writer.hpp"
#include "relay_dispatch.hpp"
#include "relay_items.hpp"

namespace {

using namespace kestrix;
using recording::Connection;
using recording::ConnectionEvent;
using recording::Record;
using recording::RecordType;
namespace fs = std::filesystem;

constexpr int64_t kT0 = 1'797'000'000'000'000'000;  // 2026-12-13, UTC ns

std::span<const uint8_t> as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// What the application keeps from a connection, fed the live way: frames
// through a real RelayDispatch into real channels, the depth items applied to
// a book as the depth forwarder does, the other channels kept as their
// forwarders keep them, and a reconnect marked in the book as the feed-health
// task marks it.
struct Application {
  asio::io_context io;
  RelayReceivers rx;
  std::unique_ptr<RelayDispatch> dispatch;
  MarketState kept{"AAPL"};  // only as a holder of the same fields
  // The flow as the trade forwarder builds it: each print classified against
  // the depth forwarder's book of the items before it, ticks on the replay's
  // grid walked one by one; and one under a fixed size filter.
  FlowEngine flow;
  FlowEngine fixed_flow;
  std::optional<int64_t> next_tick;
  static constexpr uint64_t kFixedSize = 300;

  Application() {
    RelayCapacities caps;
    caps.depth = caps.trade = caps.rt_volume = caps.company_info = caps.depth_status = caps.luld = 1 << 16;
    auto [senders, receivers] = make_relay_channels(caps);
    rx = std::move(receivers);
    dispatch = std::make_unique<RelayDispatch>(std::move(senders), RelayTransport::WebSocket);
    fixed_flow.set_size_filter(0, kFixedSize);
  }

  void before_record(int64_t time_ns) {
    if (!next_tick) next_tick = tick_grid_origin_ms(kT0, time_ns) + 100;
    for (; time_ns / 1'000'000 >= *next_tick; *next_tick += 100) {
      (void)flow.tick(*next_tick, nullptr);
      (void)fixed_flow.tick(*next_tick, nullptr);
    }
  }

  void frame(recording::FrameKind kind, std::span<const uint8_t> bytes) {
    if (kind == recording::FrameKind::Text) {
      dispatch->observe_text(bytes);
    } else if (dispatch->offer(kestrix::FrameKind::WsBinary, bytes) == RelayDispatch::Offer::Held) {
      asio::co_spawn(io, dispatch->send_held(), asio::detached);
      io.run();
      io.restart();
    }
    take();
  }

  void connection(ConnectionEvent event) {
    if (event == ConnectionEvent::Disconnect) {
      dispatch->dropped(std::chrono::seconds(1));
      return;
    }
    dispatch->connected();
    const uint32_t epoch = rx.monitor->snapshot().epoch;
    if (epoch > kept.book.epoch) kept.book.begin_epoch(epoch);
    kept.epoch = epoch;
  }

  void take() {
    std::optional<DepthUpdate> depth;
    while (rx.depth.try_receive(depth) == RecvStatus::Item) kept.book.apply_update(*depth);
    std::optional<LuldUpdate> volume;
    while (rx.rt_volume.try_receive(volume) == RecvStatus::Item) {
      if (volume->limit_up > 0.0) kept.total_volume = volume->limit_up;
      if (volume->limit_down > 0.0) kept.vwap = volume->limit_down;
    }
    std::optional<std::optional<CompanyInfo>> info;
    while (rx.company_info.try_receive(info) == RecvStatus::Item) {
      if (*info) kept.company_info = **info;
    }
    std::optional<std::string> status;
    while (rx.depth_status.try_receive(status) == RecvStatus::Item) kept.depth_status = *status;
    std::optional<LuldUpdate> band;
    while (rx.luld.try_receive(band) == RecvStatus::Item) kept.luld = *band;
    std::optional<TradeUpdate> trade;
    while (rx.trade.try_receive(trade) == RecvStatus::Item) {
      for (FlowEngine* f : {&flow, &fixed_flow}) {
        f->set_best(kept.book.best_bid(), kept.book.best_ask());
        (void)f->on_print(trade->price, trade->size);
      }
    }
  }
};

// Doubles compared by their bits: a NaN band or figure must come back as it went.
uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

bool same_state(const MarketState& a, const MarketState& b) {
  auto same_double = [](double x, double y) { return bits(x) == bits(y); };
  auto same_band = [&](const std::optional<LuldUpdate>& x, const std::optional<LuldUpdate>& y) {
    return x.has_value() == y.has_value() &&
           (!x || (same_double(x->limit_up, y->limit_up) && same_double(x->limit_down, y->limit_down)));
  };
  return a.book.bids == b.book.bids && a.book.asks == b.book.asks && a.book.update_count == b.book.update_count &&
         a.book.dropped_updates == b.book.dropped_updates && a.book.epoch == b.book.epoch &&
         a.book.carried_bids == b.book.carried_bids && a.book.carried_asks == b.book.carried_asks &&
         a.epoch == b.epoch && same_double(a.total_volume, b.total_volume) && same_double(a.vwap, b.vwap) &&
         a.company_info == b.company_info && same_band(a.luld, b.luld) && a.depth_status == b.depth_status;
}

void expect_same_state(const MarketState& got, const MarketState& want, const std::string& where) {
  EXPECT_EQ(got.book.bids, want.book.bids) << where;
  EXPECT_EQ(got.book.asks, want.book.asks) << where;
  EXPECT_EQ(got.book.update_count, want.book.update_count) << where;
  EXPECT_EQ(got.book.dropped_updates, want.book.dropped_updates) << where;
  EXPECT_EQ(got.book.epoch, want.book.epoch) << where;
  EXPECT_EQ(got.book.carried_bids, want.book.carried_bids) << where;
  EXPECT_EQ(got.book.carried_asks, want.book.carried_asks) << where;
  EXPECT_EQ(got.epoch, want.epoch) << where;
  EXPECT_EQ(bits(got.total_volume), bits(want.total_volume)) << where;
  EXPECT_EQ(bits(got.vwap), bits(want.vwap)) << where;
  EXPECT_EQ(got.company_info, want.company_info) << where;
  EXPECT_EQ(got.luld.has_value(), want.luld.has_value()) << where;
  if (got.luld && want.luld) {
    EXPECT_EQ(bits(got.luld->limit_up), bits(want.luld->limit_up)) << where;
    EXPECT_EQ(bits(got.luld->limit_down), bits(want.luld->limit_down)) << where;
  }
  EXPECT_EQ(got.depth_status, want.depth_status) << where;
}

struct TempFile {
  fs::path path = fs::temp_directory_path() / ("kestrix-market-state-" + std::to_string(::getpid()) + ".kxrec");
  ~TempFile() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

// relay-sim's live market for 20 s (10 ms batches at 1,000 updates/s, with
// trades, volume, status lines and LULD bands), with what a real feed also
// brings: a frame that does not decode, a text message (never decoded, even
// when its bytes would be), volume figures that are not positive, and at 8.5 s
// a dropped connection whose next 0.4 s of market is lost before the
// reconnect and its new snapshot, so the book carries entries the snapshot
// does not rewrite.
TEST(MarketStateCheckpoints, EveryCheckpointEqualsTheApplicationAfterTheSameRecords) {
  TempFile file;
  constexpr int64_t kInterval = 1'000'000'000;
  {
    recording::WriterOptions options;
    options.checkpoint_interval_ns = kInterval;
    options.sync = false;
    recording::RecordingWriter writer(file.path, {recording::kFormatVersion, kT0, "AAPL", "test"}, options);
    relaysim::Market market("AAPL", 11);
    relaysim::FrameSink sink;
    int64_t t = kT0;
    auto push_all = [&] {
      for (const auto& f : sink.frames) {
        writer.try_frame(Connection::MarketData, recording::FrameKind::Binary, t += 800, f);
      }
      sink.frames.clear();
    };
    writer.try_connection_event(Connection::MarketData, ConnectionEvent::Connect, t, "");
    market.subscribe_frames(sink);
    market.luld_frames(sink);
    push_all();
    for (int tick = 1; tick <= 2'000; ++tick) {
      t = kT0 + tick * 10'000'000LL;
      market.advance(0.01, 1'000, true, sink);
      if (tick == 850) {
        writer.try_connection_event(Connection::MarketData, ConnectionEvent::Disconnect, t, "dropped");
        sink.frames.clear();
        for (int lost = 0; lost < 40; ++lost) market.advance(0.01, 1'000, true, sink);
        sink = relaysim::FrameSink{};  // a new connection numbers its frames from 1
        writer.try_connection_event(Connection::MarketData, ConnectionEvent::Reconnect, t += 1'000, "");
        market.subscribe_frames(sink);
      }
      if (tick % 97 == 0) {
        const auto depth = relaysim::depth_frame(1, "AAPL", {3, true, 1.0, 5, "TEXT"}, 0);
        writer.try_frame(Connection::MarketData, recording::FrameKind::Text, t += 800, depth);
        writer.try_frame(Connection::MarketData, recording::FrameKind::Binary, t += 800, as_bytes("\xc1 not msgpack"));
      }
      if (tick % 89 == 0) {
        sink.frames.push_back(relaysim::rt_volume_frame(sink.take_seq(), "AAPL", 0.0, -1.0));
        sink.frames.push_back(relaysim::rt_volume_frame(sink.take_seq(), "AAPL", std::nan(""), 0.0));
      }
      push_all();
    }
    writer.close();
    ASSERT_EQ(writer.state(), recording::WriterState::Closed);
  }

  auto reader = recording::RecordingReader::open(file.path);
  Application app;
  std::optional<MarketState> last;  // from the last checkpoint, then fed the records after it
  int64_t previous_checkpoint = INT64_MIN;
  int checkpoints = 0, with_carried = 0, with_flow = 0;
  bool frame_before = false;
  Record r;
  while (reader.next(r)) {
    const std::string where = "record at +" + std::to_string(r.time_ns - kT0) + " ns";
    app.before_record(r.time_ns);
    switch (r.type) {
      case RecordType::Frame:
        app.frame(r.kind, r.bytes);
        if (last && r.kind == recording::FrameKind::Binary) last->apply_frame(r.bytes);
        frame_before = r.kind == recording::FrameKind::Binary;
        break;
      case RecordType::Connection:
        app.connection(r.event);
        if (last) last->on_connection_event(r.event);
        frame_before = false;
        break;
      case RecordType::Checkpoint: {
        // Right after a binary frame at the same time, the interval after the last one.
        EXPECT_TRUE(frame_before) << where;
        EXPECT_GE(r.time_ns, previous_checkpoint == INT64_MIN ? r.time_ns : previous_checkpoint + kInterval) << where;
        previous_checkpoint = r.time_ns;
        auto cp = reader.checkpoint(r);
        ASSERT_TRUE(cp) << where;
        last = MarketState::restore(*cp);
        ASSERT_TRUE(last) << where;
        expect_same_state(*last, app.kept, where);
        // The writer classified on its own book in the frames' order: the
        // session's flow it carries is the live path's, and resumes under
        // another size filter with that filter's delta.
        ASSERT_TRUE(last->carried_flow) << where;
        EXPECT_EQ(last->carried_flow->state, app.flow.carried()) << where;
        {
          FlowEngine resumed;
          resumed.set_size_filter(0, Application::kFixedSize);
          ASSERT_TRUE(last->carried_flow->resume(resumed)) << where;
          EXPECT_EQ(resumed.carried(), app.fixed_flow.carried()) << where;
          EXPECT_EQ(resumed.value_area(), app.flow.value_area()) << where;
          with_flow += app.flow.volume() > 0 && app.fixed_flow.cvd_big() != app.flow.cvd_big();
        }
        ++checkpoints;
        with_carried += last->book.carried_count() > 0;
        frame_before = false;
        break;
      }
    }
    // Between checkpoints, the restored state fed with the records after it
    // (as a player resuming there does) keeps equal to the application.
    if (last && !same_state(*last, app.kept)) {
      expect_same_state(*last, app.kept, where);
      FAIL() << "the state fed after a checkpoint went apart " << where;
    }
  }
  ASSERT_FALSE(reader.error());
  EXPECT_GE(checkpoints, 19);
  EXPECT_GE(with_carried, 1);  // the reconnect's carried entries went through a checkpoint
  EXPECT_GE(with_flow, 15);     // traded, and the two filters' deltas differ
  EXPECT_EQ(app.kept.epoch, 1u);
  // The last checkpoint and every record after it give the final state too.
  ASSERT_TRUE(last);
  expect_same_state(*last, app.kept, "end");
  EXPECT_TRUE(app.kept.company_info && app.kept.luld && app.kept.depth_status);
  EXPECT_GT(app.kept.total_volume, 0.0);
}

// A relay that floods one side with new positions: the live book writes the one
// WARN line about it; the writer's own book, which follows the same frames,
// adds none, and its checkpoint still counts what it dropped.
TEST(MarketStateCheckpoints, WritersBookNeverRepeatsTheLiveBooksWarning) {
  std::atomic<int> warnings = 0;
  const int observer = log::add_observer([&](log::Level level, std::string_view, std::string_view message) {
    if (level == log::Level::Warn && message.find("updates for new positions dropped") != std::string_view::npos) {
      ++warnings;
    }
  });
  TempFile file;
  {
    recording::WriterOptions options;
    options.sync = false;
    options.queue_bytes = 64u << 20;
    recording::RecordingWriter writer(file.path, {recording::kFormatVersion, kT0, "AAPL", "test"}, options);
    int64_t t = kT0;
    writer.try_connection_event(Connection::MarketData, ConnectionEvent::Connect, t, "");
    const auto flood = static_cast<int32_t>(L2Book::kMaxSideEntries) + 10;
    for (int32_t position = 0; position < flood; ++position) {
      const relaysim::QuoteRow row{position, true, 10.0, 100, "NSDQ"};
      writer.try_frame(Connection::MarketData, recording::FrameKind::Binary, t += 100'000,
                       relaysim::depth_frame(static_cast<uint64_t>(position) + 1, "AAPL", row, 0));
    }
    writer.close();
    ASSERT_EQ(writer.state(), recording::WriterState::Closed);
  }
  log::remove_observer(observer);
  EXPECT_EQ(warnings, 0);

  auto reader = recording::RecordingReader::open(file.path);
  std::optional<MarketState> last;
  Record r;
  while (reader.next(r)) {
    if (r.type == RecordType::Checkpoint) last = MarketState::restore(*reader.checkpoint(r));
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->book.bids.size(), L2Book::kMaxSideEntries);
  EXPECT_GT(last->book.dropped_updates, 0u);
}

// Texts of any length decode, but what the application and the recording keep
// of them is bounded: a venue is at most kMaxNameBytes (cut at a character),
// live (through the dispatch) and in the writer's checkpoints alike; a status
// line or company field is shown whole and kept to kMaxTextBytes in a
// checkpoint, so a checkpoint stays readable and small. Before: 1,000 entries with 64 KiB venues held 64 MB, a
// 5,000-byte venue made every later checkpoint unreadable ("corrupt
// checkpoint"), and a 2 MiB status line went into every checkpoint.
TEST(MarketStateCheckpoints, LongRelayTextsAreCutLiveAndInCheckpoints) {
  // Letters that zstd cannot squeeze, so a repeated text shows in the file's size.
  auto noise = [](std::size_t n, uint32_t seed) {
    std::string s(n, 'a');
    for (auto& c : s) {
      seed = seed * 1664525u + 1013904223u;
      c = static_cast<char>('a' + (seed >> 24) % 26);
    }
    return s;
  };
  const std::string status = noise(2u << 20, 7);
  // A two-byte character straddles the cut: it goes whole.
  const std::string venue = std::string(kMaxNameBytes - 1, 'V') + "\xC3\xA9" + noise(64 * 1024, 9);

  Application app;
  MarketState direct("AAPL");
  TempFile file;
  {
    recording::WriterOptions options;
    options.sync = false;
    options.queue_bytes = 256u << 20;
    recording::RecordingWriter writer(file.path, {recording::kFormatVersion, kT0, "AAPL", "test"}, options);
    int64_t t = kT0;
    writer.try_connection_event(Connection::MarketData, ConnectionEvent::Connect, t, "");
    app.connection(ConnectionEvent::Connect);
    direct.on_connection_event(ConnectionEvent::Connect);
    auto feed = [&](const relaysim::Frame& f) {
      writer.try_frame(Connection::MarketData, recording::FrameKind::Binary, t, f);
      app.frame(recording::FrameKind::Binary, f);
      direct.apply_frame(f);
    };
    uint64_t seq = 0;
    feed(relaysim::depth_status_frame(++seq, "AAPL", status));
    feed(relaysim::contract_info_frame(++seq, "AAPL", status, "Tech", "Stock"));
    for (int32_t position = 0; position < 1'000; ++position) {
      feed(relaysim::depth_frame(++seq, "AAPL", {position, position % 2 == 0, 10.0, 100, venue}, 0));
    }
    // A minute of small updates: twelve checkpoints.
    for (int i = 0; i < 600; ++i) {
      t += 100'000'000;
      feed(relaysim::depth_frame(++seq, "AAPL", {2'000 + i % 10, true, 9.0, 100 + i, "NSDQ"}, 1));
    }
    writer.close();
    ASSERT_EQ(writer.state(), recording::WriterState::Closed);
  }

  const std::string cut_venue = venue.substr(0, kMaxNameBytes - 1);
  std::size_t venue_bytes = 0;
  for (const auto* side : {&direct.book.bids, &direct.book.asks}) {
    for (const auto& [position, entry] : *side) {
      if (position < 1'000) {
        EXPECT_EQ(entry.exchange, cut_venue);
      }
      venue_bytes += entry.exchange.size();
    }
  }
  EXPECT_LE(venue_bytes, 1'010 * kMaxNameBytes) << "bytes of venue text kept by 1,000 entries";
  // Lines of text are shown live whole; only the checkpoints cut them.
  EXPECT_EQ(direct.depth_status, status);
  expect_same_state(app.kept, direct, "live items");

  // The frames are in the file once, as they came (5 MB of them); the
  // checkpoints add little (before: 12 x 2 MiB of status line).
  const auto size = fs::file_size(file.path);
  std::printf("file: %ju bytes\n", static_cast<uintmax_t>(size));
  EXPECT_LT(size, 8u << 20);
  auto reader = recording::RecordingReader::open(file.path);
  int checkpoints = 0;
  Record r;
  while (reader.next(r)) {
    if (r.type != RecordType::Checkpoint) continue;
    ++checkpoints;
    EXPECT_LT(r.bytes.size(), 300u * 1024) << "checkpoint at " << r.time_ns;
  }
  EXPECT_FALSE(reader.error()) << reader.error()->what();
  EXPECT_GE(checkpoints, 12);
  // A seek near the end reads the last checkpoint, with the cut texts.
  const auto cp = reader.seek(kT0 + 59'000'000'000);
  ASSERT_TRUE(cp) << (reader.error() ? reader.error()->what() : "no checkpoint");
  const auto restored = MarketState::restore(*cp);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->depth_status, status.substr(0, kMaxTextBytes));
  ASSERT_TRUE(restored->company_info);
  EXPECT_EQ(restored->company_info->long_name, status.substr(0, kMaxTextBytes));
  EXPECT_EQ(restored->book.bids.at(0).exchange, cut_venue);
}

// Damaged app-state bytes: refused as a whole, never half taken, never a crash.
TEST(MarketStateCheckpoints, DamagedAppStateIsRefused) {
  MarketState s("AAPL");
  s.epoch = 3;
  s.connected_once = true;
  s.total_volume = 1.5e6;
  s.vwap = std::nan("");
  s.company_info = CompanyInfo{"Apple Inc.", "Technology", "Computers"};
  s.luld = LuldUpdate{101.25, 91.5};
  s.depth_status = "Depth feed: 6 venues streaming";
  const std::string good = s.encode_app_state();

  MarketState back;
  ASSERT_TRUE(MarketState::decode_app_state(good, back));
  EXPECT_EQ(back.encode_app_state(), good);
  EXPECT_EQ(back.epoch, 3u);
  EXPECT_TRUE(back.connected_once);
  EXPECT_TRUE(std::isnan(back.vwap));
  EXPECT_EQ(back.company_info, s.company_info);
  EXPECT_EQ(back.depth_status, s.depth_status);
  // A file of the first layout (no flow) reads as before.
  MarketState old;
  ASSERT_TRUE(MarketState::decode_app_state("\x01" + good.substr(1), old));
  EXPECT_EQ(old.company_info, s.company_info);
  EXPECT_FALSE(old.carried_flow);

  struct Case {
    std::string name;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"version 3", "\x03" + good.substr(1)},
      {"unknown flag", good.substr(0, 1) + static_cast<char>(good[1] | 0x20) + good.substr(2)},
      {"flow flag in version 1", "\x01" + std::string(1, static_cast<char>(good[1] | 0x10)) + good.substr(2)},
      {"trailing byte", good + "x"},
      {"epoch past 32 bits", std::string("\x01\x00\x80\x80\x80\x80\x10", 7) + std::string(16, '\0')},
      {"text longer than the rest", std::string("\x01\x08\x00", 3) + std::string(16, '\0') + "\x7f" + "abc"},
  };
  for (std::size_t n = 1; n < good.size(); ++n) cases.push_back({"cut at " + std::to_string(n), good.substr(0, n)});
  for (const Case& c : cases) {
    MarketState out("AAPL");
    out.total_volume = 7.0;
    EXPECT_FALSE(MarketState::decode_app_state(c.bytes, out)) << c.name;
    EXPECT_EQ(out.total_volume, 7.0) << c.name;  // untouched
    recording::Checkpoint cp{kT0, L2Book("AAPL"), c.bytes};
    EXPECT_FALSE(MarketState::restore(cp)) << c.name;
  }

  // Every byte changed: refused, or read as exactly what those bytes say.
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (uint8_t x : {0x01, 0x80, 0xff}) {
      std::string bytes = good;
      bytes[i] = static_cast<char>(bytes[i] ^ x);
      MarketState out;
      if (MarketState::decode_app_state(bytes, out)) {
        EXPECT_EQ(out.encode_app_state(), bytes) << i;
      }
    }
  }

  // The same with the session's flow: prints on a book over two bars.
  {
    MarketState f("AAPL");
    f.start_flow(kT0 / 1'000'000);
    f.apply_frame(relaysim::depth_frame(1, "AAPL", {0, true, 10.00, 300, "ARCA"}, 0));
    f.apply_frame(relaysim::depth_frame(2, "AAPL", {0, false, 10.02, 300, "ARCA"}, 0));
    int64_t t = kT0;
    for (int i = 0; i < 40; ++i) {
      f.advance_flow(t += 1'000'000'000);
      f.apply_frame(relaysim::trade_frame(3 + i, "AAPL", "", 9.99 + 0.01 * (i % 5) + (i == 2 ? 1e-7 : 0), 100 + i % 3 * 50, "ARCA"));
    }
    const std::string with_flow = f.encode_app_state();
    MarketState read;
    ASSERT_TRUE(MarketState::decode_app_state(with_flow, read));
    ASSERT_TRUE(read.carried_flow);
    EXPECT_EQ(read.carried_flow->state, f.flow.carried());
    EXPECT_EQ(read.carried_flow->state.past_bars.size(), 2u);
    EXPECT_EQ(read.encode_app_state(), with_flow);
    for (std::size_t n = 1; n < with_flow.size(); ++n) {
      MarketState out;
      EXPECT_FALSE(MarketState::decode_app_state(with_flow.substr(0, n), out)) << "cut at " << n;
    }
    for (std::size_t i = 0; i < with_flow.size(); ++i) {
      for (uint8_t x : {0x01, 0x80, 0xff}) {
        std::string bytes = with_flow;
        bytes[i] = static_cast<char>(bytes[i] ^ x);
        // Refused, or a state that reads back as itself (a varint's bytes
        // may change into another spelling of a value, which re-encodes shorter).
        MarketState out;
        if (MarketState::decode_app_state(bytes, out)) {
          ASSERT_TRUE(out.carried_flow) << i;
          MarketState again;
          ASSERT_TRUE(MarketState::decode_app_state(out.encode_app_state(), again)) << i;
          EXPECT_EQ(again.carried_flow, out.carried_flow) << i;
        }
      }
    }
  }

  // A book ahead of its connection's epoch is damage too.
  recording::Checkpoint ahead{kT0, L2Book("AAPL"), good};
  ahead.book.begin_epoch(4);
  EXPECT_FALSE(MarketState::restore(ahead));
  ahead.book.epoch = 3;
  EXPECT_TRUE(MarketState::restore(ahead));
}

}  // namespace
