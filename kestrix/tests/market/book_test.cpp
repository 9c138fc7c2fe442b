#include "book.hpp"

#include "log.hpp"

#include <gtest/gtest.h>

#include <map>

#include <cmath>
#include <limits>
#include <random>
#include <thread>

namespace kestrix {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

DepthUpdate upd(DepthSide side, DepthOperation op, int32_t pos, std::string venue, double price, int64_t size) {
  return DepthUpdate{std::move(venue), price, size, pos, side, op};
}
DepthUpdate bid(int32_t pos, std::string venue, double price, int64_t size,
                DepthOperation op = DepthOperation::Insert) {
  return upd(DepthSide::Bid, op, pos, std::move(venue), price, size);
}
DepthUpdate ask(int32_t pos, std::string venue, double price, int64_t size,
                DepthOperation op = DepthOperation::Insert) {
  return upd(DepthSide::Ask, op, pos, std::move(venue), price, size);
}

std::vector<double> prices(const std::vector<AggregatedLevel>& levels) {
  std::vector<double> out;
  for (const auto& l : levels) out.push_back(l.price);
  return out;
}

TEST(L2Book, NewBookIsEmpty) {
  const auto before = L2Book::Clock::now();
  L2Book book("ABAT");
  const auto after = L2Book::Clock::now();
  EXPECT_EQ(book.symbol, "ABAT");
  EXPECT_TRUE(book.bids.empty());
  EXPECT_TRUE(book.asks.empty());
  EXPECT_EQ(book.update_count, 0u);
  // The update clock trails the precise one by at most a kernel tick.
  EXPECT_GT(book.last_update, before - std::chrono::milliseconds(50));
  EXPECT_LE(book.last_update, after);
  EXPECT_FALSE(book.best_bid());
  EXPECT_FALSE(book.best_ask());
  EXPECT_TRUE(L2Book::aggregate(book.bids, 10, SortOrder::Descending).empty());
}

TEST(L2Book, InsertReplacesInPlaceWithoutShifting) {
  L2Book book("X");
  book.apply_update(bid(3, "ARCA", 10.0, 100));
  book.apply_update(bid(4, "NSDQ", 9.99, 200));
  book.apply_update(bid(3, "EDGX", 10.01, 300));
  ASSERT_EQ(book.bids.size(), 2u);
  EXPECT_EQ(book.bids.at(3), (BookEntry{"EDGX", 10.01, 300}));
  EXPECT_EQ(book.bids.at(4), (BookEntry{"NSDQ", 9.99, 200}));
  EXPECT_TRUE(book.asks.empty());
  EXPECT_EQ(book.update_count, 3u);
}

TEST(L2Book, UpdateAndDeleteRules) {
  struct Case {
    const char* name;
    std::vector<DepthUpdate> updates;
    L2Book::Side bids;
    L2Book::Side asks;
  };
  const std::vector<Case> cases = {
      {"update at empty position creates the entry",
       {bid(7, "A", 5.0, 10, DepthOperation::Update)},
       {{7, {"A", 5.0, 10}}},
       {}},
      {"update with size 0 removes",
       {bid(1, "A", 5.0, 10), bid(1, "B", 6.0, 0, DepthOperation::Update)},
       {},
       {}},
      {"insert with size 0 removes",
       {ask(1, "A", 5.0, 10), ask(1, "A", 5.0, 0)},
       {},
       {}},
      {"delete ignores price, venue and size",
       {ask(2, "A", 5.0, 10), ask(2, "Z", 99.0, 77, DepthOperation::Delete)},
       {},
       {}},
      {"delete at an empty position changes nothing",
       {bid(1, "A", 5.0, 10), bid(9, "A", 5.0, 10, DepthOperation::Delete)},
       {{1, {"A", 5.0, 10}}},
       {}},
      {"sides are independent",
       {bid(1, "A", 5.0, 10), ask(1, "B", 5.1, 20), bid(1, "", 0, 0, DepthOperation::Delete)},
       {},
       {{1, {"B", 5.1, 20}}}},
      {"negative sizes are stored",
       {bid(-5, "", 1.0, -3)},
       {{-5, {"", 1.0, -3}}},
       {}},
  };
  for (const auto& c : cases) {
    L2Book book;
    for (const auto& u : c.updates) book.apply_update(u);
    EXPECT_EQ(book.bids, c.bids) << c.name;
    EXPECT_EQ(book.asks, c.asks) << c.name;
    EXPECT_EQ(book.update_count, c.updates.size()) << c.name;
  }
}

TEST(L2Book, EveryUpdateMovesLastUpdate) {
  L2Book book;
  const auto created = book.last_update;
  std::this_thread::sleep_for(std::chrono::milliseconds(25));  // more than a kernel tick
  book.apply_update(bid(1, "A", 1.0, 1, DepthOperation::Delete));  // nothing to remove
  EXPECT_GT(book.last_update, created);
}

TEST(L2Book, ReplacingKeepsLongVenueBuffer) {
  L2Book book;
  const std::string long_name(100, 'v');
  book.apply_update(bid(1, long_name, 1.0, 1));
  const char* buffer = book.bids.at(1).exchange.data();
  book.apply_update(bid(1, std::string(90, 'w'), 2.0, 2));
  EXPECT_EQ(book.bids.at(1).exchange.data(), buffer);
  EXPECT_EQ(book.bids.at(1).exchange, std::string(90, 'w'));
}

// A relay that sends ever new positions: the side stops growing at its cap,
// while entries already held are still replaced and removed, and one WARN line
// per book tells why.
TEST(L2Book, SideStopsGrowingAtItsCap) {
  std::vector<std::string> warnings;
  const int id = log::add_observer([&](log::Level level, std::string_view target, std::string_view message) {
    if (level == log::Level::Warn) warnings.push_back(std::string(target) + ": " + std::string(message));
  });
  constexpr auto kCap = static_cast<int32_t>(L2Book::kMaxSideEntries);
  L2Book book("ABAT");
  for (int32_t pos = 0; pos < kCap; ++pos) book.apply_update(bid(pos, "V", 10.0, 1));
  ASSERT_EQ(book.bids.size(), L2Book::kMaxSideEntries);
  EXPECT_TRUE(warnings.empty());

  book.apply_update(bid(kCap, "NEW", 11.0, 5));                          // a new position: dropped
  book.apply_update(bid(-1, "NEW", 11.0, 5, DepthOperation::Update));    // so is an update creating one
  book.apply_update(bid(7, "REPL", 12.0, 9));                            // replacing a held one goes on
  EXPECT_EQ(book.bids.size(), L2Book::kMaxSideEntries);
  EXPECT_FALSE(book.bids.contains(kCap));
  EXPECT_FALSE(book.bids.contains(-1));
  EXPECT_EQ(book.bids.at(7), (BookEntry{"REPL", 12.0, 9}));
  EXPECT_EQ(book.best_bid(), 12.0);
  book.apply_update(bid(3, "", 0, 0, DepthOperation::Delete));           // removing makes room
  book.apply_update(bid(kCap + 1, "NEW", 11.0, 5));
  EXPECT_TRUE(book.bids.contains(kCap + 1));
  book.apply_update(bid(kCap + 2, "NEW", 11.0, 5));                      // full again
  EXPECT_FALSE(book.bids.contains(kCap + 2));
  book.apply_update(ask(kCap + 2, "A", 13.0, 5));                        // the other side has its own room
  EXPECT_EQ(book.asks.size(), 1u);

  EXPECT_EQ(book.update_count, static_cast<uint64_t>(kCap) + 7);  // every update counts, dropped or not
  EXPECT_EQ(book.dropped_updates, 3u);
  EXPECT_EQ(warnings, std::vector<std::string>{"kestrix::book: L2 book for ABAT: bid side holds 100000 entries, "
                                               "updates for new positions dropped"});

  // A new book (the next connection) warns again, once.
  L2Book next("MSFT");
  for (int32_t pos = 0; pos <= kCap + 10; ++pos) next.apply_update(ask(pos, "V", 10.0, 1));
  EXPECT_EQ(next.asks.size(), L2Book::kMaxSideEntries);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1], "kestrix::book: L2 book for MSFT: ask side holds 100000 entries, "
                         "updates for new positions dropped");
  log::remove_observer(id);
}

