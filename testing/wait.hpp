#pragma once
// Waiting from a test's own thread for something another thread does.
#include <chrono>
#include <thread>

namespace kestrix::test {

// Whether `done()` holds within `limit`, asked every `step` (and once more at
// the end).
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace kestrix::test
