#pragma once
// Channel: a bounded multi-producer queue (Sender / Receiver). send waits while
// the queue is full; the receiver sees the end when every sender is gone.
//
// The receiver's notifier is woken when the queue goes from empty to not empty
// (and at the end of the stream), not for every item: a receiver takes items
// until try_receive says Empty before it waits. A wake-up per item cost the
// depth forwarder a needless pass through the scheduler after each slice of
// frames the WebSocket reader hands over at once.
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "notifier.hpp"

namespace kestrix {

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::shared_ptr<Notifier> receiver_wake = std::make_shared<Notifier>();
  std::vector<std::shared_ptr<Notifier>> blocked_senders;
  // True once the receiver has looked for an item and found none (or is
  // gone) since the last send: every item sent so far has been taken and
  // the receiver came back for more. A replay waits for this on its side
  // channels so their events keep the recording's order.
  // Written under `mutex`; read without it (a replay checks its side channels
  // after every frame: four lock round trips a frame cost it ~15% of its time).
  std::atomic<bool> receiver_idle{true};
  std::shared_ptr<Notifier> idle_watch;

  void wake_blocked_senders_locked(std::vector<std::shared_ptr<Notifier>>& out) {
    out.swap(blocked_senders);
  }
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(const Sender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const { return state_ != nullptr; }

  // Drops this sending end. The receiver sees the end once every end is gone.
  void reset() {
    if (!state_) return;
    std::shared_ptr<Notifier> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) wake = state_->receiver_wake;
    }
    if (wake) wake->notify();
    state_.reset();
  }

  // Enqueues without waiting. False when full or when the receiver is gone
  // (closed() tells which); `item` is left untouched on failure.
  bool try_send(T& item) {
    if (!state_) return false;
    std::shared_ptr<Notifier> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive || state_->queue.size() >= state_->capacity) return false;
      if (state_->queue.empty()) wake = state_->receiver_wake;
      state_->queue.push_back(std::move(item));
      state_->receiver_idle.store(false, std::memory_order_release);
    }
    if (wake) wake->notify();
    return true;
  }

  // True once the receiving end is gone.
  bool closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // True when the receiver has taken every item sent and looked for the next
  // one since (or is gone). See ChannelState::receiver_idle.
  bool receiver_idle() const { return !state_ || state_->receiver_idle.load(std::memory_order_acquire); }
  // Makes the channel signal `n` whenever the receiver turns idle. One
  // watcher per channel; `n` is notified once at once so the caller polls.
  void watch_idle(std::shared_ptr<Notifier> n) {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->idle_watch = n;
    }
    n->notify();
  }
  // Waits for room, then enqueues. False when the receiver is gone.
  asio::awaitable<bool> send(T item) {
    if (!state_) co_return false;
    std::shared_ptr<Notifier> me;
    for (;;) {
      std::shared_ptr<Notifier> wake;
      bool sent = false;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) co_return false;
        if (state_->queue.size() < state_->capacity) {
          if (state_->queue.empty()) wake = state_->receiver_wake;
          state_->queue.push_back(std::move(item));
          state_->receiver_idle.store(false, std::memory_order_release);
          sent = true;
        } else {
          if (!me) me = std::make_shared<Notifier>();
          state_->blocked_senders.push_back(me);
        }
      }
      if (sent) {
        if (wake) wake->notify();
        co_return true;
      }
      co_await me->wait();
    }
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

enum class RecvStatus { Item, Empty, Closed };

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  explicit operator bool() const { return state_ != nullptr; }

  // Drops the receiving end: pending and later sends fail.
  void close() {
    if (!state_) return;
    std::vector<std::shared_ptr<Notifier>> blocked;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->queue.clear();
      state_->wake_blocked_senders_locked(blocked);
      state_->receiver_idle.store(true, std::memory_order_release);
      if (state_->idle_watch) blocked.push_back(state_->idle_watch);
    }
    for (auto& n : blocked) n->notify();
    state_.reset();
  }

  // Item: `out` holds the next item. Empty: nothing queued yet. Closed: every
  // sender is gone and the queue is drained.
  RecvStatus try_receive(std::optional<T>& out) {
    if (!state_) return RecvStatus::Closed;
    std::vector<std::shared_ptr<Notifier>> blocked;
    std::shared_ptr<Notifier> idle;
    RecvStatus status = RecvStatus::Item;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->queue.empty()) {
        if (!state_->receiver_idle.load(std::memory_order_relaxed)) {
          state_->receiver_idle.store(true, std::memory_order_release);
          idle = state_->idle_watch;
        }
        status = state_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
      } else {
        out.emplace(std::move(state_->queue.front()));
        state_->queue.pop_front();
        state_->wake_blocked_senders_locked(blocked);
      }
    }
    if (idle) idle->notify();
    for (auto& n : blocked) n->notify();
    return status;
  }

  // Waits for the next item; empty optional at the end of the stream.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      std::optional<T> out;
      switch (try_receive(out)) {
        case RecvStatus::Item: co_return out;
        case RecvStatus::Closed: co_return std::nullopt;
        case RecvStatus::Empty: break;
      }
      co_await wake()->wait();
    }
  }

  // Makes the channel signal `n` (instead of its own notifier) when an item
  // arrives or the stream ends. `n` is notified once at once so the caller polls.
  void watch(std::shared_ptr<Notifier> n) {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_wake = n;
    }
    n->notify();
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  std::shared_ptr<Notifier> wake() {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_wake;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kestrix
