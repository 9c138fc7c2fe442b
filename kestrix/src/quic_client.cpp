// QUIC relay client on ngtcp2 and GnuTLS, driven by Boost.Asio.
//
// One connection attempt owns a UDP socket, an ngtcp2 connection and a GnuTLS
// session. Everything runs on the task's executor (its strand): the socket's
// read handler and the expiry timer feed the connection, and the task's
// coroutine reads what they buffered. Whenever the handlers buffer something
// the coroutine may want, they notify one Notifier that the coroutine waits on.
#include "quic_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <nlohmann/json.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "l2_types.hpp"
#include "log.hpp"
#include "utf8.hpp"

// GCC 12 pairs the coroutine frame's sized operator delete with the wrong
// allocation function when a coroutine returns early; the frames are fine.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrix::quic_client {

namespace {

using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = log::kQuicClient;
constexpr std::string_view kScheme = "quic://";

// Receive windows. A stream carries one frame of at most 4 + 1,000,000 bytes,
// so a whole frame fits in one stream window. The connection window covers
// every stream the relay may have open, so a stream that is being read can
// never starve behind others that are buffered.
constexpr uint64_t kStreamWindow = 1'250'000;
// The extra share beyond the relay's own streams is for the control stream, whose replies draw on
// the same connection window. Window comes back when bytes are consumed or discarded, so a smaller
// product could let full but unread streams block the one being read.
constexpr uint64_t kConnectionWindow = (kMaxPeerUniStreams + 1) * kStreamWindow;
constexpr uint64_t kMaxDatagramFrame = 65535;
// QUIC uses the shorter of the two sides' idle timeouts, so the relay can shorten this but not
// lengthen it. It also ends a handshake that gets no answer, because init_quic() switches the
// library's separate handshake timeout off.
constexpr auto kIdleTimeout = std::chrono::seconds(30);

// Packets read from the socket before the connection gets to send.
constexpr int kReadBatch = 64;

// These four are process-wide and shared by all connections, hence atomic. They are plain tallies
// that guard no other data, so relaxed updates are enough.
std::atomic<int64_t> g_heap_bytes{0};
std::atomic<uint64_t> g_streams_ended{0};
std::atomic<uint64_t> g_streams_closed{0};
std::atomic<uint64_t> g_datagrams_dropped{0};

// The library has no clock of its own: it compares the timestamps it is handed. They all have to
// come from this steady clock, because arm_timer() turns the library's expiry back into a time
// point of the same clock.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// The inverse of now_ts(). The library's "no expiry" value, UINT64_MAX, does not fit the signed
// nanosecond count and would come out as a time in the past, so arm_timer() returns before
// converting it.
Clock::time_point to_time_point(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

// ---------------------------------------------------------------------------
// The library's heap, counted so that what an ended stream still costs can be
// measured. Each block carries its size in front of it.

constexpr std::size_t kHeader = alignof(std::max_align_t);

// The header is as long as the strictest fundamental alignment, so the pointer handed out is
// aligned just as malloc's own would be. The counter takes the requested size without the header:
// a request for 100 bytes adds 100.
void* counted_malloc(std::size_t size, void* /*user*/) {
  auto* p = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (!p) return nullptr;
  std::memcpy(p, &size, sizeof size);
  g_heap_bytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
  return p + kHeader;
}

// Expects a pointer that one of the counted functions returned, since it steps back over the
// header to find both the size to subtract and the address that malloc gave.
void counted_free(void* ptr, void* /*user*/) {
  if (!ptr) return;
  auto* p = static_cast<unsigned char*>(ptr) - kHeader;
  std::size_t size;
  std::memcpy(&size, p, sizeof size);
  g_heap_bytes.fetch_sub(static_cast<int64_t>(size), std::memory_order_relaxed);
  std::free(p);
}

void* counted_calloc(std::size_t n, std::size_t size, void* user) {
  // Checks the product before it is formed, with room left for the header that counted_malloc()
  // adds. Testing size first avoids a division by zero.
  if (size != 0 && n > (SIZE_MAX - kHeader) / size) return nullptr;
  void* p = counted_malloc(n * size, user);
  if (p) std::memset(p, 0, n * size);
  return p;
}

// The header moves along with the block, so the old size has to be read before realloc() runs.
// Growing from 100 to 260 bytes adds 160 to the counter, and shrinking back takes 160 off. When
// realloc() fails, the old block stays valid and counted, and neither its header nor the counter
// has been touched.
void* counted_realloc(void* ptr, std::size_t size, void* user) {
  if (!ptr) return counted_malloc(size, user);
  auto* old = static_cast<unsigned char*>(ptr) - kHeader;
  std::size_t old_size;
  std::memcpy(&old_size, old, sizeof old_size);
  auto* p = static_cast<unsigned char*>(std::realloc(old, size + kHeader));
  if (!p) return nullptr;
  std::memcpy(p, &size, sizeof size);
  g_heap_bytes.fetch_add(static_cast<int64_t>(size) - static_cast<int64_t>(old_size), std::memory_order_relaxed);
  return p + kHeader;
}

// Static because the connection keeps using these functions until it is deleted. The leading null
// is the user pointer, which the counted functions ignore.
const ngtcp2_mem kCountedMem = {nullptr, counted_malloc, counted_free, counted_calloc, counted_realloc};

// ---------------------------------------------------------------------------

std::string endpoint_text(const udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

bool is_ip_literal(std::string_view host) {
  error_code ec;
  (void)asio::ip::make_address(std::string(host), ec);
  return !ec;
}

// Strict socket address: "a.b.c.d:port" or "[v6]:port", digits only in the
// port, no leading zeros in IPv4 parts beyond a single 0.
std::optional<udp::endpoint> parse_socket_address(std::string_view text) {
  auto digits_only = [](std::string_view s) {
    // Five digits at most keeps std::stoul below from overflowing and throwing. "65536" passes
    // here and falls to the range check, while "00080" is accepted as 80.
    return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string_view host, port;
  // Brackets decide the family. Without them a second colon is refused, so "::1:443" gives no
  // result here. That is not an error yet: resolve_url() then splits at the last colon and still
  // finds host "::1" and port 443.
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    // Turns away a scoped address such as "fe80::1%eth0", which make_address() below would
    // otherwise accept with its scope.
    if (host.find('%') != std::string_view::npos) return std::nullopt;
    in6_addr a6{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return std::nullopt;
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    in_addr a4{};
    if (inet_pton(AF_INET, std::string(host).c_str(), &a4) != 1) return std::nullopt;
  }
  if (!digits_only(port)) return std::nullopt;
  const unsigned long p = std::stoul(std::string(port));
  if (p > 65535) return std::nullopt;
  error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return udp::endpoint(addr, static_cast<uint16_t>(p));
}

// Writes compact JSON on one line. Line breaks inside strings are escaped, so the line feed the
// callers add is the sole one in a message. Bytes that are not valid UTF-8 become the replacement
// character, where the default handler would throw.
std::string json_text(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Empty when the certificate check found nothing wrong, which on_read_error() takes as the sign to
// name the TLS alert instead. GnuTLS allocates the printed text, so it is copied first and then
// released with GnuTLS's own free function.
std::string verify_status_text(gnutls_session_t session) {
  const unsigned status = gnutls_session_get_verify_cert_status(session);
  if (status == 0) return {};
  gnutls_datum_t out{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) != 0) {
    return fmt::format("status 0x{:x}", status);
  }
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// ---------------------------------------------------------------------------
// One QUIC connection to the relay.

struct RecvStream {
  std::vector<uint8_t> data;  // bytes received and not yet consumed start at `head`
  std::size_t head = 0;
  // Set once the relay has ended the stream. Bytes that came before it stay readable, so the flag
  // alone does not mean that the data is used up.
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
  // An empty piece is skipped, so unsent() never yields a zero-length vector. The bytes are
  // copied, so the caller's text may go away afterwards.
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
    // Just the first chunk can be partly sent, so the offset applies to it alone and is set to 0
    // for the ones after it. The cursor does not move here: the library may take fewer bytes than
    // it is offered, and advance() records what it took.
    for (std::size_t i = chunk_; i < chunks_.size() && n < max; ++i, offset = 0) {
      out[n++] = ngtcp2_vec{reinterpret_cast<uint8_t*>(chunks_[i].data()) + offset, chunks_[i].size() - offset};
    }
    return n;
  }
  // Moves the cursor over bytes the library accepted, which must not exceed what is unsent. With
  // chunks of 5 and 10 bytes, advance(7) uses up the first chunk and stops at offset 2 in the
  // second, leaving 8 bytes pending. Finished chunks are not freed, as the library may still read
  // them for a retransmission.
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

// Finished and Reset mean that the relay ended the stream before enough bytes came. ConnectionLost
// means that the whole connection failed first. Pending is the one state worth waiting on.
enum class ReadStatus { Ready, Pending, Finished, Reset, ConnectionLost };

// Has to be owned by a shared_ptr, because the read, timer and flush handlers hold one to keep the
// object alive. The pending socket wait keeps renewing that hold, so the object is not destroyed
// until release() closes the socket. There are no locks: every method must run on the executor
// passed to the constructor.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(asio::any_io_executor ex)
      : socket_(ex), timer_(ex), wake_(std::make_shared<Notifier>()) {}

  // The order follows who refers to whom: the connection uses the TLS session, and the session
  // uses the credentials. The checks are needed because start() can fail before some of them
  // exist.
  ~Connection() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::shared_ptr<Notifier>& wake() const { return wake_; }
  bool connected() const { return handshake_done_; }
  const std::optional<std::string>& error() const { return error_; }
  const udp::endpoint& remote() const { return remote_; }

  // Creates the endpoint and sends the first flight. Error text on failure.
  std::optional<std::string> start(const udp::endpoint& remote, const std::string& server_name) {
    remote_ = remote;
    // The socket below is opened for IPv4, so an address of another family ends the attempt here
    // with a clear text.
    if (!remote.address().is_v4()) return fmt::format("invalid remote address: {}", endpoint_text(remote));
    error_code ec;
    socket_.open(udp::v4(), ec);
    // Binding to port 0 lets the system pick a port at once, so that local_endpoint() can report
    // it. That address is the local half of the path given to the library, both at creation and
    // with each packet read.
    if (!ec) socket_.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    // on_readable() reads until the socket would block. On a blocking socket that last read would
    // hold up the whole strand.
    if (!ec) socket_.non_blocking(true, ec);
    if (ec) return fmt::format("failed to create endpoint: {}", ec.message());
    socket_.set_option(udp::socket::receive_buffer_size(4 << 20), ec);  // best effort
    local_ = socket_.local_endpoint(ec);
    if (ec) return fmt::format("failed to create endpoint: {}", ec.message());

    // TLS comes first because init_quic() attaches the session to the new connection. Only then
    // can flush() produce the first handshake packet, and the timer is armed after it because
    // sending changes the expiry.
    if (auto e = init_tls(server_name)) return e;
    if (auto e = init_quic()) return e;

    flush();
    arm_timer();
    start_read();
    return std::nullopt;
  }

  // Releases the socket and timer; the handlers in flight see the end.
  void release() {
    // May be called repeatedly: close() calls it, and so does the guard in connect_and_run(). The
    // flag is set before anything is cancelled, so a handler that was already queued with success
    // still sees it and stops.
    if (released_) return;
    released_ = true;
    error_code ec;
    socket_.close(ec);
    timer_.cancel();
  }

  // Closes with an application error code and reason, then releases.
  void close(uint64_t code, std::string_view reason) {
    // The close packet has to go out before release() closes the socket. After a failure or an
    // earlier close nothing more is sent, and the connection is just released.
    if (!released_ && !terminal_ && conn_) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_application_error(
          &ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
      send_close(ccerr);
    }
    release();
  }

  // --- control stream ------------------------------------------------------

  std::optional<std::string> open_control_stream() {
    if (error_) return error_;
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &control_id_, nullptr);
    if (rv != 0) return fmt::format("failed to open stream: {}", ngtcp2_strerror(rv));
    // The library reports the streams the relay opens, not those opened here, so this entry is
    // made by hand. It lets replies arrive through the same buffers and poll_read() as the relay's
    // own streams.
    streams_.emplace(control_id_, RecvStream{});
    return std::nullopt;
  }

  // Hands `bytes` to the control stream; completes once the library took all of them.
  asio::awaitable<std::optional<std::string>> write_control(std::string_view bytes) {
    // Appending copies the text, so the caller's view has to stay valid just until this coroutine
    // first runs. The flush often gets the library to take everything at once, and then the loop
    // returns without waiting.
    tx_.append(bytes);
    flush();
    arm_timer();
    for (;;) {
      // Tested before the errors: bytes the library has taken count as written even if the
      // connection has failed since, and the next read reports that failure. Taken does not mean
      // acknowledged by the relay.
      if (!tx_.pending()) co_return std::nullopt;
      if (tx_error_) co_return tx_error_;
      if (error_) co_return error_;
      co_await wake_->wait();
    }
  }

  int64_t control_id() const { return control_id_; }

  // --- receiving -------------------------------------------------------------

  std::optional<std::vector<uint8_t>> pop_datagram() {
    // Returns datagrams in order of arrival and keeps the byte count in step with the queue, as
    // on_datagram() decides by that count what to drop.
    if (datagrams_.empty()) return std::nullopt;
    std::vector<uint8_t> d = std::move(datagrams_.front());
    datagrams_.pop_front();
    datagram_bytes_ -= d.size();
    return d;
  }

  std::optional<int64_t> accept_uni() {
    if (incoming_uni_.empty()) return std::nullopt;
    const int64_t id = incoming_uni_.front();
    incoming_uni_.pop_front();
    return id;
  }

  // Status of reading `n` more bytes from a stream, without waiting.
  ReadStatus poll_read(int64_t id, std::size_t n) const {
    auto it = streams_.find(id);
    if (it == streams_.end()) return ReadStatus::Reset;
    const RecvStream& s = it->second;
    if (s.available() >= n) return ReadStatus::Ready;
    if (s.reset) return ReadStatus::Reset;
    if (s.fin) return ReadStatus::Finished;
    if (error_) return ReadStatus::ConnectionLost;
    return ReadStatus::Pending;
  }

  // Waits until `n` bytes of the stream can be read, or it cannot be.
  asio::awaitable<ReadStatus> wait_readable(int64_t id, std::size_t n) {
    for (;;) {
      // The notifier is shared by the whole connection, so a wake-up may concern a datagram, the
      // handshake or another stream. The status is therefore polled again after each one.
      const ReadStatus st = poll_read(id, n);
      if (st != ReadStatus::Pending) co_return st;
      co_await wake_->wait();
    }
  }

  // The pointer holds until the stream's next consume() or the arrival of more data, since both
  // can move or clear the buffer. Use it before the next co_await. An unknown id throws.
  const uint8_t* peek(int64_t id) const {
    const RecvStream& s = streams_.at(id);
    return s.data.data() + s.head;
  }

  // Marks `n` bytes of a stream read and hands the window back to the relay.
  void consume(int64_t id, std::size_t n) {
    // The caller must have seen at least `n` bytes available, as nothing here checks it.
    RecvStream& s = streams_.at(id);
    s.head += n;
    // An emptied buffer is reset at no cost. Otherwise the read part is cut off once it is over 64
    // KiB and more than half of the buffer. With 200,000 bytes held, that happens when `head`
    // passes 100,000, so fewer bytes are moved than were read and the cost stays in proportion.
    if (s.head == s.data.size()) {
      s.data.clear();
      s.head = 0;
    } else if (s.head > (1u << 16) && s.head * 2 > s.data.size()) {
      s.data.erase(s.data.begin(), s.data.begin() + static_cast<std::ptrdiff_t>(s.head));
      s.head = 0;
    }
    if (terminal_ || !conn_) return;
    // Received bytes count against both the stream's and the connection's limit, so both are
    // raised by the same amount. Leaving one out would in time stall the relay.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
    // Posted and not flushed directly, because read_line() consumes one byte at a time. A whole
    // line then leads to one flush and not to one for each byte.
    schedule_flush();
  }

  std::string stream_error_text(int64_t id, ReadStatus st) const {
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

  // The one place where this client finishes with a stream the relay opened.
  // The library (0.12.1) never closes such a stream after its FIN, so it would
  // never hand the relay a new stream credit: give one back here, once per stream.
  void end_peer_stream(int64_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    RecvStream& s = it->second;
    // Both facts are copied out before the erase, which destroys the entry that `s` refers to.
    // Erasing it also sends bytes that arrive later down the discard path in on_stream_data().
    const std::size_t unread = s.available();
    const bool open = !s.fin && !s.reset;
    streams_.erase(it);
    g_streams_ended.fetch_add(1, std::memory_order_relaxed);
    if (terminal_ || !conn_) return;
    // A stream whose end has not been seen is told to stop sending. The bytes buffered but never
    // consumed still hold connection window, so that share is returned; the stream's own window no
    // longer matters.
    if (open) ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
    if (unread > 0) ngtcp2_conn_extend_max_offset(conn_, unread);
    ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    schedule_flush();
  }

 private:
  // --- set-up ----------------------------------------------------------------

  std::optional<std::string> init_tls(const std::string& server_name) {
    int rv = gnutls_certificate_allocate_credentials(&cred_);
    if (rv < 0) return fmt::format("TLS set-up failed: {}", gnutls_strerror(rv));
    // The file named by SSL_CERT_FILE adds to the system's roots and does not replace them. A
    // negative result from the system store counts as none: -1 followed by 3 certificates from the
    // file gives 3.
    int roots = gnutls_certificate_set_x509_system_trust(cred_);
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
      const int n = gnutls_certificate_set_x509_trust_file(cred_, file, GNUTLS_X509_FMT_PEM);
      if (n > 0) roots = std::max(roots, 0) + n;
      else log::debug(kTarget, "No trusted certificates read from SSL_CERT_FILE {}", file);
    }
    // Having no roots does not stop the set-up. The handshake then fails when the relay's
    // certificate is checked, and this line in the log helps to explain why.
    if (roots <= 0) log::debug(kTarget, "No trusted root certificates found");

    rv = gnutls_init(&session_, GNUTLS_CLIENT);
    if (rv < 0) return fmt::format("TLS set-up failed: {}", gnutls_strerror(rv));
    // QUIC runs on TLS 1.3 alone, so older versions are switched off. The compatibility mode
    // imitates a TLS 1.2 handshake for the sake of middleboxes on TCP, which QUIC does not allow.
    rv = gnutls_priority_set_direct(session_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
    if (rv < 0) return fmt::format("TLS set-up failed: {}", gnutls_strerror(rv));
    if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) return std::string("TLS set-up failed");
    // The TLS hooks find the connection through this reference. It looks up `conn_` when it is
    // called, because the connection does not exist yet at this point. The reference is a member
    // since the session keeps its address.
    conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<Connection*>(ref->user_data)->conn_; };
    conn_ref_.user_data = this;
    gnutls_session_set_ptr(session_, &conn_ref_);
    rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_);
    if (rv < 0) return fmt::format("TLS set-up failed: {}", gnutls_strerror(rv));
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                        static_cast<unsigned>(kAlpn.size())};
    // Mandatory means that the handshake fails if the relay does not agree on this protocol, so a
    // connected session is known to speak it.
    gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    // An IP address never goes into SNI; the certificate check still covers it.
    if (!is_ip_literal(server_name)) {
      gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
    }
    server_name_ = server_name;
    // The chain must be valid for the server name and issued for TLS servers:
    // a certificate whose key purposes leave out serverAuth (a client
    // certificate of the same CA, say) is refused, as the WebSocket side's
    // OpenSSL check refuses it. GnuTLS keeps the pointers: both texts live as
    // long as the session.
    verify_data_[0] = gnutls_typed_vdata_st{GNUTLS_DT_DNS_HOSTNAME,
                                            reinterpret_cast<unsigned char*>(server_name_.data()), 0};
    verify_data_[1] = gnutls_typed_vdata_st{GNUTLS_DT_KEY_PURPOSE_OID,
                                            reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)),
                                            0};
    gnutls_session_set_verify_cert2(session_, verify_data_, 2, 0);
    return std::nullopt;
  }

  std::optional<std::string> init_quic() {
    // The library takes plain function pointers, so the lambdas capture nothing and reach this
    // object through the user pointer given to ngtcp2_conn_client_new(). They run inside calls
    // such as ngtcp2_conn_read_pkt(), so they just record what happened and wake the coroutine;
    // sending is left to the later flush.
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
    cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
      (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
    };
    // A failure here is reported and not ignored: a connection id or reset token must not go out
    // with bytes that were never filled in.
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
      if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return int(NGTCP2_ERR_CALLBACK_FAILURE);
      cid->datalen = cidlen;
      if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
        return int(NGTCP2_ERR_CALLBACK_FAILURE);
      }
      return 0;
    };
    // Sets the flag without waking anyone. on_readable() compares it before and after a batch of
    // packets and does the notifying.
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
    // Nothing to do on an acknowledgement, as SendBuffer keeps its chunks until the connection
    // ends.
    cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t, uint64_t, uint64_t, void*, void*) { return 0; };
    cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t, uint64_t, void* user, void*) {
      static_cast<Connection*>(user)->tx_blocked_ = false;
      return 0;
    };
    cb.recv_stateless_reset = [](ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
      static_cast<Connection*>(user)->stateless_reset_ = true;
      return 0;
    };
    cb.recv_datagram = [](ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
      static_cast<Connection*>(user)->on_datagram(data, len);
      return 0;
    };

    ngtcp2_cid dcid{}, scid{};
    // QUIC wants at least 8 bytes in the id that a client first picks for the server, and at most
    // 20 in any id. Both lengths lie within that.
    dcid.datalen = 18;
    scid.datalen = 17;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen) != 0 ||
        gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0) {
      return std::string("failed to create connection ids");
    }

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    // Has to come from the same clock as the timestamps of all later calls, or the library's
    // timers would be measured from the wrong start.
    settings.initial_ts = now_ts();
    settings.handshake_timeout = UINT64_MAX;  // the idle timeout bounds the handshake

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.max_idle_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(kIdleTimeout).count();
    params.max_datagram_frame_size = kMaxDatagramFrame;
    // This is just the opening credit. end_peer_stream() adds one for each stream it finishes
    // with, so the relay can go on opening new ones with no more than this many in use.
    params.initial_max_streams_uni = kMaxPeerUniStreams;
    params.initial_max_streams_bidi = 0;
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    params.initial_max_stream_data_uni = kStreamWindow;
    params.initial_max_data = kConnectionWindow;

    ngtcp2_path path{};
    path.local.addr = const_cast<sockaddr*>(local_.data());
    path.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
    path.remote.addr = const_cast<sockaddr*>(remote_.data());
    path.remote.addrlen = static_cast<ngtcp2_socklen>(remote_.size());

    const int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                          &kCountedMem, this);
    if (rv != 0) {
      // Keeps the destructor from deleting a connection that was never made.
      conn_ = nullptr;
      return fmt::format("failed to create connection: {}", ngtcp2_strerror(rv));
    }
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    return std::nullopt;
  }

  // --- library callbacks -----------------------------------------------------

  void on_stream_open(int64_t id) {
    if (ngtcp2_is_bidi_stream(id)) return;  // the relay may not open any; the library refuses them
    RecvStream s;
    s.peer_uni = true;
    // The buffer has to exist before the first data callback, which would otherwise discard the
    // bytes as belonging to a finished stream. The queue beside it keeps the order of opening for
    // accept_uni().
    streams_.emplace(id, std::move(s));
    incoming_uni_.push_back(id);
    wake_->notify();
  }

  void on_stream_data(int64_t id, const uint8_t* data, std::size_t len, bool fin) {
    auto it = streams_.find(id);
    if (it == streams_.end()) {
      // A stream this client already finished with: its bytes are discarded,
      // so hand their window straight back.
      if (len > 0) ngtcp2_conn_extend_max_offset(conn_, len);
      return;
    }
    // Needs no size check of its own: the relay may send no more than the stream window beyond
    // what was consumed, so unread data stays within kStreamWindow. The end of a stream may come
    // with no bytes at all, and then just the flag changes.
    it->second.data.insert(it->second.data.end(), data, data + len);
    if (fin) it->second.fin = true;
    wake_->notify();
  }

  void on_stream_reset(int64_t id, uint64_t code) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    // Bytes already buffered are kept, and poll_read() still offers them before it reports the
    // reset.
    it->second.reset = true;
    it->second.reset_code = code;
    wake_->notify();
  }

  void on_stream_close(int64_t id) {
    if (!ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn_, id)) {
      g_streams_closed.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // Were the limit 100 bytes with 90 held, a datagram of 20 would make 110, and the oldest ones
  // would go until 100 or fewer are left. The new one is added first, so a datagram larger than
  // the whole limit is dropped too.
  void on_datagram(const uint8_t* data, std::size_t len) {
    datagrams_.emplace_back(data, data + len);
    datagram_bytes_ += len;
    // A full buffer drops the oldest datagrams, never the connection.
    while (datagram_bytes_ > kDatagramBufferBytes && !datagrams_.empty()) {
      datagram_bytes_ -= datagrams_.front().size();
      datagrams_.pop_front();
      g_datagrams_dropped.fetch_add(1, std::memory_order_relaxed);
    }
    wake_->notify();
  }

  // --- I/O -------------------------------------------------------------------

  void start_read() {
    if (released_) return;
    // Waits for readiness and not for data, so that on_readable() can take many packets in one go.
    // The wait fires once and is set up again after each batch, and the captured pointer keeps the
    // object alive meanwhile.
    socket_.async_wait(udp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec || self->released_) return;
      self->on_readable();
      self->start_read();
    });
  }

  void on_readable() {
    // Remembered so that the coroutine is woken when this batch completes the handshake.
    const bool was_connected = handshake_done_;
    // The limit makes sure acknowledgements go out during a flood of packets and lets other
    // handlers on the strand run. Whatever is left in the socket makes the next wait complete at
    // once.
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
      const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, rx_buf_.data(), n, now_ts());
      // Every branch of on_read_error() ends in fail(), which sets `terminal_` and so ends this
      // loop.
      if (rv != 0) on_read_error(rv);
    }
    if (handshake_done_ != was_connected) wake_->notify();
    // The library has no callback for a raised connection-level limit: after
    // any packet, let a blocked control stream try again.
    tx_blocked_ = false;
    // One flush answers the whole batch, so acknowledgements are combined. Reading packets also
    // changes the expiry, so the timer is looked at again afterwards.
    flush();
    arm_timer();
  }

  // Turns a library error into the text the task reports. Where a close packet is due,
  // send_close() has to come before fail(): fail() sets `terminal_`, after which send_close() does
  // nothing.
  void on_read_error(int rv) {
    switch (rv) {
      // The relay has closed the connection or reset it. QUIC allows no more packets in this
      // state, so none is sent.
      case NGTCP2_ERR_DRAINING: {
        if (stateless_reset_) {
          fail("reset by peer");
          return;
        }
        ngtcp2_connection_close_error ccerr;
        ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
        fail(peer_close_text(ccerr));
        return;
      }
      case NGTCP2_ERR_DROP_CONN:
        fail("connection dropped");
        return;
      case NGTCP2_ERR_CRYPTO: {
        const uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
        // A refused certificate also shows up as a TLS alert, but the verification text says more,
        // so it is preferred. The alert's name is used when verification found nothing wrong, and
        // its number when it has no name.
        std::string why = verify_status_text(session_);
        if (why.empty()) {
          const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
          why = fmt::format("alert {}", name ? name : std::to_string(alert));
        } else {
          why = "certificate verification failed: " + why;
        }
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
        send_close(ccerr);
        fail("TLS handshake failed: " + why);
        return;
      }
      default: {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        send_close(ccerr);
        fail(ngtcp2_strerror(rv));
        return;
      }
    }
  }

  static std::string peer_close_text(const ngtcp2_connection_close_error& ccerr) {
    const std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reason ? ccerr.reasonlen : 0);
    const std::string suffix = reason.empty() ? "" : fmt::format(" ({})", reason);
    switch (ccerr.type) {
      case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
        return fmt::format("closed by peer: {}{}", ccerr.error_code, suffix);
      case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE: return "timed out";
      case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
        return "no common QUIC version";
      default:
        // Transport errors in this range carry a TLS alert in their low byte: 0x128 holds 0x28,
        // which is alert 40, a handshake failure.
        if (ccerr.error_code >= 0x100 && ccerr.error_code <= 0x1ff) {
          const auto alert = static_cast<gnutls_alert_description_t>(ccerr.error_code & 0xff);
          const char* name = gnutls_alert_get_strname(alert);
          return fmt::format("aborted by peer: TLS alert {}{}", name ? name : std::to_string(ccerr.error_code & 0xff),
                             suffix);
        }
        return fmt::format("aborted by peer: transport error 0x{:x}{}", ccerr.error_code, suffix);
    }
  }

  // The connection is over; no packet goes out after this.
  void fail(std::string text) {
    // The first error is kept, since later ones tend to be its consequences. The notification
    // matters because the coroutine may be waiting for something that can no longer arrive.
    if (!error_) error_ = std::move(text);
    terminal_ = true;
    wake_->notify();
  }

  void send_close(const ngtcp2_connection_close_error& ccerr) {
    if (terminal_ || !conn_) return;
    std::array<uint8_t, 1500> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
    if (n > 0) send_packet(buf.data(), static_cast<std::size_t>(n));
    // Set even if no packet could be written, so the connection counts as over either way.
    // `error_` is left alone: callers that report a failure call fail() next, while close() is a
    // wanted end.
    terminal_ = true;
  }

  void send_packet(const uint8_t* data, std::size_t len) {
    error_code ec;
    socket_.send_to(asio::buffer(data, len), remote_, 0, ec);
    // A full socket buffer loses the packet; the library recovers as from any loss.
  }

  void schedule_flush() {
    // At most one flush is queued at a time, and later requests join it. The flag is cleared
    // before the flush runs, so a request made from then on queues a new one. The release check is
    // repeated inside because the connection may have been released in between.
    if (flush_posted_ || released_) return;
    flush_posted_ = true;
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->flush_posted_ = false;
      if (self->released_) return;
      self->flush();
      self->arm_timer();
    });
  }

  // Writes every packet the connection has ready, the control stream's
  // pending bytes first.
  void flush() {
    if (terminal_ || released_ || !conn_) return;
    // One timestamp serves the whole run and is handed back at the end, where the library uses it
    // to pace the next burst.
    const ngtcp2_tstamp ts = now_ts();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const std::size_t max_len = std::min<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_),
                                                      tx_buf_.size());
    // A bound on passes, not just on packets: passes that merely add data or note a blocked stream
    // count as well. It keeps one flush from holding the strand for long.
    for (int packets = 0; packets < 1024; ++packets) {
      // Worked out anew on every pass because the error branches below change these flags. Once
      // the stream is blocked or broken, the next pass writes the remaining packets without it.
      const bool has_stream_data = control_id_ >= 0 && tx_.pending() && !tx_blocked_ && !tx_error_;
      ngtcp2_ssize stream_len = -1;
      ngtcp2_ssize n;
      if (has_stream_data) {
        std::array<ngtcp2_vec, 8> v;
        const std::size_t nv = tx_.unsent(v.data(), v.size());
        // The flag lets the library keep a packet open for more data. With 60 bytes pending, the
        // first pass typically reports WRITE_MORE with all 60 taken, the second finishes that
        // packet through ngtcp2_conn_write_pkt(), and the third returns 0 and ends the loop.
        n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, tx_buf_.data(), max_len, &stream_len,
                                      NGTCP2_WRITE_STREAM_FLAG_MORE, control_id_, v.data(), nv, ts);
      } else {
        n = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, tx_buf_.data(), max_len, ts);
      }
      if (n < 0) {
        // Not a failure: the bytes are in a packet that is still being built. Nothing is sent yet,
        // but the cursor has to move on or the same bytes would be offered twice.
        if (n == NGTCP2_ERR_WRITE_MORE) {
          tx_.advance(static_cast<std::size_t>(stream_len));
          if (!tx_.pending()) wake_->notify();
          continue;
        }
        // The relay's flow control is used up. Without the flag the next pass would run into the
        // same result; new credit or the next batch of packets clears it.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          tx_blocked_ = true;
          continue;
        }
        // Just the control stream is unusable. Its error goes to write_control(), while the
        // connection goes on receiving.
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          tx_error_ = fmt::format("write failed: {}", ngtcp2_strerror(static_cast<int>(n)));
          wake_->notify();
          continue;
        }
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(n), nullptr, 0);
        send_close(ccerr);
        fail(ngtcp2_strerror(static_cast<int>(n)));
        return;
      }
      if (stream_len > 0) {
        tx_.advance(static_cast<std::size_t>(stream_len));
        if (!tx_.pending()) wake_->notify();
      }
      // Zero means that the library has nothing to send or that congestion control or pacing holds
      // it back. In the second case the expiry timer brings flush() back.
      if (n == 0) break;
      send_packet(tx_buf_.data(), static_cast<std::size_t>(n));
    }
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  }

  // Re-arms the expiry timer only when the expiry moved earlier than the
  // pending wait; a wait that fires early just re-arms.
  void arm_timer() {
    if (terminal_ || released_ || !conn_) return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    if (expiry == UINT64_MAX) return;
    // With a wait set for 100 ms, an expiry that moves to 130 ms changes nothing: the timer fires
    // at 100, finds nothing due and is armed for 130. This saves a cancelled wait for nearly every
    // packet.
    if (timer_armed_ && expiry >= timer_at_) return;
    timer_armed_ = true;
    timer_at_ = expiry;
    // An expiry already in the past still waits a millisecond, so repeated overdue expiries cannot
    // keep the strand busy without a pause.
    const auto floor = Clock::now() + std::chrono::milliseconds(1);
    timer_.expires_at(std::max(to_time_point(expiry), floor));
    // Setting a new time cancels the old wait, but its handler may already be queued with success.
    // The generation number exposes such a late handler, which would otherwise clear
    // `timer_armed_` for the newer wait.
    timer_.async_wait([self = shared_from_this(), gen = ++timer_gen_](error_code ec) {
      if (ec || self->released_ || gen != self->timer_gen_) return;
      self->timer_armed_ = false;
      self->on_timer();
    });
  }

  void on_timer() {
    if (terminal_) return;
    const int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
    if (rv != 0) {
      // An idle connection ends silently, without a close packet, as QUIC has it. Other errors are
      // announced to the relay first.
      if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        fail("timed out");
      } else {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        send_close(ccerr);
        fail(ngtcp2_strerror(rv));
      }
      return;
    }
    flush();
    arm_timer();
  }

  udp::socket socket_;
  asio::steady_timer timer_;
  std::shared_ptr<Notifier> wake_;
  udp::endpoint local_;
  udp::endpoint remote_;
  std::string server_name_;
  gnutls_typed_vdata_st verify_data_[2]{};  // what the peer's chain is checked for

  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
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
  // Set when flow control stops the stream, to keep flush() from offering its bytes again until
  // there may be new credit.
  bool tx_blocked_ = false;
  std::optional<std::string> tx_error_;

  // Holds the control stream and the relay's streams still in use. A missing id means that this
  // client has finished with the stream, and on_stream_data() relies on that.
  std::unordered_map<int64_t, RecvStream> streams_;
  std::deque<int64_t> incoming_uni_;
  std::deque<std::vector<uint8_t>> datagrams_;
  std::size_t datagram_bytes_ = 0;

  // Larger than any UDP payload can be, so no received packet is cut short.
  std::array<uint8_t, 65536> rx_buf_{};
  std::array<uint8_t, 65536> tx_buf_{};
};

