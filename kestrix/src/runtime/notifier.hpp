#pragma once
// Notifier: a thread-safe wake-up flag with a cancellable asynchronous wait.
//
// A loop that serves several sources in a fixed order points them all at one
// Notifier (their watch()), polls them in that order, and only when none is
// ready waits on the notifier (see wait_for_wake). Thus the earliest source in
// the order always wins when several are ready.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace kestrix {

namespace asio = boost::asio;
using boost::system::error_code;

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

// Waits until `wake` is notified or `deadline` passes, whichever is first.
asio::awaitable<void> wait_for_wake(Notifier& wake,
                                    std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace kestrix
