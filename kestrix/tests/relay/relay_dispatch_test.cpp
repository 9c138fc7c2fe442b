// The relay dispatch on its own: message kinds to channels, snapshots, the
// sequence check and the one entry point (no sockets).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/error.hpp>
#include <nlohmann/json.hpp>

#include "log.hpp"
#include "relay_channels.hpp"
#include "relay_dispatch.hpp"
#include "hex.hpp"
#include "log_capture.hpp"
#include "runtime_fixture.hpp"
#include "sim_process.hpp"
#include "wait.hpp"

extern char** environ;

namespace kestrix {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kApiKey = "s3cret-KEY-4711";
constexpr auto kShortDelay = 150ms;

using test::Runtime;

// The WebSocket client's lines, DEBUG and up.
struct LogCapture : test::LogCapture {
  LogCapture() : test::LogCapture(std::string(log::kWsClient), log::Level::Debug) {}
};

using test::receive;

// The defaults make a bid insert for AAPL, so a test names only the sequence number and the
// position, and can tell updates apart by position.
json depth_frame(uint64_t seq, int position, const std::string& side = "bid", int operation = 0,
                 double price = 10.5, int64_t size = 100, const std::string& exchange = "NSDQ") {
  return {{"seq", seq},   {"type", "depth"}, {"symbol", "AAPL"}, {"position", position}, {"operation", operation},
          {"side", side}, {"price", price},  {"size", size},     {"exchange", exchange}};
}

// --------------------------------------------------------------------------
// Dispatch, sequence check (no sockets)

TEST(RelayDispatch, DepthMessagesMapSideAndOperationExactly) {
  struct Case {
    std::string side;
    int32_t operation;
    DepthSide want_side;
    DepthOperation want_op;
  };
  // The side matches only on the exact text "bid": "BID", "bid " and the empty string all fall to
  // Ask. Operation 0 is an insert and 2 a delete, while 1, 7, -1 and 3 all become updates. Unknown
  // values are mapped, not refused.
  const std::vector<Case> cases = {
      {"bid", 0, DepthSide::Bid, DepthOperation::Insert},   {"ask", 1, DepthSide::Ask, DepthOperation::Update},
      {"bid", 2, DepthSide::Bid, DepthOperation::Delete},   {"BID", 7, DepthSide::Ask, DepthOperation::Update},
      {"bid ", -1, DepthSide::Ask, DepthOperation::Update}, {"", 3, DepthSide::Ask, DepthOperation::Update},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side + "/" + std::to_string(c.operation));
    const DepthMessage m{"AAPL", 4, c.operation, c.side, 10.25, 300, "ARCA"};
    EXPECT_EQ(to_depth_update(m), (DepthUpdate{"ARCA", 10.25, 300, 4, c.want_side, c.want_op}));
    // A snapshot row takes its side the same way and is always an insert.
    const SnapshotEntry e{4, c.side, 10.25, 300, "ARCA"};
    EXPECT_EQ(to_depth_update(e), (DepthUpdate{"ARCA", 10.25, 300, 4, c.want_side, DepthOperation::Insert}));
  }
}

