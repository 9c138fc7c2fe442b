#pragma once

namespace kestrix {

// A limit up / limit down price band. The rt-volume channel reuses it:
// limit_up carries the total volume, limit_down the VWAP.
struct LuldUpdate {
  double limit_up = 0.0;
  double limit_down = 0.0;
  bool operator==(const LuldUpdate&) const = default;
};

}  // namespace kestrix
