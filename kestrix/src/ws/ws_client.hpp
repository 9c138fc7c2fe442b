#pragma once
// WebSocket relay client: one task per relay connection.
#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "relay_channels.hpp"
#include "runtime.hpp"

namespace kestrix::ws_client {

inline constexpr std::chrono::seconds kReconnectDelay{5};

// Connects to `url` (ws:// or wss://, the api_key query already appended),
// subscribes to `symbol` (and its LULD band when `luld_enabled`), and feeds the
// six channels until the stop signal is raised or the application stops
// reading. Reconnects after `reconnect_delay` on any loss. Never throws.
boost::asio::awaitable<void> subscribe(std::string symbol, std::string url, StopReceiver stop,
                                       RelaySenders senders, bool luld_enabled,
                                       std::chrono::steady_clock::duration reconnect_delay = kReconnectDelay);

// The URL as it may appear in a log line: without its user part and query.
std::string url_for_log(std::string_view url);

}  // namespace kestrix::ws_client
