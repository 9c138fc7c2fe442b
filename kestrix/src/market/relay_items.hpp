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

// How much of a relay's text an item keeps. The decoder takes strings of any
// length (a well-formed frame is never refused), but a venue of kilobytes is
// not a venue: kept whole, 1,000 book entries with 1 MiB venues held 1 GB,
// and a 7 MiB status line went into every checkpoint of a recording (69 MB a
// minute). The recording's writer and reader hold checkpoints to the same
// limits, so a name taken live is always readable from a file.
// Venues (book entries, prints): the longest real ones are a few dozen bytes.
inline constexpr std::size_t kMaxNameBytes = 256;
// Lines of text: a depth status, a company's name, industry and category.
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
std::string to_depth_status(const DepthStatusMessage& m);
std::string to_depth_status(DepthStatusMessage&& m);

}  // namespace kestrix
