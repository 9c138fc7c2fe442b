#include "runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace kestrix {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> wait_for_wake(Notifier& wake,
                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) {
    co_await wake.wait();
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  // Either completes first; the other is cancelled. Errors of the loser are expected.
  co_await (wake.async_wait(asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

asio::awaitable<std::optional<StopChange>> sleep_or_stop(std::chrono::steady_clock::duration d,
                                                         StopReceiver& stop) {
  auto wake = std::make_shared<Notifier>();
  // A receiver of our own, so `stop` keeps its notifier; it sees every change
  // after this point, and `stop` itself reports one that came before.
  StopReceiver watcher = stop;
  watcher.watch(wake);
  if (auto c = stop.poll_change()) co_return c;
  const auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (auto c = watcher.poll_change()) {
      (void)stop.poll_change();
      co_return c;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    co_await wait_for_wake(*wake, deadline);
  }
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace kestrix
