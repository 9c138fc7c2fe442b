/*
 * Keeps a feed's link state, epochs, newest error and sequence totals under one mutex and copies
 * them out for readers. The transport's calls move the link: connected() after each successful
 * connection, dropped() on a loss, ended() at the close. The newest frame's time and the frame
 * count are atomics outside the mutex, so frames never wait for a reader. snapshot() joins both
 * parts.
 */
#include "feed_monitor.hpp"

#include <time.h>

namespace kestrix {

int64_t FeedMonitor::now_ns() noexcept {
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  }
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void FeedMonitor::attempting() {
  std::lock_guard lock(mutex_);
  next_attempt_.reset();
}

uint32_t FeedMonitor::connected() {
  std::lock_guard lock(mutex_);
  // The first connection keeps epoch 0 and counts no reconnect. resume() sets ever_connected_ too,
  // so after resume(4) this returns 5.
  if (ever_connected_) {
    ++epoch_;
    ++reconnects_;
  }
  ever_connected_ = true;
  link_ = FeedLink::Connected;
  connected_since_ = WallClock::now();
  connected_at_ = Clock::now();
  next_attempt_.reset();
  return epoch_;
}

void FeedMonitor::resume(uint32_t epoch) {
  std::lock_guard lock(mutex_);
  ever_connected_ = true;
  epoch_ = epoch;
}

void FeedMonitor::dropped(Clock::duration retry_in) {
  std::lock_guard lock(mutex_);
  // One reading serves both the time of loss and the next attempt, so the two differ by exactly
  // retry_in on a fresh loss.
  const auto now = Clock::now();
  // A failed attempt while already reconnecting keeps the time of the loss.
  if (link_ != FeedLink::Reconnecting) {
    dropped_at_ = WallClock::now();
    dropped_at_mono_ = now;
  }
  link_ = FeedLink::Reconnecting;
  connected_since_.reset();
  connected_at_.reset();
  next_attempt_ = now + retry_in;
}

void FeedMonitor::ended() {
  std::lock_guard lock(mutex_);
  link_ = FeedLink::Ended;
  next_attempt_.reset();
}

void FeedMonitor::error(std::string text) {
  if (text.size() > kMaxErrorBytes) {
    // Cut on a character boundary: back off continuation bytes of UTF-8.
    std::size_t cut = kMaxErrorBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "…";
  }
  // Locked only after the cut, so readers don't wait for the string work.
  std::lock_guard lock(mutex_);
  last_error_ = std::move(text);
  last_error_at_ = WallClock::now();
}

void FeedMonitor::sequence(const SeqTracker& tracker) {
  std::lock_guard lock(mutex_);
  sequence_ = tracker;
}

FeedMonitor::Snapshot FeedMonitor::snapshot() const {
  Snapshot s;
  {
    std::lock_guard lock(mutex_);
    s.link = link_;
    s.epoch = epoch_;
    s.reconnects = reconnects_;
    s.connected_since = connected_since_;
    s.dropped_at = dropped_at_;
    s.connected_at = connected_at_;
    s.dropped_at_mono = dropped_at_mono_;
    s.next_attempt = next_attempt_;
    s.last_error = last_error_;
    s.last_error_at = last_error_at_;
    SeqTracker::Totals seq = sequence_.totals();
    // With no deadline open, the totals are used as they stand and the tracker copy is spared.
    if (sequence_.next_deadline()) {
      SeqTracker settled = sequence_;
      settled.settle(now_ns());
      seq = settled.totals();
    }
    s.gaps = seq.gaps;
    s.missed = seq.missed;
    s.last_gap = seq.last_gap;
    s.reordered = seq.reordered;
    s.pending = seq.pending;
  }
  // Read outside the lock and apart from the count below, so the two may belong to neighbouring
  // frames.
  if (const int64_t ns = last_frame_ns_.load(std::memory_order_relaxed); ns != 0) s.last_frame = from_ns(ns);
  s.frames = frames_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace kestrix
