#pragma once
// QUIC relay client: one task per relay connection. This is the relay protocol
// (auth, subscribe, frames) and the reconnect loop; beside it live the
// connection (quic_connection), its TLS session (quic_tls), relay URLs and
// name resolution (quic_url) and the library's counted heap (quic_alloc).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "relay_dispatch.hpp"
#include "result.hpp"
#include "runtime.hpp"

namespace kestrix::quic_client {

inline constexpr std::chrono::seconds kReconnectDelay{3};

// Longest auth reply line, without its line feed.
inline constexpr std::size_t kMaxReplyLine = 4096;
// Longest frame on a unidirectional stream.
inline constexpr uint32_t kMaxStreamFrame = 1'000'000;

// Runs until the stop signal is raised: connects, authenticates, subscribes and
// feeds the six channels; after any other end waits `reconnect_delay` and
// connects again. Must run on a strand (or a single-threaded context): the
// connection's I/O handlers share the task's executor. Never throws except
// for cancellation of the task itself.
boost::asio::awaitable<void> subscribe(std::string symbol, std::string quic_url,
                                       std::optional<std::string> api_key, StopReceiver stop,
                                       RelaySenders senders, bool luld_enabled,
                                       std::chrono::steady_clock::duration reconnect_delay = kReconnectDelay);

// One connection attempt and its receive loop. Success on a clean end (stop
// seen, or a depth/trade/rt-volume channel closed), else the error text.
boost::asio::awaitable<Result<void>> connect_and_run(const std::string& symbol, const std::string& quic_url,
                                                     const std::optional<std::string>& api_key, StopReceiver& stop,
                                                     RelayDispatch& dispatch, bool luld_enabled);

// Nothing when `bytes` is valid UTF-8, else the reason.
std::optional<std::string> utf8_error(std::string_view bytes);

// The control lines, each with its line feed.
std::string auth_line(const std::optional<std::string>& api_key);
std::string subscribe_line(std::string_view action, std::string_view symbol);

// Process-wide figures of the QUIC machinery, for benchmarks and diagnosis.
struct Counters {
  int64_t library_heap_bytes = 0;     // bytes the QUIC library holds now, all connections
  uint64_t peer_streams_ended = 0;    // relay streams this client finished with
  uint64_t peer_streams_closed = 0;   // of those, closed by the library itself
  uint64_t datagrams_dropped = 0;     // oldest datagrams dropped from a full buffer
};
Counters counters();

}  // namespace kestrix::quic_client
