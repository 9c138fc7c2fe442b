#pragma once
// The time of a market update, from the coarse monotonic clock: the same time
// base as std::chrono::steady_clock (CLOCK_MONOTONIC) at the kernel tick's
// resolution, and several times cheaper to read than the precise clock, which
// would otherwise cost more than the hash-map operation a book update is. The
// value may trail the precise clock by up to one tick, never lead it. Read by
// whoever applies updates (the depth forwarder, the recorder's market state)
// and handed to the book, which takes no clock of its own.
#include <time.h>

#include <chrono>

namespace kestrix {

inline std::chrono::steady_clock::time_point coarse_clock_now() {
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return std::chrono::steady_clock::now();
  return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace kestrix
