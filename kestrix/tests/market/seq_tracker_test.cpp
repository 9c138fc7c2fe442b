// SeqTracker: late numbers fill their hole within the window; what is still
// missing when it ends is lost, one gap per run of consecutive numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "seq_tracker.hpp"

namespace kestrix {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kWindow = SeqTracker::kDefaultWindowNs;

struct Arrival {
  uint64_t seq;
  int64_t at_ms;
};

std::string trace(const std::vector<Arrival>& arrivals) {
  std::string out;
  for (const auto& a : arrivals) out += std::to_string(a.seq) + "@" + std::to_string(a.at_ms) + " ";
  return out;
}

TEST(SeqTracker, LateNumbersAreReorderedAndOnlyWhatNeverCameIsLost) {
  struct Case {
    std::vector<Arrival> arrivals;
    bool settle_all;  // the connection ended after the last arrival
    SeqTracker::Totals expected;
  };
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const std::vector<Case> cases = {
      // In order: nothing to count.
      {{{1, 0}, {2, 1}, {3, 2}}, true, {0, 0, std::nullopt, 0, 0}},
      // 1, 4, 2, 3, 5: every frame came, two of them late.
      {{{1, 0}, {4, 1}, {2, 2}, {3, 3}, {5, 4}}, true, {0, 0, std::nullopt, 2, 0}},
      // QUIC on connect: datagram 7 before the streams holding 2..6.
      {{{1, 0}, {7, 1}, {2, 3}, {3, 3}, {4, 3}, {5, 4}, {6, 4}, {8, 5}}, false, {0, 0, std::nullopt, 5, 0}},
      // 3 never comes: one gap of one, found when the window has passed.
      {{{1, 0}, {4, 1}, {2, 2}, {5, 3}, {6, 2100}}, false, {1, 1, 1, 1, 0}},
      // Still open at the last frame: pending, not missed.
      {{{1, 0}, {4, 1}, {2, 2}, {5, 3}}, false, {0, 0, std::nullopt, 1, 1}},
      // ... and lost when the connection ends.
      {{{1, 0}, {4, 1}, {2, 2}, {5, 3}}, true, {1, 1, 1, 1, 0}},
      // A late number in the middle splits its hole: two runs lost.
      {{{1, 0}, {6, 0}, {3, 10}, {7, 2500}}, false, {2, 3, 2, 1, 0}},
      // Too late: after the window the number was counted lost and is not
      // counted again (nor as reordered).
      {{{1, 0}, {3, 0}, {4, 2000}, {2, 2001}}, false, {1, 1, 1, 0, 0}},
      // Duplicates and old numbers change nothing.
      {{{5, 0}, {6, 1}, {6, 2}, {5, 3}, {7, 4}}, true, {0, 0, std::nullopt, 0, 0}},
      // A first number that is not 1 is no gap; 0 is a number like any other.
      {{{0, 0}, {1, 1}, {500, 2}}, true, {1, 498, 498, 0, 0}},
      // The relay numbering afresh far below: a new start, no flood of gaps.
      {{{5'000'000, 0}, {1, 1}, {2, 2}, {3, 3}}, true, {0, 0, std::nullopt, 0, 0}},
      // The largest numbers there are: no wrap into a giant hole.
      {{{kMax - 1, 0}, {kMax, 1}, {kMax, 2}}, true, {0, 0, std::nullopt, 0, 0}},
      {{{1, 0}, {kMax, 1}}, true, {1, kMax - 2, kMax - 2, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(trace(c.arrivals));
    SeqTracker t;
    for (const auto& a : c.arrivals) t.note(a.seq, a.at_ms * kMs);
    if (c.settle_all) t.settle_all();
    EXPECT_EQ(t.totals().gaps, c.expected.gaps);
    EXPECT_EQ(t.totals().missed, c.expected.missed);
    EXPECT_EQ(t.totals().last_gap, c.expected.last_gap);
    EXPECT_EQ(t.totals().reordered, c.expected.reordered);
    EXPECT_EQ(t.totals().pending, c.expected.pending);
  }
}

TEST(SeqTracker, ChangesAreReportedDeadlinesSettleWithoutFramesAndARestartKeepsTheTotals) {
  SeqTracker t;
  EXPECT_FALSE(t.note(1, 0));
  EXPECT_FALSE(t.note(2, 0));  // the in-order path reports nothing
  EXPECT_TRUE(t.note(5, 10 * kMs));
  EXPECT_EQ(t.next_deadline(), 10 * kMs + kWindow);
  EXPECT_TRUE(t.note(3, 11 * kMs));
  EXPECT_FALSE(t.settle(10 * kMs + kWindow - 1));
  EXPECT_EQ(t.totals().pending, 1u);
  EXPECT_TRUE(t.settle(10 * kMs + kWindow));
  EXPECT_EQ(t.totals().gaps, 1u);
  EXPECT_EQ(t.totals().last_gap, 1u);
  EXPECT_FALSE(t.next_deadline());
  // A new connection: numbers from 1 again, nothing owed; totals carry on.
  EXPECT_TRUE(t.note(9, 3 * kWindow));
  t.restart();
  EXPECT_EQ(t.totals().gaps, 2u);
  EXPECT_EQ(t.totals().missed, 4u);
  EXPECT_EQ(t.totals().last_gap, 3u);
  EXPECT_FALSE(t.note(1, 3 * kWindow));
  EXPECT_FALSE(t.note(2, 3 * kWindow));
  EXPECT_EQ(t.totals().gaps, 2u);
}

TEST(SeqTracker, ABoundedNumberOfHolesEvenWhenEveryOtherNumberIsMissing) {
  SeqTracker t(kWindow, 8);
  for (uint64_t seq = 1; seq <= 2001; seq += 2) t.note(seq, 0);  // 1000 holes of one
  EXPECT_EQ(t.totals().pending, 8u);
  EXPECT_EQ(t.totals().gaps, 992u);
  EXPECT_EQ(t.totals().missed, 992u);
  // Splitting a hole at the bound still keeps it.
  SeqTracker s(kWindow, 2);
  s.note(1, 0);
  s.note(10, 0);   // hole 2..9
  s.note(20, 0);   // hole 11..19
  s.note(15, 1);   // splits 11..19: the oldest (2..9) goes
  EXPECT_EQ(s.totals().gaps, 1u);
  EXPECT_EQ(s.totals().missed, 8u);
  EXPECT_EQ(s.totals().reordered, 1u);
  EXPECT_EQ(s.totals().pending, 8u);
  s.note(5, 2);    // its hole was settled: not reordered
  s.note(12, 2);   // still open; its split pushes 11 out
  EXPECT_EQ(s.totals().reordered, 2u);
  EXPECT_EQ(s.totals().gaps, 2u);
  s.settle_all();
  EXPECT_EQ(s.totals().gaps, 4u);
  EXPECT_EQ(s.totals().missed, 15u);
}

}  // namespace
}  // namespace kestrix
