/*
 * Runs a QUIC v1 server on one UDP socket with ngtcp2 and GnuTLS, and hands each client connection
 * to the session host as a Link once its handshake is done. Incoming packets find their link by
 * destination connection id and go to ngtcp2, whose callbacks record state in the link; after_io
 * then delivers control lines, writes packets and rearms the timer. Outgoing frames are queued by
 * coroutines and packed later by write_packets, as datagrams or one-way streams. State is shared
 * without locks, so handlers must not run at the same time. A connection ends through finish().
 */
#include "quic_server.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "frames.hpp"

// A false report on coroutine frames (docs/architecture.md, "GCC 12 and coroutines").
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrix::relaysim {

namespace {

using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kAlpn = "ombrel-l2";
// Length of the ids this server issues. Short-header packets do not carry it, so on_datagram must
// parse with the same number that init uses.
constexpr size_t kScidLen = 17;
// send_frame waits while this many bytes are queued and not yet packed.
constexpr size_t kHighWater = 1 << 20;
// How long close() waits for the client to acknowledge what was sent.
constexpr auto kCloseGrace = 2s;
// Bytes a DATAGRAM frame costs beyond its payload in a short-header packet:
// header byte, connection id, packet number, AEAD tag, frame type and length.
constexpr size_t kDatagramOverhead = 1 + 20 + 4 + 16 + 1 + 8;

// ngtcp2 wants nanoseconds from a clock that never goes back. Packets and timers share this one,
// so to_time_point can turn an expiry into a deadline.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

Clock::time_point to_time_point(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

// An id may hold zero bytes, so the length is given instead of relying on a terminator.
std::string cid_key(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

std::string endpoint_text(const udp::endpoint& ep) {
  // Brackets keep the colons of an IPv6 address apart from the one before the port.
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Close reasons are free bytes; the log wants text.
std::string printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
  return out;
}

// Impl stores links and links call into Impl, so one has to be declared ahead of the other.
class QuicLink;

}  // namespace

// Socket, TLS credentials and connection table shared by the links. Read handlers and links hold
// it by shared_ptr, so it can outlive the QuicServer object.
struct QuicServer::Impl : std::enable_shared_from_this<QuicServer::Impl> {
  Impl(asio::io_context& io_, SessionHost& host_) : io(io_), host(host_), socket(io_) {}
  ~Impl() {
    // Links hold the server until their TLS sessions are freed, so no session still uses the
    // credentials here.
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  asio::io_context& io;
  SessionHost& host;
  udp::socket socket;
  udp::endpoint local;
  gnutls_certificate_credentials_t cred = nullptr;
  // Reset tokens are derived from this secret and the connection id, so one can be computed again
  // for an id the server has forgotten.
  std::array<uint8_t, 32> reset_secret{};
  // Several ids can lead to one link. Links point back to the server, a cycle that lasts until
  // finish() or stop() erases the entries.
  std::unordered_map<std::string, std::shared_ptr<QuicLink>> by_cid;
  bool stopped = false;
  std::array<uint8_t, 65536> rx{};

  void start_read();
  void on_readable();
  void on_datagram(const uint8_t* data, size_t len, const udp::endpoint& from);
  void send(const uint8_t* data, size_t len, const udp::endpoint& to) {
    boost::system::error_code ec;
    socket.send_to(asio::buffer(data, len), to, 0, ec);  // a full buffer loses the packet, as any network may
  }
  void send_stateless_reset(const uint8_t* dcid, size_t dcidlen, size_t pktlen, const udp::endpoint& to);
  void stop();
};

namespace {

// One client connection: the ngtcp2 connection, its TLS session and what is
// queued for it. Lives in the server's connection-id map while the connection
// is up, and in the session for as long as the session runs.
class QuicLink final : public Link, public std::enable_shared_from_this<QuicLink> {
 public:
  QuicLink(std::shared_ptr<QuicServer::Impl> server, const udp::endpoint& peer)
      : Link(server->io.get_executor(), server->host.log(), "quic"),
        server_(std::move(server)),
        peer_(peer),
        timer_(server_->io),
        changed_(server_->io) {
    // The timer serves as a condition variable: it is set never to fire, and cancelling it wakes
    // the waiting coroutines.
    changed_.expires_at(Clock::time_point::max());
  }

  ~QuicLink() override {
    // Either pointer is null when init stopped halfway. The connection goes first, as it refers to
    // the TLS session.
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
  }

  // Sets up the connection for a client's first Initial packet. False when it
  // cannot be served.
  bool init(const ngtcp2_pkt_hd& hd) {
    if (gnutls_init(&session_, GNUTLS_SERVER) != 0) return false;
    // QUIC requires TLS 1.3 and forbids its middlebox compatibility mode.
    if (gnutls_priority_set_direct(session_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr) !=
        0) {
      return false;
    }
    if (ngtcp2_crypto_gnutls_configure_server_session(session_) != 0) return false;
    // The crypto helpers reach the connection through this reference. It reads conn_ at the time
    // of the call, since conn_ does not exist yet.
    conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicLink*>(ref->user_data)->conn_; };
    conn_ref_.user_data = this;
    gnutls_session_set_ptr(session_, &conn_ref_);
    if (gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, server_->cred) != 0) return false;
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                        static_cast<unsigned>(kAlpn.size())};
    // Mandatory means that a client offering no matching protocol fails the handshake.
    gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY);

    // The helpers do the cryptography. The lambdas get this link as their user pointer and run
    // inside ngtcp2 calls, so writing packets and calling the session are left to after_io.
    ngtcp2_callbacks cb{};
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
      (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
    };
    // Supplies further ids for the connection. Each is registered at once so that packets sent to
    // it find this link, and its token uses the shared secret so that send_stateless_reset can
    // compute the same one.
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
      auto* self = static_cast<QuicLink*>(user);
      if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return int(NGTCP2_ERR_CALLBACK_FAILURE);
      cid->datalen = cidlen;
      if (ngtcp2_crypto_generate_stateless_reset_token(token, self->server_->reset_secret.data(),
                                                       self->server_->reset_secret.size(), cid) != 0) {
        return int(NGTCP2_ERR_CALLBACK_FAILURE);
      }
      self->add_cid(cid_key(cid->data, cid->datalen));
      return 0;
    };
    cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
      static_cast<QuicLink*>(user)->remove_cid(cid_key(cid->data, cid->datalen));
      return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* user) {
      static_cast<QuicLink*>(user)->handshake_done_ = true;
      return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                             void* user, void*) {
      auto* self = static_cast<QuicLink*>(user);
      self->on_control_data(id, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
      // The simulator consumes control bytes at once.
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      // Connection credit is separate from stream credit: without this call the client would stall
      // after 1 MiB in total.
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*) {
      auto* self = static_cast<QuicLink*>(user);
      // offset + len is the end of the acknowledged range: 100 + 50 means 150 bytes. close() waits
      // for this to reach control_total_.
      if (id == self->control_id_) self->control_acked_ = std::max<uint64_t>(self->control_acked_, offset + len);
      return 0;
    };
    cb.stream_close = [](ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user, void*) {
      auto* self = static_cast<QuicLink*>(user);
      self->on_stream_close(id);
      return 0;
    };
    cb.stream_stop_sending = [](ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
      auto* self = static_cast<QuicLink*>(user);
      if (auto it = self->out_.find(id); it != self->out_.end()) {
        // Subtract before moving sent to the end. Afterwards unsent() is 0, so on_stream_close
        // cannot take the same bytes off queued_ twice.
        self->queued_ -= it->second.unsent();
        it->second.stopped = true;
        it->second.sent = it->second.data.size();
      }
      return 0;
    };
    cb.recv_stateless_reset = [](ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void*) { return 0; };

    // The id the client addresses once it has heard from the server.
    ngtcp2_cid scid{};
    scid.datalen = kScidLen;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0) return false;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    // A fixed packet size keeps the datagram limit the same for every run.
    settings.no_pmtud = 1;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // The client compares this with the id it chose for its first Initial packet and gives up if
    // they differ.
    params.original_dcid = hd.dcid;
    params.max_idle_timeout = 60 * NGTCP2_SECONDS;
    params.max_datagram_frame_size = 65535;
    // Clients may open two-way streams, one of which becomes the control stream; one-way streams
    // run only from server to client.
    params.initial_max_streams_bidi = 4;
    params.initial_max_streams_uni = 0;
    params.initial_max_stream_data_bidi_remote = 256 * 1024;
    params.initial_max_stream_data_bidi_local = 256 * 1024;
    params.initial_max_data = 1024 * 1024;
    // The first id does not pass through get_new_connection_id, so its reset token is announced
    // here.
    params.stateless_reset_token_present = 1;
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, server_->reset_secret.data(),
                                                     server_->reset_secret.size(), &scid) != 0) {
      return false;
    }

    ngtcp2_path path = make_path(peer_);
    if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, this) !=
        0) {
      // The destructor must find null here, as no connection was made that it could delete.
      conn_ = nullptr;
      return false;
    }
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    add_cid(cid_key(scid.data, scid.datalen));
    // Until it has seen the server's id, the client keeps sending to the one it picked. Without
    // this entry, a second Initial packet would start another connection.
    add_cid(cid_key(hd.dcid.data, hd.dcid.datalen));
    return true;
  }

  void on_packet(const uint8_t* data, size_t len, const udp::endpoint& from) {
    if (gone_) return;
    ngtcp2_path path = make_path(from);
    ngtcp2_pkt_info pi{};
    // The callbacks run during this call; what they recorded is acted on in after_io, which is
    // reached only if the read succeeded.
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ts());
    if (rv != 0) {
      on_read_error(rv);
      return;
    }
    after_io();
  }

  // --- Link: sending ----------------------------------------------------------

  asio::awaitable<bool> send_frame(ByteView frame) override {
    const bool room = co_await wait_room();
    if (!room) co_return false;
    if (frame.size() <= datagram_limit()) {
      queue_datagram(frame);
    } else {
      queue_stream(frame.size(), frame);
    }
    schedule_write();
    co_return true;
  }

  // Takes the stream path even for a frame that would fit a datagram.
  asio::awaitable<bool> send_frame_on_stream(ByteView frame) override {
    const bool room = co_await wait_room();
    if (!room) co_return false;
    queue_stream(static_cast<uint32_t>(frame.size()), frame);
    schedule_write();
    co_return true;
  }

  // The declared length is written as given and need not match the body. The stream still ends
  // after the body, so a larger number announces bytes that never follow.
  asio::awaitable<bool> send_stream_prefix(uint32_t declared_len, ByteView body) override {
    const bool room = co_await wait_room();
    if (!room) co_return false;
    queue_stream(declared_len, body);
    schedule_write();
    co_return true;
  }

  // The bytes go out unchanged and there is no stream to fall back on, so false can mean too large
  // as well as disconnected.
  asio::awaitable<bool> send_raw(ByteView bytes) override {
    const bool room = co_await wait_room();
    if (!room) co_return false;
    if (bytes.size() > datagram_limit()) co_return false;
    queue_datagram(bytes);
    schedule_write();
    co_return true;
  }

  // Does not wait for room as the frame calls do, so a full queue does not hold up control text.
  // The client opens the control stream; until then, and after its end was requested, the result
  // is false.
  asio::awaitable<bool> send_control(std::string bytes) override {
    if (gone_ || control_id_ < 0 || control_fin_) co_return false;
    if (bytes.empty()) {
      control_fin_ = true;  // no bytes: end the control stream
    } else {
      // queued_ falls again as bytes are packed; control_total_ only grows and is the mark that
      // control_sent_ and control_acked_ have to reach.
      queued_ += bytes.size();
      control_total_ += bytes.size();
      control_chunks_.push_back(std::move(bytes));
    }
    schedule_write();
    co_return true;
  }

  // Waits until everything is packed or the connection is over, not for acknowledgements as
  // close() does. An empty datagram adds nothing to queued_, so the queues are tested as well.
  asio::awaitable<void> drain() override {
    while (!gone_ && (queued_ > 0 || !datagrams_.empty() || !pending_streams_.empty())) {
      changed_.expires_at(Clock::time_point::max());
      boost::system::error_code ec;
      co_await changed_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::awaitable<void> close() override {
    // Let the client have what was sent before saying goodbye.
    const auto deadline = Clock::now() + kCloseGrace;
    while (!gone_ && !all_delivered() && Clock::now() < deadline) {
      changed_.expires_at(deadline);
      boost::system::error_code ec;
      co_await changed_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // The connection may have ended during the wait, and its end has then been reported.
    if (gone_) co_return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    static constexpr std::string_view kBye = "bye";
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, reinterpret_cast<const uint8_t*>(kBye.data()),
                                                        kBye.size());
    // Has to come before finish(): once gone_ is set, send_close does nothing.
    send_close(ccerr);
    finish({{"how", "closed_by_server"}, {"by", "server"}, {"kind", "application"}, {"code", 0}, {"reason", "bye"}});
  }

  // Sends nothing, so the client learns of it by its own timeout or perhaps by a stateless reset
  // in answer to a later packet.
  void drop() override {
    if (gone_) return;
    finish({{"how", "dropped"}, {"by", "server"}, {"dropped", true}});
  }

  // Closes at once without waiting for acknowledgements (server stop).
  void close_now() {
    if (gone_) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    static constexpr std::string_view kBye = "bye";
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, reinterpret_cast<const uint8_t*>(kBye.data()),
                                                        kBye.size());
    send_close(ccerr);
    finish({{"how", "closed_by_server"}, {"by", "server"}, {"kind", "application"}, {"code", 0}, {"reason", "bye"}});
  }

 private:
  struct OutStream {
    std::vector<uint8_t> data;  // kept until the stream closes: the library may send it again
    // Bytes before this index have been taken by ngtcp2 but may still be unacknowledged.
    size_t sent = 0;
    bool fin_sent = false;
    bool stopped = false;
    size_t unsent() const { return data.size() - sent; }
  };

  // The path only points at the two endpoints, so both must outlive its use.
  static ngtcp2_path make_path_of(const udp::endpoint& local, const udp::endpoint& remote) {
    ngtcp2_path path{};
    path.local.addr = const_cast<sockaddr*>(local.data());
    path.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
    path.remote.addr = const_cast<sockaddr*>(remote.data());
    path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
    return path;
  }
  ngtcp2_path make_path(const udp::endpoint& remote) {
    // Copied into a member for the path to point at. The next call overwrites it, so use a path
    // before making another.
    remote_buf_ = remote;
    return make_path_of(server_->local, remote_buf_);
  }

  // Needs a shared_ptr to exist already, which is why init is separate from the constructor. The
  // link's own set lets finish() erase its entries without searching the table.
  void add_cid(const std::string& key) {
    cids_.insert(key);
    server_->by_cid[key] = shared_from_this();
  }
  void remove_cid(const std::string& key) {
    cids_.erase(key);
    server_->by_cid.erase(key);
  }

  // Largest payload that can go as a datagram now; 0 before the handshake is done or when the
  // client takes none. The overhead adds up to 50 bytes, so a 1200-byte packet leaves 1150.
  size_t datagram_limit() const {
    if (!conn_ || !handshake_done_) return 0;
    const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_);
    if (!rp || rp->max_datagram_frame_size == 0) return 0;
    const size_t packet = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    const size_t by_packet = packet > kDatagramOverhead ? packet - kDatagramOverhead : 0;
    // The client's limit covers the whole frame, so up to 9 bytes for type and length come off.
    // The inner min prevents wrap-around: a limit of 5 gives 5 - 5 = 0.
    return std::min<size_t>(by_packet, rp->max_datagram_frame_size - std::min<uint64_t>(rp->max_datagram_frame_size, 9));
  }

  // The new frame's own size is not counted, so the queue can pass the mark by a frame. Wake-ups
  // come for other reasons too, hence the loop. False means the connection has ended.
  asio::awaitable<bool> wait_room() {
    while (!gone_ && queued_ > kHighWater) {
      changed_.expires_at(Clock::time_point::max());
      boost::system::error_code ec;
      co_await changed_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return !gone_;
  }

  void queue_datagram(ByteView bytes) {
    // Copied, since packing happens after the caller has gone on.
    datagrams_.emplace_back(bytes.begin(), bytes.end());
    queued_ += bytes.size();
  }

  // Puts a 4-byte big-endian length before the body: 300 becomes 00 00 01 2c. No stream is opened
  // here, because the client's stream limit may be used up; open_pending_streams does that.
  void queue_stream(uint32_t declared_len, ByteView body) {
    std::vector<uint8_t> data;
    data.reserve(4 + body.size());
    data.push_back(static_cast<uint8_t>(declared_len >> 24));
    data.push_back(static_cast<uint8_t>(declared_len >> 16));
    data.push_back(static_cast<uint8_t>(declared_len >> 8));
    data.push_back(static_cast<uint8_t>(declared_len));
    data.insert(data.end(), body.begin(), body.end());
    // Counts the prefix too, so that it matches what stream_written subtracts.
    queued_ += data.size();
    pending_streams_.push_back(std::move(data));
  }

  // Packed is not enough here: control bytes must be acknowledged and relay streams closed, which
  // removes them from out_. Streams the client stopped do not count, and datagrams count as
  // delivered once packed.
  bool all_delivered() const {
    if (queued_ > 0 || !datagrams_.empty() || !pending_streams_.empty()) return false;
    if (control_acked_ < control_total_) return false;
    for (const auto& [id, s] : out_) {
      if (!s.stopped) return false;
    }
    return true;
  }

  // Ends the pending waits with an error code, which the waiters ignore before they test their
  // condition again.
  void notify_changed() { changed_.cancel(); }

  // The first two-way stream to bring data becomes the control stream. Chunks can split a line
  // anywhere, so they are joined first: "ab" and then "c\nd" give the line "abc" and leave "d".
  // Lines are only stored here, for after_io to deliver.
  void on_control_data(int64_t id, const uint8_t* data, size_t len, bool fin) {
    if (!ngtcp2_is_bidi_stream(id)) return;
    if (control_id_ < 0) control_id_ = id;
    if (id != control_id_) return;  // one control stream per connection
    control_rx_.append(reinterpret_cast<const char*>(data), len);
    size_t lf;
    while ((lf = control_rx_.find('\n')) != std::string::npos) {
      lines_.push_back(control_rx_.substr(0, lf));
      control_rx_.erase(0, lf + 1);
    }
    // Text after the last line feed is kept apart, so that it is logged and not delivered as a
    // line.
    if (fin && !control_rx_.empty()) {
      tail_ = std::move(control_rx_);
      control_rx_.clear();
    }
  }

  void on_stream_close(int64_t id) {
    if (auto it = out_.find(id); it != out_.end()) {
      // A stream can close with bytes still unpacked. Left in queued_, they would hold up senders
      // for good.
      queued_ -= it->second.unsent();
      out_.erase(it);
      notify_changed();
    }
  }

  // Also used for timer errors. A client's close and a dropped connection get no answer; other
  // errors are reported to the client in a close packet first.
  void on_read_error(int rv) {
    // QUIC forbids sending once the other side has closed, so only its code and reason are passed
    // on.
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      nlohmann::json d{{"how", "closed_by_client"},
                       {"by", "client"},
                       {"kind", ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? "application"
                                                                                               : "transport"},
                       {"code", ccerr.error_code},
                       {"reason", printable(std::string_view(reinterpret_cast<const char*>(ccerr.reason),
                                                             ccerr.reason ? ccerr.reasonlen : 0))}};
      finish(std::move(d));
      return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
      finish({{"how", "error"}, {"by", "error"}, {"error", ngtcp2_strerror(rv)}});
      return;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // A TLS failure is sent as its alert, so the client can see which one; other codes are mapped
    // by the library.
    if (rv == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr,
                                                                  0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    }
    send_close(ccerr);
    finish({{"how", "error"}, {"by", "error"}, {"error", ngtcp2_strerror(rv)}});
  }

  // Runs after the library has taken packets or fired its timer: hands the
  // connection to the session once it is up, passes on control lines, sends.
  void after_io() {
    if (gone_) return;
    // Lines that arrive before the handshake is complete stay in lines_ until the session has the
    // link.
    if (handshake_done_ && !accepted_) {
      accepted_ = true;
      nlohmann::json fields{{"peer", endpoint_text(peer_)}, {"alpn", std::string(kAlpn)}};
      std::array<char, 256> name{};
      size_t name_len = name.size();
      unsigned type = 0;
      // A missing name, or one too long for the buffer, only leaves the field out.
      if (gnutls_server_name_get(session_, name.data(), &name_len, &type, 0) == 0 && type == GNUTLS_NAME_DNS) {
        fields["sni"] = std::string(name.data(), strnlen(name.data(), name_len));
      }
      server_->host.accept(shared_from_this(), std::move(fields));
    }
    if (accepted_) {
      while (!lines_.empty()) {
        deliver_text(std::move(lines_.front()));
        lines_.pop_front();
      }
      if (!tail_.empty()) {
        log_event("control_tail", {{"hex", to_hex(reinterpret_cast<const uint8_t*>(tail_.data()), tail_.size())}});
        tail_.clear();
      }
    }
    // Needed even with empty queues, as ngtcp2 may owe acknowledgements or handshake data. The
    // timer comes after it because writing changes the next expiry.
    write_packets();
    arm_timer();
  }

  // Posting instead of writing at once lets frames queued in a row share packets. The flag keeps
  // it to one pending post.
  void schedule_write() {
    if (write_posted_ || gone_) return;
    write_posted_ = true;
    asio::post(server_->io, [self = shared_from_this()] {
      self->write_posted_ = false;
      if (self->gone_) return;
      self->write_packets();
      self->arm_timer();
    });
  }

  void open_pending_streams() {
    while (!pending_streams_.empty()) {
      int64_t id = -1;
      // The front entry is moved only once it has an id, so on failure it stays queued and the
      // order holds. Each write_packets tries again.
      const int rv = ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
      if (rv != 0) return;  // the client's stream limit: wait for more credit
      OutStream s;
      s.data = std::move(pending_streams_.front());
      pending_streams_.pop_front();
      // Stream ids rise in the order of opening, so walking the map visits the oldest stream
      // first.
      out_.emplace(id, std::move(s));
    }
  }

  // Fills and sends packets until ngtcp2 has nothing more to send. Each pass offers one source:
  // the control stream, a relay stream, a datagram or nothing. The MORE flags let ngtcp2 ask for
  // further data, so one packet can carry several sources.
  void write_packets() {
    if (gone_ || !conn_) return;
    if (handshake_done_) open_pending_streams();
    const ngtcp2_tstamp ts = now_ts();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const size_t max_len = std::min<size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), tx_.size());
    // Streams that refused data this turn. Skipping them lets the others go on and keeps the loop
    // from offering the same one forever.
    std::unordered_set<int64_t> blocked;
    const size_t before = queued_;

    // At most 4096 packets a turn, counted as they are sent: the count must not
    // end the loop while a packet is still being filled (after WRITE_MORE), as
    // the library asserts when its timer fires with a packet left unfinished
    // (seen once in eight benchmark runs under load).
    for (int packets = 0; packets < 4096;) {
      // Stays -1 when nothing was taken from a stream; 0 is a real result, such as an end mark
      // without data.
      ngtcp2_ssize written = -1;
      ngtcp2_ssize n;
      int64_t sid = -1;
      const uint8_t* base = nullptr;
      size_t avail = 0;
      bool fin = false;
      // Control stream first, then relay streams in the order they were opened.
      if (control_id_ >= 0 && !blocked.contains(control_id_) &&
          (control_sent_ < control_total_ || (control_fin_ && !control_fin_sent_))) {
        sid = control_id_;
        // With no chunk left, only the end of the stream remains and avail stays 0.
        if (control_chunk_ < control_chunks_.size()) {
          const std::string& chunk = control_chunks_[control_chunk_];
          base = reinterpret_cast<const uint8_t*>(chunk.data()) + control_offset_;
          avail = chunk.size() - control_offset_;
        }
        // The end may go only with the last chunk: at index 0 of two, 0 + 1 >= 2 is false.
        fin = control_fin_ && control_chunk_ + 1 >= control_chunks_.size();
      } else {
        for (auto& [id, s] : out_) {
          if (s.stopped || blocked.contains(id) || (s.sent == s.data.size() && s.fin_sent)) continue;
          sid = id;
          base = s.data.data() + s.sent;
          avail = s.unsent();
          // A relay stream is complete when queued, so each offer includes its end. ngtcp2 sends
          // that only if all the bytes fit.
          fin = true;
          break;
        }
      }
      int accepted = 0;
      if (sid >= 0) {
        ngtcp2_vec v{const_cast<uint8_t*>(base), avail};
        const uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
        n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, tx_.data(), max_len, &written, flags, sid, &v, avail ? 1 : 0, ts);
      } else if (!datagrams_.empty() && handshake_done_) {
        // Datagrams get their turn when no stream has anything to offer.
        ngtcp2_vec v{datagrams_.front().data(), datagrams_.front().size()};
        n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, tx_.data(), max_len, &accepted,
                                        NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
      } else {
        // Sends acknowledgements, handshake data and repeats, and completes a packet left open by
        // WRITE_MORE.
        n = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, tx_.data(), max_len, ts);
      }
      // Count the bytes before looking at n: WRITE_MORE is negative, yet the data is already in
      // the packet.
      if (sid >= 0 && written >= 0) stream_written(sid, static_cast<size_t>(written), avail, fin);
      if (accepted) {
        queued_ -= datagrams_.front().size();
        datagrams_.pop_front();
      }
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        blocked.insert(sid);
        continue;
      }
      if (n == NGTCP2_ERR_INVALID_ARGUMENT && sid < 0 && !datagrams_.empty()) {
        // Larger than the client takes: nothing to be done with it.
        queued_ -= datagrams_.front().size();
        datagrams_.pop_front();
        continue;
      }
      if (n < 0) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(n), nullptr, 0);
        send_close(ccerr);
        finish({{"how", "error"}, {"by", "error"}, {"error", ngtcp2_strerror(static_cast<int>(n))}});
        return;
      }
      // Nothing to send, or congestion control holds it back; an acknowledgement or the timer
      // leads here again.
      if (n == 0) break;
      server_->send(tx_.data(), static_cast<size_t>(n), peer_);
      ++packets;
    }
    // The library paces later packets from this time.
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    // The first test wakes senders waiting for room. The second wakes close() when the last
    // acknowledgement arrives, which shortens no queue.
    if (queued_ < before || all_delivered()) notify_changed();
  }

  // Advances by what ngtcp2 took, which may be less than was offered: 400 bytes of a 1000-byte
  // chunk leave control_offset_ at 400 for the next pass.
  void stream_written(int64_t sid, size_t written, size_t avail, bool fin) {
    if (sid == control_id_) {
      control_sent_ += written;
      queued_ -= written;
      control_offset_ += written;
      if (control_chunk_ < control_chunks_.size() && control_offset_ == control_chunks_[control_chunk_].size()) {
        ++control_chunk_;
        control_offset_ = 0;
      }
      // After a partial write the end has not gone out yet and must be offered again.
      if (fin && written == avail) control_fin_sent_ = true;
      return;
    }
    auto it = out_.find(sid);
    if (it == out_.end()) return;
    it->second.sent += written;
    queued_ -= written;
    if (fin && written == avail) it->second.fin_sent = true;
  }

  // Sets the timer for the moment ngtcp2 next has to act. It is only ever moved earlier: if the
  // expiry has moved later, the timer fires too soon, finds nothing due and is armed again through
  // after_io.
  void arm_timer() {
    if (gone_ || !conn_) return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    if (expiry == UINT64_MAX) return;
    if (timer_armed_ && expiry >= timer_at_) return;
    timer_armed_ = true;
    timer_at_ = expiry;
    // At least 1 ms ahead, so that an expiry already past cannot make the handler spin.
    timer_.expires_at(std::max(to_time_point(expiry), Clock::now() + 1ms));
    timer_.async_wait([self = shared_from_this(), gen = ++timer_gen_](boost::system::error_code ec) {
      // Moving the timer cancels the old wait, but a handler already queued still runs without an
      // error. The generation number tells it that it is outdated.
      if (ec || self->gone_ || gen != self->timer_gen_) return;
      self->timer_armed_ = false;
      const int rv = ngtcp2_conn_handle_expiry(self->conn_, now_ts());
      // Both end the connection silently, with no close packet.
      if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        self->finish({{"how", "error"}, {"by", "idle"}, {"error", "idle timeout"}});
        return;
      }
      if (rv != 0) {
        self->on_read_error(rv);
        return;
      }
      self->after_io();
    });
  }

  // Writes one close packet at most and does not repeat it. The link stays up until the caller
  // runs finish().
  void send_close(const ngtcp2_connection_close_error& ccerr) {
    if (gone_ || !conn_ || closing_) return;
    closing_ = true;
    std::array<uint8_t, 1500> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
    if (n > 0) server_->send(buf.data(), static_cast<size_t>(n), peer_);
  }

  // The connection is over: forget its ids, tell the session, stop the timer.
  void finish(nlohmann::json details) {
    if (gone_) return;
    // Set first, so that a drop() or close() called from within deliver_closed returns at once and
    // the end is reported only once.
    gone_ = true;
    // Erasing the ids may release the last other reference; this one keeps the object until the
    // function returns.
    auto keep = shared_from_this();
    for (const auto& key : cids_) server_->by_cid.erase(key);
    cids_.clear();
    timer_.cancel();
    notify_changed();
    // Before acceptance there is no session to tell, so the failure goes to the host's log.
    if (accepted_) {
      deliver_closed(std::move(details));
    } else {
      details["peer"] = endpoint_text(peer_);
      server_->host.log().write(0, "quic", "handshake_failed", std::move(details));
    }
  }

  std::shared_ptr<QuicServer::Impl> server_;
  udp::endpoint peer_;
  udp::endpoint remote_buf_;
  asio::steady_timer timer_;
  asio::steady_timer changed_;  // cancelled whenever queues drain or the connection ends

  gnutls_session_t session_ = nullptr;
  // GnuTLS keeps a pointer to it, so it must live as long as the session.
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_conn* conn_ = nullptr;
  std::unordered_set<std::string> cids_;

  bool handshake_done_ = false;
  bool accepted_ = false;
  bool closing_ = false;
  bool gone_ = false;
  bool write_posted_ = false;
  bool timer_armed_ = false;
  ngtcp2_tstamp timer_at_ = 0;
  uint64_t timer_gen_ = 0;

  int64_t control_id_ = -1;
  std::string control_rx_;
  std::deque<std::string> lines_;
  std::string tail_;
  // Bytes for the control stream in the order written; a deque never moves its
  // elements, and the library points into them until they are acknowledged.
  std::deque<std::string> control_chunks_;
  // The chunk being sent and the index of its first byte not yet taken.
  size_t control_chunk_ = 0, control_offset_ = 0;
  uint64_t control_total_ = 0, control_sent_ = 0;
  uint64_t control_acked_ = 0;
  bool control_fin_ = false;
  bool control_fin_sent_ = false;

  size_t queued_ = 0;  // bytes handed to the link and not yet packed
  std::deque<std::vector<uint8_t>> datagrams_;
  std::deque<std::vector<uint8_t>> pending_streams_;
  std::map<int64_t, OutStream> out_;

  // A packet left open by WRITE_MORE stays here between passes, so nothing else may write to it.
  std::array<uint8_t, 65536> tx_{};
};

}  // namespace