// Releases the connection however the attempt ends.
struct ReleaseGuard {
  std::shared_ptr<Connection> conn;
  ~ReleaseGuard() {
    if (conn) conn->release();
  }
};

// Look at `line` first: without it, `error` says why. An empty line is a valid result and differs
// from no line.
struct LineResult {
  std::optional<std::string> line;
  std::string error;
};

// Reads one reply line byte by byte: the line feed ends it and is dropped.
asio::awaitable<LineResult> read_line(Connection& c, int64_t id) {
  std::string line;
  for (;;) {
    const ReadStatus st = co_await c.wait_readable(id, 1);
    if (st != ReadStatus::Ready) co_return LineResult{std::nullopt, fmt::format("read_line failed: {}", c.stream_error_text(id, st))};
    const uint8_t byte = *c.peek(id);
    c.consume(id, 1);
    if (byte == '\n') break;
    line.push_back(static_cast<char>(byte));
    // Checked after the byte is added, so a line of exactly kMaxReplyLine bytes still passes. It
    // bounds the memory used if no line feed ever comes.
    if (line.size() > kMaxReplyLine) co_return LineResult{std::nullopt, "Response too large"};
  }
  // Checked on the complete line, as a character of several bytes is still incomplete while it is
  // read byte by byte.
  if (auto e = utf8_error(line)) co_return LineResult{std::nullopt, *e};
  co_return LineResult{std::move(line), {}};
}

