// The window shell's event queue: order, one scheduled delivery per run of
// events, and payloads that cannot fail to serialise.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "event_batch.hpp"

namespace kestrix::gui {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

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
  EventBatch batch;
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
  EventBatch batch;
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

}  // namespace
}  // namespace kestrix::gui
