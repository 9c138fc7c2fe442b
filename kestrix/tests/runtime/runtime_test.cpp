// The runtime primitives on a real multi-threaded io_context.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime.hpp"
#include "runtime_fixture.hpp"

namespace kestrix {
namespace {

using namespace std::chrono_literals;

// An io_context run by several threads; run() drives one coroutine to its end.
struct Pool : test::Runtime {
  explicit Pool(int threads = 3) : Runtime(threads) {}
};

// ASSERT_* returns from the function, which a coroutine cannot do.
#define CO_ASSERT_TRUE(cond)                     \
  do {                                           \
    if (!(cond)) {                               \
      ADD_FAILURE() << "expected true: " #cond; \
      co_return;                                 \
    }                                            \
  } while (0)

// Lets other tasks run for a moment.
asio::awaitable<void> pause(std::chrono::milliseconds d = 20ms) { co_await sleep_for(d); }

// --------------------------------------------------------------------------
// Channel

TEST(Channel, OneProducerKeepsOrderAndEndsWhenItsSenderGoes) {
  Pool pool;
  pool.run([&]() -> asio::awaitable<void> {
    auto [tx, rx] = make_channel<int>(8);
    constexpr int kCount = 20000;
    // The sender is moved, not copied, into the task. A copy left in the test would keep the
    // channel open, and the last receive below would wait for ever instead of giving nullopt.
    auto producer = TaskHandle::spawn(pool.executor(), [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
      for (int i = 0; i < kCount; ++i) EXPECT_TRUE(co_await tx.send(i));
    });
    for (int i = 0; i < kCount; ++i) {
      auto item = co_await rx.receive();
      if (!item) ADD_FAILURE() << "stream ended early at " << i;
      if (!item) co_return;
      EXPECT_EQ(*item, i);
    }
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
    co_await producer.join();
  });
}

TEST(Channel, EndsOnlyWhenEverySenderIsGoneAndDeliversWhatWasQueued) {
  Pool pool(4);
  pool.run([&]() -> asio::awaitable<void> {
    auto [tx, rx] = make_channel<std::pair<int, int>>(4);
    constexpr int kProducers = 4, kEach = 2000;
    std::vector<TaskHandle> producers;
    for (int p = 0; p < kProducers; ++p) {
      // Every producer gets its own copy of the sender. The test's own copy has to go afterwards,
      // at tx.reset(), or the receive loop would never see the end.
      producers.push_back(TaskHandle::spawn(pool.executor(), [p, tx = tx]() mutable -> asio::awaitable<void> {
        // Producer 0 quits early; the stream must go on for the others.
        const int count = p == 0 ? 10 : kEach;
        for (int i = 0; i < count; ++i) EXPECT_TRUE(co_await tx.send({p, i}));
      }));
    }
    tx.reset();
    // Order is checked within a producer, not between them, so the next expected number is kept
    // for each, starting at 0. It is set from the item received, so one lost item is reported once
    // and not for all that follow.
    std::map<int, int> next;
    int total = 0;
    while (auto item = co_await rx.receive()) {
      EXPECT_EQ(item->second, next[item->first]) << "producer " << item->first;
      next[item->first] = item->second + 1;
      ++total;
    }
    EXPECT_EQ(total, 10 + (kProducers - 1) * kEach);
    for (auto& p : producers) co_await p.join();
  });

  // Items already queued when the last sender goes are still received first.
  auto [tx, rx] = make_channel<int>(10);
  auto tx2 = tx;
  for (int i = 0; i < 3; ++i) {
    int v = i;
    ASSERT_TRUE(tx.try_send(v));
  }
  // With one of two senders gone the channel still hands out 0. After tx2 goes too, the queued 1
  // and 2 come first and only then Closed.
  tx.reset();
  std::optional<int> out;
  EXPECT_EQ(rx.try_receive(out), RecvStatus::Item);
  tx2.reset();
  EXPECT_EQ(rx.try_receive(out), RecvStatus::Item);
  EXPECT_EQ(*out, 1);
  EXPECT_EQ(rx.try_receive(out), RecvStatus::Item);
  EXPECT_EQ(*out, 2);
  EXPECT_EQ(rx.try_receive(out), RecvStatus::Closed);
}

TEST(Channel, SendWaitsWhileFullAndResumesWhenDrained) {
  Pool pool;
  pool.run([&]() -> asio::awaitable<void> {
    auto [tx, rx] = make_channel<int>(2);
    EXPECT_TRUE(co_await tx.send(1));
    EXPECT_TRUE(co_await tx.send(2));
    std::atomic<bool> sent{false};
    auto blocked = TaskHandle::spawn(pool.executor(), [&sent, tx = tx]() mutable -> asio::awaitable<void> {
      EXPECT_TRUE(co_await tx.send(3));
      sent = true;
    });
    // The pause gives the task time to reach its send. If it were slow to start, the check below
    // would prove less but could not fail by mistake.
    co_await pause();
    EXPECT_FALSE(sent.load()) << "send must wait while the channel is full";
    EXPECT_EQ(rx.size(), 2u);
    // Taking 1 out makes room, and join would hang if that did not wake the sender. The 3 then
    // lands behind the 2.
    EXPECT_EQ(co_await rx.receive(), 1);
    co_await blocked.join();
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(co_await rx.receive(), 2);
    EXPECT_EQ(co_await rx.receive(), 3);
  });
}

TEST(Channel, DroppingTheReceiverFailsPendingAndLaterSends) {
  Pool pool(4);
  pool.run([&]() -> asio::awaitable<void> {
    auto [tx, rx] = make_channel<int>(1);
    EXPECT_TRUE(co_await tx.send(0));
    std::atomic<int> failed{0};
    std::vector<TaskHandle> senders;
    for (int i = 0; i < 3; ++i) {
      senders.push_back(TaskHandle::spawn(pool.executor(), [&failed, tx = tx, i]() mutable -> asio::awaitable<void> {
        if (!co_await tx.send(i + 1)) ++failed;
      }));
    }
    co_await pause();
    EXPECT_EQ(failed.load(), 0);
    // One close has to wake all three waiting senders with false; if it woke only one, the joins
    // would hang.
    rx.close();
    for (auto& s : senders) co_await s.join();
    EXPECT_EQ(failed.load(), 3);
    EXPECT_TRUE(tx.closed());
    EXPECT_FALSE(co_await tx.send(9));
  });
}

// --------------------------------------------------------------------------
// Stop signal

TEST(StopSignal, LateReceiverReadsTheCurrentValue) {
  StopSender tx;
  tx.send(true);
  // subscribe takes over the current value but starts with nothing to report, so value() is true
  // while poll_change() is empty.
  auto late = tx.subscribe();
  EXPECT_TRUE(late.value());
  EXPECT_FALSE(late.sender_gone());
  EXPECT_EQ(late.poll_change(), std::nullopt) << "a value set before subscribing is not a change";
  // The same value again still counts as a change: sends are what is tracked, not differences in
  // value.
  tx.send(true);
  auto change = late.poll_change();
  ASSERT_TRUE(change);
  EXPECT_TRUE(change->value);
  EXPECT_EQ(late.poll_change(), std::nullopt) << "a change is consumed once";
}

TEST(StopSignal, WaitersWakeOnChangeOnUnchangedResendAndOnSenderDrop) {
  struct Case {
    const char* name;
    std::function<void(std::optional<StopSender>&)> act;
    StopChange expected;
  };
  // Each expected pair is the value and sender_gone. A new sender starts at false, so the second
  // row repeats what is already there, and the third leaves the value alone and raises only
  // sender_gone.
  const std::vector<Case> cases = {
      {"raise", [](auto& tx) { tx->send(true); }, {true, false}},
      {"unchanged re-send", [](auto& tx) { tx->send(false); }, {false, false}},
      {"sender dropped", [](auto& tx) { tx.reset(); }, {false, true}},
  };
  Pool pool;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pool.run([&]() -> asio::awaitable<void> {
      std::optional<StopSender> tx;
      tx.emplace();
      std::vector<std::shared_ptr<std::optional<StopChange>>> seen;
      std::vector<TaskHandle> waiters;
      for (int i = 0; i < 3; ++i) {
        auto out = std::make_shared<std::optional<StopChange>>();
        seen.push_back(out);
        // The receiver is subscribed here, before the task starts. Subscribed inside the task, it
        // could come after act, and a change from before the subscription is not reported, so the
        // waiter would never wake.
        waiters.push_back(TaskHandle::spawn(pool.executor(), [rx = tx->subscribe(), out]() mutable
                                            -> asio::awaitable<void> { *out = co_await rx.changed(); }));
      }
      co_await pause();
      for (auto& s : seen) EXPECT_FALSE(*s) << "woke before any change";
      c.act(tx);
      for (auto& w : waiters) co_await w.join();
      for (auto& s : seen) {
        if (!*s) ADD_FAILURE() << "waiter saw no change";
        if (!*s) continue;
        EXPECT_EQ((*s)->value, c.expected.value);
        EXPECT_EQ((*s)->sender_gone, c.expected.sender_gone);
        // stop() is true for a raised value and for a lost sender, and false for the unchanged
        // re-send: that one wakes a waiter without asking it to stop.
        EXPECT_EQ((*s)->stop(), c.expected.value || c.expected.sender_gone);
      }
    });
  }
}

TEST(StopSignal, SleepOrStopEndsEarlyOnAChangeAndRunsFullOtherwise) {
  Pool pool;
  pool.run([&]() -> asio::awaitable<void> {
    StopSender tx;
    auto rx = tx.subscribe();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(co_await sleep_or_stop(30ms, rx), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

    auto raiser = TaskHandle::spawn(pool.executor(), [&tx]() -> asio::awaitable<void> {
      co_await pause();
      tx.send(true);
    });
    // The 60 s is a sleep that must not run out: the change comes after about 20 ms.
    const auto change = co_await sleep_or_stop(60s, rx);
    CO_ASSERT_TRUE(change);
    EXPECT_TRUE(change->value);
    EXPECT_EQ(rx.poll_change(), std::nullopt) << "the change was consumed from the caller's receiver";
    co_await raiser.join();

    // A change made before the sleep began ends it at once.
    tx.send(true);
    EXPECT_TRUE(co_await sleep_or_stop(60s, rx));
  });
}

TEST(StopSignal, AnEmptyReceiverCanBeCopiedAndSleptOn) {
  // A receiver with no sender reads as false with sender_gone() true. sleep_or_stop still treats
  // it as a plain sleep and gives nullopt, so a caller without a stop signal can pass one.
  StopReceiver empty;
  StopReceiver copy = empty;
  EXPECT_FALSE(copy);
  EXPECT_FALSE(copy.value());
  EXPECT_TRUE(copy.sender_gone());
  Pool pool;
  pool.run([&]() -> asio::awaitable<void> { EXPECT_EQ(co_await sleep_or_stop(5ms, copy), std::nullopt); });
}

// --------------------------------------------------------------------------
// Task handles

TEST(TaskHandle, CancelEndsATaskBlockedOnAFullChannel) {
  Pool pool;
  pool.run([&]() -> asio::awaitable<void> {
    auto [tx, rx] = make_channel<int>(1);
    EXPECT_TRUE(co_await tx.send(1));
    std::atomic<bool> returned{false};
    // The task is stuck in its send when it is cancelled. The cancellation ends the coroutine
    // there, so send does not return to it and returned stays false.
    auto task = TaskHandle::spawn(pool.executor(), [&returned, tx = tx]() mutable -> asio::awaitable<void> {
      co_await tx.send(2);
      returned = true;
    });
    co_await pause();
    EXPECT_FALSE(task.finished());
    co_await task.cancel_and_join();
    EXPECT_TRUE(task.finished());
    EXPECT_FALSE(returned.load());
    // The end seen below also shows that the cancelled task has let go of its own sender: one copy
    // left over would keep the channel open.
    tx.reset();
    EXPECT_EQ(co_await rx.receive(), 1);
    EXPECT_EQ(co_await rx.receive(), std::nullopt) << "the cancelled send must not deliver";
  });
}

TEST(TaskHandle, SeveralJoinersAllSeeTheEnd) {
  Pool pool(4);
  pool.run([&]() -> asio::awaitable<void> {
    StopSender release;
    auto task = TaskHandle::spawn(pool.executor(), [rx = release.subscribe()]() mutable -> asio::awaitable<void> {
      co_await rx.changed();
    });
    std::atomic<int> joined{0};
    std::vector<TaskHandle> joiners;
    for (int i = 0; i < 3; ++i) {
      // Each joiner holds a copy of the handle, and all copies stand for the same task.
      joiners.push_back(TaskHandle::spawn(pool.executor(), [&joined, task]() mutable -> asio::awaitable<void> {
        co_await task.join();
        ++joined;
      }));
    }
    co_await pause();  // every joiner is waiting now
    EXPECT_EQ(joined.load(), 0);
    release.send(true);
    for (auto& j : joiners) co_await j.join();
    EXPECT_EQ(joined.load(), 3);
    co_await task.join();  // and a late join returns at once
  });
}

// --------------------------------------------------------------------------
// AsyncMutex

TEST(AsyncMutex, ExcludesUnderContention) {
  Pool pool(4);
  pool.run([&]() -> asio::awaitable<void> {
    AsyncMutex mutex;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    long counter = 0;  // deliberately plain: the mutex alone protects it
    constexpr int kTasks = 8, kRounds = 200;
    std::vector<TaskHandle> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.push_back(TaskHandle::spawn(pool.executor(), [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
          auto lock = co_await mutex.lock();
          if (inside.fetch_add(1) != 0) ++overlaps;
          // The old value is read before the thread is given away and written back after it.
          // Without exclusion two tasks could read the same number and one increment would be
          // lost, leaving less than 8 * 200 = 1600.
          const long before = counter;
          // Give the thread away while holding the lock.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          counter = before + 1;
          // This has to come before the lock is released at the end of the round, or the next
          // holder could still find a 1 and count an overlap.
          inside.fetch_sub(1);
        }
      }));
    }
    for (auto& t : tasks) co_await t.join();
    EXPECT_EQ(overlaps.load(), 0);
    auto lock = co_await mutex.lock();
    EXPECT_EQ(counter, long{kTasks} * kRounds);
  });
}

