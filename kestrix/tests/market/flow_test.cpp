// The traded flow: the aggressor rule as a table, and the engine's delta,
// profile, point of control, value area, footprint bars and pulling/stacking
// against a plain model recomputed from every print so far.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "book.hpp"
#include "flow.hpp"

namespace kestrix {
namespace {

constexpr auto kNone = std::nullopt;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct RuleCase {
  const char* name;
  std::optional<double> prev_price;  // a print before, classified against the same book
  std::optional<double> bid;
  std::optional<double> ask;
  double price;
  Aggressor want;
};

TEST(AggressorRule, Table) {
  const RuleCase cases[] = {
      {"at the ask", kNone, 10.00, 10.02, 10.02, Aggressor::Buy},
      {"above the ask", kNone, 10.00, 10.02, 10.05, Aggressor::Buy},
      {"at the bid", kNone, 10.00, 10.02, 10.00, Aggressor::Sell},
      {"below the bid", kNone, 10.00, 10.02, 9.97, Aggressor::Sell},
      {"inside, no print before", kNone, 10.00, 10.02, 10.01, Aggressor::Unknown},
      {"inside, up-tick", 10.005, 10.00, 10.02, 10.01, Aggressor::Buy},
      {"inside, down-tick", 10.015, 10.00, 10.02, 10.01, Aggressor::Sell},
      // The print before was at the ask (a buy): equal price keeps its side.
      {"inside, equal to a buy", 10.02, 10.00, 10.02, 10.02, Aggressor::Buy},
      {"empty book, no print before", kNone, kNone, kNone, 10.01, Aggressor::Unknown},
      {"empty book, up-tick", 10.00, kNone, kNone, 10.01, Aggressor::Buy},
      {"empty book, down-tick", 10.02, kNone, kNone, 10.01, Aggressor::Sell},
      {"crossed book: not 'at the ask'", 10.05, 10.03, 10.01, 10.02, Aggressor::Sell},
      {"crossed book: not 'at the bid'", 10.00, 10.03, 10.01, 10.01, Aggressor::Buy},
      {"locked book falls back to the tick rule", 9.99, 10.01, 10.01, 10.01, Aggressor::Buy},
      {"bids only, above the bid: tick rule", 10.02, 10.00, kNone, 10.01, Aggressor::Sell},
      {"asks only, at the ask", kNone, kNone, 10.02, 10.02, Aggressor::Buy},
      {"price not a number", 10.00, 10.00, 10.02, kNaN, Aggressor::Unknown},
  };
  for (const auto& c : cases) {
    AggressorRule rule;
    if (c.prev_price) rule.classify(*c.prev_price, c.bid, c.ask);
    EXPECT_EQ(rule.classify(c.price, c.bid, c.ask), c.want) << c.name;
  }
}

TEST(AggressorRule, EqualPriceTakesThePreviousSideAndANaNPriceIsForgotten) {
  AggressorRule rule;
  EXPECT_EQ(rule.classify(10.00, 10.00, 10.02), Aggressor::Sell);  // at the bid
  EXPECT_EQ(rule.classify(10.00, 9.98, 10.02), Aggressor::Sell);   // inside now, equal: still a sell
  EXPECT_EQ(rule.classify(kNaN, 9.98, 10.02), Aggressor::Unknown);
  EXPECT_EQ(rule.classify(10.00, 9.98, 10.02), Aggressor::Sell);  // the NaN print left no mark
  EXPECT_EQ(rule.classify(10.01, 9.98, 10.02), Aggressor::Buy);
}

// The best prices the engine classifies against come from the book: after a
// reconnect an entry carried over from the earlier connection that crosses
// the live book is not the best price.
TEST(AggressorRule, ACarriedEntryCrossingTheLiveBookIsNotTheBestPrice) {
  L2Book book("ABAT");
  auto put = [&](DepthSide side, int32_t position, double price, uint32_t epoch) {
    book.apply_update({"NSDQ", price, 100, position, side, DepthOperation::Insert, epoch});
  };
  put(DepthSide::Ask, 0, 10.00, 0);  // an ask at 10.00 before the drop...
  book.begin_epoch(1);
  put(DepthSide::Bid, 0, 10.01, 1);  // ...the live book after it: 10.01 x 10.03
  put(DepthSide::Ask, 1, 10.03, 1);
  ASSERT_EQ(book.best_bid(), 10.01);
  ASSERT_EQ(book.best_ask(), 10.03) << "the carried 10.00 ask is not the best ask";
  FlowEngine flow;
  flow.set_best(book.best_bid(), book.best_ask());
  EXPECT_EQ(flow.on_print(10.01, 100), Aggressor::Sell);  // at the live bid
  EXPECT_EQ(flow.on_print(10.03, 100), Aggressor::Buy);
}

TEST(BigPrintRule, NearestRankAboveTheMedianAndAFixedSize) {
  BigPrintRule rule;
  for (int i = 0; i < 19; ++i) rule.note(100);
  EXPECT_FALSE(rule.threshold(0)) << "no automatic threshold before 20 prints";
  rule.note(100);
  EXPECT_EQ(rule.threshold(0), 100);
  EXPECT_FALSE(rule.is_big(100, 0)) << "a tape of equal sizes has no big print";
  EXPECT_TRUE(rule.is_big(101, 0));
  EXPECT_TRUE(rule.is_big(500, 500));
  EXPECT_FALSE(rule.is_big(499, 500));
  // The window keeps the last 500 sizes: after 500 prints of 1..500 the 95th
  // percentile is 475; 500 prints of 7 later the sizes of 1..500 are gone.
  BigPrintRule ranks;
  for (int i = 1; i <= 500; ++i) ranks.note(i);
  EXPECT_EQ(ranks.threshold(0), 475);
  for (int i = 0; i < 500; ++i) ranks.note(7);
  EXPECT_EQ(ranks.threshold(0), 7);
}

// ---- the engine against a model ----

struct ModelPrint {
  double price;
  int64_t size;
  Aggressor side;
  bool big;
};

// The documented rules written the plain way: every figure recomputed from
// the prints so far.
struct Model {
  std::vector<ModelPrint> prints;
  std::optional<double> last_price;
  Aggressor last_side = Aggressor::Unknown;
  std::vector<int64_t> sizes;  // every size so far, for the big-print rule

