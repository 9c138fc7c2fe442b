/*
 * Turns prints and ladder snapshots into order-flow figures: each print's aggressor side, running
 * delta, a volume profile with its value area, footprint bars, and the size pulled or stacked at
 * each price. on_print() judges a print against the quotes last given to set_best(), adds it to
 * the sums and marks the touched price keys dirty. tick() pushes the ladder into a sliding window
 * and sends what changed since the last tick, while snapshot() starts a reader over from the full
 * state. carried() and resume() move the sums to another engine, without the ladder window.
 */
#include "flow.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrix {

namespace {

// Rounds down for negative numbers too: floor_div(-1, 1000) is -1 where plain division gives 0.
// tick() needs this so that a bar never starts after the time it holds.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The side a key falls on when it is missing from a ladder snapshot:
// nothing rested there (0) when it lies between the snapshot's ends, unknown
// outside them (the ladder was cut there).
std::optional<int64_t> size_then(const std::vector<std::pair<int64_t, int64_t>>& then, int64_t key) {
  if (then.empty() || key < then.front().first || key > then.back().first) return std::nullopt;
  // Pairing the key with the smallest int64 makes the search land on the first entry of that key,
  // whatever its size.
  const auto it = std::lower_bound(then.begin(), then.end(), std::pair<int64_t, int64_t>{key, std::numeric_limits<int64_t>::min()});
  if (it != then.end() && it->first == key) return it->second;
  return 0;
}

// Sorted by key because size_then() searches by halves and takes the first and last entries as the
// ladder's ends; bids may well arrive highest first. Prices that are not finite are left out,
// since level_key() would give NaN the key of price 0.
std::vector<std::pair<int64_t, int64_t>> keyed(const std::vector<std::pair<double, int64_t>>& side) {
  std::vector<std::pair<int64_t, int64_t>> out;
  out.reserve(side.size());
  for (const auto& [price, size] : side) {
    if (std::isfinite(price)) out.emplace_back(level_key(price), size);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void sort_unique(std::vector<int64_t>& keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

}  // namespace

std::string_view aggressor_name(Aggressor side) {
  switch (side) {
    case Aggressor::Buy: return "buy";
    case Aggressor::Sell: return "sell";
    default: return "unknown";
  }
}

char aggressor_code(Aggressor side) {
  switch (side) {
    case Aggressor::Buy: return 'b';
    case Aggressor::Sell: return 's';
    default: return 'u';
  }
}

// Tries the quotes first, then the direction of the price. With a bid of 100 and an ask of 101, a
// print at 101 is a Buy; a next one at 100.5 lies between them and below 101, so it is a Sell, and
// another at 100.5 repeats Sell. A price that is not finite returns early and leaves the
// remembered print alone.
Aggressor AggressorRule::classify(double price, std::optional<double> best_bid, std::optional<double> best_ask) {
  if (!std::isfinite(price)) return Aggressor::Unknown;
  Aggressor side = Aggressor::Unknown;
  bool quoted = false;
  // Equal quotes count as crossed as well: a print at that price would meet the ask test first and
  // come out as a Buy each time.
  const bool crossed = best_bid && best_ask && *best_bid >= *best_ask;
  if (!crossed) {
    if (best_ask && price >= *best_ask) {
      side = Aggressor::Buy;
      quoted = true;
    } else if (best_bid && price <= *best_bid) {
      side = Aggressor::Sell;
      quoted = true;
    }
  }
  if (!quoted && last_price_) {
    side = price > *last_price_ ? Aggressor::Buy : price < *last_price_ ? Aggressor::Sell : last_side_;
  }
  // Remembered for quoted prints too, so the next print inside the spread compares with the true
  // last price.
  last_price_ = price;
  last_side_ = side;
  return side;
}

// Gives the size at a rank counted from 1 in ascending order, from the (size, count) pairs in
// counts_. With counts 1:2, 5:1, 9:1 the four prints are 1, 1, 5, 9, so rank 2 gives 1 and rank 3
// gives 5. The window must hold at least one print.
int64_t BigPrintRule::at_rank(std::size_t rank) const {
  // From the nearer end: the 95th percentile is a few counts from the top.
  if (rank * 2 > count_) {
    // Holds the number of prints smaller than the size being visited; once that falls below the
    // rank, the rank lies within this size.
    std::size_t above = count_;
    for (auto it = counts_.rbegin(); it != counts_.rend(); ++it) {
      above -= it->second;
      if (above < rank) return it->first;
    }
  } else {
    std::size_t seen = 0;
    for (const auto& [size, n] : counts_) {
      seen += n;
      if (seen >= rank) return size;
    }
  }
  return counts_.front().first;
}

bool BigPrintRule::is_big(int64_t size, uint64_t fixed_size) const {
  // The sign is tested before the cast, because a negative size would turn into a huge unsigned
  // number and pass.
  if (fixed_size > 0) return size >= 0 && static_cast<uint64_t>(size) >= fixed_size;
  if (count_ < kMinSample) return false;
  const int64_t p95 = at_rank(static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(count_))));
  if (size < p95) return false;
  // The size must also beat the median. In a window of equal sizes the 95th percentile is that
  // same size, and without this test every ordinary print would be big.
  return size > at_rank(static_cast<std::size_t>(std::ceil(0.5 * static_cast<double>(count_))));
}

// The size to show as the limit. A fixed size past the int64 range is held at its end; the
// measured one is the 95th percentile alone, without the median test of is_big().
std::optional<int64_t> BigPrintRule::threshold(uint64_t fixed_size) const {
  if (fixed_size > 0) {
    return fixed_size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(fixed_size);
  }
  if (count_ < kMinSample) return std::nullopt;
  return at_rank(static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(count_))));
}

