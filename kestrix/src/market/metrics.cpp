/*
 * Turns a ladder's bid and ask totals into a pressure ratio with its z-score, rolling imbalance
 * sums and counts of recent best-bid moves. Every sample() builds on the histories left by earlier
 * calls, so samples must come in time order. push_window keeps each sum in step with its queue,
 * which spares sample() a rescan of the windows.
 */
#include "metrics.hpp"

#include <cmath>

namespace kestrix {

void push_window(RingQueue<double>& queue, double& sum, std::size_t limit, double value) {
  queue.push_back(value);
  sum = value + sum;
  if (queue.size() > limit) sum -= queue.pop_front();
}

MetricsTracker::MetricsTracker()
    : pressure_history(kPressureHistory + 1),
      imbalance_5(kWindow5 + 1),
      imbalance_20(kWindow20 + 1),
      imbalance_100(kWindow100 + 1),
      tick_history(kMoveHistory + 1) {}

MetricsSample MetricsTracker::sample(int64_t bid_total, int64_t ask_total, std::optional<double> best_bid) {
  MetricsSample out;

  out.pressure = ask_total > 0 ? static_cast<double>(bid_total) / static_cast<double>(ask_total)
                               : kPressureWithoutAsks;

  pressure_history.push_back(out.pressure);
  if (pressure_history.size() > kPressureHistory) pressure_history.pop_front();

  const std::size_t n = pressure_history.size();
  // The history already includes the current ratio; until it holds five, pressure_z stays empty.
  if (n >= kZScoreMinSamples) {
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += pressure_history[i];
    const double mean = total / static_cast<double>(n);
    double squares = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = pressure_history[i] - mean;
      squares += d * d;
    }
    const double deviation = std::sqrt(squares / static_cast<double>(n));
    // A flat history has a deviation near zero, and dividing by it would give a huge or undefined
    // score.
    out.pressure_z = deviation > kMinDeviation ? (out.pressure - mean) / deviation : 0.0;
  }

  // Totals near the int64 range would overflow as int64; 128 bits hold the
  // exact sum and difference.
  const __int128 sum = static_cast<__int128>(bid_total) + ask_total;
  // An empty ladder pushes nothing, so the windows keep their sums. Totals of 300 and 100 push 200
  // / 400 = 0.5.
  if (sum > 0) {
    const __int128 difference = static_cast<__int128>(bid_total) - ask_total;
    const double imbalance = static_cast<double>(difference) / static_cast<double>(sum);
    push_window(imbalance_5, sum_5, kWindow5, imbalance);
    push_window(imbalance_20, sum_20, kWindow20, imbalance);
    push_window(imbalance_100, sum_100, kWindow100, imbalance);
  }

  if (best_bid) {
    if (last_best_bid) {
      int8_t move = 0;
      if (*best_bid > *last_best_bid + kMoveTolerance) {
        move = 1;
      } else if (*best_bid < *last_best_bid - kMoveTolerance) {
        move = -1;
      }
      // Unchanged bids take no slot, so the history spans the last 20 moves rather than 20
      // samples.
      if (move != 0) {
        tick_history.push_back(move);
        if (tick_history.size() > kMoveHistory) tick_history.pop_front();
      }
    }
    // The reference advances even after a step within the tolerance. A missing bid leaves it
    // alone, so the next bid is compared across the gap.
    last_best_bid = best_bid;
  }

  for (std::size_t i = 0; i < tick_history.size(); ++i) {
    if (tick_history[i] > 0) ++out.upticks;
    if (tick_history[i] < 0) ++out.downticks;
  }

  out.cum100 = sum_100;
  out.cum20 = sum_20;
  out.cum5 = sum_5;
  return out;
}

}  // namespace kestrix
