#pragma once
// The loop every channel forwarder of a connection runs: look at the stop
// signal, then at the channel, and sleep when neither has news.
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "runtime.hpp"

namespace kestrix::gui {

// What one pass of a forwarder found, looking at its sources in order.
enum class Polled {
  Stop,    // the stop signal turned true (or can never be sent again)
  Again,   // the stop signal changed but says go on
  Item,    // the channel delivered an item
  Closed,  // the channel ended
  Idle,    // nothing ready
};

// True when the stop signal asks to stop, without consuming a change.
inline bool stop_raised(const StopReceiver& stop) { return stop.value() || stop.sender_gone(); }

// Examines the stop signal first, then the channel.
template <class T>
Polled poll_sources(StopReceiver& stop, Receiver<T>& channel, std::optional<T>& item) {
  if (auto change = stop.poll_change()) return change->stop() ? Polled::Stop : Polled::Again;
  switch (channel.try_receive(item)) {
    case RecvStatus::Item: return Polled::Item;
    // A channel that closed because the stop was raised counts as the stop:
    // the transport ends right after the signal, and the stop comes first.
    case RecvStatus::Closed: return stop_raised(stop) ? Polled::Stop : Polled::Closed;
    case RecvStatus::Empty: break;
  }
  return Polled::Idle;
}

// How forward_each ended.
enum class ForwardEnd { Stopped, Closed, Declined };

// Hands each item of `channel` to `on_item` until the stop signal is raised
// (also when it was raised before the call), the channel ends, or `on_item`
// declines to go on. `on_item(T&)` either returns nothing (it goes on) or is a
// coroutine returning awaitable<bool> (false ends the loop). Pass it as a named
// local, not a lambda written inside a co_await (docs/architecture.md, "GCC 12 and coroutines").
template <class T, class OnItem>
boost::asio::awaitable<ForwardEnd> forward_each(StopReceiver& stop, Receiver<T>& channel, OnItem on_item) {
  auto wake = std::make_shared<Notifier>();
  stop.watch(wake);
  channel.watch(wake);
  if (stop_raised(stop)) co_return ForwardEnd::Stopped;  // raised before this task subscribed
  for (;;) {
    std::optional<T> item;
    switch (poll_sources(stop, channel, item)) {
      case Polled::Stop: co_return ForwardEnd::Stopped;
      case Polled::Closed: co_return ForwardEnd::Closed;
      case Polled::Again: break;
      case Polled::Item:
        if constexpr (std::is_void_v<std::invoke_result_t<OnItem&, T&>>) {
          on_item(*item);
        } else {
          auto handle = on_item(*item);
          const bool go_on = co_await std::move(handle);
          if (!go_on) co_return ForwardEnd::Declined;
        }
        break;
      case Polled::Idle: co_await wake->wait(); break;
    }
  }
}

}  // namespace kestrix::gui
