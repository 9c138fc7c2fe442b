// Depth book figures: applying one update against a bare hash map doing the
// same insert/erase, and aggregating a side into a ladder against the 100 ms
// emission tick (and against a straightforward ordered-map aggregation).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_reporter.hpp"
#include "book.hpp"

namespace {

using kestrix::AggregatedLevel;
using kestrix::BookEntry;
using kestrix::DepthOperation;
using kestrix::DepthSide;
using kestrix::DepthUpdate;
using kestrix::L2Book;
using kestrix::SortOrder;

// Both generators index this list with rng() % 10, so it has to keep at least ten names.
const char* const kVenues[] = {"ARCA", "NSDQ", "EDGX", "BATS", "IEX", "MEMX", "NYSE", "CDRG", "AMEX", "BYX"};

// A book of `per_side` entries a side: positions 0..per_side-1, about four
// entries per price level, a handful of venues.
L2Book make_book(int per_side, uint64_t seed = 1) {
  // The engine starts from a fixed seed, so each benchmark that calls make_book with the same size
  // works on the same entries and their times can be compared.
  std::mt19937_64 rng(seed);
  L2Book book("BENCH");
  for (int pos = 0; pos < per_side; ++pos) {
    // The integer division groups positions by four, and the draw then moves an entry up to two
    // cents further out. Position 7 gives 1 + 0..2, a step of 0.01 to 0.03: a bid between 99.97
    // and 99.99, or an ask between 100.02 and 100.04. Bids stay at or below 100.00 and asks at or
    // above 100.01, so the sides do not cross.
    const double step = static_cast<double>(pos / 4 + static_cast<int>(rng() % 3)) * 0.01;
    // Values in a braced list are evaluated left to right, so the venue is drawn before the size.
    // Reordering the draws would change the whole book.
    book.apply_update({kVenues[rng() % 10], 100.00 - step, static_cast<int64_t>(1 + rng() % 50) * 100, pos,
                       DepthSide::Bid, DepthOperation::Insert});
    book.apply_update({kVenues[rng() % 10], 100.01 + step, static_cast<int64_t>(1 + rng() % 50) * 100, pos,
                       DepthSide::Ask, DepthOperation::Insert});
  }
  return book;
}

// A relay-like stream over a 2,000-entry side: mostly size updates, some
// inserts, deletes and zero sizes.
std::vector<DepthUpdate> make_stream(std::size_t count, int per_side) {
  std::mt19937_64 rng(2);
  std::vector<DepthUpdate> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto r = rng() % 100;
    const int pos = static_cast<int>(rng() % static_cast<uint64_t>(per_side));
    const auto side = rng() % 2 ? DepthSide::Bid : DepthSide::Ask;
    // r is uniform over 0..99, so the thresholds give 70% updates, 15% inserts (70..84) and 15%
    // deletes (85..99).
    const auto op = r < 70 ? DepthOperation::Update : r < 85 ? DepthOperation::Insert : DepthOperation::Delete;
    const int64_t size = r == 99 ? 0 : static_cast<int64_t>(1 + rng() % 50) * 100;
    // pos / 4 is an integer division done first, as in make_book but without the random shift:
    // position 7 gives 99.99 for a bid and 100.02 for an ask.
    const double price = side == DepthSide::Bid ? 100.00 - pos / 4 * 0.01 : 100.01 + pos / 4 * 0.01;
    out.push_back({kVenues[rng() % 10], price, size, pos, side, op});
  }
  return out;
}

constexpr int kSide = 2000;
// Must stay a power of two, because the benchmark loops wrap their index with kStream - 1 as a bit
// mask.
constexpr std::size_t kStream = 1 << 16;

// Stream and book are built before the timed loop. The book is not reset when the stream wraps, so
// later passes run on whatever state the earlier ones left.
void BM_ApplyUpdate(benchmark::State& state) {
  const auto stream = make_stream(kStream, kSide);
  L2Book book = make_book(kSide);
  std::size_t i = 0;
  for (auto _ : state) {
    book.apply_update(stream[i]);
    // Wraps without a division: (65535 + 1) & 65535 is 0.
    i = (i + 1) & (kStream - 1);
  }
  benchmark::DoNotOptimize(book.update_count);
}
BENCHMARK(BM_ApplyUpdate);

// The reference: the same inserts and erases on bare hash maps, nothing else.
void BM_BareMapInsertErase(benchmark::State& state) {
  // The same seeds and sizes as in BM_ApplyUpdate, so the ratio printed by main compares the same
  // operations from the same starting book.
  const auto stream = make_stream(kStream, kSide);
  const L2Book start = make_book(kSide);
  std::unordered_map<int32_t, BookEntry> bids = start.bids;
  std::unordered_map<int32_t, BookEntry> asks = start.asks;
  std::size_t i = 0;
  for (auto _ : state) {
    const DepthUpdate& u = stream[i];
    auto& side = u.side == DepthSide::Bid ? bids : asks;
    // Updates and inserts both become one overwrite-or-create assignment; a delete or a zero size
    // erases, which does nothing when the position is absent.
    if (u.operation != DepthOperation::Delete && u.size != 0) {
      side[u.position] = BookEntry{u.exchange, u.price, u.size};
    } else {
      side.erase(u.position);
    }
    i = (i + 1) & (kStream - 1);
  }
  benchmark::DoNotOptimize(bids.size() + asks.size());
}
BENCHMARK(BM_BareMapInsertErase);

