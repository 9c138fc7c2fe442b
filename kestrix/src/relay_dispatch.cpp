// Turns relay frames into channel items. Shared by both transports.
#include "relay_dispatch.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "log.hpp"

namespace kestrix {

// Both returned ends share one FeedMonitor, so what the sending side notes there can be read on
// the receiving side. The epoch starts at 0 and no tap is set. A capacity of 0 gives a channel
// that holds one item.
std::pair<RelaySenders, RelayReceivers> make_relay_channels(const RelayCapacities& caps) {
  auto [depth_tx, depth_rx] = make_channel<DepthUpdate>(caps.depth);
  auto [trade_tx, trade_rx] = make_channel<TradeUpdate>(caps.trade);
  auto [volume_tx, volume_rx] = make_channel<LuldUpdate>(caps.rt_volume);
  auto [info_tx, info_rx] = make_channel<std::optional<CompanyInfo>>(caps.company_info);
  auto [status_tx, status_rx] = make_channel<std::string>(caps.depth_status);
  auto [luld_tx, luld_rx] = make_channel<LuldUpdate>(caps.luld);
  auto monitor = std::make_shared<FeedMonitor>();
  // The members are filled by position. The rt-volume and LULD channels carry the same item type,
  // so swapping those two would still compile and send each stream to the wrong reader.
  return {RelaySenders{std::move(depth_tx), std::move(trade_tx), std::move(volume_tx), std::move(info_tx),
                       std::move(status_tx), std::move(luld_tx), monitor, 0, nullptr},
          RelayReceivers{std::move(depth_rx), std::move(trade_rx), std::move(volume_rx), std::move(info_rx),
                         std::move(status_rx), std::move(luld_rx), monitor}};
}

// Waits whenever the depth channel is full: with room for 1000 items and nothing read, row 1001
// suspends here until the receiver takes one. The rows and the sender are held by reference and
// must outlive the whole replay.
asio::awaitable<void> replay_snapshot_entries(const std::vector<SnapshotEntry>& bids,
                                              const std::vector<SnapshotEntry>& asks,
                                              Sender<DepthUpdate>& depth, uint32_t epoch) {
  for (const auto* rows : snapshot_rows(bids, asks)) {
    for (const auto& entry : *rows) {
      DepthUpdate update = to_depth_update(entry);
      update.epoch = epoch;
      // A failed send means the receiving end is gone, so the remaining rows could not be
      // delivered either.
      if (!co_await depth.send(std::move(update))) co_return;
    }
  }
}

// The message is taken by value and lives in the coroutine frame, which keeps the rows lent to
// replay_snapshot_entries valid while it waits for room. The senders are only referenced and must
// outlive the call.
asio::awaitable<DispatchOutcome> dispatch_l2_message(L2Message message, RelaySenders& senders) {
  constexpr auto kContinue = DispatchOutcome::Continue;
  constexpr auto kDropped = DispatchOutcome::ReceiverDropped;
  // The depth, trade and rt-volume streams are what the application lives on:
  // when one of them is no longer read, the connection has no reason to stay.
  // The other channels carry optional extras; a closed one is ignored.
  if (auto* m = std::get_if<DepthMessage>(&message)) {
    DepthUpdate update = to_depth_update(std::move(*m));
    update.epoch = senders.epoch;
    co_return co_await senders.depth.send(std::move(update)) ? kContinue : kDropped;
  }
  if (auto* m = std::get_if<TradeMessage>(&message)) {
    co_return co_await senders.trade.send(to_trade_update(std::move(*m))) ? kContinue : kDropped;
  }
  if (auto* m = std::get_if<RtVolumeMessage>(&message)) {
    co_return co_await senders.rt_volume.send(to_rt_volume(*m)) ? kContinue : kDropped;
  }
  if (auto* m = std::get_if<ContractInfoMessage>(&message)) {
    (void)co_await senders.company_info.send(std::optional<CompanyInfo>(to_company_info(std::move(*m))));
    co_return kContinue;
  }
  if (auto* m = std::get_if<SnapshotMessage>(&message)) {
    // The replay returns no result, so a depth channel closed by now is reported as dropped only
    // by a later depth message.
    co_await replay_snapshot_entries(m->bids, m->asks, senders.depth, senders.epoch);
    co_return kContinue;
  }
  if (auto* m = std::get_if<DepthStatusMessage>(&message)) {
    (void)co_await senders.depth_status.send(std::move(m->message));
    co_return kContinue;
  }
  if (auto* m = std::get_if<LuldMessage>(&message)) {
    (void)co_await senders.luld.send(to_luld_band(*m));
    co_return kContinue;
  }
  co_return kContinue;
}

// Returns how many numbers were skipped: last 10, then 14 gives 3 (11, 12 and 13). A last_seq of 0
// means no frame has been seen yet, so the first one cannot count as a gap. A repeated or lower
// number gives 0 but still becomes the new last_seq.
uint64_t track_sequence(uint64_t seq, uint64_t& last_seq, std::string_view target, std::string_view prefix) {
  uint64_t missed = 0;
  // The order test comes before the subtraction because the values are unsigned: 9 after 14 would
  // wrap to a huge gap.
  if (last_seq != 0 && seq > last_seq && seq - last_seq > 1) {
    missed = seq - last_seq - 1;
    log::warn(target, "{} seq gap: {} messages missed (last={}, got={})", prefix, missed, last_seq, seq);
  }
  last_seq = seq;
  return missed;
}

void note_frame(RelaySenders& senders, uint64_t seq, uint64_t& last_seq, std::string_view target,
                std::string_view prefix) {
  const uint64_t missed = track_sequence(seq, last_seq, target, prefix);
  if (FeedMonitor* monitor = senders.monitor.get()) {
    monitor->frame();
    if (missed != 0) [[unlikely]] monitor->gap(missed);
  }
}

namespace {

// The waiting-free part of dispatch_l2_message: true when the item went into
// its channel at once. On false the message is untouched, and
// dispatch_l2_message decides (wait for room, ignore, or receiver dropped).
// The item is built by copy so that the message stays whole for that; the
// texts copied are a venue code and a time, short enough to stay in place.
bool try_hand_over(const L2Message& message, RelaySenders& senders) {
  if (const auto* m = std::get_if<DepthMessage>(&message)) {
    DepthUpdate u = to_depth_update(*m);
    u.epoch = senders.epoch;
    // try_send moves from its argument on success, so it needs a local it may empty rather than
    // the const message.
    return senders.depth.try_send(u);
  }
  if (const auto* m = std::get_if<TradeMessage>(&message)) {
    TradeUpdate t = to_trade_update(*m);
    return senders.trade.try_send(t);
  }
  if (const auto* m = std::get_if<RtVolumeMessage>(&message)) {
    LuldUpdate v = to_rt_volume(*m);
    return senders.rt_volume.try_send(v);
  }
  if (const auto* m = std::get_if<ContractInfoMessage>(&message)) {
    std::optional<CompanyInfo> info = to_company_info(*m);
    return senders.company_info.try_send(info);
  }
  if (const auto* m = std::get_if<DepthStatusMessage>(&message)) {
    std::string text = m->message;
    return senders.depth_status.try_send(text);
  }
  if (const auto* m = std::get_if<LuldMessage>(&message)) {
    LuldUpdate band = to_luld_band(*m);
    return senders.luld.try_send(band);
  }
  return false;  // a snapshot is several sends, each of which may wait
}

void log_decode_failure(std::string_view target, FrameKind kind, const std::string& error) {
  switch (kind) {
    case FrameKind::WsBinary: log::debug(target, "Failed to decode msgpack L2 message: {}", error); return;
    case FrameKind::QuicDatagram: log::debug(target, "Failed to decode QUIC datagram: {}", error); return;
    case FrameKind::QuicStream: log::debug(target, "Failed to decode QUIC stream payload: {}", error); return;
    case FrameKind::WsText: return;  // never decoded
  }
}

}  // namespace

// The tap is read from senders_ because the parameter has already been moved from. Its observers
// are picked up once, here.
RelayDispatch::RelayDispatch(RelaySenders senders, RelayTransport transport)
    : senders_(std::move(senders)),
      target_(transport == RelayTransport::WebSocket ? log::kWsClient : log::kQuicClient),
      prefix_(transport == RelayTransport::WebSocket ? "L2" : "L2 QUIC") {
  if (senders_.tap) {
    observer_ = senders_.tap->on_frame;
    link_observer_ = senders_.tap->on_link;
  }
}

// Runs before senders_ is destroyed, so the monitor is told of the end before these sending ends
// close their channels.
RelayDispatch::~RelayDispatch() { note_ended(senders_); }

// A snapshot counts as depth because its rows are replayed into the depth channel. The visitor has
// no catch-all, so a new message type fails to compile until it is given a channel.
RelayChannel channel_of(const L2Message& message) {
  struct Visitor {
    RelayChannel operator()(const DepthMessage&) const { return RelayChannel::Depth; }
    RelayChannel operator()(const SnapshotMessage&) const { return RelayChannel::Depth; }
    RelayChannel operator()(const TradeMessage&) const { return RelayChannel::Trade; }
    RelayChannel operator()(const RtVolumeMessage&) const { return RelayChannel::RtVolume; }
    RelayChannel operator()(const ContractInfoMessage&) const { return RelayChannel::CompanyInfo; }
    RelayChannel operator()(const DepthStatusMessage&) const { return RelayChannel::DepthStatus; }
    RelayChannel operator()(const LuldMessage&) const { return RelayChannel::Luld; }
  };
  return std::visit(Visitor{}, message);
}

// Handles a frame without suspending. Done means it was delivered or could not be decoded. Held
// means the message waits in held_, because the gate refused it, its channel was full or closed,
// or it is a snapshot. The caller must then run send_held before the next offer, or a later
// message could overtake or overwrite it.
RelayDispatch::Offer RelayDispatch::offer(FrameKind kind, std::span<const uint8_t> frame) {
  // Comes before decoding, so the observer also sees frames that fail to decode.
  if (observer_) [[unlikely]] {
    observer_(ObservedFrame{kind, frame, std::chrono::system_clock::now()});
  }
  DecodeResult decoded = decode_frame(frame);
  if (!decoded) {
    log_decode_failure(target_, kind, decoded.error());
    return Offer::Done;
  }
  ++decoded_;
  note_frame(senders_, decoded->seq, last_seq_, target_, prefix_);
  // With no gate set, every channel is open. The gate is asked only here; send_held does not
  // consult it again.
  if (!gate_ || gate_(channel_of(decoded->body))) [[likely]] {
    if (try_hand_over(decoded->body, senders_)) return Offer::Done;
  }
  held_ = std::move(decoded->body);
  return Offer::Held;
}

asio::awaitable<DispatchOutcome> RelayDispatch::send_held() {
  if (!held_) co_return DispatchOutcome::Continue;
  L2Message message = std::move(*held_);
  // Moving out of an optional leaves it engaged, so without this reset the next call would send
  // the emptied message.
  held_.reset();
  // Named awaitables (docs/architecture.md, "GCC 12 and coroutines").
  auto send = dispatch_l2_message(std::move(message), senders_);
  const DispatchOutcome outcome = co_await std::move(send);
  co_return outcome;
}

// Suspends only when offer holds the message back; otherwise it finishes without touching a
// channel's waiting path.
asio::awaitable<DispatchOutcome> RelayDispatch::dispatch(FrameKind kind, std::span<const uint8_t> frame) {
  if (offer(kind, frame) == Offer::Done) co_return DispatchOutcome::Continue;
  auto send = send_held();
  const DispatchOutcome outcome = co_await std::move(send);
  co_return outcome;
}

void RelayDispatch::attempting() {
  note_attempt(senders_);
  if (link_observer_) link_observer_(LinkEvent::Attempting);
}

void RelayDispatch::connected() {
  note_connected(senders_);
  if (link_observer_) link_observer_(LinkEvent::Connected);
  // Numbers are compared within one connection only: if the last one ended at 500 and this one
  // begins at 900, no gap of 399 is reported. A message still held is discarded, since it would
  // otherwise go out stamped with the new epoch.
  last_seq_ = 0;
  held_.reset();
}

// Installs a fresh monitor, so holders of the former one get no more updates from this object.
// With an epoch given, the monitor resumes from it and depth updates carry it; without one they
// carry 0 until the next connected().
void RelayDispatch::restart(std::optional<uint32_t> epoch) {
  senders_.monitor = std::make_shared<FeedMonitor>();
  if (epoch) senders_.monitor->resume(*epoch);
  senders_.epoch = epoch.value_or(0);
  last_seq_ = 0;
  held_.reset();
}

void RelayDispatch::dropped(std::chrono::steady_clock::duration retry_in) {
  note_dropped(senders_, retry_in);
  if (link_observer_) link_observer_(LinkEvent::Dropped);
}

void note_attempt(RelaySenders& senders) {
  if (senders.monitor) senders.monitor->attempting();
}

// Takes the new epoch from the monitor, and later depth updates are stamped with it, so this must
// run before the connection's first frame. Without a monitor the epoch stays as it was.
void note_connected(RelaySenders& senders) {
  if (senders.monitor) senders.epoch = senders.monitor->connected();
}

void note_dropped(RelaySenders& senders, std::chrono::steady_clock::duration retry_in) {
  if (senders.monitor) senders.monitor->dropped(retry_in);
}

// Senders that were moved from have no monitor left, so nothing is noted for them.
void note_ended(RelaySenders& senders) {
  if (senders.monitor) senders.monitor->ended();
}

}  // namespace kestrix
