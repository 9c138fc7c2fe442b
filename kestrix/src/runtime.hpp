#pragma once
// Asynchronous building blocks of the backend, on Boost.Asio C++20 coroutines:
//
//   Notifier       a thread-safe wake-up flag with a cancellable asynchronous wait
//   Channel        bounded multi-producer queue (Sender / Receiver); send waits
//                  while full, the receiver sees the end when every sender is gone
//   StopSignal     a watched bool (StopSender / StopReceiver): latest value wins,
//                  a change wakes waiters, a late receiver reads the current value,
//                  dropping the sender wakes waiters
//   TaskHandle     a spawned coroutine on its own strand: cancel, then await end
//   AsyncMutex     a mutex whose waiters yield their thread; Guarded<T> pairs it
//                  with a value
//   Interval       a periodic deadline that skips missed ticks
//
// A loop that serves several sources in a fixed order points them all at one
// Notifier (watch()), polls them in that order, and only when none is ready
// waits on the notifier (see wait_for_wake). Thus the earliest source in the
// order always wins when several are ready.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace kestrix {

namespace asio = boost::asio;
using boost::system::error_code;

// ---------------------------------------------------------------------------
// Notifier

class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Sets the flag and completes a pending wait. Any thread.
  void notify() {
    Handler h;
    {
      std::lock_guard lock(mutex_);
      if (handler_) {
        h = std::move(handler_);
        handler_ = nullptr;
      } else {
        signalled_ = true;
        return;
      }
    }
    complete(std::move(h), error_code{});
  }

  // Clears the flag without waiting.
  void reset() {
    std::lock_guard lock(mutex_);
    signalled_ = false;
  }

  // Completes (and clears the flag) once notified; at once if already notified.
  // Supports per-operation cancellation (completes with operation_aborted).
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::unique_lock lock(mutex_);
          if (signalled_) {
            signalled_ = false;
            lock.unlock();
            complete(make_op(std::move(handler)), error_code{});
            return;
          }
          const uint64_t generation = ++generation_;
          if (slot.is_connected()) {
            slot.assign([this, generation](asio::cancellation_type) { cancel_wait(generation); });
          }
          handler_ = make_op(std::move(handler));
        },
        token);
  }

  asio::awaitable<void> wait() { co_await async_wait(asio::use_awaitable); }

 private:
  // A type-erased waiting handler that completes on its own executor.
  struct WaitOp {
    virtual ~WaitOp() = default;
    virtual void complete(error_code ec) = 0;
  };
  template <class H>
  struct WaitOpImpl final : WaitOp {
    explicit WaitOpImpl(H h) : handler(std::move(h)) {}
    void complete(error_code ec) override {
      // Runs on the waiter's own executor (its strand), never inline. Deferred:
      // from a thread of the same io_context the wake-up joins that thread's
      // own queue instead of waking another thread through the reactor.
      auto ex = asio::get_associated_executor(handler);
      asio::defer(ex, asio::append(std::move(handler), ec));
    }
    H handler;
  };
  using Handler = std::unique_ptr<WaitOp>;
  template <class H>
  static Handler make_op(H h) {
    return std::make_unique<WaitOpImpl<H>>(std::move(h));
  }

  static void complete(Handler h, error_code ec) { h->complete(ec); }

  void cancel_wait(uint64_t generation) {
    Handler h;
    {
      std::lock_guard lock(mutex_);
      if (!handler_ || generation != generation_) return;
      h = std::move(handler_);
      handler_ = nullptr;
    }
    complete(std::move(h), asio::error::operation_aborted);
  }

  std::mutex mutex_;
  bool signalled_ = false;
  uint64_t generation_ = 0;
  Handler handler_;
};

// ---------------------------------------------------------------------------
// Channel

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
      state_->queue.push_back(std::move(item));
      wake = state_->receiver_wake;
    }
    wake->notify();
    return true;
  }

  // True once the receiving end is gone.
  bool closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // Waits for room, then enqueues. False when the receiver is gone.
  asio::awaitable<bool> send(T item) {
    if (!state_) co_return false;
    std::shared_ptr<Notifier> me;
    for (;;) {
      std::shared_ptr<Notifier> wake;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) co_return false;
        if (state_->queue.size() < state_->capacity) {
          state_->queue.push_back(std::move(item));
          wake = state_->receiver_wake;
        } else {
          if (!me) me = std::make_shared<Notifier>();
          state_->blocked_senders.push_back(me);
        }
      }
      if (wake) {
        wake->notify();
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
    }
    for (auto& n : blocked) n->notify();
    state_.reset();
  }

  // Item: `out` holds the next item. Empty: nothing queued yet. Closed: every
  // sender is gone and the queue is drained.
  RecvStatus try_receive(std::optional<T>& out) {
    if (!state_) return RecvStatus::Closed;
    std::vector<std::shared_ptr<Notifier>> blocked;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->queue.empty()) return state_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
      out.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
      state_->wake_blocked_senders_locked(blocked);
    }
    for (auto& n : blocked) n->notify();
    return RecvStatus::Item;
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

