/*
 * Runs a synthetic order book for one symbol and appends a relay frame to a FrameSink for each
 * change. The constructor builds the opening state from the symbol and a seed, subscribe_frames()
 * sends the current state to a subscriber, and advance() moves time on through depth changes,
 * trades and touch moves. All of them draw from one generator, so the order of the draws is part
 * of the result: an added draw shifts everything after it. bid_top_ and ask_top_ steer where
 * prices go, while the slots hold the quotes that stand, and the two can differ.
 */
#include "market.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

namespace kestrix::relaysim {

namespace {

// A slot's index is the position sent in its frames. Slots are not sorted by price, so a quote
// keeps its row when it re-prices, and the best price has to be searched for.
constexpr int kSlotsPerSide = 64;
constexpr std::array kVenueNames = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX",  "NYSE", "MEMX",
                                    "BYX",  "EDGA", "PSX",  "AMEX", "BEX",  "LTSE", "CHX"};
struct Sector {
  const char* industry;
  const char* category;
  const char* suffix;
};
constexpr std::array kSectors = {
    Sector{"Technology", "Semiconductors", "Semiconductor Corp"},
    Sector{"Technology", "Software", "Software Inc"},
    Sector{"Communications", "Internet", "Networks Inc"},
    Sector{"Consumer, Cyclical", "Auto Manufacturers", "Motors Co"},
    Sector{"Consumer, Non-cyclical", "Pharmaceuticals", "Therapeutics Inc"},
    Sector{"Financial", "Banks", "Bancorp"},
    Sector{"Energy", "Oil&Gas", "Energy Corp"},
    Sector{"Industrial", "Aerospace/Defense", "Aerospace Holdings"},
};
// maybe_status() picks by index: entries 0 and 3 take the venue count, 1 and 2 a venue name.
// Reordering them raises no error but gives texts such as "8 depth delayed".
constexpr std::array kStatusTexts = {
    "Depth feed: {} venues streaming",
    "{} depth delayed",
    "{} depth restored",
    "Depth feed healthy ({} venues)",
};

uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Prices are held as whole pips, 10000 to 1.00, so that stepping and comparing stay exact; 126491
// becomes 12.6491 only on the way out.
double to_price(int64_t pips) { return static_cast<double>(pips) / 10000.0; }

}  // namespace

// symbol_ has to be declared before rng_ in the class, since members initialise in declaration
// order and the seed hashes symbol_. Mixing in the hash gives each symbol its own course under one
// seed; start price, sector and name use the hash alone and do not change with the seed.
Market::Market(std::string symbol, uint64_t seed) : symbol_(std::move(symbol)), rng_(seed ^ fnv1a(symbol_)) {
  const uint64_t h = fnv1a(symbol_);
  // Start price: log-uniform between 0.40 and 400, by symbol, on its tick.
  const double u = static_cast<double>(h % 100000) / 100000.0;
  // With u = 0.5 this is 0.40 times the square root of 1000, about 12.649 or 126491 pips. The next
  // line rounds down to a whole step.
  int64_t p = static_cast<int64_t>(std::exp(std::log(0.40) + u * (std::log(400.0) - std::log(0.40))) * 10000.0);
  p -= p % step_at(p);
  start_price_ = std::max<int64_t>(p, 100);
  bid_top_ = start_price_;
  ask_top_ = bid_top_ + step_at(bid_top_) * (1 + static_cast<int64_t>(rng_() % 2));

  // 6 to 10 venues, a different set per symbol.
  std::vector<std::string> names(kVenueNames.begin(), kVenueNames.end());
  std::shuffle(names.begin(), names.end(), rng_);
  names.resize(6 + rng_() % 5);
  // Slots store a venue as an index into this list, so it must not shrink or be reordered once the
  // sides are filled.
  venues_ = std::move(names);

  const Sector& sector = kSectors[(h >> 20) % kSectors.size()];
  std::string pretty = symbol_;
  for (size_t i = 1; i < pretty.size(); ++i) pretty[i] = static_cast<char>(std::tolower(pretty[i]));
  long_name_ = fmt::format("{} {}", pretty.empty() ? "Unnamed" : pretty, sector.suffix);
  industry_ = sector.industry;
  category_ = sector.category;

  // Fill both sides: each level holds one to three venues, more near the top.
  levels_ = 30;
  for (bool bid : {true, false}) {
    Side& s = side(bid);
    s.assign(kSlotsPerSide, std::nullopt);
    int pos = 0;
    // Stopping at 56 of the 64 slots leaves at least 8 free for arriving quotes. Five levels
    // averaging 2 quotes and 25 averaging 1.5 start a side with about 47.
    for (int level = 0; level < levels_ && pos < kSlotsPerSide - 8; ++level) {
      const int n = 1 + static_cast<int>(rng_() % (level < 5 ? 3 : 2));
      std::vector<int> vs(venues_.size());
      for (size_t i = 0; i < vs.size(); ++i) vs[i] = static_cast<int>(i);
      // Taking the first n of a shuffled list puts n different venues on the level; n is at most 3
      // and there are at least 6 venues.
      std::shuffle(vs.begin(), vs.end(), rng_);
      for (int k = 0; k < n && pos < kSlotsPerSide - 8; ++k) {
        s[pos++] = Slot{vs[k], level_price(bid, level), random_size()};
      }
    }
  }

  // The day so far: some volume at a VWAP near the start price.
  volume_ = 200000.0 + static_cast<double>(rng_() % 4'000'000);
  const double drift = (static_cast<double>(rng_() % 2001) - 1000.0) / 100000.0;  // +-1%
  // pv_ is the sum of price times size that belongs to volume_. A start of 10.00, a drift of 0.005
  // and a volume of 1,000,000 give 10,050,000, an average of 10.05.
  pv_ = volume_ * to_price(start_price_) * (1.0 + drift);
  luld_ref_ = to_price(start_price_);
}

