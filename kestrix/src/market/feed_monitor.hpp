#pragma once
// What a relay transport knows about the health of its feed, for the
// application to show: the transport connection's epoch (0 for the first
// successful connection of a relay connection, one more after each
// reconnect), when it came up or dropped, when the next attempt is due, the
// newest frame's arrival and the sequence gaps.
//
// One monitor per relay connection, shared by the transport (the only
// writer) and the application (readers on any thread). The per-frame part is
// two relaxed atomic stores on the coarse monotonic clock; the rare events
// (connect, drop, gap) take a small mutex.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "seq_tracker.hpp"

namespace kestrix {

enum class FeedLink : uint8_t {
  Connecting,    // the first attempt of this relay connection is under way
  Connected,     // subscribed; frames may flow
  Reconnecting,  // the transport connection was lost; waiting or attempting again
  Ended,         // the transport task ended
};

class FeedMonitor {
 public:
  using Clock = std::chrono::steady_clock;
  using WallClock = std::chrono::system_clock;

  struct Snapshot {
    FeedLink link = FeedLink::Connecting;
    uint32_t epoch = 0;     // epoch of the current (or last) transport connection
    uint32_t reconnects = 0;
    std::optional<WallClock::time_point> connected_since;  // current transport connection
    std::optional<WallClock::time_point> dropped_at;       // last loss of a transport connection
    std::optional<Clock::time_point> connected_at;          // the same as connected_since, monotonic
    std::optional<Clock::time_point> dropped_at_mono;
    std::optional<Clock::time_point> next_attempt;          // while waiting to reconnect
    std::optional<Clock::time_point> last_frame;            // newest frame, any epoch
    uint64_t frames = 0;                                    // frames since the monitor was made
    // Sequence numbers as SeqTracker counts them: true losses (a number that
    // came late within its window is reordered, not missed).
    uint64_t gaps = 0;
    uint64_t missed = 0;                                    // messages missed over all gaps
    std::optional<uint64_t> last_gap;                       // size of the newest gap
    uint64_t reordered = 0;                                 // numbers that came late and filled their place
    uint64_t pending = 0;                                   // numbers missing, their window still open
    // The transport's newest error, as its log line reads (so with the URL in
    // its log form and no secret), and when it happened.
    std::optional<std::string> last_error;
    std::optional<WallClock::time_point> last_error_at;
  };

  // Transport side.
  // A connection attempt starts (its outcome is not known yet).
  void attempting();
  // Subscribed: returns the new transport connection's epoch.
  uint32_t connected();
  // The transport connection is lost; the next attempt is `retry_in` away.
  void dropped(Clock::duration retry_in);
  // Carries on from a state saved earlier (a replay's seek): the current
  // connection's epoch is `epoch`, so the next connected() returns epoch + 1.
  void resume(uint32_t epoch);
  // The transport task ends (stop signal, or the application stopped reading).
  void ended();
  // One decoded frame arrived; returns its arrival (now_ns()). Called once
  // per frame: kept to two relaxed stores (a single writer, so no
  // read-modify-write is needed).
  int64_t frame() noexcept {
    const int64_t now = now_ns();
    last_frame_ns_.store(now, std::memory_order_relaxed);
    frames_.store(frames_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return now;
  }
  // The transport's SeqTracker (its totals run over the whole relay
  // connection) as it now stands; called when it changed. A snapshot settles
  // a copy at its own time, so a loss shows when its window ends even while
  // no frame comes to settle the transport's own tracker.
  void sequence(const SeqTracker& tracker);
  // The transport failed (a connect, a read, a subscription): `text` is its
  // log line's message. Kept until the next error; cut at kMaxErrorBytes.
  void error(std::string text);
  static constexpr std::size_t kMaxErrorBytes = 300;

  Snapshot snapshot() const;

  // The monotonic clock frames are stamped with: CLOCK_MONOTONIC at kernel
  // tick resolution (a few ms), several times cheaper than the precise clock.
  static int64_t now_ns() noexcept;
  static Clock::time_point from_ns(int64_t ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); }

 private:
  std::atomic<int64_t> last_frame_ns_{0};  // 0: none yet
  std::atomic<uint64_t> frames_{0};

  mutable std::mutex mutex_;
  FeedLink link_ = FeedLink::Connecting;
  bool ever_connected_ = false;
  uint32_t epoch_ = 0;
  uint32_t reconnects_ = 0;
  std::optional<WallClock::time_point> connected_since_;
  std::optional<WallClock::time_point> dropped_at_;
  std::optional<Clock::time_point> connected_at_;
  std::optional<Clock::time_point> dropped_at_mono_;
  std::optional<Clock::time_point> next_attempt_;
  SeqTracker sequence_;
  std::optional<std::string> last_error_;
  std::optional<WallClock::time_point> last_error_at_;
};

}  // namespace kestrix