// Each case runs twice on fresh channels, first open and then with its own channel closed. For
// depth, trade and rt-volume messages a closed channel gives ReceiverDropped; for the rest the
// item is lost and the outcome stays Continue.
TEST(RelayDispatch, EachKindGoesToItsChannelAndOnlyCoreChannelsEndTheConnection) {
  Runtime rt;
  struct Case {
    const char* name;
    L2Message message;
    // The table, the sizes array and the switch that closes a channel must all keep this order.
    int channel;  // index in depth, trade, rt-volume, company-info, depth-status, LULD
    DispatchOutcome when_closed;
  };
  // A snapshot goes to channel 0 like a depth message, yet a closed channel gives Continue, so the
  // outcome depends on the kind of message and not on the channel alone. Its single bid and empty
  // ask list keep the expected count at one item.
  const std::vector<Case> cases = {
      {"depth", DepthMessage{"X", 1, 0, "bid", 1.5, 10, "A"}, 0, DispatchOutcome::ReceiverDropped},
      {"trade", TradeMessage{"X", "09:30:00", 2.5, 20, "B"}, 1, DispatchOutcome::ReceiverDropped},
      {"rt_volume", RtVolumeMessage{"X", 1e6, 12.34}, 2, DispatchOutcome::ReceiverDropped},
      {"contract_info", ContractInfoMessage{"X", "Example Inc", "Tech", "Software"}, 3, DispatchOutcome::Continue},
      {"depth_status", DepthStatusMessage{"X", "feed ok"}, 4, DispatchOutcome::Continue},
      {"luld", LuldMessage{"X", 11.0, 9.0, "A"}, 5, DispatchOutcome::Continue},
      {"snapshot", SnapshotMessage{"X", {{1, "bid", 1.0, 5, "A"}}, {}}, 0, DispatchOutcome::Continue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Open channels: the item arrives where it belongs, nowhere else.
    auto [tx, rx] = make_relay_channels();
    EXPECT_EQ(rt.run([&]() { return dispatch_l2_message(c.message, tx); }),
              DispatchOutcome::Continue);
    const std::size_t sizes[6] = {rx.depth.size(),        rx.trade.size(),        rx.rt_volume.size(),
                                  rx.company_info.size(), rx.depth_status.size(), rx.luld.size()};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(sizes[i], i == c.channel ? 1u : 0u) << "channel " << i;

    // The kind's channel closed.
    auto [tx2, rx2] = make_relay_channels();
    switch (c.channel) {
      case 0: rx2.depth.close(); break;
      case 1: rx2.trade.close(); break;
      case 2: rx2.rt_volume.close(); break;
      case 3: rx2.company_info.close(); break;
      case 4: rx2.depth_status.close(); break;
      case 5: rx2.luld.close(); break;
    }
    EXPECT_EQ(rt.run([&]() { return dispatch_l2_message(c.message, tx2); }), c.when_closed);
  }

  // The items themselves.
  auto [tx, rx] = make_relay_channels();
  const std::vector<L2Message> messages = {
      TradeMessage{"X", "09:30:00.123", 2.5, 20, "B"}, RtVolumeMessage{"X", 1e6, 12.34},
      ContractInfoMessage{"X", "Example Inc", "Tech", "Software"}, DepthStatusMessage{"X", "feed ok"},
      LuldMessage{"X", 11.0, 9.0, std::nullopt}};
  for (const auto& m : messages) rt.run([&]() { return dispatch_l2_message(m, tx); });
  EXPECT_EQ(receive(rx.trade), (TradeUpdate{"09:30:00.123", "B", 2.5, 20}));
  EXPECT_EQ(receive(rx.rt_volume), (LuldUpdate{1e6, 12.34}));
  const auto info = receive(rx.company_info);
  // Both levels are checked before the double dereference: the outer one is empty if nothing was
  // received, the inner one if the item itself holds nothing.
  ASSERT_TRUE(info && *info);
  EXPECT_EQ(**info, (CompanyInfo{"Example Inc", "Tech", "Software"}));
  EXPECT_EQ(receive(rx.depth_status), std::string("feed ok"));
  EXPECT_EQ(receive(rx.luld), (LuldUpdate{11.0, 9.0}));
}

TEST(RelayDispatch, SnapshotReplaysBidsThenAsksAsInsertsAndGivesUpOnAClosedChannel) {
  Runtime rt;
  // Positions restart at 0 in each list and an empty exchange passes through as it is. The "bid"
  // row among the asks comes out as Bid, and "ASK" becomes Ask because it is not exactly "bid".
  const std::vector<SnapshotEntry> bids = {{0, "bid", 10.0, 100, "A"}, {1, "bid", 9.9, 200, ""}};
  const std::vector<SnapshotEntry> asks = {{0, "ask", 10.1, 300, "C"}, {1, "bid", 10.2, 400, "D"},
                                           {2, "ASK", 10.3, 500, "E"}};
  // Ten places hold all five rows. Nothing reads until run has come back, so a capacity under five
  // would leave the replay waiting for room.
  auto [tx, rx] = make_channel<DepthUpdate>(10);
  rt.run([&]() -> asio::awaitable<int> {
    co_await replay_snapshot_entries(bids, asks, tx);
    co_return 0;
  });
  const std::vector<DepthUpdate> want = {
      {"A", 10.0, 100, 0, DepthSide::Bid, DepthOperation::Insert},
      {"", 9.9, 200, 1, DepthSide::Bid, DepthOperation::Insert},
      {"C", 10.1, 300, 0, DepthSide::Ask, DepthOperation::Insert},
      {"D", 10.2, 400, 1, DepthSide::Bid, DepthOperation::Insert},  // the row's own side counts
      {"E", 10.3, 500, 2, DepthSide::Ask, DepthOperation::Insert},
  };
  for (const auto& w : want) EXPECT_EQ(receive(rx), w);
  EXPECT_EQ(rx.size(), 0u);

  // A closed channel ends the replay quietly, without waiting.
  auto [tx2, rx2] = make_channel<DepthUpdate>(1);
  rx2.close();
  // Coming back at all is the check here. Five rows do not fit in one place, so a replay that
  // waited for room in spite of the close would never end.
  rt.run([&]() -> asio::awaitable<int> {
    co_await replay_snapshot_entries(bids, asks, tx2);
    co_return 0;
  });
}

TEST(RelayDispatch, TrackSequenceWarnsOnGapsOnly) {
  LogCapture logs;
  struct Case {
    uint64_t last, seq;
    std::string warning;  // empty: none
  };
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The count is seq - last - 1: 503 after 500 gives 2, and the largest value after 1 gives that
  // value less 2. A last of 0 means that nothing has been seen yet, so 500 passes silently. Equal
  // and lower numbers are silent too, which includes a wrap from the maximum to 0 or 5.
  const std::vector<Case> cases = {
      {0, 500, ""},
      {500, 503, "L2 seq gap: 2 messages missed (last=500, got=503)"},
      {503, 501, ""},
      {501, 502, ""},
      {502, 502, ""},
      {0, 0, ""},
      {1, kMax, "L2 seq gap: 18446744073709551613 messages missed (last=1, got=18446744073709551615)"},
      {kMax, 0, ""},
      {kMax, 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.last) + " -> " + std::to_string(c.seq));
    const auto before = logs.lines().size();
    uint64_t last = c.last;
    track_sequence(c.seq, last, log::kWsClient, "L2");
    // last follows seq even when it goes backwards. After 503 then 501, the next 502 is compared
    // with 501 and gives no warning.
    EXPECT_EQ(last, c.seq);
    const auto lines = logs.lines();
    if (c.warning.empty()) {
      EXPECT_EQ(lines.size(), before);
    } else if (lines.size() == before + 1) {
      EXPECT_EQ(lines.back().level, log::Level::Warn);
      EXPECT_EQ(lines.back().target, log::kWsClient);
      EXPECT_EQ(lines.back().message, c.warning);
    } else {
      ADD_FAILURE() << "expected one warning";
    }
  }
  uint64_t last = 10;
  track_sequence(12, last, log::kQuicClient, "L2 QUIC");
  ASSERT_FALSE(logs.lines().empty());
  EXPECT_EQ(logs.lines().back().message, "L2 QUIC seq gap: 1 messages missed (last=10, got=12)");
  EXPECT_EQ(logs.lines().back().target, log::kQuicClient);
}

