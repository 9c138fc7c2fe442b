#pragma once
// The heatmap's data: while the page shows its liquidity heatmap, the depth
// forwarder sends one column per emission tick, the whole book aggregated by
// price (the ladder's level keys), not cut to the display depth.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "book.hpp"
#include "payloads.hpp"
#include "shell.hpp"

namespace kestrix::gui {

struct AppState;

inline constexpr std::string_view kHeatmapColumnEvent = "heatmap-column";

// Levels sent per side. The page keeps 30 minutes of columns at 10 a second
// (18,000 columns); at 200 levels a side and 8 bytes a level (32-bit key and
// size) the full history is 57.6 MB, inside the web process's 100 MB budget,
// while 200 levels still reach well past what a trader reads on a heatmap.
inline constexpr std::size_t kHeatmapLevelCap = 200;

// One column: parallel arrays, best price first on each side. Levels whose
// price is not a finite number cannot be placed on a price axis and are left
// out.
struct HeatmapColumnPayload {
  int64_t time = 0;  // milliseconds since the Unix epoch, when the column was taken
  std::optional<double> best_bid;
  std::optional<double> best_ask;
  std::vector<double> bid_prices;
  std::vector<int64_t> bid_sizes;
  std::vector<double> ask_prices;
  std::vector<int64_t> ask_sizes;
};

// The column of `book` now, at most `cap` levels a side.
HeatmapColumnPayload heatmap_column(const L2Book& book, std::size_t cap = kHeatmapLevelCap);

// Keys: "time", "best_bid", "best_ask", "bid_prices", "bid_sizes",
// "ask_prices", "ask_sizes".
Json to_json(const HeatmapColumnPayload& p);

// On a forwarder tick: when the page's heatmap view is on, takes a column of
// the shared book (under its lock) and emits heatmap-column; otherwise does
// nothing at all. The column's time is `time_ms` (a replay's market time)
// when given, else the wall clock.
boost::asio::awaitable<void> emit_heatmap_column(Shell& shell, AppState& state,
                                                 std::optional<int64_t> time_ms = std::nullopt);

}  // namespace kestrix::gui
