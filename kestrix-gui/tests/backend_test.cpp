// The backend driven as the page drives it: page commands through
// invoke_command, events and window requests recorded by an in-process shell,
// a real Asio runtime, and the relay simulator on loopback where a live relay
// connection is needed. The forwarders and the LULD task are also driven
// directly through their channels, which is how a transport feeds them.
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
#include "settings.hpp"

namespace kestrix::gui::test {
namespace {

using nlohmann::json;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

StartupValues defaults() { return test_startup(); }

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

// ---------------------------------------------------------------------------
// Start-up values

TEST(StartupMerge, SavedValuesWinAndTheRestComesFromTheCommandLine) {
  Args args;
  args.symbol = " abat ";
  args.remote = "wss://cli/api/ws/l2";
  args.api_key = "cli-key";
  args.protocol = "quic";
  args.quic_url = "quic://cli:4433";
  args.depth = 3;
  args.ibkr_rows = 7;
  args.luld_enabled = true;

  const StartupValues none = merge_startup(args, SavedSettings{});
  EXPECT_EQ(none.settings, (AppSettings{"wss://cli/api/ws/l2", "quic", "quic://cli:4433", "cli-key"}));
  EXPECT_EQ(none.depth, 3u);  // not clamped at start-up
  EXPECT_EQ(none.symbol, std::optional<std::string>(" abat "));
  EXPECT_EQ(none.ibkr_rows, 7);
  EXPECT_TRUE(none.luld_enabled);

  SavedSettings saved{"wss://saved/api/ws/l2", "saved-key", "ws", "quic://saved:4433", 25};
  const StartupValues both = merge_startup(args, saved);
  EXPECT_EQ(both.settings, (AppSettings{"wss://saved/api/ws/l2", "ws", "quic://saved:4433", "saved-key"}));
  EXPECT_EQ(both.depth, 25u);
  EXPECT_EQ(both.ibkr_rows, 7);

  // A saved null key lets the command line's key through.
  saved.api_key.reset();
  EXPECT_EQ(merge_startup(args, saved).settings.api_key, std::optional<std::string>("cli-key"));
}

// ---------------------------------------------------------------------------
// Page commands that need no relay

TEST_F(Backend, GetVersionIsAnsweredBeforeInvokeReturns) {
  std::optional<CommandReply> reply;
  invoke_command(state, shell, "get_version", json::object(), [&](CommandReply r) { reply = std::move(r); });
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->has_value());
  EXPECT_EQ(value_of(*reply).dump(), "\"0.5.27 (3911ec38)\"");
}

TEST_F(Backend, StateRightAfterStartUp) {
  StartupValues start = defaults();
  start.depth = 3;  // a saved depth below the bound is reported as is
  make(start);
  EXPECT_EQ(value_of(cmd("get_state")).dump(),
            R"({"symbol":null,"connected":false,"depth":3,"ibkr_rows":10,"company_info":null,)"
            R"("stats_visible":true,"always_on_top":false})");
  EXPECT_EQ(value_of(cmd("get_settings")).dump(),
            R"({"remote":"ws://127.0.0.1:9/api/ws/l2","api_key":"","protocol":"ws","quic_url":"quic://127.0.0.1:9"})");
}

TEST_F(Backend, BadArgumentsAndUnknownNamesAreRefusedBeforeAnyHandlerRuns) {
  struct Case {
    std::string name;
    json args;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"connect", json::object(), "invalid args `symbol` for command `connect`: "},
      {"connect", {{"symbol", "MSFT"}}, "invalid args `depth` for command `connect`: "},
      {"connect", {{"symbol", "MSFT"}, {"depth", -1}}, "invalid args `depth` for command `connect`: "},
      {"connect", {{"symbol", "MSFT"}, {"depth", 12.5}}, "invalid args `depth` for command `connect`: "},
      {"connect", {{"symbol", "MSFT"}, {"depth", "20"}}, "invalid args `depth` for command `connect`: "},
      {"connect", {{"symbol", 5}, {"depth", 20}}, "invalid args `symbol` for command `connect`: "},
      {"set_depth", {{"depth", nullptr}}, "invalid args `depth` for command `set_depth`: "},
      {"set_depth", json::array({20}), "invalid args `depth` for command `set_depth`: "},
      {"set_stats_visible", {{"visible", "yes"}}, "invalid args `visible` for command `set_stats_visible`: "},
      {"set_luld_enabled", {{"enabled", 1}}, "invalid args `enabled` for command `set_luld_enabled`: "},
      {"save_settings",
       {{"remote", "ws://x"}, {"apiKey", ""}, {"protocol", "ws"}},
       "invalid args `quicUrl` for command `save_settings`: "},
      {"frobnicate", json::object(), "unknown command: frobnicate"},
  };
  for (const auto& c : cases) {
    const CommandReply r = cmd(c.name, c.args);
    EXPECT_FALSE(r.has_value()) << c.name << " " << c.args.dump();
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
  }
  // Nothing ran: no connection, no events, depth and settings file untouched.
  const json s = state_json();
  EXPECT_EQ(s["depth"], 10);
  EXPECT_EQ(s["symbol"], nullptr);
  EXPECT_EQ(recorder->size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(home.settings_file()));
}

TEST_F(Backend, SetDepthClampsToTenAndSavesTheFileWhenIdle) {
  const std::vector<std::pair<uint64_t, uint64_t>> cases = {{0, 10}, {5, 10}, {10, 10}, {37, 37}, {200, 200}};
  for (const auto& [given, stored] : cases) {
    state->depth_dirty.store(false);
    const CommandReply r = cmd("set_depth", {{"depth", given}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(value_of(r).is_null());
    EXPECT_EQ(state_json()["depth"], stored) << given;
    EXPECT_TRUE(state->depth_dirty.load());
    EXPECT_EQ(load_settings(), (SavedSettings{std::nullopt, std::nullopt, std::nullopt, std::nullopt, stored}));
  }
  // The file's other values survive a depth change.
  ASSERT_TRUE(cmd("save_settings", {{"remote", "ws://a"}, {"apiKey", "k"}, {"protocol", "quic"}, {"quicUrl", "quic://b"}})
                  .has_value());
  ASSERT_TRUE(cmd("set_depth", {{"depth", 25}}).has_value());
  EXPECT_EQ(load_settings(), (SavedSettings{"ws://a", "k", "quic", "quic://b", 25}));
  EXPECT_EQ(recorder->size(), 0u);  // idle: nothing to redraw, nothing emitted
}

TEST_F(Backend, ConnectRefusesAnEmptySymbolAndLeavesTheDepth) {
  for (const char* symbol : {"", "   ", "\t \n"}) {
    const CommandReply r = cmd("connect", {{"symbol", symbol}, {"depth", 30}});
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Symbol cannot be empty");
  }
  EXPECT_EQ(state_json()["depth"], 10);
  EXPECT_EQ(recorder->size(), 0u);
}

TEST_F(Backend, SaveSettingsWithAnEmptyKeyStoresNoKey) {
  ASSERT_TRUE(cmd("set_depth", {{"depth", 42}}).has_value());
  const CommandReply r =
      cmd("save_settings", {{"remote", " ws://r?x=1 "}, {"apiKey", ""}, {"protocol", "QUIC"}, {"quicUrl", ""}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(value_of(r).is_null());
  // Stored unchanged and unchecked; the absent key reads back as "".
  EXPECT_EQ(value_of(cmd("get_settings")).dump(),
            R"({"remote":" ws://r?x=1 ","api_key":"","protocol":"QUIC","quic_url":""})");
  const std::string file = read_file(home.settings_file());
  EXPECT_TRUE(contains(file, "\"api_key\": null")) << file;
  EXPECT_EQ(load_settings(), (SavedSettings{" ws://r?x=1 ", std::nullopt, "QUIC", "", 42}));

  // A key is kept exactly as typed, spaces included.
  ASSERT_TRUE(cmd("save_settings", {{"remote", "ws://r"}, {"apiKey", " k "}, {"protocol", "ws"}, {"quicUrl", "q"}}).has_value());
  EXPECT_EQ(json::parse(value_of(cmd("get_settings")).dump())["api_key"], " k ");
  EXPECT_EQ(load_settings().api_key, std::optional<std::string>(" k "));
  EXPECT_EQ(recorder->size(), 0u);  // idle: no reconnect
}

TEST_F(Backend, SaveSettingsReportsTheIoErrorAndKeepsTheNewSettings) {
  // HOME is a plain file, so its .config folder cannot be created.
  const auto blocker = home.path() / "not-a-folder";
  std::ofstream(blocker) << "x";
  setenv("HOME", blocker.c_str(), 1);
  const CommandReply r = cmd("save_settings", {{"remote", "ws://new"}, {"apiKey", "k"}, {"protocol", "ws"}, {"quicUrl", "q"}});
  setenv("HOME", home.path().c_str(), 1);
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(value_of(cmd("get_settings")).dump(), R"({"remote":"ws://new","api_key":"k","protocol":"ws","quic_url":"q"})");
  // set_depth drops the same failure.
  setenv("HOME", blocker.c_str(), 1);
  const CommandReply d = cmd("set_depth", {{"depth", 30}});
  setenv("HOME", home.path().c_str(), 1);
  EXPECT_TRUE(d.has_value());
  EXPECT_EQ(state_json()["depth"], 30);
}

TEST_F(Backend, DisconnectWhileIdleStillTellsThePageAndRetitles) {
  const CommandReply r = cmd("disconnect");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(value_of(r).is_null());
  const auto events = recorder->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "connection-status");
  EXPECT_EQ(events[0].json, R"({"connected":false,"symbol":null,"ibkr_rows":10,"protocol":null})");
  EXPECT_EQ(recorder->titles(), std::vector<std::string>{"Kestrix v0.5.27 (3911ec38)"});

  // Without a main window: the event, but no title.
  StartupValues start = defaults();
  start.ibkr_rows = -3;
  make(start, /*window=*/false);
  ASSERT_TRUE(cmd("disconnect").has_value());
  ASSERT_EQ(recorder->events().size(), 1u);
  EXPECT_EQ(recorder->events()[0].json, R"({"connected":false,"symbol":null,"ibkr_rows":-3,"protocol":null})");
  EXPECT_TRUE(recorder->titles().empty());
}

TEST_F(Backend, WindowCommands) {
  ASSERT_TRUE(cmd("set_stats_visible", {{"visible", false}}).has_value());
  ASSERT_TRUE(cmd("set_always_on_top", {{"enabled", true}}).has_value());
  json s = state_json();
  EXPECT_EQ(s["stats_visible"], false);
  EXPECT_EQ(s["always_on_top"], true);

  // A refusing window: the error text reaches the page, the flag keeps the new value.
  recorder->refuse_window_requests(true);
  const CommandReply r = cmd("set_always_on_top", {{"enabled", false}});
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "window refused");
  EXPECT_EQ(state_json()["always_on_top"], false);
  EXPECT_EQ(recorder->on_top_requests(), (std::vector<bool>{true, false}));
  EXPECT_EQ(cmd("close_window").error(), "window refused");
  recorder->refuse_window_requests(false);
  const CommandReply c = cmd("close_window");
  EXPECT_TRUE(c.has_value());
  EXPECT_EQ(recorder->close_requests(), 2);
}

TEST_F(Backend, SetLuldEnabledWhileIdleOnlyChangesTheFlag) {
  ASSERT_TRUE(cmd("set_luld_enabled", {{"enabled", true}}).has_value());
  EXPECT_EQ(recorder->size(), 0u);
  ASSERT_TRUE(cmd("set_luld_enabled", {{"enabled", false}}).has_value());
  const auto events = recorder->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "luld-connection-status");
  EXPECT_EQ(events[0].json, R"({"connected":false})");
}

TEST(Controller, WebSocketUrlCarriesThePercentEncodedKey) {
  struct Case {
    std::string remote;
    std::optional<std::string> key;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"wss://h/api/ws/l2", std::nullopt, "wss://h/api/ws/l2"},
      {"wss://h/api/ws/l2", "abc-._~XYZ09", "wss://h/api/ws/l2?api_key=abc-._~XYZ09"},
      {"wss://h/api/ws/l2?x=1", "k", "wss://h/api/ws/l2?x=1&api_key=k"},
      {"wss://h/p?", "k", "wss://h/p?&api_key=k"},
      {"wss://h/a#b?c", "k", "wss://h/a#b?c&api_key=k"},  // only the "?" decides
      {"wss://h/p", "a b&c=d/e?f+g%", "wss://h/p?api_key=a%20b%26c%3Dd%2Fe%3Ff%2Bg%25"},
      {"wss://h/p", "\xC3\xA9", "wss://h/p?api_key=%C3%A9"},
      {"", "", "?api_key="},
  };
  for (const auto& c : cases) EXPECT_EQ(websocket_url(c.remote, c.key), c.url) << c.remote;
}

TEST(Controller, SymbolNormalisationAndTitles) {
  EXPECT_EQ(normalize_symbol("  msft \t"), "MSFT");
  EXPECT_EQ(normalize_symbol("brk.b"), "BRK.B");
  EXPECT_EQ(normalize_symbol(" \n "), "");
  EXPECT_EQ(live_title("MSFT"), "MSFT \xE2\x80\x94 Kestrix v0.5.27 (3911ec38)");
  EXPECT_EQ(idle_title(), "Kestrix v0.5.27 (3911ec38)");
}

// ---------------------------------------------------------------------------
// View preferences: their own file beside the settings file

TEST_F(Backend, PrefsLiveInTheirOwnFileAndLeaveTheSettingsFileAlone) {
  const auto prefs_file = home.settings_file().parent_path() / "kestrix-gui-prefs.json";
  EXPECT_EQ(value_of(cmd("get_prefs")).dump(), R"({"heatmap":false,"big_print_size":0,"tape_min_size":0})");
  EXPECT_FALSE(std::filesystem::exists(prefs_file));  // reading writes nothing

  ASSERT_TRUE(cmd("set_depth", {{"depth", 20}}).has_value());
  const std::string settings_before = read_file(home.settings_file());
  const CommandReply r = cmd("save_prefs", {{"heatmap", true}, {"bigPrintSize", 5000}, {"tapeMinSize", 100}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(value_of(r).is_null());
  EXPECT_EQ(read_file(prefs_file), "{\n  \"heatmap\": true,\n  \"big_print_size\": 5000,\n  \"tape_min_size\": 100\n}");
  struct stat st {};
  ASSERT_EQ(::stat(prefs_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(home.settings_file()), settings_before);  // byte for byte
  EXPECT_EQ(value_of(cmd("get_prefs")).dump(), R"({"heatmap":true,"big_print_size":5000,"tape_min_size":100})");
  // Only the temporary file's rename touched the folder: nothing is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(prefs_file.parent_path())) ++entries;
  EXPECT_EQ(entries, 2u);

  // Ill-typed arguments are refused before anything is written.
  EXPECT_FALSE(cmd("save_prefs", {{"heatmap", true}, {"bigPrintSize", -1}, {"tapeMinSize", 0}}).has_value());
  EXPECT_FALSE(cmd("save_prefs", {{"heatmap", 1}, {"bigPrintSize", 1}, {"tapeMinSize", 0}}).has_value());
  EXPECT_FALSE(cmd("set_heatmap_enabled", {{"enabled", "yes"}}).has_value());
  EXPECT_EQ(load_prefs(), (GuiPrefs{true, 5000, 100}));

  // A hand-edited file: a bad value costs only its own key; a broken file
  // gives the defaults; neither is an error.
  const std::vector<std::pair<std::string, GuiPrefs>> files = {
      {R"({"heatmap": "yes", "big_print_size": 700, "tape_min_size": -5, "other": 1})", {false, 700, 0}},
      {R"({"heatmap": true, "big_print_size": 2.5})", {true, 0, 0}},
      {R"({"heatmap": true)", {}},
      {R"([true, 1, 2])", {}},
      {"", {}},
      // Hostile files read as broken ones: over the size cap (read no
      // further than the cap), or nested past the limit.
      {std::string(10 << 20, '['), {}},
      {R"({"heatmap": true, "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}", {}},
  };
  for (const auto& [text, want] : files) {
    std::ofstream(prefs_file, std::ios::trunc) << text;
    EXPECT_EQ(load_prefs(), want) << text.substr(0, 80);
    EXPECT_TRUE(cmd("get_prefs").has_value());
  }

  // The folder cannot be created: the error text reaches the page.
  const auto blocker = home.path() / "not-a-folder";
  std::ofstream(blocker) << "x";
  setenv("HOME", blocker.c_str(), 1);
  const CommandReply failed = cmd("save_prefs", {{"heatmap", false}, {"bigPrintSize", 0}, {"tapeMinSize", 0}});
  setenv("HOME", home.path().c_str(), 1);
  EXPECT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().empty());
  EXPECT_EQ(recorder->size(), 0u);
}

TEST_F(Backend, DisconnectInnerWithNothingRunning) {
  LogCapture logs;
  runtime.run([](std::shared_ptr<AppState> s) -> asio::awaitable<void> {
    co_await s->total_volume.set(5.0);
    co_await s->vwap.set(6.0);
    co_await s->connected.set(true);
    co_await disconnect_inner(s);
  }(state));
  EXPECT_FALSE(runtime.run(state->connected.get()));
  EXPECT_EQ(runtime.run(state->total_volume.get()), 0.0);
  EXPECT_EQ(runtime.run(state->vwap.get()), 0.0);
  EXPECT_EQ(logs.count("LULD WS disconnected"), 1);  // stop_luld_task logs on every call
  EXPECT_EQ(recorder->size(), 0u);
}

// ---------------------------------------------------------------------------
// Forwarders, fed through their channels

class Forwarders : public Backend {
 protected:
  void SetUp() override {
    Backend::SetUp();
    auto [s, r] = make_relay_channels();
    senders = std::move(s);
    receivers = std::move(r);
    runtime.run(state->symbol.set(std::optional<std::string>("ABC")));
    runtime.run(state->book.set(L2Book("ABC")));
  }
  void TearDown() override {
    stop.send(true);
    for (auto* t : {&depth_task, &trades_task, &volume_task, &info_task, &status_task, &luld_task})
      if (*t) runtime.run(t->cancel_and_join());
    Backend::TearDown();
  }

  void start_depth() {
    depth_task = TaskHandle::spawn(runtime.executor(), [this] {
      return ws_depth_background(shell, state, std::move(receivers.depth), stop.subscribe());
    });
  }
  void start_others() {
    trades_task = TaskHandle::spawn(runtime.executor(), [this] {
      return ws_trades_background(shell, state, std::move(receivers.trade), stop.subscribe());
    });
    volume_task = TaskHandle::spawn(runtime.executor(), [this] {
      return ws_rtvolume_background(state, std::move(receivers.rt_volume), stop.subscribe());
    });
    info_task = TaskHandle::spawn(runtime.executor(), [this] {
      return ws_info_background(shell, state, std::move(receivers.company_info), stop.subscribe());
    });
    status_task = TaskHandle::spawn(runtime.executor(), [this] {
      return ws_status_background(shell, std::move(receivers.depth_status), stop.subscribe());
    });
  }
  void start_luld(const std::string& symbol = "ABC") {
    luld_task = TaskHandle::spawn(runtime.executor(), [this, symbol] {
      return luld_multiplexed_background(shell, state, symbol, std::move(receivers.luld), luld_stop.subscribe());
    });
  }

  template <class T>
  void send(Sender<T>& to, T item) {
    ASSERT_TRUE(runtime.run(to.send(std::move(item))));
  }
  void send_depth(DepthSide side, int32_t pos, double price, int64_t size, std::string venue,
                  DepthOperation op = DepthOperation::Insert) {
    send(senders.depth, DepthUpdate{std::move(venue), price, size, pos, side, op});
  }
  RelaySenders senders;
  RelayReceivers receivers;
  StopSender stop;
  StopSender luld_stop;
  TaskHandle depth_task, trades_task, volume_task, info_task, status_task, luld_task;
};

TEST_F(Forwarders, NothingIsEmittedWhileNothingChanges) {
  start_depth();
  std::this_thread::sleep_for(350ms);  // the first tick (at start) and three more
  EXPECT_TRUE(recorder->events("depth-update").empty());
}

TEST_F(Forwarders, ADepthChangeRedrawsOnceWithoutNewOperations) {
  for (int i = 0; i < 12; ++i) send_depth(DepthSide::Bid, i, 50.0 - i, 100, "V");
  start_depth();
  ASSERT_TRUE(recorder->wait_for("depth-update").has_value());
  std::this_thread::sleep_for(250ms);
  ASSERT_EQ(recorder->events("depth-update").size(), 1u);  // one emission for the burst
  EXPECT_EQ(json::parse(recorder->events("depth-update")[0].json)["bids"].size(), 10u);

  ASSERT_TRUE(cmd("set_depth", {{"depth", 11}}).has_value());
  ASSERT_TRUE(recorder->wait_until([](auto& ev) {
    int n = 0;
    for (auto& e : ev) n += e.name == "depth-update";
    return n == 2;
  }));
  std::this_thread::sleep_for(250ms);
  const auto updates = recorder->events("depth-update");
  ASSERT_EQ(updates.size(), 2u);
  const json second = json::parse(updates[1].json);
  EXPECT_EQ(second["bids"].size(), 11u);
  EXPECT_EQ(second["update_count"], 12);
}

TEST_F(Forwarders, AnyDepthSendsAtMostTheLadderCap) {
  // set_depth with the largest value once made every depth-update carry the
  // whole book: the depth is kept as given, the ladder stops at the cap.
  constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();
  constexpr int kLevels = static_cast<int>(L2Book::kMaxLadderLevels) + 200;
  ASSERT_TRUE(cmd("set_depth", {{"depth", kHuge}}).has_value());
  start_depth();
  for (int i = 0; i < kLevels; ++i) {
    send_depth(DepthSide::Bid, i, 1.0 + i * 0.01, 100, "V");
    send_depth(DepthSide::Ask, i, 100.0 + i * 0.01, 100, "V");
  }
  ASSERT_TRUE(recorder->wait_until([&](auto& ev) {
    for (auto& e : ev)
      if (e.name == "depth-update" && json::parse(e.json)["update_count"] == 2 * kLevels) return true;
    return false;
  }));
  const json last = json::parse(recorder->events("depth-update").back().json);
  EXPECT_EQ(last["bids"].size(), L2Book::kMaxLadderLevels);
  EXPECT_EQ(last["asks"].size(), L2Book::kMaxLadderLevels);
  EXPECT_DOUBLE_EQ(last["bids"][0]["price"].get<double>(), 1.0 + (kLevels - 1) * 0.01);
  EXPECT_DOUBLE_EQ(last["asks"][0]["price"].get<double>(), 100.0);
  EXPECT_EQ(value_of(cmd("get_state"))["depth"], kHuge);
}

TEST_F(Forwarders, DepthUpdatePayloadSamplesTheShownLevels) {
  // Twelve bid levels of 30 (two venues at the top), two ask levels of 50.
  // At depth 10 the shown bid total is 300 against 100 asked: pressure 3,
  // imbalance 0.5. The whole book (360 against 100) would give 3.6.
  send_depth(DepthSide::Bid, 0, 100.0, 10, "ARCA");
  send_depth(DepthSide::Bid, 1, 100.0, 20, "NSDQ");
  for (int i = 1; i < 12; ++i) send_depth(DepthSide::Bid, i + 1, 100.0 - 0.25 * i, 30, "EDGX");
  send_depth(DepthSide::Ask, 0, 100.5, 50, "BATS");
  send_depth(DepthSide::Ask, 1, 100.75, 50, "IEX");
  send_depth(DepthSide::Ask, 2, 101.0, 70, "IEX");
  send_depth(DepthSide::Ask, 2, 0.0, 0, "", DepthOperation::Delete);
  runtime.run(state->total_volume.set(12345.0));
  runtime.run(state->vwap.set(100.125));
  start_depth();
  ASSERT_TRUE(recorder->wait_for("depth-update").has_value());

  std::string bids;
  bids += R"({"price":100.0,"total_size":30,"exchanges":[["NSDQ",20],["ARCA",10]]})";
  for (int i = 1; i < 10; ++i) {
    nlohmann::ordered_json level;
    level["price"] = 100.0 - 0.25 * i;
    level["total_size"] = 30;
    level["exchanges"] = nlohmann::ordered_json::array({nlohmann::ordered_json::array({"EDGX", 30})});
    bids += "," + level.dump();
  }
  const std::string expected =
      R"({"bids":[)" + bids +
      R"(],"asks":[{"price":100.5,"total_size":50,"exchanges":[["BATS",50]]},)"
      R"({"price":100.75,"total_size":50,"exchanges":[["IEX",50]]}],)"
      R"("spread":0.5,"best_bid":100.0,"best_ask":100.5,"update_count":17,)"
      R"("pressure":3.0,"pressure_z":null,"cum100":0.5,"cum20":0.5,"cum5":0.5,"upticks":0,"downticks":0,)"
      R"("total_volume":12345.0,"vwap":100.125})";
  EXPECT_EQ(recorder->events("depth-update")[0].json, expected);
}

TEST_F(Forwarders, BidsOnlyAndCrossedBooks) {
  start_depth();
  send_depth(DepthSide::Bid, 0, 10.0, 100, "A");
  ASSERT_TRUE(recorder->wait_for("depth-update").has_value());
  json p = json::parse(recorder->events("depth-update")[0].json);
  EXPECT_EQ(p["best_ask"], nullptr);
  EXPECT_EQ(p["spread"], nullptr);
  EXPECT_EQ(p["pressure"], 1.0);

  send_depth(DepthSide::Ask, 0, 9.5, 100, "B");  // crossed: the spread goes negative, as is
  ASSERT_TRUE(recorder->wait_until([](auto& ev) { return ev.size() >= 2; }));
  p = json::parse(recorder->events("depth-update")[1].json);
  EXPECT_EQ(p["spread"], -0.5);
  EXPECT_EQ(p["update_count"], 2);
}

TEST_F(Forwarders, AFloodCostsAtMostOneEmissionPerTick) {
  constexpr int kOps = 30000;
  const auto started = Clock::now();
  start_depth();
  // The transport's side: send as fast as the channel takes them.
  runtime.run([](Sender<DepthUpdate>& tx) -> asio::awaitable<void> {
    for (int i = 0; i < kOps; ++i) {
      DepthUpdate op{"V", 10.0 + (i % 40) * 0.01, 100 + i % 7, i % 40, i % 2 ? DepthSide::Bid : DepthSide::Ask,
                     DepthOperation::Update};
      co_await tx.send(std::move(op));
    }
  }(senders.depth), 60s);
  ASSERT_TRUE(recorder->wait_for("depth-update", 0, [](const std::string& j) {
    return json::parse(j)["update_count"] == kOps;
  }).has_value());
  std::this_thread::sleep_for(300ms);  // quiet again: nothing more
  const auto observed = Clock::now() - started;
  const auto updates = recorder->events("depth-update");
  const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(observed).count() / 100 + 1;
  EXPECT_GE(updates.size(), 1u);
  EXPECT_LE(static_cast<long>(updates.size()), ticks);
  EXPECT_EQ(json::parse(updates.back().json)["update_count"], kOps);
}

TEST_F(Forwarders, HeatmapColumnsCarryTheWholeBookByLevelOnlyWhileTheViewIsOn) {
  // 230 bid levels (over the cap), the top ones shared by two venues, and 40
  // ask levels (all of them beyond the display depth of 10); one bid entry
  // updated and one deleted, so the book is not just what was inserted.
  std::map<int64_t, int64_t> bid_book, ask_book;  // level key -> summed size
  const auto key = [](double price) { return std::llround(price * 10000.0); };
  int32_t pos = 0;
  for (int i = 0; i < 230; ++i) {
    const double price = 50.0 - i * 0.01;
    send_depth(DepthSide::Bid, pos++, price, 100 + i, "NSDQ");
    bid_book[key(price)] += 100 + i;
    if (i < 20) {
      send_depth(DepthSide::Bid, pos++, price, 7, "ARCA");
      bid_book[key(price)] += 7;
    }
  }
  send_depth(DepthSide::Bid, 0, 50.0, 1000, "NSDQ", DepthOperation::Update);  // was 100
  bid_book[key(50.0)] += 900;
  send_depth(DepthSide::Bid, 2, 0.0, 0, "", DepthOperation::Delete);  // 49.99 NSDQ 101 goes
  bid_book[key(49.99)] -= 101;
  for (int i = 0; i < 40; ++i) {
    const double price = 50.01 + i * 0.01;
    send_depth(DepthSide::Ask, i, price, 200, "BATS");
    ask_book[key(price)] += 200;
  }
  start_depth();
  ASSERT_TRUE(recorder->wait_for("depth-update").has_value());
  std::this_thread::sleep_for(250ms);
  EXPECT_TRUE(recorder->events("heatmap-column").empty());  // off: nothing, whatever the book does

  ASSERT_TRUE(cmd("set_heatmap_enabled", {{"enabled", true}}).has_value());
  ASSERT_TRUE(recorder->wait_for("heatmap-column").has_value());
  const json col = json::parse(recorder->events("heatmap-column")[0].json);
  const auto ordered = nlohmann::ordered_json::parse(recorder->events("heatmap-column")[0].json);
  std::vector<std::string> order;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"time", "best_bid", "best_ask", "bid_prices", "bid_sizes", "ask_prices",
                                             "ask_sizes"}));
  EXPECT_EQ(col["best_bid"], 50.0);
  EXPECT_EQ(col["best_ask"], 50.01);
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(col["time"].get<double>(), static_cast<double>(now_ms), 5000.0);

  // Bids: the best 200 levels, highest first, each the sum of its venues.
  const auto& bp = col["bid_prices"];
  const auto& bs = col["bid_sizes"];
  ASSERT_EQ(bp.size(), kHeatmapLevelCap);
  ASSERT_EQ(bs.size(), kHeatmapLevelCap);
  auto level = bid_book.rbegin();
  for (std::size_t i = 0; i < bp.size(); ++i, ++level) {
    EXPECT_EQ(key(bp[i].get<double>()), level->first) << i;
    EXPECT_EQ(bs[i].get<int64_t>(), level->second) << i;
  }
  // Asks: every level (under the cap), lowest first; the column's total is
  // the book's total.
  const auto& ap = col["ask_prices"];
  const auto& as = col["ask_sizes"];
  ASSERT_EQ(ap.size(), 40u);
  int64_t ask_total = 0;
  for (std::size_t i = 0; i < ap.size(); ++i) {
    ask_total += as[i].get<int64_t>();
    if (i > 0) {
      EXPECT_LT(ap[i - 1].get<double>(), ap[i].get<double>());
    }
  }
  EXPECT_EQ(ask_total, 40 * 200);
  // The levels the ladder shows are the column's first ones, with equal totals.
  const json ladder = json::parse(recorder->events("depth-update").back().json);
  for (std::size_t i = 0; i < ladder["bids"].size(); ++i) {
    EXPECT_EQ(ladder["bids"][i]["price"], bp[i]);
    EXPECT_EQ(ladder["bids"][i]["total_size"], bs[i]);
  }

  // One column per tick while on, the book changing or not; none once off.
  std::this_thread::sleep_for(350ms);
  const std::size_t on = recorder->events("heatmap-column").size();
  EXPECT_GE(on, 3u);
  EXPECT_LE(on, 6u);
  ASSERT_TRUE(cmd("set_heatmap_enabled", {{"enabled", false}}).has_value());
  std::this_thread::sleep_for(150ms);
  const std::size_t after_off = recorder->events("heatmap-column").size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(recorder->events("heatmap-column").size(), after_off);
}

TEST(HeatmapColumn, CapEmptySidesAndPricesThatAreNotNumbers) {
  L2Book book("X");
  EXPECT_EQ(to_json(heatmap_column(book)).dump().substr(0, 8), R"({"time":)");
  const json empty = json::parse(to_json(heatmap_column(book)).dump());
  EXPECT_EQ(empty["best_bid"], nullptr);
  EXPECT_TRUE(empty["bid_prices"].empty());
  EXPECT_TRUE(empty["ask_sizes"].empty());

  book.apply_update({"A", std::numeric_limits<double>::quiet_NaN(), 5, 0, DepthSide::Ask, DepthOperation::Insert});
  book.apply_update({"A", 10.0, 5, 1, DepthSide::Ask, DepthOperation::Insert});
  book.apply_update({"B", 10.00004, 6, 2, DepthSide::Ask, DepthOperation::Insert});  // same level key as 10.0
  book.apply_update({"A", 10.5, 1, 3, DepthSide::Ask, DepthOperation::Insert});
  // A level carries the price of the entry the aggregation met first (10.0
  // or 10.00004): compared by level key.
  const auto keys = [](const std::vector<double>& prices) {
    std::vector<int64_t> out;
    for (double p : prices) out.push_back(level_key(p));
    return out;
  };
  const HeatmapColumnPayload c = heatmap_column(book, 1);
  EXPECT_EQ(keys(c.ask_prices), std::vector<int64_t>{100000});
  EXPECT_EQ(c.ask_sizes, std::vector<int64_t>{11});
  const HeatmapColumnPayload all = heatmap_column(book);
  EXPECT_EQ(keys(all.ask_prices), (std::vector<int64_t>{100000, 105000}));  // the NaN level has no place on the axis
  EXPECT_EQ(all.ask_sizes, (std::vector<int64_t>{11, 1}));
}

TEST_F(Forwarders, VolumeItemsAreTakenNumberByNumber) {
  start_others();
  struct Case {
    double volume, vwap;
    double want_volume, want_vwap;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {1000, 25.25, 1000, 25.25},  // both positive
      {0, 25.5, 1000, 25.5},       // zero volume kept
      {-5, nan, 1000, 25.5},       // negative and NaN kept
      {2000, 0, 2000, 25.5},       // zero VWAP kept
      {nan, -1, 2000, 25.5},
      {3000, 26, 3000, 26},
  };
  for (const auto& c : cases) {
    send(senders.rt_volume, LuldUpdate{c.volume, c.vwap});
    // The volume forwarder has no event of its own: poll the state. Items
    // are handled in order, so a case that keeps the values is checked for
    // good by the case after it.
    const auto end = Clock::now() + 5s;
    double v = -1, w = -1;
    while (Clock::now() < end) {
      v = runtime.run(state->total_volume.get());
      w = runtime.run(state->vwap.get());
      if (v == c.want_volume && w == c.want_vwap) break;
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(v, c.want_volume) << c.volume << "," << c.vwap;
    EXPECT_EQ(w, c.want_vwap) << c.volume << "," << c.vwap;
  }
  // The next depth-update carries them.
  start_depth();
  state->depth_dirty.store(true);
  ASSERT_TRUE(recorder->wait_for("depth-update").has_value());
  const json p = json::parse(recorder->events("depth-update")[0].json);
  EXPECT_EQ(p["total_volume"], 3000.0);
  EXPECT_EQ(p["vwap"], 26.0);
}

TEST_F(Forwarders, TradesStatusTextsAndCompanyInformation) {
  start_others();
  send(senders.trade, TradeUpdate{"2024-01-02T09:30:00.123Z", "ARCA", 10.5, 200});
  send(senders.trade, TradeUpdate{"x", "", -1.25, -3});
  send(senders.depth_status, std::string("Depth feed delayed"));
  send(senders.depth_status, std::string());
  send(senders.company_info, std::optional<CompanyInfo>(CompanyInfo{"Acme \"Corp\"", "Industrials", ""}));
  ASSERT_TRUE(recorder->wait_until([](auto& ev) { return ev.size() == 5; }));

  const auto trades = recorder->events("trade-update");
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_EQ(trades[0].json, R"({"time":"2024-01-02T09:30:00.123Z","price":10.5,"size":200,"exchange":"ARCA"})");
  EXPECT_EQ(trades[1].json, R"({"time":"x","price":-1.25,"size":-3,"exchange":""})");
  const auto status = recorder->events("depth-status");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].json, R"("Depth feed delayed")");
  EXPECT_EQ(status[1].json, R"("")");
  const auto info = recorder->events("company-info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].json, R"({"long_name":"Acme \"Corp\"","industry":"Industrials","category":""})");
  EXPECT_EQ(value_of(cmd("get_state"))["company_info"].dump(),
            R"({"long_name":"Acme \"Corp\"","industry":"Industrials","category":""})");
}

TEST_F(Forwarders, ACompanyItemWithoutInformationEndsItsTask) {
  start_others();
  send(senders.company_info, std::optional<CompanyInfo>());
  const auto end = Clock::now() + 5s;
  while (!info_task.finished() && Clock::now() < end) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(info_task.finished());
  // Later information of this connection goes nowhere.
  std::optional<CompanyInfo> later = CompanyInfo{"Late", "", ""};
  EXPECT_FALSE(senders.company_info.try_send(later));
  EXPECT_TRUE(senders.company_info.closed());
  // The other forwarders go on.
  send(senders.trade, TradeUpdate{"t", "", 1.0, 1});
  ASSERT_TRUE(recorder->wait_for("trade-update").has_value());
  EXPECT_TRUE(recorder->events("company-info").empty());
  EXPECT_EQ(state_json()["company_info"], nullptr);
}

TEST_F(Forwarders, TheEndOfTheRelayStreamIsReportedOnceByTheDepthForwarder) {
  LogCapture logs;
  runtime.run(state->connected.set(true));
  start_depth();
  start_others();
  runtime.run(state->luld_enabled.set(true));
  start_luld();
  ASSERT_TRUE(recorder->wait_for("luld-connection-status").has_value());
  senders = RelaySenders{};  // the transport ends: every channel closes
  ASSERT_TRUE(recorder->wait_for("connection-status").has_value());
  ASSERT_TRUE(recorder->wait_until([](auto& ev) { return ev.size() == 3; }));
  std::this_thread::sleep_for(100ms);
  const auto events = recorder->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].json, R"({"connected":true})");
  std::vector<std::string> rest = {events[1].name + " " + events[1].json, events[2].name + " " + events[2].json};
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest[0], R"(connection-status {"connected":false,"symbol":"ABC","ibkr_rows":10,"protocol":null})");
  EXPECT_EQ(rest[1], R"(luld-connection-status {"connected":false})");
  EXPECT_FALSE(runtime.run(state->connected.get()));
  EXPECT_EQ(logs.count("WS depth stream ended"), 1);
  EXPECT_EQ(logs.count("WS depth background task shutting down"), 0);
  for (auto* t : {&depth_task, &trades_task, &volume_task, &info_task, &status_task}) {
    const auto end = Clock::now() + 5s;
    while (!t->finished() && Clock::now() < end) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(t->finished());
  }
}

