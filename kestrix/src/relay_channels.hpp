#pragma once
// The six bounded channels between a relay transport and the application, and
// the dispatch shared by both transports.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "book.hpp"
#include "ibkr.hpp"
#include "l2_types.hpp"
#include "luld.hpp"
#include "runtime.hpp"

namespace kestrix {

// Sending ends, in the order depth, trade, rt-volume, company-info, depth-status, LULD.
struct RelaySenders {
  Sender<DepthUpdate> depth;
  Sender<TradeUpdate> trade;
  Sender<LuldUpdate> rt_volume;                 // limit_up = total volume, limit_down = VWAP
  Sender<std::optional<CompanyInfo>> company_info;
  Sender<std::string> depth_status;
  Sender<LuldUpdate> luld;
};

struct RelayReceivers {
  Receiver<DepthUpdate> depth;
  Receiver<TradeUpdate> trade;
  Receiver<LuldUpdate> rt_volume;
  Receiver<std::optional<CompanyInfo>> company_info;
  Receiver<std::string> depth_status;
  Receiver<LuldUpdate> luld;
};

// Capacities of the six channels of one connection.
struct RelayCapacities {
  std::size_t depth = 1000, trade = 1000, rt_volume = 200, company_info = 4, depth_status = 16, luld = 50;
};

std::pair<RelaySenders, RelayReceivers> make_relay_channels(const RelayCapacities& caps = {});

enum class DispatchOutcome { Continue, ReceiverDropped };

// Builds the DepthUpdate of a "depth" message / snapshot row.
DepthUpdate to_depth_update(const DepthMessage& m);
DepthUpdate to_depth_update(const SnapshotEntry& e);

// Sends the snapshot's bids then asks as inserts; stops silently at the first failed send.
boost::asio::awaitable<void> replay_snapshot_entries(const std::vector<SnapshotEntry>& bids,
                                                     const std::vector<SnapshotEntry>& asks,
                                                     Sender<DepthUpdate>& depth);

// Hands one message to its channel; ReceiverDropped when a depth, trade or
// rt-volume channel is closed (the others are ignored).
boost::asio::awaitable<DispatchOutcome> dispatch_l2_message(L2Message message, RelaySenders& senders);

// Warns on a gap ("{prefix} seq gap: ...") and sets last_seq = seq. prefix is
// "L2" for WebSocket and "L2 QUIC" for QUIC; target is the module target.
void track_sequence(uint64_t seq, uint64_t& last_seq, std::string_view target, std::string_view prefix);

}  // namespace kestrix