// Keeps the last kWindow sizes twice: in arrival order in the ring recent_, and sorted with counts
// in counts_. Both must change together, or the ranks no longer describe the window.
void BigPrintRule::note(int64_t size) {
  auto find = [this](int64_t s) {
    return std::lower_bound(counts_.begin(), counts_.end(), s,
                            [](const std::pair<int64_t, std::size_t>& c, int64_t v) { return c.first < v; });
  };
  // In a full window next_ points at the oldest print, which has to leave counts_ before its slot
  // is overwritten below. A size whose count falls to 0 is erased, so counts_ lists just the sizes
  // present.
  if (count_ == kWindow) {
    const auto it = find(recent_[next_]);
    if (--it->second == 0) counts_.erase(it);
    --count_;
  }
  // Searched only now, since the erase above may have moved the place.
  const auto it = find(size);
  if (it != counts_.end() && it->first == size) {
    ++it->second;
  } else {
    counts_.insert(it, {size, 1});
  }
  ++count_;
  recent_[next_] = size;
  next_ = (next_ + 1) % kWindow;
}

std::vector<int64_t> BigPrintRule::window() const {
  std::vector<int64_t> out;
  out.reserve(count_);
  // Oldest first: slot 0 until the ring is full, then next_. Feeding this order back through
  // note() rebuilds the same window, as resume() does.
  const std::size_t first = count_ < kWindow ? 0 : next_;
  for (std::size_t i = 0; i < count_; ++i) out.push_back(recent_[(first + i) % kWindow]);
  return out;
}

// The window is counted in ticks, not measured by time, so its length holds only if tick() runs
// every kTickMs. Zero or negative seconds are taken as one.
FlowEngine::FlowEngine(int pull_stack_seconds)
    : pull_stack_seconds_(pull_stack_seconds),
      window_ticks_(static_cast<std::size_t>(std::max(1, pull_stack_seconds)) * 1000 / kTickMs) {
  sides_.reserve(256);
}

// A min_size above 0 takes precedence over big_print_size. Prints already added to cvd_big_ are
// not judged again under the new filter.
void FlowEngine::set_size_filter(uint64_t min_size, uint64_t big_print_size) {
  min_size_ = min_size;
  big_print_size_ = big_print_size;
}

// Call this before the prints it applies to; the quotes stay in force until the next call, and an
// empty side means there is no quote there.
void FlowEngine::set_best(std::optional<double> bid, std::optional<double> ask) {
  best_bid_ = bid;
  best_ask_ = ask;
}

