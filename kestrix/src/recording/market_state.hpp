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

#include <map>

#include "book.hpp"
#include "flow.hpp"
#include "ibkr.hpp"
#include "luld.hpp"
#include "recording_format.hpp"

namespace kestrix {

// The origin of a replay's tick grid, ms since 1970 UTC: the last point at
// or before the first record of the grid that runs through the recording's
// start (ticks at origin + 100 ms, + 200 ms, ...). The writer's flow ticks on
// it as the player's forwarders do.
int64_t tick_grid_origin_ms(int64_t recording_start_ns, int64_t first_record_ns);

// The flow a checkpoint carries, as MarketState::decode_app_state reads it.
struct CarriedFlow {
  FlowEngine::Carried state;  // cvd_big under the automatic big-print rule
  // Signed volume (buy +, sell -) by print size, ascending: the filtered
  // delta for any fixed size is the sum from that size up. Nothing when the
  // session had more distinct sizes than a checkpoint keeps.
  std::optional<std::vector<std::pair<int64_t, int64_t>>> signed_by_size;
  bool operator==(const CarriedFlow&) const = default;
  // Resumes `into` here under its own size filter; false (untouched) when
  // this cannot give that filter's delta.
  bool resume(FlowEngine& into) const;
};

struct MarketState {
  // What a checkpoint carries of the flow at most: a session whose profile or
  // current bar is wider, or that had more distinct print sizes, is carried
  // without it (without the sizes), and a seek rebuilds the flow by decoding
  // from the start. ~30 bytes a level or cell, 12 a size.
  static constexpr std::size_t kMaxCarriedLevels = 4096;
  static constexpr std::size_t kMaxCarriedCells = 1024;
  static constexpr std::size_t kMaxCarriedSizes = 1024;
  // Finished footprint bars: the newest ten minutes of them (two 5 minute
  // bars) and 4,096 cells in all. A checkpoint every 5 s repeats them: an
  // hour of bars in each made relay-sim's hour file 10.6 % larger
  // (270.9 -> 299.6 MB), and past the first hour it would grow by ~20 %.
  static constexpr std::size_t kMaxCarriedBars = 40;
  static constexpr std::size_t kMaxCarriedBarCells = 4096;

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

  // The traded flow as a replay's forwarders build it, once start_flow() has
  // been called (the writer does; a state restored from a checkpoint carries
  // `carried_flow` instead): each print classified against `book` as it
  // stands after the frames before it, ticks on the replay's grid.
  FlowEngine flow;
  std::optional<CarriedFlow> carried_flow;

  explicit MarketState(std::string symbol = {}) : book(std::move(symbol)) {}

  // Keeps the flow from here on, its ticks on the grid from `grid_origin_ms`.
  void start_flow(int64_t grid_origin_ms);
  bool keeps_flow() const { return flow_next_tick_ms_.has_value(); }
  // The flow's ticks up to market time `time_ns` (before a record at that time).
  void advance_flow(int64_t time_ns);

  // One market-data binary frame as it arrived. A frame that does not decode
  // changes nothing (the dispatch drops it); a trade changes only the flow.
  // Returns a print's side when the flow is kept.
  std::optional<Aggressor> apply_frame(std::span<const uint8_t> frame);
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

 private:
  std::optional<int64_t> flow_next_tick_ms_;
  std::map<int64_t, int64_t> signed_by_size_;
  bool sizes_overflow_ = false;
};

}  // namespace kestrix
