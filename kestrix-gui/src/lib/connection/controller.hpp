#pragma once
// Starting and stopping relay connections. A connection is one transport task,
// the five forwarders, the LULD task, six channels and two stop signals.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "app_state.hpp"
#include "relay_channels.hpp"
#include "shell.hpp"

namespace kestrix::gui {

// Stops whatever connection runs and starts one for `symbol` (non-empty,
// upper case) over the transport the settings choose; tells the page and
// retitles the main window. Whole runs are serialised by connect_lock.
boost::asio::awaitable<void> connect_inner(std::string symbol, std::shared_ptr<Shell> shell,
                                           std::shared_ptr<AppState> state);

class DepthTick;

// Where a connection's frames come from: a relay (feed health watches it) or a recording.
enum class FrameSource { Relay, Recording };

// The state a new connection (or replay) of `symbol` starts from: an empty
// book for it, fresh statistics, no company line, volume or VWAP, nothing
// to redraw. A replay's seek starts from it too.
boost::asio::awaitable<void> reset_for_symbol(AppState& state, const std::string& symbol);

// Emits connection-status: `connected`, the state's symbol and IBKR rows,
// and the protocol (none when not connected). The one place the event is built.
boost::asio::awaitable<void> emit_connection_status(Shell& shell, AppState& state, bool connected,
                                                    std::optional<std::string> protocol = std::nullopt);

// Tells the page that no connection runs (connection-status, connected
// false) and gives the main window its idle title.
boost::asio::awaitable<void> announce_disconnected(Shell& shell, AppState& state);

// Starts the receiving side of a connection (the five forwarders, feed
// health when live, the LULD task with its own stop signal) and stores their
// handles in `state`. Each task gets its own strand, or all share `strand`
// (a replay: one strand keeps its events in the recording's order). `tick`
// paces the depth forwarder (a LiveTick, or the replay's market-time ticks).
boost::asio::awaitable<void> start_connection_tasks(std::shared_ptr<Shell> shell, std::shared_ptr<AppState> state,
                                                    RelayReceivers receivers, StopReceiver stop, std::string symbol,
                                                    std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand,
                                                    std::shared_ptr<DepthTick> tick, FrameSource source);

// Stops the running connection, if any: the stop signal first, then each
// forwarder is cancelled and awaited in turn, then the LULD task. Clears
// connected, total_volume and vwap. Emits nothing.
boost::asio::awaitable<void> disconnect_inner(std::shared_ptr<AppState> state);

// Sends a recording-state event at every change of the recorder's state
// (a file opened or closed, a failure).
void watch_recording(const std::shared_ptr<AppState>& state, const std::shared_ptr<Shell>& shell);

// Start-up auto-connect: trims and upper-cases `symbol`; when something is
// left, starts connect_inner for it in the background and returns at once.
void start_auto_connect(const std::shared_ptr<AppState>& state, const std::shared_ptr<Shell>& shell,
                        std::string_view symbol);

// Symbol normalisation of connect and the auto-connect: white space removed
// at both ends, ASCII letters upper-cased.
std::string normalize_symbol(std::string_view symbol);

// The WebSocket URL: `remote` with the key appended as the api_key query
// parameter ("&" when remote already contains "?", else "?"), percent-encoded.
std::string websocket_url(const std::string& remote, const std::optional<std::string>& api_key);

// Percent-encodes a query value: RFC 3986 unreserved characters stay, every
// other byte becomes %XX.
std::string percent_encode(std::string_view value);

// The main window's title while a connection for `symbol` is live, and after
// a disconnect.
std::string live_title(std::string_view symbol);
std::string idle_title();

}  // namespace kestrix::gui
