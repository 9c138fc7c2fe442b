// What the traded flow adds on the data path, against applying one depth
// update to the book (the reference, in the same run): per print, the
// engine's on_print (classification, both deltas, profile and point of
// control, the bar's cell, the pulling/stacking window); per depth batch, the
// book's best prices the depth forwarder publishes for the prints; per 100 ms
// tick, the engine's tick with a ten-level ladder (value area included).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "book.hpp"
#include "flow.hpp"

namespace {

using kestrix::DepthOperation;
using kestrix::DepthSide;
using kestrix::DepthUpdate;
using kestrix::FlowEngine;
using kestrix::FlowLadder;
using kestrix::L2Book;

const char* const kVenues[] = {"ARCA", "NSDQ", "EDGX", "BATS", "IEX", "MEMX", "NYSE", "CDRG", "AMEX", "BYX"};

// relay-sim's market holds a few hundred entries a side.
constexpr int kPerSide = 300;

L2Book make_book() {
  std::mt19937_64 rng(1);
  L2Book book("BENCH");
  for (int pos = 0; pos < kPerSide; ++pos) {
    const double step = static_cast<double>(pos / 4 + static_cast<int>(rng() % 3)) * 0.01;
    book.apply_update({kVenues[rng() % 10], 100.00 - step, static_cast<int64_t>(1 + rng() % 50) * 100, pos,
                       DepthSide::Bid, DepthOperation::Insert});
    book.apply_update({kVenues[rng() % 10], 100.01 + step, static_cast<int64_t>(1 + rng() % 50) * 100, pos,
                       DepthSide::Ask, DepthOperation::Insert});
  }
  return book;
}

std::vector<DepthUpdate> make_stream(std::size_t count) {
  std::mt19937_64 rng(2);
  std::vector<DepthUpdate> out;
  for (std::size_t i = 0; i < count; ++i) {
    const int pos = static_cast<int>(rng() % kPerSide);
    const auto side = rng() % 2 ? DepthSide::Bid : DepthSide::Ask;
    const double price = side == DepthSide::Bid ? 100.00 - pos / 4 * 0.01 : 100.01 + pos / 4 * 0.01;
    out.push_back({kVenues[rng() % 10], price, static_cast<int64_t>(1 + rng() % 50) * 100, pos, side,
                   DepthOperation::Update});
  }
  return out;
}

void BM_Reference_ApplyUpdate(benchmark::State& state) {
  L2Book book = make_book();
  const auto stream = make_stream(1 << 16);
  std::size_t i = 0;
  for (auto _ : state) {
    book.apply_update(stream[i++ & (stream.size() - 1)]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Reference_ApplyUpdate);

// Once per depth batch (up to 512 updates; one a wake-up at low rates).
void BM_BestPricesOfTheBook(benchmark::State& state) {
  L2Book book = make_book();
  for (auto _ : state) {
    auto bid = book.best_bid();
    auto ask = book.best_ask();
    benchmark::DoNotOptimize(bid);
    benchmark::DoNotOptimize(ask);
  }
}
BENCHMARK(BM_BestPricesOfTheBook);

// A session's prints: a walk of the mid, prints around it, a tick every
// N prints, the tick's cost shared out: 25 (250 prints a second, relay-sim's
// market at 5,000 updates a second) and 270 (its 2,700 a second at 50,000).
void BM_OnPrint(benchmark::State& state) {
  FlowEngine flow;
  std::mt19937_64 rng(3);
  double mid = 100.0;
  int64_t t = 0;
  int n = 0;
  for (auto _ : state) {
    if (rng() % 8 == 0) mid = std::round((mid + (static_cast<int>(rng() % 3) - 1) * 0.01) * 100) / 100;
    flow.set_best(mid - 0.01, mid + 0.01);
    const double price = mid + (static_cast<int>(rng() % 5) - 2) * 0.01;
    benchmark::DoNotOptimize(flow.on_print(price, static_cast<int64_t>(1 + rng() % 20) * 100));
    if (++n % state.range(0) == 0) benchmark::DoNotOptimize(flow.tick(t += 100, nullptr));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnPrint)->Arg(25)->Arg(270);

// The tick itself, after 25 prints, with a ten-level ladder that changed.
void BM_TickAfter25Prints(benchmark::State& state) {
  FlowEngine flow;
  std::mt19937_64 rng(4);
  FlowLadder ladder;
  for (int i = 0; i < 10; ++i) {
    ladder.bids.emplace_back(100.00 - i * 0.01, 1000 + i);
    ladder.asks.emplace_back(100.01 + i * 0.01, 1000 + i);
  }
  int64_t t = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 25; ++i) flow.on_print(100.0 + (static_cast<int>(rng() % 41) - 20) * 0.01, 100);
    ladder.bids[rng() % 10].second += 100;
    state.ResumeTiming();
    benchmark::DoNotOptimize(flow.tick(t += 100, &ladder));
  }
}
BENCHMARK(BM_TickAfter25Prints);

}  // namespace

BENCHMARK_MAIN();
