// WebSocket relay client.
//
// One coroutine per relay connection, on a strand of its own. The socket's
// reads are started with plain completion handlers. A binary frame goes from
// the handler to the relay dispatch (decode, sequence check, hand-over) -
// every whole one a read slice holds, in one handler (ws::SliceSocket, for
// ws:// and wss:// alike) - and the next
// read starts right there when its items fitted into their channels;
// anything that has to wait (a full channel, a snapshot, a text to answer, an
// error) wakes the coroutine, which does it. The coroutine waits for "stop
// signal changed or the handler needs me" on one Notifier and looks at the
// stop signal first. A read is therefore never cancelled: when the stop
// signal wins, the Close frame can still be sent on a healthy stream while
// that read is pending, and the task ends at once.
#include "ws_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "log.hpp"
#include "relay_dispatch.hpp"
#include "relay_url.hpp"
#include "result.hpp"
#include "relay_text.hpp"
#include "slice_socket.hpp"
#include "stop_signal.hpp"
#include "ws_read_buffer.hpp"

namespace kestrix::ws_client {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = log::kWsClient;

// How long a Close frame sent on the way out may wait for the relay's answer
// before the socket is dropped. The task itself does not wait for it.
constexpr std::chrono::seconds kCloseTimeout{5};

// The relay's text messages are a few dozen bytes ({"type":"Ping"}, a status
// line). A longer one is dropped as it streams in, never held nor parsed: one
// 16 MiB text of '[' once took 1.3 GB to parse into a tree. Binary messages
// (the market data) keep the WebSocket library's own limit.
constexpr std::size_t kMaxTextMessage = 64 * 1024;
// A text message is read in parts of at most this size, so the buffer holds no
// more than the limit plus one part while an oversize one is skipped.
constexpr std::size_t kTextReadPart = 16 * 1024;

// ---------------------------------------------------------------------------
// Relay URL

struct RelayUrl {
  bool tls = false;
  std::string host;         // for the resolver and TLS: no brackets around IPv6
  std::string port;         // numeric service
  std::string host_header;  // Host header: bracketed IPv6, port when given
  std::string target;       // path and query, at least "/"
  bool host_is_ip = false;
};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

Result<RelayUrl> parse_url(std::string_view url) {
  const relay_url::Parts parts = relay_url::split(url);
  if (!parts.has_scheme) {
    return failure<RelayUrl>("invalid URL: missing scheme");
  }
  RelayUrl out;
  const std::string scheme = lower(parts.scheme);
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    return failure<RelayUrl>("invalid URL: unsupported scheme " + scheme);
  }
  std::string_view path = parts.rest;
  const Result<relay_url::HostPort> host_port = relay_url::split_host_port(parts.authority);
  if (!host_port) return failure<RelayUrl>("invalid URL: " + host_port.error());
  const std::string_view host = host_port->host;
  const std::string_view port = host_port->port;
  out.host_header = host_port->bracketed ? "[" + std::string(host) + "]" : std::string(host);
  if (host.empty()) {
    return failure<RelayUrl>("invalid URL: missing host");
  }
  out.host = std::string(host);
  if (!port.empty()) {
    // Digits only (no '+'), 1..65535.
    const Result<uint16_t> value = relay_url::parse_port(port);
    if (port.front() == '+' || !value || *value == 0) {
      return failure<RelayUrl>("invalid URL: bad port");
    }
    out.port = std::to_string(*value);
    out.host_header += ":" + out.port;
  } else {
    out.port = out.tls ? "443" : "80";
  }
  if (const auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  out.target = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  error_code ec;
  (void)asio::ip::make_address(out.host, ec);
  out.host_is_ip = !ec;
  return out;
}

// ---------------------------------------------------------------------------
// Control messages

std::string control_message(std::string_view action, std::string_view symbol) {
  nlohmann::ordered_json j;
  j["action"] = action;
  j["symbol"] = symbol;
  // A symbol is user text: never let bad UTF-8 turn into an exception.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

constexpr std::string_view kPong = R"({"action":"pong"})";

// ---------------------------------------------------------------------------
// One connection: the stream and what its pending operations report.

// ws:// and wss:// alike: the socket read in slices (ws::SliceSocket), TLS
// below the WebSocket layer on memory BIOs for wss://.
using WsStream = websocket::stream<ws::SliceSocket>;

class Client;
struct Connection {
  template <class... Args>
  explicit Connection(Args&&... args) : ws(std::forward<Args>(args)...), resolver(ws.get_executor()) {}

  WsStream ws;
  tcp::resolver resolver;
  beast::flat_buffer buffer;

  bool opened = false;  // handshake finished (successfully or not)
  error_code open_error;
  bool abandoned = false;  // the task no longer wants this connection

  bool read_done = false;  // a read result waits for the task's coroutine
  error_code read_error;
  std::size_t text_skipped = 0;  // bytes of an oversize text message let go so far
  // The task while it reads from this connection; null once it has moved on,
  // so that a read completing later touches nothing of the task.
  Client* reader = nullptr;

  // Drops the connection at once: pending operations complete with an error.
  void abandon() {
    abandoned = true;
    resolver.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  }
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Resolve, TCP connect, TLS handshake (wss: `tls_context` set), WebSocket handshake. Runs as a
// detached coroutine on the task's strand so the task can walk away from it.
asio::awaitable<error_code> open_connection(ConnectionPtr c, RelayUrl url, SSL_CTX* tls_context) {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  auto [resolve_error, endpoints] = co_await c->resolver.async_resolve(url.host, url.port, token);
  if (c->abandoned) co_return asio::error::operation_aborted;
  if (resolve_error) co_return resolve_error;

  auto [connect_error, endpoint] = co_await asio::async_connect(beast::get_lowest_layer(c->ws), endpoints, token);
  (void)endpoint;
  if (c->abandoned) co_return asio::error::operation_aborted;
  if (connect_error) co_return connect_error;
  error_code ignored;
  beast::get_lowest_layer(c->ws).set_option(tcp::no_delay(true), ignored);

  if (tls_context) {
    auto& layer = c->ws.next_layer();
    error_code tls_error;
    auto session = ws::TlsSession::create(tls_context, url.host, url.host_is_ip, tls_error);
    if (!session) co_return tls_error;
    layer.use_tls(std::move(session));
    tls_error = co_await layer.tls_handshake();
    if (c->abandoned) co_return asio::error::operation_aborted;
    if (tls_error) co_return tls_error;
  }

  websocket::permessage_deflate no_compression;
  no_compression.client_enable = false;
  c->ws.set_option(no_compression);
  // The handshake has no time limit of its own; the stop signal ends it.
  c->ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                   false});
  auto [ws_error] = co_await c->ws.async_handshake(url.host_header, url.target, token);
  if (c->abandoned) co_return asio::error::operation_aborted;
  if (ws_error) co_return ws_error;
  c->ws.next_layer().buffer().frames_start();
  // From here on the timer only bounds a closing handshake; reading has no idle limit.
  c->ws.set_option(websocket::stream_base::timeout{kCloseTimeout, websocket::stream_base::none(), false});
  co_return error_code{};
}

// Keeps a connection from outliving the attempt that made it, unless handed on.
struct AbandonGuard {
  ConnectionPtr c;
  ~AbandonGuard() {
    if (c) c->abandon();
  }
};

// ---------------------------------------------------------------------------
// The task

// How a session ended, and so what the task does next.
enum class SessionEnd { End, Reconnect, Restart };

class Client {
 public:
  Client(std::string symbol, std::string url, StopReceiver stop, RelaySenders senders, bool luld_enabled,
         Clock::duration reconnect_delay)
      : symbol_(std::move(symbol)),
        url_(std::move(url)),
        stop_(std::move(stop)),
        dispatch_(std::move(senders), RelayTransport::WebSocket),
        luld_enabled_(luld_enabled),
        reconnect_delay_(reconnect_delay) {}

