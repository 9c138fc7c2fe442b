// Turns relay frames into channel items. Shared by both transports.
#include "relay_dispatch.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "log.hpp"

namespace kestrix {

std::pair<RelaySenders, RelayReceivers> make_relay_channels(const RelayCapacities& caps) {
  auto [depth_tx, depth_rx] = make_channel<DepthUpdate>(caps.depth);
  auto [trade_tx, trade_rx] = make_channel<TradeUpdate>(caps.trade);
  auto [volume_tx, volume_rx] = make_channel<LuldUpdate>(caps.rt_volume);
  auto [info_tx, info_rx] = make_channel<std::optional<CompanyInfo>>(caps.company_info);
  auto [status_tx, status_rx] = make_channel<std::string>(caps.depth_status);
  auto [luld_tx, luld_rx] = make_channel<LuldUpdate>(caps.luld);
  auto monitor = std::make_shared<FeedMonitor>();
  return {RelaySenders{std::move(depth_tx), std::move(trade_tx), std::move(volume_tx), std::move(info_tx),
                       std::move(status_tx), std::move(luld_tx), monitor, 0, nullptr},
          RelayReceivers{std::move(depth_rx), std::move(trade_rx), std::move(volume_rx), std::move(info_rx),
                         std::move(status_rx), std::move(luld_rx), monitor}};
}

asio::awaitable<void> replay_snapshot_entries(const std::vector<SnapshotEntry>& bids,
                                              const std::vector<SnapshotEntry>& asks,
                                              Sender<DepthUpdate>& depth, uint32_t epoch) {
  for (const auto* rows : snapshot_rows(bids, asks)) {
    for (const auto& entry : *rows) {
      DepthUpdate update = to_depth_update(entry);
      update.epoch = epoch;
      if (!co_await depth.send(std::move(update))) co_return;
    }
  }
}

namespace {

// Each message kind's channel, whether the connection lives on it, and the
// item it becomes, written once: channel_of, the waiting-free hand-over and
// dispatch_l2_message all read them. The depth, trade and rt-volume streams
// are what the application lives on (`core`): when one of them is no longer
// read, the connection has no reason to stay. The other channels carry
// optional extras; a closed one is ignored. A snapshot goes to the depth
// channel as several inserts (replay_snapshot_entries).
template <class M>
struct Route;

template <>
struct Route<DepthMessage> {
  static constexpr RelayChannel channel = RelayChannel::Depth;
  static constexpr bool core = true;
  static auto& sender(RelaySenders& s) { return s.depth; }
  template <class Msg>
  static DepthUpdate item(Msg&& m, const RelaySenders& s) {
    DepthUpdate u = to_depth_update(std::forward<Msg>(m));
    u.epoch = s.epoch;
    return u;
  }
};
template <>
struct Route<TradeMessage> {
  static constexpr RelayChannel channel = RelayChannel::Trade;
  static constexpr bool core = true;
  static auto& sender(RelaySenders& s) { return s.trade; }
  template <class Msg>
  static TradeUpdate item(Msg&& m, const RelaySenders&) { return to_trade_update(std::forward<Msg>(m)); }
};
template <>
struct Route<RtVolumeMessage> {
  static constexpr RelayChannel channel = RelayChannel::RtVolume;
  static constexpr bool core = true;
  static auto& sender(RelaySenders& s) { return s.rt_volume; }
  static LuldUpdate item(const RtVolumeMessage& m, const RelaySenders&) { return to_rt_volume(m); }
};
template <>
struct Route<ContractInfoMessage> {
  static constexpr RelayChannel channel = RelayChannel::CompanyInfo;
  static constexpr bool core = false;
  static auto& sender(RelaySenders& s) { return s.company_info; }
  template <class Msg>
  static std::optional<CompanyInfo> item(Msg&& m, const RelaySenders&) {
    return to_company_info(std::forward<Msg>(m));
  }
};
template <>
struct Route<DepthStatusMessage> {
  static constexpr RelayChannel channel = RelayChannel::DepthStatus;
  static constexpr bool core = false;
  static auto& sender(RelaySenders& s) { return s.depth_status; }
  template <class Msg>
  static std::string item(Msg&& m, const RelaySenders&) { return std::forward<Msg>(m).message; }
};
template <>
struct Route<LuldMessage> {
  static constexpr RelayChannel channel = RelayChannel::Luld;
  static constexpr bool core = false;
  static auto& sender(RelaySenders& s) { return s.luld; }
  static LuldUpdate item(const LuldMessage& m, const RelaySenders&) { return to_luld_band(m); }
};
template <>
struct Route<SnapshotMessage> {
  static constexpr RelayChannel channel = RelayChannel::Depth;
};

template <class M>
asio::awaitable<DispatchOutcome> send_routed(M message, RelaySenders& senders) {
  if constexpr (std::is_same_v<M, SnapshotMessage>) {
    auto rows = replay_snapshot_entries(message.bids, message.asks, senders.depth, senders.epoch);
    co_await std::move(rows);
    co_return DispatchOutcome::Continue;
  } else {
    using R = Route<M>;
    // Named awaitables (docs/architecture.md, "GCC 12 and coroutines").
    auto item = R::item(std::move(message), senders);
    auto send = R::sender(senders).send(std::move(item));
    const bool sent = co_await std::move(send);
    if (!sent && R::core) co_return DispatchOutcome::ReceiverDropped;
    co_return DispatchOutcome::Continue;
  }
}

}  // namespace

asio::awaitable<DispatchOutcome> dispatch_l2_message(L2Message message, RelaySenders& senders) {
  auto send = std::visit([&](auto& m) { return send_routed(std::move(m), senders); }, message);
  const DispatchOutcome outcome = co_await std::move(send);
  co_return outcome;
}

uint64_t track_sequence(uint64_t seq, uint64_t& last_seq, std::string_view target, std::string_view prefix) {
  uint64_t missed = 0;
  if (last_seq != 0 && seq > last_seq && seq - last_seq > 1) {
    missed = seq - last_seq - 1;
    log::warn(target, "{} seq gap: {} messages missed (last={}, got={})", prefix, missed, last_seq, seq);
  }
  last_seq = seq;
  return missed;
}

void note_frame(RelaySenders& senders, uint64_t seq, uint64_t& last_seq, SeqTracker& tracker,
                std::string_view target, std::string_view prefix) {
  track_sequence(seq, last_seq, target, prefix);
  if (FeedMonitor* monitor = senders.monitor.get()) {
    const int64_t now = monitor->frame();
    if (tracker.note(seq, now)) [[unlikely]] monitor->sequence(tracker);
  }
}

namespace {

// The tracker's counts to the monitor after a settle or restart that changed them.
void publish_sequence(RelaySenders& senders, const SeqTracker& tracker, bool changed) {
  if (changed && senders.monitor) senders.monitor->sequence(tracker);
}

// The waiting-free part of dispatch_l2_message: true when the item went into
// its channel at once. On false the message is untouched, and
// dispatch_l2_message decides (wait for room, ignore, or receiver dropped).
// The item is built by copy so that the message stays whole for that; the
// texts copied are a venue code and a time, short enough to stay in place.
bool try_hand_over(const L2Message& message, RelaySenders& senders) {
  return std::visit(
      [&](const auto& m) {
        using R = Route<std::decay_t<decltype(m)>>;
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, SnapshotMessage>) {
          return false;  // a snapshot is several sends, each of which may wait
        } else {
          auto item = R::item(m, senders);
          return R::sender(senders).try_send(item);
        }
      },
      message);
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

RelayDispatch::RelayDispatch(RelaySenders senders, RelayTransport transport)
    : senders_(std::move(senders)),
      target_(transport == RelayTransport::WebSocket ? log::kWsClient : log::kQuicClient),
      prefix_(transport == RelayTransport::WebSocket ? "L2" : "L2 QUIC") {
  if (senders_.tap) {
    observer_ = senders_.tap->on_frame;
    frames_wanted_ = senders_.tap->frames_wanted;
    link_observer_ = senders_.tap->on_link;
  }
}

RelayDispatch::~RelayDispatch() {
  publish_sequence(senders_, seq_tracker_, seq_tracker_.settle_all());
  note_ended(senders_);
}

RelayChannel channel_of(const L2Message& message) {
  return std::visit([](const auto& m) { return Route<std::decay_t<decltype(m)>>::channel; }, message);
}

RelayDispatch::Offer RelayDispatch::offer(FrameKind kind, std::span<const uint8_t> frame) {
  if (observer_ && frames_wanted()) [[unlikely]] {
    observer_(ObservedFrame{kind, frame, std::chrono::system_clock::now()});
  }
  DecodeResult decoded = decode_frame(frame);
  if (!decoded) {
    log_decode_failure(target_, kind, decoded.error());
    return Offer::Done;
  }
  ++decoded_;
  note_frame(senders_, decoded->seq, last_seq_, seq_tracker_, target_, prefix_);
  if (!gate_ || gate_(channel_of(decoded->body))) [[likely]] {
    if (try_hand_over(decoded->body, senders_)) return Offer::Done;
  }
  held_ = std::move(decoded->body);
  return Offer::Held;
}

asio::awaitable<DispatchOutcome> RelayDispatch::send_held() {
  if (!held_) co_return DispatchOutcome::Continue;
  L2Message message = std::move(*held_);
  held_.reset();
  // Named awaitables (docs/architecture.md, "GCC 12 and coroutines").
  auto send = dispatch_l2_message(std::move(message), senders_);
  const DispatchOutcome outcome = co_await std::move(send);
  co_return outcome;
}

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
  // Numbers start over with each transport connection: what the last one
  // still owed is lost.
  const bool lost = seq_tracker_.settle_all();
  seq_tracker_.restart();
  publish_sequence(senders_, seq_tracker_, lost);
  note_connected(senders_);
  if (link_observer_) link_observer_(LinkEvent::Connected);
  last_seq_ = 0;
  held_.reset();
}

void RelayDispatch::restart(std::optional<uint32_t> epoch) {
  senders_.monitor = std::make_shared<FeedMonitor>();
  if (epoch) senders_.monitor->resume(*epoch);
  senders_.epoch = epoch.value_or(0);
  last_seq_ = 0;
  seq_tracker_ = SeqTracker{};
  held_.reset();
}

void RelayDispatch::dropped(std::chrono::steady_clock::duration retry_in) {
  publish_sequence(senders_, seq_tracker_, seq_tracker_.settle_all());
  note_dropped(senders_, retry_in);
  if (link_observer_) link_observer_(LinkEvent::Dropped);
}

void RelayDispatch::failed(std::string text) {
  if (senders_.monitor) senders_.monitor->error(std::move(text));
}

void note_attempt(RelaySenders& senders) {
  if (senders.monitor) senders.monitor->attempting();
}

void note_connected(RelaySenders& senders) {
  if (senders.monitor) senders.epoch = senders.monitor->connected();
}

void note_dropped(RelaySenders& senders, std::chrono::steady_clock::duration retry_in) {
  if (senders.monitor) senders.monitor->dropped(retry_in);
}

void note_ended(RelaySenders& senders) {
  if (senders.monitor) senders.monitor->ended();
}

}  // namespace kestrix