// The entry point both transports (and a replay source) share, on raw frame
// bytes: one decode, the transport's own log lines, the sequence check, items
// in arrival order through a full channel, and the observer's view of every
// frame as it came, the undecodable one included.
TEST(RelayDispatch, FramesGoThroughOneEntryPointInArrivalOrder) {
  struct Case {
    RelayTransport transport;
    FrameKind kind;
    std::string_view target;
    std::string decode_line;  // start of the decode-failure line
    std::string gap_line;
  };
  const std::vector<Case> cases = {
      {RelayTransport::WebSocket, FrameKind::WsBinary, log::kWsClient, "Failed to decode msgpack L2 message: ",
       "L2 seq gap: 1 messages missed (last=1, got=3)"},
      {RelayTransport::Quic, FrameKind::QuicDatagram, log::kQuicClient, "Failed to decode QUIC datagram: ",
       "L2 QUIC seq gap: 1 messages missed (last=1, got=3)"},
      {RelayTransport::Quic, FrameKind::QuicStream, log::kQuicClient, "Failed to decode QUIC stream payload: ",
       "L2 QUIC seq gap: 1 messages missed (last=1, got=3)"},
  };
  const auto bytes = [](const json& j) { return json::to_msgpack(j); };
  // Sequence number 2 is left out and the bad frame brings none of its own, so the third frame is
  // compared with 1: 3 - 1 - 1 is the single loss in gap_line. Positions 0, 1 and 2 mark the order
  // of arrival.
  const std::vector<std::vector<uint8_t>> frames = {
      bytes(depth_frame(1, 0)), {0x93, 0x01, 0x02, 0x0c},  // an array, not a map
      bytes(depth_frame(3, 1)), bytes(depth_frame(4, 2))};
  Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.decode_line);
    LogCapture logs;
    RelayCapacities caps;
    caps.depth = 2;
    auto [tx, rx] = make_relay_channels(caps);
    // An optional lets the test destroy the dispatch inside the loop body and then read the
    // monitor, which is reached through the receiving side.
    std::optional<RelayDispatch> dispatch;
    dispatch.emplace(std::move(tx), c.transport);
    std::vector<std::pair<FrameKind, std::vector<uint8_t>>> seen;
    dispatch->set_observer([&](const ObservedFrame& f) { seen.emplace_back(f.kind, std::vector(f.bytes.begin(), f.bytes.end())); });
    dispatch->connected();

    // Done says only that nothing is waiting, not that an item was queued: the undecodable frame
    // gets the same answer as a delivered one.
    EXPECT_EQ(dispatch->offer(c.kind, frames[0]), RelayDispatch::Offer::Done);
    EXPECT_EQ(dispatch->offer(c.kind, frames[1]), RelayDispatch::Offer::Done);  // dropped, logged
    EXPECT_EQ(dispatch->offer(c.kind, frames[2]), RelayDispatch::Offer::Done);  // fills the channel
    // Positions 0 and 1 fill the two places, so the dispatch keeps this update until send_held
    // passes it on.
    EXPECT_EQ(dispatch->offer(c.kind, frames[3]), RelayDispatch::Offer::Held);
    // The held update waits for room and lands behind the two before it.
    auto held = std::async(std::launch::async,
                           [&] { return rt.run([&] { return dispatch->send_held(); }); });
    for (int position = 0; position < 3; ++position) {
      const auto u = receive(rx.depth);
      ASSERT_TRUE(u);
      EXPECT_EQ(u->position, position);
    }
    EXPECT_EQ(held.get(), DispatchOutcome::Continue);

    const auto lines = logs.lines();
    // One line is for the bad frame and one for the gap. Sequence number 4 follows 3, so the held
    // update adds none, neither when offered nor when sent.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, log::Level::Debug);
    EXPECT_EQ(lines[0].target, c.target);
    EXPECT_EQ(lines[0].message.rfind(c.decode_line, 0), 0u) << lines[0].message;
    EXPECT_GT(lines[0].message.size(), c.decode_line.size());
    EXPECT_EQ(lines[1].level, log::Level::Warn);
    EXPECT_EQ(lines[1].target, c.target);
    EXPECT_EQ(lines[1].message, c.gap_line);

    // This comparison has to come before the offers further down, since the observer stays set and
    // would add their frames to seen.
    ASSERT_EQ(seen.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(seen[i].first, c.kind);
      EXPECT_EQ(seen[i].second, frames[i]);
    }
    // Only decoded frames count for feed health; the sequence check starts
    // over with each connection.
    EXPECT_EQ(rx.monitor->snapshot().frames, 3u);
    dispatch->connected();
    // The last number on the old connection was 4, so without the restart 9 would log 4 messages
    // missed. The channel was emptied above, which is why the update fits at once.
    EXPECT_EQ(dispatch->offer(c.kind, bytes(depth_frame(9, 3))), RelayDispatch::Offer::Done);
    EXPECT_EQ(logs.lines().size(), 2u) << "no gap across connections";

    // A closed depth channel: the held update reports that nobody reads.
    rx.depth.close();
    // offer gives Held for a closed channel just as for a full one; the difference shows only in
    // the outcome of send_held.
    EXPECT_EQ(dispatch->offer(c.kind, bytes(depth_frame(10, 4))), RelayDispatch::Offer::Held);
    EXPECT_EQ(rt.run([&] { return dispatch->send_held(); }), DispatchOutcome::ReceiverDropped);
    dispatch.reset();
    EXPECT_EQ(rx.monitor->snapshot().link, FeedLink::Ended);
  }
}