  Aggressor side_of(double price, std::optional<double> bid, std::optional<double> ask) {
    Aggressor side = Aggressor::Unknown;
    const bool usable = !(bid && ask && *bid >= *ask);
    if (usable && ask && price >= *ask) {
      side = Aggressor::Buy;
    } else if (usable && bid && price <= *bid) {
      side = Aggressor::Sell;
    } else if (last_price) {
      side = price > *last_price ? Aggressor::Buy : price < *last_price ? Aggressor::Sell : last_side;
    }
    last_price = price;
    last_side = side;
    return side;
  }
  bool big(int64_t size) const {
    std::vector<int64_t> window(sizes.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(500, sizes.size())),
                                sizes.end());
    if (window.size() < 20) return false;
    std::sort(window.begin(), window.end());
    const auto rank = [&](double q) { return window[static_cast<std::size_t>(std::ceil(q * window.size())) - 1]; };
    return size >= rank(0.95) && size > rank(0.5);
  }
  void print(double price, int64_t size, std::optional<double> bid, std::optional<double> ask) {
    const Aggressor side = side_of(price, bid, ask);
    const bool b = big(size);
    sizes.push_back(size);
    prints.push_back({price, size, side, b});
  }
  int64_t signed_size(const ModelPrint& p) const {
    return p.side == Aggressor::Buy ? p.size : p.side == Aggressor::Sell ? -p.size : 0;
  }
  int64_t cvd(bool big_only) const {
    int64_t sum = 0;
    for (const auto& p : prints)
      if (!big_only || p.big) sum += signed_size(p);
    return sum;
  }
  std::map<int64_t, ProfileLevel> profile(std::size_t from = 0, std::size_t to = SIZE_MAX) const {
    std::map<int64_t, ProfileLevel> out;
    for (std::size_t i = from; i < std::min(to, prints.size()); ++i) {
      const auto& p = prints[i];
      ProfileLevel& l = out[level_key(p.price)];
      l.price = p.price;
      l.total += p.size;
      if (p.side == Aggressor::Buy) l.buy += p.size;
      if (p.side == Aggressor::Sell) l.sell += p.size;
    }
    return out;
  }
  // The greedy value area over a sorted copy of the profile.
  static std::optional<ValueArea> value_area(const std::map<int64_t, ProfileLevel>& profile) {
    if (profile.empty()) return std::nullopt;
    std::vector<ProfileLevel> v;
    int64_t total = 0;
    for (const auto& [k, l] : profile) {
      v.push_back(l);
      total += l.total;
    }
    std::size_t poc = 0;
    for (std::size_t i = 1; i < v.size(); ++i)
      if (v[i].total > v[poc].total) poc = i;  // first (lowest price) of the largest
    std::size_t lo = poc, hi = poc;
    int64_t in = v[poc].total;
    while (in * 10 < total * 7) {
      const int64_t up = hi + 1 < v.size() ? v[hi + 1].total : -1;
      const int64_t down = lo > 0 ? v[lo - 1].total : -1;
      if (up < 0 && down < 0) break;
      if (up >= down) in += v[++hi].total;
      if (down >= up) in += v[--lo].total;
    }
    return ValueArea{v[poc].price, v[hi].price, v[lo].price};
  }
};

// Scripted prints around a moving book, with a tick every few prints: at
// every update the engine's figures are the model's, and the profile and bar
// cells it sent, applied in order, are the model's profile and bars.
TEST(FlowEngine, DeltaProfileValueAreaAndFootprintMatchTheModel) {
  std::mt19937 rng(7);
  FlowEngine flow;
  Model model;
  std::map<int64_t, ProfileLevel> received;                 // the profile as a receiver builds it
  std::map<int64_t, std::map<int64_t, FootprintCell>> bars;  // bar start -> cells, as received
  std::map<int64_t, std::pair<std::size_t, std::size_t>> bar_prints;  // bar start -> model print range
  std::map<int64_t, FootprintBarUpdate> bar_totals;
  double mid = 20.00;
  int64_t t = 1'797'000'000'000;  // ms, on the tick grid
  std::optional<int64_t> current_bar;
  std::size_t bar_first = 0;
  std::size_t updates = 0;
  for (int n = 0; n < 4000; ++n) {
    if (rng() % 7 == 0) mid = std::round((mid + (static_cast<int>(rng() % 5) - 2) * 0.01) * 100) / 100;
    std::optional<double> bid = mid - 0.01, ask = mid + 0.01;
    if (n % 97 == 0) bid.reset();                 // one side gone
    if (n % 89 == 0) std::swap(bid, ask);         // crossed
    if (n % 131 == 0) bid.reset(), ask.reset();   // empty
    const double price = std::round((mid + (static_cast<int>(rng() % 7) - 3) * 0.01) * 100) / 100;
    const int64_t size = 100 * (1 + static_cast<int64_t>(rng() % 10)) + (rng() % 50 == 0 ? 5000 : 0);
    flow.set_best(bid, ask);
    const Aggressor got = flow.on_print(price, size);
    model.print(price, size, bid, ask);
    ASSERT_EQ(got, model.prints.back().side) << "print " << n;
    if (n % 3 != 2) continue;

    t += FlowEngine::kTickMs * static_cast<int64_t>(1 + rng() % 6);
    // Prints before this tick belong to the bar of the tick before.
    const auto update = flow.tick(t, nullptr);
    ASSERT_TRUE(update) << "prints came";
    ++updates;
    EXPECT_EQ(update->cvd, model.cvd(false));
    EXPECT_EQ(update->cvd_big, model.cvd(true));
    EXPECT_EQ(update->sides.size(), 3u);
    for (const auto& level : update->profile) received[level_key(level.price)] = level;
    if (!update->profile_more) {
      EXPECT_EQ(received, model.profile());
    }
    EXPECT_EQ(update->value_area, Model::value_area(model.profile()));
    if (update->bar) {
      for (const auto& cell : update->bar->cells) bars[update->bar->start_ms][level_key(cell.price)] = cell;
      bar_totals[update->bar->start_ms] = *update->bar;
    }
    const int64_t bar_now = (t / FlowEngine::kBarMs) * FlowEngine::kBarMs;
    if (!current_bar) current_bar = bar_now;
    if (bar_now != *current_bar) {
      bar_prints[*current_bar] = {bar_first, model.prints.size()};
      bar_first = model.prints.size();
      current_bar = bar_now;
    }
  }
  ASSERT_GE(bar_prints.size(), 20u);
  for (const auto& [start, range] : bar_prints) {
    const auto want = model.profile(range.first, range.second);
    std::map<int64_t, FootprintCell> cells;
    int64_t delta = 0, total = 0;
    for (const auto& [key, l] : want) {
      cells[key] = {l.price, l.sell, l.buy, l.total};
      delta += l.buy - l.sell;
      total += l.total;
    }
    EXPECT_EQ(bars[start], cells) << "bar at " << start;
    EXPECT_EQ(bar_totals[start].delta, delta);
    EXPECT_EQ(bar_totals[start].total, total);
    EXPECT_EQ(bar_totals[start].poc, Model::value_area(want)->poc);
  }
  EXPECT_NE(model.cvd(true), model.cvd(false));
  EXPECT_GT(updates, 1000u);
}

TEST(FlowEngine, NothingChangedSendsNothingAndTheProfileIsCapped) {
  FlowEngine flow;
  EXPECT_FALSE(flow.tick(100, nullptr));
  for (int i = 0; i < 600; ++i) flow.on_print(10.0 + i * 0.01, 100);  // 600 levels
  std::size_t sent = 0;
  int ticks = 0;
  for (int64_t t = 200; ; t += 100, ++ticks) {
    const auto u = flow.tick(t, nullptr);
    if (!u) break;
    EXPECT_LE(u->profile.size(), FlowEngine::kProfileCap);
    sent += u->profile.size();
  }
  EXPECT_EQ(sent, 600u);
  EXPECT_EQ(ticks, 3);
  // A snapshot starts the receiver over with everything, also in capped parts.
  FlowUpdate snap = flow.snapshot(1000);
  EXPECT_TRUE(snap.reset);
  EXPECT_EQ(snap.profile.size(), FlowEngine::kProfileCap);
  EXPECT_TRUE(snap.profile_more);
  EXPECT_EQ(snap.volume, 60'000);
  // Prints of no size or at no price add nothing, but are classified.
  flow.on_print(kNaN, 100);
  flow.on_print(10.0, 0);
  flow.on_print(10.0, -5);
  EXPECT_EQ(flow.volume(), 60'000);
  flow.reset();
  EXPECT_EQ(flow.volume(), 0);
  EXPECT_TRUE(flow.profile().empty());
  EXPECT_FALSE(flow.tick(2000, nullptr));
}

// Pulling and stacking: the change of resting size at a ladder price over the
// window, plus what traded there meanwhile.
TEST(FlowEngine, PullingAndStackingNetOfTrades) {
  FlowEngine flow(1);  // a one-second window: 10 ticks
  FlowLadder ladder{{{10.00, 1000}, {9.99, 500}}, {{10.01, 800}, {10.02, 300}}};
  flow.tick(100, &ladder);
  for (int64_t t = 200; t <= 1000; t += 100) flow.tick(t, nullptr);
  // One second on: 600 traded at 10.00 and the bid there now shows 400
  // (traded away, nothing pulled); 9.99 pulled 300; 10.01 stacked 200; 10.03
  // is new beyond the old ladder's end; 9.995 sits between old levels.
  flow.set_best(10.00, 10.01);
  flow.on_print(10.00, 600);
  FlowLadder later{{{10.00, 400}, {9.995, 50}, {9.99, 200}}, {{10.01, 1000}, {10.02, 300}, {10.03, 70}}};
  const auto u = flow.tick(1100, &later);
  ASSERT_TRUE(u && u->bid_pull_stack && u->ask_pull_stack);
  const std::vector<PullStack> bids = {{10.00, 0}, {9.995, 50}, {9.99, -300}};
  const std::vector<PullStack> asks = {{10.01, 200}, {10.02, 0}, {10.03, kNone}};
  EXPECT_EQ(*u->bid_pull_stack, bids);
  EXPECT_EQ(*u->ask_pull_stack, asks);
  // Unchanged figures are not sent again...
  const auto same = flow.tick(1200, nullptr);
  EXPECT_FALSE(same && same->bid_pull_stack);
  // ...and once the window has passed the change, it reads zero.
  std::optional<FlowUpdate> last;
  for (int64_t t = 1300; t <= 2300; t += 100) {
    if (auto x = flow.tick(t, nullptr); x && x->bid_pull_stack) last = x;
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->bid_pull_stack->front().net, 0);
  EXPECT_EQ((*last->bid_pull_stack)[2].net, 0);
}

}  // namespace
}  // namespace kestrix
