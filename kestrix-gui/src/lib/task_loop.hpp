#pragma once
// Small helpers shared by the connection's background tasks.
#include <exception>
#include <optional>
#include <string_view>

#include "payloads.hpp"
#include "runtime.hpp"
#include "shell.hpp"

namespace kestrix::gui {

// What one pass of a task loop found, looking at its sources in order.
enum class Next {
  Stop,    // the stop signal turned true (or can never be sent again)
  Again,   // the stop signal changed but says go on
  Item,    // the channel delivered an item
  Closed,  // the channel ended
  Idle,    // nothing ready
};

// True when the stop signal asks to stop, without consuming a change.
inline bool stop_raised(const StopReceiver& stop) { return stop.value() || stop.sender_gone(); }

// Examines the stop signal first, then the channel.
template <class T>
Next poll_sources(StopReceiver& stop, Receiver<T>& channel, std::optional<T>& item) {
  if (auto change = stop.poll_change()) return change->stop() ? Next::Stop : Next::Again;
  switch (channel.try_receive(item)) {
    case RecvStatus::Item: return Next::Item;
    // A channel that closed because the stop was raised counts as the stop:
    // the transport ends right after the signal, and the stop comes first.
    case RecvStatus::Closed: return stop_raised(stop) ? Next::Stop : Next::Closed;
    case RecvStatus::Empty: break;
  }
  return Next::Idle;
}

// Emits an event; a payload that cannot be built or a failed emission is
// dropped and the caller goes on.
template <class BuildPayload>
void emit_event(Shell& shell, std::string_view event, BuildPayload&& build) noexcept {
  try {
    shell.emit(event, build());
  } catch (...) {
  }
}

}  // namespace kestrix::gui