// ---------------------------------------------------------------------------

void QuicServer::Impl::start_read() {
  // Waits only for the socket to become readable; on_readable does the reading before the next
  // wait begins.
  if (stopped) return;
  socket.async_wait(udp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->stopped) return;
    self->on_readable();
    self->start_read();
  });
}

void QuicServer::Impl::on_readable() {
  // A limit per turn lets timers and senders on the same io_context run under heavy traffic. If
  // datagrams remain, the next wait completes at once.
  for (int i = 0; i < 256 && !stopped; ++i) {
    udp::endpoint from;
    boost::system::error_code ec;
    const size_t n = socket.receive_from(asio::buffer(rx), from, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    // Other errors are skipped but still use up a pass, so a lasting one cannot loop forever.
    if (ec) continue;
    on_datagram(rx.data(), n, from);
  }
}

// A known id goes to its link. An unknown one gets a stateless reset if the header is short;
// otherwise it may start a connection, if ngtcp2 accepts it as a first packet.
void QuicServer::Impl::on_datagram(const uint8_t* data, size_t len, const udp::endpoint& from) {
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kScidLen);
  if (rv != 0) return;  // version negotiation is not offered: QUIC v1 only
  const std::string key = cid_key(vc.dcid, vc.dcidlen);
  if (auto it = by_cid.find(key); it != by_cid.end() && it->second) {
    auto link = it->second;  // the packet may end the connection
    link->on_packet(data, len, from);
    return;
  }
  // The high bit marks a long header. Without it the packet belongs to a connection already set
  // up, which this server no longer knows.
  if (!(data[0] & 0x80)) {
    send_stateless_reset(vc.dcid, vc.dcidlen, len, from);
    return;
  }
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  auto link = std::make_shared<QuicLink>(shared_from_this(), from);
  // Success puts the link into by_cid, which keeps it alive after this function. On failure
  // nothing is registered and the link is destroyed here.
  if (!link->init(hd)) return;
  link->on_packet(data, len, from);
}

