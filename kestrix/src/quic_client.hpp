/*
 * Declares the coroutine for one relay connection, with the reconnect delay it uses by default;
 * its strings, stop receiver and senders are taken by value, so the coroutine frame owns them
 * across suspensions.
 */
#pragma once
// QUIC relay client: one task per relay connection.
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "relay_channels.hpp"
#include "runtime.hpp"

namespace kestrix::quic_client {

inline constexpr std::chrono::seconds kReconnectDelay{3};

boost::asio::awaitable<void> subscribe(std::string symbol, std::string quic_url,
                                       std::optional<std::string> api_key, StopReceiver stop,
                                       RelaySenders senders, bool luld_enabled,
                                       std::chrono::steady_clock::duration reconnect_delay = kReconnectDelay);

}  // namespace kestrix::quic_client
