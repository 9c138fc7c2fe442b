#pragma once
// What paces the depth forwarder: its 100 ms tick. Live, a wall-clock
// interval (LiveTick); in a replay, the recording's market time
// (ReplayTicks, replay_ticks.hpp); in a test, ticks the test hands over and
// awaits (DrivenTick). The forwarder sees only this interface: at each due
// tick it sends the heatmap column, the ladder when it changed, the flow and
// the book's alert rules, then reports the tick handled. The same clock gives
// the trade forwarder each print's market time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "interval.hpp"
#include "notifier.hpp"

namespace kestrix::gui {

// The forwarder's emission period.
inline constexpr auto kDepthEmitPeriod = std::chrono::milliseconds(100);

// A due tick. `market_ms` is the tick's market time (ms since 1970 UTC) when
// it has one (a replay); without one the tick is "now" on the wall clock.
struct DueTick {
  std::optional<int64_t> market_ms;
};

class DepthTick {
 public:
  virtual ~DepthTick() = default;
  // Called once by the forwarder before its loop, on the forwarder's
  // executor: `wake` is the notifier the loop sleeps on, to be notified when
  // a tick falls due.
  virtual void start(boost::asio::any_io_executor ex, std::shared_ptr<Notifier> wake) = 0;
  // The tick due now, if any (taking it: a live tick is not due again).
  virtual std::optional<DueTick> due() = 0;
  // The due tick is handled; `emitted` tells whether it sent a ladder.
  virtual void handled(bool emitted) = 0;
  // The market time (ms since 1970 UTC) of the print the trade forwarder is
  // handling: asked once for every print, in the order they arrive.
  virtual int64_t print_time_ms() = 0;
};

// Now on the wall clock, ms since 1970 UTC.
inline int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The live tick: every 100 ms on the wall clock, the first at start. The
// interval wakes the forwarder's own notifier, so going idle stays one plain
// wait (waiting for "the notifier or the tick's deadline" cost a parallel
// group, a timer and a timerfd_settime each time: 25-30% of the CPU per
// update at 50,000 updates/s).
class LiveTick final : public DepthTick {
 public:
  explicit LiveTick(std::chrono::steady_clock::duration period = kDepthEmitPeriod) : period_(period) {}
  void start(boost::asio::any_io_executor ex, std::shared_ptr<Notifier> wake) override {
    interval_.emplace(std::move(ex), period_, std::move(wake));
  }
  std::optional<DueTick> due() override {
    if (!interval_ || !interval_->poll()) return std::nullopt;
    return DueTick{};
  }
  void handled(bool) override {}
  int64_t print_time_ms() override { return wall_clock_ms(); }

 private:
  std::chrono::steady_clock::duration period_;
  std::optional<WakingInterval> interval_;
};

}  // namespace kestrix::gui
