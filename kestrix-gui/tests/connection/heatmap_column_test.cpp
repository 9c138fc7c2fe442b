// One heatmap column built from a book.
#include "backend_fixture.hpp"

namespace kestrix::gui::test {
namespace {

TEST(HeatmapColumn, CapEmptySidesAndPricesThatAreNotNumbers) {
  L2Book book("X");
  EXPECT_EQ(to_json(heatmap_column(book)).dump().substr(0, 8), R"({"time":)");
  const json empty = json::parse(to_json(heatmap_column(book)).dump());
  EXPECT_EQ(empty["best_bid"], nullptr);
  EXPECT_TRUE(empty["bid_prices"].empty());
  EXPECT_TRUE(empty["ask_sizes"].empty());

  book.apply_update({"A", std::numeric_limits<double>::quiet_NaN(), 5, 0, DepthSide::Ask, DepthOperation::Insert});
  book.apply_update({"A", 10.0, 5, 1, DepthSide::Ask, DepthOperation::Insert});
  book.apply_update({"B", 10.00004, 6, 2, DepthSide::Ask, DepthOperation::Insert});  // same level key as 10.0
  book.apply_update({"A", 10.5, 1, 3, DepthSide::Ask, DepthOperation::Insert});
  // A level carries the price of the entry the aggregation met first (10.0
  // or 10.00004): compared by level key.
  const auto keys = [](const std::vector<double>& prices) {
    std::vector<int64_t> out;
    for (double p : prices) out.push_back(level_key(p));
    return out;
  };
  const HeatmapColumnPayload c = heatmap_column(book, 1);
  EXPECT_EQ(keys(c.ask_prices), std::vector<int64_t>{100000});
  EXPECT_EQ(c.ask_sizes, std::vector<int64_t>{11});
  const HeatmapColumnPayload all = heatmap_column(book);
  EXPECT_EQ(keys(all.ask_prices), (std::vector<int64_t>{100000, 105000}));  // the NaN level has no place on the axis
  EXPECT_EQ(all.ask_sizes, (std::vector<int64_t>{11, 1}));
}

}  // namespace
}  // namespace kestrix::gui::test
