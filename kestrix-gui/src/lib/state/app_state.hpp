#pragma once
// The backend's shared state: one AppState per process, shared by the shell's
// command handlers and every background task. Each field has its own
// asynchronous lock (Guarded<T>); a holder keeps it only while it reads or
// replaces the value. depth_dirty is the one lock-free field.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "alert_center.hpp"
#include "book.hpp"
#include "shared_flow.hpp"
#include "metrics.hpp"
#include "payloads.hpp"
#include "prefs.hpp"
#include "runtime.hpp"
#include "session_recorder.hpp"

namespace kestrix {
struct Args;
}

namespace kestrix::gui {

struct SavedSettings;
class ReplaySession;

// The connection settings in force.
struct AppSettings {
  std::string remote;
  std::string protocol;
  std::string quic_url;
  std::optional<std::string> api_key;
  bool operator==(const AppSettings&) const = default;
};

// What start-up hands to the setup hook: the command line merged with the
// saved settings.
struct StartupValues {
  AppSettings settings;
  uint64_t depth = 10;                // not clamped: the lower bound applies when a command stores it
  std::optional<std::string> symbol;  // the SYMBOL argument, untrimmed
  int32_t ibkr_rows = 10;
  bool luld_enabled = false;
  bool always_on_top = false;  // the preferences file's choice
  // Recording: every connection is recorded (--record or the preference
  // "record every session"); record_file is the --record FILE.
  bool record = false;
  std::optional<std::string> record_file;
  // --replay FILE at its --speed, opened: played in place of the start-up
  // connection. The state holds it from the start, so that commands sent
  // before the player runs reach it.
  std::shared_ptr<ReplaySession> replay;
  // --alerts FILE, read: the rules of this run (changes are not saved). When
  // not given, the user's rules file is read at start.
  std::shared_ptr<AlertCenter> alerts;
};

// A saved value, when present, wins over the command line; the symbol, the
// IBKR row count and the LULD flag come from the command line alone.
StartupValues merge_startup(const Args& args, const SavedSettings& saved);

// The preferences file's part of the start: "record every session", and the
// window's choices of the last run (always on top; LULD, which --luld-enabled
// turns on as well).
void apply_prefs(const GuiPrefs& prefs, StartupValues& start);

struct AppState {
  explicit AppState(const StartupValues& start);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  Guarded<std::optional<std::string>> symbol;
  Guarded<bool> connected{false};
  Guarded<uint64_t> depth;
  Guarded<int32_t> ibkr_rows;
  Guarded<std::optional<CompanyInfoPayload>> company_info;
  Guarded<bool> stats_visible{true};
  Guarded<bool> always_on_top{false};
  Guarded<bool> luld_enabled;
  Guarded<MetricsTracker> metrics;
  Guarded<L2Book> book;
  Guarded<double> total_volume{0.0};
  Guarded<double> vwap{0.0};

  // The live relay connection: its stop signal and its five forwarders
  // (depth, trades, volume, company information, depth status).
  Guarded<std::optional<StopSender>> relay_stop;
  Guarded<std::optional<TaskHandle>> depth_task;
  Guarded<std::optional<TaskHandle>> trades_task;
  Guarded<std::optional<TaskHandle>> volume_task;
  Guarded<std::optional<TaskHandle>> info_task;
  Guarded<std::optional<TaskHandle>> status_task;
  // The feed-health task of the live relay connection (feed_health.hpp).
  Guarded<std::optional<TaskHandle>> feed_task;

  // The LULD band task and its own stop signal.
  Guarded<std::optional<StopSender>> luld_stop;
  Guarded<std::optional<TaskHandle>> luld_task;

  // Recording of the relay connection, and the task that reports the file's
  // size while a connection runs.
  std::shared_ptr<SessionRecorder> recorder;
  Guarded<std::optional<TaskHandle>> recording_task;

  // The replay playing in place of a live connection (replay.hpp), and its
  // player task; null and empty when live.
  Guarded<std::shared_ptr<ReplaySession>> replay;
  Guarded<std::optional<TaskHandle>> replay_task;

  // Held for a whole run of the connect procedure; guards no value.
  AsyncMutex connect_lock;

  Guarded<AppSettings> settings;

  // Held by set_depth and save_settings from the change of the value in force
  // to the end of the file's save, so the saves happen in the order of the
  // changes and the file always ends up holding the values in force. Without
  // it, 40 set_depth at once left the file one step behind the state in 12 of
  // 30 runs. Guards no value; never held across the connect procedure.
  AsyncMutex settings_save_lock;

  // Set by set_depth, cleared at connect, swapped to false by the depth
  // forwarder when it redraws.
  std::atomic<bool> depth_dirty{false};

  // The alert rules, their history and the rules file (alerts/alert_center.hpp).
  std::shared_ptr<AlertCenter> alerts;

  // Whether the page shows its liquidity heatmap (set_heatmap_enabled): the
  // depth forwarder sends heatmap-column on its ticks only while this is on.
  std::atomic<bool> heatmap_enabled{false};

  // The traded flow of the connection or replay (flow_feed.hpp): fed by the
  // trade forwarder, ticked by the depth forwarder; reset with the book.
  SharedFlow flow;
};

std::shared_ptr<AppState> make_app_state(const StartupValues& start);

}  // namespace kestrix::gui