  asio::awaitable<void> run() {
    stop_.watch(wake_);
    const auto url = parse_url(url_);
    for (;;) {
      if (stop_.value() || stop_.sender_gone()) {
        log::info(kTarget, "L2 WS task: shutdown before connect for {}", symbol_);
        co_return;
      }
      SessionEnd next = SessionEnd::Reconnect;
      dispatch_.attempting();
      if (!url) {
        warn_failed(fmt::format("L2 WS connect failed ({}): {}", url_for_log(url_), url.error()));
      } else {
        if (url->tls && !tls_context_) tls_context_ = make_tls_context();
        next = co_await session(*url);
      }
      if (next == SessionEnd::End) co_return;
      if (next == SessionEnd::Reconnect) {
        log::info(kTarget, "L2 WS disconnected for {}, reconnecting in 5s...", symbol_);
        dispatch_.dropped(reconnect_delay_);
        if (co_await sleep_or_stop(reconnect_delay_, stop_)) co_return;
      }
    }
  }

 private:
  // A WARN line that is also the feed's newest error.
  void warn_failed(std::string text) {
    log::warn(kTarget, "{}", text);
    dispatch_.failed(std::move(text));
  }

  static std::unique_ptr<ssl::context> make_tls_context() {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    error_code ignored;
    // The platform's trust store; OpenSSL also honours SSL_CERT_FILE / SSL_CERT_DIR here.
    ctx->set_default_verify_paths(ignored);
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
  }
  asio::awaitable<SessionEnd> session(const RelayUrl& url) {
    const auto ex = co_await asio::this_coro::executor;
    auto c = std::make_shared<Connection>(ex);
    AbandonGuard guard{c};

    // Handshake, raced against the stop signal.
    asio::co_spawn(ex, open_connection(c, url, url.tls ? tls_context_->native_handle() : nullptr), [c, wake = wake_](std::exception_ptr e, error_code ec) {
      c->open_error = e ? make_error_code(asio::error::fault) : ec;
      c->opened = true;
      wake->notify();
    });
    for (;;) {
      if (stop_.poll_change()) {
        log::info(kTarget, "L2 WS task: shutdown during connect for {}", symbol_);
        co_return SessionEnd::End;
      }
      if (c->opened) break;
      co_await wake_->wait();
    }
    if (c->open_error) {
      warn_failed(fmt::format("L2 WS connect failed ({}): {}", url_for_log(url_), c->open_error.message()));
      co_return SessionEnd::Reconnect;
    }

    // Subscriptions.
    c->ws.text(true);
    {
      const std::string request = control_message("subscribe", symbol_);
      auto [ec, n] = co_await c->ws.async_write(asio::buffer(request), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        warn_failed(fmt::format("L2 WS subscribe send failed: {}", ec.message()));
        const bool stopped = (co_await sleep_or_stop(reconnect_delay_, stop_)).has_value();
        co_return stopped ? SessionEnd::End : SessionEnd::Restart;
      }
    }
    if (luld_enabled_) {
      const std::string request = control_message("subscribe_luld", symbol_);
      auto [ec, n] = co_await c->ws.async_write(asio::buffer(request), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) log::warn(kTarget, "L2 WS LULD subscribe send failed: {}", ec.message());
    }
    log::info(kTarget, "L2 WS connected, subscribed to {}{}", symbol_, luld_enabled_ ? " (with LULD)" : "");
    dispatch_.connected();

    const SessionEnd next = co_await read_loop(c);
    if (next == SessionEnd::End) guard.c.reset();  // a Close frame is on its way; let it finish
    co_return next;
  }

