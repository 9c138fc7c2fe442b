#include "book.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "log.hpp"

namespace kestrix {

int64_t level_key(double price) {
  // std::round rounds halves away from zero; the range checks give the
  // saturating conversion that a plain cast (undefined out of range) lacks.
  const double scaled = std::round(price * 10000.0);
  if (std::isnan(scaled)) return 0;
  constexpr double kTwo63 = 9223372036854775808.0;
  if (scaled >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (scaled < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(scaled);
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

L2Book::L2Book(std::string symbol_, Clock::time_point now) : symbol(std::move(symbol_)), last_update(now) {}

void L2Book::apply_update(const DepthUpdate& update, Clock::time_point now) {
  Side& side = update.side == DepthSide::Bid ? bids : asks;
  const bool stores = update.operation != DepthOperation::Delete && update.size != 0;
  if (stores && side.size() >= kMaxSideEntries && !side.contains(update.position)) [[unlikely]] {
    if (dropped_updates++ == 0 && warn_on_drop) {
      log::warn(log::kBook, "L2 book for {}: {} side holds {} entries, updates for new positions dropped", symbol,
                update.side == DepthSide::Bid ? "bid" : "ask", side.size());
    }
    last_update = now;
    ++update_count;
    return;
  }
  ensure_index(update.side);
  Levels& levels = levels_of(update.side);
  std::size_t& indexed = update.side == DepthSide::Bid ? bid_indexed_ : ask_indexed_;
  // Epoch bookkeeping only matters after a reconnect: one comparison and one
  // size check otherwise.
  const bool epochs = update.epoch != epoch || !carried_bids.empty() || !carried_asks.empty();
  if (epochs) [[unlikely]] {
    note_epoch(update, stores);
  }
  if (stores) {
    // One lookup; a replaced entry keeps its string buffer (venue names are
    // short, but a reused buffer never allocates whatever their length).
    auto [it, inserted] = side.try_emplace(update.position);
    BookEntry& entry = it->second;
    const int64_t key = level_key(update.price);
    if (inserted) {
      index_add(levels, key, update.position);
      ++indexed;
    } else if (const int64_t old = level_key(entry.price); old != key) {
      index_remove(levels, old, update.position);
      index_add(levels, key, update.position);
    }
    entry.exchange.assign(update.exchange);
    entry.price = update.price;
    entry.size = update.size;
  } else if (const auto it = side.find(update.position); it != side.end()) {
    remove_entry(update.side, it);
  }
  last_update = now;
  ++update_count;
}

const L2Book::Levels& L2Book::levels_of(DepthSide side) const {
  ensure_index(side);
  return side == DepthSide::Bid ? bid_levels_ : ask_levels_;
}

void L2Book::index_add(Levels& levels, int64_t key, int32_t position) {
  auto& positions = levels[key];
  positions.insert(std::lower_bound(positions.begin(), positions.end(), position), position);
}

void L2Book::index_remove(Levels& levels, int64_t key, int32_t position) {
  const auto level = levels.find(key);
  if (level == levels.end()) return;
  auto& positions = level->second;
  const auto at = std::lower_bound(positions.begin(), positions.end(), position);
  if (at != positions.end() && *at == position) positions.erase(at);
  if (positions.empty()) levels.erase(level);
}

void L2Book::remove_entry(DepthSide side_id, Side::iterator it) {
  Side& side = side_id == DepthSide::Bid ? bids : asks;
  index_remove(levels_of(side_id), level_key(it->second.price), it->first);
  --(side_id == DepthSide::Bid ? bid_indexed_ : ask_indexed_);
  (side_id == DepthSide::Bid ? carried_bids : carried_asks).erase(it->first);
  side.erase(it);
}

void L2Book::ensure_index(DepthSide side_id) const {
  const Side& side = side_id == DepthSide::Bid ? bids : asks;
  std::size_t& indexed = side_id == DepthSide::Bid ? bid_indexed_ : ask_indexed_;
  if (indexed == side.size()) [[likely]] return;
  Levels& levels = side_id == DepthSide::Bid ? bid_levels_ : ask_levels_;
  levels.clear();
  for (const auto& [position, entry] : side) levels[level_key(entry.price)].push_back(position);
  for (auto& [key, positions] : levels) std::sort(positions.begin(), positions.end());
  indexed = side.size();
}

void L2Book::rebuild_levels() {
  bid_indexed_ = bids.size() + 1;
  ask_indexed_ = asks.size() + 1;
  ensure_index(DepthSide::Bid);
  ensure_index(DepthSide::Ask);
}

std::optional<double> L2Book::live_best(DepthSide side_id) const {
  const Side& side = side_id == DepthSide::Bid ? bids : asks;
  const Carried& carried = side_id == DepthSide::Bid ? carried_bids : carried_asks;
  const Levels& levels = levels_of(side_id);
  const bool bid = side_id == DepthSide::Bid;
  std::optional<double> best;
  const auto visit = [&](const std::vector<int32_t>& positions) {
    for (const int32_t position : positions) {
      if (carried.contains(position)) continue;
      const double p = side.at(position).price;
      if (std::isnan(p)) continue;
      if (!best || (bid ? p > *best : p < *best)) best = p;
    }
    return best.has_value();
  };
  if (bid) {
    for (auto it = levels.rbegin(); it != levels.rend(); ++it)
      if (visit(it->second)) break;
  } else {
    for (auto it = levels.begin(); it != levels.end(); ++it)
      if (visit(it->second)) break;
  }
  return best;
}

void L2Book::note_epoch(const DepthUpdate& update, bool stored) {
  if (update.epoch > epoch) begin_epoch(update.epoch);
  Carried& carried = update.side == DepthSide::Bid ? carried_bids : carried_asks;
  if (stored && update.epoch < epoch) {
    // Still queued from the previous transport connection when the new one
    // came up: written, but carried over all the same.
    carried[update.position] = update.epoch;
  } else {
    carried.erase(update.position);
  }
}

void L2Book::begin_epoch(uint32_t new_epoch) {
  if (new_epoch <= epoch) return;
  for (auto [side, carried] : {std::pair{&bids, &carried_bids}, std::pair{&asks, &carried_asks}}) {
    for (const auto& [position, entry] : *side) carried->try_emplace(position, epoch);
  }
  epoch = new_epoch;
}

std::optional<uint32_t> L2Book::entry_epoch(DepthSide side_id, int32_t position) const {
  const Side& side = side_id == DepthSide::Bid ? bids : asks;
  if (!side.contains(position)) return std::nullopt;
  const Carried& carried = side_id == DepthSide::Bid ? carried_bids : carried_asks;
  const auto it = carried.find(position);
  return it == carried.end() ? epoch : it->second;
}

std::size_t L2Book::carried_count() const {
  // Counted against the entries, so that a position removed by other means
  // than an update is not counted.
  std::size_t n = 0;
  for (const auto& [position, e] : carried_bids) n += bids.contains(position);
  for (const auto& [position, e] : carried_asks) n += asks.contains(position);
  return n;
}

std::size_t L2Book::drop_carried() {
  std::size_t removed = 0;
  for (const DepthSide side_id : {DepthSide::Bid, DepthSide::Ask}) {
    Side& side = side_id == DepthSide::Bid ? bids : asks;
    Carried& carried = side_id == DepthSide::Bid ? carried_bids : carried_asks;
    ensure_index(side_id);
    const Carried positions = std::move(carried);
    carried.clear();
    for (const auto& [position, e] : positions) {
      if (const auto it = side.find(position); it != side.end()) {
        remove_entry(side_id, it);
        ++removed;
      }
    }
  }
  return removed;
}

namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

struct LevelInfo {
  double price;        // price of the first entry seen at this key
  int64_t total_size;  // saturating sum of the entries' sizes
  uint32_t count;      // number of entries
};

struct Slot {
  int64_t key;
  uint32_t level;  // kNone when the slot is empty
};

// Working memory of aggregate, kept per thread so that a steady ladder is
// built without growing any of these buffers again.
struct Scratch {
  std::vector<const BookEntry*> entries;  // in visiting order
  std::vector<uint32_t> level_of;         // level index of each entry
  std::vector<Slot> table;                // open addressing: key -> level index
  std::vector<LevelInfo> levels;          // in order of first appearance
  std::vector<uint32_t> order;            // level indices, best first
  std::vector<uint32_t> out_index;        // per level: its place in the result, or kNone
  std::vector<uint32_t> offsets;          // per kept level: start of its entries in `grouped`
  std::vector<uint32_t> cursor;           // fill position per kept level
  std::vector<uint32_t> grouped;          // entry indices of kept levels, grouped by level
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

inline std::size_t slot_of(int64_t key, unsigned shift) {
  return static_cast<std::size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> shift);
}

// Level order: better prices first (higher for Descending, lower for
// Ascending), NaN after every number, ties by first appearance. This is a
// strict total order, so a plain (partial) sort is as stable as a stable sort.
struct LevelBefore {
  const std::vector<LevelInfo>* levels;
  bool descending;
  bool operator()(uint32_t a, uint32_t b) const {
    const double pa = (*levels)[a].price;
    const double pb = (*levels)[b].price;
    const bool na = std::isnan(pa);
    const bool nb = std::isnan(pb);
    if (na || nb) {
      if (na && nb) return a < b;
      return nb;
    }
    if (pa != pb) return descending ? pa > pb : pa < pb;
    return a < b;
  }
};

}  // namespace

std::vector<AggregatedLevel> L2Book::aggregate(const Side& side, std::size_t depth, SortOrder order) {
  std::vector<AggregatedLevel> result;
  depth = std::min(depth, kMaxLadderLevels);
  if (depth == 0 || side.empty()) return result;

  Scratch& s = scratch();
  const std::size_t n = side.size();

  // Hash table of at least twice the entry count, a power of two.
  unsigned bits = 4;
  while ((std::size_t{1} << bits) < 2 * n) ++bits;
  const std::size_t mask = (std::size_t{1} << bits) - 1;
  const unsigned shift = 64 - bits;
  s.table.assign(mask + 1, Slot{0, kNone});

  s.entries.clear();
  s.level_of.clear();
  s.levels.clear();
  s.entries.reserve(n);
  s.level_of.reserve(n);
  s.levels.reserve(n);

  // 1-3: group the entries by level key in visiting order.
  for (const auto& [position, entry] : side) {
    const int64_t key = level_key(entry.price);
    std::size_t i = slot_of(key, shift);
    while (s.table[i].level != kNone && s.table[i].key != key) i = (i + 1) & mask;
    Slot& slot = s.table[i];
    if (slot.level == kNone) {
      slot.key = key;
      slot.level = static_cast<uint32_t>(s.levels.size());
      s.levels.push_back(LevelInfo{entry.price, 0, 0});
    }
    LevelInfo& level = s.levels[slot.level];
    level.total_size = saturating_add(level.total_size, entry.size);
    ++level.count;
    s.entries.push_back(&entry);
    s.level_of.push_back(slot.level);
  }

  // 5-6: order the levels and keep the best `depth` of them.
  const std::size_t level_count = s.levels.size();
  const std::size_t kept = std::min(depth, level_count);
  s.order.resize(level_count);
  for (uint32_t i = 0; i < level_count; ++i) s.order[i] = i;
  const LevelBefore before{&s.levels, order == SortOrder::Descending};
  if (kept < level_count) {
    std::partial_sort(s.order.begin(), s.order.begin() + static_cast<std::ptrdiff_t>(kept), s.order.end(),
                      before);
  } else {
    std::sort(s.order.begin(), s.order.end(), before);
  }

  // Venue lists only for the kept levels: group their entries in visiting order.
  s.out_index.assign(level_count, kNone);
  s.offsets.resize(kept + 1);
  uint32_t running = 0;
  for (uint32_t k = 0; k < kept; ++k) {
    s.out_index[s.order[k]] = k;
    s.offsets[k] = running;
    running += s.levels[s.order[k]].count;
  }
  s.offsets[kept] = running;
  s.grouped.resize(running);
  s.cursor.assign(s.offsets.begin(), s.offsets.begin() + static_cast<std::ptrdiff_t>(kept));
  for (uint32_t e = 0; e < n; ++e) {
    const uint32_t k = s.out_index[s.level_of[e]];
    if (k != kNone) s.grouped[s.cursor[k]++] = e;
  }

  result.reserve(kept);
  for (uint32_t k = 0; k < kept; ++k) {
    const LevelInfo& info = s.levels[s.order[k]];
    auto first = s.grouped.begin() + s.offsets[k];
    auto last = s.grouped.begin() + s.offsets[k + 1];
    // 4: largest size first; equal sizes keep their visiting order.
    std::sort(first, last, [&](uint32_t a, uint32_t b) {
      const int64_t sa = s.entries[a]->size;
      const int64_t sb = s.entries[b]->size;
      return sa != sb ? sa > sb : a < b;
    });
    AggregatedLevel& level = result.emplace_back();
    level.price = info.price;
    level.total_size = info.total_size;
    level.exchanges.reserve(info.count);
    for (auto it = first; it != last; ++it) {
      const BookEntry* entry = s.entries[*it];
      level.exchanges.emplace_back(entry->exchange, entry->size);
    }
  }
  return result;
}

namespace {

// The best price among one level's entries (they share a key but may differ
// below it); NaN prices skipped.
template <class Better>
std::optional<double> best_of(const L2Book::Side& side, const std::vector<int32_t>& positions, Better better) {
  std::optional<double> best;
  for (const int32_t position : positions) {
    const double p = side.at(position).price;
    if (std::isnan(p)) continue;
    if (!best || better(p, *best)) best = p;
  }
  return best;
}

}  // namespace

std::optional<double> L2Book::best_of_side(DepthSide side_id) const {
  const bool bid = side_id == DepthSide::Bid;
  const Side& side = bid ? bids : asks;
  const Carried& carried = bid ? carried_bids : carried_asks;
  // A carried-over entry beyond the other side's live best cannot be current.
  std::optional<double> limit;
  if (!carried.empty()) limit = live_best(bid ? DepthSide::Ask : DepthSide::Bid);
  const auto visit = [&](const std::vector<int32_t>& positions) {
    std::optional<double> best;
    for (const int32_t position : positions) {
      const double p = side.at(position).price;
      if (std::isnan(p)) continue;
      if (limit && (bid ? p > *limit : p < *limit) && carried.contains(position)) continue;
      if (!best || (bid ? p > *best : p < *best)) best = p;
    }
    return best;
  };
  const Levels& levels = levels_of(side_id);
  if (bid) {
    for (auto it = levels.rbegin(); it != levels.rend(); ++it)
      if (auto best = visit(it->second)) return best;
  } else {
    for (auto it = levels.begin(); it != levels.end(); ++it)
      if (auto best = visit(it->second)) return best;
  }
  return std::nullopt;
}

std::optional<double> L2Book::best_bid() const { return best_of_side(DepthSide::Bid); }

std::optional<double> L2Book::best_ask() const { return best_of_side(DepthSide::Ask); }

template <class Take>
void L2Book::visit_levels(DepthSide side_id, std::size_t depth, Take take) const {
  depth = std::min(depth, kMaxLadderLevels);
  const Levels& levels = levels_of(side_id);
  if (depth == 0 || levels.empty()) return;
  const Side& side = side_id == DepthSide::Bid ? bids : asks;
  // A level's price is that of its first entry in position order; the level
  // of key 0 may so have a NaN price, and NaN levels come after every number.
  const std::vector<int32_t>* nan_level = nullptr;
  std::size_t taken = 0;
  const auto visit = [&](const std::vector<int32_t>& positions) {
    if (std::isnan(side.at(positions.front()).price)) {
      nan_level = &positions;
      return;
    }
    take(positions);
    ++taken;
  };
  if (side_id == DepthSide::Bid) {
    for (auto it = levels.rbegin(); it != levels.rend() && taken < depth; ++it) visit(it->second);
  } else {
    for (auto it = levels.begin(); it != levels.end() && taken < depth; ++it) visit(it->second);
  }
  if (nan_level && taken < depth) take(*nan_level);
}

std::vector<AggregatedLevel> L2Book::ladder(DepthSide side_id, std::size_t depth) const {
  std::vector<AggregatedLevel> result;
  const Side& side = side_id == DepthSide::Bid ? bids : asks;
  visit_levels(side_id, depth, [&](const std::vector<int32_t>& positions) {
    AggregatedLevel& level = result.emplace_back();
    level.price = side.at(positions.front()).price;
    level.exchanges.reserve(positions.size());
    for (const int32_t position : positions) {
      const BookEntry& e = side.at(position);
      level.total_size = saturating_add(level.total_size, e.size);
      level.exchanges.emplace_back(e.exchange, e.size);
    }
    // Largest size first; equal sizes keep their visiting (position) order.
    std::stable_sort(level.exchanges.begin(), level.exchanges.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
  });
  return result;
}

void L2Book::level_totals(DepthSide side_id, std::size_t depth, std::vector<double>& prices,
                          std::vector<int64_t>& totals) const {
  const Side& side = side_id == DepthSide::Bid ? bids : asks;
  visit_levels(side_id, depth, [&](const std::vector<int32_t>& positions) {
    int64_t total = 0;
    for (const int32_t position : positions) total = saturating_add(total, side.at(position).size);
    prices.push_back(side.at(positions.front()).price);
    totals.push_back(total);
  });
}

}  // namespace kestrix
