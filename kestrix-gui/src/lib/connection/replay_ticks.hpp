#pragma once
// The depth forwarder's emission tick when a replay drives it. Live, the tick
// is a 100 ms wall-clock interval; in a replay it follows the recording's
// market time: the replay hands over each tick once every record before it
// has been dispatched, and waits until the forwarder has handled it. The
// ladders then fall on the same market-time boundaries at any speed, so two
// replays of one file give the same events.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "depth_tick.hpp"
#include "market_state.hpp"
#include "notifier.hpp"

namespace kestrix::gui {

// The origin of a replay's tick grid, ms since 1970 UTC: the last point at
// or before the first record of the grid that runs through the recording's
// start. In a recorded connection the start is the connect, when the live
// forwarder's interval started too, so the replayed ladders fall where the
// live ones did; taking the first record as the origin itself (rather than
// the start when that is earlier) keeps a start far before the records (a
// header from 1970 before records of 2027) from walking decades of empty
// ticks. Ticks fall at origin + 100 ms, + 200 ms, ...; the exporter's ladders
// use the same grid, so they fall on the replay's ticks.
inline int64_t replay_grid_origin_ms(int64_t recording_start_ns, int64_t first_record_ns) {
  // The recording writer's flow ticks on the same grid.
  return tick_grid_origin_ms(recording_start_ns, first_record_ns);
}

class ReplayTicks final : public DepthTick {
 public:
  ReplayTicks() : done_(std::make_shared<Notifier>()) {}
  ReplayTicks(const ReplayTicks&) = delete;
  ReplayTicks& operator=(const ReplayTicks&) = delete;

  // Forwarder side: the notifier its loop sleeps on, woken when a tick is handed over.
  void bind(std::shared_ptr<Notifier> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
  }
  // The tick waiting to be handled (its market time, ms since 1970 UTC), if any.
  std::optional<int64_t> poll() {
    std::lock_guard lock(mutex_);
    return handed_ ? pending_ : std::nullopt;
  }
  // The tick is handled; `emitted` tells whether it sent a ladder.
  void finish(bool emitted) {
    {
      std::lock_guard lock(mutex_);
      handed_ = false;
      emitted_ = emitted;
      pending_.reset();
    }
    done_->notify();
  }

  // DepthTick: the forwarder's side, as above.
  void start(boost::asio::any_io_executor, std::shared_ptr<Notifier> wake) override { bind(std::move(wake)); }
  std::optional<DueTick> due() override {
    if (auto time = poll()) return DueTick{*time};
    return std::nullopt;
  }
  void handled(bool emitted) override { finish(emitted); }
  // The print's recorded arrival; a print without one (none noted) takes the last.
  int64_t print_time_ms() override { return take_print_time().value_or(last_print_time()); }

  // The recorded arrival of each print, in the order the prints were handed
  // to the trade channel (the replay's side), taken by the trade forwarder
  // as it handles them: the alert rules see a print at its market time
  // whatever the replay's speed.
  void note_print_time(int64_t time_ms) {
    std::lock_guard lock(mutex_);
    print_times_.push_back(time_ms);
  }
  std::optional<int64_t> take_print_time() {
    std::lock_guard lock(mutex_);
    if (print_times_.empty()) return std::nullopt;
    last_print_time_ = print_times_.front();
    print_times_.pop_front();
    return last_print_time_;
  }
  int64_t last_print_time() {
    std::lock_guard lock(mutex_);
    return last_print_time_;
  }
  void clear_print_times() {
    std::lock_guard lock(mutex_);
    print_times_.clear();
  }

  // Replay side: hands over the tick at `time_ms` and waits until the
  // forwarder has handled it; true when it sent a ladder. The forwarder must
  // be running (the replay stops with it).
  boost::asio::awaitable<bool> run(int64_t time_ms) {
    std::shared_ptr<Notifier> wake;
    {
      std::lock_guard lock(mutex_);
      pending_ = time_ms;
      handed_ = true;
      wake = wake_;
    }
    done_->reset();
    if (wake) wake->notify();
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!handed_) co_return emitted_;
      }
      co_await done_->wait();
    }
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Notifier> wake_;
  std::shared_ptr<Notifier> done_;
  std::optional<int64_t> pending_;
  bool handed_ = false;
  bool emitted_ = false;
  std::deque<int64_t> print_times_;
  int64_t last_print_time_ = 0;
};

}  // namespace kestrix::gui
