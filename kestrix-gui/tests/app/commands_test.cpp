// The backend driven as the page drives it: page commands through
// invoke_command, events and window requests recorded by an in-process shell,
// on a real Asio runtime; commands that need no relay.
#include "backend_fixture.hpp"

namespace kestrix::gui::test {
namespace {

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

// ---------------------------------------------------------------------------
// View preferences: their own file beside the settings file

TEST_F(Backend, PrefsLiveInTheirOwnFileAndLeaveTheSettingsFileAlone) {
  const auto prefs_file = home.settings_file().parent_path() / "kestrix-gui-prefs.json";
  EXPECT_EQ(value_of(cmd("get_prefs")).dump(),
            R"({"heatmap":false,"big_print_size":0,"tape_min_size":0,"text_size":100,"readable_ladder":false,"tape_by_side":false,"ladder_flow":false,"cvd_min_size":0})");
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
  EXPECT_EQ(value_of(cmd("get_prefs")).dump(),
            R"({"heatmap":true,"big_print_size":5000,"tape_min_size":100,"text_size":100,"readable_ladder":false,"tape_by_side":false,"ladder_flow":false,"cvd_min_size":0})");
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

// The window's choices go to the preferences file as they are made; the
// view's save_prefs and each choice leave the others' keys alone.
TEST_F(Backend, WindowChoicesAndReadabilityAreKeptInThePreferencesFile) {
  const auto prefs_file = home.settings_file().parent_path() / "kestrix-gui-prefs.json";
  ASSERT_TRUE(cmd("set_always_on_top", {{"enabled", true}}).has_value());
  ASSERT_TRUE(cmd("set_luld_enabled", {{"enabled", true}}).has_value());
  ASSERT_TRUE(cmd("set_text_size", {{"percent", 150}}).has_value());
  ASSERT_TRUE(cmd("set_readable_ladder", {{"enabled", true}}).has_value());
  ASSERT_TRUE(cmd("save_prefs", {{"heatmap", true}, {"bigPrintSize", 0}, {"tapeMinSize", 0}}).has_value());
  EXPECT_EQ(read_file(prefs_file),
            "{\n  \"heatmap\": true,\n  \"big_print_size\": 0,\n  \"tape_min_size\": 0,\n  \"always_on_top\": true,\n"
            "  \"luld_enabled\": true,\n  \"text_size\": 150,\n  \"readable_ladder\": true\n}");
  EXPECT_FALSE(std::filesystem::exists(home.settings_file())) << "the settings file keeps its five keys";
  EXPECT_EQ(value_of(cmd("get_prefs")).dump(),
            R"({"heatmap":true,"big_print_size":0,"tape_min_size":0,"text_size":150,"readable_ladder":true,)"
            R"("tape_by_side":false,"ladder_flow":false,"cvd_min_size":0})");
  // Outside 80..200 %, or not a number: refused, nothing written.
  for (const json& bad : {json(79), json(201), json(-1), json("150")}) {
    EXPECT_FALSE(cmd("set_text_size", {{"percent", bad}}).has_value()) << bad;
  }
  EXPECT_EQ(load_prefs().text_size, 150u);
  // Off again: the keys go (a file of defaults keeps the older layout).
  ASSERT_TRUE(cmd("set_always_on_top", {{"enabled", false}}).has_value());
  ASSERT_TRUE(cmd("set_luld_enabled", {{"enabled", false}}).has_value());
  ASSERT_TRUE(cmd("set_text_size", {{"percent", 100}}).has_value());
  ASSERT_TRUE(cmd("set_readable_ladder", {{"enabled", false}}).has_value());
  EXPECT_EQ(read_file(prefs_file), "{\n  \"heatmap\": true,\n  \"big_print_size\": 0,\n  \"tape_min_size\": 0\n}");
  // A hand-edited text size outside the range reads as the default.
  std::ofstream(prefs_file, std::ios::trunc) << R"({"text_size": 500, "readable_ladder": 1})";
  EXPECT_EQ(load_prefs(), GuiPrefs{});
}

// The traded flow's options: written only when set (a file without them
// keeps its bytes), beside the view's keys, and the size filter reaches the
// running flow at once: the next big print counts in the filtered delta.
TEST_F(Backend, FlowPrefsAreKeptAndTheSizeFilterTakesEffect) {
  const auto prefs_file = home.settings_file().parent_path() / "kestrix-gui-prefs.json";
  ASSERT_TRUE(cmd("save_prefs", {{"heatmap", false}, {"bigPrintSize", 500}, {"tapeMinSize", 0}}).has_value());
  ASSERT_TRUE(cmd("set_flow_prefs", {{"tapeBySide", true}, {"ladderFlow", true}, {"cvdMinSize", 200}}).has_value());
  EXPECT_EQ(read_file(prefs_file),
            "{\n  \"heatmap\": false,\n  \"big_print_size\": 500,\n  \"tape_min_size\": 0,\n  \"cvd_min_size\": 200,\n"
            "  \"tape_by_side\": true,\n  \"ladder_flow\": true\n}");
  const json got = value_of(cmd("get_prefs"));
  EXPECT_EQ(got["tape_by_side"], true);
  EXPECT_EQ(got["ladder_flow"], true);
  EXPECT_EQ(got["cvd_min_size"], 200);
  // The view's save_prefs leaves them alone.
  ASSERT_TRUE(cmd("save_prefs", {{"heatmap", true}, {"bigPrintSize", 500}, {"tapeMinSize", 0}}).has_value());
  EXPECT_TRUE(load_prefs().tape_by_side);
  EXPECT_EQ(load_prefs().cvd_min_size, 200u);
  // 200 is the filter now, not the big-print size of 500.
  const auto cvd_big = [&](double bid, double ask, double price, int64_t size) {
    return state->flow.with([&](FlowEngine& e) {
      e.set_best(bid, ask);
      e.on_print(price, size);
      return e.snapshot(0).cvd_big;
    });
  };
  EXPECT_EQ(cvd_big(10.0, 10.01, 10.01, 250), 250);
  EXPECT_EQ(cvd_big(10.0, 10.01, 10.0, 150), 250) << "below the filter";
  // Wrong types are refused and write nothing.
  EXPECT_FALSE(cmd("set_flow_prefs", {{"tapeBySide", 1}, {"ladderFlow", true}, {"cvdMinSize", 0}}).has_value());
  EXPECT_FALSE(cmd("set_flow_prefs", {{"tapeBySide", true}, {"ladderFlow", true}, {"cvdMinSize", -5}}).has_value());
  EXPECT_EQ(load_prefs().cvd_min_size, 200u);
  // Off: the keys go.
  ASSERT_TRUE(cmd("set_flow_prefs", {{"tapeBySide", false}, {"ladderFlow", false}, {"cvdMinSize", 0}}).has_value());
  EXPECT_EQ(read_file(prefs_file), "{\n  \"heatmap\": true,\n  \"big_print_size\": 500,\n  \"tape_min_size\": 0\n}");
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

}  // namespace
}  // namespace kestrix::gui::test