  // Reads run with plain completion handlers. A binary frame is offered to the
  // dispatch right in the handler, and when its item went into its channel the
  // next read starts from there; everything else (text, errors, a full or
  // closed channel, snapshots, a raised stop signal) wakes the coroutine, which
  // then does the waiting work. Not reading while a message is held is what
  // stops the relay when the application falls behind.
  //
  // A message the library reads (wss://, and on ws:// whatever take_frames
  // leaves to it) is read in two steps: its first part tells text from binary;
  // the rest of a binary message is then read whole, a text message part by
  // part so that one over kMaxTextMessage is let go as it arrives.
  void start_read(const ConnectionPtr& c) {
    c->read_done = false;
    c->buffer.consume(c->buffer.size());
    c->text_skipped = 0;
    take_frames(c);
  }

  // ws://: offers every whole binary frame the read buffer holds, in order,
  // without leaving the handler; reads the socket for more when the front
  // frame is incomplete, and lets the library read the next message when it
  // is anything else (text, control, fragmented, too large for the buffer, a
  // protocol error) or the socket failed (the library reports that error as
  // it would have read it).
  void take_frames(const ConnectionPtr& c) {
    auto& socket = c->ws.next_layer();
    auto& in = socket.buffer();
    for (;;) {
      std::span<const uint8_t> payload;
      std::size_t total = 0;
      const auto front = in.front(payload, total);
      if (front == ws::ReadBuffer::Front::Binary) {
        bool done = false;
        try {
          done = offer_now(payload);
        } catch (...) {
          c->read_error = make_error_code(boost::system::errc::not_enough_memory);
          c->read_done = true;
          wake_->notify();
          return;
        }
        if (!stop_seen_) in.consume(total);
        if (done) continue;
        c->read_error = {};
        c->read_done = true;
        wake_->notify();
        return;
      }
      if (front == ws::ReadBuffer::Front::NeedMore && !socket.error()) {
        socket.fill([c] {
          if (Client* self = c->reader) self->take_frames(c);
        });
        return;
      }
      read_part(c);
      return;
    }
  }
  void read_part(const ConnectionPtr& c) {
    c->ws.async_read_some(c->buffer, kTextReadPart, [c](error_code ec, std::size_t) {
      if (Client* self = c->reader) self->on_part(c, ec);
    });
  }
  void on_part(const ConnectionPtr& c, error_code ec) {
    if (!ec && c->ws.got_text() && (c->text_skipped > 0 || c->buffer.size() > kMaxTextMessage)) {
      c->text_skipped += c->buffer.size();
      c->buffer.consume(c->buffer.size());
      if (!c->ws.is_message_done()) {
        read_part(c);
        return;
      }
      try {
        log::warn(kTarget, "L2 WS text message of {} bytes dropped (limit {} bytes)", c->text_skipped,
                  kMaxTextMessage);
      } catch (...) {
      }
      start_read(c);
      return;
    }
    if (ec || c->ws.is_message_done()) {
      on_read(c, ec);
    } else if (c->ws.got_binary()) {
      c->ws.async_read(c->buffer, [c](error_code ec, std::size_t) {
        if (Client* self = c->reader) self->on_read(c, ec);
      });
    } else {
      read_part(c);
    }
  }
  void on_read(const ConnectionPtr& c, error_code ec) {
    try {
      if (!ec && c->ws.got_binary() && handle_frame_now(c)) {
        start_read(c);
        return;
      }
    } catch (...) {
      ec = make_error_code(boost::system::errc::not_enough_memory);
    }
    c->read_error = ec;
    c->read_done = true;
    wake_->notify();
  }

