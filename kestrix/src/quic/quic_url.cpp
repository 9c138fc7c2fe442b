// Relay URL parsing and name resolution of the QUIC client.
#include "quic_url.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "relay_url.hpp"

// A false report on coroutine frames (docs/architecture.md, "GCC 12 and coroutines").
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrix::quic_client {

namespace {

using udp = asio::ip::udp;

constexpr std::string_view kScheme = "quic://";

// Strict socket address: "a.b.c.d:port" or "[v6]:port", digits only in the
// port, no leading zeros in IPv4 parts beyond a single 0.
std::optional<udp::endpoint> parse_socket_address(std::string_view text) {
  auto digits_only = [](std::string_view s) {
    return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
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

// A QUIC URL has no user part, but one written in it anyway ("user:secret@")
// must not reach an error text, which is logged: everything up to the last '@'
// is left out, as the log form of a WebSocket URL leaves it out.
std::string_view without_user_part(std::string_view text) { return relay_url::without_userinfo(text); }

// The system resolver's own text for a failure, as getaddrinfo's caller reads
// it (gai_strerror, or the errno text for EAI_SYSTEM). Asio turns the resolver's
// codes into its own errors; each is turned back here. Asio folds EAI_NODATA
// and EAI_ADDRFAMILY into EAI_NONAME, so those read as EAI_NONAME's text.
std::string resolver_error_text(const error_code& ec) {
  if (ec.category() == asio::error::get_netdb_category()) {
    switch (ec.value()) {
      case asio::error::host_not_found: return gai_strerror(EAI_NONAME);
      case asio::error::host_not_found_try_again: return gai_strerror(EAI_AGAIN);
      case asio::error::no_recovery: return gai_strerror(EAI_FAIL);
      default: break;
    }
  } else if (ec.category() == asio::error::get_addrinfo_category()) {
    switch (ec.value()) {
      case asio::error::service_not_found: return gai_strerror(EAI_SERVICE);
      case asio::error::socket_type_not_supported: return gai_strerror(EAI_SOCKTYPE);
      default: break;
    }
  } else if (ec.category() == asio::error::get_system_category()) {
    if (ec == asio::error::address_family_not_supported) return gai_strerror(EAI_FAMILY);
    if (ec == asio::error::no_memory) return gai_strerror(EAI_MEMORY);
    if (ec == asio::error::invalid_argument) return gai_strerror(EAI_BADFLAGS);
  }
  return ec.message();
}

}  // namespace

Result<uint16_t> parse_port(std::string_view text) { return relay_url::parse_port(text); }

std::string endpoint_text(const udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

Result<QuicUrl> parse_url(std::string_view url) {
  QuicUrl out;
  if (!url.starts_with(kScheme)) return failure<QuicUrl>("QUIC URL must start with quic://");
  const std::string_view rest = url.substr(kScheme.size());
  if (auto ep = parse_socket_address(rest)) {
    out.address = *ep;
    out.host = ep->address().to_string();
    out.port = ep->port();
    return out;
  }
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) {
    return failure<QuicUrl>(fmt::format("QUIC URL must include port: {}", without_user_part(rest)));
  }
  const std::string_view host = rest.substr(0, colon);
  const std::string_view port_text = rest.substr(colon + 1);
  const Result<uint16_t> port = parse_port(port_text);
  if (!port) {
    return failure<QuicUrl>(fmt::format("Invalid port '{}': {}", without_user_part(port_text), port.error()));
  }
  out.host = std::string(host);
  out.port = *port;
  error_code ec;
  const auto addr = asio::ip::make_address(out.host, ec);
  if (!ec) out.address = udp::endpoint(addr, out.port);
  return out;
}

NameResolution::NameResolution(asio::any_io_executor ex, std::shared_ptr<Notifier> wake)
    : resolver_(std::move(ex)), wake_(std::move(wake)) {}

void NameResolution::start(const QuicUrl& url) {
  host_ = url.host;
  if (url.host.empty()) {
    // Asio would read an empty host as "this machine"; the system resolver
    // refuses it, and so does this client.
    finish(asio::error::host_not_found, {});
    return;
  }
  // No flags: every address the resolver has, in its order (Asio's default
  // would leave out the families this machine has no address of).
  resolver_.async_resolve(url.host, std::to_string(url.port), udp::resolver::flags(),
                          [self = shared_from_this()](const error_code& ec, const udp::resolver::results_type& r) {
                            self->finish(ec, r);
                          });
}

void NameResolution::cancel() {
  cancelled_ = true;
  resolver_.cancel();
}

void NameResolution::finish(const error_code& ec, const udp::resolver::results_type& results) {
  if (cancelled_ || done_) return;
  done_ = true;
  const std::string_view host = without_user_part(host_);
  if (ec) {
    result_ = failure<RelayAddress>(fmt::format("DNS resolution failed for '{}': {}", host, resolver_error_text(ec)));
  } else if (results.empty()) {
    result_ = failure<RelayAddress>(fmt::format("No addresses found for '{}'", host));
  } else {
    // The socket is IPv4 (bound to 0.0.0.0): the first IPv4 address, in the
    // resolver's order. Debian's standard hosts file lists "::1 localhost"
    // too, and the first address alone sent quic://localhost to [::1], which
    // the socket cannot reach, every 3 s forever.
    const auto v4 = std::find_if(results.begin(), results.end(),
                                 [](const auto& entry) { return entry.endpoint().address().is_v4(); });
    if (v4 != results.end()) {
      result_ = RelayAddress{v4->endpoint(), host_};
    } else {
      result_ = failure<RelayAddress>(fmt::format("No IPv4 address for '{}' (it resolves to {} only; the QUIC client "
                                                  "connects over IPv4)",
                                                  host, endpoint_text(results.begin()->endpoint())));
    }
  }
  wake_->notify();
}

asio::awaitable<Result<RelayAddress>> resolve_url(std::string url) {
  Result<QuicUrl> parsed = parse_url(url);
  if (!parsed) co_return failure<RelayAddress>(parsed.error());
  if (parsed->address) co_return RelayAddress{*parsed->address, std::move(parsed->host)};
  const auto executor = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Notifier>();
  auto resolution = std::make_shared<NameResolution>(executor, wake);
  resolution->start(*parsed);
  while (!resolution->done()) co_await wake->wait();
  co_return resolution->result();
}

}  // namespace kestrix::quic_client
