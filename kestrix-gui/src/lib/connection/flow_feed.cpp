/*
 * Carries the traded flow from the connection's FlowEngine to the page as `flow-update` events. A
 * depth tick hands the engine the time and, if one was sent, the ladder reduced to prices and
 * totals; the engine answers with an update or nothing. A snapshot always yields an event. The
 * engine is reached only inside `state.flow.with`, and the JSON is built from the returned value
 * after that call.
 */
#include "flow_feed.hpp"

#include "app_state.hpp"
#include "emit_event.hpp"
#include "prefs.hpp"

namespace kestrix::gui {

namespace {

Json price_or_null(const std::optional<double>& p) { return p ? Json(*p) : Json(nullptr); }

// `prices` and `net` are read by index, so a level without a net still pushes a null to keep the
// two aligned.
Json pull_stack_json(const std::optional<std::vector<PullStack>>& side) {
  if (!side) return Json(nullptr);
  Json prices = Json::array(), net = Json::array();
  for (const auto& ps : *side) {
    prices.push_back(ps.price);
    net.push_back(ps.net ? Json(*ps.net) : Json(nullptr));
  }
  Json out = Json::object();
  out["prices"] = std::move(prices);
  out["net"] = std::move(net);
  return out;
}

// One entry per cell goes into each of the four arrays, so index i describes the same price in all
// of them.
Json bar_json(const FootprintBarUpdate& b) {
  Json bar = Json::object();
  bar["start_ms"] = b.start_ms;
  bar["seconds"] = FlowEngine::kBarMs / 1000;
  bar["delta"] = b.delta;
  bar["total"] = b.total;
  bar["poc"] = price_or_null(b.poc);
  Json prices = Json::array(), bid = Json::array(), ask = Json::array(), total = Json::array();
  for (const auto& c : b.cells) {
    prices.push_back(c.price);
    bid.push_back(c.bid);
    ask.push_back(c.ask);
    total.push_back(c.total);
  }
  bar["prices"] = std::move(prices);
  bar["bid"] = std::move(bid);
  bar["ask"] = std::move(ask);
  bar["total_at"] = std::move(total);
  return bar;
}

}  // namespace

Json to_json(const FlowUpdate& u) {
  Json out = Json::object();
  out["time"] = u.time_ms;
  out["reset"] = u.reset;
  out["sides"] = u.sides;
  out["cvd"] = u.cvd;
  out["cvd_big"] = u.cvd_big;
  out["big_size"] = u.big_size ? Json(*u.big_size) : Json(nullptr);
  out["buy_volume"] = u.buy_volume;
  out["sell_volume"] = u.sell_volume;
  out["volume"] = u.volume;
  // The three prices share one optional: they are all present or all null.
  out["poc"] = u.value_area ? Json(u.value_area->poc) : Json(nullptr);
  out["vah"] = u.value_area ? Json(u.value_area->vah) : Json(nullptr);
  out["val"] = u.value_area ? Json(u.value_area->val) : Json(nullptr);
  {
    Json prices = Json::array(), buy = Json::array(), sell = Json::array(), total = Json::array();
    for (const auto& l : u.profile) {
      prices.push_back(l.price);
      buy.push_back(l.buy);
      sell.push_back(l.sell);
      total.push_back(l.total);
    }
    Json profile = Json::object();
    profile["prices"] = std::move(prices);
    profile["buy"] = std::move(buy);
    profile["sell"] = std::move(sell);
    profile["total"] = std::move(total);
    out["profile"] = std::move(profile);
  }
  out["profile_more"] = u.profile_more;
  out["bar"] = u.bar ? bar_json(*u.bar) : Json(nullptr);
  // A snapshot's finished bars, oldest first: a seek's footprint shows the
  // bars before the current one too.
  if (u.reset) {
    // The `bars` key exists only in updates with `reset` set; other updates omit it instead of
    // sending null.
    Json bars = Json::array();
    for (const auto& b : u.past_bars) bars.push_back(bar_json(b));
    out["bars"] = std::move(bars);
  }
  out["bid_pull_stack"] = pull_stack_json(u.bid_pull_stack);
  out["ask_pull_stack"] = pull_stack_json(u.ask_pull_stack);
  return out;
}

// Keeps the ladder's level order on both sides and drops everything but price and total size.
FlowLadder flow_ladder(const DepthUpdatePayload& ladder) {
  FlowLadder out;
  out.bids.reserve(ladder.bids.size());
  out.asks.reserve(ladder.asks.size());
  for (const auto& l : ladder.bids) out.bids.emplace_back(l.price, l.total_size);
  for (const auto& l : ladder.asks) out.asks.emplace_back(l.price, l.total_size);
  return out;
}

void emit_flow_tick(Shell& shell, AppState& state, int64_t time_ms, const DepthUpdatePayload* ladder) {
  std::optional<FlowLadder> levels;
  // No ladder reaches the engine as a null pointer, which is distinct from a ladder with no
  // levels.
  if (ladder) levels = flow_ladder(*ladder);
  std::optional<FlowUpdate> update =
      state.flow.with([&](FlowEngine& e) { return e.tick(time_ms, levels ? &*levels : nullptr); });
  // An empty result emits nothing, so a quiet tick costs no event.
  if (update) emit_event(shell, kFlowUpdateEvent, [&] { return to_json(*update); });
}

void emit_flow_snapshot(Shell& shell, AppState& state, int64_t time_ms) {
  const FlowUpdate update = state.flow.with([&](FlowEngine& e) { return e.snapshot(time_ms); });
  emit_event(shell, kFlowUpdateEvent, [&] { return to_json(update); });
}

void reset_flow(AppState& state) {
  // The preferences are loaded before entering the engine, keeping file work out of the callback.
  // They are read anew on each reset, so a changed size filter is picked up here.
  const GuiPrefs prefs = load_prefs();
  state.flow.with([&](FlowEngine& e) {
    e.reset();
    e.set_size_filter(prefs.cvd_min_size, prefs.big_print_size);
  });
}

}  // namespace kestrix::gui
