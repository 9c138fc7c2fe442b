#pragma once
// The six bounded channels between a relay transport and the application, and
// the dispatch shared by both transports.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "book.hpp"
#include "feed_monitor.hpp"
#include "ibkr.hpp"
#include "l2_types.hpp"
#include "luld.hpp"
#include "relay_items.hpp"
#include "runtime.hpp"

namespace kestrix {

struct RelayTap;  // relay_dispatch.hpp

// Sending ends, in the order depth, trade, rt-volume, company-info, depth-status, LULD.
struct RelaySenders {
  Sender<DepthUpdate> depth;
  Sender<TradeUpdate> trade;
  Sender<LuldUpdate> rt_volume;                 // limit_up = total volume, limit_down = VWAP
  Sender<std::optional<CompanyInfo>> company_info;
  Sender<std::string> depth_status;
  Sender<LuldUpdate> luld;
  // Feed health, written by the transport; shared with the receiving side.
  // May be null (then nothing is recorded).
  std::shared_ptr<FeedMonitor> monitor;
  // The transport connection's epoch, stamped on every DepthUpdate.
  uint32_t epoch = 0;
  // A recorder's tap, handed to the transport's dispatch; null when nothing records.
  std::shared_ptr<const RelayTap> tap;
};

struct RelayReceivers {
  Receiver<DepthUpdate> depth;
  Receiver<TradeUpdate> trade;
  Receiver<LuldUpdate> rt_volume;
  Receiver<std::optional<CompanyInfo>> company_info;
  Receiver<std::string> depth_status;
  Receiver<LuldUpdate> luld;
  std::shared_ptr<FeedMonitor> monitor;  // the senders' monitor
};

// Capacities of the six channels of one connection.
struct RelayCapacities {
  std::size_t depth = 1000, trade = 1000, rt_volume = 200, company_info = 4, depth_status = 16, luld = 50;
};

std::pair<RelaySenders, RelayReceivers> make_relay_channels(const RelayCapacities& caps = {});

enum class DispatchOutcome { Continue, ReceiverDropped };

// Sends the snapshot's bids then asks as inserts (stamped with `epoch`, in
// snapshot_rows' order);
// stops silently at the first failed send.
boost::asio::awaitable<void> replay_snapshot_entries(const std::vector<SnapshotEntry>& bids,
                                                     const std::vector<SnapshotEntry>& asks,
                                                     Sender<DepthUpdate>& depth, uint32_t epoch = 0);

// Hands one message to its channel; ReceiverDropped when a depth, trade or
// rt-volume channel is closed (the others are ignored).
boost::asio::awaitable<DispatchOutcome> dispatch_l2_message(L2Message message, RelaySenders& senders);

// Warns on a gap ("{prefix} seq gap: ...") and sets last_seq = seq. prefix is
// "L2" for WebSocket and "L2 QUIC" for QUIC; target is the module target.
// Returns the number of messages the gap missed, 0 when there was none.
uint64_t track_sequence(uint64_t seq, uint64_t& last_seq, std::string_view target, std::string_view prefix);

// Feed-health hooks of the transports; each does nothing without a monitor.
// One decoded frame: its sequence check (track_sequence: the WARN line, as
// the relay protocol has it, at the first sight of a skipped number), its
// arrival, and the true-loss count (`tracker`) that feed health shows.
void note_frame(RelaySenders& senders, uint64_t seq, uint64_t& last_seq, SeqTracker& tracker,
                std::string_view target, std::string_view prefix);
// A connection attempt starts.
void note_attempt(RelaySenders& senders);
// Subscribed: a new epoch for the updates that follow.
void note_connected(RelaySenders& senders);
// The connection is lost; the next attempt is `retry_in` away.
void note_dropped(RelaySenders& senders, std::chrono::steady_clock::duration retry_in);
// The transport task ends.
void note_ended(RelaySenders& senders);

}  // namespace kestrix