TEST(AsyncMutex, ACancelledWaiterDoesNotStrandTheOthers) {
  Pool pool;
  pool.run([&]() -> asio::awaitable<void> {
    AsyncMutex mutex;
    auto held = co_await mutex.lock();
    std::atomic<int> acquired{0};
    auto waiter = [&]() -> asio::awaitable<void> {
      auto lock = co_await mutex.lock();
      ++acquired;
    };
    auto cancelled = TaskHandle::spawn(pool.executor(), waiter);
    // The pauses fix the queue: the task to be cancelled waits first and the live one behind it.
    // The unlock must then pass over the cancelled waiter, or the join of the live one would hang.
    co_await pause();
    auto live = TaskHandle::spawn(pool.executor(), waiter);
    co_await pause();
    co_await cancelled.cancel_and_join();
    held.unlock();
    co_await live.join();
    EXPECT_EQ(acquired.load(), 1);
    auto again = co_await mutex.lock();  // and the mutex is free afterwards
  });
}

// --------------------------------------------------------------------------
// Fixed-order polling and Interval

TEST(PollLoop, PrefersTheStopSignalWhenBothAreReady) {
  Pool pool;
  pool.run([&]() -> asio::awaitable<void> {
    StopSender stop_tx;
    auto stop = stop_tx.subscribe();
    auto [tx, rx] = make_channel<int>(4);
    auto wake = std::make_shared<Notifier>();
    // One Notifier serves both sources, so the loop needs a single wait. A wake does not say which
    // source it came from, so each pass polls them in a fixed order.
    stop.watch(wake);
    rx.watch(wake);
    int v = 7;
    CO_ASSERT_TRUE(tx.try_send(v));
    stop_tx.send(true);

    std::vector<std::string> order;
    // Three passes are a bound for a failing run; here the first one ends the loop. Were the
    // channel polled first, order would hold "item" and then "stop".
    for (int pass = 0; pass < 3; ++pass) {
      if (auto c = stop.poll_change()) {
        order.push_back(c->stop() ? "stop" : "resend");
        break;
      }
      std::optional<int> item;
      if (rx.try_receive(item) == RecvStatus::Item) {
        order.push_back("item");
        continue;
      }
      co_await wake->wait();
    }
    EXPECT_EQ(order, std::vector<std::string>{"stop"});
    EXPECT_EQ(rx.size(), 1u) << "the item stays for whoever reads next";

    // Once the stop is consumed, a later wake is the channel's.
    std::optional<int> item;
    co_await wait_for_wake(*wake, std::chrono::steady_clock::now() + 1s);
    EXPECT_EQ(rx.try_receive(item), RecvStatus::Item);
    EXPECT_EQ(item, 7);
  });
}

