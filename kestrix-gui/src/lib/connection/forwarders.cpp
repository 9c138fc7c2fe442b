#include "forwarders.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "controller.hpp"
#include "flow_feed.hpp"
#include "heatmap.hpp"
#include "interval.hpp"
#include "emit_event.hpp"
#include "log.hpp"
#include "payloads.hpp"
#include "task_loop.hpp"

namespace kestrix::gui {

namespace asio = boost::asio;

namespace {

// Depth operations applied under one acquisition of the book lock when a
// burst is waiting; bounds how long the lock is held at a time.
constexpr int kDepthBatch = 512;

int64_t shown_total(const std::vector<AggregatedLevel>& levels) {
  int64_t total = 0;
  for (const auto& level : levels) total = saturating_add(total, level.total_size);
  return total;
}

// The book rules at a tick, on the figures of the ladder sent at it (if one was).
std::vector<AlertFiring> tick_alerts(AlertCenter& alerts, int64_t time_ms, const DepthUpdatePayload* ladder,
                                     const L2Book* book) {
  if (!ladder) return alerts.on_tick(time_ms, nullptr, book);
  BookSeen seen;
  seen.best_bid = ladder->best_bid;
  seen.best_ask = ladder->best_ask;
  seen.spread = ladder->spread;
  seen.pressure_z = ladder->pressure_z;
  seen.cum20 = ladder->cum20;
  return alerts.on_tick(time_ms, &seen, book);
}

}  // namespace

DepthUpdatePayload ladder_of(const L2Book& book, std::size_t depth) {
  DepthUpdatePayload p;
  p.bids = book.ladder(DepthSide::Bid, depth);
  p.asks = book.ladder(DepthSide::Ask, depth);
  p.best_bid = book.best_bid();
  p.best_ask = book.best_ask();
  p.update_count = book.update_count;
  if (p.best_bid && p.best_ask) p.spread = *p.best_ask - *p.best_bid;
  return p;
}

void sample_statistics(DepthUpdatePayload& p, MetricsTracker& metrics) {
  const MetricsSample sample = metrics.sample(shown_total(p.bids), shown_total(p.asks), p.best_bid);
  p.pressure = sample.pressure;
  p.pressure_z = sample.pressure_z;
  p.cum100 = sample.cum100;
  p.cum20 = sample.cum20;
  p.cum5 = sample.cum5;
  p.upticks = sample.upticks;
  p.downticks = sample.downticks;
}

asio::awaitable<DepthUpdatePayload> build_depth_update(AppState& state) {
  DepthUpdatePayload p;
  const uint64_t depth = co_await state.depth.get();
  {
    auto book = co_await state.book.lock();
    p = ladder_of(*book, static_cast<std::size_t>(depth));
  }
  {
    auto metrics = co_await state.metrics.lock();
    sample_statistics(p, *metrics);
  }
  p.total_volume = co_await state.total_volume.get();
  p.vwap = co_await state.vwap.get();
  co_return p;
}

asio::awaitable<void> ws_depth_background(std::shared_ptr<Shell> shell, std::shared_ptr<AppState> state,
                                          Receiver<DepthUpdate> depth, StopReceiver stop,
                                          std::shared_ptr<DepthTick> tick) {
  auto wake = std::make_shared<Notifier>();
  stop.watch(wake);
  depth.watch(wake);
  // The tick wakes the same Notifier, so going idle is one plain wait: waiting
  // for "the Notifier or the tick's deadline" cost a parallel group, a timer
  // and a timerfd_settime each time (0.3-0.5 timerfd_settime per update at
  // 50,000 updates/s; 25-30% of the CPU per update). This coroutine runs on
  // its own strand, which a live tick's timer shares.
  tick->start(co_await asio::this_coro::executor, wake);
  bool pending = false;
  AlertCenter& alerts = *state->alerts;
  if (stop_raised(stop)) {  // raised before this task subscribed
    log::info(log::kGui, "WS depth background task shutting down");
    co_return;
  }

  for (;;) {
    std::optional<DepthUpdate> item;
    const Polled next = poll_sources(stop, depth, item);
    if (next == Polled::Again) continue;
    if (next == Polled::Stop) {
      log::info(log::kGui, "WS depth background task shutting down");
      co_return;
    }
    if (next == Polled::Closed) {
      log::info(log::kGui, "WS depth stream ended");
      co_await state->connected.set(false);
      auto status = emit_connection_status(*shell, *state, false);
      co_await std::move(status);
      co_return;
    }
    if (next == Polled::Item) {
      // Apply this operation and whatever else is already queued behind it,
      // one by one, under a single acquisition of the book lock.
      // One clock read for the batch: its updates are applied within microseconds.
      const auto now = coarse_clock_now();
      auto book = co_await state->book.lock();
      book->apply_update(*item, now);
      for (int n = 1; n < kDepthBatch && !stop_raised(stop); ++n) {
        std::optional<DepthUpdate> more;
        if (depth.try_receive(more) != RecvStatus::Item) break;
        book->apply_update(*more, now);
      }
      // The best prices prints are classified against, published before this
      // task next waits: a replay hands a print over only once this channel
      // is drained, and on this strand the trade forwarder cannot run before
      // that wait, so each print meets the book of the frames before it.
      const std::optional<double> best_bid = book->best_bid(), best_ask = book->best_ask();
      state->flow.with([&](FlowEngine& e) { e.set_best(best_bid, best_ask); });
      pending = true;
      continue;
    }
    // Idle: the tick, if one is due, else sleep until something happens.
    const std::optional<DueTick> due = tick->due();
    if (!due) {
      co_await wake->wait();
      continue;
    }
    const std::optional<int64_t> replay_time = due->market_ms;
    // Heatmap view: one column per tick, nothing when off.
    co_await emit_heatmap_column(*shell, *state, replay_time);
    const bool dirty = state->depth_dirty.exchange(false);
    bool emitted = false;
    std::optional<DepthUpdatePayload> ladder;
    if (dirty || pending) {
      ladder = co_await build_depth_update(*state);
      emit_event(*shell, kDepthUpdateEvent, [&] { return to_json(*ladder); });
      pending = false;
      emitted = true;
    }
    // Live ticks take the wall clock's time: footprint bars fall on its
    // 15-second marks, as a replay's do on the recording's market time.
    const int64_t flow_time = replay_time ? *replay_time
                                          : std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count();
    // Not once the connection is being stopped: the building of the ladder
    // above may have waited, and a connection's last events are its goodbyes.
    if (!stop_raised(stop)) emit_flow_tick(*shell, *state, flow_time, ladder ? &*ladder : nullptr);
    // Book rules on the figures of the ladder just sent, at the tick's market time.
    if (alerts.active()) {
      const DepthUpdatePayload* sent = ladder ? &*ladder : nullptr;
      std::vector<AlertFiring> fired;
      if (sent && alerts.wants_levels()) {
        auto book = co_await state->book.lock();
        fired = tick_alerts(alerts, flow_time, sent, &*book);
      } else {
        fired = tick_alerts(alerts, flow_time, sent, nullptr);
      }
      alerts.publish(*shell, std::move(fired));
    }
    tick->handled(emitted);
  }
}

asio::awaitable<void> ws_trades_background(std::shared_ptr<Shell> shell, std::shared_ptr<AppState> state,
                                           Receiver<TradeUpdate> trades, StopReceiver stop,
                                           std::shared_ptr<DepthTick> tick) {
  AlertCenter& alerts = *state->alerts;
  // The print's event first: a flow-update that carries the print's side
  // then always follows its trade-update.
  auto emit_trade = [&](TradeUpdate& trade) {
    // Taken for every print, so that a replay's times stay paired with its prints.
    const int64_t t = tick->print_time_ms();
    emit_event(*shell, kTradeUpdateEvent, [&] { return to_json(trade_update_payload(trade)); });
    state->flow.with([&](FlowEngine& e) { e.on_print(trade.price, trade.size); });
    if (!alerts.active()) return;
    alerts.publish(*shell, alerts.on_print(trade.price, trade.size, trade.exchange, t));
  };
  auto forward = forward_each(stop, trades, emit_trade);
  co_await std::move(forward);
}

asio::awaitable<void> ws_rtvolume_background(std::shared_ptr<AppState> state, Receiver<LuldUpdate> volume,
                                             StopReceiver stop) {
  // limit_up carries the total volume, limit_down the VWAP. Anything but a
  // positive number (zero, negative, NaN) keeps the stored value.
  auto store = [&](LuldUpdate& figures) -> asio::awaitable<bool> {
    if (figures.limit_up > 0.0) co_await state->total_volume.set(figures.limit_up);
    if (figures.limit_down > 0.0) co_await state->vwap.set(figures.limit_down);
    co_return true;
  };
  auto forward = forward_each(stop, volume, store);
  co_await std::move(forward);
}

asio::awaitable<void> ws_info_background(std::shared_ptr<Shell> shell, std::shared_ptr<AppState> state,
                                         Receiver<std::optional<CompanyInfo>> info, StopReceiver stop) {
  auto store_and_emit = [&](std::optional<CompanyInfo>& item) -> asio::awaitable<bool> {
    if (!item) co_return false;  // no information: ends the task like a closed channel
    const CompanyInfoPayload payload = company_info_payload(*item);
    co_await state->company_info.set(payload);
    emit_event(*shell, kCompanyInfoEvent, [&] { return to_json(payload); });
    co_return true;
  };
  auto forward = forward_each(stop, info, store_and_emit);
  co_await std::move(forward);
}

asio::awaitable<void> ws_status_background(std::shared_ptr<Shell> shell, Receiver<std::string> status,
                                           StopReceiver stop) {
  auto emit_status = [&](std::string& text) { emit_event(*shell, kDepthStatusEvent, [&] { return Json(text); }); };
  auto forward = forward_each(stop, status, emit_status);
  co_await std::move(forward);
}

}  // namespace kestrix::gui
