#pragma once
// What a player needs to resume a recording at a record: the depth book and
// the figures beside it, exactly as the application's forwarders would hold
// them after the same records. The recording writer keeps one, fed with every
// market-data frame and connection event it writes, and stores it in its
// book checkpoints; a player restores one from a checkpoint and plays on.
// A value type: no I/O, no threads, no log lines.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "book.hpp"
#include "ibkr.hpp"
#include "luld.hpp"
#include "recording_format.hpp"

namespace kestrix {

struct MarketState {
  // The depth book as the depth forwarder's would stand: the same items
  // (relay_items.hpp), stamped with `epoch`, applied in the dispatch's order.
  L2Book book;
  // The transport connection's epoch as the dispatch stamps it: 0 from the
  // first connect, one more at each later connect or reconnect.
  uint32_t epoch = 0;
  // Whether a connect has been seen (the next one then begins a new epoch).
  bool connected_once = false;
  // The rt-volume forwarder's figures: only positive values replace them.
  double total_volume = 0.0;
  double vwap = 0.0;
  std::optional<CompanyInfo> company_info;
  std::optional<LuldUpdate> luld;           // the last LULD band
  std::optional<std::string> depth_status;  // the last depth status text

  explicit MarketState(std::string symbol = {}) : book(std::move(symbol)) {}

  // One market-data binary frame as it arrived. A frame that does not decode
  // changes nothing (the dispatch drops it); a trade changes nothing either.
  void apply_frame(std::span<const uint8_t> frame);
  // A connection record: connect and reconnect begin a new epoch after the
  // first (as FeedMonitor::connected() numbers them) and carry the book's
  // entries into it at once, as the feed-health task does when it sees the
  // new epoch; a disconnect changes nothing.
  void on_connection_event(recording::ConnectionEvent event);

  // Everything but the book, in the layout of docs/recording-format.md
  // ("App state"); equal states give equal bytes.
  std::string encode_app_state() const;
  // Fills the fields encode_app_state() writes; false (and `out` untouched)
  // when the bytes are not such an encoding.
  static bool decode_app_state(std::string_view bytes, MarketState& out);

  // The state a checkpoint holds: its book and its app state. Nothing when
  // the app state is missing (a checkpoint offered by a caller without one)
  // or malformed: then the player replays from an earlier point.
  static std::optional<MarketState> restore(const recording::Checkpoint& checkpoint);
};

}  // namespace kestrix
