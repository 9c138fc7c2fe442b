#pragma once
// An alert rule as the user writes it: its kind, the kind's parameters and the
// options every rule has. Checked field by field when it comes from a command
// or the rules file, so that an error names the field at fault.
//
// JSON (keys in this order; a kind's parameters only where it has them):
//   id        positive integer, given by the application
//   kind      "price_above" | "price_below" | "big_print" | "level_size" |
//             "level_pulled" | "spread_above" | "pressure_z" | "imbalance" |
//             "luld_near" | "feed"
//   price     price_above/below, level_size/pulled: a positive number
//   source    price_above/below: "last" (the last print, default), "bid" or "ask"
//   size      big_print: a print of at least this size (0: the tape's automatic
//             big-print threshold); level_size/pulled: resting size (> 0)
//   side      level_size/pulled: "bid" or "ask"
//   spread    spread_above: a positive number
//   above / below   pressure_z, imbalance: exactly one of them, a number
//   percent   luld_near: 0 to 100
//   state     feed: "quiet" | "reconnecting" | "gap" | "disconnected"
//   symbol    the symbol it watches, or "*" for any
//   repeat    false: fires once, then stays disarmed; true: re-arms once the
//             condition has been false for rearm_s seconds of market time
//   rearm_s   0 to 86400, default 5
//   sound, notify, enabled   booleans, default true
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.hpp"

namespace kestrix::gui {

enum class AlertKind : uint8_t {
  PriceAbove,
  PriceBelow,
  BigPrint,
  LevelSize,
  LevelPulled,
  SpreadAbove,
  PressureZ,
  Imbalance,
  LuldNear,
  Feed,
};

enum class PriceSource : uint8_t { Last, Bid, Ask };
enum class FeedCondition : uint8_t { Quiet, Reconnecting, Gap, Disconnected };
enum class LevelSide : uint8_t { Bid, Ask };

std::string_view kind_name(AlertKind kind);
std::optional<AlertKind> kind_of(std::string_view name);

inline constexpr double kDefaultRearmS = 5.0;
inline constexpr double kMaxRearmS = 86'400.0;
// A symbol is at most this long (the relay's symbols are a few letters).
inline constexpr std::size_t kMaxRuleSymbol = 32;

struct AlertRule {
  uint64_t id = 0;
  AlertKind kind = AlertKind::PriceAbove;
  double price = 0.0;
  PriceSource source = PriceSource::Last;
  int64_t size = 0;
  LevelSide side = LevelSide::Bid;
  double spread = 0.0;
  // pressure_z and imbalance: the threshold and its direction.
  double threshold = 0.0;
  bool above = true;
  double percent = 0.0;
  FeedCondition state = FeedCondition::Quiet;
  std::string symbol = "*";
  bool repeat = false;
  double rearm_s = kDefaultRearmS;
  bool sound = true;
  bool notify = true;
  bool enabled = true;

  bool operator==(const AlertRule&) const = default;
  // True when the two rules watch the same condition (options like sound,
  // notify or the id aside): an edit that keeps it keeps the rule's state.
  bool same_condition(const AlertRule& other) const;
};

// A rule from a JSON object. `with_id`: the object must carry a positive
// integer id (the rules file, update_alert); otherwise an id is refused
// (add_alert). `default_symbol` fills a missing symbol ("*" when empty). The
// error reads "invalid rule: `FIELD` ..." and names the first bad field;
// unknown fields are refused too, so that a misspelt parameter is not
// silently ignored.
Result<AlertRule> parse_rule(const nlohmann::json& value, bool with_id, std::string_view default_symbol);

nlohmann::ordered_json to_json(const AlertRule& rule);

}  // namespace kestrix::gui
