/*
 * Builds `feed-health` events out of two sources: the transport monitor's snapshot and the entries
 * the book still marks as carried. On each tick the background task takes the snapshot, locks the
 * book to count and copy the marked entries, samples the frame rate and joins it all into one
 * payload. That payload is compared with the last one emitted, which decides whether it goes out
 * now or waits for the period to run out. Ages and waits come from the monotonic clock, timestamps
 * from the wall clock.
 */
#include "feed_health.hpp"

#include <algorithm>
#include <deque>
#include <utility>

#include "emit_event.hpp"
#include "task_loop.hpp"

// A false report on coroutine frames (docs/architecture.md, "GCC 12 and coroutines").
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrix::gui {

namespace asio = boost::asio;

namespace {

using Mono = FeedMonitor::Clock;
using Wall = FeedMonitor::WallClock;

// Truncates toward zero, so 1999.9 ms reads as 1999.
int64_t ms(Mono::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

int64_t unix_ms(Wall::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A monotonic moment on the wall clock, as of now.
int64_t wall_ms_of(Mono::time_point t, Mono::time_point now_mono, Wall::time_point now_wall) {
  // The age is measured on the monotonic clock and taken off the wall clock: with the wall at
  // 10,000 ms, a frame 250 ms old gives 9,750. If the wall clock is stepped, the same frame gets a
  // different time on the next call.
  return unix_ms(now_wall) - ms(now_mono - t);
}

template <class T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Frames per second over a sliding window of about one second, from the
// monitor's frame count sampled at each tick.
class RateMeter {
 public:
  // The front sample is the newest one at least a second old, once there is one. Sampled every 100
  // ms, the call at 1100 ms drops the sample of 0 ms because the next, at 100 ms, is already 1000
  // ms old. Two samples survive the trimming, so a long pause is still averaged over its real
  // length.
  double sample(Mono::time_point now, uint64_t frames) {
    samples_.emplace_back(now, frames);
    while (samples_.size() > 2 && now - samples_[1].first >= std::chrono::seconds(1)) samples_.pop_front();
    const auto& [t0, f0] = samples_.front();
    const double secs = std::chrono::duration<double>(now - t0).count();
    // The first call has only its own sample, a span of zero, and must not divide by it.
    if (secs <= 0.0) return 0.0;
    return static_cast<double>(frames - f0) / secs;
  }

 private:
  std::deque<std::pair<Mono::time_point, uint64_t>> samples_;
};

}  // namespace

Json to_json(const FeedHealthPayload& p) {
  Json entries = Json::array();
  for (const auto& e : p.carried_entries) {
    entries.push_back(Json::array({Json(e.side == DepthSide::Bid ? "bid" : "ask"), Json(e.price), Json(e.exchange),
                                   Json(e.size)}));
  }
  Json out = Json::object();
  out["state"] = p.state;
  out["symbol"] = optional_json(p.symbol);
  out["epoch"] = p.epoch;
  out["reconnects"] = p.reconnects;
  out["connected_since"] = optional_json(p.connected_since);
  out["last_frame_at"] = optional_json(p.last_frame_at);
  out["frame_age_ms"] = optional_json(p.frame_age_ms);
  out["silent_ms"] = optional_json(p.silent_ms);
  out["fps"] = p.fps;
  out["gaps"] = p.gaps;
  out["last_gap"] = optional_json(p.last_gap);
  out["missed"] = p.missed;
  out["dropped_at"] = optional_json(p.dropped_at);
  out["next_attempt_ms"] = optional_json(p.next_attempt_ms);
  out["carried"] = p.carried;
  out["carried_entries"] = std::move(entries);
  out["reordered"] = p.reordered;
  out["last_error"] = optional_json(p.last_error);
  out["last_error_at"] = optional_json(p.last_error_at);
  return out;
}

FeedHealthPayload feed_health_payload(const FeedMonitor::Snapshot& s, std::optional<std::string> symbol,
                                      uint64_t carried, std::vector<CarriedEntry> carried_entries, double fps,
                                      Mono::time_point now_mono, Wall::time_point now_wall) {
  FeedHealthPayload p;
  p.symbol = std::move(symbol);
  p.epoch = s.epoch;
  p.reconnects = s.reconnects;
  if (s.connected_since) p.connected_since = unix_ms(*s.connected_since);
  if (s.last_frame) {
    p.last_frame_at = wall_ms_of(*s.last_frame, now_mono, now_wall);
    // Clamped so that a frame stamped after `now_mono` gives age 0, not a negative one.
    p.frame_age_ms = std::max<int64_t>(0, ms(now_mono - *s.last_frame));
  }
  p.fps = fps;
  p.gaps = s.gaps;
  p.last_gap = s.last_gap;
  p.missed = s.missed;
  p.reordered = s.reordered;
  p.last_error = s.last_error;
  if (s.last_error_at) p.last_error_at = unix_ms(*s.last_error_at);
  if (s.dropped_at) p.dropped_at = unix_ms(*s.dropped_at);
  // A deadline that has passed while the link has not yet changed state reads 0.
  if (s.next_attempt) p.next_attempt_ms = std::max<int64_t>(0, ms(*s.next_attempt - now_mono));
  p.carried = carried;
  p.carried_entries = std::move(carried_entries);

  // `silent_ms` is set in the connected case alone; in the others it stays empty and becomes null.
  switch (s.link) {
    case FeedLink::Connecting: p.state = "connecting"; break;
    case FeedLink::Reconnecting: p.state = "reconnecting"; break;
    case FeedLink::Ended: p.state = "disconnected"; break;
    case FeedLink::Connected: {
      // Silence is counted on this transport connection only: a frame of the
      // previous one says nothing about the relay now.
      Mono::time_point since = s.connected_at.value_or(now_mono);
      // The later of the two moments counts. Connected at 5.0 s with the last frame at 4.0 s, the
      // silence at 6.5 s is 1500 ms, not 2500.
      if (s.last_frame && *s.last_frame > since) since = *s.last_frame;
      p.silent_ms = std::max<int64_t>(0, ms(now_mono - since));
      // Compares the untruncated duration: exactly 2000 ms is still live, while 2000.4 ms is quiet
      // although `silent_ms` shows 2000.
      p.state = now_mono - since > kQuietAfter ? "quiet" : "live";
      break;
    }
  }
  return p;
}

// Ages, silence and fps are left out on purpose: they move at nearly every tick and would defeat
// the once-a-second limit. A new error is noticed by its time, not its text.
bool feed_health_changed(const FeedHealthPayload& last, const FeedHealthPayload& next) {
  return std::tie(last.state, last.epoch, last.reconnects, last.gaps, last.carried, last.last_error_at) !=
         std::tie(next.state, next.epoch, next.reconnects, next.gaps, next.carried, next.last_error_at);
}

std::vector<CarriedEntry> carried_entries(const L2Book& book, std::size_t limit) {
  std::vector<CarriedEntry> out;
  for (const DepthSide side : {DepthSide::Bid, DepthSide::Ask}) {
    const auto& entries = side == DepthSide::Bid ? book.bids : book.asks;
    const auto& carried = side == DepthSide::Bid ? book.carried_bids : book.carried_asks;
    // An index, not an iterator, because the appends below may reallocate `out`.
    const std::size_t first = out.size();
    for (const auto& [position, epoch] : carried) {
      const auto it = entries.find(position);
      // A mark whose entry has left the book is skipped, so the list can be shorter than the set
      // of marks.
      if (it == entries.end()) continue;
      out.push_back(CarriedEntry{side, it->second.price, it->second.exchange, it->second.size});
    }
    // Best prices first, so that a cut keeps what the ladder shows.
    const bool bid = side == DepthSide::Bid;
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
              [bid](const CarriedEntry& a, const CarriedEntry& b) { return bid ? a.price > b.price : a.price < b.price; });
  }
  if (out.size() > limit) {
    // Keep the best half of the limit from each side where both have more.
    std::vector<CarriedEntry> cut;
    // Bids were appended before asks, so the first ask splits the two sorted runs.
    const auto asks_begin = std::find_if(out.begin(), out.end(), [](const CarriedEntry& e) { return e.side == DepthSide::Ask; });
    const std::size_t n_bids = static_cast<std::size_t>(asks_begin - out.begin());
    const std::size_t n_asks = out.size() - n_bids;
    // Room one side leaves unused goes to the other. With limit 1000, 900 bids and 300 asks: bids
    // first get 500, asks take 300, then bids grow to 700.
    std::size_t keep_bids = std::min(n_bids, limit / 2);
    const std::size_t keep_asks = std::min(n_asks, limit - keep_bids);
    keep_bids = std::min(n_bids, limit - keep_asks);
    cut.insert(cut.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(keep_bids));
    cut.insert(cut.end(), asks_begin, asks_begin + static_cast<std::ptrdiff_t>(keep_asks));
    out = std::move(cut);
  }
  return out;
}

asio::awaitable<void> feed_health_background(std::shared_ptr<Shell> shell, std::shared_ptr<AppState> state,
                                             std::shared_ptr<FeedMonitor> monitor, std::string symbol,
                                             StopReceiver stop) {
  auto wake = std::make_shared<Notifier>();
  // Lets a stop signal end the sleep at the bottom of the loop before the tick's deadline.
  stop.watch(wake);
  Interval tick(kFeedHealthTick);
  RateMeter rate;
  std::optional<FeedHealthPayload> last;
  Mono::time_point last_emit{};

  // Not a pure read: each call adds a sample to `rate` and may start a new epoch in the book. It
  // therefore runs on every tick, even when nothing is emitted, which keeps the rate window
  // filled.
  auto current = [&]() -> asio::awaitable<FeedHealthPayload> {
    const FeedMonitor::Snapshot snap = monitor->snapshot();
    uint64_t carried = 0;
    std::vector<CarriedEntry> entries;
    {
      auto book = co_await state->book.lock();
      // The reconnect itself marks what the book holds, without waiting for
      // the first update of the new transport connection.
      if (snap.epoch > book->epoch) book->begin_epoch(snap.epoch);
      carried = book->carried_count();
      if (carried > 0) entries = carried_entries(*book, kMaxCarriedEntries);
    }
    // Read after the wait for the book lock, so it is not earlier than the snapshot and the wait
    // counts toward the ages.
    const auto now = Mono::now();
    co_return feed_health_payload(snap, symbol, carried, std::move(entries), rate.sample(now, snap.frames), now,
                                  Wall::now());
  };

  // Feed rules see the state as it changes.
  auto feed_alerts = [&](const FeedHealthPayload& p) {
    AlertCenter& alerts = *state->alerts;
    if (!alerts.active()) return;
    alerts.publish(*shell, alerts.on_feed(p.state, p.gaps, p.last_gap, wall_now_ms()));
  };

  for (;;) {
    bool final = stop_raised(stop);
    if (!final) {
      if (auto change = stop.poll_change(); change && change->stop()) final = true;
    }
    if (final) {
      // The goodbye is emitted whatever the period says. The monitor may still report a live or
      // waiting link here, so the state is overwritten and the two figures that belong to such a
      // link are cleared.
      FeedHealthPayload p = co_await current();
      p.state = "disconnected";
      p.silent_ms.reset();
      p.next_attempt_ms.reset();
      emit_event(*shell, kFeedHealthEvent, [&] { return to_json(p); });
      feed_alerts(p);
      co_return;
    }
    if (tick.poll()) {
      FeedHealthPayload p = co_await current();
      const auto now = Mono::now();
      if (!last || feed_health_changed(*last, p) || now - last_emit >= kFeedHealthPeriod) {
        emit_event(*shell, kFeedHealthEvent, [&] { return to_json(p); });
        // The periodic repeats do not reach the feed rules. This test must stay ahead of the
        // assignment to `last`, which replaces the payload it compares with and moves `p` away.
        if (!last || feed_health_changed(*last, p)) feed_alerts(p);
        last_emit = now;
        last = std::move(p);
      }
      // Reaching this state is itself a change, so the payload saying so has already been emitted.
      if (last && last->state == "disconnected") co_return;  // the transport ended by itself
      continue;
    }
    co_await wait_for_wake(*wake, tick.deadline());
  }
}

}  // namespace kestrix::gui