TEST(LevelKey, RoundsHalfAwayFromZeroAndSaturates) {
  struct Case {
    double price;
    int64_t key;
  };
  const Case cases[] = {
      {10.00001, 100000}, {10.00004, 100000}, {10.0, 100000},   {10.0001, 100001},
      {0.00005, 1},       {-0.00005, -1},     {0.000049, 0},    {-10.00006, -100001},
      {0.0, 0},           {-0.0, 0},          {kNaN, 0},        {-kNaN, 0},
      {kInf, kMax},       {-kInf, kMin},      {1e300, kMax},    {-1e300, kMin},
      {922337203685477.5807, 9223372036854775807}, {-922337203685477.5808, kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(level_key(c.price), c.key) << c.price;
}

TEST(SaturatingAdd, StaysInRange) {
  EXPECT_EQ(saturating_add(1, 2), 3);
  EXPECT_EQ(saturating_add(kMax, 1), kMax);
  EXPECT_EQ(saturating_add(kMin, -1), kMin);
  EXPECT_EQ(saturating_add(kMax, kMin), -1);
}

TEST(Aggregate, GroupsToFourDecimalsShowingFirstSeenPrice) {
  L2Book book;
  book.apply_update(bid(1, "A", 10.00001, 10));
  book.apply_update(bid(2, "B", 10.00004, 20));
  book.apply_update(bid(3, "C", 10.0001, 30));
  const auto levels = L2Book::aggregate(book.bids, 10, SortOrder::Descending);
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0].price, 10.0001);
  EXPECT_EQ(levels[0].total_size, 30);
  EXPECT_EQ(levels[1].total_size, 30);
  // The shared level shows the price of whichever entry the map visits first.
  double first_seen = 0;
  for (const auto& [pos, e] : book.bids) {
    if (e.price < 10.00005) {
      first_seen = e.price;
      break;
    }
  }
  EXPECT_EQ(levels[1].price, first_seen);
}

