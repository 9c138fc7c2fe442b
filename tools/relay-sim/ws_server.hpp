#pragma once
// WebSocket side of the simulator (Boost.Beast): plain ws or TLS wss on the
// path /api/ws/l2. The api_key query parameter is checked at the handshake
// when the simulator expects a key (a mismatch gets HTTP 401); other paths get
// 404 and requests that are not WebSocket upgrades 400.
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "link.hpp"

namespace kestrix::relaysim {

class WsServer {
 public:
  // Binds and starts accepting; throws on failure (bad address, port in use,
  // unreadable certificate or key when `tls`).
  WsServer(asio::io_context& io, SessionHost& host, const ServerOptions& options, bool tls);
  ~WsServer();
  uint16_t port() const;
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The value of query parameter `name` in `query` ("a=1&api_key=x"), percent-decoded;
// empty when absent.
std::string query_param(std::string_view query, std::string_view name);

}  // namespace kestrix::relaysim
