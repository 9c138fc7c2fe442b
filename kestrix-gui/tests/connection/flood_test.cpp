// A trade flood against a page that is behind.
#include "backend_fixture.hpp"

namespace kestrix::gui::test {
namespace {

// ---------------------------------------------------------------------------
// A trade flood against a page that is behind

// Emits as the window shell does, into the bounded queue the page is fed
// from; here the page takes nothing until the test drains the queue.
class QueueShell final : public Shell {
 public:
  QueueShell(asio::any_io_executor ex, std::size_t max_events, std::size_t max_bytes)
      : ex_(std::move(ex)), queue_(max_events, max_bytes) {}
  void emit(std::string_view event, nlohmann::ordered_json payload) override {
    queue_.push(EventBatch::encode(event, payload));
  }
  bool has_main_window() override { return false; }
  Result<void> set_title(std::string) override { return {}; }
  Result<void> set_always_on_top(bool) override { return {}; }
  Result<void> close_window() override { return {}; }
  asio::any_io_executor executor() override { return ex_; }
  EventBatch& queue() { return queue_; }

 private:
  asio::any_io_executor ex_;
  EventBatch queue_;
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 20s) {
  const auto end = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(Flood, AFullPageQueueHoldsTheForwarderBackAndOnDrainEverythingArrivesInOrder) {
  constexpr std::size_t kMaxEvents = 500;
  constexpr std::size_t kMaxBytes = 1 << 20;
  constexpr int kTrades = 20'000;
  TempHome home;
  Runtime runtime;
  RelaySim relay({"--mode", "blast", "--blast-kind", "trades", "--blast-count", std::to_string(kTrades),
                  "--blast-symbol", "FLD"});
  StartupValues start = defaults();
  start.settings.remote = relay.url();
  auto state = make_app_state(start);
  auto page = std::make_shared<QueueShell>(runtime.executor(), kMaxEvents, kMaxBytes);
  const std::shared_ptr<Shell> shell = page;
  // Whatever happens below, the connection ends with a page that drains, so
  // that no runtime thread is left waiting when the runtime goes.
  struct Teardown {
    Runtime& runtime;
    std::shared_ptr<AppState> state;
    std::shared_ptr<QueueShell> page;
    ~Teardown() {
      std::atomic<bool> draining{true};
      std::thread drain([&] {
        while (draining.load()) {
          page->queue().take();
          std::this_thread::sleep_for(1ms);
        }
      });
      runtime.run(disconnect_inner(state));
      draining.store(false);
      drain.join();
    }
  } teardown{runtime, state, page};

  const CommandReply connected = call(state, shell, "connect", {{"symbol", "fld"}, {"depth", 10}});
  ASSERT_TRUE(connected.has_value()) << connected.error();
  // The page takes nothing: the trade forwarder fills the queue to its bound
  // and waits there.
  // (The feed-health task may be waiting beside it.)
  ASSERT_TRUE(eventually([&] { return page->queue().waiting() >= 1; }));
  EXPECT_EQ(page->queue().queued_events(), kMaxEvents);
  // Commands still run meanwhile.
  EXPECT_TRUE(call(state, shell, "get_state").has_value());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(page->queue().queued_events(), kMaxEvents);
  EXPECT_LE(page->queue().queued_bytes(), kMaxBytes);

  // The page catches up: every trade arrives, in the relay's order, after the
  // connection's status, and no delivery is ever over the bound.
  std::vector<json> events;
  const auto trades = [&] { return static_cast<int>(events.size()) - 1; };
  const auto end = Clock::now() + 60s;
  while (trades() < kTrades && Clock::now() < end) {
    std::size_t count = 0;
    const std::string batch = page->queue().take(&count);
    ASSERT_LE(count, kMaxEvents);
    if (batch.empty()) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    for (auto& e : json::parse(batch))
      if (e["event"] != "feed-health" && e["event"] != "flow-update") events.push_back(std::move(e));
  }
  ASSERT_EQ(trades(), kTrades);
  EXPECT_EQ(events[0]["event"], "connection-status");
  static const char* const kVenues[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX", "NYSE"};
  for (int i = 0; i < kTrades; ++i) {
    const json& e = events[static_cast<std::size_t>(i) + 1];
    ASSERT_EQ(e["event"], "trade-update") << i;
    const json& t = e["payload"];
    const int step = i % 7 < 4 ? i % 7 : 7 - i % 7;  // the simulator's price walk
    ASSERT_NEAR(t["price"].get<double>(), 10.0 + 0.01 * step, 1e-9) << i;
    ASSERT_EQ(t["size"], 100 + (i % 9) * 100) << i;
    ASSERT_EQ(t["exchange"], kVenues[i % 6]) << i;
  }
  // One connection, the whole blast sent once.
  ASSERT_TRUE(eventually([&] {
    for (const auto& l : relay.log_entries())
      if (l["event"] == "blast_done") return true;
    return false;
  }));
  int opens = 0;
  for (const auto& l : relay.log_entries()) {
    opens += l["event"] == "open";
    if (l["event"] == "blast_done") {
      EXPECT_EQ(l["count"], kTrades);
    }
  }
  EXPECT_EQ(opens, 1);
}

}  // namespace
}  // namespace kestrix::gui::test
