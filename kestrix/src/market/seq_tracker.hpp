#pragma once
// Sequence numbers to true losses. A relay numbers its frames 1, 2, 3...; a
// number that is skipped may only be late: over QUIC, frames sent on streams
// arrive after datagrams sent later (a connect to relay-sim shows 2..6 after 7),
// and a feed sent by stream and datagram delivered every one of 1,922 frames
// out of order. So a skipped number opens a hole that stays open for a window
// (2 s by default); a number that arrives within it fills its place in the
// hole and counts as reordered; what is still missing when the window ends is
// lost, and each run of consecutive lost numbers is one gap.
//
// A value type: no I/O, no clock, no locks. Times are what the caller gives
// (any monotonic nanosecond count); the caller owns it from one thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrix {

class SeqTracker {
 public:
  // 2 s: far above the lateness of a frame sent on a stream behind datagrams
  // (a round trip or two), and short enough that a loss shows in feed health
  // within a few seconds.
  static constexpr int64_t kDefaultWindowNs = 2'000'000'000;
  // Holes open at once; a feed dropping more than one number in every few is
  // broken anyway, and a bound keeps a hostile peer from growing the list.
  static constexpr std::size_t kDefaultMaxHoles = 256;
  // A number this far below the newest cannot be late: the relay numbers
  // afresh, and the tracker starts over from it (what was pending is lost).
  static constexpr uint64_t kRestartDistance = uint64_t{1} << 20;
  static constexpr uint64_t kLastNumber = ~uint64_t{0};

  struct Totals {
    uint64_t gaps = 0;                 // runs of lost numbers
    uint64_t missed = 0;               // lost numbers over all gaps
    std::optional<uint64_t> last_gap;  // size of the newest gap
    uint64_t reordered = 0;            // numbers that came late and filled their place
    uint64_t pending = 0;              // numbers missing whose window is still open
    friend bool operator==(const Totals&, const Totals&) = default;
  };

  explicit SeqTracker(int64_t window_ns = kDefaultWindowNs, std::size_t max_holes = kDefaultMaxHoles);

  // One frame's number, arrived at `now_ns`. True when the totals changed
  // (a hole opened, filled or was settled): rare, so the caller publishes then.
  bool note(uint64_t seq, int64_t now_ns) {
    if (started_ && seq == next_ && holes_.empty() && seq != kLastNumber) [[likely]] {
      ++next_;
      return false;
    }
    return note_slow(seq, now_ns);
  }

  // Settles the holes whose window has ended by `now_ns`; true on a change.
  bool settle(int64_t now_ns);
  // The connection ended: every open hole is lost. True on a change.
  bool settle_all();
  // A new connection numbers from scratch: open holes are settled as lost,
  // and the next number is taken as the first. The totals stay.
  void restart();

  const Totals& totals() const { return totals_; }
  // When the oldest open hole's window ends, if there is one.
  std::optional<int64_t> next_deadline() const;

 private:
  struct Hole {
    uint64_t first;
    uint64_t last;  // inclusive
    int64_t opened_ns;
  };
  bool note_slow(uint64_t seq, int64_t now_ns);
  void lose(const Hole& hole);
  void recount_pending();

  int64_t window_ns_;
  std::size_t max_holes_;
  bool started_ = false;
  uint64_t next_ = 0;          // one past the highest number seen
  std::vector<Hole> holes_;    // ascending by number, and so by opening time
  Totals totals_;
};

}  // namespace kestrix
