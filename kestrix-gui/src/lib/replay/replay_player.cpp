#include "replay_player.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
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
#include "version.hpp"

// A false report on coroutine frames (docs/architecture.md, "GCC 12 and coroutines").
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrix::gui {

namespace asio = boost::asio;
namespace rec = kestrix::recording;


namespace {

inline constexpr std::string_view kReplaySeekEvent = "replay-seek";
inline constexpr std::string_view kReplayGapEvent = "replay-gap";

constexpr int64_t kTickMs = 100;       // the depth forwarder's period, in market time
constexpr int64_t kPositionMs = 1000;  // replay-state while playing: once a second of market time
// A seek replays at least this much market time before its target without
// showing it: the order-flow windows hold the last 100 ladders (10 s at one
// ladder a tick), so the statistics shown at the target match a replay from
// the start.
constexpr int64_t kSeekPreRollMs = 12'000;
// ...and shows the prints of the last few seconds before the target, so the
// tape is not empty after a seek.
constexpr int64_t kSeekTapeMs = 5'000;
// A stretch of market time with no record at all (not even a relay ping)
// longer than this is jumped over rather than walked tick by tick: a wall
// clock stepped forward while recording, or a relay down for minutes, would
// otherwise hold a paced replay for as long, and walk every empty tick at
// "max" (two records 100 years apart were ~20 h of ticks). A reconnect's
// delay (3-5 s) stays well inside it, and plays as it happened.
constexpr int64_t kGapJumpMs = 10'000;
// replay-state while playing, once a second of market time, but at most
// this many a wall-clock second on average (with a burst of kStateBurst): at
// "max" a market of sparse records ran ~10^5 seconds of market a second.
constexpr double kStatesPerSecond = 250;
constexpr double kStateBurst = 500;

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t ms_of(int64_t ns) { return floor_div(ns, 1'000'000); }
// The tick of the grid starting at `origin` at or before `ms`.
int64_t grid_floor(int64_t origin, int64_t ms) { return origin + floor_div(ms - origin, kTickMs) * kTickMs; }

void emit_status(Shell& shell, const ReplaySession& session) {
  emit_event(shell, kReplayStateEvent, [&] { return to_json(session.status()); });
}

// The flow after a checkpoint's records, kept by a rebuild that passed it,
// and the tick the rebuild was at.
struct FlowAtCheckpoint {
  FlowEngine flow;
  int64_t next_tick = 0;
};
using FlowCache = std::map<int64_t, FlowAtCheckpoint>;
// A rebuild keeps the flow at one checkpoint a minute of market time: a later
// seek goes on from the nearest one before it (the checkpoint's own book
// restored), so it decodes at most a minute of frames once the way is known.
// A kept flow is a few tens of KB (its pulling/stacking window the most).
constexpr int64_t kFlowCacheSpacingNs = 60'000'000'000LL;

// The flow of the records before the checkpoint at `until_ns`, as playing
// them from the start makes it: the book of every frame, each print
// classified against it, the ticks on the player's grid (their ladders are
// left out: pulling and stacking reach back 10 s, and the seek's pre-roll
// replays 12 s through the forwarders). A flow holds the whole session
// (delta, profile, bars), which a checkpoint does not, so the frames are
// decoded from the start, or from the nearest checkpoint a rebuild passed
// before (`cache`).
void rebuild_flow(const std::string& path, const std::string& symbol, int64_t first_tick, int64_t until_ns,
                  FlowEngine& flow, FlowCache& cache) {
  auto reader = rec::RecordingReader::open(path);
  MarketState market(symbol);
  int64_t next_tick = first_tick + kTickMs;
  if (auto known = cache.upper_bound(until_ns); known != cache.begin()) {
    --known;
    if (known->first == until_ns) {
      flow = known->second.flow;
      return;
    }
    const std::optional<rec::Checkpoint> at = reader.seek(known->first);
    std::optional<MarketState> restored = at && at->time_ns == known->first ? MarketState::restore(*at) : std::nullopt;
    if (restored) {
      market = std::move(*restored);
      flow = known->second.flow;
      next_tick = known->second.next_tick;
    } else {
      reader.rewind();
    }
  }
  market.book.warn_on_drop = false;
  rec::Record r;
  while (reader.next(r)) {
    // The player's ticks: each grid tick up to the record, and across a
    // stretch without records the jump the player makes (advance): a flow
    // rebuilt for a checkpoint after a century's gap walked 3 * 10^10 ticks.
    const int64_t at_ms = ms_of(r.time_ns);
    while (at_ms >= next_tick) {
      (void)flow.tick(next_tick, nullptr);
      next_tick += kTickMs;
      if (at_ms - next_tick > kGapJumpMs) next_tick = std::max(next_tick, grid_floor(first_tick, at_ms));
    }
    if (r.type == rec::RecordType::Checkpoint) {
      if (r.time_ns == until_ns) break;
      if (cache.empty() || r.time_ns >= cache.rbegin()->first + kFlowCacheSpacingNs) {
        cache[r.time_ns] = FlowAtCheckpoint{flow, next_tick};
      }
      continue;
    }
    if (r.type == rec::RecordType::Connection) {
      market.on_connection_event(r.event);
      continue;
    }
    if (r.type != rec::RecordType::Frame || r.kind != rec::FrameKind::Binary) continue;
    const DecodeResult decoded = decode_frame(r.bytes);
    if (!decoded) continue;
    if (const auto* trade = std::get_if<TradeMessage>(&decoded->body)) {
      flow.set_best(market.book.best_bid(), market.book.best_ask());
      flow.on_print(trade->price, trade->size);
    } else {
      market.apply_frame(r.bytes);
    }
  }
}

}  // namespace

// Plays one recording on a strand of its own; the connection's tasks share
// another, so reading and decoding go on in parallel with applying and
// emitting. replay_bench at "max" on relay-sim's market: 0.85 M frames/s
// with everything on one strand, 1.0-1.2 M with the player apart.
class ReplayPlayer {
 public:
  ReplayPlayer(std::shared_ptr<Shell> shell, std::shared_ptr<ReplayShell> view, std::shared_ptr<AppState> state,
         std::shared_ptr<ReplaySession> session, rec::RecordingReader reader, RelaySenders senders,
         std::shared_ptr<ReplayTicks> ticks)
      : shell_(std::move(shell)),
        view_(std::move(view)),
        state_(std::move(state)),
        session_(std::move(session)),
        reader_(std::move(reader)),
        side_{senders.trade, senders.company_info, senders.depth_status, senders.luld, senders.rt_volume,
              senders.depth},
        // As the recorded transport, so its gap and decode lines read as they
        // did live ("L2 QUIC seq gap", "Failed to decode QUIC datagram").
        transport_(reader_.header().transport == rec::Transport::Quic ? RelayTransport::Quic
                                                                       : RelayTransport::WebSocket),
        frame_kind_(transport_ == RelayTransport::Quic ? FrameKind::QuicDatagram : FrameKind::WsBinary),
        dispatch_(std::move(senders), transport_),
        ticks_(std::move(ticks)),
        idle_(std::make_shared<Notifier>()) {
    side_.trade.watch_idle(idle_);
    side_.info.watch_idle(idle_);
    side_.status.watch_idle(idle_);
    side_.luld.watch_idle(idle_);
    side_.volume.watch_idle(idle_);
    side_.depth.watch_idle(idle_);
    dispatch_.set_gate([this](RelayChannel channel) { return may_hand_over(channel); });
    const ReplayStatus s = session_->status();
    symbol_ = s.symbol;
    // The grid starts where the recording did: in a recorded connection that
    // is the connect, when the live forwarder's interval started too, so
    // the replayed ladders fall within a millisecond or so of where the live
    // ones did (from the first record, after the handshake, most QUIC ladders
    // fell one update apart from the live ones).
    first_tick_ = replay_grid_origin_ms(reader_.header().start_time_ns, s.start_ms * 1'000'000);
    next_tick_ = first_tick_ + kTickMs;
  }

  asio::awaitable<void> run() {
    have_ = next_record();
    // A recording starts with its connect: the link is up from the first state on.
    session_->set_link(have_ && record_.type == rec::RecordType::Connection &&
                       record_.event != rec::ConnectionEvent::Disconnect);
    // Controls sent before the player ran (a pause, a seek) are taken on the
    // first pass, which also reports the state.
    std::optional<uint64_t> seen;
    bool stepping = false;
    for (;;) {
      ReplaySession::Controls c = session_->take_controls();
      if (c.seek) {
        auto seek = seek_to(*c.seek);
        co_await std::move(seek);  // reports the state
        seen = c.serial;
        anchor();
      }
      if (c.serial != seen) {
        seen = c.serial;
        anchor();
        if (c.playing) stepping = false;
        if (c.step && !c.playing && !session_->status().finished) stepping = true;
        emit_status(*shell_, *session_);
      }
      if (session_->status().finished) {
        if (!c.playing) {
          co_await session_->wake()->wait();
          continue;
        }
        // Play at the end starts over.
        auto seek = seek_to(first_tick_);
        co_await std::move(seek);  // reports the state
        anchor();
        continue;
      }
      if (!c.playing && !stepping) {
        co_await session_->wake()->wait();
        continue;
      }
      if (c.playing && std::isfinite(c.speed)) {
        const auto due = anchor_wall_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                            std::chrono::duration<double, std::milli>(
                                                static_cast<double>(next_tick_ - anchor_market_) / c.speed));
        if (std::chrono::steady_clock::now() < due) {
          auto wait = wait_for_wake(*session_->wake(), due);
          co_await std::move(wait);
          continue;
        }
      }
      auto step = advance();
      const bool emitted = co_await std::move(step);
      if (jumped_) {
        report_jump();
        anchor();
      }
      if (!have_) {
        session_->set_finished(true);
        session_->set_playing(false);
        stepping = false;
        seen = session_->serial();
        emit_status(*shell_, *session_);
        continue;
      }
      if (stepping && emitted) {
        stepping = false;
        emit_status(*shell_, *session_);
      } else if (c.playing && (next_tick_ - kTickMs - first_tick_) % kPositionMs == 0 && state_budget()) {
        emit_status(*shell_, *session_);  // a whole second of the recording
      }
    }
  }

 private:
  struct SideSenders {
    Sender<TradeUpdate> trade;
    Sender<std::optional<CompanyInfo>> info;
    Sender<std::string> status;
    Sender<LuldUpdate> luld;
    Sender<LuldUpdate> volume;
    // Not a side channel: a print waits until the depth forwarder has
    // applied the frames before it (the flow classifies it against them).
    Sender<DepthUpdate> depth;
  };

  void anchor() {
    anchor_wall_ = std::chrono::steady_clock::now();
    anchor_market_ = next_tick_ - kTickMs;
  }

  // The grid tick at or before `ms`.
  int64_t tick_floor(int64_t ms) const { return grid_floor(first_tick_, ms); }

  bool next_record() {
    if (reader_.next(record_)) return true;
    if (reader_.error() && !error_reported_) {
      error_reported_ = true;
      const std::string what = reader_.error()->what();
      log::warn(log::kGui, "replay: {}", what);
      session_->set_error(what);
    }
    return false;
  }

  // The emitting side channels (and, before a tick, the volume channel) have
  // handed every item to their forwarders, which came back for more: their
  // events are out, in the recording's order.
  bool side_idle(bool with_volume) const {
    return side_.trade.receiver_idle() && side_.info.receiver_idle() && side_.status.receiver_idle() &&
           side_.luld.receiver_idle() && side_.depth.receiver_idle() &&
           (!with_volume || side_.volume.receiver_idle());
  }
  asio::awaitable<void> wait_side_idle(bool with_volume) {
    while (!side_idle(with_volume)) co_await idle_->wait();
  }

  // One record through the live path.
  asio::awaitable<void> dispatch(const rec::Record& r) {
    if (r.type == rec::RecordType::Connection) {
      // A stop ends the file by intent: the link was not lost, and the
      // replay ends as a finished one, not as a feed down.
      if (r.event == rec::ConnectionEvent::Stop) co_return;
      const bool up = r.event != rec::ConnectionEvent::Disconnect;
      if (up) {
        dispatch_.attempting();
        dispatch_.connected();
      } else {
        dispatch_.dropped(std::chrono::steady_clock::duration::zero());
      }
      session_->set_link(up);
      // The page hears of it where it happened: after the prints before it
      // (a seek reports the state once it is done).
      if (!seeking_) {
        auto idle = wait_side_idle(false);
        co_await std::move(idle);
        emit_status(*shell_, *session_);
      }
      co_return;
    }
    // Text messages (pings) reach no channel; checkpoints serve seeks.
    if (r.type != rec::RecordType::Frame || r.kind != rec::FrameKind::Binary) co_return;
    if (dispatch_.offer(frame_kind_, r.bytes) == RelayDispatch::Offer::Held) {
      // Held by the gate (another side channel still has an item out) or
      // for room: either way the side channels may drain first.
      if (held_side_ || held_for_flow_) {
        auto idle = wait_side_idle(false);
        co_await std::move(idle);
        if (held_side_) last_side_ = std::exchange(held_side_, std::nullopt);
        held_for_flow_ = false;
      }
      auto held = dispatch_.send_held();
      (void)co_await std::move(held);
    }
  }

  // The dispatch's gate. The forwarders run on a strand of their own, in
  // parallel with the player; an item for an emitting side channel waits
  // while another side channel still has one out, so that the side events
  // leave in the recording's order. Consecutive items of one channel need
  // no wait (the channel keeps their order): only a change of channel costs
  // a hand-over between threads.
  bool may_hand_over(RelayChannel channel) {
    // The print goes into the channel now or, held, by send_held before the
    // next record (the gate is asked once a message): either way its
    // recorded arrival is its market time.
    if (channel == RelayChannel::Trade) ticks_->note_print_time(ms_of(record_.time_ns));
    if (channel == RelayChannel::RtVolume) return true;
    // The flow classifies a print against the book of the frames before it:
    // a print waits until the depth forwarder has applied them, and depth
    // waits until the print is classified. relay-sim's market has a print
    // every ~20 depth frames, so the hand-overs this costs are few.
    if (channel == RelayChannel::Depth) {
      if (side_.trade.receiver_idle()) return true;
      held_for_flow_ = true;
      return false;
    }
    if (channel == RelayChannel::Trade && !side_.depth.receiver_idle()) {
      held_side_ = channel;
      return false;
    }
    if (last_side_ && *last_side_ != channel && !idle_of(*last_side_)) {
      held_side_ = channel;
      return false;
    }
    last_side_ = channel;
    return true;
  }
  bool idle_of(RelayChannel channel) const {
    switch (channel) {
      case RelayChannel::Trade: return side_.trade.receiver_idle();
      case RelayChannel::CompanyInfo: return side_.info.receiver_idle();
      case RelayChannel::DepthStatus: return side_.status.receiver_idle();
      case RelayChannel::Luld: return side_.luld.receiver_idle();
      default: return true;
    }
  }

  // The records before the next tick, then the tick. True when it sent a
  // ladder. When the next record is more than kGapJumpMs of market time
  // away, the grid goes on at the tick before it (or at `limit`, a seek's
  // target, when that comes first) and jumped_ says from where to where.
  asio::awaitable<bool> advance(int64_t limit = std::numeric_limits<int64_t>::max()) {
    while (have_ && ms_of(record_.time_ns) < next_tick_) {
      auto one = dispatch(record_);
      co_await std::move(one);
      have_ = next_record();
    }
    auto idle = wait_side_idle(true);
    co_await std::move(idle);
    auto tick = ticks_->run(next_tick_);
    const bool emitted = co_await std::move(tick);
    session_->set_position(next_tick_);
    next_tick_ += kTickMs;
    if (have_) {
      const int64_t next_ms = ms_of(record_.time_ns);
      if (next_ms - next_tick_ > kGapJumpMs) {
        const int64_t to = std::min(tick_floor(next_ms), std::max(limit, next_tick_));
        if (to > next_tick_) {
          jumped_ = {next_tick_ - kTickMs, to};
          next_tick_ = to;
        }
      }
    }
    co_return emitted;
  }

  // Tells the page of a jump over a stretch without records (replay-gap
  // {from_ms, to_ms}, then the state at the new position) and paces on from there.
  void report_jump() {
    if (!jumped_) return;
    // Plain names, not a structured binding: clang 14 (the fuzz build) cannot
    // capture one in the lambda below.
    const int64_t from = jumped_->first;
    const int64_t to = jumped_->second;
    jumped_.reset();
    log::info(log::kGui, "replay: no records for {} s of market time, jumped over", (to - from) / 1000);
    session_->set_position(to - kTickMs);
    if (seeking_) return;
    emit_event(*shell_, kReplayGapEvent, [&] {
      Json out = Json::object();
      out["from_ms"] = from;
      out["to_ms"] = to - kTickMs;
      return out;
    });
    emit_status(*shell_, *session_);
  }

  // A periodic replay-state may go out: at most kStatesPerSecond a second of
  // wall-clock time on average.
  bool state_budget() {
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - budget_at_).count();
    budget_at_ = now;
    budget_ = std::min(kStateBurst, budget_ + elapsed * kStatesPerSecond);
    if (budget_ < 1.0) return false;
    budget_ -= 1.0;
    return true;
  }

  // Rebuilds the state at grid time `target` without showing the way there,
  // then shows it: the same ladder a replay from the start shows at that time.
  asio::awaitable<void> seek_to(int64_t target_ms) {
    const ReplayStatus s = session_->status();
    const int64_t last_tick = tick_floor(s.end_ms) + kTickMs;
    const int64_t target = std::clamp(tick_floor(target_ms), first_tick_, last_tick);
    // The grid's tick may fall just before the first record (the grid runs
    // through the recording's start): the page hears a time inside the span,
    // as the position reads.
    emit_event(*shell_, kReplaySeekEvent, [&] {
      Json out = Json::object();
      out["time_ms"] = std::clamp(target, s.start_ms, s.end_ms);
      return out;
    });
    view_->mute();
    seeking_ = true;
    // The rules start over with the state (reset_for_symbol) and are
    // evaluated on the way to the target without a word, so that they stand
    // there as a straight replay left them (give or take the pre-roll).
    state_->alerts->set_quiet(true);
    ticks_->clear_print_times();
    // Every forwarder is idle here (a tick boundary): the state can be reset,
    // as for a new symbol (reset_for_symbol also resets the flow).
    auto reset = reset_for_symbol(*state_, symbol_);
    co_await std::move(reset);

    const std::optional<rec::Checkpoint> checkpoint = reader_.seek((target - kSeekPreRollMs) * 1'000'000);
    // The checkpoint's market state: the book and what the side channels had
    // left in the application (volume and VWAP, company line, LULD band, depth
    // status), the last three as the events a replay from the start would
    // have kept while muted. A checkpoint without one: from the start.
    std::optional<MarketState> market = checkpoint ? MarketState::restore(*checkpoint) : std::nullopt;
    // A checkpoint follows a market-data frame: the link was up there. From
    // the start, the first record (the connect) brings it up.
    session_->set_link(market.has_value());
    if (market) {
      co_await state_->book.set(std::move(market->book));
      co_await state_->total_volume.set(market->total_volume);
      co_await state_->vwap.set(market->vwap);
      if (market->company_info) {
        const CompanyInfoPayload info = company_info_payload(*market->company_info);
        co_await state_->company_info.set(info);
        emit_event(*view_, kCompanyInfoEvent, [&] { return to_json(info); });
      }
      if (market->luld) {
        const LuldUpdatePayload band{symbol_, market->luld->limit_up, market->luld->limit_down, std::nullopt};
        emit_event(*view_, kLuldUpdateEvent, [&] { return to_json(band); });
      }
      if (market->depth_status) emit_event(*view_, kDepthStatusEvent, [&] { return Json(*market->depth_status); });
      dispatch_.restart(market->connected_once ? std::optional<uint32_t>(market->epoch) : std::nullopt);
      next_tick_ = tick_floor(ms_of(checkpoint->time_ns)) + kTickMs;
      try {
        state_->flow.with([&](FlowEngine& flow) {
          // The writer keeps the session's flow in its checkpoints, built on
          // its own book in the order of the frames, as the forwarders build
          // it: an hour's recording seeks in tens of ms where decoding from
          // the start took up to 2.9 s. Older files, a session wider than a
          // checkpoint carries, or a fixed size filter without the sizes:
          // decode the frames from the start.
          if (!market->carried_flow || !market->carried_flow->resume(flow)) {
            rebuild_flow(session_->status().file, symbol_, first_tick_, checkpoint->time_ns, flow, flow_cache_);
          }
        });
      } catch (const std::exception& e) {
        // The file opened a moment ago; whatever stops it now shows in the
        // replay's own reading as well.
        log::warn(log::kGui, "replay: flow before {}: {}", checkpoint->time_ns, e.what());
      }
    } else {
      if (checkpoint) reader_.rewind();
      dispatch_.restart(std::nullopt);
      next_tick_ = first_tick_ + kTickMs;
    }
    session_->set_finished(false);
    have_ = next_record();
    while (next_tick_ <= target) {
      if (next_tick_ > target - kSeekTapeMs) view_->pass_trades();
      auto step = advance(target);
      co_await std::move(step);
      report_jump();
      if (!have_) break;
    }
    view_->unmute();
    emit_flow_snapshot(*shell_, *state_, next_tick_ - kTickMs);
    state_->alerts->set_quiet(false);
    seeking_ = false;
    session_->set_position(next_tick_ - kTickMs);
    if (!have_) {
      session_->set_finished(true);
      session_->set_playing(false);
    }
    emit_status(*shell_, *session_);
  }

  std::shared_ptr<Shell> shell_;
  std::shared_ptr<ReplayShell> view_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<ReplaySession> session_;
  rec::RecordingReader reader_;
  SideSenders side_;
  RelayTransport transport_;
  FrameKind frame_kind_;  // what the transport called a binary frame
  RelayDispatch dispatch_;
  std::shared_ptr<ReplayTicks> ticks_;
  std::shared_ptr<Notifier> idle_;
  std::string symbol_;
  rec::Record record_;
  bool have_ = false;
  std::optional<RelayChannel> last_side_;  // the emitting side channel of the last side item
  std::optional<RelayChannel> held_side_;  // the channel of an item the gate held
  bool held_for_flow_ = false;             // a depth item the gate held until a print was classified
  FlowCache flow_cache_;                   // the flow at checkpoints a seek's rebuild passed
  bool error_reported_ = false;
  bool seeking_ = false;  // link changes are reported once the seek is done
  int64_t first_tick_ = 0;  // the grid's origin
  int64_t next_tick_ = 0;
  std::chrono::steady_clock::time_point anchor_wall_;
  int64_t anchor_market_ = 0;
  std::optional<std::pair<int64_t, int64_t>> jumped_;  // the last jump's ticks: from, to
  double budget_ = kStateBurst;
  std::chrono::steady_clock::time_point budget_at_ = std::chrono::steady_clock::now();
};


std::shared_ptr<ReplayPlayer> make_replay_player(std::shared_ptr<Shell> shell, std::shared_ptr<ReplayShell> view,
                                                 std::shared_ptr<AppState> state,
                                                 std::shared_ptr<ReplaySession> session, rec::RecordingReader reader,
                                                 RelaySenders senders, std::shared_ptr<ReplayTicks> ticks) {
  return std::make_shared<ReplayPlayer>(std::move(shell), std::move(view), std::move(state), std::move(session),
                                        std::move(reader), std::move(senders), std::move(ticks));
}

asio::awaitable<void> play(std::shared_ptr<ReplayPlayer> player) {
  auto run = player->run();
  co_await std::move(run);
}

int64_t replay_ms_of(int64_t ns) { return ms_of(ns); }

}  // namespace kestrix::gui
