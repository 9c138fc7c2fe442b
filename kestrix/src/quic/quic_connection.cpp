// One QUIC connection to the relay: set-up, the library's callbacks, the
// socket and timer, and the one path by which the connection ends.
#include "quic_connection.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "quic_alloc.hpp"
#include "quic_url.hpp"

// A false report on coroutine frames (docs/architecture.md, "GCC 12 and coroutines").
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrix::quic_client {

namespace {

using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Receive windows. A stream carries one frame of at most 4 + 1,000,000 bytes,
// so a whole frame fits in one stream window. The connection window covers
// every stream the relay may have open, so a stream that is being read can
// never starve behind others that are buffered.
constexpr uint64_t kStreamWindow = 1'250'000;
// The extra window is room for the control stream beside the relay's own. With 10 relay streams
// the sum would be 11 * 1,250,000 = 13,750,000 bytes.
constexpr uint64_t kConnectionWindow = (kMaxPeerUniStreams + 1) * kStreamWindow;
// Announced to the relay in init_quic; in QUIC a peer may send datagram frames only if this limit
// is not zero.
constexpr uint64_t kMaxDatagramFrame = 65535;
constexpr auto kIdleTimeout = std::chrono::seconds(30);

// Packets read from the socket before the connection gets to send.
constexpr int kReadBatch = 64;

// Process-wide and shared by all connections. They are plain tallies that order no other data, so
// relaxed increments suffice.
std::atomic<uint64_t> g_streams_ended{0};
std::atomic<uint64_t> g_streams_closed{0};
std::atomic<uint64_t> g_datagrams_dropped{0};

// Buffers of handled datagrams kept for the next ones.
constexpr std::size_t kSpareDatagrams = 64;

// Nanoseconds of the steady clock. Each timestamp given to the library must come from here: it
// compares them with one another, and arm_timer turns its expiry back into a time of the same
// clock.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

Clock::time_point to_time_point(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

std::string peer_close_text(const ngtcp2_connection_close_error& ccerr) {
  // The reason comes with a length and need not end in a zero byte; it may also be null, which
  // gives an empty text.
  const std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reason ? ccerr.reasonlen : 0);
  const std::string suffix = reason.empty() ? "" : fmt::format(" ({})", reason);
  switch (ccerr.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return fmt::format("closed by peer: {}{}", ccerr.error_code, suffix);
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE: return "timed out";
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      return "no common QUIC version";
    default:
      // QUIC carries a TLS alert as 0x100 plus the alert number: 0x12a has the low byte 0x2a,
      // alert 42. A code outside this range, such as 0xa, is printed as a transport error.
      if (ccerr.error_code >= 0x100 && ccerr.error_code <= 0x1ff) {
        return fmt::format("aborted by peer: TLS alert {}{}",
                           tls_alert_name(static_cast<uint8_t>(ccerr.error_code & 0xff)), suffix);
      }
      return fmt::format("aborted by peer: transport error 0x{:x}{}", ccerr.error_code, suffix);
  }
}

}  // namespace

ConnectionCounters connection_counters() {
  return ConnectionCounters{g_streams_ended.load(), g_streams_closed.load(), g_datagrams_dropped.load()};
}

// Does no I/O. That begins in start(), because the handlers take shared_from_this(), which works
// only once a shared_ptr owns the object.
Connection::Connection(asio::any_io_executor ex, std::shared_ptr<Notifier> wake)
    : socket_(ex), timer_(ex), wake_(std::move(wake)) {}

Connection::~Connection() {
  // Null when start() failed before or while creating it. The TLS session is still alive here,
  // since members are destroyed after this body.
  if (conn_) ngtcp2_conn_del(conn_);
}

// The order matters: the library needs the bound local address and the TLS handle, so the socket
// and the TLS session come first. The first flush then sends the opening handshake packet, and the
// timer is armed after it because sending changes the library's expiry. On failure the caller must
// still call release().
Result<void> Connection::start(const udp::endpoint& remote, const std::string& server_name) {
  remote_ = remote;
  if (!remote.address().is_v4()) return fmt::format("invalid remote address: {}", endpoint_text(remote));
  error_code ec;
  socket_.open(udp::v4(), ec);
  if (!ec) socket_.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) socket_.non_blocking(true, ec);
  if (ec) return fmt::format("failed to create endpoint: {}", ec.message());
  socket_.set_option(udp::socket::receive_buffer_size(4 << 20), ec);  // best effort
  // Port 0 let the system choose, so the real port is read back. This call also overwrites ec,
  // which is why a refused buffer size does not fail the start.
  local_ = socket_.local_endpoint(ec);
  if (ec) return fmt::format("failed to create endpoint: {}", ec.message());

  // The crypto helper finds the connection through this reference. The function reads conn_ when
  // it is called, so the reference can be set up before init_quic creates the connection.
  conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<Connection*>(ref->user_data)->conn_; };
  conn_ref_.user_data = this;
  if (auto tls = tls_.init(server_name, &conn_ref_); !tls) return tls;
  if (auto quic = init_quic(); !quic) return quic;

  flush();
  arm_timer();
  start_read();
  return {};
}

