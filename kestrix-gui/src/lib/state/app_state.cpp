/*
 * Builds the backend's shared state from the command line, the saved settings and the preferences.
 * merge_startup makes the StartupValues, apply_prefs edits them in place, and make_app_state
 * constructs the AppState from the result. The constructor copies what it needs, so preferences
 * have to be applied before it runs.
 */
#include "app_state.hpp"

#include "config.hpp"
#include "settings.hpp"

namespace kestrix::gui {

StartupValues merge_startup(const Args& args, const SavedSettings& saved) {
  StartupValues v;
  v.settings.remote = saved.remote ? *saved.remote : args.remote;
  // Presence decides, not content: a saved key that is an empty string still wins over the command
  // line.
  v.settings.api_key = saved.api_key ? saved.api_key : args.api_key;
  v.settings.protocol = saved.protocol ? *saved.protocol : args.protocol;
  v.settings.quic_url = saved.quic_url ? *saved.quic_url : args.quic_url;
  v.depth = saved.depth ? *saved.depth : args.depth;
  v.symbol = args.symbol;
  v.ibkr_rows = args.ibkr_rows;
  v.luld_enabled = args.luld_enabled;
  // An empty file name still turns recording on and only leaves record_file absent.
  if (args.record) {
    v.record = true;
    if (!args.record->empty()) v.record_file = *args.record;
  }
  return v;
}

void apply_prefs(const GuiPrefs& prefs, StartupValues& start) {
  // A preference that is off leaves a command-line choice in force, whereas always_on_top is
  // overwritten either way.
  if (prefs.record_sessions) start.record = true;
  if (prefs.luld_enabled) start.luld_enabled = true;
  start.always_on_top = prefs.always_on_top;
}

AppState::AppState(const StartupValues& start)
    : depth(start.depth),
      ibkr_rows(start.ibkr_rows),
      always_on_top(start.always_on_top),
      luld_enabled(start.luld_enabled),
      book(L2Book(std::string())),
      recorder(std::make_shared<SessionRecorder>(
          start.record, start.record_file ? std::optional<std::filesystem::path>(*start.record_file) : std::nullopt)),
      replay(start.replay),
      settings(start.settings),
      alerts(start.alerts ? start.alerts : AlertCenter::from_user_file()) {}

std::shared_ptr<AppState> make_app_state(const StartupValues& start) {
  return std::make_shared<AppState>(start);
}

}  // namespace kestrix::gui