TEST_F(Forwarders, AStopSignalOfFalseKeepsThemRunningAndTrueEndsThem) {
  LogCapture logs;
  start_depth();
  start_others();
  stop.send(false);
  std::this_thread::sleep_for(50ms);
  send(senders.trade, TradeUpdate{"t", "", 1.0, 1});
  send_depth(DepthSide::Bid, 0, 1.0, 1, "A");
  ASSERT_TRUE(recorder->wait_for("trade-update").has_value());
  ASSERT_TRUE(recorder->wait_for("depth-update").has_value());
  stop.send(true);
  ASSERT_TRUE(logs.wait_for("WS depth background task shutting down"));
  for (auto* t : {&depth_task, &trades_task, &volume_task, &info_task, &status_task}) {
    const auto end = Clock::now() + 5s;
    while (!t->finished() && Clock::now() < end) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(t->finished());
  }
  EXPECT_EQ(logs.count("WS depth stream ended"), 0);
  EXPECT_TRUE(recorder->events("connection-status").empty());
}

// ---------------------------------------------------------------------------
// LULD band task

TEST_F(Forwarders, LuldTaskReportsTheFeedAndForwardsBands) {
  runtime.run(state->luld_enabled.set(true));
  start_luld("ABAT");
  send(senders.luld, LuldUpdate{11.5, 9.25});
  send(senders.luld, LuldUpdate{0.0, -1.0});  // forwarded without any check
  ASSERT_TRUE(recorder->wait_until([](auto& ev) { return ev.size() == 3; }));
  luld_stop.send(true);
  ASSERT_TRUE(recorder->wait_until([](auto& ev) { return ev.size() == 4; }));
  const auto ev = recorder->events();
  EXPECT_EQ(ev[0].name + ev[0].json, R"(luld-connection-status{"connected":true})");
  EXPECT_EQ(ev[1].name + ev[1].json, R"(luld-update{"symbol":"ABAT","limit_up":11.5,"limit_down":9.25,"indicator":null})");
  EXPECT_EQ(ev[2].name + ev[2].json, R"(luld-update{"symbol":"ABAT","limit_up":0.0,"limit_down":-1.0,"indicator":null})");
  EXPECT_EQ(ev[3].name + ev[3].json, R"(luld-connection-status{"connected":false})");
}

