#pragma once
// The seam between the simulator's transports and its sessions.
//
// A transport (the WebSocket server in ws_server.cpp, the QUIC server in
// quic_server.cpp) accepts a client, wraps the connection in a Link and hands
// it to the SessionHost. The session (session.cpp: live market, scripted
// scenario or blast) then talks to the client only through the Link, so every
// mode works the same over both transports.
//
// Threading: the whole simulator runs on ONE io_context driven by ONE thread.
// Every Link member is called on that thread, and transports call deliver_*()
// on it too. Nothing here locks.
//
// What a transport must do:
//   - call SessionHost::accept(link) once the connection is up (WebSocket:
//     after the handshake; QUIC: after the TLS handshake, when the client's
//     control stream may start), which also logs the "open" event;
//   - feed what the client says into the link's inbox: deliver_text() for
//     every WebSocket text message or QUIC control line (without its line
//     feed), and log transport-specific events (ping/pong payloads, QUIC close
//     code and reason) with log_event();
//   - call deliver_closed() exactly once when the connection has ended, for
//     whatever reason (this logs the "close" event and wakes the session);
//   - implement the send operations below. They complete with false once the
//     connection is gone; they never throw.
//
// QUIC auth: the transport does not answer the auth line itself. The auth line
// arrives through deliver_text() like every other control line; the session
// answers it with send_control() (or deliberately never does).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

namespace kestrix::relaysim {

namespace asio = boost::asio;

// Borrowed bytes: they stay valid until the awaitable that took them completes.
using ByteView = std::span<const uint8_t>;

// ---------------------------------------------------------------------------
// EventLog: JSON lines, one object per event, flushed per line (event_log.cpp).
// Every line carries "t" (milliseconds since the simulator started, a float),
// "conn" (the connection number, 1-based, in accept order across both
// transports; 0 for simulator-wide events), "transport" ("ws", "wss", "quic"
// or "sim") and "event"; the event's own members follow.

class EventLog {
 public:
  EventLog() = default;
  // Opens `path` for writing (truncating); an empty path logs nothing.
  // Throws std::runtime_error when the file cannot be opened.
  explicit EventLog(const std::string& path);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  bool enabled() const { return file_ != nullptr; }
  void write(uint64_t conn, std::string_view transport, std::string_view event,
             nlohmann::json fields = nlohmann::json::object());
  // Milliseconds since the log was created.
  double now_ms() const;

 private:
  std::FILE* file_ = nullptr;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// ---------------------------------------------------------------------------
// Link: one accepted client connection, as the session sees it.

class Link {
 public:
  Link(asio::any_io_executor ex, EventLog& log, std::string transport)
      : log_(log), transport_(std::move(transport)), wake_(ex) {
    wake_.expires_at(std::chrono::steady_clock::time_point::max());
  }
  virtual ~Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // "ws", "wss" or "quic".
  std::string_view transport() const { return transport_; }
  bool is_quic() const { return transport_ == "quic"; }

  // --- Sending (session -> client) -----------------------------------------
  // One relay frame. WebSocket: one binary message. QUIC: one datagram when it
  // fits the peer's datagram limit, else one unidirectional stream holding the
  // 4-byte big-endian length and the frame.
  virtual asio::awaitable<bool> send_frame(ByteView frame) = 0;
  // One frame forced onto a unidirectional stream (QUIC); WebSocket: as send_frame.
  virtual asio::awaitable<bool> send_frame_on_stream(ByteView frame) { co_return co_await send_frame(frame); }
  // QUIC only: a unidirectional stream holding `declared_len` as the 4-byte
  // big-endian prefix, then exactly `body` (which may be shorter or longer than
  // declared, or empty), then the stream's end. WebSocket: returns false.
  virtual asio::awaitable<bool> send_stream_prefix(uint32_t /*declared_len*/, ByteView /*body*/) { co_return false; }
  // Arbitrary bytes as one WebSocket binary message / one QUIC datagram.
  virtual asio::awaitable<bool> send_raw(ByteView bytes) = 0;
  // WebSocket only: exact bytes written below the WebSocket layer (frames of
  // the test's own making, whole or in pieces), in one write. QUIC: returns false.
  virtual asio::awaitable<bool> send_wire(ByteView /*bytes*/) { co_return false; }
  // WebSocket only: one text message. QUIC: returns false.
  virtual asio::awaitable<bool> send_text(std::string /*text*/) { co_return false; }
  // WebSocket only: a ping frame with this payload. QUIC: returns false.
  virtual asio::awaitable<bool> send_ping(std::string /*payload*/) { co_return false; }
  // QUIC only: exact bytes on the control stream (the caller adds the line
  // feed). WebSocket: returns false.
  virtual asio::awaitable<bool> send_control(std::string /*bytes*/) { co_return false; }

