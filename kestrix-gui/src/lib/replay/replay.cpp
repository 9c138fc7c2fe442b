#include "replay.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/strand.hpp>

#include "config.hpp"
#include "controller.hpp"
#include "emit_event.hpp"
#include "flow_feed.hpp"
#include "l2_types.hpp"
#include "heatmap.hpp"
#include "log.hpp"
#include "market_state.hpp"
#include "payloads.hpp"
#include "recording_reader.hpp"
#include "relay_dispatch.hpp"
#include "replay_ticks.hpp"
#include "replay_player.hpp"
#include "replay_view.hpp"
#include "version.hpp"

// A false report on coroutine frames (docs/architecture.md, "GCC 12 and coroutines").
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrix::gui {

namespace asio = boost::asio;
namespace rec = kestrix::recording;


namespace {

// Takes the player task out of its field and ends it.
asio::awaitable<void> stop_player(AppState& state) {
  auto task = co_await state.replay_task.lock();
  if (!*task) co_return;
  TaskHandle handle = std::move(**task);
  task->reset();
  co_await handle.cancel_and_join();
}

asio::awaitable<void> close_locked(const std::shared_ptr<AppState>& state) {
  // The stop signal before the player's end, as a live transport ends after
  // it: the forwarders then take their channels' closing for the stop. The
  // other way round, a depth forwarder that found its channel closed first
  // told the page "disconnected" beside the close's own (6 closes in 33).
  {
    auto relay_stop = co_await state->relay_stop.lock();
    if (*relay_stop) {
      (*relay_stop)->send(true);
      relay_stop->reset();
    }
  }
  auto stop = stop_player(*state);
  co_await std::move(stop);
  auto disconnect = disconnect_inner(state);
  co_await std::move(disconnect);
  co_await state->replay.set(nullptr);
}

std::string replay_title(std::string_view symbol) {
  // "<SYMBOL> replay — Kestrix v<version>"
  return std::string(symbol) + " replay \xE2\x80\x94 Kestrix v" + std::string(kVersionText);
}

}  // namespace

Result<std::shared_ptr<ReplaySession>> open_replay(const std::string& path, double speed) {
  try {
    auto reader = rec::RecordingReader::open(path);
    if (reader.chunks().empty()) return failure<std::shared_ptr<ReplaySession>>(path + ": the recording holds no records");
    return std::make_shared<ReplaySession>(path, normalize_symbol(reader.header().symbol),
                                           replay_ms_of(reader.chunks().front().first_time_ns),
                                           replay_ms_of(reader.chunks().back().last_time_ns), speed);
  } catch (const std::exception& e) {
    return failure<std::shared_ptr<ReplaySession>>(e.what());
  }
}

asio::awaitable<Result<void>> start_replay(std::shared_ptr<ReplaySession> session, std::shared_ptr<Shell> shell,
                                          std::shared_ptr<AppState> state) {
  const ReplayStatus opened = session->status();
  const std::string& path = opened.file;
  const std::string& symbol = opened.symbol;
  std::optional<rec::RecordingReader> reader;
  try {
    reader.emplace(rec::RecordingReader::open(path));
  } catch (const std::exception& e) {
    co_return failure<void>(e.what());
  }

  auto connect_guard = co_await state->connect_lock.lock();
  auto close = close_locked(state);
  co_await std::move(close);
  co_await state->replay.set(session);
  auto reset = reset_for_symbol(*state, symbol);
  co_await std::move(reset);

  StopSender stop_sender;
  StopReceiver stop = stop_sender.subscribe();
  {
    auto slot = co_await state->relay_stop.lock();
    *slot = std::move(stop_sender);
  }
  auto channels = make_relay_channels();
  // The shell's worker threads (two, apart from the commands' runtime, which
  // may be a single thread: the headless program runs one).
  const asio::any_io_executor workers = shell->worker_executor();
  auto strand = asio::make_strand(workers);
  auto view = std::make_shared<ReplayShell>(shell);
  auto ticks = std::make_shared<ReplayTicks>();

  co_await state->connected.set(true);
  // The state's symbol is the recording's (reset_for_symbol above).
  auto status = emit_connection_status(*shell, *state, true, "replay");
  co_await std::move(status);
  if (shell->has_main_window()) (void)shell->set_title(replay_title(symbol));
  log::info(log::kGui, "Replaying {} ({}, {} chunks)", path, symbol, reader->chunks().size());

  auto tasks =
      start_connection_tasks(view, state, std::move(channels.second), stop, symbol, strand, ticks, FrameSource::Recording);
  co_await std::move(tasks);
  auto player = make_replay_player(shell, view, state, session, std::move(*reader), std::move(channels.first), ticks);
  TaskHandle task = TaskHandle::spawn(workers, [player]() { return play(player); });
  {
    auto slot = co_await state->replay_task.lock();
    *slot = std::move(task);
  }
  co_return Result<void>();
}

asio::awaitable<void> close_replay(std::shared_ptr<Shell> shell, std::shared_ptr<AppState> state) {
  auto connect_guard = co_await state->connect_lock.lock();
  if (!co_await state->replay.get()) co_return;
  auto close = close_locked(state);
  co_await std::move(close);
  emit_event(*shell, kReplayStateEvent, [] { return to_json(ReplayStatus{}); });
  auto announce = announce_disconnected(*shell, *state);
  co_await std::move(announce);
}

asio::awaitable<std::shared_ptr<ReplaySession>> current_replay(AppState& state) {
  co_return co_await state.replay.get();
}

}  // namespace kestrix::gui
