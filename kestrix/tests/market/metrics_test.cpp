/*
 * Checks rolling market metrics at three levels: the ring queue that stores a window, the push
 * that keeps a running sum beside it, and the tracker that feeds several windows from one sample()
 * call. Each sample takes bid and ask totals plus an optional best bid, and returns pressure, its
 * z-score, imbalance sums and counts of up and down moves. Tests read the tracker's queues and
 * sums directly as well as the returned values. The global allocation operators are replaced for
 * the whole program, and the last tracker test reads their counter around a run of samples.
 */
#include "metrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>

// Counts every allocation of this test program, so a test can show that a code
// path allocates nothing. (GCC flags free() in a replaced operator delete as a
// mismatch; here malloc/free is the pairing.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  // Relaxed order is enough because the counter is only a tally; no other data is published
  // through it.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory here, so a zero-size request
  // asks for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form, so an array allocation is counted exactly once.
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace kestrix {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(RingQueue, KeepsOrderAcrossWrapAndGrowth) {
  RingQueue<int> q(3);
  q.push_back(1);
  q.push_back(2);
  q.push_back(3);
  EXPECT_EQ(q.pop_front(), 1);
  q.push_back(4);  // wraps
  q.push_back(5);  // grows
  ASSERT_EQ(q.size(), 4u);
  EXPECT_GE(q.capacity(), 4u);
  // Index 0 is the oldest element: after popping 1 the queue holds 2, 3, 4, 5, in order despite
  // the wrap and the growth.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(q[i], i + 2);
}

TEST(PushWindow, AppendsThenDropsPastLimit) {
  RingQueue<double> q(3);
  double sum = 0.0;
  push_window(q, sum, 2, 1.0);
  push_window(q, sum, 2, 2.0);
  EXPECT_EQ(sum, 3.0);
  // The third value exceeds the limit of 2, so the oldest leaves both queue and sum: 1 + 2 + 4 - 1
  // = 6.
  push_window(q, sum, 2, 4.0);
  EXPECT_EQ(sum, 6.0);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0], 2.0);
  EXPECT_EQ(q[1], 4.0);
  EXPECT_EQ(q.capacity(), 3u);
}

// A window appends before it drops, so one with limit 20 briefly holds 21 values. The spare slot
// keeps that moment from growing the queue.
TEST(MetricsTracker, FreshTrackerReservesOnePastEachLimit) {
  MetricsTracker t;
  EXPECT_FALSE(t.last_best_bid);
  EXPECT_EQ(t.pressure_history.capacity(), 21u);
  EXPECT_EQ(t.imbalance_5.capacity(), 6u);
  EXPECT_EQ(t.imbalance_20.capacity(), 21u);
  EXPECT_EQ(t.imbalance_100.capacity(), 101u);
  EXPECT_EQ(t.tick_history.capacity(), 21u);
  EXPECT_TRUE(t.pressure_history.empty());
  EXPECT_EQ(t.sum_5, 0.0);
  EXPECT_EQ(t.sum_20, 0.0);
  EXPECT_EQ(t.sum_100, 0.0);
}

TEST(MetricsTracker, FirstSample) {
  // A first best bid has nothing to be compared with, so both variants must give the same result.
  // Pressure is 300 / 100 and imbalance is (300 - 100) / 400 = 0.5, the single entry in each
  // window.
  for (std::optional<double> best : {std::optional<double>{}, std::optional<double>{10.0}}) {
    MetricsTracker t;
    const auto s = t.sample(300, 100, best);
    EXPECT_EQ(s.pressure, 3.0);
    EXPECT_FALSE(s.pressure_z);
    EXPECT_EQ(s.cum5, 0.5);
    EXPECT_EQ(s.cum20, 0.5);
    EXPECT_EQ(s.cum100, 0.5);
    EXPECT_EQ(s.upticks, 0u);
    EXPECT_EQ(s.downticks, 0u);
  }
}

