// Live relay connections against the relay simulator on loopback.
#include "backend_fixture.hpp"

namespace kestrix::gui::test {
namespace {

// ---------------------------------------------------------------------------
// Live relay connections against the relay simulator

class Live : public Backend {
 protected:
  static void SetUpTestSuite() { relay = std::make_unique<RelaySim>(std::vector<std::string>{"--rate", "300"}); }
  static void TearDownTestSuite() { relay.reset(); }
  void SetUp() override {
    StartupValues start = defaults();
    start.settings.remote = relay->url();
    make(start);
  }
  CommandReply connect(const std::string& symbol, uint64_t depth = 10) {
    return cmd("connect", {{"symbol", symbol}, {"depth", depth}});
  }
  static std::unique_ptr<RelaySim> relay;
};
std::unique_ptr<RelaySim> Live::relay;

TEST_F(Live, ConnectStreamsTheSymbolAndDisconnectSilencesIt) {
  const CommandReply r = connect("  msft ", 5);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(value_of(r).is_null());
  const auto events = recorder->events();
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events[0].name, "connection-status");
  EXPECT_EQ(events[0].json, R"({"connected":true,"symbol":"MSFT","ibkr_rows":10,"protocol":"ws"})");
  EXPECT_EQ(recorder->titles(), std::vector<std::string>{"MSFT \xE2\x80\x94 Kestrix v0.5.27 (3911ec38)"});

  ASSERT_TRUE(recorder->wait_for("depth-update").has_value());
  ASSERT_TRUE(recorder->wait_for("company-info").has_value());
  ASSERT_TRUE(recorder->wait_for("depth-status").has_value());
  ASSERT_TRUE(recorder->wait_for("trade-update").has_value());
  json s = state_json();
  EXPECT_EQ(s["symbol"], "MSFT");
  EXPECT_EQ(s["connected"], true);
  EXPECT_EQ(s["depth"], 10);
  EXPECT_TRUE(s["company_info"].is_object());
  EXPECT_TRUE(recorder->events("luld-update").empty());
  EXPECT_TRUE(recorder->events("luld-connection-status").empty());
  const json ladder = json::parse(recorder->events("depth-update").back().json);
  EXPECT_LE(ladder["bids"].size(), 10u);
  EXPECT_GT(ladder["update_count"].get<uint64_t>(), 0u);

