#pragma once
// TaskHandle: a spawned coroutine on its own strand: cancel, then await its end.
#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>

#include "stop_signal.hpp"

namespace kestrix {

class TaskHandle {
 public:
  TaskHandle() = default;

  // Starts `fn()` (returning asio::awaitable<void>) on a new strand of `ex`.
  // Exceptions and cancellation end the task; the outcome is ignored.
  template <class Executor, class F>
  static TaskHandle spawn(const Executor& ex, F&& fn) {
    return spawn_on(asio::make_strand(asio::any_io_executor(ex)), std::forward<F>(fn));
  }

  // Starts `fn()` on `strand` itself, which other tasks may share: tasks of
  // one strand never run at once, and run in the order they were woken (a
  // replay relies on this for the order of its events).
  template <class F>
  static TaskHandle spawn_on(asio::strand<asio::any_io_executor> strand, F&& fn) {
    TaskHandle h;
    h.state_ = std::make_shared<State>(std::move(strand));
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

}  // namespace kestrix