// Pressure is bid / ask, or 1.0 when ask is zero. Imbalance is (bid - ask) / (bid + ask) and is
// recorded only for a positive sum: -10 and 30 give -40 / 20 = -2. Adding kMax to kMax as int64
// would overflow, so the tracker must sum in a wider form.
TEST(MetricsTracker, PressureAndImbalanceTable) {
  struct Case {
    int64_t bid, ask;
    double pressure;
    std::optional<double> imbalance;  // absent: the windows stay as they were
  };
  const Case cases[] = {
      {0, 0, 1.0, std::nullopt},
      {0, 50, 0.0, -1.0},
      {50, 0, 1.0, 1.0},
      {-10, 0, 1.0, std::nullopt},  // totals add up to less than zero
      {-10, 30, -10.0 / 30.0, -2.0},  // sizes may be negative; the sum is still positive
      {kMax, kMax, 1.0, 0.0},        // the sum exceeds int64 and is still exact
      {kMax, 1, static_cast<double>(kMax), 1.0},
      {kMin, kMax, static_cast<double>(kMin) / static_cast<double>(kMax), std::nullopt},
  };
  for (const auto& c : cases) {
    // A new tracker per row means the window size shows whether this row was recorded, and the
    // sums equal its imbalance alone.
    MetricsTracker t;
    const auto s = t.sample(c.bid, c.ask, std::nullopt);
    EXPECT_EQ(s.pressure, c.pressure) << c.bid << "/" << c.ask;
    EXPECT_EQ(t.imbalance_5.size(), c.imbalance ? 1u : 0u) << c.bid << "/" << c.ask;
    EXPECT_EQ(s.cum5, c.imbalance.value_or(0.0)) << c.bid << "/" << c.ask;
    EXPECT_EQ(s.cum100, c.imbalance.value_or(0.0)) << c.bid << "/" << c.ask;
  }
}

TEST(MetricsTracker, ZScoreNeedsFiveValuesAndIsZeroWithoutDeviation) {
  MetricsTracker t;
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(t.sample(200, 100, std::nullopt).pressure_z) << i;
  const auto fifth = t.sample(200, 100, std::nullopt);
  ASSERT_TRUE(fifth.pressure_z);
  // Five equal pressures have zero deviation; dividing by it would give 0 / 0, a NaN, so the score
  // is defined as 0.
  EXPECT_EQ(*fifth.pressure_z, 0.0);
}

// Recomputes each score from the full list of pressures. The newest value belongs to its own
// window, and the variance divides by n, not n - 1.
TEST(MetricsTracker, ZScoreIsPopulationScoreOverTheLastTwenty) {
  MetricsTracker t;
  std::vector<double> seen;
  std::mt19937 rng(7);
  for (int i = 0; i < 60; ++i) {
    const int64_t bid = rng() % 1000;
    const int64_t ask = 1 + rng() % 1000;
    const auto s = t.sample(bid, ask, std::nullopt);
    seen.push_back(static_cast<double>(bid) / static_cast<double>(ask));
    const std::size_t n = std::min<std::size_t>(seen.size(), 20);
    if (n < 5) continue;
    double mean = 0;
    for (std::size_t k = seen.size() - n; k < seen.size(); ++k) mean += seen[k];
    mean /= static_cast<double>(n);
    double var = 0;
    for (std::size_t k = seen.size() - n; k < seen.size(); ++k) var += (seen[k] - mean) * (seen[k] - mean);
    const double expected = (seen.back() - mean) / std::sqrt(var / static_cast<double>(n));
    ASSERT_TRUE(s.pressure_z);
    // Allows a difference of only four units in the last place, so reordering the tracker's
    // arithmetic can fail this check.
    EXPECT_DOUBLE_EQ(*s.pressure_z, expected) << i;
  }
  EXPECT_EQ(t.pressure_history.size(), 20u);
}

TEST(MetricsTracker, ImbalanceWindowsRoll) {
  MetricsTracker t;
  MetricsSample s;
  for (int i = 1; i <= 5; ++i) s = t.sample(10, 0, std::nullopt);
  EXPECT_EQ(s.cum5, 5.0);
  // Each sample adds an imbalance of 1.0; the sixth pushes one out of the short window while the
  // longer ones keep growing.
  s = t.sample(10, 0, std::nullopt);
  EXPECT_EQ(s.cum5, 5.0);
  EXPECT_EQ(s.cum20, 6.0);
  EXPECT_EQ(s.cum100, 6.0);
  // An empty ladder leaves the sums standing and still reports them.
  s = t.sample(0, 0, std::nullopt);
  EXPECT_EQ(s.cum5, 5.0);
  EXPECT_EQ(s.cum20, 6.0);
}