// EndClean comes from a receiver that has gone away and ends the connection without an error. A
// bad frame gives Continue, so it costs no more than itself.
enum class FrameOutcome { Continue, EndClean };

// GCC 12 may copy a non-trivial temporary that lives across a co_await in one
// full-expression bitwise and destroy it twice, and has miscompiled co_await
// inside conditions: awaitables are built as named locals, awaited on their
// own, and their results tested afterwards.

asio::awaitable<FrameOutcome> handle_frame(L2Envelope& envelope, uint64_t& last_seq, RelaySenders& senders) {
  // The sequence number is noted before the dispatch, which moves the body out of the envelope.
  // The envelope belongs to the caller and has to live until this coroutine is done.
  note_frame(senders, envelope.seq, last_seq, kTarget, "L2 QUIC");
  auto dispatch = dispatch_l2_message(std::move(envelope.body), senders);
  const DispatchOutcome out = co_await std::move(dispatch);
  co_return out == DispatchOutcome::ReceiverDropped ? FrameOutcome::EndClean : FrameOutcome::Continue;
}

// Reads one frame from a relay stream and finishes with the stream.
asio::awaitable<FrameOutcome> handle_stream(Connection& c, int64_t id, uint64_t& last_seq, RelaySenders& senders) {
  // A frame starts with its length in 4 bytes, highest first: 00 00 01 2C means 300 bytes follow.
  // Every way out of this function passes through end_peer_stream() once, or the relay would lose
  // a stream credit for good.
  const ReadStatus head = co_await c.wait_readable(id, 4);
  if (head != ReadStatus::Ready) {
    c.end_peer_stream(id);
    co_return FrameOutcome::Continue;
  }
  const uint8_t* p = c.peek(id);
  const uint32_t n = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
  c.consume(id, 4);
  // Has to come before the wait for the body. Window is returned only on consumption, so a frame
  // larger than the stream window could never be buffered whole, and the wait would not end.
  if (n > kMaxStreamFrame) {
    log::warn(kTarget, "QUIC reliable stream payload too large: {} bytes", n);
    c.end_peer_stream(id);
    co_return FrameOutcome::Continue;
  }
  const ReadStatus body = co_await c.wait_readable(id, n);
  if (body != ReadStatus::Ready) {
    c.end_peer_stream(id);
    co_return FrameOutcome::Continue;
  }
  // Decoding reads straight from the stream's buffer, so it has to happen before consume(), which
  // clears that buffer.
  DecodeResult decoded = decode_frame(std::span<const uint8_t>(c.peek(id), n));
  c.consume(id, n);
  // Done before the frame is dispatched, so a slow receiver does not keep the relay from getting
  // its credit back.
  c.end_peer_stream(id);
  if (!decoded) {
    log::debug(kTarget, "Failed to decode QUIC stream payload: {}", decoded.error());
    co_return FrameOutcome::Continue;
  }
  const FrameOutcome outcome = co_await handle_frame(*decoded, last_seq, senders);
  co_return outcome;
}

}  // namespace

