/*
 * Accepts ws and wss connections and runs each one as a coroutine from TCP accept to its end.
 * accept_loop spawns serve for each socket; serve does the TLS handshake when tls is set, then
 * handshake reads the HTTP request and either answers with a refusal or builds a WsLink, gives it
 * to the host and stays in its read_loop. Outgoing messages go down through the WebSocket layer,
 * TLS if used, and CorkedStream, which can batch them before the socket. The coroutines share
 * ownership of Impl, so stop() ends accepting but leaves open connections running.
 */
#include "ws_server.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "frames.hpp"

namespace kestrix::relaysim {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using beast::error_code;

constexpr std::string_view kPath = "/api/ws/l2";
// Completion token that makes co_await return the error code as the first tuple element instead of
// throwing, so each caller must check or ignore it explicitly.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Walks the pairs from left to right and returns the first match, so in "a=1&a=2" the name a gives
// "1". Names are compared without decoding. A parameter with no '=' gives an empty string, the
// same result as an absent one.
std::string query_param(std::string_view query, std::string_view name) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    const std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      // Decodes only when two valid hex digits follow: "%41" becomes 4 * 16 + 1 = 65, the letter
      // A. A malformed or cut-off escape such as "%4" or "%zz" is kept literally, and '+' stays a
      // plus sign.
      if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2])));
        i += 2;
      } else {
        out.push_back(raw[i]);
      }
    }
    return out;
  }
  return {};
}

namespace {

// A stream layer under the WebSocket (and TLS) layers that can coalesce
// writes. Normally it passes every operation straight through. Between cork()
// and the end of async_flush() a write is copied into a buffer and completes
// at once; the buffer goes out in one socket write whenever it holds kBatch
// bytes (a writer waits while kHighWater bytes are queued), and async_flush()
// writes the rest and returns to pass-through. So a burst of small messages
// leaves in a few large writes. Every write of the layers above (messages, and
// the pongs and close replies the WebSocket layer sends by itself) passes
// through here in order, so nothing interleaves. The state is shared with the
// pending socket write, which may finish after the stream is gone. The stream
// must not be moved once corked.
template <class Next>
class CorkedStream {
  static constexpr size_t kBatch = 64 * 1024;
  static constexpr size_t kHighWater = 512 * 1024;
  using WriteHandler = asio::any_completion_handler<void(error_code, size_t)>;
  using FlushHandler = asio::any_completion_handler<void(error_code)>;
  // Held by shared_ptr because a socket write in flight reads from writing and its completion
  // updates these flags, possibly after the stream's destructor has run. New data goes into
  // pending only; writing must not change until the write completes.
  struct State {
    std::vector<uint8_t> pending, writing;
    bool corked = false, flushing = false, gone = false;
    // The first write failure is kept here for good. Later corked writes fail with it at once, and
    // start_flush does nothing more.
    error_code error;
    // Writers held back by kHighWater, each with the byte count to report once it may go on. Their
    // data has already been copied into pending.
    std::vector<std::pair<WriteHandler, size_t>> blocked;
    std::vector<FlushHandler> flush_waiters;
  };

 public:
  using executor_type = typename Next::executor_type;
  using lowest_layer_type = typename Next::socket_type;

  explicit CorkedStream(Next&& next) : next_(std::move(next)), st_(std::make_shared<State>()) {}
  CorkedStream(CorkedStream&&) noexcept = default;
  // st_ is null in a moved-from stream. Otherwise gone tells a pending completion that it must no
  // longer touch the stream object.
  ~CorkedStream() {
    if (st_) st_->gone = true;
  }

  executor_type get_executor() { return next_.get_executor(); }
  // Beast's get_lowest_layer follows next_layer() down to the tcp_stream, which owns the timeouts,
  // while ssl::stream uses lowest_layer(), which gives the bare socket.
  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  lowest_layer_type& lowest_layer() { return next_.socket(); }
  const lowest_layer_type& lowest_layer() const { return next_.socket(); }

