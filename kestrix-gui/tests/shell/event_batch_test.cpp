// The window shell's event queue: order, one scheduled delivery per run of
// events, payloads that cannot fail to serialise, and the bound in events and
// bytes that makes producers wait for a page that is behind.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "event_batch.hpp"

namespace kestrix::gui {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// Bounds that the cases about order and arming never reach.
constexpr std::size_t kRoomy = 1'000'000;
constexpr std::size_t kRoomyBytes = std::size_t{1} << 30;

TEST(EventBatch, EncodesNameThenPayloadKeepingKeyOrder) {
  ordered payload;
  payload["time"] = "09:30:00";
  payload["price"] = 12.5;
  payload["size"] = 100;
  EXPECT_EQ(EventBatch::encode("trade-update", payload),
            R"({"event":"trade-update","payload":{"time":"09:30:00","price":12.5,"size":100}})");
  EXPECT_EQ(EventBatch::encode("depth-status", "a \"quoted\" text"),
            R"({"event":"depth-status","payload":"a \"quoted\" text"})");
}

TEST(EventBatch, InvalidUtf8IsReplacedNotThrown) {
  const std::string bad = std::string("ok") + char(0xff) + "x";
  std::string out;
  EXPECT_NO_THROW(out = EventBatch::encode(bad, ordered(bad)));
  const json parsed = json::parse(out);  // valid JSON with replacement characters
  EXPECT_EQ(parsed["payload"], "ok\xEF\xBF\xBDx");
}

TEST(EventBatch, OneDeliveryIsScheduledPerRunOfEvents) {
  EventBatch batch(kRoomy, kRoomyBytes);
  EXPECT_EQ(batch.take(), "");  // idle: nothing, stays disarmed
  EXPECT_TRUE(batch.push("1"));
  EXPECT_FALSE(batch.push("2"));  // already armed
  std::size_t count = 0;
  EXPECT_EQ(batch.take(&count), "[1,2]");
  EXPECT_EQ(count, 2u);
  EXPECT_FALSE(batch.push("3"));  // still armed until a take finds nothing
  EXPECT_EQ(batch.take(&count), "[3]");
  EXPECT_EQ(batch.take(&count), "");
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(batch.push("4"));  // disarmed: schedule again
  EXPECT_EQ(batch.queued_bytes(), 1u);
  EXPECT_EQ(batch.take(), "[4]");
  EXPECT_EQ(batch.queued_bytes(), 0u);
}

TEST(EventBatch, ConcurrentProducersKeepTheirOwnOrderAndLoseNothing) {
  EventBatch batch(kRoomy, kRoomyBytes);
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) batch.push(json::array({t, i}).dump());
    });
  }
  std::vector<int> next(kThreads, 0);
  int received = 0;
  auto drain = [&] {
    const std::string text = batch.take();
    if (text.empty()) return;
    for (const auto& e : json::parse(text)) {
      const int t = e[0], i = e[1];
      ASSERT_EQ(i, next[t]) << "thread " << t;
      ++next[t];
      ++received;
    }
  };
  while (received < kThreads * kEach) {
    drain();
    if (::testing::Test::HasFatalFailure()) break;
  }
  for (auto& p : producers) p.join();
  drain();
  EXPECT_EQ(received, kThreads * kEach);
}

// Polls until `pred` holds (another thread's progress), for at most 10 s.
template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(EventBatchBound, AFullQueueMakesProducersWaitInArrivalOrder) {
  EventBatch batch(2, 1 << 20);
  EXPECT_TRUE(batch.push("1"));
  EXPECT_FALSE(batch.push("2"));
  // Full: the next producers wait, first come first served.
  std::thread first([&] { batch.push("3"); });
  ASSERT_TRUE(eventually([&] { return batch.waiting() == 1; }));
  std::thread second([&] { batch.push("4"); });
  ASSERT_TRUE(eventually([&] { return batch.waiting() == 2; }));
  EXPECT_EQ(batch.queued_events(), 2u);
  // The delivering thread never waits for itself.
  EXPECT_FALSE(batch.push("x", /*may_wait=*/false));
  EXPECT_EQ(batch.take(), "[1,2,x]");
  first.join();
  second.join();
  EXPECT_EQ(batch.waiting(), 0u);
  EXPECT_EQ(batch.take(), "[3,4]");
  EXPECT_EQ(batch.take(), "");
}

TEST(EventBatchBound, BytesBoundTheQueueButAnOversizedEventStillGoesAlone) {
  EventBatch batch(100, 10);
  batch.push("12345678");
  std::thread producer([&] { batch.push("abc"); });  // 11 bytes would be over
  ASSERT_TRUE(eventually([&] { return batch.waiting() == 1; }));
  EXPECT_EQ(batch.queued_bytes(), 8u);
  EXPECT_EQ(batch.take(), "[12345678]");
  producer.join();
  EXPECT_EQ(batch.take(), "[abc]");
  EXPECT_EQ(batch.take(), "");
  // Larger than the whole bound: queued alone rather than never.
  const std::string big(64, 'b');
  EXPECT_TRUE(batch.push(big));
  std::thread next([&] { batch.push("n"); });
  ASSERT_TRUE(eventually([&] { return batch.waiting() == 1; }));
  EXPECT_EQ(batch.take(), "[" + big + "]");
  next.join();
  EXPECT_EQ(batch.take(), "[n]");
}

// Producers far faster than a consumer that drains in bursts with pauses:
// the queue never holds more than its bound, and on each drain everything
// arrives, each producer's events in order.
TEST(EventBatchBound, FastProducersSlowConsumerBoundedLosslessInOrder) {
  constexpr std::size_t kMaxEvents = 64;
  constexpr std::size_t kMaxBytes = 1024;
  EventBatch batch(kMaxEvents, kMaxBytes);
  constexpr int kThreads = 3;
  constexpr int kEach = 3000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) batch.push(json::array({t, i}).dump());
    });
  }
  std::vector<int> next(kThreads, 0);
  int received = 0;
  int rounds = 0;
  while (received < kThreads * kEach) {
    // A page that is behind: producers pile up against the bound.
    if (rounds++ % 16 == 0) {
      ASSERT_TRUE(eventually([&] {
        return batch.waiting() > 0 || received + static_cast<int>(batch.queued_events()) == kThreads * kEach;
      }));
    }
    EXPECT_LE(batch.queued_bytes(), kMaxBytes);
    std::size_t count = 0;
    const std::string text = batch.take(&count);
    ASSERT_LE(count, kMaxEvents);
    ASSERT_LE(text.size(), kMaxBytes + count + 1);
    if (text.empty()) continue;
    for (const auto& e : json::parse(text)) {
      const int t = e[0], i = e[1];
      ASSERT_EQ(i, next[t]) << "thread " << t;
      ++next[t];
      ++received;
    }
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(batch.take(), "");
  EXPECT_EQ(received, kThreads * kEach);
}

}  // namespace
}  // namespace kestrix::gui