void BM_Aggregate(benchmark::State& state) {
  const L2Book book = make_book(static_cast<int>(state.range(0)));
  const auto depth = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    // Both ladders are created and destroyed inside the loop, so their allocation and release
    // count in the time.
    auto bids = L2Book::aggregate(book.bids, depth, SortOrder::Descending);
    auto asks = L2Book::aggregate(book.asks, depth, SortOrder::Ascending);
    benchmark::DoNotOptimize(bids.data());
    benchmark::DoNotOptimize(asks.data());
  }
}
// Registers four cases, with names such as BM_Aggregate/entries:200/depth:10. main rebuilds these
// names to find the figures, so a renamed argument has to change there too.
BENCHMARK(BM_Aggregate)->ArgNames({"entries", "depth"})->ArgsProduct({{200, 2000}, {10, 50}});

// A plain reading of the rules with an ordered map of levels, for comparison.
std::vector<AggregatedLevel> map_aggregate(const L2Book::Side& side, std::size_t depth, SortOrder order) {
  // Maps a price key to an index into levels. An index stays valid when push_back reallocates the
  // vector, where a pointer would not.
  std::map<int64_t, std::size_t> index;
  std::vector<AggregatedLevel> levels;
  for (const auto& [pos, e] : side) {
    // levels.size() is the slot that push_back fills next, so a new key already points at its
    // level.
    auto [it, added] = index.try_emplace(kestrix::level_key(e.price), levels.size());
    if (added) levels.push_back({e.price, 0, {}});
    AggregatedLevel& l = levels[it->second];
    l.total_size += e.size;
    l.exchanges.emplace_back(e.exchange, e.size);
  }
  for (auto& l : levels) {
    std::stable_sort(l.exchanges.begin(), l.exchanges.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
  }
  // Levels stand in the order the hash map first yielded their prices, so they need sorting before
  // the cut to depth; cutting first would drop arbitrary prices.
  std::stable_sort(levels.begin(), levels.end(), [&](const auto& a, const auto& b) {
    return order == SortOrder::Descending ? a.price > b.price : a.price < b.price;
  });
  if (levels.size() > depth) levels.resize(depth);
  return levels;
}

void BM_AggregateOrderedMap(benchmark::State& state) {
  const L2Book book = make_book(static_cast<int>(state.range(0)));
  const auto depth = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    auto bids = map_aggregate(book.bids, depth, SortOrder::Descending);
    auto asks = map_aggregate(book.asks, depth, SortOrder::Ascending);
    benchmark::DoNotOptimize(bids.data());
    benchmark::DoNotOptimize(asks.data());
  }
}
// Uses one of the BM_Aggregate cases, the one main compares it with.
BENCHMARK(BM_AggregateOrderedMap)->ArgNames({"entries", "depth"})->ArgsProduct({{2000}, {50}});


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kestrix::bench::FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto find = [&](const std::string& name) { return reporter.ns(name); };
  std::printf("\n");
  const double apply = find("BM_ApplyUpdate");
  const double bare = find("BM_BareMapInsertErase");
  // A benchmark left out by a filter comes back as NaN, and its line is then skipped.
  if (!std::isnan(apply) && !std::isnan(bare)) {
    std::printf("apply_update: %.1f ns, bare hash map insert/erase: %.1f ns, ratio %.2fx (goal: within 1.5x)\n",
                apply, bare, apply / bare);
  }
  for (int entries : {200, 2000}) {
    for (int depth : {10, 50}) {
      const double t = find("BM_Aggregate/entries:" + std::to_string(entries) + "/depth:" + std::to_string(depth));
      if (std::isnan(t)) continue;
      // t is in ns, and 100 ms is 1e8 ns: 250,000 ns prints as 250.0 us and 0.250%.
      std::printf("aggregate both sides, %4d entries/side, depth %2d: %8.1f us = %.3f%% of the 100 ms tick\n",
                  entries, depth, t / 1e3, t / 1e8 * 100.0);
    }
  }
  const double fast = find("BM_Aggregate/entries:2000/depth:50");
  const double slow = find("BM_AggregateOrderedMap/entries:2000/depth:50");
  if (!std::isnan(fast) && !std::isnan(slow)) {
    std::printf("ordered-map aggregation at 2000/50: %.1f us, %.2fx the time of aggregate\n", slow / 1e3,
                slow / fast);
  }
  return 0;
}
