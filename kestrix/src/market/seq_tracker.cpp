#include "seq_tracker.hpp"

#include <algorithm>

namespace kestrix {

SeqTracker::SeqTracker(int64_t window_ns, std::size_t max_holes)
    : window_ns_(window_ns), max_holes_(std::max<std::size_t>(1, max_holes)) {}

bool SeqTracker::note_slow(uint64_t seq, int64_t now_ns) {
  bool changed = settle(now_ns);
  if (!started_) {
    started_ = true;
    next_ = seq == kLastNumber ? seq : seq + 1;
    return changed;
  }
  if (seq >= next_) {
    if (seq > next_) {
      if (holes_.size() >= max_holes_) {
        lose(holes_.front());
        holes_.erase(holes_.begin());
      }
      holes_.push_back(Hole{next_, seq - 1, now_ns});
      changed = true;
    }
    // After the last number there is, nothing can come: next_ stays on it.
    next_ = seq == kLastNumber ? seq : seq + 1;
    recount_pending();
    return changed;
  }
  // Below the newest: late (fills its place in a hole), a duplicate, or the
  // relay numbering afresh.
  const auto it = std::partition_point(holes_.begin(), holes_.end(), [seq](const Hole& h) { return h.last < seq; });
  if (it != holes_.end() && it->first <= seq) {
    ++totals_.reordered;
    if (it->first == it->last) {
      holes_.erase(it);
    } else if (seq == it->first) {
      ++it->first;
    } else if (seq == it->last) {
      --it->last;
    } else {
      const Hole upper{seq + 1, it->last, it->opened_ns};
      it->last = seq - 1;
      if (holes_.size() >= max_holes_) {
        // Keep the bound: the oldest hole goes first (it is the closest to
        // its deadline anyway). `it` may be that hole.
        const bool split_front = it == holes_.begin();
        lose(holes_.front());
        holes_.erase(holes_.begin());
        if (split_front) {
          holes_.insert(holes_.begin(), upper);
        } else {
          const auto at = std::partition_point(holes_.begin(), holes_.end(),
                                               [&](const Hole& h) { return h.last < upper.first; });
          holes_.insert(at, upper);
        }
      } else {
        holes_.insert(it + 1, upper);
      }
    }
    recount_pending();
    return true;
  }
  if (next_ - seq > kRestartDistance) {
    changed = settle_all() || changed;
    next_ = seq + 1;  // seq < next_: no overflow
  }
  return changed;
}

bool SeqTracker::settle(int64_t now_ns) {
  std::size_t n = 0;
  while (n < holes_.size() && now_ns - holes_[n].opened_ns >= window_ns_) lose(holes_[n++]);
  if (n == 0) return false;
  holes_.erase(holes_.begin(), holes_.begin() + static_cast<std::ptrdiff_t>(n));
  recount_pending();
  return true;
}

bool SeqTracker::settle_all() {
  if (holes_.empty()) return false;
  for (const Hole& h : holes_) lose(h);
  holes_.clear();
  recount_pending();
  return true;
}

void SeqTracker::restart() {
  settle_all();
  started_ = false;
  next_ = 0;
}

std::optional<int64_t> SeqTracker::next_deadline() const {
  if (holes_.empty()) return std::nullopt;
  return holes_.front().opened_ns + window_ns_;
}

void SeqTracker::lose(const Hole& hole) {
  // A hole of every number (0 to 2^64 - 1) has no size that fits: it counts as the most.
  const uint64_t size = hole.last - hole.first == UINT64_MAX ? UINT64_MAX : hole.last - hole.first + 1;
  ++totals_.gaps;
  // The totals run over every connection, and a relay's numbers are its own
  // (jumps of 2^63 happen): a sum that wrapped (14 such gaps read
  // 18446744073709551581) would say little was missed. Saturated, it says
  // "more than can be counted".
  totals_.missed = size > UINT64_MAX - totals_.missed ? UINT64_MAX : totals_.missed + size;
  totals_.last_gap = size;
}

void SeqTracker::recount_pending() {
  uint64_t pending = 0;
  for (const Hole& h : holes_) pending += h.last - h.first + 1;
  totals_.pending = pending;
}

}  // namespace kestrix
