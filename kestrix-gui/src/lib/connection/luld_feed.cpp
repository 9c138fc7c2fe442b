#include "luld_feed.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "emit_event.hpp"
#include "log.hpp"
#include "payloads.hpp"
#include "task_loop.hpp"

namespace kestrix::gui {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> luld_multiplexed_background(std::shared_ptr<Shell> shell, std::shared_ptr<AppState> state,
                                                  std::string symbol, Receiver<LuldUpdate> bands, StopReceiver stop) {
  if (co_await state->luld_enabled.get()) {
    emit_event(*shell, kLuldConnectionStatusEvent, [] { return to_json(LuldConnectionStatusPayload{true}); });
  }
  auto emit_band = [&](LuldUpdate& band) {
    state->alerts->on_luld(band.limit_up, band.limit_down);
    emit_event(*shell, kLuldUpdateEvent,
               [&] { return to_json(LuldUpdatePayload{symbol, band.limit_up, band.limit_down, std::nullopt}); });
  };
  auto forward = forward_each(stop, bands, emit_band);
  co_await std::move(forward);
  emit_event(*shell, kLuldConnectionStatusEvent, [] { return to_json(LuldConnectionStatusPayload{false}); });
}

asio::awaitable<void> stop_luld_task(std::shared_ptr<AppState> state) {
  {
    auto stop = co_await state->luld_stop.lock();
    if (*stop) {
      (*stop)->send(true);
      stop->reset();
    }
  }
  {
    auto task = co_await state->luld_task.lock();
    if (*task) {
      TaskHandle handle = std::move(**task);
      task->reset();
      // The task ends by itself right after the signal, and tells the page
      // that the band feed is off on its way out; only a task that does not
      // get there in time is cancelled.
      if (!handle.finished()) co_await (handle.join() || sleep_for(kLuldStopGrace));
      co_await handle.cancel_and_join();
    }
  }
  log::info(log::kGui, "LULD WS disconnected");
}

}  // namespace kestrix::gui