  void cork() { st_->corked = true; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return next_.async_read_some(b, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const Buffers& buffers) {
          if (!st_->corked) {
            next_.async_write_some(buffers, std::move(handler));
            return;
          }
          if (st_->error) {
            asio::post(get_executor(), asio::append(std::move(handler), st_->error, size_t{0}));
            return;
          }
          const size_t n = asio::buffer_size(buffers);
          const size_t at = st_->pending.size();
          // The bytes are copied because the caller's buffers are only guaranteed until its
          // handler runs, and that can be long before the socket write.
          st_->pending.resize(at + n);
          asio::buffer_copy(asio::buffer(st_->pending.data() + at, n), buffers);
          // The flush comes before the high-water test because it can empty pending. With no write
          // in flight, a 70000-byte write is swapped out at once, pending drops to 0 and the
          // writer completes. With one in flight, pending keeps growing and a writer that brings
          // it to 524288 bytes or more is parked, though its own data is already stored.
          if (st_->pending.size() >= kBatch) start_flush();
          if (st_->pending.size() < kHighWater) {
            // Posted rather than called directly, since an asynchronous operation must not run its
            // handler from inside the initiating call.
            asio::post(get_executor(), asio::append(std::move(handler), error_code{}, n));
          } else {
            st_->blocked.emplace_back(std::move(handler), n);
          }
        },
        token, b);
  }

  // Completes once everything buffered has been written (or writing failed).
  template <class Token>
  auto async_flush(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) {
          // With nothing queued or in flight there is no later completion to wake a waiter, so the
          // flush finishes here. A stored error also ends it, even with bytes left in pending.
          if (!st_->flushing && (st_->pending.empty() || st_->error)) {
            st_->corked = false;
            asio::post(get_executor(), asio::append(std::move(handler), st_->error));
          } else {
            st_->flush_waiters.emplace_back(std::move(handler));
            // Does nothing if a write is already in flight; that write's completion sees the
            // waiter and sends the remainder, even when it is smaller than kBatch.
            start_flush();
          }
        },
        token);
  }

 private:
  // Keeps at most one socket write in flight, which preserves byte order. Swapping the two vectors
  // frees pending for new data without a copy, and clear() later keeps the capacity for the next
  // swap.
  void start_flush() {
    if (st_->flushing || st_->pending.empty() || st_->error) return;
    st_->flushing = true;
    std::swap(st_->pending, st_->writing);
    // The lambda holds its own copies of the state and the executor, as both are needed even when
    // the stream is gone.
    asio::async_write(next_, asio::buffer(st_->writing), [this, st = st_, ex = get_executor()](error_code ec, size_t) {
      // Must be reset before start_flush is called below, which returns at once while flushing is
      // set.
      st->flushing = false;
      st->writing.clear();
      if (ec && !st->error) st->error = ec;
      // A destroyed stream counts as a failure, which stops any further write through this and
      // makes the waiting handlers complete with an error.
      if (st->gone && !st->error) st->error = asio::error::operation_aborted;
      // `this` is alive when not gone.
      if (!st->error && (st->pending.size() >= kBatch || !st->flush_waiters.empty())) start_flush();
      // The buffer was handed over (or writing failed): blocked writers go on.
      for (auto& [h, n] : std::exchange(st->blocked, {})) {
        asio::post(ex, asio::append(std::move(h), st->error, st->error ? size_t{0} : n));
      }
      // Flush waiters are released only when no bytes remain or writing failed. With 64 KiB in
      // flight and 10 KiB pending, the first completion starts a second write for the 10 KiB and
      // the second one gets here. Data added meanwhile is flushed too. corked is cleared before
      // the handlers are posted, so their next writes go straight through.
      if (!st->flush_waiters.empty() && !st->flushing && (st->pending.empty() || st->error)) {
        st->corked = false;
        for (auto& h : std::exchange(st->flush_waiters, {})) {
          asio::post(ex, asio::append(std::move(h), st->error));
        }
      }
    });
  }

  Next next_;
  std::shared_ptr<State> st_;
};