// Level 0 is the touch. The price is walked one step at a time because the step is looked up again
// at each price, so a multiplication would not do.
int64_t Market::level_price(bool bid, int level) const {
  if (bid) {
    int64_t p = bid_top_;
    // The step is taken at p - 1, the price just below, so a step size that changes at p already
    // counts on the way down. The loop condition keeps the result above zero.
    for (int i = 0; i < level && p > step_at(p); ++i) p -= step_at(p - 1);
    return p;
  }
  int64_t p = ask_top_;
  for (int i = 0; i < level; ++i) p += step_at(p);
  return p;
}

int64_t Market::random_size() {
  // Mostly round lots, a few large ones, the odd odd lot.
  const uint64_t r = rng_() % 100;
  // The three cases give 1 to 99, 100 to 1000 and 1000 to 9900, so a size is never zero. For r =
  // 50 and a second draw ending in 7 the size is 800.
  if (r < 8) return 1 + static_cast<int64_t>(rng_() % 99);
  if (r < 90) return 100 * (1 + static_cast<int64_t>(rng_() % 10));
  return 100 * (10 + static_cast<int64_t>(rng_() % 90));
}

int Market::random_level(int max_level) {
  // Near the touch more often than deep in the book.
  std::geometric_distribution<int> g(0.1);
  // Draws past the cap pile up on max_level. With 29 that is about 5% of them, but with 4, as
  // move_touch() uses, it is about two in three.
  return std::min(g(rng_), max_level);
}

int Market::count(const Side& s) const {
  return static_cast<int>(std::count_if(s.begin(), s.end(), [](const auto& x) { return x.has_value(); }));
}

int Market::pick_filled(const Side& s) {
  const int n = count(s);
  if (n == 0) return -1;
  int k = static_cast<int>(rng_() % static_cast<uint64_t>(n));
  for (int i = 0; i < static_cast<int>(s.size()); ++i) {
    // k counts down on filled slots only, because the test on s[i] comes first. With slots 0, 2
    // and 5 filled and k = 1 the result is 2.
    if (s[i] && k-- == 0) return i;
  }
  return -1;
}

int Market::pick_empty(const Side& s) {
  for (int i = 0; i < static_cast<int>(s.size()); ++i) {
    if (!s[i]) return i;  // the lowest free position, as a relay refills rows
  }
  return -1;
}

int64_t Market::best_bid_pips() const {
  int64_t best = -1;
  // Prices are positive, so a result of -1 can only mean an empty side.
  for (const auto& x : bids_)
    if (x) best = std::max(best, x->price);
  return best;
}

