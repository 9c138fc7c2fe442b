#pragma once
// QUIC side of the simulator (ngtcp2 + GnuTLS): TLS 1.3, ALPN "ombrel-l2",
// DATAGRAM frames enabled, one UDP socket for every connection.
//
// Per connection: the client's first bidirectional stream is the control
// stream; each line on it (without its line feed) goes to the session. Frames
// go out as datagrams when they fit one packet, else as unidirectional streams
// holding a 4-byte big-endian length and the frame. send_control("") (no
// bytes) ends the control stream (FIN) instead of writing.
//
// Events in the simulator's log, besides "open", "recv" and "close":
//   "open"   peer, sni (absent when the client sent none), alpn
//   "close"  how (as for WebSocket: "closed_by_client", "closed_by_server",
//            "dropped", "error"), by ("client", "server", "idle", "error"),
//            kind ("application" or "transport"), code, reason, error
//   "handshake_failed" (conn 0)  peer and the close details, for a client
//            that never got past the TLS handshake
//   "control_tail"  bytes after the last line feed when the control stream ends
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "link.hpp"

namespace kestrix::relaysim {

class QuicServer {
 public:
  // Binds and starts serving; throws on failure (bad address, port in use,
  // unreadable certificate or key).
  QuicServer(asio::io_context& io, SessionHost& host, const ServerOptions& options);
  ~QuicServer();
  QuicServer(const QuicServer&) = delete;
  QuicServer& operator=(const QuicServer&) = delete;

  uint16_t port() const;
  // Closes every connection (application code 0, reason "bye") and the socket.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrix::relaysim