Aggressor FlowEngine::on_print(double price, int64_t size) {
  const Aggressor side = rule_.classify(price, best_bid_, best_ask_);
  // Every print adds one code, even one that counts for no volume below, so the codes line up with
  // the prints in order.
  sides_.push_back(aggressor_code(side));
  // The filter judges a print against the prints before it, as the tape does.
  const bool big = min_size_ > 0 ? size >= 0 && static_cast<uint64_t>(size) >= min_size_
                                 : big_.is_big(size, big_print_size_);
  // Noted even under a fixed filter, so the percentile has its sample ready when the filter is
  // taken off.
  big_.note(size);
  if (!(size > 0) || !std::isfinite(price)) return side;

  // A print of unknown side adds to the volume but not to the delta: buys of 5, sells of 3 and 2
  // unknown give a delta of 2 and a volume of 10.
  const int64_t signed_size = side == Aggressor::Buy ? size : side == Aggressor::Sell ? -size : 0;
  cvd_ = saturating_add(cvd_, signed_size);
  if (big) cvd_big_ = saturating_add(cvd_big_, signed_size);
  volume_ = saturating_add(volume_, size);
  if (side == Aggressor::Buy) buy_volume_ = saturating_add(buy_volume_, size);
  if (side == Aggressor::Sell) sell_volume_ = saturating_add(sell_volume_, size);

  const int64_t key = level_key(price);
  auto [level_it, new_level] = profile_.try_emplace(key);
  ProfileLevel& level = level_it->second;
  // Prices that round to one key share a level, which keeps the first price traded there. That
  // price gives the same key again, and resume() relies on this.
  if (new_level) level.price = price;
  level.total = saturating_add(level.total, size);
  if (side == Aggressor::Buy) level.buy = saturating_add(level.buy, size);
  if (side == Aggressor::Sell) level.sell = saturating_add(level.sell, size);
  // A key may be listed many times between ticks; sort_unique() thins the list when it is sent.
  profile_dirty_.push_back(key);
  // Volume at a price only grows, so the point of control changes only to
  // the level just traded: one comparison a print. Ties go to the lower price.
  if (!poc_key_ || key == *poc_key_) {
    poc_key_ = key;
  } else {
    const ProfileLevel& poc = profile_.at(*poc_key_);
    if (level.total > poc.total || (level.total == poc.total && key < *poc_key_)) poc_key_ = key;
  }
  va_stale_ = true;

  auto [cell_it, new_cell] = bar_cells_.try_emplace(key);
  FootprintCell& cell = cell_it->second;
  if (new_cell) cell.price = price;
  cell.total = saturating_add(cell.total, size);
  // A buyer takes the ask, so its size goes to the ask column, and a seller's to the bid column.
  // An unknown side shows only in the total.
  if (side == Aggressor::Buy) cell.ask = saturating_add(cell.ask, size);
  if (side == Aggressor::Sell) cell.bid = saturating_add(cell.bid, size);
  bar_delta_ = saturating_add(bar_delta_, signed_size);
  bar_total_ = saturating_add(bar_total_, size);
  bar_dirty_.push_back(key);
  if (!bar_poc_key_ || key == *bar_poc_key_) {
    bar_poc_key_ = key;
  } else {
    const FootprintCell& poc = bar_cells_.at(*bar_poc_key_);
    if (cell.total > poc.total || (cell.total == poc.total && key < *bar_poc_key_)) bar_poc_key_ = key;
  }

  // Kept in two forms: the list goes into the next slot of the window, so that tick() can later
  // subtract exactly these prints from the running sum in window_traded_.
  tick_traded_.emplace_back(key, size);
  window_traded_[key] += size;
  return side;
}