TEST(Aggregate, VenuesLargestFirstTiesInVisitingOrder) {
  L2Book book;
  book.apply_update(ask(1, "A", 5.0, 100));
  book.apply_update(ask(2, "B", 5.0, 300));
  book.apply_update(ask(3, "C", 5.0, 100));
  std::vector<std::pair<std::string, int64_t>> expected = {{"B", 300}};
  for (const auto& [pos, e] : book.asks) {
    if (e.size == 100) expected.emplace_back(e.exchange, e.size);
  }
  const auto levels = L2Book::aggregate(book.asks, 10, SortOrder::Ascending);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].total_size, 500);
  EXPECT_EQ(levels[0].exchanges, expected);
}

TEST(Aggregate, DepthCutsBestFirst) {
  L2Book book;
  for (int i = 0; i < 12; ++i) {
    book.apply_update(bid(i, "V", 100.0 + i, 1));
    book.apply_update(ask(i, "V", 200.0 + i, 1));
  }
  EXPECT_EQ(prices(L2Book::aggregate(book.bids, 10, SortOrder::Descending)),
            (std::vector<double>{111, 110, 109, 108, 107, 106, 105, 104, 103, 102}));
  EXPECT_EQ(prices(L2Book::aggregate(book.asks, 3, SortOrder::Ascending)), (std::vector<double>{200, 201, 202}));
  EXPECT_TRUE(L2Book::aggregate(book.bids, 0, SortOrder::Descending).empty());
  EXPECT_EQ(L2Book::aggregate(book.bids, std::numeric_limits<std::size_t>::max(), SortOrder::Descending).size(),
            12u);
}

