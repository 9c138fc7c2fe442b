#pragma once
// Order-flow statistics sampled once per emitted ladder.
#include <cstdint>
#include <optional>

namespace kestrix {

struct MetricsSample {
  double pressure = 1.0;
  std::optional<double> pressure_z;
  double cum100 = 0.0;
  double cum20 = 0.0;
  double cum5 = 0.0;
  uint32_t upticks = 0;
  uint32_t downticks = 0;
};

// (full declaration of MetricsTracker lives with its implementation)
class MetricsTracker;

}  // namespace kestrix
