#pragma once
// Per-venue depth book keyed by position, and its aggregation into a price ladder.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "coarse_clock.hpp"

namespace kestrix {

enum class DepthSide : uint8_t { Bid = 0, Ask = 1 };
enum class DepthOperation : uint8_t { Insert = 0, Update = 1, Delete = 2 };

struct DepthUpdate {
  std::string exchange;
  double price = 0.0;
  int64_t size = 0;
  int32_t position = 0;
  DepthSide side = DepthSide::Bid;
  DepthOperation operation = DepthOperation::Insert;
  // The transport connection the update came in on (see FeedMonitor): 0 for
  // the first of a relay connection, one more after each reconnect. Travels
  // beside the row; the book keeps it per entry to tell carried-over entries.
  uint32_t epoch = 0;
  bool operator==(const DepthUpdate&) const = default;
};

struct BookEntry {
  std::string exchange;
  double price = 0.0;
  int64_t size = 0;
  bool operator==(const BookEntry&) const = default;
};

// One price level of a ladder: its price, the sum of its entries' sizes, and one
// (venue, size) pair per entry, largest size first.
struct AggregatedLevel {
  double price = 0.0;
  int64_t total_size = 0;
  std::vector<std::pair<std::string, int64_t>> exchanges;
  bool operator==(const AggregatedLevel&) const = default;
};

enum class SortOrder { Descending, Ascending };

// The level key of a price: price * 10000 rounded half away from zero, saturated
// to the int64 range; NaN gives 0. Prices with the same key share a level.
int64_t level_key(double price);

// Adds without overflowing: sums past the int64 range stay at its nearest end.
int64_t saturating_add(int64_t a, int64_t b);

class L2Book {
 public:
  using Side = std::unordered_map<int32_t, BookEntry>;
  using Clock = std::chrono::steady_clock;

  // Entries one side may hold. A real book has a few hundred rows a side; the
  // cap only stops a relay that sends ever new positions, which cost ~190 bytes
  // each and a pass per ladder: 100,000 a side is ~19 MB and a few ms a tick.
  // Beyond it an update for a new position is dropped (replacing and removing
  // entries go on), with one WARN line per book.
  static constexpr std::size_t kMaxSideEntries = 100'000;

  // Levels a ladder holds at most, whatever depth is asked for (the page shows
  // at most 50): a depth of 2^64 - 1 would otherwise send every level of the
  // book ten times a second.
  static constexpr std::size_t kMaxLadderLevels = 1'000;

  // `now` is last_update until the first update.
  explicit L2Book(std::string symbol = {}, Clock::time_point now = coarse_clock_now());

  // Stores (Insert/Update with a non-zero size) or removes (Delete, or size 0)
  // the entry at the update's position; always counts the update and sets
  // last_update to `now` (the caller's clock: see update_time). A new position
  // on a side that holds kMaxSideEntries is dropped.
  void apply_update(const DepthUpdate& update, Clock::time_point now);
  // The same at coarse_clock_now(), for tests and tools.
  void apply_update(const DepthUpdate& update) { apply_update(update, coarse_clock_now()); }

  // The ladder of one side, as aggregate(side, depth, order) gives it with the
  // entries visited in position order, read from the book's level index: it
  // costs by the levels it returns, not by the entries the side holds (a side
  // at the 100,000-entry cap took a few ms a tick to aggregate).
  std::vector<AggregatedLevel> ladder(DepthSide side, std::size_t depth) const;
  // The same levels' prices and totals only (no venue lists): what a heatmap
  // column takes, 200 levels a side ten times a second.
  void level_totals(DepthSide side, std::size_t depth, std::vector<double>& prices,
                    std::vector<int64_t>& totals) const;

  // The level index must be rebuilt after `bids` or `asks` were written other
  // than through apply_update (a checkpoint read fills them directly). A side
  // whose entry count differs from its index is rebuilt on its next read.
  void rebuild_levels();