std::optional<ValueArea> FlowEngine::value_area() const {
  if (!poc_key_) return std::nullopt;
  if (!va_stale_) return va_;
  // From the point of control outwards, one level at a time to the side whose
  // next level traded more (both on a tie), until the range holds 70 % of the
  // volume. Integer arithmetic, so the range is exact: ~1 us for 200 levels,
  // once a tick and only after prints.
  const auto poc = profile_.find(*poc_key_);
  auto lo = poc, hi = poc;
  const int64_t total = volume_;  // every level's volume, counted as the prints came
  __int128 inside = poc->second.total;
  // The 70 % test is inside * 10 against total * 7, in 128 bits because either product can pass
  // the int64 range.
  const __int128 need = static_cast<__int128>(total) * 7;
  // With volumes 10, 30, 40, 15, 5 by rising price, the range starts at 40, takes 30 over 15 and
  // stops, holding 70 of 100.
  while (inside * 10 < need) {
    const auto up = std::next(hi);
    const bool has_up = up != profile_.end();
    const bool has_down = lo != profile_.begin();
    if (!has_up && !has_down) break;
    // A missing side counts as -1, so it loses to any real level. Both cannot be missing here,
    // because the break above has caught that.
    const int64_t vu = has_up ? up->second.total : -1;
    const int64_t vd = has_down ? std::prev(lo)->second.total : -1;
    if (vu >= vd) {
      hi = up;
      inside += vu;
    }
    if (vd >= vu) {
      --lo;
      inside += vd;
    }
  }
  va_ = ValueArea{poc->second.price, hi->second.price, lo->second.price};
  va_stale_ = false;
  return va_;
}

// Sends at most kProfileCap levels, lowest prices first, at their present totals. The rest stay
// dirty, which makes the next tick() send an update even without new prints.
void FlowEngine::take_dirty_profile(FlowUpdate& out) {
  sort_unique(profile_dirty_);
  const std::size_t n = std::min(profile_dirty_.size(), kProfileCap);
  out.profile.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.profile.push_back(profile_.at(profile_dirty_[i]));
  profile_dirty_.erase(profile_dirty_.begin(), profile_dirty_.begin() + static_cast<std::ptrdiff_t>(n));
  out.profile_more = !profile_dirty_.empty();
}

void FlowEngine::fill_totals(FlowUpdate& out) const {
  out.cvd = cvd_;
  out.cvd_big = cvd_big_;
  // With min_size_ set, an empty rule is enough: its threshold() only fits the fixed size to the
  // int64 range and reads no sample.
  out.big_size = min_size_ > 0 ? BigPrintRule{}.threshold(min_size_) : big_.threshold(big_print_size_);
  out.buy_volume = buy_volume_;
  out.sell_volume = sell_volume_;
  out.volume = volume_;
  out.value_area = value_area();
}

// Gives the running bar with its changed cells, or with every cell when all is set, and clears the
// dirty list. Delta, total and point of control cover the whole bar either way. With all set, a
// started bar is returned even if it has no cells.
std::optional<FootprintBarUpdate> FlowEngine::take_bar(bool all) {
  if (!bar_start_) return std::nullopt;
  if (all) {
    bar_dirty_.clear();
    for (const auto& [key, cell] : bar_cells_) bar_dirty_.push_back(key);
  }
  if (bar_dirty_.empty() && !all) return std::nullopt;
  sort_unique(bar_dirty_);
  FootprintBarUpdate bar;
  bar.start_ms = *bar_start_;
  bar.delta = bar_delta_;
  bar.total = bar_total_;
  if (bar_poc_key_) bar.poc = bar_cells_.at(*bar_poc_key_).price;
  bar.cells.reserve(bar_dirty_.size());
  for (const int64_t key : bar_dirty_) bar.cells.push_back(bar_cells_.at(key));
  bar_dirty_.clear();
  return bar;
}

std::vector<PullStack> FlowEngine::pull_stack(const std::vector<std::pair<double, int64_t>>& now,
                                              const std::vector<std::pair<int64_t, int64_t>>& then) const {
  std::vector<PullStack> out;
  out.reserve(now.size());
  for (const auto& [price, size] : now) {
    if (!std::isfinite(price)) continue;
    const int64_t key = level_key(price);
    PullStack ps{price, std::nullopt};
    if (const auto old = size_then(then, key)) {
      // Size that traded away was not pulled, so it is added back. If 100 rested then, 70 rest now
      // and 50 traded between, the net is 70 - 100 + 50 = 20 stacked. Where the old size is
      // unknown, net stays empty.
      const auto traded = window_traded_.find(key);
      ps.net = saturating_add(saturating_add(size, -*old), traded == window_traded_.end() ? 0 : traded->second);
    }
    out.push_back(ps);
  }
  return out;
}