  // True when the frame in the buffer is done with; false when the coroutine
  // must take over (then a held message waits in the dispatch, or the stop
  // signal was raised).
  bool handle_frame_now(const ConnectionPtr& c) {
    const auto data = c->buffer.cdata();
    return offer_now(std::span<const uint8_t>(static_cast<const uint8_t*>(data.data()), data.size()));
  }

  bool offer_now(std::span<const uint8_t> frame) {
    // The stop signal goes first, as in the coroutine's loop.
    if (auto change = stop_.poll_change(); change && change->stop()) {
      stop_seen_ = true;
      return false;
    }
    held_ = dispatch_.offer(FrameKind::WsBinary, frame) == RelayDispatch::Offer::Held;
    return !held_;
  }

  // Sends a Close frame without a status code and lets the closing handshake
  // run on without the task; the connection lives until it completes.
  static void close_in_background(const ConnectionPtr& c) {
    c->ws.async_close(websocket::close_reason{}, [c](error_code) {});
  }
  struct ReaderLink {
    ReaderLink(const ConnectionPtr& c, Client* self) : c(c) { c->reader = self; }
    ~ReaderLink() { c->reader = nullptr; }
    const ConnectionPtr& c;
  };
  asio::awaitable<SessionEnd> read_loop(const ConnectionPtr& c) {
    ReaderLink link(c, this);
    stop_seen_ = false;
    held_ = false;
    start_read(c);
    for (;;) {
      // The stop signal goes first, so a stop is never starved by a busy relay.
      bool stop = stop_seen_;
      if (auto change = stop_.poll_change(); change && change->stop()) stop = true;
      if (stop) {
        log::info(kTarget, "L2 WS task: shutdown signal for {}, closing", symbol_);
        close_in_background(c);
        co_return SessionEnd::End;
      }
      if (!c->read_done) {
        co_await wake_->wait();
        continue;
      }
      if (const error_code ec = c->read_error) {
        if (ec != websocket::error::closed && ec != asio::error::eof && ec != ssl::error::stream_truncated) {
          std::string text = fmt::format("L2 WS error: {}", ec.message());
          log::error(kTarget, "{}", text);
          dispatch_.failed(std::move(text));
        }
        co_return SessionEnd::Reconnect;
      }

      if (held_) {
        // The handler offered the frame; its message waits for room.
        held_ = false;
        auto send = dispatch_.send_held();
        const DispatchOutcome outcome = co_await std::move(send);  // docs/architecture.md, "GCC 12 and coroutines"
        if (outcome == DispatchOutcome::ReceiverDropped) {
          log::debug(kTarget, "Receiver dropped, closing WS");
          close_in_background(c);
          co_return SessionEnd::End;
        }
      } else if (c->ws.got_text()) {
        const auto data = c->buffer.cdata();
        const std::string_view text(static_cast<const char*>(data.data()), data.size());
        dispatch_.observe_text(std::span<const uint8_t>(static_cast<const uint8_t*>(data.data()), data.size()));
        if (is_ping(text)) {
          auto [ec, n] = co_await c->ws.async_write(asio::buffer(kPong.data(), kPong.size()),
                                                   asio::as_tuple(asio::use_awaitable));
          (void)ec;  // a lost pong is the relay's problem to notice
          (void)n;
        }
      }
      start_read(c);
    }
  }

