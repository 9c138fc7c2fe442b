/*
 * Runs at most one relay connection per state and keeps the shared state, the page and the window
 * title in step with it. connect_inner takes the connect lock, stops what was running, resets the
 * state for the new symbol and starts a QUIC or WebSocket transport. Frames pass from the
 * transport through channels to the forwarders and the LULD task, which start_connection_tasks
 * spawns. The receiving tasks leave their handles in AppState, where disconnect_inner finds them
 * to end them, while the transport is reached only through the stop signal. Other helpers here
 * build the titles, the URL and the connection-status event.
 */
#include "controller.hpp"

#include <array>
#include <utility>

#include "emit_event.hpp"
#include "feed_health.hpp"
#include "flow_feed.hpp"
#include "forwarders.hpp"
#include "log.hpp"
#include "luld_feed.hpp"
#include "quic_client.hpp"
#include "relay_channels.hpp"
#include "relay_url.hpp"
#include "task_loop.hpp"
#include "version.hpp"
#include "ws_client.hpp"

namespace kestrix::gui {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kRecordingSizePeriod{1};

// A fixed ASCII set, independent of the locale. Unlike std::isspace it is also well defined for
// negative char values, which the bytes of non-ASCII text can have.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Takes a task handle out of its field, cancels the task and waits for its end.
asio::awaitable<void> stop_task(Guarded<std::optional<TaskHandle>>& field) {
  // A second caller waits here until the task has really ended, instead of finding the field empty
  // and going on too early. The task being stopped must therefore not lock its own field, or
  // neither could finish.
  auto task = co_await field.lock();  // held while waiting
  if (!*task) co_return;
  TaskHandle handle = std::move(**task);
  // Moving the handle out leaves the optional engaged, so it is emptied explicitly; the next
  // caller then sees that there is nothing to stop.
  task->reset();
  co_await handle.cancel_and_join();
}

// Takes a task handle out of its field and waits for the task to end by
// itself (it watches the stop signal, which is already raised).
asio::awaitable<void> join_task(Guarded<std::optional<TaskHandle>>& field) {
  auto task = co_await field.lock();  // held while waiting
  if (!*task) co_return;
  TaskHandle handle = std::move(**task);
  task->reset();
  // Nothing is cancelled here, so the stop signal has to be raised before the call, or this wait
  // might not end.
  co_await handle.join();
}

// The task fields of the five channel forwarders, in the order they start.
std::array<Guarded<std::optional<TaskHandle>>*, 5> forwarder_tasks(AppState& state) {
  // start_connection_tasks pairs its handles with these fields by index, so a change of order here
  // needs the same change there.
  return {&state.depth_task, &state.trades_task, &state.volume_task, &state.info_task, &state.status_task};
}

// While a connection runs: the recording's size once a second, when it grew.
asio::awaitable<void> recording_size_background(std::shared_ptr<Shell> shell, std::shared_ptr<AppState> state,
                                                StopReceiver stop) {
  // Registered with the stop signal, so raising it ends the wait below at once rather than at the
  // next tick.
  auto wake = std::make_shared<Notifier>();
  stop.watch(wake);
  Interval tick(kRecordingSizePeriod);
  uint64_t shown = 0;
  for (;;) {
    if (stop_raised(stop)) co_return;
    if (auto change = stop.poll_change(); change && change->stop()) co_return;
    if (tick.poll()) {
      const RecordingStatus status = state->recorder->status();
      // Sizes of 0, 4096, 4096 and 8192 at four ticks send two events, for 4096 and 8192. The test
      // is for a different size, not a larger one, so a new file that starts smaller is reported
      // as well.
      if (status.recording && status.bytes != shown) {
        shown = status.bytes;
        emit_event(*shell, kRecordingStateEvent, [&] { return to_json(status); });
      }
      // Goes back to check the stop signal before waiting again.
      continue;
    }
    co_await wait_for_wake(*wake, tick.deadline());
  }
}

// Stores a new handle, dropping (not stopping) any handle still there.
asio::awaitable<void> store_task(Guarded<std::optional<TaskHandle>>& field, TaskHandle handle) {
  auto slot = co_await field.lock();
  *slot = std::move(handle);
}

}  // namespace