// ---------------------------------------------------------------------------

Counters counters() {
  // The four values are read one after another, so while connections are running they need not
  // belong to the same moment.
  return Counters{g_heap_bytes.load(), g_streams_ended.load(), g_streams_closed.load(), g_datagrams_dropped.load()};
}

PortParse parse_port(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (text.empty()) return {std::nullopt, "cannot parse integer from empty string"};
  if (digits.empty()) return {std::nullopt, "invalid digit found in string"};
  uint32_t value = 0;
  bool overflow = false;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return {std::nullopt, "invalid digit found in string"};
    // The scan goes on after an overflow so that a bad character still decides the message:
    // "99999x" is reported as an invalid digit and "99999" as too large. Adding stops once the
    // value passes 65535, so it cannot wrap around.
    if (!overflow) {
      value = value * 10 + static_cast<uint32_t>(ch - '0');
      if (value > 65535) overflow = true;
    }
  }
  if (overflow) return {std::nullopt, "number too large to fit in target type"};
  return {static_cast<uint16_t>(value), {}};
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto e = find_utf8_error(bytes);
  if (!e) return std::nullopt;
  if (e->incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", e->index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", e->length, e->index);
}

std::string auth_line(const std::optional<std::string>& api_key) {
  nlohmann::ordered_json j;
  j["action"] = "auth";
  // A missing key is sent as an empty string and not left out, so the line has the same two fields
  // either way.
  j["api_key"] = api_key.value_or("");
  return json_text(j) + "\n";
}