  // True for the relay's "Ping" text; logs the texts that need no answer.
  static bool is_ping(std::string_view text) {
    switch (ws::classify_text(text)) {
      case ws::TextKind::Ping:
        return true;
      case ws::TextKind::TooDeep:
        log::warn(kTarget, "L2 WS text message nested deeper than {} dropped", ws::kMaxTextDepth);
        return false;
      case ws::TextKind::NotJson:
        return false;  // not JSON: not worth a line
      case ws::TextKind::Status:
        log::debug(kTarget, "L2 WS status message: {}", text);
        return false;
      case ws::TextKind::Other:
        break;
    }
    log::debug(kTarget, "L2 WS unknown text message: {}", text);
    return false;
  }

  std::string symbol_;
  std::string url_;
  StopReceiver stop_;
  RelayDispatch dispatch_;
  bool luld_enabled_;
  Clock::duration reconnect_delay_;
  std::shared_ptr<Notifier> wake_ = std::make_shared<Notifier>();
  std::unique_ptr<ssl::context> tls_context_;
  // Read state of the current connection, shared by the coroutine and the
  // read handlers (both on the task's strand, never at once).
  bool stop_seen_ = false;
  bool held_ = false;  // the frame just read left a message in dispatch_
};

// The stream's handlers and the task's coroutine must never run at once.
bool is_strand(const asio::any_io_executor& ex) {
  return ex.target<asio::strand<asio::any_io_executor>>() != nullptr ||
         ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
}

}  // namespace

std::string url_for_log(std::string_view url) { return log::url_for_log(url); }

asio::awaitable<void> subscribe(std::string symbol, std::string url, StopReceiver stop, RelaySenders senders,
                                bool luld_enabled, Clock::duration reconnect_delay) {
  try {
    auto client = std::make_shared<Client>(std::move(symbol), std::move(url), std::move(stop), std::move(senders),
                                           luld_enabled, reconnect_delay);
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    if (is_strand(ex)) {
      co_await client->run();
    } else {
      co_await asio::co_spawn(asio::make_strand(ex), [client] { return client->run(); }, asio::use_awaitable);
    }
  } catch (...) {
    // Cancellation of the task, or an allocation failure: the task ends either way.
  }
}

}  // namespace kestrix::ws_client

