// The backend's cost of the heatmap view: one heatmap-column event (the whole
// book by price level, up to 200 a side) taken from a deep book, built as
// JSON and encoded as the window's event queue encodes it, beside the
// ladder's own aggregation at depth 10 (what every tick does anyway), in the
// same run. "core_pct" is the share of one core at 10 columns a second, in
// percent (Google Benchmark prints an inverted rate with a seconds suffix).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "book.hpp"
#include "heatmap.hpp"

namespace {

using kestrix::DepthOperation;
using kestrix::DepthSide;
using kestrix::L2Book;
using kestrix::SortOrder;

const char* const kVenues[] = {"ARCA", "NSDQ", "EDGX", "BATS", "IEX", "MEMX", "NYSE", "CDRG", "AMEX", "BYX"};

// `per_side` entries a side, about four a price level (2,000: some 500
// levels a side, past the cap).
L2Book make_book(int per_side) {
  std::mt19937_64 rng(1);
  L2Book book("BENCH");
  for (int pos = 0; pos < per_side; ++pos) {
    const double step = static_cast<double>(pos / 4) * 0.01;
    book.apply_update({kVenues[rng() % 10], 100.00 - step, static_cast<int64_t>(1 + rng() % 50) * 100, pos,
                       DepthSide::Bid, DepthOperation::Insert});
    book.apply_update({kVenues[rng() % 10], 100.01 + step, static_cast<int64_t>(1 + rng() % 50) * 100, pos,
                       DepthSide::Ask, DepthOperation::Insert});
  }
  return book;
}

void core_share(benchmark::State& state) {
  // Seconds an iteration, times 10 a second, in percent.
  state.counters["core_pct"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 1000.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_HeatmapColumnEvent(benchmark::State& state) {
  const L2Book book = make_book(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto column = kestrix::gui::heatmap_column(book);
    const nlohmann::ordered_json payload = kestrix::gui::to_json(column);
    const std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  core_share(state);
}
BENCHMARK(BM_HeatmapColumnEvent)->ArgName("entries")->Arg(100)->Arg(2000);

// Reference: the ladder's aggregation at depth 10, both sides.
void BM_LadderAggregate(benchmark::State& state) {
  const L2Book book = make_book(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto bids = L2Book::aggregate(book.bids, 10, SortOrder::Descending);
    auto asks = L2Book::aggregate(book.asks, 10, SortOrder::Ascending);
    benchmark::DoNotOptimize(bids.data());
    benchmark::DoNotOptimize(asks.data());
  }
  core_share(state);
}
BENCHMARK(BM_LadderAggregate)->ArgName("entries")->Arg(100)->Arg(2000);

}  // namespace

BENCHMARK_MAIN();
