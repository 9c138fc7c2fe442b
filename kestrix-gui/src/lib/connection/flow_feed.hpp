#pragma once
// The traded flow on the backend's data path: the trade forwarder classifies
// each print against the best prices the depth forwarder last published and
// adds it to the connection's FlowEngine; the depth forwarder, on its 100 ms
// tick, sends flow-update while anything changed (the engine sits in
// AppState as a SharedFlow).
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "flow.hpp"
#include "shared_flow.hpp"
#include "payloads.hpp"
#include "shell.hpp"

namespace kestrix::gui {

struct AppState;

inline constexpr std::string_view kFlowUpdateEvent = "flow-update";

// Keys: "time", "reset", "sides", "cvd", "cvd_big", "big_size", "buy_volume",
// "sell_volume", "volume", "poc", "vah", "val", "profile" (parallel arrays
// "prices", "buy", "sell", "total"), "profile_more", "bar" (null, or
// "start_ms", "seconds", "delta", "total", "poc" and the cells as "prices",
// "bid", "ask", "total_at"), "bid_pull_stack" and "ask_pull_stack" (null
// while unchanged, or "prices" and "net", a net being null outside the
// window's first ladder).
Json to_json(const FlowUpdate& u);

// The flow's view of a ladder: its levels' prices and totals.
FlowLadder flow_ladder(const DepthUpdatePayload& ladder);

// On a depth-forwarder tick at `time_ms`: `ladder` is the depth-update just
// sent, or null when none was. Emits flow-update when anything changed.
void emit_flow_tick(Shell& shell, AppState& state, int64_t time_ms, const DepthUpdatePayload* ladder);

// Emits the flow as of now with "reset" set (a seek's view, a page that
// starts over).
void emit_flow_snapshot(Shell& shell, AppState& state, int64_t time_ms);

// A new session of `state`: nothing traded; the size filter from the
// preferences file.
void reset_flow(AppState& state);

}  // namespace kestrix::gui
