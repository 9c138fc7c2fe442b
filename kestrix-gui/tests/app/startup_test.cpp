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

}  // namespace
}  // namespace kestrix::gui::test
