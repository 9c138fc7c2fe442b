#pragma once
// What each relay message becomes on its channel: the one mapping from
// decoded messages to the items the application applies. The dispatch sends
// these items; a recording's MarketState applies the same ones, so a book
// restored from a checkpoint and a book fed live cannot tell the two apart.
// Plain functions, no I/O.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "book.hpp"
#include "ibkr.hpp"
#include "l2_types.hpp"
#include "luld.hpp"

namespace kestrix {

// How much of a relay's venue text an item keeps. The decoder takes strings
// of any length (a well-formed frame is never refused), but a venue of
// kilobytes is not a venue: kept whole, 1,000 book entries with 1 MiB venues
// held 1 GB. The recording's writer and reader hold checkpoints to the same
// limit, so a venue taken live is always readable from a file. The longest
// real venues (book entries, prints) are a few dozen bytes.
inline constexpr std::size_t kMaxNameBytes = 256;
// What a recording's checkpoint keeps of a line of text (a depth status, a
// company's name, industry and category): shown live whole, but one 7 MiB
// status repeated in every 5 s checkpoint made 69 MB a minute.
inline constexpr std::size_t kMaxTextBytes = 1024;

// `text` cut to at most `max` bytes, at a UTF-8 character boundary.
void cap_text(std::string& text, std::size_t max);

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