// The WebSocket layer closes a corked stream by draining it first.
template <class Next>
void teardown(beast::role_type role, CorkedStream<Next>& s, error_code& ec) {
  using websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, CorkedStream<Next>& s, Handler&& handler) {
  // The flush result is ignored: teardown has to run even when the remaining bytes could not be
  // written, because the handler completes only through it.
  s.async_flush([role, &s, h = std::forward<Handler>(handler)](error_code) mutable {
    using websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::move(h));
  });
}

using PlainLayer = CorkedStream<beast::tcp_stream>;
using TlsLayer = ssl::stream<CorkedStream<beast::tcp_stream>>;

// Finds the cork layer whatever the transport. Under wss it sits one level deeper, below TLS, so
// what it batches is already encrypted.
PlainLayer& corked_layer(websocket::stream<PlainLayer>& ws) { return ws.next_layer(); }
PlainLayer& corked_layer(websocket::stream<TlsLayer>& ws) { return ws.next_layer().next_layer(); }

// One accepted WebSocket connection. `Next` is PlainLayer or TlsLayer.
template <class Next>
class WsLink final : public Link {
 public:
  // Sets the link up so that what goes on the wire follows the calls made on it: no automatic
  // pings, no idle timeout, no compression, and one frame per message. The 5-second limit covers
  // the opening and closing handshakes, so close() cannot wait forever for a silent client.
  WsLink(asio::any_io_executor ex, EventLog& log, std::string transport, Next&& next)
      : Link(ex, log, std::move(transport)), ws_(std::move(next)) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(5);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    websocket::permessage_deflate pmd;
    pmd.server_enable = false;
    ws_.set_option(pmd);
    ws_.auto_fragment(false);
    // Beast calls this from within a running read, so control frames are logged only while
    // read_loop or a close is reading. For a close frame the payload holds just the reason text;
    // the code comes from ws_.reason().
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      switch (kind) {
        case websocket::frame_type::ping: log_event("ping_recv", {{"payload", std::string(payload)}}); break;
        case websocket::frame_type::pong: log_event("pong", {{"payload", std::string(payload)}}); break;
        case websocket::frame_type::close:
          log_event("close_recv", {{"code", ws_.reason().code}, {"reason", reason_text()}});
          break;
      }
    });
  }

  websocket::stream<Next>& ws() { return ws_; }
  std::string reason_text() const { return std::string(ws_.reason().reason.data(), ws_.reason().reason.size()); }

  asio::awaitable<bool> send_frame(ByteView frame) override { co_return co_await write(frame, true); }
  asio::awaitable<bool> send_raw(ByteView bytes) override { co_return co_await write(bytes, true); }
  // Writes beneath the WebSocket layer, so no frame header is added and the bytes must already be
  // what the client should see. They still pass through TLS and the cork buffer.
  asio::awaitable<bool> send_wire(ByteView bytes) override {
    if (closed() || dropped_) co_return false;
    auto [ec, n] =
        co_await asio::async_write(ws_.next_layer(), asio::buffer(bytes.data(), bytes.size()), tuple_awaitable);
    co_return !ec;
  }
  // text is taken by value and lives in the coroutine frame, which keeps the view given to write()
  // valid until the send completes.
  asio::awaitable<bool> send_text(std::string text) override {
    co_return co_await write(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), false);
  }
  asio::awaitable<bool> send_ping(std::string payload) override {
    if (closed()) co_return false;
    auto [ec] = co_await ws_.async_ping(websocket::ping_data(payload), tuple_awaitable);
    co_return !ec;
  }
  void prefer_throughput() override { corked_layer(ws_).cork(); }
  // Also ends the corked mode, so batching needs another prefer_throughput() afterwards. A write
  // error is not returned here.
  asio::awaitable<void> drain() override {
    co_await corked_layer(ws_).async_flush(tuple_awaitable);
  }

  asio::awaitable<void> close() override {
    if (closed() || !ws_.is_open()) co_return;
    // Set before the await, because the read pending in read_loop can end while the close
    // handshake runs and must then leave the report to this method.
    closing_ = true;
    auto [ec] = co_await ws_.async_close(websocket::close_code::normal, tuple_awaitable);
    if (ec) {
      drop();
      deliver_closed({{"how", "error"}, {"error", ec.message()}});
    } else {
      deliver_closed({{"how", "closed_by_server"}, {"code", 1000}, {"reply_code", ws_.reason().code}});
    }
  }
  // Ends the connection without a WebSocket close. A read pending in read_loop then fails, sees
  // dropped_ and reports "dropped"; further calls return at once.
  void drop() override {
    if (dropped_) return;
    dropped_ = true;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    error_code ec;
    sock.set_option(asio::socket_base::linger(true, 0), ec);  // reset, no FIN handshake
    sock.close(ec);
  }

  // Reads client messages until the connection ends.
  asio::awaitable<void> read_loop() {
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buf, tuple_awaitable);
      if (ec) {
        if (closing_ && !dropped_) co_return;  // close() reports the end
        nlohmann::json how;
        if (dropped_) {
          // Tested before the error code, since after a local drop the read error is only a
          // consequence of closing the socket.
          how = {{"how", "dropped"}};
        } else if (ec == websocket::error::closed) {
          how = {{"how", "closed_by_client"},
                 {"code", ws_.reason().code},
                 {"reason", reason_text()}};
        } else {
          how = {{"how", "error"}, {"error", ec.message()}};
        }
        deliver_closed(std::move(how));
        co_return;
      }
      // flat_buffer keeps the message in one contiguous block, so a single pointer and size cover
      // it. It must be consumed afterwards, or the next message would be appended to it.
      const auto data = buf.cdata();
      if (ws_.got_text()) {
        deliver_text(std::string(static_cast<const char*>(data.data()), data.size()));
      } else {
        log_event("recv_binary", {{"hex", to_hex(static_cast<const uint8_t*>(data.data()), data.size())}});
      }
      buf.consume(n);
    }
  }

 private:
  asio::awaitable<bool> write(ByteView bytes, bool binary) {
    if (closed() || dropped_) co_return false;
    // Chooses the opcode of the message about to start, so it is set before every write rather
    // than once per link.
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()), tuple_awaitable);
    co_return !ec;
  }

  websocket::stream<Next> ws_;
  bool closing_ = false;
  bool dropped_ = false;
};

}  // namespace

