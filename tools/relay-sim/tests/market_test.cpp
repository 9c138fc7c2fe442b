// The live market, read back through the library's own decoder and book: every
// frame decodes, sequence numbers run on by one, the book is never crossed,
// and volume and VWAP stay consistent with the trades.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <variant>

#include "book.hpp"
#include "l2_types.hpp"
#include "market.hpp"

namespace kestrix::relaysim {
namespace {

// Runs simulated markets in-process and checks their frames by replaying them. Market writes
// encoded frames into a FrameSink, Replay decodes each one, hands its body to the matching on()
// overload and keeps an L2Book, a sequence counter and running volume totals from one call to the
// next. to_update turns depth messages and snapshot rows into the one update type the book takes,
// with op 0 an insert, 2 a delete and other values an update. The last two tests work on the
// sink's frames directly, without a Replay.
DepthUpdate to_update(const std::string& exchange, double price, int64_t size, int32_t position,
                      const std::string& side, int op) {
  DepthUpdate u;
  u.exchange = exchange;
  u.price = price;
  u.size = size;
  u.position = position;
  u.side = side == "bid" ? DepthSide::Bid : DepthSide::Ask;
  u.operation = op == 0 ? DepthOperation::Insert : op == 2 ? DepthOperation::Delete : DepthOperation::Update;
  return u;
}

struct Replay {
  L2Book book;
  uint64_t last_seq = 0;
  int trades = 0, depth = 0, snapshots = 0, infos = 0, statuses = 0, bands = 0;
  double volume = 0, pv = 0;
  std::set<std::string> venues;