int64_t Market::best_ask_pips() const {
  int64_t best = -1;
  for (const auto& x : asks_)
    if (x && (best < 0 || x->price < best)) best = x->price;
  return best;
}

QuoteRow Market::row(bool bid, int pos) const {
  const Side& s = bid ? bids_ : asks_;
  QuoteRow r;
  r.position = pos;
  r.bid = bid;
  // An empty slot leaves price, size and exchange at their defaults, so a row has to be read
  // before its slot is reset.
  if (s[pos]) {
    r.price = to_price(s[pos]->price);
    r.size = s[pos]->size;
    r.exchange = venues_[s[pos]->venue];
  }
  return r;
}

// Sends the slot as it stands now. Callers use op 0 for a new quote, 1 for a changed one and 2 for
// one that leaves; they change the slot before 0 and 1, but reset it only after 2.
void Market::emit(FrameSink& out, bool bid, int pos, int op) {
  out.frames.push_back(depth_frame(out.take_seq(), symbol_, row(bid, pos), op));
}

void Market::subscribe_frames(FrameSink& out) {
  std::vector<QuoteRow> b, a;
  for (int i = 0; i < kSlotsPerSide; ++i) {
    // Empty slots are skipped but the rows keep their slot index, so later depth frames address
    // the same positions.
    if (bids_[i]) b.push_back(row(true, i));
    if (asks_[i]) a.push_back(row(false, i));
  }
  out.frames.push_back(snapshot_frame(out.take_seq(), symbol_, b, a));
  for (int k = 0; k < deep_book_; ++k) {
    for (bool bid : {true, false}) {
      // Deep rows start at position 64, beyond the live slots, and are not stored, so trades and
      // depth changes never touch them. For k = 5 the row has position 69, stands 2 pips beyond 40
      // steps and has size 600.
      const int64_t behind = 40 * step_at(bid ? bid_top_ : ask_top_) + k / 2;
      QuoteRow r;
      r.position = kSlotsPerSide + k;
      r.bid = bid;
      r.price = to_price(bid ? std::max<int64_t>(1, bid_top_ - behind) : ask_top_ + behind);
      r.size = 100 * (1 + k % 7);
      r.exchange = venues_[static_cast<std::size_t>(k) % venues_.size()];
      out.frames.push_back(depth_frame(out.take_seq(), symbol_, r, 0));
    }
  }
  out.frames.push_back(contract_info_frame(out.take_seq(), symbol_, long_name_, industry_, category_));
  out.frames.push_back(
      depth_status_frame(out.take_seq(), symbol_, fmt::format("Depth feed: {} venues streaming", venues_.size())));
  out.frames.push_back(rt_volume_frame(out.take_seq(), symbol_, volume_, vwap()));
}

void Market::luld_frames(FrameSink& out) {
  // Bands around the reference price: 5% above 3.00, 20% from 0.75 to 3.00,
  // below that the lesser of 0.15 and 75%.
  const double ref = luld_ref_;
  // A reference of 10.00 gives bands of 10.50 and 9.50, 1.00 gives 1.20 and 0.80, and 0.10 gives
  // 0.175 and 0.025. Exactly 3.00 falls in the 20% tier.
  double width = ref > 3.0 ? ref * 0.05 : ref >= 0.75 ? ref * 0.20 : std::min(0.15, ref * 0.75);
  const double tick = ref >= 1.0 ? 0.01 : 0.0001;
  luld_up_ = std::round((ref + width) / tick) * tick;
  luld_down_ = std::max(tick, std::round((ref - width) / tick) * tick);
  out.frames.push_back(luld_frame(out.take_seq(), symbol_, luld_up_, luld_down_, nullptr));
}

void Market::maybe_luld(FrameSink& out) {
  const double mid = to_price(bid_top_ + ask_top_) / 2.0;
  // New bands go out after 30 seconds or once the middle has moved more than 1%, for example from
  // 10.00 to 10.11.
  if (luld_age_ >= 30.0 || std::fabs(mid - luld_ref_) > luld_ref_ * 0.01) {
    luld_ref_ = mid;
    luld_age_ = 0;
    luld_frames(out);
  }
}