// Closing the socket and cancelling the timer completes the pending handlers with an error; they
// return and drop their shared pointers. The library's connection stays until the destructor, and
// a second call does nothing.
void Connection::release() {
  if (released_) return;
  released_ = true;
  error_code ec;
  socket_.close(ec);
  timer_.cancel();
}

void Connection::close(uint64_t code, std::string_view reason) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                      reason.size());
  // Must come before release(), since end() sends the close packet only while the socket is open.
  // No error text is recorded: this end was asked for.
  end(&ccerr, std::nullopt);
  release();
}

// A null close means nothing is sent, as when the relay has already closed or the connection timed
// out. Only the first end can send a close packet, because terminal_ is set afterwards, and the
// first error text is kept over later ones. The notify lets waiting coroutines see the result.
void Connection::end(const ngtcp2_connection_close_error* close, std::optional<std::string> error) {
  if (close && !terminal_ && !released_ && conn_) {
    std::array<uint8_t, 1500> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), close, now_ts());
    if (n > 0) send_packet(buf.data(), static_cast<std::size_t>(n));
  }
  terminal_ = true;
  if (error && !error_) error_ = std::move(error);
  wake_->notify();
}

// Turns a library error code into the matching transport error for the relay and into readable
// text for this side.
void Connection::end_with_library_error(int rv) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  end(&ccerr, std::string(ngtcp2_strerror(rv)));
}

// --- control stream ----------------------------------------------------------

Result<void> Connection::open_control_stream() {
  if (error_) return *error_;
  const int rv = ngtcp2_conn_open_bidi_stream(conn_, &control_id_, nullptr);
  if (rv != 0) return fmt::format("failed to open stream: {}", ngtcp2_strerror(rv));
  // The library's stream_open callback reports only streams the peer opens, so the entry for our
  // own stream is made here; without it the reply's bytes would be discarded in on_stream_data.
  streams_.emplace(control_id_, RecvStream{});
  return {};
}

// Finishes once the library has taken all the bytes, not when the relay has acknowledged them.
// While the stream is blocked, on_readable lets flush try again after later packets.
asio::awaitable<Result<void>> Connection::write_control(std::string_view bytes) {
  tx_.append(bytes);
  flush();
  arm_timer();
  for (;;) {
    // Tested before the errors, so a line that was fully handed over counts as written even if the
    // connection failed just after; the next read reports that.
    if (!tx_.pending()) co_return Result<void>();
    if (tx_error_) co_return *tx_error_;
    if (error_) co_return *error_;
    co_await wake_->wait();
  }
}

// --- receiving -----------------------------------------------------------------

std::optional<std::vector<uint8_t>> Connection::pop_datagram() {
  if (datagrams_.empty()) return std::nullopt;
  std::vector<uint8_t> d = std::move(datagrams_.front());
  datagrams_.pop_front();
  // Uses the size of the moved-out buffer, as the one left in the queue is already empty. The sum
  // must match the queue, since on_datagram drops by it.
  datagram_bytes_ -= d.size();
  return d;
}

// Takes the id only out of the waiting list. The stream's entry stays in streams_ until
// end_peer_stream is called, which the caller owes for each id.
std::optional<int64_t> Connection::accept_uni() {
  if (incoming_uni_.empty()) return std::nullopt;
  const int64_t id = incoming_uni_.front();
  incoming_uni_.pop_front();
  return id;
}