  // Levels of one side, best first, at most `depth` (and kMaxLadderLevels) long. Descending for bids,
  // ascending for asks. Levels whose price is NaN come after every number in
  // both directions; equal prices keep the order in which their levels were
  // first seen. A level's total saturates at the int64 range instead of
  // overflowing.
  static std::vector<AggregatedLevel> aggregate(const Side& side, std::size_t depth, SortOrder order);

  // Highest bid / lowest ask price among the raw entries; NaN prices are
  // skipped, so a side holding only NaN prices has no best price. Read from
  // the level index: the best levels only.
  //
  // An entry carried over from an earlier connection that crosses the live
  // book (a carried bid above the best ask of the current epoch, a carried
  // ask below its best bid) is skipped: it cannot be current (the venue
  // would have traded through it), and it set the best price, the spread,
  // the statistics' best bid and the heatmap's best lines from a quote
  // nobody makes (a footer of "Spread: $-0.0100" after a reconnect). It stays
  // in the book and its ladder, marked as carried, until updates replace it
  // or it is cleared by hand: a book never loses an entry by a reconnect.
  std::optional<double> best_bid() const;
  std::optional<double> best_ask() const;

  // The clock of last_update (coarse_clock_now).
  static Clock::time_point update_time() { return coarse_clock_now(); }

  std::string symbol;
  Clock::time_point last_update;
  Side bids;
  Side asks;
  uint64_t update_count = 0;
  // Updates dropped because their side was full (the first one is logged).
  uint64_t dropped_updates = 0;
  // Whether that first drop writes its WARN line. A shadow book kept beside
  // the live one (the recorder's) turns it off, so the line stays one per
  // connection.
  bool warn_on_drop = true;

  // ---- connection epochs ----
  // `epoch` is the transport connection whose updates the book now takes.
  // An entry last written under an earlier epoch is carried over from before
  // a reconnect; the carried maps hold those entries' positions with the
  // epoch that wrote them (every other entry belongs to `epoch`). Kept apart
  // from the entries so that the book's own data and `aggregate` are
  // untouched, and empty (one size check per update) except after a
  // reconnect, until the carried entries are rewritten or removed.
  using Carried = std::unordered_map<int32_t, uint32_t>;

  // A newer epoch begins: every entry held now is carried over.
  void begin_epoch(uint32_t new_epoch);
  // The epoch that last wrote the entry at `position`, or nothing when there is none.
  std::optional<uint32_t> entry_epoch(DepthSide side, int32_t position) const;
  // Entries carried over from an earlier epoch.
  std::size_t carried_count() const;
  // Removes the carried-over entries, leaving only what the current epoch
  // wrote; returns how many were removed. Not an update: update_count stays.
  std::size_t drop_carried();

  uint32_t epoch = 0;
  Carried carried_bids;
  Carried carried_asks;

 private:
  // Positions of one side's entries by level key, each list ascending.
  using Levels = std::map<int64_t, std::vector<int32_t>>;

  void note_epoch(const DepthUpdate& update, bool stored);
  Levels& levels_of(DepthSide side) { return side == DepthSide::Bid ? bid_levels_ : ask_levels_; }
  const Levels& levels_of(DepthSide side) const;
  void index_add(Levels& levels, int64_t key, int32_t position);
  void index_remove(Levels& levels, int64_t key, int32_t position);
  // Removes the entry at `position` (which holds one) from a side and its index.
  void remove_entry(DepthSide side, Side::iterator it);
  // The best price of `side` among entries of the current epoch.
  std::optional<double> live_best(DepthSide side) const;
  std::optional<double> best_of_side(DepthSide side) const;
  // Calls `take(positions)` for the best `depth` levels of `side` in ladder
  // order (a level of NaN price last).
  template <class Take>
  void visit_levels(DepthSide side, std::size_t depth, Take take) const;

  mutable Levels bid_levels_;
  mutable Levels ask_levels_;
  mutable std::size_t bid_indexed_ = 0;  // entries in bid_levels_
  mutable std::size_t ask_indexed_ = 0;
  void ensure_index(DepthSide side) const;
};

}  // namespace kestrix