void Market::depth_change(FrameSink& out) {
  const bool bid = rng_() % 2 == 0;
  Side& s = side(bid);
  const uint64_t r = rng_() % 100;
  const int n = count(s);
  if (r < 55 && n > 0) {  // a venue changes its size
    const int pos = pick_filled(s);
    s[pos]->size = random_size();
    emit(out, bid, pos, 1);
  } else if (r < 70 && n > 0) {  // a venue moves its quote
    const int pos = pick_filled(s);
    s[pos]->price = level_price(bid, random_level(levels_ - 1));
    // The row stays at its position although its price may now rank elsewhere on the side.
    emit(out, bid, pos, 1);
  } else if (r < 85 && n > 36) {  // a quote leaves
    const int pos = pick_filled(s);
    emit(out, bid, pos, 2);
    s[pos].reset();
  } else {  // a quote arrives
    const int pos = pick_empty(s);
    // A full side has no room for an arrival, so an existing quote changes its size instead.
    if (pos < 0) {
      const int p = pick_filled(s);
      s[p]->size = random_size();
      emit(out, bid, p, 1);
      return;
    }
    s[pos] = Slot{static_cast<int>(rng_() % venues_.size()), level_price(bid, random_level(levels_ - 1)),
                  random_size()};
    emit(out, bid, pos, 0);
  }
}

// Shifts both tops by one step, then brings the slots into line and sends a frame for each slot
// changed. dir above zero means up.
void Market::move_touch(int dir, FrameSink& out) {
  if (dir > 0) {
    const int64_t st = step_at(ask_top_);
    bid_top_ += step_at(bid_top_);
    ask_top_ += st;
  } else {
    if (bid_top_ <= 2 * step_at(bid_top_)) return;  // no walk to zero
    bid_top_ -= step_at(bid_top_ - 1);
    ask_top_ -= step_at(ask_top_ - 1);
  }
  // Now and then the spread widens or narrows by a tick.
  const uint64_t r = rng_() % 10;
  // One move in ten may widen the spread, but only below three steps, and one in ten may narrow
  // it, but only above one step.
  if (r == 0 && ask_top_ - bid_top_ < 3 * step_at(bid_top_)) ask_top_ += step_at(ask_top_);
  if (r == 1 && ask_top_ - bid_top_ > step_at(bid_top_)) ask_top_ -= step_at(ask_top_ - 1);

  // Quotes the move crossed re-price behind the touch; a venue or two joins
  // the new touch on the side that advanced.
  for (bool bid : {true, false}) {
    Side& s = side(bid);
    for (int i = 0; i < kSlotsPerSide; ++i) {
      if (!s[i]) continue;
      const bool crossed = bid ? s[i]->price > bid_top_ : s[i]->price < ask_top_;
      if (crossed) {
        // With a step of 100 pips and ask_top_ raised to 100300, an ask left at 100200 goes to one
        // of levels 1 to 5, 100400 to 100800.
        s[i]->price = level_price(bid, 1 + random_level(4));
        s[i]->size = random_size();
        emit(out, bid, i, 1);
      }
    }
  }
  // New quotes join only the bids on a rise and only the asks on a fall. The other side may have
  // nothing at its top, which is why trade() searches the slots.
  const bool advanced_bid = dir > 0;
  Side& s = side(advanced_bid);
  const int joins = 1 + static_cast<int>(rng_() % 2);
  for (int k = 0; k < joins; ++k) {
    int pos = pick_empty(s);
    const int venue = static_cast<int>(rng_() % venues_.size());
    const int64_t price = advanced_bid ? bid_top_ : ask_top_;
    // On a full side the newcomer takes over a random filled row, sent as a change.
    if (pos < 0) {
      pos = pick_filled(s);
      s[pos] = Slot{venue, price, random_size()};
      emit(out, advanced_bid, pos, 1);
    } else {
      s[pos] = Slot{venue, price, random_size()};
      emit(out, advanced_bid, pos, 0);
    }
  }
}