// Buffered bytes win over any kind of end, so data that came before a FIN, a reset or a lost
// connection is still read. With 6 bytes and a FIN, asking for 4 gives Ready; after consuming
// those, asking for 4 again finds 2 and gives Finished. A stream with no entry counts as reset.
ReadStatus Connection::poll_read(int64_t id, std::size_t n) const {
  auto it = streams_.find(id);
  if (it == streams_.end()) return ReadStatus::Reset;
  const RecvStream& s = it->second;
  if (s.available() >= n) return ReadStatus::Ready;
  if (s.reset) return ReadStatus::Reset;
  if (s.fin) return ReadStatus::Finished;
  if (error_) return ReadStatus::ConnectionLost;
  return ReadStatus::Pending;
}

// The notifier serves the whole connection, so a wake may concern something else and the state is
// tested again each time. n must not exceed kStreamWindow: the window grows only through consume,
// so a larger request could never fill.
asio::awaitable<ReadStatus> Connection::wait_readable(int64_t id, std::size_t n) {
  for (;;) {
    const ReadStatus st = poll_read(id, n);
    if (st != ReadStatus::Pending) co_return st;
    co_await wake_->wait();
  }
}

// The pointer holds only until the stream is consumed, ended or receives more data, any of which
// may move or free the buffer. Don't keep it across a co_await. The id must have an entry, or at()
// throws.
const uint8_t* Connection::peek(int64_t id) const {
  const RecvStream& s = streams_.at(id);
  return s.data.data() + s.head;
}

// n must not exceed what is buffered. Bytes are passed over by moving head, and the buffer is
// compacted only now and then, so that small reads do not shift the rest each time.
void Connection::consume(int64_t id, std::size_t n) {
  RecvStream& s = streams_.at(id);
  s.head += n;
  if (s.head == s.data.size()) {
    s.data.clear();
    s.head = 0;
  } else if (s.head > (1u << 16) && s.head * 2 > s.data.size()) {
    s.data.erase(s.data.begin(), s.data.begin() + static_cast<std::ptrdiff_t>(s.head));
    s.head = 0;
  }
  if (terminal_ || !conn_) return;
  // Consumed bytes count against both the stream's window and the connection's, so both are
  // raised; otherwise the relay would stall at whichever was left behind. The new limits reach it
  // only in a packet, hence the flush.
  ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_flush();
}

std::string Connection::stream_error_text(int64_t id, ReadStatus st) const {
  switch (st) {
    case ReadStatus::Finished: return "stream finished early";
    case ReadStatus::Reset: {
      auto it = streams_.find(id);
      return fmt::format("stream reset by peer: error {}", it == streams_.end() ? 0 : it->second.reset_code);
    }
    case ReadStatus::ConnectionLost: return fmt::format("connection lost: {}", error_.value_or(""));
    case ReadStatus::Ready:
    case ReadStatus::Pending: break;
  }
  return {};
}

// Gives back what the stream held: the connection window of its unread bytes and one stream slot.
// Without the slot the relay could open only kMaxPeerUniStreams streams in the connection's life.
// A second call finds no entry and returns, so nothing is given back twice.
void Connection::end_peer_stream(int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  RecvStream& s = it->second;
  // Both values are taken before the erase, after which s no longer refers to anything. If 1,000
  // bytes arrived and 4 were consumed, 996 are unread and their window is returned below.
  const std::size_t unread = s.available();
  const bool open = !s.fin && !s.reset;
  streams_.erase(it);
  g_streams_ended.fetch_add(1, std::memory_order_relaxed);
  if (terminal_ || !conn_) return;
  // Asks the relay to stop sending, which is needed only if neither a FIN nor a reset has arrived.
  if (open) ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
  if (unread > 0) ngtcp2_conn_extend_max_offset(conn_, unread);
  ngtcp2_conn_extend_max_streams_uni(conn_, 1);
  schedule_flush();
}

// --- set-up ----------------------------------------------------------------------