  // The ASSERTs here and in on() return only from the function they stand in, so a caller that
  // loops has to look at HasFatalFailure() itself.
  void feed(FrameSink& sink) {
    for (const auto& f : sink.frames) {
      const auto r = decode_frame(f);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->seq, last_seq + 1);
      // Taken from the frame rather than counted up, so one gap is reported once and not again for
      // each frame behind it.
      last_seq = r->seq;
      std::visit([&](const auto& m) { on(m); }, r->body);
      // Checked after every frame, once both sides have a price. Equal best prices fail too, since
      // the comparison is strict.
      const auto bb = book.best_bid(), ba = book.best_ask();
      if (bb && ba) {
        ASSERT_LT(*bb, *ba) << "crossed after seq " << last_seq;
      }
    }
    // Without this the next feed would replay old frames and fail the sequence check.
    sink.frames.clear();
  }
  void on(const DepthMessage& m) {
    ++depth;
    book.apply_update(to_update(m.exchange, m.price, m.size, m.position, m.side, m.operation));
    venues.insert(m.exchange);
  }
  void on(const SnapshotMessage& m) {
    ++snapshots;
    for (const auto* side : {&m.bids, &m.asks})
      for (const auto& e : *side) {
        book.apply_update(to_update(e.exchange, e.price, e.size, e.position, e.side, 0));
        venues.insert(e.exchange);
      }
  }
  void on(const TradeMessage& m) {
    ++trades;
    EXPECT_EQ(m.time.size(), 8u);
    EXPECT_EQ(m.time[2], ':');
    EXPECT_GT(m.size, 0);
    // At the touch: the trade price is a quoted best price right before it.
    const auto bb = book.best_bid(), ba = book.best_ask();
    EXPECT_TRUE((bb && m.price == *bb) || (ba && m.price == *ba)) << m.price;
    volume_check_pending = {m.price, m.size};
  }
  void on(const RtVolumeMessage& m) {
    // The first volume message only sets the baseline, with pv rebuilt as VWAP times volume. From
    // 1000 shares at 10.0, pv is 10000; a trade of 100 at 12.0 then makes volume 1100 and pv
    // 11200, so the next VWAP must be about 10.18.
    if (volume == 0) {
      volume = m.total_volume;
      pv = m.vwap * m.total_volume;
    } else {
      ASSERT_TRUE(volume_check_pending);
      volume += static_cast<double>(volume_check_pending->second);
      pv += volume_check_pending->first * static_cast<double>(volume_check_pending->second);
      EXPECT_DOUBLE_EQ(m.total_volume, volume);
      EXPECT_NEAR(m.vwap, pv / volume, 1e-9 * m.vwap);
    }
    // Clearing it ties each later volume message to a fresh trade: two in a row without a trade
    // between them fail the ASSERT above.
    volume_check_pending.reset();
  }
  void on(const ContractInfoMessage& m) {
    ++infos;
    EXPECT_FALSE(m.long_name.empty());
  }
  void on(const DepthStatusMessage&) { ++statuses; }
  void on(const LuldMessage& m) {
    ++bands;
    EXPECT_GT(m.limit_up, m.limit_down);
    EXPECT_FALSE(m.indicator.has_value());
  }
  std::optional<std::pair<double, int64_t>> volume_check_pending;
};

TEST(Market, LooksLikeALiveLadderAndStaysConsistent) {
  for (const char* symbol : {"AAPL", "PENNY", "ZZ"}) {
    SCOPED_TRACE(symbol);
    Market m(symbol, 42);
    FrameSink sink;
    Replay r;
    m.subscribe_frames(sink);
    m.luld_frames(sink);
    r.feed(sink);
    EXPECT_EQ(r.snapshots, 1);
    EXPECT_EQ(r.infos, 1);
    EXPECT_GE(r.venues.size(), 6u);
    EXPECT_LE(r.venues.size(), 10u);
    EXPECT_GE(L2Book::aggregate(r.book.bids, 50, SortOrder::Descending).size(), 20u);
    EXPECT_GE(L2Book::aggregate(r.book.asks, 50, SortOrder::Ascending).size(), 20u);

    // Two simulated minutes at 1000 changes a second, in 10 ms steps.
    for (int i = 0; i < 12000; ++i) {
      m.advance(0.01, 1000, true, sink);
      r.feed(sink);
      // Ends the whole test at the first fatal failure instead of repeating it for thousands of
      // steps.
      if (HasFatalFailure()) return;
    }
    // 12000 steps of 0.01 s at 1000 changes a second come to a nominal 120000, so the bound leaves
    // some slack.
    EXPECT_GT(r.depth, 100000);
    EXPECT_GT(r.trades, 5000);
    EXPECT_GE(r.statuses, 2);
    EXPECT_GE(r.bands, 2);
    EXPECT_LE(r.venues.size(), 10u);
    // Both sides still deep enough for a full ladder.
    EXPECT_GE(L2Book::aggregate(r.book.bids, 50, SortOrder::Descending).size(), 15u);
    EXPECT_GE(L2Book::aggregate(r.book.asks, 50, SortOrder::Ascending).size(), 15u);
  }
}

TEST(Market, PricesSitOnTheTick) {
  for (const char* symbol : {"AAPL", "PENNY", "ZZ", "QQQ", "F"}) {
    Market m(symbol, 7);
    FrameSink sink;
    m.subscribe_frames(sink);
    for (int i = 0; i < 3000; ++i) m.advance(0.01, 500, false, sink);
    for (const auto& f : sink.frames) {
      const auto r = decode_frame(f);
      ASSERT_TRUE(r);
      if (const auto* d = std::get_if<DepthMessage>(&r->body)) {
        // Counts in units of 0.0001. A price of 12.34 gives 123400, a multiple of 100, and passes;
        // 12.345 gives 123450 and fails, because from 1.0 up only whole cents are allowed. Below
        // 1.0, 0.1234 is fine. Rounding comes before fmod, as 123399.9999 would otherwise leave a
        // remainder near 100.
        const double pips = d->price * 10000.0;
        ASSERT_NEAR(pips, std::round(pips), 1e-6) << symbol;
        if (d->price >= 1.0) {
          ASSERT_NEAR(std::fmod(std::round(pips), 100.0), 0.0, 1e-9) << symbol << " " << d->price;
        }
      }
    }
  }
}

TEST(Market, SameSeedSameMarket) {
  Market a("MSFT", 9), b("MSFT", 9), c("MSFT", 10);
  FrameSink sa, sb, sc;
  a.subscribe_frames(sa);
  b.subscribe_frames(sb);
  c.subscribe_frames(sc);
  EXPECT_EQ(sa.frames[0], sb.frames[0]);
  EXPECT_NE(sa.frames[0], sc.frames[0]);
}

}  // namespace
}  // namespace kestrix::relaysim
