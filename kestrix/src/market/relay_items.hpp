#pragma once
// What each relay message becomes on its channel: the one mapping from
// decoded messages to the items the application applies. The dispatch sends
// these items; a recording's MarketState applies the same ones, so a book
// restored from a checkpoint and a book fed live cannot tell the two apart.
// Plain functions, no I/O.
#include <array>
#include <cstdint>
#include <vector>

#include "book.hpp"
#include "ibkr.hpp"
#include "l2_types.hpp"
#include "luld.hpp"

namespace kestrix {

// A "depth" message / snapshot row as a book update (epoch 0: the sender
// stamps its connection's epoch). The rvalue form moves the venue text.
DepthUpdate to_depth_update(const DepthMessage& m);
DepthUpdate to_depth_update(DepthMessage&& m);
DepthUpdate to_depth_update(const SnapshotEntry& e);

// A snapshot goes to the depth channel as inserts of its rows in this order:
// every bid row, then every ask row, each side in the relay's order.
inline std::array<const std::vector<SnapshotEntry>*, 2> snapshot_rows(const std::vector<SnapshotEntry>& bids,
                                                                      const std::vector<SnapshotEntry>& asks) {
  return {&bids, &asks};
}

TradeUpdate to_trade_update(const TradeMessage& m);
TradeUpdate to_trade_update(TradeMessage&& m);
// The rt-volume channel reuses LuldUpdate: limit_up = total volume, limit_down = VWAP.
LuldUpdate to_rt_volume(const RtVolumeMessage& m);
CompanyInfo to_company_info(const ContractInfoMessage& m);
CompanyInfo to_company_info(ContractInfoMessage&& m);
LuldUpdate to_luld_band(const LuldMessage& m);

}  // namespace kestrix
