#pragma once
// Traded flow: the aggressor side of every print, and what the prints add up
// to over a session: cumulative volume delta (all prints, and prints of at
// least a size), the traded-volume profile with its point of control and
// value area, footprint bars, and pulling/stacking at the ladder's prices.
// A value type: no I/O, no locks, no clock but the tick times it is given, so
// that a live session, a replay and an export compute the same numbers from
// the same prints, books and ticks.
//
// The aggressor rule, from the book at the moment a print arrives:
//   - at or above the best ask -> buy; at or below the best bid -> sell;
//   - strictly inside the spread -> the tick rule: higher than the previous
//     print -> buy, lower -> sell, equal -> the previous print's side;
//   - `unknown` before any book or print (the tick rule with no previous print);
//   - a crossed or locked book (best bid at or above best ask), an empty book
//     and a one-sided book the print does not reach fall back to the tick rule.
// The best prices are the book's own (L2Book::best_bid/best_ask), which leave
// out entries carried over from before a reconnect.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "book.hpp"

namespace kestrix {

enum class Aggressor : uint8_t { Unknown = 0, Buy = 1, Sell = 2 };

// "buy", "sell", "unknown"
std::string_view aggressor_name(Aggressor side);
// 'b', 's', 'u': one character a print in flow-update's `sides`.
char aggressor_code(Aggressor side);

class AggressorRule {
 public:
  // The side of a print at `price` with these best prices; remembers the
  // print for the tick rule. A price that is not a finite number is unknown
  // and leaves the tick rule's memory alone.
  Aggressor classify(double price, std::optional<double> best_bid, std::optional<double> best_ask);
  void reset() { *this = AggressorRule{}; }

  // The tick rule's memory, to carry it over (a recording's checkpoint).
  std::optional<double> last_price() const { return last_price_; }
  Aggressor last_side() const { return last_side_; }
  void restore(std::optional<double> last_price, Aggressor last_side) {
    last_price_ = last_price;
    last_side_ = last_side;
  }

 private:
  std::optional<double> last_price_;
  Aggressor last_side_ = Aggressor::Unknown;
};

// The size from which a print is big, as the page's tape marks it: a fixed
// size when one is set, else the 95th percentile (nearest rank) of the last
// 500 print sizes, which the print must also exceed the median of (a tape of
// equal sizes has no big print); no automatic threshold before 20 prints.
class BigPrintRule {
 public:
  static constexpr std::size_t kWindow = 500;
  static constexpr std::size_t kMinSample = 20;

  // Whether a print of `size` is big against the prints noted so far.
  bool is_big(int64_t size, uint64_t fixed_size) const;
  // The threshold in force (nothing while there is none).
  std::optional<int64_t> threshold(uint64_t fixed_size) const;
  void note(int64_t size);
  void reset() { *this = BigPrintRule{}; }
  // The sizes in the window, oldest first; noting them into a fresh rule
  // gives one that judges every later print the same.
  std::vector<int64_t> window() const;

 private:
  // The nearest-rank size at rank `rank` (1-based) of the window.
  int64_t at_rank(std::size_t rank) const;

