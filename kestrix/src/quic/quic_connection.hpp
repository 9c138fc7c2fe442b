#pragma once
// One QUIC connection to the relay on ngtcp2, driven by Boost.Asio: a UDP
// socket, the library's connection, its TLS session (quic_tls), the control
// stream's send buffer and the receive side (relay streams and datagrams).
//
// Everything runs on the executor given (the task's strand): the socket's read
// handler and the expiry timer feed the connection, and the task's coroutine
// reads what they buffered. Whenever the handlers buffer something the
// coroutine may want, they notify the one Notifier the coroutine waits on.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "notifier.hpp"
#include "result.hpp"
#include "quic_tls.hpp"

namespace kestrix::quic_client {

// Datagrams buffered before the oldest are dropped.
inline constexpr std::size_t kDatagramBufferBytes = 1'250'000;
// Unidirectional streams the relay may have open at a time.
inline constexpr uint64_t kMaxPeerUniStreams = 100;

// Process-wide figures of the connections' streams and datagrams.
struct ConnectionCounters {
  uint64_t peer_streams_ended = 0;   // relay streams this client finished with
  uint64_t peer_streams_closed = 0;  // of those, closed by the library itself
  uint64_t datagrams_dropped = 0;    // oldest datagrams dropped from a full buffer
};
ConnectionCounters connection_counters();

struct RecvStream {
  std::vector<uint8_t> data;  // bytes received and not yet consumed start at `head`
  std::size_t head = 0;
  bool fin = false;
  bool reset = false;
  uint64_t reset_code = 0;
  bool peer_uni = false;
  std::size_t available() const { return data.size() - head; }
};

// Bytes written to a stream, kept at stable addresses until the connection
// ends: the library points into them until they are acknowledged, so they are
// never moved (no reallocation of one growing buffer).
class SendBuffer {
 public:
  void append(std::string_view bytes) {
    if (bytes.empty()) return;
    chunks_.emplace_back(bytes);
    total_ += bytes.size();
  }
  std::size_t total() const { return total_; }
  bool pending() const { return sent_ < total_; }
  // The unsent bytes as at most `max` vectors.
  std::size_t unsent(ngtcp2_vec* out, std::size_t max) {
    std::size_t n = 0, offset = offset_;
    for (std::size_t i = chunk_; i < chunks_.size() && n < max; ++i, offset = 0) {
      out[n++] = ngtcp2_vec{reinterpret_cast<uint8_t*>(chunks_[i].data()) + offset, chunks_[i].size() - offset};
    }
    return n;
  }
  void advance(std::size_t n) {
    sent_ += n;
    while (n > 0) {
      const std::size_t left = chunks_[chunk_].size() - offset_;
      if (n < left) {
        offset_ += n;
        return;
      }
      n -= left;
      ++chunk_;
      offset_ = 0;
    }
  }

 private:
  std::deque<std::string> chunks_;  // a deque never moves its elements when it grows at the end
  std::size_t chunk_ = 0, offset_ = 0, sent_ = 0, total_ = 0;
};

enum class ReadStatus { Ready, Pending, Finished, Reset, ConnectionLost };

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `wake` is notified whenever something the coroutine may want changed.
  Connection(boost::asio::any_io_executor ex, std::shared_ptr<Notifier> wake);
  ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::shared_ptr<Notifier>& wake() const { return wake_; }
  bool connected() const { return handshake_done_; }
  // Why the connection ended; the first reason recorded stays.
  const std::optional<std::string>& error() const { return error_; }
  const boost::asio::ip::udp::endpoint& remote() const { return remote_; }

  // Creates the endpoint and sends the first flight. Error text on failure.
  Result<void> start(const boost::asio::ip::udp::endpoint& remote, const std::string& server_name);

  // Releases the socket and timer; the handlers in flight see the end.
  void release();

  // Closes with an application error code and reason, then releases.
  void close(uint64_t code, std::string_view reason);

  // --- control stream ------------------------------------------------------

  Result<void> open_control_stream();
  // Hands `bytes` to the control stream; completes once the library took all of them.
  boost::asio::awaitable<Result<void>> write_control(std::string_view bytes);
  int64_t control_id() const { return control_id_; }

  // --- receiving -------------------------------------------------------------

  std::optional<std::vector<uint8_t>> pop_datagram();
  // Hands a popped datagram's buffer back for the next one (no allocation
  // per datagram once a few buffers go round).
  void recycle(std::vector<uint8_t>&& buffer);
  std::optional<int64_t> accept_uni();

  // Status of reading `n` more bytes from a stream, without waiting.
  ReadStatus poll_read(int64_t id, std::size_t n) const;
  // Waits until `n` bytes of the stream can be read, or it cannot be.
  boost::asio::awaitable<ReadStatus> wait_readable(int64_t id, std::size_t n);
  const uint8_t* peek(int64_t id) const;
  // Marks `n` bytes of a stream read and hands the window back to the relay.
  void consume(int64_t id, std::size_t n);
  std::string stream_error_text(int64_t id, ReadStatus st) const;

  // The one place where this client finishes with a stream the relay opened.
  // The library (0.12.1) never closes such a stream after its FIN, so it would
  // never hand the relay a new stream credit: give one back here, once per stream.
  void end_peer_stream(int64_t id);

 private:
  Result<void> init_quic();

  // Library callbacks.
  void on_stream_open(int64_t id);
  void on_stream_data(int64_t id, const uint8_t* data, std::size_t len, bool fin);
  void on_stream_reset(int64_t id, uint64_t code);
  void on_stream_close(int64_t id);
  void on_datagram(const uint8_t* data, std::size_t len);

  // I/O.
  void start_read();
  void on_readable();
  void on_read_error(int rv);
  void send_packet(const uint8_t* data, std::size_t len);
  void schedule_flush();
  void flush();
  void arm_timer();
  void on_timer();

  // The one way the connection ends on this side: sends `close` when given and
  // nothing that ends the connection went out yet, records `error` when given
  // (the first error recorded stays), then sends nothing more.
  void end(const ngtcp2_connection_close_error* close, std::optional<std::string> error);
  // Ends after the library failed with `rv`: tells the relay, records its text.
  void end_with_library_error(int rv);

  boost::asio::ip::udp::socket socket_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<Notifier> wake_;
  boost::asio::ip::udp::endpoint local_;
  boost::asio::ip::udp::endpoint remote_;

  ngtcp2_crypto_conn_ref conn_ref_{};  // leads the TLS session's callbacks to conn_
  TlsSession tls_;
  ngtcp2_conn* conn_ = nullptr;

  bool handshake_done_ = false;
  bool stateless_reset_ = false;
  bool terminal_ = false;  // closing or draining: nothing more is sent
  bool released_ = false;
  std::optional<std::string> error_;

  bool timer_armed_ = false;
  ngtcp2_tstamp timer_at_ = 0;
  uint64_t timer_gen_ = 0;
  bool flush_posted_ = false;

  // Control stream, client to relay. The bytes stay until the connection ends
  // because the library may need them again until they are acknowledged.
  int64_t control_id_ = -1;
  SendBuffer tx_;
  bool tx_blocked_ = false;
  std::optional<std::string> tx_error_;

  std::unordered_map<int64_t, RecvStream> streams_;
  std::deque<int64_t> incoming_uni_;
  std::deque<std::vector<uint8_t>> datagrams_;
  std::vector<std::vector<uint8_t>> spare_datagrams_;
  std::size_t datagram_bytes_ = 0;

  std::array<uint8_t, 65536> rx_buf_{};
  std::array<uint8_t, 65536> tx_buf_{};
};

}  // namespace kestrix::quic_client