TEST(Interval, SkipsMissedTicks) {
  // The times are made up and handed to poll, so the test neither sleeps nor depends on the
  // machine's speed.
  const auto t0 = Interval::Clock::time_point{} + 1h;
  Interval iv(100ms, t0);
  EXPECT_TRUE(iv.poll(t0)) << "the first tick is due at once";
  EXPECT_EQ(iv.deadline(), t0 + 100ms);
  EXPECT_FALSE(iv.poll(t0 + 99ms));
  // Three and a half periods late: one tick, then the next one after now.
  EXPECT_TRUE(iv.poll(t0 + 450ms));
  // Deadlines stay on the grid of t0 plus whole periods: a tick taken at 450 ms leads to 500, not
  // 550.
  EXPECT_EQ(iv.deadline(), t0 + 500ms);
  EXPECT_FALSE(iv.poll(t0 + 499ms));
  EXPECT_TRUE(iv.poll(t0 + 500ms));
  EXPECT_EQ(iv.deadline(), t0 + 600ms);
  // Exactly on a later boundary.
  EXPECT_TRUE(iv.poll(t0 + 800ms));
  // A poll exactly at 800 ms gives one tick for 600, 700 and 800 together, and the next deadline
  // lies strictly after the time polled.
  EXPECT_EQ(iv.deadline(), t0 + 900ms);
}