  std::vector<int64_t> recent_ = std::vector<int64_t>(kWindow);  // a ring, arrival order
  // The same sizes as (size, how many) ascending: prints come in a few
  // distinct sizes, so a print costs a short search and no move of the
  // window (a sorted array of 500 sizes cost ~100 ns a print in moves).
  std::vector<std::pair<int64_t, std::size_t>> counts_;
  std::size_t count_ = 0;
  std::size_t next_ = 0;
};

// One price of the traded-volume profile. `total` holds every print's size
// at the price, buy, sell and unknown.
struct ProfileLevel {
  double price = 0.0;
  int64_t buy = 0;
  int64_t sell = 0;
  int64_t total = 0;
  bool operator==(const ProfileLevel&) const = default;
};

// One cell of a footprint bar: the volume that hit the bid (sell aggressor)
// and lifted the ask (buy aggressor) at the price, and all of it.
struct FootprintCell {
  double price = 0.0;
  int64_t bid = 0;
  int64_t ask = 0;
  int64_t total = 0;
  bool operator==(const FootprintCell&) const = default;
};

struct ValueArea {
  double poc = 0.0;
  double vah = 0.0;
  double val = 0.0;
  bool operator==(const ValueArea&) const = default;
};

// The bar of a footprint as a flow update carries it: its cells changed
// since the last update (absolute figures), and the bar's own totals.
struct FootprintBarUpdate {
  int64_t start_ms = 0;
  int64_t delta = 0;  // ask volume minus bid volume
  int64_t total = 0;
  std::optional<double> poc;
  std::vector<FootprintCell> cells;
  bool operator==(const FootprintBarUpdate&) const = default;
};

// Pulling (negative) and stacking (positive) at one ladder price: the change
// of resting size over the window, plus what traded there in the window.
// Nothing when the price was outside the ladder the window starts with.
struct PullStack {
  double price = 0.0;
  std::optional<int64_t> net;
  bool operator==(const PullStack&) const = default;
};

struct FlowUpdate {
  int64_t time_ms = 0;
  bool reset = false;  // the receiver drops its profile and bars first
  std::string sides;   // one aggressor_code per print since the last update, in order
  int64_t cvd = 0;
  int64_t cvd_big = 0;
  std::optional<int64_t> big_size;  // the size filter in force
  int64_t buy_volume = 0;
  int64_t sell_volume = 0;
  int64_t volume = 0;
  std::optional<ValueArea> value_area;
  std::vector<ProfileLevel> profile;  // changed levels, by price, at most kProfileCap
  bool profile_more = false;          // more changed levels follow in the next updates
  std::optional<FootprintBarUpdate> bar;
  // A snapshot's bars before `bar`, oldest first, whole (at most kPastBars).
  std::vector<FootprintBarUpdate> past_bars;
  // Ladder prices, best first, when their figures changed.
  std::optional<std::vector<PullStack>> bid_pull_stack;
  std::optional<std::vector<PullStack>> ask_pull_stack;
};

// A ladder as the flow sees it: the prices and total sizes of each side,
// best first (the depth-update's levels).
struct FlowLadder {
  std::vector<std::pair<double, int64_t>> bids;
  std::vector<std::pair<double, int64_t>> asks;
  bool operator==(const FlowLadder&) const = default;
};

class FlowEngine {
 public:
  // Footprint bars are 15 s long; 1 and 5 minute bars are whole runs of them.
  static constexpr int64_t kBarMs = 15'000;
  // Profile levels and bar cells one update carries at most: a session of a
  // $10 range at a cent holds 1,000 levels, ~30 bytes each in the event.
  static constexpr std::size_t kProfileCap = 256;
  static constexpr std::size_t kCellCap = 256;
  static constexpr int64_t kTickMs = 100;
  // Finished bars kept for a snapshot (a seek's view): an hour of 15 s bars,
  // twelve 5 minute ones.
  static constexpr std::size_t kPastBars = 240;

  explicit FlowEngine(int pull_stack_seconds = 10);

  // The size filter of the second delta: `min_size` when non-zero, else the
  // big-print rule with the tape's fixed size (0: automatic).
  void set_size_filter(uint64_t min_size, uint64_t big_print_size);
  // The book's best prices now; prints are classified against them.
  void set_best(std::optional<double> bid, std::optional<double> ask);
  // One print; returns its side. A size of zero or less, or a price that is
  // not a finite number, adds no volume.
  Aggressor on_print(double price, int64_t size);
  // The 100 ms tick at market time `time_ms`: `ladder` is the ladder shown
  // now, or null when it has not changed since the last tick. Returns the
  // update when anything changed since the last one.
  std::optional<FlowUpdate> tick(int64_t time_ms, const FlowLadder* ladder);
  // Everything as of now, in an update with `reset` set (the first
  // kProfileCap levels; the rest follow in the next ticks' updates).
  FlowUpdate snapshot(int64_t time_ms);
  // A new session: nothing traded.
  void reset();

