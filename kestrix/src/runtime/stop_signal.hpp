#pragma once
// Stop signal: a watched bool (StopSender / StopReceiver). The latest value wins,
// a change wakes waiters, a late receiver reads the current value, and dropping
// the sender wakes waiters.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "notifier.hpp"

namespace kestrix {

namespace detail {
struct StopState {
  std::mutex mutex;
  bool value = false;
  uint64_t version = 0;
  bool sender_alive = true;
  // Sends and the drop so far, also readable without the lock: a receiver
  // polled for every frame (both transports' read handlers) sees "nothing
  // new" from one load instead of a lock and unlock (13% of the QUIC
  // client's samples were the mutex).
  std::atomic<uint64_t> changes{0};
  std::vector<std::weak_ptr<Notifier>> watchers;

  void notify_all_locked(std::vector<std::shared_ptr<Notifier>>& out) {
    std::erase_if(watchers, [&](const std::weak_ptr<Notifier>& w) {
      auto n = w.lock();
      if (!n) return true;
      out.push_back(std::move(n));
      return false;
    });
  }
};
}  // namespace detail

class StopReceiver;

class StopSender {
 public:
  StopSender() : state_(std::make_shared<detail::StopState>()) {}
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~StopSender() { drop(); }

  // Stores the value and wakes every receiver (even if the value is unchanged).
  void send(bool value) {
    std::vector<std::shared_ptr<Notifier>> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = value;
      ++state_->version;
      state_->changes.fetch_add(1, std::memory_order_release);
      state_->notify_all_locked(wake);
    }
    for (auto& n : wake) n->notify();
  }

  StopReceiver subscribe() const;

 private:
  void drop() {
    if (!state_) return;
    std::vector<std::shared_ptr<Notifier>> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      state_->changes.fetch_add(1, std::memory_order_release);
      state_->notify_all_locked(wake);
    }
    for (auto& n : wake) n->notify();
    state_.reset();
  }
  std::shared_ptr<detail::StopState> state_;
};

// What a receiver sees when it looks for a change.
struct StopChange {
  bool value = false;        // the latest value
  bool sender_gone = false;  // the sending side has been dropped
  // True when the holder should stop: the value is true or nobody can ever send.
  bool stop() const { return value || sender_gone; }
};

class StopReceiver {
 public:
  StopReceiver() = default;
  explicit StopReceiver(std::shared_ptr<detail::StopState> s) : state_(std::move(s)) {
    if (!state_) return;  // a copy of an empty receiver is empty too
    std::lock_guard lock(state_->mutex);
    seen_version_ = state_->version;
    seen_alive_ = state_->sender_alive;
    state_->watchers.push_back(wake_);
  }
  StopReceiver(const StopReceiver& other) : StopReceiver(other.state_) {}
  StopReceiver& operator=(const StopReceiver& other) {
    if (this != &other) *this = StopReceiver(other);
    return *this;
  }
  StopReceiver(StopReceiver&&) noexcept = default;
  StopReceiver& operator=(StopReceiver&&) noexcept = default;

  explicit operator bool() const { return state_ != nullptr; }

  // The current value (true means stop).
  bool value() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  bool sender_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->sender_alive;
  }

  // A change not yet consumed: a send, or the sender's drop. Marks it seen.
  std::optional<StopChange> poll_change() {
    if (!state_) return std::nullopt;
    if (state_->changes.load(std::memory_order_acquire) == seen_changes_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    seen_changes_ = state_->changes.load(std::memory_order_relaxed);
    const bool changed = state_->version != seen_version_ || (seen_alive_ && !state_->sender_alive);
    if (!changed) return std::nullopt;
    seen_version_ = state_->version;
    seen_alive_ = state_->sender_alive;
    return StopChange{state_->value, !state_->sender_alive};
  }

  // Waits for the next change and consumes it.
  asio::awaitable<StopChange> changed() {
    for (;;) {
      if (auto c = poll_change()) co_return *c;
      co_await wake_->wait();
    }
  }

  // Makes changes signal `n` instead of this receiver's own notifier;
  // notifies `n` once at once so the caller polls.
  void watch(std::shared_ptr<Notifier> n) {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      wake_ = n;
      state_->watchers.push_back(wake_);
    }
    n->notify();
  }

 private:
  std::shared_ptr<detail::StopState> state_;
  std::shared_ptr<Notifier> wake_ = std::make_shared<Notifier>();
  uint64_t seen_version_ = 0;
  bool seen_alive_ = true;
  uint64_t seen_changes_ = 0;
};

inline StopReceiver StopSender::subscribe() const { return StopReceiver(state_); }

// Sleeps for `d`, or less when `stop` changes first. Returns the change seen,
// or nothing when the full time passed.
asio::awaitable<std::optional<StopChange>> sleep_or_stop(std::chrono::steady_clock::duration d,
                                                         StopReceiver& stop);

}  // namespace kestrix
