#pragma once
// A replay's controls and state: what the page is told (replay-state) and
// what the commands change. Safe from any thread; the player takes the
// controls at its tick boundaries.
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "notifier.hpp"
#include "payloads.hpp"

namespace kestrix::gui {

inline constexpr std::string_view kReplayStateEvent = "replay-state";

inline constexpr double kReplayMaxSpeed = std::numeric_limits<double>::infinity();

// What the page is told of a replay (event replay-state, and the replay commands' reply).
struct ReplayStatus {
  bool active = false;
  std::string file;
  std::string symbol;
  int64_t start_ms = 0;     // first record, ms since 1970 UTC
  int64_t end_ms = 0;       // last record
  int64_t position_ms = 0;  // market time reached
  bool playing = false;
  double speed = 1.0;  // kReplayMaxSpeed for "max"
  bool finished = false;
  // The recorded connection at the position: up between a connect (or
  // reconnect) record and the next disconnect, as the live user saw it.
  bool link = false;
  std::optional<std::string> error;  // damage met while reading
};

// Keys: "active", then (when active) "file", "symbol", "start_ms", "end_ms",
// "position_ms", "playing", "speed" (number or "max"), "finished", "link",
// "error".
Json to_json(const ReplayStatus& status);

// The controls of one replay, shared by the commands and the player task.
// Every member is safe from any thread; a control takes effect at the
// player's next tick boundary.
class ReplaySession {
 public:
  ReplaySession(std::string file, std::string symbol, int64_t start_ms, int64_t end_ms, double speed);

  ReplayStatus status() const;

  void play();
  void pause();
  void set_speed(double speed);
  void seek(int64_t time_ms);  // clamped to the recording's span
  void step();                 // while paused: up to the next emitted ladder

  // Player side.
  struct Controls {
    bool playing;
    double speed;
    std::optional<int64_t> seek;
    bool step;
    uint64_t serial;  // changes with every control
  };
  Controls take_controls();                        // takes a pending seek and step
  uint64_t serial() const;
  void set_position(int64_t position_ms);
  void set_playing(bool playing);
  void set_finished(bool finished);
  void set_link(bool up);
  void set_error(std::string error);
  const std::shared_ptr<Notifier>& wake() const { return wake_; }

 private:
  void changed();  // under mutex_: a new serial and a wake-up

  mutable std::mutex mutex_;
  ReplayStatus status_;
  std::optional<int64_t> seek_;
  bool step_ = false;
  uint64_t serial_ = 0;
  std::shared_ptr<Notifier> wake_ = std::make_shared<Notifier>();
};

// The speed text of a command or option ("max" or 0.25..100), or nothing.
std::optional<double> replay_speed_of(const Json& value);

}  // namespace kestrix::gui