  // What a recording's checkpoint keeps to resume the session's flow at it:
  // the whole session's figures and the bar prints go into, not the
  // pulling/stacking window (a seek's pre-roll refills it) nor what the next
  // update would carry (a seek ends with a snapshot).
  struct Carried {
    std::optional<double> last_price;  // the tick rule's memory
    Aggressor last_side = Aggressor::Unknown;
    std::vector<int64_t> recent_sizes;  // the big-print window, oldest first
    int64_t cvd = 0;
    int64_t cvd_big = 0;  // under the filter the carrier used
    int64_t buy_volume = 0;
    int64_t sell_volume = 0;
    int64_t volume = 0;
    std::vector<ProfileLevel> profile;  // by price, ascending
    std::optional<int64_t> bar_start_ms;
    int64_t bar_delta = 0;
    int64_t bar_total = 0;
    std::vector<FootprintCell> bar_cells;  // by price, ascending
    std::vector<FootprintBarUpdate> past_bars;  // finished bars, oldest first, cells ascending
    bool operator==(const Carried&) const = default;
  };
  Carried carried() const;
  // Resumes at `c`, keeping this engine's size filter and window length,
  // with `cvd_big` as the filtered delta (the carrier's filter may differ).
  void resume(const Carried& c, int64_t cvd_big);
  uint64_t min_size() const { return min_size_; }
  uint64_t big_print_size() const { return big_print_size_; }

  int64_t cvd() const { return cvd_; }
  int64_t cvd_big() const { return cvd_big_; }
  int64_t buy_volume() const { return buy_volume_; }
  int64_t sell_volume() const { return sell_volume_; }
  int64_t volume() const { return volume_; }
  std::optional<ValueArea> value_area() const;
  // The profile by level key.
  const std::map<int64_t, ProfileLevel>& profile() const { return profile_; }
  // The bar prints now go into, and its cells by level key.
  std::optional<int64_t> bar_start() const { return bar_start_; }
  const std::map<int64_t, FootprintCell>& bar_cells() const { return bar_cells_; }

 private:
  struct Slot {
    std::vector<std::pair<int64_t, int64_t>> bids;  // (key, size), ascending key
    std::vector<std::pair<int64_t, int64_t>> asks;
    std::vector<std::pair<int64_t, int64_t>> traded;  // (key, size) of this tick's prints
  };

  void take_dirty_profile(FlowUpdate& out);
  void fill_totals(FlowUpdate& out) const;
  std::optional<FootprintBarUpdate> take_bar(bool all);
  std::vector<PullStack> pull_stack(const std::vector<std::pair<double, int64_t>>& now,
                                    const std::vector<std::pair<int64_t, int64_t>>& then) const;

  int pull_stack_seconds_;
  std::size_t window_ticks_;
  uint64_t min_size_ = 0;
  uint64_t big_print_size_ = 0;
  std::optional<double> best_bid_;
  std::optional<double> best_ask_;
  AggressorRule rule_;
  BigPrintRule big_;

  int64_t cvd_ = 0;
  int64_t cvd_big_ = 0;
  int64_t buy_volume_ = 0;
  int64_t sell_volume_ = 0;
  int64_t volume_ = 0;
  std::string sides_;
  bool reset_pending_ = false;

  std::map<int64_t, ProfileLevel> profile_;
  std::vector<int64_t> profile_dirty_;  // keys of changed levels (repeats are merged at the tick)
  std::optional<int64_t> poc_key_;
  // The value area as last computed, and whether prints came since.
  mutable std::optional<ValueArea> va_;
  mutable bool va_stale_ = false;

  std::optional<int64_t> bar_start_;
  std::map<int64_t, FootprintCell> bar_cells_;
  std::vector<int64_t> bar_dirty_;  // the same for the bar's cells
  int64_t bar_delta_ = 0;
  int64_t bar_total_ = 0;
  std::optional<int64_t> bar_poc_key_;
  std::deque<FootprintBarUpdate> past_bars_;  // finished bars with prints, oldest first

  FlowLadder ladder_;
  std::deque<Slot> window_;
  std::vector<std::pair<int64_t, int64_t>> tick_traded_;
  std::unordered_map<int64_t, int64_t> window_traded_;
  std::vector<PullStack> sent_bid_ps_;
  std::vector<PullStack> sent_ask_ps_;
};

}  // namespace kestrix
