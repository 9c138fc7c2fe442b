#pragma once
// The one entry point of a relay frame. Both transports hand every binary
// frame to a RelayDispatch exactly as it arrived; the object decodes it, checks
// its sequence number, notes it for feed health and hands its item to the
// channel. A source that feeds recorded bytes through the same calls (replay)
// therefore reproduces the live path, including frames that fail to decode and
// their log lines.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "l2_types.hpp"
#include "relay_channels.hpp"
#include "seq_tracker.hpp"

namespace kestrix {

// The transport a dispatch object serves: fixes the log target, the prefix of
// the sequence-gap line ("L2" / "L2 QUIC") and the decode-failure texts.
enum class RelayTransport : uint8_t { WebSocket, Quic };

// How a frame arrived; each kind has its own decode-failure line.
enum class FrameKind : uint8_t {
  WsBinary,      // a WebSocket binary message
  QuicDatagram,  // a QUIC datagram
  QuicStream,    // the payload of a QUIC unidirectional stream (without its length)
  WsText,        // a WebSocket text message: shown to the observer only, never decoded
};

// Seen by an observer for every frame, before decoding. The bytes are only
// valid during the call: an observer copies what it keeps and must not wait
// (it runs on the transport's hot path). Intended for a recorder, which queues
// the bytes for a writer task of its own.
struct ObservedFrame {
  FrameKind kind;
  std::span<const uint8_t> bytes;
  std::chrono::system_clock::time_point arrived;
};
using FrameObserver = std::function<void(const ObservedFrame&)>;

// The connection lifecycle as the dispatch hears of it, for a recorder.
enum class LinkEvent : uint8_t { Attempting, Connected, Dropped };
using LinkObserver = std::function<void(LinkEvent)>;

// A recorder's tap on one connection. The senders carry it to the dispatch
// object the transport builds (its owner never sees that object); both
// functions run on the transport's hot path, under the same rules as a
// FrameObserver.
struct RelayTap {
  FrameObserver on_frame;
  LinkObserver on_link;
  // When set, on_frame is called only while it reads true (a recorder that
  // is not writing): no clock read, no call and no lock per frame then.
  std::shared_ptr<const std::atomic<bool>> frames_wanted;
};

// The channel a decoded message goes to (a snapshot: depth).
enum class RelayChannel : uint8_t { Depth, Trade, RtVolume, CompanyInfo, DepthStatus, Luld };
RelayChannel channel_of(const L2Message& message);

// Asked, when set, before a decoded message is handed over: false keeps it
// Held (for send_held) instead. A replay uses it to keep side-channel events
// in the recording's order while its forwarders run on another thread.
using HandOverGate = std::function<bool(RelayChannel)>;

class RelayDispatch {
 public:
  // Takes the senders' tap, if any, as its observers.
  RelayDispatch(RelaySenders senders, RelayTransport transport);
  // Tells the feed monitor that the transport ended (note_ended).
  ~RelayDispatch();
  RelayDispatch(const RelayDispatch&) = delete;
  RelayDispatch& operator=(const RelayDispatch&) = delete;

  enum class Offer {
    Done,  // handed over, or dropped (undecodable frame, logged)
    Held,  // its message waits for room: call send_held() before the next frame
  };

  // The hot path: decodes `frame`, checks its sequence number, notes it for
  // feed health, and hands the item over if its channel has room right now.
  // Never waits. A snapshot (several sends) is always Held.
  Offer offer(FrameKind kind, std::span<const uint8_t> frame);

  // Sends the held message, waiting for room; ReceiverDropped when a depth,
  // trade or rt-volume channel is closed (dispatch_l2_message). Continue when
  // nothing is held.
  boost::asio::awaitable<DispatchOutcome> send_held();

  // offer() then, when needed, send_held(): for a source with nothing to gain
  // from splitting the two.
  boost::asio::awaitable<DispatchOutcome> dispatch(FrameKind kind, std::span<const uint8_t> frame);

  // The recorder's tap; an empty function removes it.
  void set_observer(FrameObserver observer) { observer_ = std::move(observer); }
  void set_link_observer(LinkObserver observer) { link_observer_ = std::move(observer); }
  void set_gate(HandOverGate gate) { gate_ = std::move(gate); }

  // A text message of the connection, shown to the observer as it arrived
  // (WsText); its handling stays with the transport.
  void observe_text(std::span<const uint8_t> text) {
    if (observer_ && frames_wanted()) [[unlikely]] {
      observer_(ObservedFrame{FrameKind::WsText, text, std::chrono::system_clock::now()});
    }
  }

  // Connection lifecycle, for feed health (each does nothing without a monitor).
  void attempting();  // a connection attempt starts
  void connected();   // subscribed: a new epoch, and the sequence check starts over
  void dropped(std::chrono::steady_clock::duration retry_in);
  // The transport's error, as its log line's message (feed health shows it).
  void failed(std::string text);

  // Starts over as a fresh connection would (a replay's seek): a new feed
  // monitor, nothing held, the sequence check from scratch, and depth
  // updates stamped with `epoch` (0 and no connection yet when not given;
  // else the next connected() gives epoch + 1).
  void restart(std::optional<uint32_t> epoch);

  std::string_view log_target() const { return target_; }

  // The sequence number of the last frame that decoded, and how many have:
  // a source that feeds one frame at a time (the exporter) stamps the items
  // of a frame with its number, and tells an undecodable frame by the count
  // that did not move.
  uint64_t last_seq() const { return last_seq_; }
  uint64_t decoded_frames() const { return decoded_; }

 private:
  RelaySenders senders_;
  std::string_view target_;
  std::string_view prefix_;
  uint64_t last_seq_ = 0;
  SeqTracker seq_tracker_;
  uint64_t decoded_ = 0;
  std::optional<L2Message> held_;
  FrameObserver observer_;
  std::shared_ptr<const std::atomic<bool>> frames_wanted_;
  bool frames_wanted() const { return !frames_wanted_ || frames_wanted_->load(std::memory_order_relaxed); }
  LinkObserver link_observer_;
  HandOverGate gate_;
};

}  // namespace kestrix