TEST(Aggregate, LadderStopsAtTheLevelCapWhateverTheDepth) {
  constexpr int kLevels = static_cast<int>(L2Book::kMaxLadderLevels) + 500;
  L2Book book("ABAT");
  for (int i = 0; i < kLevels; ++i) {
    book.apply_update(bid(i, "V", 1.0 + i * 0.01, 1));
    book.apply_update(ask(i, "V", 1.0 + i * 0.01, 1));
  }
  for (const std::size_t depth : {L2Book::kMaxLadderLevels, L2Book::kMaxLadderLevels + 1,
                                  std::numeric_limits<std::size_t>::max()}) {
    SCOPED_TRACE(depth);
    const auto bids = L2Book::aggregate(book.bids, depth, SortOrder::Descending);
    const auto asks = L2Book::aggregate(book.asks, depth, SortOrder::Ascending);
    ASSERT_EQ(bids.size(), L2Book::kMaxLadderLevels);
    ASSERT_EQ(asks.size(), L2Book::kMaxLadderLevels);
    EXPECT_DOUBLE_EQ(bids.front().price, 1.0 + (kLevels - 1) * 0.01);  // still the best first
    EXPECT_DOUBLE_EQ(bids.back().price, 1.0 + (kLevels - 1000) * 0.01);
    EXPECT_DOUBLE_EQ(asks.front().price, 1.0);
    EXPECT_DOUBLE_EQ(asks.back().price, 1.0 + 999 * 0.01);
  }
  EXPECT_EQ(L2Book::aggregate(book.bids, 999, SortOrder::Descending).size(), 999u);
}

TEST(Aggregate, NaNLevelsGoLastInBothDirectionsAndBestPricesSkipThem) {
  L2Book book;
  book.apply_update(bid(1, "N", kNaN, 5));
  book.apply_update(bid(2, "A", 2.0, 1));
  book.apply_update(bid(3, "B", 3.0, 1));
  book.apply_update(ask(1, "N", kNaN, 5));
  book.apply_update(ask(2, "A", 2.0, 1));
  book.apply_update(ask(3, "B", 3.0, 1));
  const auto bids = L2Book::aggregate(book.bids, 10, SortOrder::Descending);
  const auto asks = L2Book::aggregate(book.asks, 10, SortOrder::Ascending);
  ASSERT_EQ(bids.size(), 3u);
  ASSERT_EQ(asks.size(), 3u);
  EXPECT_EQ(bids[0].price, 3.0);
  EXPECT_EQ(bids[1].price, 2.0);
  EXPECT_TRUE(std::isnan(bids[2].price));
  EXPECT_EQ(asks[0].price, 2.0);
  EXPECT_EQ(asks[1].price, 3.0);
  EXPECT_TRUE(std::isnan(asks[2].price));
  EXPECT_EQ(book.best_bid(), 3.0);
  EXPECT_EQ(book.best_ask(), 2.0);

  L2Book only_nan;
  only_nan.apply_update(bid(1, "N", kNaN, 5));
  EXPECT_FALSE(only_nan.best_bid());
  EXPECT_EQ(L2Book::aggregate(only_nan.bids, 1, SortOrder::Descending).size(), 1u);
}

TEST(Aggregate, NaNSharesLevelZeroAndHugeSizesSaturate) {
  L2Book book;
  book.apply_update(bid(1, "N", kNaN, kMax));
  book.apply_update(bid(2, "Z", 0.00001, kMax));
  book.apply_update(bid(3, "I", kInf, 1));
  book.apply_update(bid(4, "J", 1e300, 1));
  const auto levels = L2Book::aggregate(book.bids, 10, SortOrder::Descending);
  ASSERT_EQ(levels.size(), 2u);  // {inf, 1e300} share the top key; {NaN, 0.00001} share key 0
  EXPECT_EQ(levels[0].total_size, 2);
  EXPECT_EQ(levels[1].total_size, kMax);
  EXPECT_EQ(levels[1].exchanges.size(), 2u);
}

TEST(Aggregate, EmptySide) {
  L2Book book;
  book.apply_update(bid(1, "A", 1.0, 1));
  EXPECT_TRUE(L2Book::aggregate(book.asks, 10, SortOrder::Ascending).empty());
  EXPECT_FALSE(book.best_ask());
}

