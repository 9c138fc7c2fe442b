#pragma once
// The fixture the backend tests share: a fresh settings home, the backend's
// state on a real runtime, and a recording shell standing in for the page.
// Each suite is its own executable (one file per suite, in the folder of the
// part of the backend it drives).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <sys/stat.h>

#include "backend_harness.hpp"
#include "config.hpp"
#include "controller.hpp"
#include "event_batch.hpp"
#include "forwarders.hpp"
#include "heatmap.hpp"
#include "luld_feed.hpp"
#include "payloads.hpp"
#include "prefs.hpp"
#include "relay_channels.hpp"
#include "replay_ticks.hpp"
#include "settings.hpp"

namespace kestrix::gui::test {
namespace {

using nlohmann::json;

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline StartupValues defaults() { return test_startup(); }

// The depth forwarder's tick in the hands of a test: each run() hands one tick
// over and returns once the forwarder has handled it (true when it sent a
// ladder), so a test waits for the forwarder's work rather than for the wall
// clock, and an absence is checked over a counted number of ticks. The ticks
// are live ones (no market time), handed over the way a replay hands its own.
class DrivenTick final : public DepthTick {
 public:
  void start(asio::any_io_executor ex, std::shared_ptr<Notifier> wake) override {
    handed_.start(std::move(ex), std::move(wake));
  }
  std::optional<DueTick> due() override {
    if (!handed_.due()) return std::nullopt;
    return DueTick{};
  }
  void handled(bool emitted) override { handed_.handled(emitted); }
  int64_t print_time_ms() override { return wall_clock_ms(); }
  asio::awaitable<bool> run() { return handed_.run(0); }

 private:
  ReplayTicks handed_;
};

class Backend : public ::testing::Test {
 protected:
  void make(StartupValues start = defaults(), bool window = true) {
    state = make_app_state(start);
    recorder = std::make_shared<RecordingShell>(runtime.executor(), window);
    shell = recorder;
  }
  void SetUp() override { make(); }
  void TearDown() override {
    // Stop whatever connection a test left running before the runtime goes.
    if (state) runtime.run(disconnect_inner(state));
  }

  CommandReply cmd(const std::string& name, const json& args = json::object()) {
    return call(state, shell, name, args);
  }
  json state_json() {
    auto r = cmd("get_state");
    EXPECT_TRUE(r.has_value()) << r.error();
    return json::parse(value_of(r).dump());
  }

  TempHome home;
  Runtime runtime;
  std::shared_ptr<AppState> state;
  std::shared_ptr<RecordingShell> recorder;
  std::shared_ptr<Shell> shell;
};

}  // namespace
}  // namespace kestrix::gui::test
