#pragma once
// The alert rules' evaluation: a value type with no I/O, no locks and no
// clock but the market times it is given, so that a replay gives the same
// firings at any speed and a test drives it with a table.
//
// It is fed where the forwarders already hold the data: each print as it
// arrives, the book's figures at the 100 ms tick (the values of the ladder
// just sent), LULD bands as they change (looked at on the next tick) and the
// feed-health state as it changes.
//
// Arming: a rule is armed at the start of a session. An armed rule fires
// when its condition holds and disarms. A repeating rule re-arms once its
// condition has been false for rearm_s seconds of market time (hysteresis:
// a price hovering at the threshold fires once, not at every wiggle). For the
// kinds that are instants rather than states (a big print, a pulled level, a
// sequence gap) the condition is false between the instants, so a burst of
// big prints fires once and the rule re-arms after rearm_s without one.
//
// Storms: every firing is counted on its rule and reported, but only
// kNotifyPerWindow firings of a rule in any kNotifyWindowMs of market time may
// ask for a desktop notification or a sound; the others carry
// `over_bound`.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alert_rule.hpp"

namespace kestrix::gui {

inline constexpr std::size_t kNotifyPerWindow = 3;
inline constexpr int64_t kNotifyWindowMs = 60'000;
// The tape's automatic big-print threshold (the page uses the same): the 95th
// percentile of the last 500 print sizes, from 20 prints on, and above the
// median.
inline constexpr std::size_t kBigPrintWindow = 500;
inline constexpr std::size_t kBigPrintMinSample = 20;

struct AlertFiring {
  uint64_t rule_id = 0;
  AlertKind kind = AlertKind::PriceAbove;
  std::string symbol;
  int64_t time_ms = 0;
  std::string message;
  double value = 0.0;
  bool notify = false;     // the rule asks for a notification and is within the bound
  bool sound = false;      // likewise for a sound
  bool over_bound = false;  // past kNotifyPerWindow in the window
  uint64_t count = 0;       // the rule's firings so far, this one included
};

struct PrintSeen {
  double price = 0.0;
  int64_t size = 0;
  std::string_view exchange;
};

// The book's figures at a tick, as the ladder sent at that tick shows them.
struct BookSeen {
  std::optional<double> best_bid;
  std::optional<double> best_ask;
  std::optional<double> spread;
  std::optional<double> pressure_z;
  double cum20 = 0.0;
};

// Resting size at a price on one side, summed over venues (the ladder's
// level of that price).
using LevelSizeFn = std::function<int64_t(LevelSide side, double price)>;

struct FeedSeen {
  std::string_view state;  // the feed-health state
  uint64_t gaps = 0;       // sequence gaps so far
  std::optional<uint64_t> last_gap;  // messages the newest gap missed
};

struct RuleCounts {
  uint64_t fired = 0;
  uint64_t over_bound = 0;
  bool armed = true;
};

class AlertEngine {
 public:
  // Replaces the rules. A rule whose id and condition are unchanged keeps its
  // state and counts (toggling sound or notify does not re-arm it).
  void set_rules(std::vector<AlertRule> rules);
  const std::vector<AlertRule>& rules() const { return rules_; }
  RuleCounts counts(uint64_t id) const;

  // A new session (connection or replay) for `symbol`: every rule armed,
  // the last print, band and threshold forgotten. Counts stay.
  void start_session(std::string symbol);
  const std::string& symbol() const { return symbol_; }

  // Firings are appended to `out`, in rule order.
  void on_print(const PrintSeen& print, int64_t time_ms, std::vector<AlertFiring>& out);
  // `book` is set when a ladder was sent at this tick (else the book has not
  // changed since the last one); `levels` is asked only for level rules.
  void on_tick(int64_t time_ms, const BookSeen* book, const LevelSizeFn& levels, std::vector<AlertFiring>& out);
  void on_luld(double limit_up, double limit_down);
  void on_feed(const FeedSeen& feed, int64_t time_ms, std::vector<AlertFiring>& out);

  // Whether an enabled rule needs the level sizes at a tick.
  bool wants_levels() const;

  // The automatic big-print threshold now, if there is one.
  std::optional<int64_t> big_print_threshold() const;

 private:
  struct Run {
    int64_t rearm_ms = 0;
    bool armed = true;
    std::optional<int64_t> false_since;
    uint64_t fired = 0;
    uint64_t over_bound = 0;
    std::deque<int64_t> notified;  // times of the firings that asked, within the window
    int64_t peak = 0;              // level_pulled: the size seen at the price since it reached `size`
    bool printed = false;          // level_pulled: a print at the price since the last tick
  };

  bool watches(const AlertRule& rule) const;
  // The rules each input looks at (enabled, for this symbol), by index:
  // a print passes 50 rules in well under a microsecond when only a few
  // of them care about prints.
  void index_rules();
  // Steps the rule's arming with the condition's value at `t`; true when it fires.
  bool step(const AlertRule& rule, Run& run, bool condition, bool instant, int64_t t);
  void fire(const AlertRule& rule, Run& run, int64_t t, std::string message, double value,
            std::vector<AlertFiring>& out);
  void check_luld(const AlertRule& rule, Run& run, int64_t t, std::vector<AlertFiring>& out);
  bool is_big(int64_t size, int64_t fixed) const;
  void note_size(int64_t size);

  std::vector<AlertRule> rules_;
  std::vector<Run> runs_;
  std::vector<std::size_t> print_rules_, luld_rules_, tick_rules_, feed_rules_;
  std::string symbol_;
  std::optional<double> last_print_;
  std::optional<double> band_up_, band_down_;
  bool band_changed_ = false;
  uint64_t feed_gaps_ = 0;
  // The big-print window: sizes in arrival order and sorted.
  std::deque<int64_t> recent_sizes_;
  std::vector<int64_t> sorted_sizes_;
  std::optional<int64_t> auto_p95_;  // the threshold once the window holds kBigPrintMinSample prints
  int64_t auto_median_ = 0;
};

// "5,000"; prices with two decimals from 1.00 up, four below.
std::string format_count(int64_t n);
std::string format_price(double p);

}  // namespace kestrix::gui