Result<void> Connection::init_quic() {
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { (void)random_bytes(dest, len); };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
    // Without random bytes the callback fails, and the connection with it, instead of using a
    // guessable id or reset token.
    if (!random_bytes(cid->data, cidlen)) return int(NGTCP2_ERR_CALLBACK_FAILURE);
    cid->datalen = cidlen;
    if (!random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN)) return int(NGTCP2_ERR_CALLBACK_FAILURE);
    return 0;
  };
  // Only sets the flag. on_readable compares it with its earlier value after the batch and wakes
  // the waiting coroutine.
  cb.handshake_completed = [](ngtcp2_conn*, void* user) {
    static_cast<Connection*>(user)->handshake_done_ = true;
    return 0;
  };
  cb.stream_open = [](ngtcp2_conn*, int64_t id, void* user) {
    static_cast<Connection*>(user)->on_stream_open(id);
    return 0;
  };
  cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                           void* user, void*) {
    static_cast<Connection*>(user)->on_stream_data(id, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    return 0;
  };
  cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) {
    static_cast<Connection*>(user)->on_stream_reset(id, code);
    return 0;
  };
  cb.stream_close = [](ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user, void*) {
    static_cast<Connection*>(user)->on_stream_close(id);
    return 0;
  };
  // An acknowledgement changes nothing in tx_, as write_control does not wait for one.
  cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t, uint64_t, uint64_t, void*, void*) { return 0; };
  cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t, uint64_t, void* user, void*) {
    static_cast<Connection*>(user)->tx_blocked_ = false;
    return 0;
  };
  // The library then reports the same draining error as for an ordinary close; this flag lets
  // on_read_error tell the two apart.
  cb.recv_stateless_reset = [](ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
    static_cast<Connection*>(user)->stateless_reset_ = true;
    return 0;
  };
  cb.recv_datagram = [](ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
    static_cast<Connection*>(user)->on_datagram(data, len);
    return 0;
  };

  ngtcp2_cid dcid{}, scid{};
  // QUIC requires the client's first destination id to be unpredictable and at least 8 bytes long,
  // and allows at most 20 for either id.
  dcid.datalen = 18;
  scid.datalen = 17;
  if (!random_bytes(dcid.data, dcid.datalen) || !random_bytes(scid.data, scid.datalen)) {
    return std::string("failed to create connection ids");
  }

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.handshake_timeout = UINT64_MAX;  // the idle timeout bounds the handshake

  ngtcp2_transport_params params;
  // These are the limits announced to the relay for what it may send. Zero bidirectional streams
  // means it can open none, while the bidi_local window covers replies on the control stream,
  // which this side opens.
  ngtcp2_transport_params_default(&params);
  params.max_idle_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(kIdleTimeout).count();
  params.max_datagram_frame_size = kMaxDatagramFrame;
  params.initial_max_streams_uni = kMaxPeerUniStreams;
  params.initial_max_streams_bidi = 0;
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnectionWindow;

  ngtcp2_path path{};
  // The library's address type has no const form, hence the casts.
  path.local.addr = const_cast<sockaddr*>(local_.data());
  path.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
  path.remote.addr = const_cast<sockaddr*>(remote_.data());
  path.remote.addrlen = static_cast<ngtcp2_socklen>(remote_.size());

  const int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                        counted_mem(), this);
  if (rv != 0) {
    // Keeps the null tests in the destructor, flush and arm_timer valid after a failure.
    conn_ = nullptr;
    return fmt::format("failed to create connection: {}", ngtcp2_strerror(rv));
  }
  // Must be set before the first flush, when the library asks TLS for its opening handshake
  // message.
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.native_handle());
  return {};
}

// --- library callbacks ---------------------------------------------------------

void Connection::on_stream_open(int64_t id) {
  if (ngtcp2_is_bidi_stream(id)) return;  // the relay may not open any; the library refuses them
  RecvStream s;
  // The entry is made before the id is queued, so the receive loop finds the stream when it
  // accepts it, even if no data has come yet.
  s.peer_uni = true;
  streams_.emplace(id, std::move(s));
  incoming_uni_.push_back(id);
  wake_->notify();
}

// The library delivers a stream's bytes in order and without gaps, so appending is enough. No
// window is returned for them here; consume does that when they are read, which limits how much
// the relay can make this side buffer. A FIN may come with no bytes.
void Connection::on_stream_data(int64_t id, const uint8_t* data, std::size_t len, bool fin) {
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    // A stream this client already finished with: its bytes are discarded,
    // so hand their window straight back.
    if (len > 0) ngtcp2_conn_extend_max_offset(conn_, len);
    return;
  }
  it->second.data.insert(it->second.data.end(), data, data + len);
  if (fin) it->second.fin = true;
  wake_->notify();
}