// Straightforward reading of the aggregation rules, to compare against.
// The algorithm step by step, visiting `side` in its own order (a hash map's,
// or a std::map's: position order).
template <class Entries>
std::vector<AggregatedLevel> reference_aggregate(const Entries& side, std::size_t depth, SortOrder order) {
  std::vector<std::pair<int64_t, AggregatedLevel>> levels;
  for (const auto& [pos, e] : side) {
    const int64_t key = level_key(e.price);
    auto it = std::find_if(levels.begin(), levels.end(), [&](const auto& l) { return l.first == key; });
    if (it == levels.end()) {
      levels.push_back({key, AggregatedLevel{e.price, 0, {}}});
      it = levels.end() - 1;
    }
    it->second.total_size = saturating_add(it->second.total_size, e.size);
    it->second.exchanges.emplace_back(e.exchange, e.size);
  }
  std::vector<AggregatedLevel> out;
  for (auto& [key, l] : levels) {
    std::stable_sort(l.exchanges.begin(), l.exchanges.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    out.push_back(std::move(l));
  }
  std::stable_sort(out.begin(), out.end(), [&](const AggregatedLevel& a, const AggregatedLevel& b) {
    if (std::isnan(a.price) || std::isnan(b.price)) return !std::isnan(a.price) && std::isnan(b.price);
    return order == SortOrder::Descending ? a.price > b.price : a.price < b.price;
  });
  if (out.size() > depth) out.resize(depth);
  return out;
}

bool same_levels(const std::vector<AggregatedLevel>& a, const std::vector<AggregatedLevel>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const bool price_same = (std::isnan(a[i].price) && std::isnan(b[i].price)) || a[i].price == b[i].price;
    if (!price_same || a[i].total_size != b[i].total_size || a[i].exchanges != b[i].exchanges) return false;
  }
  return true;
}

TEST(Aggregate, MatchesReferenceOnRandomBooks) {
  std::mt19937_64 rng(12345);
  const char* venues[] = {"ARCA", "NSDQ", "EDGX", "BATS", "IEX", "", "a-very-long-market-maker-name"};
  for (int round = 0; round < 200; ++round) {
    L2Book book;
    const int n = 1 + static_cast<int>(rng() % 300);
    for (int i = 0; i < n; ++i) {
      const auto r = rng() % 100;
      // Prices on a coarse grid, sub-tick jitter, halves and the odd NaN.
      double price = 10.0 + static_cast<double>(rng() % 40) * 0.0001;
      if (r < 20) price += 0.00004;
      if (r >= 20 && r < 25) price += 0.00005;
      if (r == 99) price = kNaN;
      const int64_t size = static_cast<int64_t>(rng() % 5) * 100 - (r == 98 ? 1000 : 0);
      const auto side = rng() % 2 ? DepthSide::Bid : DepthSide::Ask;
      const auto op = rng() % 10 == 0 ? DepthOperation::Delete : DepthOperation::Insert;
      book.apply_update(upd(side, op, static_cast<int32_t>(rng() % 400) - 50, venues[rng() % 7], price, size));
    }
    for (std::size_t depth : {std::size_t{0}, std::size_t{1}, std::size_t{10}, std::size_t{50}}) {
      EXPECT_TRUE(same_levels(L2Book::aggregate(book.bids, depth, SortOrder::Descending),
                              reference_aggregate(book.bids, depth, SortOrder::Descending)))
          << "round " << round << " depth " << depth;
      EXPECT_TRUE(same_levels(L2Book::aggregate(book.asks, depth, SortOrder::Ascending),
                              reference_aggregate(book.asks, depth, SortOrder::Ascending)))
          << "round " << round << " depth " << depth;
    }
  }
}

// ---- the ladder from the level index ----