void QuicServer::Impl::send_stateless_reset(const uint8_t* dcid, size_t dcidlen, size_t pktlen,
                                            const udp::endpoint& to) {
  // Smaller than what triggered it, so two endpoints can never ping-pong.
  if (pktlen < 43 || dcidlen == 0) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid, dcidlen);
  std::array<uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
  // Gives the same token the client received with this id, by which it recognises the reset.
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_secret.data(), reset_secret.size(), &cid) != 0) {
    return;
  }
  std::array<uint8_t, 41> rand{};
  (void)gnutls_rnd(GNUTLS_RND_NONCE, rand.data(), rand.size());
  // A 43-byte packet gives 43 - 1 - 16 = 26 random bytes and so a 42-byte reset. From 58 bytes up
  // the array's 41 bytes are the limit.
  const size_t randlen = std::min(rand.size(), pktlen - 1 - NGTCP2_STATELESS_RESET_TOKENLEN);
  std::array<uint8_t, 64> buf{};
  const auto n = ngtcp2_pkt_write_stateless_reset(buf.data(), buf.size(), token.data(), rand.data(), randlen);
  if (n > 0) send(buf.data(), static_cast<size_t>(n), to);
}

void QuicServer::Impl::stop() {
  if (stopped) return;
  // Close each connection once, however many ids it has.
  std::vector<std::shared_ptr<QuicLink>> links;
  // Gathered beforehand because close_now erases entries from by_cid, which would upset this loop.
  for (auto& [key, link] : by_cid) {
    if (link && std::find(links.begin(), links.end(), link) == links.end()) links.push_back(link);
  }
  for (auto& link : links) link->close_now();
  by_cid.clear();
  stopped = true;
  boost::system::error_code ec;
  // Comes last, since the close packets go out through this socket. It also ends the pending wait,
  // whose handler sees stopped and starts no other.
  socket.close(ec);
}