// The bytes already buffered are kept, and poll_read still offers them before it reports the
// reset.
void Connection::on_stream_reset(int64_t id, uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  it->second.reset = true;
  it->second.reset_code = code;
  wake_->notify();
}

// Only counts the relay's own streams. The entry stays, since its bytes may still be unread, and
// the slot is returned by end_peer_stream.
void Connection::on_stream_close(int64_t id) {
  if (!ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn_, id)) {
    g_streams_closed.fetch_add(1, std::memory_order_relaxed);
  }
}

// Keeps the buffer's capacity for a later datagram. The old contents don't matter, because
// on_datagram overwrites them; beyond 64 spares the buffer is freed.
void Connection::recycle(std::vector<uint8_t>&& buffer) {
  if (spare_datagrams_.size() < kSpareDatagrams) spare_datagrams_.push_back(std::move(buffer));
}

void Connection::on_datagram(const uint8_t* data, std::size_t len) {
  if (spare_datagrams_.empty()) {
    datagrams_.emplace_back(data, data + len);
  } else {
    datagrams_.push_back(std::move(spare_datagrams_.back()));
    spare_datagrams_.pop_back();
    datagrams_.back().assign(data, data + len);
  }
  datagram_bytes_ += len;
  // A full buffer drops the oldest datagrams, never the connection.
  while (datagram_bytes_ > kDatagramBufferBytes && !datagrams_.empty()) {
    // The sum is lowered before the pop, while the front still exists. A single datagram larger
    // than the whole limit is removed by this loop too.
    datagram_bytes_ -= datagrams_.front().size();
    datagrams_.pop_front();
    g_datagrams_dropped.fetch_add(1, std::memory_order_relaxed);
  }
  wake_->notify();
}

// --- I/O ---------------------------------------------------------------------------

void Connection::start_read() {
  if (released_) return;
  socket_.async_wait(udp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    if (ec || self->released_) return;
    self->on_readable();
    self->start_read();
  });
}

// Reads at most 64 packets and then sends once, so one flush can answer the whole batch; what is
// left in the socket makes the next wait complete at once. Each error from the library ends the
// connection, and terminal_ then stops the loop.
void Connection::on_readable() {
  const bool was_connected = handshake_done_;
  // One clock read for the batch: its packets were all queued when it began
  // (a read per packet was 4% of the client's samples at 50,000 updates/s).
  const ngtcp2_tstamp now = now_ts();
  for (int i = 0; i < kReadBatch && !terminal_; ++i) {
    udp::endpoint from;
    error_code ec;
    const std::size_t n = socket_.receive_from(asio::buffer(rx_buf_), from, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) continue;  // e.g. an ICMP error for an earlier packet
    ngtcp2_path path{};
    path.local.addr = const_cast<sockaddr*>(local_.data());
    path.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
    path.remote.addr = from.data();
    path.remote.addrlen = static_cast<ngtcp2_socklen>(from.size());
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, rx_buf_.data(), n, now);
    if (rv != 0) on_read_error(rv);
  }
  if (handshake_done_ != was_connected) wake_->notify();
  // The library has no callback for a raised connection-level limit: after
  // any packet, let a blocked control stream try again.
  tx_blocked_ = false;
  flush();
  arm_timer();
}

// Chooses what the relay is told. A draining or dropped connection must end in silence, so close
// is null; a TLS failure sends the alert; any other error sends its transport code. Each branch
// goes through end(), which sets terminal_.
void Connection::on_read_error(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      // The relay closed (or reset) the connection: nothing more goes out.
      if (stateless_reset_) {
        end(nullptr, "reset by peer");
        return;
      }
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      end(nullptr, peer_close_text(ccerr));
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
      end(nullptr, "connection dropped");
      return;
    case NGTCP2_ERR_CRYPTO: {
      const uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      std::string why = "TLS handshake failed: " + tls_.handshake_failure(alert);
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      end(&ccerr, std::move(why));
      return;
    }
    default:
      end_with_library_error(rv);
      return;
  }
}

void Connection::send_packet(const uint8_t* data, std::size_t len) {
  error_code ec;
  socket_.send_to(asio::buffer(data, len), remote_, 0, ec);
  // A full socket buffer loses the packet; the library recovers as from any loss.
}

