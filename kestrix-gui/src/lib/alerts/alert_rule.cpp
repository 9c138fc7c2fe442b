/*
 * Converts alert rules between JSON and AlertRule, and refuses a rule at its first bad field.
 * Parsing settles the kind first, since the kind decides which other keys are allowed. It then
 * checks the key names, the id, the kind's own parameters and last the options common to all
 * kinds. Writing emits only the parameters that the kind has, so a rule with a positive id that
 * came from the parser passes the same key check when it is read back. A rule under construction
 * is local to the call, so a failed parse leaves nothing behind.
 */
#include "alert_rule.hpp"

#include <array>
#include <cmath>
#include <utility>

namespace kestrix::gui {

namespace {

using nlohmann::json;

// Serves the lookups in both directions. A new kind needs a row here and a larger array size, a
// case in params_of, in the parser's switch and in to_json, and its name in the parser's error
// text.
constexpr std::array<std::pair<AlertKind, std::string_view>, 10> kKinds = {{
    {AlertKind::PriceAbove, "price_above"},
    {AlertKind::PriceBelow, "price_below"},
    {AlertKind::BigPrint, "big_print"},
    {AlertKind::LevelSize, "level_size"},
    {AlertKind::LevelPulled, "level_pulled"},
    {AlertKind::SpreadAbove, "spread_above"},
    {AlertKind::PressureZ, "pressure_z"},
    {AlertKind::Imbalance, "imbalance"},
    {AlertKind::LuldNear, "luld_near"},
    {AlertKind::Feed, "feed"},
}};

// The parameters of each kind, beside the common fields.
using Params = std::array<std::string_view, 3>;  // unused places empty
// The key check skips the empty places, so an empty key in the JSON does not match one of them.
Params params_of(AlertKind kind) {
  switch (kind) {
    case AlertKind::PriceAbove:
    case AlertKind::PriceBelow: return {"price", "source", ""};
    case AlertKind::BigPrint: return {"size", "", ""};
    case AlertKind::LevelSize:
    case AlertKind::LevelPulled: return {"price", "side", "size"};
    case AlertKind::SpreadAbove: return {"spread", "", ""};
    case AlertKind::PressureZ:
    case AlertKind::Imbalance: return {"above", "below", ""};
    case AlertKind::LuldNear: return {"percent", "", ""};
    case AlertKind::Feed: return {"state", "", ""};
  }
  return {"", "", ""};
}

// `id` is listed even though some callers refuse it: the key check lets it through, and the id
// step then gives its own, clearer message.
constexpr std::array<std::string_view, 8> kCommon = {"id",     "kind",    "symbol", "repeat",
                                                     "rearm_s", "sound", "notify", "enabled"};

std::string bad(std::string_view field, std::string_view what) {
  return "invalid rule: `" + std::string(field) + "` " + std::string(what);
}

// A JSON number that is finite (the parser never makes another, but a
// caller's json may hold one).
std::optional<double> number(const json& v) {
  if (!v.is_number()) return std::nullopt;
  // Integers are accepted too: 5 and 5.0 both give 5.0.
  const double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<int64_t> whole(const json& v) {
  // Unsigned goes first because is_number_integer is also true for unsigned values, and reading
  // one above INT64_MAX as int64_t would turn it negative. A number written with a fraction, even
  // 5.0, is neither and gives nothing.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

}  // namespace

std::string_view kind_name(AlertKind kind) {
  for (const auto& [k, name] : kKinds)
    if (k == kind) return name;
  return "";
}

std::optional<AlertKind> kind_of(std::string_view name) {
  for (const auto& [k, n] : kKinds)
    if (n == name) return k;
  return std::nullopt;
}

// Compares the parameters of all kinds without looking at which ones apply: the parser leaves the
// unused ones at their defaults, so they are equal between two parsed rules of one kind. Prices
// and thresholds are compared exactly. Changing rearm_s from 5 to 10 keeps the condition; moving
// the price from 10 to 10.5 makes a new one.
bool AlertRule::same_condition(const AlertRule& o) const {
  return kind == o.kind && price == o.price && source == o.source && size == o.size && side == o.side &&
         spread == o.spread && threshold == o.threshold && above == o.above && percent == o.percent &&
         state == o.state && symbol == o.symbol;
}

Result<AlertRule> parse_rule(const json& value, bool with_id, std::string_view default_symbol) {
  using R = Result<AlertRule>;
  if (!value.is_object()) return failure<AlertRule>("invalid rule: expected an object");
  AlertRule rule;

  const auto kind_it = value.find("kind");
  if (kind_it == value.end() || !kind_it->is_string()) return failure<AlertRule>(bad("kind", "must be a string"));
  const std::optional<AlertKind> kind = kind_of(kind_it->get<std::string>());
  if (!kind)
    return failure<AlertRule>(
        bad("kind", "must be one of price_above, price_below, big_print, level_size, level_pulled, spread_above, "
                    "pressure_z, imbalance, luld_near, feed"));
  rule.kind = *kind;

  const auto params = params_of(rule.kind);
  // Looks at names only, so a parameter of another kind is refused even when its value is null:
  // `price` on a spread_above rule, for example.
  for (const auto& [key, _] : value.items()) {
    bool known = false;
    for (const auto c : kCommon) known = known || key == c;
    for (const auto p : params) known = known || (!p.empty() && key == p);
    if (!known) return failure<AlertRule>(bad(key, "is not a field of a " + std::string(kind_name(rule.kind)) + " rule"));
  }

  // From here on a null value counts as absent: an optional field keeps its default and a required
  // one is an error. The pointer refers into `value`, so nothing is copied.
  const auto get = [&](std::string_view key) -> const json* {
    const auto it = value.find(std::string(key));
    return it == value.end() || it->is_null() ? nullptr : &*it;
  };

  if (const json* id = get("id")) {
    if (!with_id) return failure<AlertRule>(bad("id", "is given by the application: leave it out"));
    // Going through whole() limits ids to INT64_MAX, although the field is a uint64_t.
    const auto n = whole(*id);
    if (!n || *n <= 0) return failure<AlertRule>(bad("id", "must be a positive integer"));
    rule.id = static_cast<uint64_t>(*n);
  } else if (with_id) {
    return failure<AlertRule>(bad("id", "is missing"));
  }

  // Writes `out` only on success and returns the error text otherwise; zero is refused.
  auto positive = [&](std::string_view key, double& out) -> std::optional<std::string> {
    const json* v = get(key);
    if (!v) return bad(key, "is missing");
    const auto d = number(*v);
    if (!d || *d <= 0.0) return bad(key, "must be a positive number");
    out = *d;
    return std::nullopt;
  };

  // The cases below leave the first fault here and break; one check after the switch returns it.
  std::optional<std::string> error;
  switch (rule.kind) {
    case AlertKind::PriceAbove:
    case AlertKind::PriceBelow:
      error = positive("price", rule.price);
      if (!error) {
        if (const json* s = get("source")) {
          // A value that is not a string becomes empty text, which matches no name and so ends in
          // the same error as a wrong name. `side` and `state` below use the same trick, and there
          // a missing field ends that way as well.
          const std::string text = s->is_string() ? s->get<std::string>() : std::string();
          if (text == "last") rule.source = PriceSource::Last;
          else if (text == "bid") rule.source = PriceSource::Bid;
          else if (text == "ask") rule.source = PriceSource::Ask;
          else error = bad("source", "must be \"last\", \"bid\" or \"ask\"");
        }
      }
      break;
    case AlertKind::BigPrint: {
      const json* s = get("size");
      // A missing size means 0, the automatic threshold. The level kinds below have no such
      // default and treat a missing size as an error.
      const auto n = s ? whole(*s) : std::optional<int64_t>(0);
      if (!n || *n < 0) error = bad("size", "must be a non-negative integer (0: the automatic threshold)");
      else rule.size = *n;
      break;
    }
    case AlertKind::LevelSize:
    case AlertKind::LevelPulled: {
      error = positive("price", rule.price);
      // Stops before `side` and `size`, so that a later fault does not overwrite this one.
      if (error) break;
      const json* side = get("side");
      const std::string text = side && side->is_string() ? side->get<std::string>() : std::string();
      if (text == "bid") rule.side = LevelSide::Bid;
      else if (text == "ask") rule.side = LevelSide::Ask;
      else {
        error = bad("side", "must be \"bid\" or \"ask\"");
        break;
      }
      const json* s = get("size");
      const auto n = s ? whole(*s) : std::nullopt;
      if (!n || *n <= 0) error = bad("size", "must be a positive integer");
      else rule.size = *n;
      break;
    }
    case AlertKind::SpreadAbove: error = positive("spread", rule.spread); break;
    case AlertKind::PressureZ:
    case AlertKind::Imbalance: {
      const json* above = get("above");
      const json* below = get("below");
      // The two tests are equal when both fields are given or neither is.
      if ((above != nullptr) == (below != nullptr)) {
        error = bad(above ? "below" : "above", "or `below`: give exactly one of the two");
        break;
      }
      const auto d = number(above ? *above : *below);
      if (!d) {
        error = bad(above ? "above" : "below", "must be a number");
        break;
      }
      // The key chosen becomes the direction, and the number may be zero or negative: {"below":
      // -2.5} gives above = false and threshold = -2.5.
      rule.above = above != nullptr;
      rule.threshold = *d;
      break;
    }
    case AlertKind::LuldNear: {
      const json* p = get("percent");
      const auto d = p ? number(*p) : std::nullopt;
      // Both ends of the range are allowed, and a missing field fails here too.
      if (!d || *d < 0.0 || *d > 100.0) error = bad("percent", "must be a number from 0 to 100");
      else rule.percent = *d;
      break;
    }
    case AlertKind::Feed: {
      const json* s = get("state");
      const std::string text = s && s->is_string() ? s->get<std::string>() : std::string();
      if (text == "quiet") rule.state = FeedCondition::Quiet;
      else if (text == "reconnecting") rule.state = FeedCondition::Reconnecting;
      else if (text == "gap") rule.state = FeedCondition::Gap;
      else if (text == "disconnected") rule.state = FeedCondition::Disconnected;
      else error = bad("state", "must be \"quiet\", \"reconnecting\", \"gap\" or \"disconnected\"");
      break;
    }
  }
  if (error) return failure<AlertRule>(std::move(*error));

  if (const json* s = get("symbol")) {
    if (!s->is_string()) return failure<AlertRule>(bad("symbol", "must be a string"));
    std::string text = s->get<std::string>();
    // Symbols are compared as the controller stores them: trimmed, upper case.
    std::size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    // "\tbrk.b " becomes "BRK.B". Only ASCII letters are raised, so the result does not depend on
    // the locale.
    text = text.substr(b, e - b);
    for (char& c : text)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // The length is measured after trimming, and in bytes.
    if (text.empty() || text.size() > kMaxRuleSymbol)
      return failure<AlertRule>(bad("symbol", "must be a symbol (1 to 32 characters) or \"*\""));
    for (const char c : text) {
      const auto u = static_cast<unsigned char>(c);
      // Refuses spaces inside the symbol, control characters and DEL. The cast matters: where char
      // is signed, bytes from 0x80 up would be negative and fail the first test.
      if (u < 0x21 || u == 0x7f) return failure<AlertRule>(bad("symbol", "must be a symbol (1 to 32 characters) or \"*\""));
    }
    rule.symbol = std::move(text);
  } else {
    // The caller's symbol is taken as it stands, without the trimming and upper-casing above.
    rule.symbol = default_symbol.empty() ? "*" : std::string(default_symbol);
  }

  // An absent option leaves `out` alone, so the default from AlertRule stays.
  auto boolean = [&](std::string_view key, bool& out) -> std::optional<std::string> {
    if (const json* v = get(key)) {
      if (!v->is_boolean()) return bad(key, "must be true or false");
      out = v->get<bool>();
    }
    return std::nullopt;
  };
  // The pointers lead into `rule`, so each pass fills the option it names. The first pair spells
  // out its type so that the list's element type can be deduced.
  for (auto [key, field] : {std::pair<std::string_view, bool*>{"repeat", &rule.repeat},
                            {"sound", &rule.sound},
                            {"notify", &rule.notify},
                            {"enabled", &rule.enabled}}) {
    if (auto e = boolean(key, *field)) return failure<AlertRule>(std::move(*e));
  }
  if (const json* r = get("rearm_s")) {
    const auto d = number(*r);
    if (!d || *d < 0.0 || *d > kMaxRearmS) return failure<AlertRule>(bad("rearm_s", "must be a number of seconds from 0 to 86400"));
    rule.rearm_s = *d;
  }
  return R(boost::system::in_place_value, std::move(rule));
}

// The ordered type keeps the keys in the order they are added here. A rule whose id is still 0 can
// be written, but parse_rule refuses it when an id is required.
nlohmann::ordered_json to_json(const AlertRule& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = r.id;
  out["kind"] = kind_name(r.kind);
  switch (r.kind) {
    case AlertKind::PriceAbove:
    case AlertKind::PriceBelow:
      out["price"] = r.price;
      out["source"] = r.source == PriceSource::Last ? "last" : r.source == PriceSource::Bid ? "bid" : "ask";
      break;
    case AlertKind::BigPrint: out["size"] = r.size; break;
    case AlertKind::LevelSize:
    case AlertKind::LevelPulled:
      out["price"] = r.price;
      out["side"] = r.side == LevelSide::Bid ? "bid" : "ask";
      out["size"] = r.size;
      break;
    case AlertKind::SpreadAbove: out["spread"] = r.spread; break;
    case AlertKind::PressureZ:
    // The reverse of parsing: the direction picks the key, so above = false with -2.5 is written
    // as "below": -2.5.
    case AlertKind::Imbalance: out[r.above ? "above" : "below"] = r.threshold; break;
    case AlertKind::LuldNear: out["percent"] = r.percent; break;
    case AlertKind::Feed: {
      // Indexed by the enum's value, so the names must stay in the order of FeedCondition, and a
      // new state needs an entry here.
      constexpr std::array<const char*, 4> names = {"quiet", "reconnecting", "gap", "disconnected"};
      out["state"] = names[static_cast<std::size_t>(r.state)];
      break;
    }
  }
  out["symbol"] = r.symbol;
  out["repeat"] = r.repeat;
  out["rearm_s"] = r.rearm_s;
  out["sound"] = r.sound;
  out["notify"] = r.notify;
  out["enabled"] = r.enabled;
  return out;
}

}  // namespace kestrix::gui
