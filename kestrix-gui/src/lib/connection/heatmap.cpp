/*
 * Turns the order book into one heatmap column and sends it to the page. The emitter copies the
 * levels out while it holds the book's lock and builds the JSON only after letting go, so the book
 * is held up for the copy alone. Bids and asks take the same path through one helper.
 */
#include "heatmap.hpp"

#include <chrono>
#include <cmath>

#include "app_state.hpp"
#include "emit_event.hpp"

namespace kestrix::gui {

namespace {

void take_side(const L2Book& book, DepthSide side, std::size_t cap, std::vector<double>& prices,
               std::vector<int64_t>& sizes) {
  // The ladder's own levels, so that a level here is exactly a level of
  // depth-update (same keys, same totals, same order), without venue lists.
  std::vector<double> level_prices;
  std::vector<int64_t> level_sizes;
  book.level_totals(side, cap, level_prices, level_sizes);
  prices.reserve(level_prices.size());
  sizes.reserve(level_sizes.size());
  for (std::size_t i = 0; i < level_prices.size(); ++i) {
    // Price and size are skipped together, which keeps the two arrays parallel. The cap was
    // applied before this test, so a full side of 200 levels with 3 such prices comes out as 197.
    if (!std::isfinite(level_prices[i])) continue;
    prices.push_back(level_prices[i]);
    sizes.push_back(level_sizes[i]);
  }
}

}  // namespace

HeatmapColumnPayload heatmap_column(const L2Book& book, std::size_t cap) {
  HeatmapColumnPayload p;
  p.time = std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  p.best_bid = book.best_bid();
  p.best_ask = book.best_ask();
  take_side(book, DepthSide::Bid, cap, p.bid_prices, p.bid_sizes);
  take_side(book, DepthSide::Ask, cap, p.ask_prices, p.ask_sizes);
  return p;
}

Json to_json(const HeatmapColumnPayload& p) {
  Json out = Json::object();
  out["time"] = p.time;
  out["best_bid"] = p.best_bid ? Json(*p.best_bid) : Json(nullptr);
  out["best_ask"] = p.best_ask ? Json(*p.best_ask) : Json(nullptr);
  out["bid_prices"] = p.bid_prices;
  out["bid_sizes"] = p.bid_sizes;
  out["ask_prices"] = p.ask_prices;
  out["ask_sizes"] = p.ask_sizes;
  return out;
}

boost::asio::awaitable<void> emit_heatmap_column(Shell& shell, AppState& state, std::optional<int64_t> time_ms) {
  // Tested before the lock, so a hidden heatmap never makes the book's other users wait.
  if (!state.heatmap_enabled.load(std::memory_order_relaxed)) co_return;
  HeatmapColumnPayload column;
  {
    auto book = co_await state.book.lock();
    column = heatmap_column(*book);
  }
  if (time_ms) column.time = *time_ms;
  emit_event(shell, kHeatmapColumnEvent, [&] { return to_json(column); });
}

}  // namespace kestrix::gui
