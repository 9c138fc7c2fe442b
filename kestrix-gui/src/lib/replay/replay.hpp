#pragma once
// Replay: plays a recording (docs/recording-format.md) through the same
// dispatch, channels and forwarders as a live connection, so the page sees
// the events it saw live. The depth forwarder's 100 ms tick follows market
// time, and side-channel events keep the recording's order, so two replays
// of one file give byte-identical event streams at any speed.
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "replay_session.hpp"
#include "notifier.hpp"
#include "payloads.hpp"
#include "result.hpp"
#include "shell.hpp"

namespace kestrix::gui {

// Opens `path` and reads what a session needs to know (symbol, span): the
// session, to play at `speed`, or the error text naming the file and where.
Result<std::shared_ptr<ReplaySession>> open_replay(const std::string& path, double speed);

// Starts playing the session's file in place of any live connection:
// connection-status (protocol "replay"), the recording's events,
// replay-state. Commands reach the session as soon as it is made (before the
// player runs, controls wait in it). Fails with the error text when the file cannot be
// played (it names the file and the byte offset).
boost::asio::awaitable<Result<void>> start_replay(std::shared_ptr<ReplaySession> session,
                                                  std::shared_ptr<Shell> shell, std::shared_ptr<AppState> state);

// Ends the replay, if one runs: its tasks stop, the page gets replay-state
// {active: false} and connection-status {connected: false}.
boost::asio::awaitable<void> close_replay(std::shared_ptr<Shell> shell, std::shared_ptr<AppState> state);

// The running replay's session, or null.
boost::asio::awaitable<std::shared_ptr<ReplaySession>> current_replay(AppState& state);

// The error of connect, disconnect and save_settings while a replay runs.
inline constexpr const char* kReplayInProgress = "replay in progress: close the replay first";

}  // namespace kestrix::gui
