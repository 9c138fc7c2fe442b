#pragma once
// Emitting one page event from the backend (commands, controller, forwarders).
#include <string_view>

#include "shell.hpp"

namespace kestrix::gui {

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