// A number that comes late is no loss: the WARN lines stay those of
// track_sequence (byte for byte), while feed health counts only what never
// came (SeqTracker) and the late ones as reordered.
TEST(RelayDispatch, FeedHealthCountsTrueLossesWhileTheWarnLinesStayAsTheyWere) {
  struct Case {
    std::vector<uint64_t> seqs;
    std::vector<std::string> warnings;
    uint64_t gaps, missed, reordered;
    std::optional<uint64_t> last_gap;
  };
  // In the first row 4 after 1 warns of 2 and 5 after 3 warns of 1, but 2 and 3 both turn up late:
  // two reordered, none lost. In the second, 5 after 2 warns of 2 although 4 had come, and only 3
  // is truly lost.
  const std::vector<Case> cases = {
      {{1, 4, 2, 3, 5},
       {"L2 seq gap: 2 messages missed (last=1, got=4)", "L2 seq gap: 1 messages missed (last=3, got=5)"},
       0, 0, 2, std::nullopt},
      // 3 never comes: lost when the connection drops (its window still open).
      {{1, 4, 2, 5},
       {"L2 seq gap: 2 messages missed (last=1, got=4)", "L2 seq gap: 2 messages missed (last=2, got=5)"},
       1, 1, 1, 1},
  };
  const auto bytes = [](const json& j) { return json::to_msgpack(j); };
  for (const auto& c : cases) {
    LogCapture logs;
    auto [tx, rx] = make_relay_channels({});
    RelayDispatch dispatch(std::move(tx), RelayTransport::WebSocket);
    dispatch.connected();
    for (const uint64_t seq : c.seqs) {
      ASSERT_EQ(dispatch.offer(FrameKind::WsBinary, bytes(depth_frame(seq, 0))), RelayDispatch::Offer::Done);
      ASSERT_TRUE(receive(rx.depth));
    }
    EXPECT_EQ(logs.messages(log::Level::Warn), c.warnings);
    // Late arrivals are counted at once, losses only later. This snapshot must be taken while the
    // window is open, so a slow step put between the offers and here could make the gaps check
    // fail.
    FeedMonitor::Snapshot s = rx.monitor->snapshot();
    EXPECT_EQ(s.reordered, c.reordered);
    EXPECT_EQ(s.gaps, 0u) << "a hole stays open for its window";
    // A dropped connection settles the open holes right away instead of waiting for their window,
    // which is why pending is 0 afterwards and the loss of 3 appears now.
    dispatch.dropped(std::chrono::seconds(5));
    s = rx.monitor->snapshot();
    EXPECT_EQ(s.gaps, c.gaps);
    EXPECT_EQ(s.missed, c.missed);
    EXPECT_EQ(s.last_gap, c.last_gap);
    EXPECT_EQ(s.reordered, c.reordered);
    EXPECT_EQ(s.pending, 0u);
  }
  // With no frame after the loss, the monitor still counts it once the window
  // has passed (it settles a copy at its own time).
  auto [tx, rx] = make_relay_channels({});
  RelayDispatch dispatch(std::move(tx), RelayTransport::WebSocket);
  dispatch.connected();
  for (const uint64_t seq : {1, 3}) {
    ASSERT_EQ(dispatch.offer(FrameKind::WsBinary, bytes(depth_frame(seq, 0))), RelayDispatch::Offer::Done);
    ASSERT_TRUE(receive(rx.depth));
  }
  EXPECT_EQ(rx.monitor->snapshot().pending, 1u);
  // The wait is real time, the full window plus 50 ms of margin. No frame and no dropped() call
  // comes in between, so only the passing of time can turn the pending hole into a gap.
  std::this_thread::sleep_for(std::chrono::nanoseconds(SeqTracker::kDefaultWindowNs) + std::chrono::milliseconds(50));
  const FeedMonitor::Snapshot s = rx.monitor->snapshot();
  EXPECT_EQ(s.gaps, 1u);
  EXPECT_EQ(s.missed, 1u);
  EXPECT_EQ(s.pending, 0u);
}

}  // namespace
}  // namespace kestrix
