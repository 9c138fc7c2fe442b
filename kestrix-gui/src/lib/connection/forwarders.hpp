#pragma once
// The five tasks of a relay connection that turn channel items into AppState
// changes and page events. Each serves, in this order on every pass: its stop
// signal, its channel, and (depth only) its 100 ms emission tick. They serve
// either transport; the "ws_" in their names is historical and kept, because
// the rest of the documentation knows them by these names.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "depth_tick.hpp"
#include "relay_channels.hpp"
#include "runtime.hpp"
#include "shell.hpp"

namespace kestrix::gui {

// Applies depth operations to the shared book as they arrive and, at most
// once per tick and only when something changed, emits depth-update. `tick`
// paces it (depth_tick.hpp): live, a 100 ms wall-clock interval; in a replay,
// the recording's market time.
boost::asio::awaitable<void> ws_depth_background(std::shared_ptr<Shell> shell, std::shared_ptr<AppState> state,
                                                 Receiver<DepthUpdate> depth, StopReceiver stop,
                                                 std::shared_ptr<DepthTick> tick);

// One trade-update per trade; then the print goes to the connection's flow,
// classified against the best prices of the book as the depth forwarder last
// left it, and to the alert rules (at its market time, which `tick` tells:
// now live, the recorded arrival in a replay).
boost::asio::awaitable<void> ws_trades_background(std::shared_ptr<Shell> shell, std::shared_ptr<AppState> state,
                                                  Receiver<TradeUpdate> trades, StopReceiver stop,
                                                  std::shared_ptr<DepthTick> tick);

// Stores positive total volume and VWAP figures; emits nothing.
boost::asio::awaitable<void> ws_rtvolume_background(std::shared_ptr<AppState> state, Receiver<LuldUpdate> volume,
                                                    StopReceiver stop);

// Stores and emits company information; an item without information ends it.
boost::asio::awaitable<void> ws_info_background(std::shared_ptr<Shell> shell, std::shared_ptr<AppState> state,
                                                Receiver<std::optional<CompanyInfo>> info, StopReceiver stop);

// One depth-status per status text.
boost::asio::awaitable<void> ws_status_background(std::shared_ptr<Shell> shell, Receiver<std::string> status,
                                                  StopReceiver stop);

// The ladder of `book`, cut to `depth` levels a side: levels, best prices,
// spread and update count (the statistics and totals are left at their
// defaults). The depth forwarder and the exporter build their ladders with it.
DepthUpdatePayload ladder_of(const L2Book& book, std::size_t depth);

// Samples the order-flow statistics of the ladder in `p` (once per emitted
// ladder: the tracker's windows count ladders, not updates).
void sample_statistics(DepthUpdatePayload& p, MetricsTracker& metrics);

// The depth-update payload of the book, cut to `depth` levels a side, with
// the statistics sampled from the shown levels. Used by the depth forwarder
// on each emission; takes the locks of depth-independent fields one at a time.
boost::asio::awaitable<DepthUpdatePayload> build_depth_update(AppState& state);

}  // namespace kestrix::gui