std::optional<FlowUpdate> FlowEngine::tick(int64_t time_ms, const FlowLadder* ladder) {
  // Without a new ladder the last one stands and fills this tick's slot again, so the window keeps
  // moving.
  if (ladder) ladder_ = *ladder;

  // The window of ladders: the oldest slot is the ladder N seconds ago; what
  // traded after it counts, what traded before it (its own prints) does not.
  auto subtract = [this](const Slot& slot) {
    // Keeps the rule that window_traded_ holds the prints of the slots after the front one, plus
    // those since the last tick.
    for (const auto& [key, size] : slot.traded) {
      auto it = window_traded_.find(key);
      if (it == window_traded_.end()) continue;
      if ((it->second -= size) == 0) window_traded_.erase(it);
    }
  };
  Slot slot;
  slot.bids = keyed(ladder_.bids);
  slot.asks = keyed(ladder_.asks);
  slot.traded.swap(tick_traded_);
  window_.push_back(std::move(slot));
  if (window_.size() == 1) subtract(window_.front());
  // One slot more than the ticks, since the two ends of a span of 3 ticks are 4 ladders apart in
  // the count. Each new front gives up its own prints, which came before its ladder was taken.
  while (window_.size() > window_ticks_ + 1) {
    window_.pop_front();
    subtract(window_.front());
  }

  FlowUpdate out;
  out.time_ms = time_ms;
  // Worked out before take_bar() empties bar_dirty_; later, a tick with only bar changes would
  // look unchanged.
  bool changed = reset_pending_ || !sides_.empty() || !profile_dirty_.empty() || !bar_dirty_.empty();
  std::vector<PullStack> bids = pull_stack(ladder_.bids, window_.front().bids);
  std::vector<PullStack> asks = pull_stack(ladder_.asks, window_.front().asks);
  // Compared with what was last sent, so figures that stay the same are not repeated. The kept
  // copies also serve snapshot().
  if (bids != sent_bid_ps_ || asks != sent_ask_ps_) {
    sent_bid_ps_ = bids;
    sent_ask_ps_ = asks;
    out.bid_pull_stack = std::move(bids);
    out.ask_pull_stack = std::move(asks);
    changed = true;
  }

  // Prints since the last tick went into the bar of the last tick; this tick
  // may start the next bar.
  const int64_t bar = floor_div(time_ms, kBarMs) * kBarMs;
  if (!bar_start_) bar_start_ = bar;
  // Taken before the bar changes, so the last prints go out under the start of the bar they belong
  // to.
  out.bar = take_bar(false);
  // Any difference starts a new bar, a step back in time included. A bar without prints is not
  // kept among the past ones.
  if (*bar_start_ != bar) {
    if (!bar_cells_.empty()) {
      FootprintBarUpdate done;
      done.start_ms = *bar_start_;
      done.delta = bar_delta_;
      done.total = bar_total_;
      if (bar_poc_key_) done.poc = bar_cells_.at(*bar_poc_key_).price;
      done.cells.reserve(bar_cells_.size());
      for (const auto& [key, cell] : bar_cells_) done.cells.push_back(cell);
      past_bars_.push_back(std::move(done));
      if (past_bars_.size() > kPastBars) past_bars_.pop_front();
    }
    bar_start_ = bar;
    bar_cells_.clear();
    bar_dirty_.clear();
    bar_delta_ = 0;
    bar_total_ = 0;
    bar_poc_key_.reset();
  }

  // Nothing is lost by dropping out here: dirty bar cells would have set changed, so out holds no
  // bar.
  if (!changed) return std::nullopt;
  out.reset = std::exchange(reset_pending_, false);
  out.sides.swap(sides_);
  sides_.clear();
  take_dirty_profile(out);
  fill_totals(out);
  return out;
}