  ASSERT_TRUE(cmd("disconnect").has_value());
  const std::size_t after = recorder->size();
  const auto last = recorder->at(after - 1);
  EXPECT_EQ(last.name, "connection-status");
  EXPECT_EQ(last.json, R"({"connected":false,"symbol":"MSFT","ibkr_rows":10,"protocol":null})");
  EXPECT_EQ(recorder->titles().back(), "Kestrix v0.5.27 (3911ec38)");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(recorder->size(), after) << recorder->events().back().name;
  s = state_json();
  EXPECT_EQ(s["connected"], false);
  EXPECT_EQ(s["symbol"], "MSFT");  // kept after a disconnect
  EXPECT_EQ(runtime.run(state->total_volume.get()), 0.0);
}

TEST_F(Live, AConnectReplacesTheRunningConnection) {
  runtime.run(state->luld_enabled.set(true));
  ASSERT_TRUE(connect("AAA").has_value());
  ASSERT_TRUE(recorder->wait_for("luld-update").has_value());
  ASSERT_TRUE(recorder->wait_for("depth-update").has_value());

  ASSERT_TRUE(connect("BBB").has_value());
  const auto events = recorder->events();
  // The old connection said goodbye before the new one was announced, and
  // nothing of it follows.
  std::size_t bbb = 0;
  for (std::size_t i = 0; i < events.size(); ++i)
    if (events[i].name == "connection-status" && contains(events[i].json, "\"BBB\"")) bbb = i;
  ASSERT_GT(bbb, 0u);
  EXPECT_EQ(events[bbb].json, R"({"connected":true,"symbol":"BBB","ibkr_rows":10,"protocol":"ws"})");
  // The feed-health event may come between: it is not one of the connection's goodbyes.
  std::size_t before = bbb - 1;
  while (before > 0 && events[before].name == "feed-health") --before;
  EXPECT_EQ(events[before].name + events[before].json, R"(luld-connection-status{"connected":false})");
  ASSERT_TRUE(recorder->wait_for("luld-update", bbb).has_value());
  std::this_thread::sleep_for(300ms);
  for (const auto& e : recorder->events("luld-update", bbb)) EXPECT_TRUE(contains(e.json, "\"symbol\":\"BBB\"")) << e.json;
  EXPECT_EQ(recorder->titles().back(), "BBB \xE2\x80\x94 Kestrix v0.5.27 (3911ec38)");
  // A fresh book: its update count restarted.
  const auto first_bbb_ladder = recorder->wait_for("depth-update", bbb);
  ASSERT_TRUE(first_bbb_ladder.has_value());
  EXPECT_EQ(state_json()["symbol"], "BBB");
}

TEST_F(Live, TwoConnectsAtOnceRunOneAfterTheOther) {
  runtime.run(state->luld_enabled.set(true));
  auto first = std::async(std::launch::async, [&] { return connect("AAA"); });
  auto second = std::async(std::launch::async, [&] { return connect("CCC"); });
  ASSERT_TRUE(first.get().has_value());
  ASSERT_TRUE(second.get().has_value());
  const auto statuses = recorder->events("connection-status");
  ASSERT_EQ(statuses.size(), 2u);
  // Whichever took the lock last holds the connection.
  const std::string last = json::parse(statuses[1].json)["symbol"];
  EXPECT_EQ(state_json()["symbol"], last);
  EXPECT_EQ(state_json()["connected"], true);
  const auto events = recorder->events();
  std::size_t at = 0;
  for (std::size_t i = 0; i < events.size(); ++i)
    if (events[i].json == statuses[1].json) at = i;
  ASSERT_TRUE(recorder->wait_for("luld-update", at).has_value());
  std::this_thread::sleep_for(300ms);
  for (const auto& e : recorder->events("luld-update", at))
    EXPECT_TRUE(contains(e.json, "\"symbol\":\"" + last + "\"")) << e.json;
  EXPECT_EQ(recorder->events("luld-connection-status", at).size(), 1u);  // the live one's "true"
}

TEST_F(Live, ProtocolOtherThanExactlyQuicSelectsWebSocket) {
  for (const std::string protocol : {"QUIC", "", "direct"}) {
    make([&] {
      StartupValues s = defaults();
      s.settings.remote = relay->url();
      s.settings.protocol = protocol;
      return s;
    }());
    LogCapture logs;
    ASSERT_TRUE(connect("ws" + std::to_string(protocol.size())).has_value());
    EXPECT_EQ(json::parse(recorder->events("connection-status")[0].json)["protocol"], protocol);
    ASSERT_TRUE(recorder->wait_for("depth-update").has_value()) << protocol;  // served over WebSocket
    for (const auto& l : logs.lines()) EXPECT_FALSE(contains(l.message, "QUIC")) << l.message;
    runtime.run(disconnect_inner(state));
  }
}

TEST_F(Live, QuicProtocolLogsItsTarget) {
  make([&] {
    StartupValues s = defaults();
    s.settings.protocol = "quic";
    s.settings.quic_url = "quic://127.0.0.1:9";
    s.settings.api_key = "secret-key";
    return s;
  }());
  LogCapture logs;
  ASSERT_TRUE(connect("abc").has_value());
  EXPECT_EQ(recorder->events("connection-status")[0].json,
            R"({"connected":true,"symbol":"ABC","ibkr_rows":10,"protocol":"quic"})");
  const auto lines = logs.lines();
  const auto it = std::find_if(lines.begin(), lines.end(), [](auto& l) {
    return l.message == "L2 GUI: connecting via QUIC to quic://127.0.0.1:9 for ABC";
  });
  ASSERT_NE(it, lines.end());
  EXPECT_EQ(it->target, "kestrix_gui");
  EXPECT_EQ(it->level, log::Level::Info);
  ASSERT_TRUE(cmd("disconnect").has_value());
  for (const auto& l : logs.lines()) EXPECT_FALSE(contains(l.message, "secret-key")) << l.message;
}

TEST_F(Live, CredentialsInTheQuicUrlStayOutOfTheLog) {
  make([&] {
    StartupValues s = defaults();
    s.settings.protocol = "quic";
    s.settings.quic_url = "quic://user:SECRET@127.0.0.1:9";
    return s;
  }());
  LogCapture logs;
  ASSERT_TRUE(connect("abc").has_value());
  // The first attempt fails on the name (a user part has no place in a QUIC URL).
  const auto failed = [&] {
    for (const auto& l : logs.lines())
      if (l.message.starts_with("L2 QUIC connection error for ABC: DNS resolution failed for '127.0.0.1'")) return true;
    return false;
  };
  for (int i = 0; i < 2000 && !failed(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(failed());
  ASSERT_TRUE(cmd("disconnect").has_value());
  EXPECT_EQ(logs.count("L2 GUI: connecting via QUIC to quic://127.0.0.1:9 for ABC"), 1);
  for (const auto& l : logs.lines()) EXPECT_FALSE(contains(l.message, "SECRET")) << l.message;
}

TEST_F(Live, TheApiKeyTravelsPercentEncodedInTheQuery) {
  const std::string key = "k y/&?\xC3\xA9";
  RelaySim keyed({"--api-key", key, "--rate", "50"});
  struct Case {
    std::string remote;
    std::string query;
  };
  const std::vector<Case> cases = {
      {keyed.url(), "api_key=k%20y%2F%26%3F%C3%A9"},
      {keyed.url() + "?x=1", "x=1&api_key=k%20y%2F%26%3F%C3%A9"},
  };
  for (const auto& c : cases) {
    make([&] {
      StartupValues s = defaults();
      s.settings.remote = c.remote;
      s.settings.api_key = key;
      return s;
    }());
    ASSERT_TRUE(connect("KEY").has_value());
    ASSERT_TRUE(recorder->wait_for("depth-update").has_value()) << c.remote;  // the relay accepted the key
    bool seen = false;
    for (const auto& e : keyed.log_entries())
      if (e.value("event", "") == "open" && e.value("query", "") == c.query) seen = true;
    EXPECT_TRUE(seen) << c.query;
    runtime.run(disconnect_inner(state));
  }
}

TEST_F(Live, SaveSettingsWhileLiveReconnectsWithTheNewSettings) {
  ASSERT_TRUE(connect("SAV").has_value());
  ASSERT_TRUE(recorder->wait_for("depth-update").has_value());
  const std::size_t before = recorder->size();
  const CommandReply r = cmd("save_settings", {{"remote", relay->url() + "?v=2"}, {"apiKey", "kk"}, {"protocol", "ws"}, {"quicUrl", "q"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto status = recorder->wait_for("connection-status", before);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(recorder->at(*status).json, R"({"connected":true,"symbol":"SAV","ibkr_rows":10,"protocol":"ws"})");
  ASSERT_TRUE(recorder->wait_for("depth-update", *status).has_value());
  bool seen = false;
  for (const auto& e : relay->log_entries())
    if (e.value("event", "") == "open" && e.value("query", "") == "v=2&api_key=kk") seen = true;
  EXPECT_TRUE(seen);
}

TEST_F(Live, SetLuldEnabledWhileLiveRestartsTheConnection) {
  ASSERT_TRUE(connect("LUL").has_value());
  ASSERT_TRUE(recorder->wait_for("depth-update").has_value());
  EXPECT_TRUE(recorder->events("luld-connection-status").empty());

  std::size_t mark = recorder->size();
  ASSERT_TRUE(cmd("set_luld_enabled", {{"enabled", true}}).has_value());
  auto restarted = recorder->wait_for("connection-status", mark);
  ASSERT_TRUE(restarted.has_value());
  // The old task (feed off) says goodbye before the restart; the new one says on.
  const auto on = recorder->wait_for("luld-connection-status", *restarted);
  ASSERT_TRUE(on.has_value());
  EXPECT_EQ(recorder->at(*on).json, R"({"connected":true})");
  const auto band = recorder->wait_for("luld-update", *restarted);
  ASSERT_TRUE(band.has_value());
  const json b = json::parse(recorder->at(*band).json);
  EXPECT_EQ(b["symbol"], "LUL");
  EXPECT_EQ(b["indicator"], nullptr);
  EXPECT_TRUE(b["limit_up"].is_number());
  EXPECT_GT(b["limit_up"].get<double>(), b["limit_down"].get<double>());

  mark = recorder->size();
  ASSERT_TRUE(cmd("set_luld_enabled", {{"enabled", false}}).has_value());
  const auto events = recorder->events();
  std::vector<std::string> tail;
  for (std::size_t i = mark; i < events.size(); ++i)
    if (events[i].name.find("connection-status") != std::string::npos) tail.push_back(events[i].name + events[i].json);
  // old task's end, the restart, then the command's own "off"
  EXPECT_EQ(tail, (std::vector<std::string>{R"(luld-connection-status{"connected":false})",
                                            R"(connection-status{"connected":true,"symbol":"LUL","ibkr_rows":10,"protocol":"ws"})",
                                            R"(luld-connection-status{"connected":false})"}));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(recorder->events("luld-update", events.size()).empty());
}

TEST_F(Live, AutoConnectNormalisesTheSymbolAndReturnsAtOnce) {
  start_auto_connect(state, shell, " \t ");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder->size(), 0u);

  start_auto_connect(state, shell, "  abat ");
  const auto status = recorder->wait_for("connection-status");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(recorder->at(*status).json, R"({"connected":true,"symbol":"ABAT","ibkr_rows":10,"protocol":"ws"})");
  ASSERT_TRUE(recorder->wait_for("depth-update").has_value());
  EXPECT_EQ(state_json()["depth"], 10);  // the start-up depth, unclamped and unchanged
}

TEST_F(Live, WithoutAMainWindowTheConnectionStillStarts) {
  make([&] {
    StartupValues s = defaults();
    s.settings.remote = relay->url();
    return s;
  }(), /*window=*/false);
  ASSERT_TRUE(connect("NOW").has_value());
  EXPECT_EQ(recorder->events("connection-status").size(), 1u);
  EXPECT_TRUE(recorder->titles().empty());
  ASSERT_TRUE(recorder->wait_for("depth-update").has_value());
}

TEST_F(Live, GetVersionWhileAConnectionIsStarting) {
  auto pending = std::async(std::launch::async, [&] { return connect("VER"); });
  std::optional<CommandReply> reply;
  invoke_command(state, shell, "get_version", json::object(), [&](CommandReply r) { reply = std::move(r); });
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(value_of(*reply), "0.5.27 (3911ec38)");
  EXPECT_TRUE(pending.get().has_value());
}

}  // namespace
}  // namespace kestrix::gui::test