struct WsServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, SessionHost& host, bool tls)
      : io(io), host(host), tls(tls), acceptor(io), ctx(ssl::context::tls_server) {}

  asio::io_context& io;
  SessionHost& host;
  bool tls;
  tcp::acceptor acceptor;
  ssl::context ctx;
  uint16_t port = 0;

  const char* transport() const { return tls ? "wss" : "ws"; }

  asio::awaitable<void> accept_loop() {
    // Keeps Impl alive while the loop runs, even if the WsServer is destroyed meanwhile.
    auto self = shared_from_this();
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(tuple_awaitable);
      if (ec) {
        // stop() closes the acceptor, which makes the pending accept fail; a closed acceptor is
        // how the loop tells that from a passing error.
        if (!acceptor.is_open()) co_return;
        continue;  // e.g. out of descriptors: keep serving the others
      }
      // Small messages leave without waiting for earlier ones to be acknowledged. Batching is left
      // to the cork layer.
      sock.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(io, serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    auto self = shared_from_this();
    std::string peer;
    {
      error_code ec;
      auto ep = sock.remote_endpoint(ec);
      if (!ec) peer = ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    beast::tcp_stream tcp_stream(std::move(sock));
    // One deadline of 10 seconds covers the TLS handshake and the HTTP request together, so a
    // client that connects and stays silent is disconnected.
    tcp_stream.expires_after(std::chrono::seconds(10));
    if (!tls) {
      co_await handshake(PlainLayer(std::move(tcp_stream)), std::move(peer));
    } else {
      TlsLayer tls_stream(std::move(tcp_stream), ctx);
      auto [ec] = co_await tls_stream.async_handshake(ssl::stream_base::server, tuple_awaitable);
      if (ec) {
        host.log().write(0, transport(), "tls_failed", {{"peer", peer}, {"error", ec.message()}});
        co_return;
      }
      co_await handshake(std::move(tls_stream), std::move(peer));
    }
  }

  // Next is the plain or the TLS stream, taken by value: it is either moved into the link or
  // destroyed on return, which closes the connection.
  template <class Next>
  asio::awaitable<void> handshake(Next next, std::string peer) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(next, buf, req, tuple_awaitable);
    if (ec) {
      host.log().write(0, transport(), "http_failed", {{"peer", peer}, {"error", ec.message()}});
      co_return;
    }
    const std::string target(req.target());
    // "/api/ws/l2?api_key=x" splits into the path "/api/ws/l2" and the query "api_key=x". Without
    // a '?' the whole target is the path.
    const size_t q = target.find('?');
    const std::string path = target.substr(0, q);
    const std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);

    // ok means "not refused" here. The first failing test wins, so a wrong path gives 404 even if
    // the key is wrong too, and the key is compared only for a real upgrade on the right path.
    http::status refusal = http::status::ok;
    std::string why;
    if (path != kPath) {
      refusal = http::status::not_found;
      why = "no such path";
    } else if (!websocket::is_upgrade(req)) {
      refusal = http::status::bad_request;
      why = "not a WebSocket upgrade";
    } else if (!host.api_key().empty() && query_param(query, "api_key") != host.api_key()) {
      refusal = http::status::unauthorized;
      why = "invalid api_key";
    }
    if (refusal != http::status::ok) {
      host.log().write(0, transport(), "http_refused",
                       {{"peer", peer}, {"path", path}, {"query", query}, {"status", static_cast<int>(refusal)}});
      http::response<http::string_body> res{refusal, req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = why + "\n";
      // Together with the send shutdown below, this tells the client that no further request is
      // served on the connection. prepare_payload() then sets the content length from the body.
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(next, res, tuple_awaitable);
      error_code ignored;
      beast::get_lowest_layer(next).socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }

    // The WebSocket stream runs its own timeouts. The 10-second deadline would otherwise still
    // apply and cut off a healthy session.
    beast::get_lowest_layer(next).expires_never();
    auto link = std::make_shared<WsLink<Next>>(io.get_executor(), host.log(), transport(), std::move(next));
    // The request was already read to check path and key, so it is passed in; async_accept then
    // only has to send the upgrade response.
    auto [aec] = co_await link->ws().async_accept(req, tuple_awaitable);
    if (aec) {
      host.log().write(0, transport(), "handshake_failed", {{"peer", peer}, {"error", aec.message()}});
      co_return;
    }
    // The host gets the link before the first read, so it knows the session before any message
    // arrives. The local link keeps the object alive until read_loop ends.
    host.accept(link, {{"peer", peer}, {"path", path}, {"query", query}});
    co_await link->read_loop();
  }
};

// Everything that can fail throws here, before the accept loop is spawned, so a failed
// construction leaves no coroutine behind.
WsServer::WsServer(asio::io_context& io, SessionHost& host, const ServerOptions& options, bool tls)
    : impl_(std::make_shared<Impl>(io, host, tls)) {
  if (tls) {
    impl_->ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    impl_->ctx.use_certificate_chain_file(options.cert_file);
    impl_->ctx.use_private_key_file(options.key_file, ssl::context::pem);
  }
  const tcp::endpoint ep(asio::ip::make_address(options.host), options.port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Read back from the socket because a requested port of 0 lets the system choose one. Stored, so
  // port() still works after stop() has closed the acceptor.
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(io, impl_->accept_loop(), asio::detached);
}

WsServer::~WsServer() { stop(); }

uint16_t WsServer::port() const { return impl_->port; }

void WsServer::stop() {
  // The overload with an error code does not throw, which matters because the destructor calls
  // stop().
  error_code ec;
  impl_->acceptor.close(ec);
}

}  // namespace kestrix::relaysim