TEST_F(Forwarders, LuldTaskWhenDisabledOnlyReportsItsEnd) {
  start_luld();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(recorder->size(), 0u);
  luld_stop.send(false);  // not a stop
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(luld_task.finished());
  senders.luld.reset();  // the transport ended
  ASSERT_TRUE(recorder->wait_for("luld-connection-status").has_value());
  EXPECT_EQ(recorder->events()[0].json, R"({"connected":false})");
}

TEST_F(Forwarders, StopLuldTaskLetsTheTaskSayTheFeedIsOff) {
  LogCapture logs;
  runtime.run(state->luld_enabled.set(true));
  StopSender s;
  StopReceiver r = s.subscribe();
  runtime.run(state->luld_stop.set(std::optional<StopSender>(std::move(s))));
  auto rx = std::move(receivers.luld);
  TaskHandle task = TaskHandle::spawn(runtime.executor(), [this, rx = std::move(rx), r]() mutable {
    return luld_multiplexed_background(shell, state, "ABC", std::move(rx), std::move(r));
  });
  runtime.run(state->luld_task.set(std::optional<TaskHandle>(task)));
  ASSERT_TRUE(recorder->wait_for("luld-connection-status").has_value());
  runtime.run(stop_luld_task(state));
  // By the time stop_luld_task returns, the task has ended and said so.
  EXPECT_TRUE(task.finished());
  const auto ev = recorder->events("luld-connection-status");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].json, R"({"connected":false})");
  EXPECT_EQ(logs.count("LULD WS disconnected"), 1);
  EXPECT_FALSE(runtime.run([](AppState& s) -> asio::awaitable<bool> {
    auto stop = co_await s.luld_stop.lock();
    auto task = co_await s.luld_task.lock();
    co_return stop->has_value() || task->has_value();
  }(*state)));
}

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
  std::optional<std::string> set_title(std::string) override { return std::nullopt; }
  std::optional<std::string> set_always_on_top(bool) override { return std::nullopt; }
  std::optional<std::string> close_window() override { return std::nullopt; }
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
      if (e["event"] != "feed-health") events.push_back(std::move(e));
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