TEST(MetricsTracker, RunningSumsTrackTheirQueues) {
  MetricsTracker t;
  std::mt19937 rng(3);
  for (int i = 0; i < 1000; ++i) t.sample(rng() % 500, rng() % 500, std::nullopt);
  auto total = [](const RingQueue<double>& q) {
    double s = 0;
    for (std::size_t i = 0; i < q.size(); ++i) s += q[i];
    return s;
  };
  EXPECT_EQ(t.imbalance_5.size(), 5u);
  EXPECT_EQ(t.imbalance_20.size(), 20u);
  EXPECT_EQ(t.imbalance_100.size(), 100u);
  // Repeated adding and subtracting rounds differently from a fresh total, hence a tolerance
  // instead of equality.
  EXPECT_NEAR(t.sum_5, total(t.imbalance_5), 1e-9);
  EXPECT_NEAR(t.sum_20, total(t.imbalance_20), 1e-9);
  EXPECT_NEAR(t.sum_100, total(t.imbalance_100), 1e-9);
}

TEST(MetricsTracker, BestBidMoves) {
  struct Step {
    std::optional<double> best;
    // Expected counts over the whole move history so far, not the move of this step alone.
    uint32_t up, down;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the first case each step is compared with the previous bid: 10.000018 is 0.000009 above it
  // and is no move, though it is 0.000018 above the starting 10.0. The last step rises by 0.000012
  // and counts.
  const Case cases[] = {
      {"within tolerance is no move, and the reference moves along",
       {{10.0, 0, 0}, {10.000005, 0, 0}, {10.000009, 0, 0}, {10.000018, 0, 0}, {10.00003, 1, 0}}},
      {"absent best bid is skipped",
       {{10.0, 0, 0}, {std::nullopt, 0, 0}, {9.0, 0, 1}, {std::nullopt, 0, 1}, {9.5, 1, 1}}},
      {"first best bid only sets the reference", {{std::nullopt, 0, 0}, {5.0, 0, 0}, {4.0, 0, 1}}},
      {"NaN never moves and is replaced by the next bid", {{10.0, 0, 0}, {NAN, 0, 0}, {11.0, 0, 0}, {12.0, 1, 0}}},
  };
  for (const auto& c : cases) {
    MetricsTracker t;
    int i = 0;
    for (const auto& step : c.steps) {
      const auto s = t.sample(1, 1, step.best);
      EXPECT_EQ(s.upticks, step.up) << c.name << " step " << i;
      EXPECT_EQ(s.downticks, step.down) << c.name << " step " << i;
      ++i;
    }
  }
}

TEST(MetricsTracker, MoveHistoryKeepsTwenty) {
  MetricsTracker t;
  MetricsSample s;
  for (int i = 0; i <= 21; ++i) s = t.sample(1, 1, 10.0 + i);  // 21 up moves
  EXPECT_EQ(s.upticks, 20u);
  EXPECT_EQ(s.downticks, 0u);
  // The first drop is from 31.0 to 5.0. Up and down moves share one history of twenty, so five
  // downs displace five ups.
  for (int i = 0; i < 5; ++i) s = t.sample(1, 1, 5.0 - i);
  EXPECT_EQ(s.upticks, 15u);
  EXPECT_EQ(s.downticks, 5u);
  EXPECT_EQ(t.tick_history.capacity(), 21u);
}

TEST(MetricsTracker, SampleNeverAllocates) {
  MetricsTracker t;
  std::mt19937 rng(11);
  std::vector<int64_t> values(3000);
  for (auto& v : values) v = static_cast<int64_t>(rng() % 1000);
  // Taken after the tracker and the input vector exist, so their own allocations stay out of the
  // difference.
  const std::size_t before = g_allocations.load();
  double sink = 0;
  for (std::size_t i = 0; i + 2 < values.size(); i += 3) {
    const auto best = values[i + 2] % 7 == 0 ? std::nullopt : std::optional<double>(values[i + 2] * 0.01);
    const auto s = t.sample(values[i], values[i + 1], best);
    sink += s.cum100 + s.upticks;
  }
  // Read before any EXPECT runs, since the test framework may allocate.
  const std::size_t after = g_allocations.load();
  EXPECT_EQ(after - before, 0u);
  EXPECT_TRUE(std::isfinite(sink));
  // The counter does see allocations.
  auto* probe = new std::vector<int>(4);
  // Guards against a counter that never advances, which would also satisfy the zero difference
  // above.
  EXPECT_GT(g_allocations.load(), after);
  delete probe;
}

}  // namespace
}  // namespace kestrix