TEST(BookLadder, MatchesTheReferenceInPositionOrderWhileEntriesComeMoveAndGo) {
  // Entries move between levels (a price change at one position), leave,
  // come back; prices share keys below the tick, NaN shares key 0 with a zero
  // price. After every few updates the index-read ladder and best prices
  // equal the step-by-step algorithm visiting positions in order, for the
  // book, its copy, and a book filled around apply_update and rebuilt.
  std::mt19937_64 rng(99);
  const char* venues[] = {"ARCA", "NSDQ", "EDGX", "BATS", ""};
  for (int round = 0; round < 40; ++round) {
    L2Book book;
    const int n = 50 + static_cast<int>(rng() % 2000);
    for (int i = 0; i < n; ++i) {
      const auto r = rng() % 100;
      double price = 10.0 + static_cast<double>(rng() % 60) * 0.0001;
      if (r < 20) price += 0.00004;
      if (r == 97) price = 0.0;
      if (r == 98) price = kNaN;
      const int64_t size = static_cast<int64_t>(rng() % 5) * 100 - (r == 96 ? 1000 : 0);
      const auto side = rng() % 2 ? DepthSide::Bid : DepthSide::Ask;
      const auto op = rng() % 8 == 0 ? DepthOperation::Delete : DepthOperation::Update;
      book.apply_update(upd(side, op, static_cast<int32_t>(rng() % 120), venues[rng() % 5], price, size));
      if (i % 37 != 0 && i != n - 1) continue;
      L2Book copy = book;
      L2Book filled;
      filled.bids = book.bids;
      filled.asks = book.asks;
      filled.rebuild_levels();
      for (const L2Book* b : {&book, &copy, &filled}) {
        const std::map<int32_t, BookEntry> bids(b->bids.begin(), b->bids.end());
        const std::map<int32_t, BookEntry> asks(b->asks.begin(), b->asks.end());
        for (std::size_t depth : {std::size_t{0}, std::size_t{1}, std::size_t{10}, std::size_t{50}}) {
          ASSERT_TRUE(same_levels(b->ladder(DepthSide::Bid, depth), reference_aggregate(bids, depth, SortOrder::Descending)))
              << "round " << round << " update " << i << " depth " << depth;
          ASSERT_TRUE(same_levels(b->ladder(DepthSide::Ask, depth), reference_aggregate(asks, depth, SortOrder::Ascending)))
              << "round " << round << " update " << i << " depth " << depth;
        }
        std::optional<double> best_bid, best_ask;
        for (const auto& [pos, e] : bids)
          if (!std::isnan(e.price) && (!best_bid || e.price > *best_bid)) best_bid = e.price;
        for (const auto& [pos, e] : asks)
          if (!std::isnan(e.price) && (!best_ask || e.price < *best_ask)) best_ask = e.price;
        for (const DepthSide side : {DepthSide::Bid, DepthSide::Ask}) {
          std::vector<double> prices;
          std::vector<int64_t> totals;
          b->level_totals(side, 50, prices, totals);
          const auto ladder = b->ladder(side, 50);
          ASSERT_EQ(prices.size(), ladder.size());
          for (std::size_t k = 0; k < ladder.size(); ++k) {
            ASSERT_TRUE(prices[k] == ladder[k].price || (std::isnan(prices[k]) && std::isnan(ladder[k].price)));
            ASSERT_EQ(totals[k], ladder[k].total_size);
          }
        }
        ASSERT_EQ(b->best_bid(), best_bid) << "round " << round << " update " << i;
        ASSERT_EQ(b->best_ask(), best_ask) << "round " << round << " update " << i;
      }
    }
  }
}

// ---- connection epochs: entries carried over from before a reconnect ----

DepthUpdate in_epoch(DepthUpdate u, uint32_t epoch) {
  u.epoch = epoch;
  return u;
}