  // Many frames follow back to back (blast): until drain(), the transport may
  // hold frames back to send them in bulk (WebSocket: several messages per
  // socket write).
  virtual void prefer_throughput() {}
  // Sends whatever prefer_throughput() held back, waits until it has been
  // handed to the operating system, and returns to sending at once.
  virtual asio::awaitable<void> drain() { co_return; }

  // Ends the connection cleanly: WebSocket close frame (normal closure) and
  // closing handshake; QUIC CONNECTION_CLOSE with application code 0 and the
  // reason "bye". Returns when the close has been sent.
  virtual asio::awaitable<void> close() = 0;
  // Ends the connection abruptly, without a goodbye: WebSocket: the TCP socket
  // is closed (reset) without a close frame; QUIC: the connection state is
  // discarded and nothing more is sent (the client notices by idle timeout or
  // by a stateless reset, whichever the transport does).
  virtual void drop() = 0;

  // --- Receiving (client -> session) ---------------------------------------
  // The next text message / control line, waiting at most `timeout`. Empty
  // when the timeout passed; `closed()` tells whether the connection ended.
  asio::awaitable<std::optional<std::string>> next_message(std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (inbox_.empty() && !closed_ && std::chrono::steady_clock::now() < deadline) {
      wake_.expires_at(deadline);
      boost::system::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (inbox_.empty()) co_return std::nullopt;
    std::string m = std::move(inbox_.front());
    inbox_.pop_front();
    co_return m;
  }
  // The next message if one is already waiting.
  std::optional<std::string> try_next_message() {
    if (inbox_.empty()) return std::nullopt;
    std::string m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }
  bool closed() const { return closed_; }

  // --- Called by the transport ----------------------------------------------
  void deliver_text(std::string text) {
    log_event("recv", {{"text", text}});
    inbox_.push_back(std::move(text));
    wake_.cancel();
  }
  void deliver_closed(nlohmann::json details = nlohmann::json::object()) {
    if (closed_) return;
    closed_ = true;
    log_event("close", std::move(details));
    wake_.cancel();
  }

  // Writes one event line for this connection.
  void log_event(std::string_view event, nlohmann::json fields = nlohmann::json::object()) {
    log_.write(id_, transport_, event, std::move(fields));
  }

  uint64_t id() const { return id_; }
  void set_id(uint64_t id) { id_ = id; }  // by SessionHost::accept

 private:
  EventLog& log_;
  std::string transport_;
  uint64_t id_ = 0;
  std::deque<std::string> inbox_;
  bool closed_ = false;
  asio::steady_timer wake_;
};

// ---------------------------------------------------------------------------
// SessionHost: where transports hand over accepted connections (session.cpp).

class SessionHost {
 public:
  virtual ~SessionHost() = default;
  // Numbers the link, logs its "open" event with `fields` (e.g. the request
  // path and query, the peer address) and starts its session on the link's
  // executor. The session holds the shared_ptr until it ends.
  virtual void accept(std::shared_ptr<Link> link, nlohmann::json fields = nlohmann::json::object()) = 0;
  // The API key the simulator expects (WebSocket: checked at the handshake,
  // a mismatch gets HTTP 401; QUIC: checked by the session on the auth line).
  // Empty: every key is accepted.
  virtual const std::string& api_key() const = 0;
  virtual EventLog& log() = 0;
};

// ---------------------------------------------------------------------------
// Server options shared by both transports.

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;       // 0 picks a free port
  std::string cert_file;   // PEM: leaf certificate followed by its chain
  std::string key_file;    // PEM private key
};

// The QUIC server (quic_server.hpp) offers:
//   class QuicServer {
//    public:
//     QuicServer(asio::io_context&, SessionHost&, const ServerOptions&);  // binds; throws on failure
//     uint16_t port() const;   // the bound UDP port
//     void stop();             // closes every connection and the socket
//   };
// TLS 1.3, ALPN "ombrel-l2", DATAGRAM frames enabled; the transport name of its
// links is "quic".

}  // namespace kestrix::relaysim