std::string normalize_symbol(std::string_view symbol) {
  // The text kept is the half-open range from begin to end. For " brk.b\n" begin stops at 1 and
  // end at 6, which leaves "brk.b" and gives "BRK.B". Text of white space only ends with begin
  // equal to end, an empty result that the callers refuse. Spaces inside the text stay.
  std::size_t begin = 0, end = symbol.size();
  while (begin < end && is_space(symbol[begin])) ++begin;
  while (end > begin && is_space(symbol[end - 1])) --end;
  std::string out(symbol.substr(begin, end - begin));
  for (char& c : out) {
    // Only a to z are changed, so the bytes of multi-byte characters pass through intact.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string percent_encode(std::string_view value) { return relay_url::percent_encode(value); }

std::string websocket_url(const std::string& remote, const std::optional<std::string>& api_key) {
  if (!api_key) return remote;
  return relay_url::append_query(remote, "api_key", *api_key);
}

std::string live_title(std::string_view symbol) {
  // "<SYMBOL> — Kestrix v<version>" with an em dash (U+2014).
  return std::string(symbol) + " \xE2\x80\x94 Kestrix v" + std::string(kVersionText);
}

std::string idle_title() { return "Kestrix v" + std::string(kVersionText); }

// Works with nothing running too: empty fields are skipped and the figures are simply cleared, so
// connect_inner can call it without a check. It does not take the connect lock, which
// connect_inner already holds at that point. The symbol is left in place, and commands that
// reconnect read it from there.
asio::awaitable<void> disconnect_inner(std::shared_ptr<AppState> state) {
  {
    // Comes first because the transport has no stored handle and this signal is what ends it; the
    // feed health task waits for it as well. Emptying the field makes a second call skip this
    // step.
    auto stop = co_await state->relay_stop.lock();
    if (*stop) {
      (*stop)->send(true);
      stop->reset();
    }
  }
  // Ended before the recorder's session is closed, so no size event from this connection can
  // follow the end of its recording.
  co_await stop_task(state->recording_task);
  auto end_recording = state->recorder->end_session();
  co_await std::move(end_recording);
  const auto forwarders = forwarder_tasks(*state);
  // One after another, each awaited to its end before the next is cancelled.
  for (auto* field : forwarders) co_await stop_task(*field);
  // Not cancelled: on the stop signal it tells the page that the feed
  // stopped, with the book's last figures, and ends.
  co_await join_task(state->feed_task);
  co_await stop_luld_task(state);
  // Cleared after the stored tasks have ended, so none of them can write over these values.
  co_await state->connected.set(false);
  co_await state->total_volume.set(0.0);
  co_await state->vwap.set(0.0);
}

asio::awaitable<void> start_connection_tasks(std::shared_ptr<Shell> shell, std::shared_ptr<AppState> state,
                                             RelayReceivers receivers, StopReceiver stop, std::string symbol,
                                             std::optional<asio::strand<asio::any_io_executor>> strand,
                                             std::shared_ptr<DepthTick> tick, FrameSource source) {
  const auto ex = shell->executor();
  // Picks the shared strand when one was given, and otherwise lets the handle be spawned on the
  // plain executor. The lambda refers to locals of this function and is used only while it runs.
  auto spawn = [&](auto fn) { return strand ? TaskHandle::spawn_on(*strand, std::move(fn)) : TaskHandle::spawn(ex, std::move(fn)); };
  // Spawned in the order of forwarder_tasks(); every handle exists before the
  // co_await that stores it (docs/architecture.md, "GCC 12 and coroutines").
  std::array<TaskHandle, 5> forwarders = {
      spawn([shell, state, rx = std::move(receivers.depth), stop, tick]() mutable {
        // Each receiver is moved into the one forwarder that reads it, while the stop receiver is
        // copied for every task. The lambdas are mutable because a captured receiver could not be
        // moved out otherwise.
        return ws_depth_background(shell, state, std::move(rx), std::move(stop), std::move(tick));
      }),
      spawn([shell, state, rx = std::move(receivers.trade), stop, tick]() mutable {
        return ws_trades_background(shell, state, std::move(rx), std::move(stop), std::move(tick));
      }),
      spawn([state, rx = std::move(receivers.rt_volume), stop]() mutable {
        return ws_rtvolume_background(state, std::move(rx), std::move(stop));
      }),
      spawn([shell, state, rx = std::move(receivers.company_info), stop]() mutable {
        return ws_info_background(shell, state, std::move(rx), std::move(stop));
      }),
      spawn([shell, rx = std::move(receivers.depth_status), stop]() mutable {
        return ws_status_background(shell, std::move(rx), std::move(stop));
      }),
  };
  // Handle i goes into field i. If the two lists differed in order, a field would hold the handle
  // of another task.
  const auto fields = forwarder_tasks(*state);
  for (std::size_t i = 0; i < fields.size(); ++i) co_await store_task(*fields[i], std::move(forwarders[i]));
  // Feed health reads the transport's clock and link; a replay has neither.
  if (source == FrameSource::Relay) {
    // For a recording this is skipped and feed_task is not filled here, in which case join_task
    // has nothing to wait for.
    TaskHandle feed_health = spawn([shell, state, monitor = receivers.monitor, symbol, stop]() mutable {
      return feed_health_background(shell, state, std::move(monitor), std::move(symbol), std::move(stop));
    });
    co_await store_task(state->feed_task, std::move(feed_health));
  }

  StopSender luld_sender;
  // Subscribed before the sender is moved away into the state on its way to luld_stop.
  StopReceiver luld_receiver = luld_sender.subscribe();
  std::optional<StopSender> luld_stop(std::move(luld_sender));
  // Stored before the task is spawned, so that whenever the LULD task exists, the signal that
  // stops it can be found.
  co_await state->luld_stop.set(std::move(luld_stop));
  TaskHandle luld_feed = spawn([shell, state, symbol, rx = std::move(receivers.luld),
                                stop = std::move(luld_receiver)]() mutable {
    return luld_multiplexed_background(shell, state, std::move(symbol), std::move(rx), std::move(stop));
  });
  co_await store_task(state->luld_task, std::move(luld_feed));
}

asio::awaitable<void> reset_for_symbol(AppState& state, const std::string& symbol) {
  // In connect_inner this runs after the old forwarders have ended and before new ones exist, so
  // no frame of the previous symbol can reach the fresh book.
  state.depth_dirty.store(false);
  L2Book fresh_book(symbol);
  co_await state.book.set(std::move(fresh_book));
  MetricsTracker fresh_metrics;
  co_await state.metrics.set(std::move(fresh_metrics));
  // Set before the status event is built, because emit_connection_status takes the symbol from the
  // state and not from its caller.
  co_await state.symbol.set(symbol);
  co_await state.company_info.set(std::nullopt);
  co_await state.total_volume.set(0.0);
  co_await state.vwap.set(0.0);
  reset_flow(state);
  // Every rule armed again for the new session.
  state.alerts->start_session(symbol);
}

asio::awaitable<void> emit_connection_status(Shell& shell, AppState& state, bool connected,
                                             std::optional<std::string> protocol) {
  ConnectionStatusPayload status;
  status.connected = connected;
  // After a disconnect this is still the last symbol, since stopping does not clear it; the page
  // has to go by `connected`.
  status.symbol = co_await state.symbol.get();
  status.ibkr_rows = co_await state.ibkr_rows.get();
  status.protocol = std::move(protocol);
  emit_event(shell, kConnectionStatusEvent, [&] { return to_json(status); });
}

asio::awaitable<void> announce_disconnected(Shell& shell, AppState& state) {
  // Built before the co_await (docs/architecture.md, "GCC 12 and coroutines").
  auto status = emit_connection_status(shell, state, false);
  co_await std::move(status);
  // Without a main window there is no title to change. A failure to set it is ignored, as the page
  // has already been told.
  if (shell.has_main_window()) (void)shell.set_title(idle_title());
}

asio::awaitable<void> connect_inner(std::string symbol, std::shared_ptr<Shell> shell,
                                    std::shared_ptr<AppState> state) {
  // Held to the end of the function. A second connect waits here and then stops the connection
  // that the first one has just started. Code running under this lock must not await
  // connect_inner, which would wait for itself.
  auto connect_guard = co_await state->connect_lock.lock();

  co_await disconnect_inner(state);
  auto reset = reset_for_symbol(*state, symbol);
  co_await std::move(reset);
  // One copy serves the whole start, so the transport, the recording and the status event agree on
  // the protocol. Later changes to the settings have no effect until the next connect.
  const AppSettings settings = co_await state->settings.get();

  // The controller's own receiver keeps the signal's state observable until
  // every task holds its own; it goes at the end of the start.
  std::optional<StopReceiver> own_stop;
  {
    StopSender sender;
    // The receiver has to be taken before the sender is moved into the state.
    own_stop.emplace(sender.subscribe());
    auto stop = co_await state->relay_stop.lock();
    *stop = std::move(sender);
  }
  const bool luld_enabled = co_await state->luld_enabled.get();

  // Named locals, each built before it is awaited (docs/architecture.md, "GCC 12 and coroutines").
  auto channels = make_relay_channels();
  RelaySenders& senders = channels.first;
  RelayReceivers& receivers = channels.second;
  // Must be set before the senders are moved into the transport task below. The recorder is told
  // the transport by the same test that picks it, so the two have to be changed together.
  senders.tap = state->recorder->begin_session(
      symbol, settings.protocol == "quic" ? RelayTransport::Quic : RelayTransport::WebSocket);
  const auto ex = shell->executor();
  // Only the exact text "quic" selects QUIC; any other value leads to the WebSocket client. QUIC
  // receives the key as an argument of its own, while the WebSocket client finds it in the URL.
  if (settings.protocol == "quic") {
    log::info(log::kGui, "L2 GUI: connecting via QUIC to {} for {}", log::url_for_log(settings.quic_url), symbol);
    TaskHandle::spawn(ex, [symbol, url = settings.quic_url, key = settings.api_key, stop = *own_stop,
                           senders = std::move(senders), luld_enabled]() mutable {
      return quic_client::subscribe(std::move(symbol), std::move(url), std::move(key), std::move(stop),
                                    std::move(senders), luld_enabled);
    });
  } else {
    TaskHandle::spawn(ex, [symbol, url = websocket_url(settings.remote, settings.api_key), stop = *own_stop,
                           senders = std::move(senders), luld_enabled]() mutable {
      return ws_client::subscribe(std::move(symbol), std::move(url), std::move(stop), std::move(senders),
                                  luld_enabled);
    });
  }

  // Set as soon as the transport task is spawned, without waiting for word from the relay. It says
  // that a connection is being run, not that frames arrive.
  co_await state->connected.set(true);
  // The state's symbol is `symbol` (reset_for_symbol, under the connect lock).
  auto status = emit_connection_status(*shell, *state, true, settings.protocol);
  co_await std::move(status);

  if (shell->has_main_window()) (void)shell->set_title(live_title(symbol));

  auto tasks = start_connection_tasks(shell, state, std::move(receivers), *own_stop, symbol, std::nullopt,
                                      std::make_shared<LiveTick>(), FrameSource::Relay);
  co_await std::move(tasks);
  // Started here and not in start_connection_tasks, which replays use as well.
  TaskHandle recording_size = TaskHandle::spawn(ex, [shell, state, stop = *own_stop]() mutable {
    return recording_size_background(shell, state, std::move(stop));
  });
  co_await store_task(state->recording_task, std::move(recording_size));

  own_stop.reset();
}

void watch_recording(const std::shared_ptr<AppState>& state, const std::shared_ptr<Shell>& shell) {
  // The listener is kept by the recorder, which belongs to the state. A strong pointer would keep
  // the shell alive for as long as the recorder; with a weak one, changes after the shell is gone
  // are dropped.
  std::weak_ptr<Shell> weak = shell;
  state->recorder->set_listener([weak](const RecordingStatus& status) {
    if (auto s = weak.lock()) emit_event(*s, kRecordingStateEvent, [&] { return to_json(status); });
  });
}

void start_auto_connect(const std::shared_ptr<AppState>& state, const std::shared_ptr<Shell>& shell,
                        std::string_view symbol) {
  std::string normalized = normalize_symbol(symbol);
  if (normalized.empty()) return;
  // The task holds shared pointers to the shell and the state, so both live at least until the
  // connect has finished. The symbol is moved in because the caller's string_view may not last
  // that long.
  TaskHandle::spawn(shell->executor(), [symbol = std::move(normalized), shell, state]() mutable {
    return connect_inner(std::move(symbol), shell, state);
  });
}

}  // namespace kestrix::gui