// ---------------------------------------------------------------------------
// Stop signal

namespace detail {
struct StopState {
  std::mutex mutex;
  bool value = false;
  uint64_t version = 0;
  bool sender_alive = true;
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
    std::lock_guard lock(state_->mutex);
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
};

inline StopReceiver StopSender::subscribe() const { return StopReceiver(state_); }

// ---------------------------------------------------------------------------
// Waiting on a notifier with an optional deadline

// Waits until `wake` is notified or `deadline` passes, whichever is first.
asio::awaitable<void> wait_for_wake(Notifier& wake,
                                    std::optional<std::chrono::steady_clock::time_point> deadline);

// Sleeps for `d`, or less when `stop` changes first. Returns the change seen,
// or nothing when the full time passed.
asio::awaitable<std::optional<StopChange>> sleep_or_stop(std::chrono::steady_clock::duration d,
                                                         StopReceiver& stop);

// Sleeps for `d`.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// ---------------------------------------------------------------------------
// Interval: a periodic deadline whose first tick is due at once and which
// skips ticks it has missed instead of replaying them.

class Interval {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Interval(Clock::duration period, Clock::time_point start = Clock::now())
      : period_(period), next_(start) {}

  Clock::time_point deadline() const { return next_; }

  // True (and advances to the next tick after `now`) when a tick is due.
  bool poll(Clock::time_point now = Clock::now()) {
    if (now < next_) return false;
    next_ += period_;
    if (next_ <= now) {
      const auto missed = (now - next_) / period_ + 1;
      next_ += missed * period_;
    }
    return true;
  }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

// ---------------------------------------------------------------------------
// TaskHandle

class TaskHandle {
 public:
  TaskHandle() = default;

  // Starts `fn()` (returning asio::awaitable<void>) on a new strand of `ex`.
  // Exceptions and cancellation end the task; the outcome is ignored.
  template <class Executor, class F>
  static TaskHandle spawn(const Executor& ex, F&& fn) {
    TaskHandle h;
    h.state_ = std::make_shared<State>(asio::make_strand(ex));
    auto state = h.state_;
    asio::co_spawn(state->strand, std::forward<F>(fn),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                     state->finished.store(true);
                     state->done.send(true);
                   }));
    return h;
  }

  explicit operator bool() const { return state_ != nullptr; }
  bool finished() const { return !state_ || state_->finished.load(); }

  // Requests termination; the task ends at its next wait.
  void cancel() {
    if (!state_) return;
    auto state = state_;
    asio::dispatch(state->strand, [state] { state->signal.emit(asio::cancellation_type::terminal); });
  }

  // Waits until the task has ended. Any number of joiners may wait at once.
  asio::awaitable<void> join() {
    if (!state_) co_return;
    StopReceiver ended = state_->done.subscribe();
    while (!ended.value()) co_await ended.changed();
  }

  asio::awaitable<void> cancel_and_join() {
    cancel();
    co_await join();
  }

 private:
  struct State {
    explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
    StopSender done;  // true once the task has ended; wakes every joiner
  };
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------
// AsyncMutex and Guarded<T>

class AsyncMutex {
 public:
  class Lock {
   public:
    Lock() = default;
    explicit Lock(AsyncMutex* m) : m_(m) {}
    Lock(Lock&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Lock& operator=(Lock&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Lock() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  asio::awaitable<Lock> lock() {
    std::shared_ptr<Notifier> me;
    for (;;) {
      {
        std::lock_guard g(mutex_);
        if (!locked_) {
          locked_ = true;
          co_return Lock(this);
        }
        if (!me) me = std::make_shared<Notifier>();
        waiters_.push_back(me);
      }
      co_await me->wait();
    }
  }

  bool try_lock_for_test() {
    std::lock_guard g(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  void unlock() {
    std::vector<std::shared_ptr<Notifier>> waiters;
    {
      std::lock_guard g(mutex_);
      locked_ = false;
      // Wake every waiter: one wins, the others queue again. A waiter whose
      // task was cancelled thus never swallows the wake-up of a live one.
      waiters.assign(waiters_.begin(), waiters_.end());
      waiters_.clear();
    }
    for (auto& w : waiters) w->notify();
  }

 private:
  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Notifier>> waiters_;
};

template <class T>
class Guarded {
 public:
  class Access {
   public:
    Access(AsyncMutex::Lock lock, T* value) : lock_(std::move(lock)), value_(value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    AsyncMutex::Lock lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}

  asio::awaitable<Access> lock() {
    auto l = co_await mutex_.lock();
    co_return Access(std::move(l), &value_);
  }

  // Copies the value out under the lock.
  asio::awaitable<T> get() {
    auto a = co_await lock();
    co_return *a;
  }
  // Replaces the value under the lock.
  asio::awaitable<void> set(T v) {
    auto a = co_await lock();
    *a = std::move(v);
  }

 private:
  AsyncMutex mutex_;
  T value_{};
};

}  // namespace kestrix
