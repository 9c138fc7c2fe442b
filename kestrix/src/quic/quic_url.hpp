#pragma once
// Relay URLs of the QUIC client ("quic://host:port") and where they lead.
// Parsing is pure; a host name is resolved asynchronously by the system
// resolver on Asio's resolver thread, so the task's own thread never blocks.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "notifier.hpp"
#include "result.hpp"

namespace kestrix::quic_client {

// What a URL says: the host as the server name, the port, and the socket
// address straight away when the host is an IP address literal.
struct QuicUrl {
  std::string host;  // as written (an IPv6 literal without brackets); the server name, and what is resolved
  uint16_t port = 0;
  std::optional<boost::asio::ip::udp::endpoint> address;  // set when the host is an IP address literal
};
// The error is why the URL is unusable.
Result<QuicUrl> parse_url(std::string_view url);

// Where a relay URL leads: the socket address and the name its certificate
// must carry.
struct RelayAddress {
  boost::asio::ip::udp::endpoint endpoint;
  std::string server_name;
};

// One resolution of a URL's host name on the system resolver, which Asio runs
// on a thread of its own. The outcome lands on the executor given (the task's
// strand) and notifies `wake`. cancel() lets the resolution go at once: an
// outcome that comes later is dropped.
class NameResolution : public std::enable_shared_from_this<NameResolution> {
 public:
  NameResolution(boost::asio::any_io_executor ex, std::shared_ptr<Notifier> wake);
  NameResolution(const NameResolution&) = delete;
  NameResolution& operator=(const NameResolution&) = delete;

  // `url` has a host name (no address).
  void start(const QuicUrl& url);
  bool done() const { return done_; }
  // Meaningful once done().
  const Result<RelayAddress>& result() const { return result_; }
  void cancel();

 private:
  void finish(const boost::system::error_code& ec, const boost::asio::ip::udp::resolver::results_type& results);

  boost::asio::ip::udp::resolver resolver_;
  std::shared_ptr<Notifier> wake_;
  std::string host_;  // for the error texts
  Result<RelayAddress> result_;
  bool done_ = false;
  bool cancelled_ = false;
};

// "quic://host:port" to a socket address, resolving a host name without
// blocking the calling thread; the error is why the URL is unusable or the
// resolver's failure.
boost::asio::awaitable<Result<RelayAddress>> resolve_url(std::string url);

// Parses a port as a decimal number 0..65535 with an optional leading '+';
// the error text otherwise.
Result<uint16_t> parse_port(std::string_view text);

// "a.b.c.d:port" or "[v6]:port", as in log lines.
std::string endpoint_text(const boost::asio::ip::udp::endpoint& ep);

}  // namespace kestrix::quic_client