FlowUpdate FlowEngine::snapshot(int64_t time_ms) {
  FlowUpdate out;
  out.time_ms = time_ms;
  out.reset = true;
  // This snapshot is itself the reset, so the next tick() need not announce one.
  reset_pending_ = false;
  // The prints' sides travel with their own updates; a snapshot starts over.
  sides_.clear();
  // Marks every level for sending. Those beyond kProfileCap follow with the next ticks, which
  // profile_more announces.
  profile_dirty_.clear();
  for (const auto& [key, level] : profile_) profile_dirty_.push_back(key);
  take_dirty_profile(out);
  out.bar = take_bar(true);
  out.past_bars.assign(past_bars_.begin(), past_bars_.end());
  // The figures last sent, not fresh ones, so the comparison in the next tick() still matches what
  // the reader has.
  out.bid_pull_stack = sent_bid_ps_;
  out.ask_pull_stack = sent_ask_ps_;
  fill_totals(out);
  return out;
}

// Copies the running sums and the two rules' memory. Left out are the quotes, the size filter, the
// ladder window and the updates not yet sent. Levels and cells go in key order, which resume()
// needs.
FlowEngine::Carried FlowEngine::carried() const {
  Carried c;
  c.last_price = rule_.last_price();
  c.last_side = rule_.last_side();
  c.recent_sizes = big_.window();
  c.cvd = cvd_;
  c.cvd_big = cvd_big_;
  c.buy_volume = buy_volume_;
  c.sell_volume = sell_volume_;
  c.volume = volume_;
  c.profile.reserve(profile_.size());
  for (const auto& [key, level] : profile_) c.profile.push_back(level);
  c.bar_start_ms = bar_start_;
  c.bar_delta = bar_delta_;
  c.bar_total = bar_total_;
  c.bar_cells.reserve(bar_cells_.size());
  for (const auto& [key, cell] : bar_cells_) c.bar_cells.push_back(cell);
  c.past_bars.assign(past_bars_.begin(), past_bars_.end());
  return c;
}

// Uses the caller's cvd_big and not the one in c, as that sum depends on the size filter its
// prints were judged by. Nothing is marked dirty, so the restored levels reach a reader through
// snapshot(), not through the next tick().
void FlowEngine::resume(const Carried& c, int64_t cvd_big) {
  reset();
  rule_.restore(c.last_price, c.last_side);
  for (const int64_t size : c.recent_sizes) big_.note(size);
  cvd_ = c.cvd;
  cvd_big_ = cvd_big;
  buy_volume_ = c.buy_volume;
  sell_volume_ = c.sell_volume;
  volume_ = c.volume;
  // The points of control as the prints left them: the most volume, ties to
  // the lower price (the rule on_print keeps incrementally).
  for (const ProfileLevel& level : c.profile) {
    const int64_t key = level_key(level.price);
    profile_.emplace_hint(profile_.end(), key, level);
    // Keys arrive in rising order, so the strict comparison leaves a tie with the lower price: of
    // volumes 5, 9, 9 the first 9 stays.
    if (!poc_key_ || level.total > profile_.at(*poc_key_).total) poc_key_ = key;
  }
  va_stale_ = poc_key_.has_value();
  bar_start_ = c.bar_start_ms;
  bar_delta_ = c.bar_delta;
  bar_total_ = c.bar_total;
  for (const FootprintCell& cell : c.bar_cells) {
    const int64_t key = level_key(cell.price);
    bar_cells_.emplace_hint(bar_cells_.end(), key, cell);
    if (!bar_poc_key_ || cell.total > bar_cells_.at(*bar_poc_key_).total) bar_poc_key_ = key;
  }
  past_bars_.assign(c.past_bars.begin(), c.past_bars.end());
}

// Moves a new engine over this one, so every field returns to its initial state except the window
// length and the size filter. The quotes go too, so call set_best() again before the next print.
void FlowEngine::reset() {
  FlowEngine fresh(pull_stack_seconds_);
  fresh.set_size_filter(min_size_, big_print_size_);
  *this = std::move(fresh);
}

}  // namespace kestrix
