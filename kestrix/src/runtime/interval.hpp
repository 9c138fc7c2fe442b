#pragma once
// Interval: a periodic deadline whose first tick is due at once and which skips
// ticks it has missed instead of replaying them; WakingInterval, one whose due
// ticks notify a Notifier; and sleep_for, a plain sleep.
#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "notifier.hpp"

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

// An Interval whose ticks notify a Notifier when they fall due. A loop that
// serves its sources through one Notifier (see notifier.hpp) points this at
// the same Notifier and then waits on the Notifier alone: the tick becomes one
// more source, kept by one steady timer that is re-armed once a period, when
// poll() takes a tick. Waiting instead for "the Notifier or a deadline" builds
// a parallel group, a fresh timer, a timerfd_settime and a cancel each time the
// loop goes idle: 7.6 to 12 us against 0.75 us for the plain wait, and a busy
// depth stream goes idle about every 2.5 updates.
//
// `ex` must be the loop's own strand: the timer's completion and poll() share
// the timer. A tick may wake the loop once more than it needs to (a timer that
// had fired just before poll() re-armed it); the loop then polls and finds
// nothing. The first tick is due at once, as Interval's.
class WakingInterval {
 public:
  using Clock = Interval::Clock;
  WakingInterval(asio::any_io_executor ex, Clock::duration period, std::shared_ptr<Notifier> wake,
                 Clock::time_point start = Clock::now())
      : interval_(period, start), timer_(std::move(ex)), wake_(std::move(wake)) {
    arm();
  }
  WakingInterval(const WakingInterval&) = delete;
  WakingInterval& operator=(const WakingInterval&) = delete;

  Clock::time_point deadline() const { return interval_.deadline(); }

  // As Interval::poll; a due tick also arms the timer for the next one.
  bool poll(Clock::time_point now = Clock::now()) {
    if (!interval_.poll(now)) return false;
    arm();
    return true;
  }

 private:
  // The pending completion holds only the Notifier: destroying this object
  // (which cancels the timer) leaves nothing that points back into it.
  void arm() {
    timer_.expires_at(interval_.deadline());
    timer_.async_wait([wake = wake_](error_code ec) {
      if (!ec) wake->notify();
    });
  }

  Interval interval_;
  asio::steady_timer timer_;
  std::shared_ptr<Notifier> wake_;
};

// Sleeps for `d`.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace kestrix