// Many consume calls in a row, such as those of read_line taking a reply byte by byte, can share
// one posted flush. The flag is cleared before that flush runs, so a later request posts a new
// one.
void Connection::schedule_flush() {
  if (flush_posted_ || released_) return;
  flush_posted_ = true;
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->flush_posted_ = false;
    if (self->released_) return;
    self->flush();
    self->arm_timer();
  });
}

// Writes every packet the connection has ready, the control stream's pending
// bytes first.
void Connection::flush() {
  if (terminal_ || released_ || !conn_) return;
  const ngtcp2_tstamp ts = now_ts();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // A packet may be no larger than the path allows, nor than the buffer it is built in.
  const std::size_t max_len = std::min<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_),
                                                    tx_buf_.size());
  for (int packets = 0; packets < 1024; ++packets) {
    const bool has_stream_data = control_id_ >= 0 && tx_.pending() && !tx_blocked_ && !tx_error_;
    ngtcp2_ssize stream_len = -1;
    ngtcp2_ssize n;
    if (has_stream_data) {
      std::array<ngtcp2_vec, 8> v;
      const std::size_t nv = tx_.unsent(v.data(), v.size());
      // With the MORE flag the library may take the bytes and keep the packet open. For a 30-byte
      // line it can return WRITE_MORE with stream_len 30; advance empties tx_, and the next pass
      // calls write_pkt, which completes the packet for sending. Until then the calls must go on
      // with the same buffer.
      n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, tx_buf_.data(), max_len, &stream_len,
                                    NGTCP2_WRITE_STREAM_FLAG_MORE, control_id_, v.data(), nv, ts);
    } else {
      n = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, tx_buf_.data(), max_len, ts);
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        tx_.advance(static_cast<std::size_t>(stream_len));
        if (!tx_.pending()) wake_->notify();
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // Leaves the control stream out of the next passes, so acknowledgements and window updates
        // still go out while it waits for more window.
        tx_blocked_ = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Recording the error also turns has_stream_data off; otherwise the loop would try the
        // same failing write again.
        tx_error_ = fmt::format("write failed: {}", ngtcp2_strerror(static_cast<int>(n)));
        wake_->notify();
        continue;
      }
      end_with_library_error(static_cast<int>(n));
      return;
    }
    if (stream_len > 0) {
      tx_.advance(static_cast<std::size_t>(stream_len));
      if (!tx_.pending()) wake_->notify();
    }
    // Zero means there is nothing to send or congestion control forbids it for now; the timer or
    // the next packet brings another flush.
    if (n == 0) break;
    send_packet(tx_buf_.data(), static_cast<std::size_t>(n));
  }
  // Tells the library when this burst was sent, which it needs to pace the next one.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

// Re-arms the expiry timer only when the expiry moved earlier than the pending
// wait; a wait that fires early just re-arms.
void Connection::arm_timer() {
  if (terminal_ || released_ || !conn_) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // The library uses the largest value for no expiry at all.
  if (expiry == UINT64_MAX) return;
  if (timer_armed_ && expiry >= timer_at_) return;
  timer_armed_ = true;
  timer_at_ = expiry;
  // An expiry that has already passed is moved 1 ms ahead, so the timer cannot fire again and
  // again without a pause.
  const auto floor = Clock::now() + std::chrono::milliseconds(1);
  timer_.expires_at(std::max(to_time_point(expiry), floor));
  timer_.async_wait([self = shared_from_this(), gen = ++timer_gen_](error_code ec) {
    // Setting a new expiry cancels the old wait, but a handler already queued gets no error. Its
    // number gives it away: if wait 7 was replaced by wait 8, handler 7 returns here and leaves
    // timer_armed_ to wait 8.
    if (ec || self->released_ || gen != self->timer_gen_) return;
    // Cleared before on_timer, whose arm_timer call would otherwise take the finished wait for a
    // pending one and skip a later expiry.
    self->timer_armed_ = false;
    self->on_timer();
  });
}

void Connection::on_timer() {
  if (terminal_) return;
  const int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    // An idle or handshake timeout ends without a packet.
    end(nullptr, "timed out");
    return;
  }
  if (rv != 0) {
    end_with_library_error(rv);
    return;
  }
  // Handling the expiry may have made retransmissions or probes due; flush sends them, and the
  // timer then follows the new expiry.
  flush();
  arm_timer();
}

}  // namespace kestrix::quic_client
