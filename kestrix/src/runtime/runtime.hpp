#pragma once
// Asynchronous building blocks of the backend, on Boost.Asio C++20 coroutines,
// one header each:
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
// How a loop serves several sources through one Notifier: see notifier.hpp.
#include "async_mutex.hpp"
#include "channel.hpp"
#include "interval.hpp"
#include "notifier.hpp"
#include "stop_signal.hpp"
#include "task_handle.hpp"
