// MetricsTracker::sample: one sample costs the same whatever the tracker has
// seen, far below the 100 ms emission tick.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_reporter.hpp"
#include "metrics.hpp"

namespace {

// Replays a fixed pseudo-random stream of bid totals, ask totals and best bids through a tracker
// after three warm-up lengths, then prints how the timings compare. main runs the benchmarks
// itself because it needs the reporter's figures once they have finished.
struct Input {
  int64_t bid_total;
  int64_t ask_total;
  std::optional<double> best_bid;
};

std::vector<Input> make_inputs(std::size_t count) {
  std::mt19937_64 rng(5);
  std::vector<Input> out(count);
  double bid = 100.0;
  for (auto& in : out) {
    // A step of -2 to +2 cents; the walk moves on even for the roughly one input in 20 that
    // carries no best bid.
    bid += (static_cast<double>(rng() % 5) - 2.0) * 0.01;
    in = {static_cast<int64_t>(rng() % 200000), static_cast<int64_t>(rng() % 200000),
          rng() % 20 == 0 ? std::nullopt : std::optional<double>(bid)};
  }
  return out;
}

// Must stay a power of two: the index wraps with & (kInputs - 1), so 4095 + 1 goes back to 0.
constexpr std::size_t kInputs = 1 << 12;

// range(0): samples taken before timing starts (0 = a fresh tracker, whose
// windows fill during the run; 1000 = every window full).
void BM_Sample(benchmark::State& state) {
  const auto inputs = make_inputs(kInputs);
  kestrix::MetricsTracker tracker;
  for (int64_t i = 0; i < state.range(0); ++i) {
    const auto& in = inputs[static_cast<std::size_t>(i) & (kInputs - 1)];
    tracker.sample(in.bid_total, in.ask_total, in.best_bid);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& in = inputs[i];
    auto s = tracker.sample(in.bid_total, in.ask_total, in.best_bid);
    benchmark::DoNotOptimize(s);
    i = (i + 1) & (kInputs - 1);
  }
}
BENCHMARK(BM_Sample)->ArgName("warmup")->Arg(0)->Arg(1000)->Arg(1000000);


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kestrix::bench::FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto find = [&](const std::string& name) { return reporter.ns(name); };
  // These names must match what ArgName and Arg register below BM_Sample; change both together.
  const double fresh = find("BM_Sample/warmup:0");
  const double full = find("BM_Sample/warmup:1000");
  const double late = find("BM_Sample/warmup:1000000");
  std::printf("\n");
  if (!std::isnan(full)) {
    // 100 ms is 1e8 ns, so a 500 ns sample would print as 0.000500%.
    std::printf("sample: %.1f ns with full windows = %.6f%% of the 100 ms tick\n", full, full / 1e8 * 100.0);
  }
  if (!std::isnan(fresh) && !std::isnan(full) && !std::isnan(late)) {
    std::printf("after 1,000,000 samples / after 1,000: %.2fx; fresh tracker / after 1,000: %.2fx (constant: ~1x)\n",
                late / full, fresh / full);
  }
  return 0;
}
