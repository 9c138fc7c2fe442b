#pragma once
// Interval: a periodic deadline whose first tick is due at once and which skips
// ticks it has missed instead of replaying them; and sleep_for, a plain sleep.
#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace kestrix {

namespace asio = boost::asio;

class Interval {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Interval(Clock::duration period, Clock::time_point start = Clock::now())
      : period_(period), next_(start) {}

  Clock::time_point deadline() const { return next_; }

  // True (and advances to the next tick after `now`) when a tick is due.
  bool poll(Clock::time_point now = Clock::now()) {
    if (now < next_) return false;
    next_ += period_;
    if (next_ <= now) {
      const auto missed = (now - next_) / period_ + 1;
      next_ += missed * period_;
    }
    return true;
  }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

// Sleeps for `d`.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace kestrix
