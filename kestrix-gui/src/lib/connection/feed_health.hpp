#pragma once
// Feed health: whether the book on screen can be trusted. One task per relay
// connection reads the transport's FeedMonitor and the book's carried-over
// entries and emits `feed-health`.
//
// `feed-health` payload, keys in this order:
//   state            "connecting" | "live" | "quiet" | "reconnecting" | "disconnected"
//                    live: connected and a frame within the last 2 s; quiet:
//                    connected, no frame for more than 2 s; reconnecting: the
//                    transport lost its connection and waits or tries again;
//                    disconnected: the relay connection was stopped or ended.
//   symbol           string or null
//   epoch            transport connection of this relay connection: 0 for the
//                    first, one more after each reconnect
//   reconnects       reconnects since the connection started (this session)
//   connected_since  Unix time in ms when the current transport connection came up, or null
//   last_frame_at    Unix time in ms of the newest frame (any epoch), or null
//   frame_age_ms     ms since the newest frame, or null when none arrived
//   silent_ms        while connected: ms without a frame on this transport
//                    connection (since it came up when none came yet); else null
//   fps              frames per second over about the last second
//   gaps             sequence gaps this session: runs of numbers that never
//                    came (a number may come up to 2 s late, SeqTracker)
//   last_gap         messages missed by the newest gap, or null
//   missed           messages missed over all gaps
//   dropped_at       Unix time in ms of the last loss of the transport connection, or null
//   next_attempt_ms  ms until the next reconnect attempt while waiting, else null
//   carried          entries carried over from an earlier transport connection
//                    (not rewritten since the reconnect)
//   carried_entries  up to 1000 of them: ["bid"|"ask", price, venue, size]
//   reordered        numbers that came late (within 2 s) and filled their place
//   last_error       the transport's newest error as its log line reads (the
//                    URL in its log form, no secret; at most 300 bytes), or null
//   last_error_at    Unix time in ms of that error, or null
//
// Emitted at most once a second, and at once on every change of state,
// epoch, reconnects, gaps, last error or the number of carried-over entries (the marks on
// the ladder follow the book at the depth-update's pace while entries are
// rewritten after a reconnect).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "feed_monitor.hpp"
#include "payloads.hpp"
#include "runtime.hpp"
#include "shell.hpp"

namespace kestrix::gui {

inline constexpr std::string_view kFeedHealthEvent = "feed-health";
inline constexpr std::chrono::milliseconds kQuietAfter{2000};
inline constexpr std::chrono::milliseconds kFeedHealthTick{100};
inline constexpr std::chrono::milliseconds kFeedHealthPeriod{1000};
inline constexpr std::size_t kMaxCarriedEntries = 1000;

struct CarriedEntry {
  DepthSide side = DepthSide::Bid;
  double price = 0.0;
  std::string exchange;
  int64_t size = 0;
};

struct FeedHealthPayload {
  std::string state = "connecting";
  std::optional<std::string> symbol;
  uint32_t epoch = 0;
  uint32_t reconnects = 0;
  std::optional<int64_t> connected_since;
  std::optional<int64_t> last_frame_at;
  std::optional<int64_t> frame_age_ms;
  std::optional<int64_t> silent_ms;
  double fps = 0.0;
  uint64_t gaps = 0;
  std::optional<uint64_t> last_gap;
  uint64_t missed = 0;
  std::optional<int64_t> dropped_at;
  std::optional<int64_t> next_attempt_ms;
  uint64_t carried = 0;
  std::vector<CarriedEntry> carried_entries;
  uint64_t reordered = 0;
  std::optional<std::string> last_error;
  std::optional<int64_t> last_error_at;
};

Json to_json(const FeedHealthPayload& p);

// The payload for one moment: the monitor's snapshot, the carried-over
// entries, and the frame rate measured by the caller. Pure, for tests.
FeedHealthPayload feed_health_payload(const FeedMonitor::Snapshot& s, std::optional<std::string> symbol,
                                      uint64_t carried, std::vector<CarriedEntry> carried_entries, double fps,
                                      FeedMonitor::Clock::time_point now_mono,
                                      FeedMonitor::WallClock::time_point now_wall);

// True when `next` differs from `last` in what the page must see at once.
bool feed_health_changed(const FeedHealthPayload& last, const FeedHealthPayload& next);

// The entries of `book` carried over from an earlier transport connection,
// at most `limit` of them, best prices first on each side.
std::vector<CarriedEntry> carried_entries(const L2Book& book, std::size_t limit);

// Ticks every 100 ms; emits feed-health as above. On the stop signal it emits
// a last payload with state "disconnected" and ends; likewise when the
// transport ends by itself.
boost::asio::awaitable<void> feed_health_background(std::shared_ptr<Shell> shell, std::shared_ptr<AppState> state,
                                                    std::shared_ptr<FeedMonitor> monitor, std::string symbol,
                                                    StopReceiver stop);

}  // namespace kestrix::gui