// A loop that waits on its Notifier alone still sees every due tick, beside
// the channel's items; ticks missed while it was busy are skipped, not
// replayed; destroying the interval with its timer pending is quiet.
TEST(WakingInterval, TicksAndItemsWakeTheSameNotifier) {
  Pool pool;
  pool.run([&]() -> asio::awaitable<void> {
    using Clock = std::chrono::steady_clock;
    auto wake = std::make_shared<Notifier>();
    auto [tx, rx] = make_channel<int>(64);
    rx.watch(wake);
    const auto start = Clock::now();
    // The first tick is due at start. The unique_ptr lets the test destroy the interval near the
    // end while its timer is still running.
    auto tick = std::make_unique<WakingInterval>(co_await asio::this_coro::executor, 50ms, wake, start);

    // A producer on another strand: an item every 10 ms, then the end.
    asio::co_spawn(asio::make_strand(pool.executor()),
                   [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
                     for (int i = 0; i < 30; ++i) {
                       co_await tx.send(i);
                       co_await sleep_for(10ms);
                     }
                     tx.reset();
                   },
                   asio::detached);

    int ticks = 0;
    std::vector<int> items;
    bool ended = false;
    Clock::time_point last_tick;
    // The loop runs on until the stream has ended and 400 ms have passed. At 50 ms a period that
    // allows about eight ticks, of which only five are asked for, which leaves room for a slow
    // machine.
    while (!ended || Clock::now() - start < 400ms) {
      std::optional<int> item;
      const RecvStatus got = ended ? RecvStatus::Closed : rx.try_receive(item);
      if (got == RecvStatus::Item) {
        items.push_back(*item);
        // Going round again after an item or a tick means that the loop waits only when both polls
        // came up empty.
        continue;
      }
      if (got == RecvStatus::Closed) ended = true;
      if (tick->poll()) {
        ++ticks;
        last_tick = Clock::now();
        continue;
      }
      co_await wake->wait();  // no deadline: the tick's own timer wakes the loop
    }
    EXPECT_GE(ticks, 5) << "the ticks woke the loop";
    // Whole periods up to the last tick, plus the one at start: a last tick at 350 ms allows 7 + 1
    // = 8.
    EXPECT_LE(ticks, (last_tick - start) / 50ms + 1) << "never more than one a period";
    EXPECT_EQ(items.size(), 30u);
    for (int i = 0; i < static_cast<int>(items.size()); ++i) EXPECT_EQ(items[i], i);

    // Busy for three periods: one tick at once, then the next a period later.
    co_await sleep_for(160ms);
    CO_ASSERT_TRUE(tick->poll());
    EXPECT_FALSE(tick->poll()) << "missed ticks are not replayed";
    const auto next = tick->deadline();
    EXPECT_GT(next, Clock::now());
    // Without the reset the wait would return at once on the old signal and the check against next
    // would fail.
    wake->reset();  // the fire that came during the busy time
    co_await wake->wait();
    EXPECT_GE(Clock::now(), next) << "woken by the re-armed timer";

    // Gone with its timer pending: the cancelled completion touches nothing
    // of it (the sanitizer stage runs this).
    CO_ASSERT_TRUE(tick->poll());
    // poll has just set the timer for the next period, so it is pending when the interval goes.
    // The 80 ms sleep outlasts the 50 ms period, which lets the cancelled completion run before
    // the test ends.
    tick.reset();
    co_await sleep_for(80ms);
  });
}

}  // namespace
}  // namespace kestrix