// Throws if the certificate, random bytes, address or socket cannot be had. Reading starts last,
// when everything a packet needs is in place.
QuicServer::QuicServer(asio::io_context& io, SessionHost& host, const ServerOptions& options)
    : impl_(std::make_shared<Impl>(io, host)) {
  int rv = gnutls_certificate_allocate_credentials(&impl_->cred);
  if (rv != 0) throw std::runtime_error(fmt::format("QUIC: credentials: {}", gnutls_strerror(rv)));
  rv = gnutls_certificate_set_x509_key_file(impl_->cred, options.cert_file.c_str(), options.key_file.c_str(),
                                            GNUTLS_X509_FMT_PEM);
  // Success can be a positive number here, so only negative values are errors.
  if (rv < 0) {
    throw std::runtime_error(
        fmt::format("QUIC: cannot load {} / {}: {}", options.cert_file, options.key_file, gnutls_strerror(rv)));
  }
  if (gnutls_rnd(GNUTLS_RND_KEY, impl_->reset_secret.data(), impl_->reset_secret.size()) != 0) {
    throw std::runtime_error("QUIC: no random bytes");
  }
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(options.host, ec);
  if (ec) throw std::runtime_error(fmt::format("QUIC: bad address {}: {}", options.host, ec.message()));
  const udp::endpoint ep(addr, options.port);
  impl_->socket.open(ep.protocol());
  impl_->socket.bind(ep);
  // on_readable reads until the socket would block, so a blocking one would hang the loop.
  impl_->socket.non_blocking(true);
  // The system may refuse or cap these sizes; the server then runs with smaller buffers.
  impl_->socket.set_option(udp::socket::receive_buffer_size(4 << 20), ec);
  impl_->socket.set_option(udp::socket::send_buffer_size(4 << 20), ec);
  // Read back after binding, so port() gives the real number when port 0 was requested.
  impl_->local = impl_->socket.local_endpoint();
  impl_->start_read();
}

// Handlers and links can keep Impl alive, so it has to be stopped explicitly.
QuicServer::~QuicServer() { impl_->stop(); }

uint16_t QuicServer::port() const { return impl_->local.port(); }

void QuicServer::stop() { impl_->stop(); }

}  // namespace kestrix::relaysim