TEST(BookEpochs, AReconnectCarriesOverEveryEntryUntilItIsRewrittenOrRemoved) {
  L2Book book("X");
  book.apply_update(bid(0, "NSDQ", 10.0, 300));
  book.apply_update(bid(1, "ARCA", 9.99, 200));
  book.apply_update(ask(0, "NSDQ", 10.01, 150));
  book.apply_update(ask(1, "ARCA", 10.02, 250));
  EXPECT_EQ(book.carried_count(), 0u);
  EXPECT_EQ(book.entry_epoch(DepthSide::Bid, 0), 0u);

  // The first update of the next transport connection begins its epoch.
  book.apply_update(in_epoch(bid(1, "ARCA", 9.99, 210, DepthOperation::Update), 1));
  EXPECT_EQ(book.epoch, 1u);
  EXPECT_EQ(book.carried_count(), 3u);
  EXPECT_EQ(book.entry_epoch(DepthSide::Bid, 1), 1u);  // rewritten
  EXPECT_EQ(book.entry_epoch(DepthSide::Bid, 0), 0u);  // carried over
  EXPECT_EQ(book.entry_epoch(DepthSide::Ask, 0), 0u);
  EXPECT_EQ(book.entry_epoch(DepthSide::Bid, 7), std::nullopt);

  struct Step {
    const char* name;
    DepthUpdate update;
    std::size_t carried_after;
  };
  const std::vector<Step> steps = {
      {"a rewrite with the same values still unmarks", in_epoch(ask(0, "NSDQ", 10.01, 150), 1), 2},
      {"a new entry is never carried", in_epoch(bid(5, "IEX", 9.95, 500), 1), 2},
      {"a delete removes a carried entry", in_epoch(ask(1, "", 0, 0, DepthOperation::Delete), 1), 1},
      {"a zero size removes it too", in_epoch(bid(0, "NSDQ", 10.0, 0, DepthOperation::Update), 1), 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    book.apply_update(s.update);
    EXPECT_EQ(book.carried_count(), s.carried_after);
  }
  EXPECT_TRUE(book.carried_bids.empty());
  EXPECT_TRUE(book.carried_asks.empty());
}

TEST(BookEpochs, UpdatesStillQueuedFromTheOldConnectionStayCarried) {
  L2Book book("X");
  book.apply_update(bid(0, "A", 10.0, 100));
  book.begin_epoch(1);  // the reconnect, seen before the old queue drained
  book.apply_update(bid(1, "B", 9.9, 100));  // epoch 0: late, written, carried
  book.apply_update(bid(0, "A", 10.0, 50));  // epoch 0 again: still carried
  EXPECT_EQ(book.carried_count(), 2u);
  EXPECT_EQ(book.entry_epoch(DepthSide::Bid, 1), 0u);
  book.apply_update(in_epoch(bid(1, "B", 9.9, 100), 1));
  EXPECT_EQ(book.carried_count(), 1u);
  // Two reconnects in a row: an entry remembers the epoch that wrote it.
  book.begin_epoch(2);
  book.begin_epoch(2);  // repeated: nothing changes
  EXPECT_EQ(book.entry_epoch(DepthSide::Bid, 0), 0u);
  EXPECT_EQ(book.entry_epoch(DepthSide::Bid, 1), 1u);
  EXPECT_EQ(book.carried_count(), 2u);
}

TEST(BookEpochs, TheHandClearLeavesOnlyTheCurrentEpochAndIsNotAnUpdate) {
  L2Book book("X");
  for (int32_t p = 0; p < 4; ++p) book.apply_update(bid(p, "V" + std::to_string(p), 10.0 - p, 100));
  book.apply_update(in_epoch(bid(2, "V2", 8.0, 120), 1));
  book.apply_update(in_epoch(ask(0, "N", 11.0, 10), 1));
  const uint64_t count = book.update_count;
  EXPECT_EQ(book.drop_carried(), 3u);
  EXPECT_EQ(book.update_count, count);
  EXPECT_EQ(book.carried_count(), 0u);
  ASSERT_EQ(book.bids.size(), 1u);
  EXPECT_EQ(book.bids.at(2), (BookEntry{"V2", 8.0, 120}));
  EXPECT_EQ(book.asks.size(), 1u);
  EXPECT_EQ(book.drop_carried(), 0u);
  // A position removed behind the book's back is not counted as carried.
  book.apply_update(in_epoch(bid(9, "Z", 1.0, 1), 1));
  book.begin_epoch(2);
  book.bids.erase(9);
  EXPECT_EQ(book.carried_count(), 2u);
}

TEST(BookEpochs, ACarriedEntryCrossingTheLiveBookNeverSetsTheBestPrice) {
  // Before a reconnect: bid 20.75, asks 20.79 and 20.82. After it the market
  // has moved up: the live bid is 20.80, the live ask 20.81. The carried ask
  // at 20.79 (below the live bid) cannot be current; the one at 20.82 may be.
  struct Case {
    const char* name;
    std::vector<DepthUpdate> after;  // epoch 1
    std::optional<double> best_bid, best_ask;
  };
  const auto live = [](DepthUpdate u) { return in_epoch(u, 1); };
  const std::vector<Case> cases = {
      {"crossed by the live bid: the live ask is the best",
       {live(bid(5, "NSDQ", 20.80, 100)), live(ask(5, "NSDQ", 20.81, 100))}, 20.80, 20.81},
      {"no live ask yet: still skipped, the next carried ask is the best",
       {live(bid(5, "NSDQ", 20.80, 100))}, 20.80, 20.82},
      {"locked, not crossed (the live bid at the carried ask's price): it counts",
       {live(bid(5, "NSDQ", 20.79, 100))}, 20.79, 20.79},
      {"rewritten under the new connection: live, it counts (a crossed relay is the relay's)",
       {live(bid(5, "NSDQ", 20.80, 100)), live(ask(1, "ARCA", 20.79, 300))}, 20.80, 20.79},
      {"a carried bid above the live ask is skipped the same way",
       {live(ask(5, "NSDQ", 20.70, 100)), live(bid(6, "NSDQ", 20.69, 100))}, 20.69, 20.70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    L2Book book("X");
    book.apply_update(bid(0, "NSDQ", 20.75, 300));
    book.apply_update(ask(1, "ARCA", 20.79, 200));
    book.apply_update(ask(2, "BATS", 20.82, 200));
    book.begin_epoch(1);
    for (const auto& u : c.after) book.apply_update(u);
    EXPECT_EQ(book.best_bid(), c.best_bid);
    EXPECT_EQ(book.best_ask(), c.best_ask);
    // The book and its ladder keep every entry; the page marks the carried ones.
    EXPECT_EQ(book.ladder(DepthSide::Ask, 10), L2Book::aggregate(book.asks, 10, SortOrder::Ascending));
    EXPECT_EQ(book.asks.size(), 2u + static_cast<std::size_t>(std::count_if(
                                         c.after.begin(), c.after.end(), [](const DepthUpdate& u) {
                                           return u.side == DepthSide::Ask && u.position != 1;
                                         })));
  }
}

TEST(BookEpochs, EpochsNeverChangeTheLadder) {
  // The same operations, once in one epoch and once spread over reconnects
  // with late updates in between: entries and ladders are identical.
  std::mt19937 rng(7);
  L2Book plain("X"), epochs("X");
  uint32_t epoch = 0;
  for (int i = 0; i < 5000; ++i) {
    const auto side = rng() % 2 ? DepthSide::Bid : DepthSide::Ask;
    const auto op = static_cast<DepthOperation>(rng() % 3);
    DepthUpdate u{"V" + std::to_string(rng() % 5), 10.0 + static_cast<int>(rng() % 40) * 0.01,
                  static_cast<int64_t>(rng() % 4) * 100, static_cast<int32_t>(rng() % 30), side, op};
    plain.apply_update(u);
    if (rng() % 500 == 0) ++epoch;
    u.epoch = rng() % 7 == 0 && epoch > 0 ? epoch - 1 : epoch;
    epochs.apply_update(u);
  }
  EXPECT_GT(epochs.epoch, 3u);
  EXPECT_EQ(plain.bids, epochs.bids);
  EXPECT_EQ(plain.asks, epochs.asks);
  EXPECT_EQ(plain.update_count, epochs.update_count);
  EXPECT_EQ(L2Book::aggregate(plain.bids, 50, SortOrder::Descending),
            L2Book::aggregate(epochs.bids, 50, SortOrder::Descending));
  EXPECT_EQ(L2Book::aggregate(plain.asks, 50, SortOrder::Ascending),
            L2Book::aggregate(epochs.asks, 50, SortOrder::Ascending));
}

}  // namespace
}  // namespace kestrix
