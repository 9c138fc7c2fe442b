#pragma once
// AsyncMutex: a mutex whose waiters yield their thread; Guarded<T> pairs it with
// a value.
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "notifier.hpp"

namespace kestrix {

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
