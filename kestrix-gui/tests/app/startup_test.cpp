// Start-up values: the saved settings merged with the command line.
#include "backend_fixture.hpp"

namespace kestrix::gui::test {
namespace {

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

TEST(StartupPrefs, TheWindowsChoicesOfTheLastRunComeBack) {
  struct Case {
    bool option_luld;
    GuiPrefs prefs;
    bool luld, on_top, record;
  };
  GuiPrefs both;
  both.always_on_top = true;
  both.luld_enabled = true;
  GuiPrefs record;
  record.record_sessions = true;
  for (const Case& c : {Case{false, {}, false, false, false}, Case{true, {}, true, false, false},
                        Case{false, both, true, true, false}, Case{true, both, true, true, false},
                        Case{false, record, false, false, true}}) {
    Args args;
    args.luld_enabled = c.option_luld;
    StartupValues start = merge_startup(args, SavedSettings{});
    apply_prefs(c.prefs, start);
    EXPECT_EQ(start.luld_enabled, c.luld);
    EXPECT_EQ(start.always_on_top, c.on_top);
    EXPECT_EQ(start.record, c.record);
  }
}

}  // namespace
}  // namespace kestrix::gui::test
