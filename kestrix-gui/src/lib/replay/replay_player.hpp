#pragma once
// The replay's player: reads a recording and hands its records to the live
// path (a RelayDispatch as the recorded transport, the forwarders' market-
// time ticks), paced, and carries out the session's controls.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "recording_reader.hpp"
#include "relay_channels.hpp"
#include "replay_session.hpp"
#include "replay_ticks.hpp"
#include "replay_view.hpp"
#include "shell.hpp"

namespace kestrix::gui {

class ReplayPlayer;

std::shared_ptr<ReplayPlayer> make_replay_player(std::shared_ptr<Shell> shell, std::shared_ptr<ReplayShell> view,
                                                 std::shared_ptr<AppState> state,
                                                 std::shared_ptr<ReplaySession> session,
                                                 recording::RecordingReader reader, RelaySenders senders,
                                                 std::shared_ptr<ReplayTicks> ticks);

// Plays until stopped (the task is cancelled) or the process ends.
boost::asio::awaitable<void> play(std::shared_ptr<ReplayPlayer> player);

// Milliseconds of `ns` (UTC nanoseconds), rounded down.
int64_t replay_ms_of(int64_t ns);

}  // namespace kestrix::gui