// For "subscribe" and "ABC" this gives {"action":"subscribe","symbol":"ABC"} and a line feed. The
// ordered JSON type keeps the fields in the order they are set here.
std::string subscribe_line(std::string_view action, std::string_view symbol) {
  nlohmann::ordered_json j;
  j["action"] = std::string(action);
  j["symbol"] = std::string(symbol);
  return json_text(j) + "\n";
}

namespace {

// A QUIC URL has no user part, but one written in it anyway ("user:secret@")
// must not reach an error text, which is logged: everything up to the last '@'
// is left out, as the log form of a WebSocket URL leaves it out.
std::string_view without_user_part(std::string_view text) {
  // "user:p@ss@relay:443" becomes "relay:443"; cutting at the first '@' would leave
  // "ss@relay:443", with part of the password in it.
  const auto at = text.rfind('@');
  return at == std::string_view::npos ? text : text.substr(at + 1);
}

}  // namespace

// On return either `endpoint` or `error` is set, never both, and the caller tests `endpoint`.
ResolvedUrl resolve_url(std::string_view url) {
  ResolvedUrl out;
  if (!url.starts_with(kScheme)) {
    out.error = "QUIC URL must start with quic://";
    return out;
  }
  const std::string_view rest = url.substr(kScheme.size());
  if (auto ep = parse_socket_address(rest)) {
    out.endpoint = *ep;
    out.server_name = ep->address().to_string();
    return out;
  }
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) {
    out.error = fmt::format("QUIC URL must include port: {}", without_user_part(rest));
    return out;
  }
  const std::string_view host = rest.substr(0, colon);
  const std::string_view port_text = rest.substr(colon + 1);
  const PortParse port = parse_port(port_text);
  if (!port.port) {
    out.error = fmt::format("Invalid port '{}': {}", without_user_part(port_text), port.error);
    return out;
  }
  out.server_name = std::string(host);
  error_code ec;
  const auto addr = asio::ip::make_address(std::string(host), ec);
  if (!ec) {
    out.endpoint = udp::endpoint(addr, *port.port);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const std::string host_str(host);
  const std::string service = std::to_string(*port.port);
  const int rv = getaddrinfo(host_str.c_str(), service.c_str(), &hints, &res);
  if (rv != 0) {
    out.error = fmt::format("DNS resolution failed for '{}': {}", without_user_part(host), rv == EAI_SYSTEM ? std::strerror(errno)
                                                                                      : gai_strerror(rv));
    return out;
  }
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
      udp::endpoint ep;
      // The endpoint has room for either family, and the copied bytes say which one it is.
      // resize() then tells Asio how many of them count. The copy is needed because the list is
      // freed below.
      std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
      ep.resize(ai->ai_addrlen);
      out.endpoint = ep;
      break;
    }
  }
  freeaddrinfo(res);
  if (!out.endpoint) out.error = fmt::format("No addresses found for '{}'", without_user_part(host));
  return out;
}

