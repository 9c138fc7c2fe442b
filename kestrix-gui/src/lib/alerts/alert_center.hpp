#pragma once
// The application's alerts: the rules engine behind one lock, the history,
// the muted flag and the rules file. Commands change the rules through it;
// the forwarders feed it (each call takes the lock for the evaluation only,
// a few microseconds with 50 rules) and publish what fired on their own shell,
// outside every lock of the market path.
//
// `alert` event (one per firing), keys in this order:
//   id         this firing: 1, 2, ... in the order of the process's firings
//   rule_id, kind, symbol
//   time_ms    market time, ms since 1970 UTC: the frame's arrival live, the
//              recorded arrival in a replay (a book rule: its 100 ms tick)
//   message    a short sentence, e.g. "ABAT printed 5,000 at 20.84 on EDGX"
//   value      the figure that met the rule (price, size, spread, z, ...)
//   count      the rule's firings so far, this one included
//   over_bound true when the rule is past 3 notifications in a minute of
//              market time: no notification or sound for this one
// `alerts-state` event (when the rules or the muted flag change) and the reply
// of list_alerts: {"muted": bool, "rules": [RULE + "fired", "over_bound", "armed"]}.
// get_alert_history: the newest 500 firings, oldest first, each the `alert`
// payload plus "more": firings of the rule over the bound folded into it.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "alert_engine.hpp"
#include "alert_file.hpp"
#include "book.hpp"
#include "result.hpp"
#include "shell.hpp"

namespace kestrix::gui {

inline constexpr std::string_view kAlertEvent = "alert";
inline constexpr std::string_view kAlertsStateEvent = "alerts-state";
inline constexpr std::size_t kMaxAlertHistory = 500;

// Wall-clock ms since 1970 UTC: the market time of what arrives now.
int64_t wall_now_ms();

class AlertCenter {
 public:
  // `save_to`: where changes are written (nothing: kept for the run only, as
  // with --alerts FILE). `keep_aside`: the file at save_to was refused at
  // start-up; the first save moves it to "<name>.rejected" instead of
  // writing over it.
  AlertCenter(AlertFile initial, std::optional<std::filesystem::path> save_to, bool keep_aside = false);

  // The user's rules file, read at start-up: a refused file gives no rules
  // and one WARN line, and stays where it is.
  static std::shared_ptr<AlertCenter> from_user_file();

  // Whether any rule is enabled: the forwarders ask nothing more otherwise.
  bool active() const noexcept { return active_.load(std::memory_order_relaxed); }
  bool wants_levels() const noexcept { return wants_levels_.load(std::memory_order_relaxed); }

  // ---- commands (each returns its reply, or the error naming the field) ----
  Result<nlohmann::ordered_json> add(const nlohmann::json& rule, std::string_view current_symbol);
  Result<nlohmann::ordered_json> update(const nlohmann::json& rule);
  Result<nlohmann::ordered_json> remove(uint64_t id);
  nlohmann::ordered_json set_muted(bool muted);
  nlohmann::ordered_json state() const;
  nlohmann::ordered_json history() const;

  // ---- feeding (any thread) ----
  void start_session(const std::string& symbol);
  std::vector<AlertFiring> on_print(double price, int64_t size, std::string_view exchange, int64_t time_ms);
  // `ladder`: the figures of the ladder sent at this tick, if one was;
  // `book`: the book, locked by the caller, when wants_levels().
  std::vector<AlertFiring> on_tick(int64_t time_ms, const BookSeen* ladder, const L2Book* book);
  void on_luld(double limit_up, double limit_down);
  std::vector<AlertFiring> on_feed(std::string_view state, uint64_t gaps, std::optional<uint64_t> last_gap,
                                   int64_t time_ms);
  // Records the firings in the history and sends them: `alert` events on
  // `shell`, and a desktop notification and sound when asked, unmuted and
  // within the bound. Call it outside every lock.
  void publish(Shell& shell, std::vector<AlertFiring> firings);

  // While a replay's seek rebuilds the state: rules are evaluated (so they
  // stand at the target as a straight replay left them) but nothing is
  // published.
  void set_quiet(bool quiet) { quiet_.store(quiet, std::memory_order_relaxed); }

 private:
  void refresh_flags();  // under mutex_
  AlertFile snapshot() const;  // under mutex_
  std::optional<std::string> save(const AlertFile& file);  // under save_mutex_
  nlohmann::ordered_json state_locked() const;

  mutable std::mutex mutex_;
  AlertEngine engine_;
  bool muted_ = false;
  uint64_t next_id_ = 1;
  uint64_t next_firing_ = 1;
  std::deque<nlohmann::ordered_json> history_;
  std::atomic<bool> active_{false};
  std::atomic<bool> wants_levels_{false};
  std::atomic<bool> quiet_{false};

  std::mutex save_mutex_;  // held from a change to the end of its save: saves in the order of the changes
  std::optional<std::filesystem::path> save_to_;
  bool keep_aside_ = false;
};

}  // namespace kestrix::gui