std::string Market::time_text() const {
  // Trade times come from the wall clock in local time, so trade frames differ between runs even
  // with the same seed.
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void Market::trade(FrameSink& out) {
  // Buyers lift the best ask, sellers hit the best bid; the touch quote shrinks.
  const bool buy = rng_() % 2 == 0;
  // side(true) is the bids, so a buy works on the asks. Of several quotes at the best price the
  // one in the lowest slot trades first.
  Side& s = side(!buy);
  int best = -1;
  for (int i = 0; i < kSlotsPerSide; ++i) {
    if (!s[i]) continue;
    if (best < 0 || (buy ? s[i]->price < s[best]->price : s[i]->price > s[best]->price)) best = i;
  }
  if (best < 0) return;
  const int64_t price = s[best]->price;
  // A trade takes from one quote only: a draw of 500 against a quote of 300 trades 300 and removes
  // the row.
  int64_t size = std::min(random_size(), s[best]->size);
  if (size <= 0) size = 100;
  const std::string venue = venues_[rng_() % venues_.size()];
  out.frames.push_back(trade_frame(out.take_seq(), symbol_, time_text(), to_price(price), size, venue));
  volume_ += static_cast<double>(size);
  pv_ += to_price(price) * static_cast<double>(size);
  out.frames.push_back(rt_volume_frame(out.take_seq(), symbol_, volume_, vwap()));

  s[best]->size -= size;
  // The size is already reduced, so the frame for a removed quote carries size 0 with its last
  // price.
  if (s[best]->size <= 0) {
    emit(out, !buy, best, 2);
    s[best].reset();
    // The touch was taken out: sometimes the price moves through it.
    if (rng_() % 3 == 0) move_touch(buy ? 1 : -1, out);
  } else {
    emit(out, !buy, best, 1);
  }
}

void Market::maybe_status(double dt, FrameSink& out) {
  next_status_ -= dt;
  if (next_status_ > 0) return;
  // Sets the next wait to 20 to 59 seconds; time overrun on the last one is dropped.
  next_status_ = 20.0 + static_cast<double>(rng_() % 40);
  const size_t which = rng_() % kStatusTexts.size();
  const std::string text = (which == 0 || which == 3)
                               ? fmt::format(fmt::runtime(kStatusTexts[which]), venues_.size())
                               : fmt::format(fmt::runtime(kStatusTexts[which]), venues_[rng_() % venues_.size()]);
  out.frames.push_back(depth_status_frame(out.take_seq(), symbol_, text));
}

// Moves the market on by dt seconds. The burst factor is settled first because it scales both the
// depth changes and the trades of this call.
void Market::advance(double dt, double rate, bool luld, FrameSink& out) {
  if (dt <= 0) return;
  // Bursts: a few times a minute activity jumps for a fraction of a second.
  if (burst_left_ > 0) {
    burst_left_ -= dt;
    if (burst_left_ <= 0) burst_factor_ = 1;
  } else if (std::uniform_real_distribution<double>(0, 1)(rng_) < 0.08 * dt) {
    burst_left_ = 0.1 + std::uniform_real_distribution<double>(0, 0.4)(rng_);
    // Bursts start about five times a minute, last 0.1 to 0.5 seconds and multiply the activity by
    // 3 to 8.
    burst_factor_ = 3 + static_cast<double>(rng_() % 6);
  }
  const double f = burst_factor_;

  depth_carry_ += rate * dt * f;
  const int changes = static_cast<int>(depth_carry_);
  // The fraction is carried over so that short calls keep the rate: at 10 a second and dt = 0.25,
  // the calls make 2 and 3 changes in turn.
  depth_carry_ -= changes;
  for (int i = 0; i < changes; ++i) depth_change(out);

  // One trade per 20 depth changes; the touch wanders with a pull back to the start.
  trade_carry_ += rate / 20.0 * dt * f;
  const int trades = static_cast<int>(trade_carry_);
  trade_carry_ -= trades;
  for (int i = 0; i < trades; ++i) {
    trade(out);
    if (rng_() % 6 == 0) {
      const double away = static_cast<double>(bid_top_ - start_price_) / static_cast<double>(start_price_);
      // At 1% above the start the chance of a rise is 0.3. From 1.5% away it stays at 0.2 or 0.8,
      // so the price is pulled back but not fenced in.
      const double up = std::clamp(0.5 - away * 20.0, 0.2, 0.8);
      move_touch(std::uniform_real_distribution<double>(0, 1)(rng_) < up ? 1 : -1, out);
    }
  }

  maybe_status(dt, out);
  // The age grows even while luld is off, so bands may be due at once when it is turned on.
  luld_age_ += dt;
  if (luld) maybe_luld(out);
}

}  // namespace kestrix::relaysim