// Runs one connection from start to end. No value means a wanted end, such as a stop or a dropped
// receiver, and a text means a failure. Exceptions are left to subscribe().
asio::awaitable<std::optional<std::string>> connect_and_run(const std::string& symbol, const std::string& quic_url,
                                                            const std::optional<std::string>& api_key,
                                                            StopReceiver& stop, RelaySenders& senders,
                                                            bool luld_enabled) {
  ResolvedUrl where = resolve_url(quic_url);
  if (!where.endpoint) co_return where.error;

  const auto executor = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Connection>(executor);
  // Declared before start() so that every early return, exception or cancellation releases the
  // socket. Without it the pending handlers would keep the connection alive after this coroutine
  // has gone.
  ReleaseGuard guard{conn};
  // The stop signal now wakes the same notifier as the connection does, so a single wait covers
  // both. It is set up before the first wait so that no signal is slept through.
  stop.watch(conn->wake());

  if (auto e = conn->start(*where.endpoint, where.server_name)) co_return e;

  // Connecting: the stop signal first, then the handshake's outcome.
  for (;;) {
    if (stop.poll_change()) co_return std::nullopt;
    if (conn->error()) co_return conn->error();
    if (conn->connected()) break;
    co_await conn->wake()->wait();
  }
  log::info(kTarget, "L2 QUIC: connected to {}", endpoint_text(conn->remote()));

  // Control exchange; the stop signal waits for the receive loop.
  if (auto e = conn->open_control_stream()) co_return e;
  const int64_t control = conn->control_id();
  // Kept in a named local because write_control() takes a view, which has to stay valid while that
  // coroutine runs.
  const std::string auth = auth_line(api_key);
  std::optional<std::string> written = co_await conn->write_control(auth);
  if (written) co_return written;
  LineResult reply = co_await read_line(*conn, control);
  if (!reply.line) co_return reply.error;
  // The reply is searched for the quoted word and not parsed: {"status":"ok"} passes, while
  // {"status":"denied"} ends the attempt with the whole line in the error text.
  if (reply.line->find("\"ok\"") == std::string::npos) co_return fmt::format("QUIC auth failed: {}", *reply.line);
  const std::string subscription = subscribe_line("subscribe", symbol);
  written = co_await conn->write_control(subscription);
  if (written) co_return written;
  if (luld_enabled) {
    const std::string luld = subscribe_line("subscribe_luld", symbol);
    written = co_await conn->write_control(luld);
    if (written) co_return written;
  }
  log::info(kTarget, "L2 QUIC: authenticated and subscribed to {}{}", symbol, luld_enabled ? " (with LULD)" : "");
  note_connected(senders);

  // Starts afresh with each connection, so sequence numbers are not compared across a reconnect.
  uint64_t last_seq = 0;
  // Handles one item per pass and starts over, so a stop is noticed between items. Datagrams come
  // before the error check, so those already buffered are still delivered after the connection
  // fails; streams not yet accepted are not. The wait is reached when there is nothing left to do.
  for (;;) {
    if (auto change = stop.poll_change()) {
      if (change->stop()) {
        log::info(kTarget, "L2 QUIC: shutdown signal for {}", symbol);
        conn->close(0, "shutdown");
        co_return std::nullopt;
      }
      continue;
    }
    if (auto datagram = conn->pop_datagram()) {
      DecodeResult decoded = decode_frame(*datagram);
      if (!decoded) {
        log::debug(kTarget, "Failed to decode QUIC datagram: {}", decoded.error());
        continue;
      }
      const FrameOutcome outcome = co_await handle_frame(*decoded, last_seq, senders);
      if (outcome == FrameOutcome::EndClean) co_return std::nullopt;
      continue;
    }
    if (conn->error()) {
      log::error(kTarget, "QUIC datagram read error: {}", *conn->error());
      co_return conn->error();
    }
    if (auto id = conn->accept_uni()) {
      const FrameOutcome outcome = co_await handle_stream(*conn, *id, last_seq, senders);
      if (outcome == FrameOutcome::EndClean) co_return std::nullopt;
      continue;
    }
    co_await conn->wake()->wait();
  }
}

