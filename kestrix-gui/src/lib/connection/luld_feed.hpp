#pragma once
// The LULD band task of a relay connection and the operation that stops it.
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "luld.hpp"
#include "runtime.hpp"
#include "shell.hpp"

namespace kestrix::gui {

// How long stop_luld_task lets the task react to its stop signal (and tell the
// page that the band feed is off) before it cancels it.
inline constexpr std::chrono::milliseconds kLuldStopGrace{250};

// Reports the band feed on (when luld_enabled), forwards each band as
// luld-update, and reports it off when stopped or when the stream ends.
boost::asio::awaitable<void> luld_multiplexed_background(std::shared_ptr<Shell> shell,
                                                         std::shared_ptr<AppState> state, std::string symbol,
                                                         Receiver<LuldUpdate> bands, StopReceiver stop);

// Signals the LULD task, waits for it to end (cancelling it if it does not end
// within kLuldStopGrace), and logs "LULD WS disconnected". Emits nothing itself.
boost::asio::awaitable<void> stop_luld_task(std::shared_ptr<AppState> state);

}  // namespace kestrix::gui