// The arguments are taken by value because the coroutine lives on long after the call that started
// it, across every reconnect.
asio::awaitable<void> subscribe(std::string symbol, std::string quic_url, std::optional<std::string> api_key,
                                StopReceiver stop, RelaySenders senders, bool luld_enabled,
                                std::chrono::steady_clock::duration reconnect_delay) {
  // Its destructor reports the end on every way out, including the exception thrown on below when
  // the task is cancelled.
  struct EndNote {
    RelaySenders& senders;
    ~EndNote() { note_ended(senders); }
  } end_note{senders};
  for (;;) {
    if (stop.value()) {
      log::info(kTarget, "L2 QUIC task: shutdown before connect for {}", symbol);
      co_return;
    }
    note_attempt(senders);
    std::optional<std::string> error;
    try {
      error = co_await connect_and_run(symbol, quic_url, api_key, stop, senders, luld_enabled);
    } catch (const boost::system::system_error& e) {
      // Thrown on so that cancelling the task really ends it. Treated as an ordinary error, it
      // would lead to another connection attempt.
      if (e.code() == asio::error::operation_aborted) throw;  // the task itself was cancelled
      error = e.what();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error) log::info(kTarget, "L2 QUIC: clean disconnect for {}", symbol);
    else log::warn(kTarget, "L2 QUIC connection error for {}: {}", symbol, *error);
    if (stop.value()) co_return;
    log::info(kTarget, "L2 QUIC disconnected for {}, reconnecting in 3s...", symbol);
    note_dropped(senders, reconnect_delay);
    // No value means that the delay passed undisturbed and the next attempt may start. A change
    // during the delay ends the task.
    const std::optional<StopChange> change = co_await sleep_or_stop(reconnect_delay, stop);
    if (change) co_return;
  }
}

}  // namespace kestrix::quic_client
