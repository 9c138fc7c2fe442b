// The alert rules in isolation: the rule's checks (each error names its
// field), the engine driven by scripted prints, ticks, bands and feed states
// (when each kind fires, re-arming with hysteresis, the notification bound,
// another symbol), and the rules file against hostile input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "alert_engine.hpp"
#include "alert_file.hpp"
#include "alert_rule.hpp"

namespace kestrix::gui {
namespace {

using nlohmann::json;

// Parses a rule the way add_alert does: the false argument refuses an `id` in the JSON, so the id
// is set on the parsed rule afterwards. A rule without a symbol takes ABAT, the session symbol
// that run() uses by default.
AlertRule rule_of(const json& j, uint64_t id = 1) {
  auto r = parse_rule(j, false, "ABAT");
  EXPECT_TRUE(r) << j.dump() << ": " << r.error();
  // EXPECT_TRUE does not stop the test, so a refused rule falls back to a default AlertRule
  // instead of dereferencing an error.
  AlertRule out = r ? *r : AlertRule{};
  out.id = id;
  return out;
}

TEST(AlertRule, ErrorsNameTheField) {
  struct Case {
    json rule;
    // Kept with its backticks, so that a message mentioning the kind price_above does not pass as
    // one naming `price`.
    std::string field;
  };
  const std::vector<Case> cases = {
      {json{{"kind", "price_up"}}, "`kind`"},
      {json{{"kind", 3}}, "`kind`"},
      {json{{"kind", "price_above"}}, "`price`"},
      {json{{"kind", "price_above"}, {"price", -1}}, "`price`"},
      {json{{"kind", "price_above"}, {"price", "20"}}, "`price`"},
      {json{{"kind", "price_above"}, {"price", 20}, {"source", "mid"}}, "`source`"},
      {json{{"kind", "price_above"}, {"price", 20}, {"size", 5}}, "`size`"},  // not a field of this kind
      {json{{"kind", "big_print"}, {"size", -5}}, "`size`"},
      {json{{"kind", "big_print"}, {"size", 1.5}}, "`size`"},
      {json{{"kind", "level_size"}, {"price", 10}, {"size", 100}}, "`side`"},
      {json{{"kind", "level_pulled"}, {"price", 10}, {"side", "bid"}}, "`size`"},
      {json{{"kind", "spread_above"}}, "`spread`"},
      {json{{"kind", "pressure_z"}}, "`above`"},
      {json{{"kind", "imbalance"}, {"above", 1}, {"below", 2}}, "`below`"},
      {json{{"kind", "luld_near"}, {"percent", 101}}, "`percent`"},
      {json{{"kind", "feed"}, {"state", "live"}}, "`state`"},
      {json{{"kind", "big_print"}, {"repeat", "yes"}}, "`repeat`"},
      {json{{"kind", "big_print"}, {"rearm_s", -1}}, "`rearm_s`"},
      {json{{"kind", "big_print"}, {"symbol", ""}}, "`symbol`"},
      {json{{"kind", "big_print"}, {"symbol", std::string(40, 'A')}}, "`symbol`"},
      {json{{"kind", "big_print"}, {"id", 4}}, "`id`"},  // add_alert: the application gives the id
  };
  // Two things are checked for each refusal: the field's name appears somewhere in the text, and
  // the text starts with the common prefix. The ASSERT ends the test on an accepted rule, because
  // error() may only be read from a refusal.
  for (const auto& c : cases) {
    auto r = parse_rule(c.rule, false, "ABAT");
    ASSERT_FALSE(r) << c.rule.dump();
    EXPECT_NE(r.error().find(c.field), std::string::npos) << c.rule.dump() << " -> " << r.error();
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(r.error().rfind("invalid rule: ", 0), 0u) << r.error();
  }
}

TEST(AlertRule, DefaultsAndTheWireForm) {
  AlertRule r = rule_of({{"kind", "level_pulled"}, {"price", 20.84}, {"side", "ask"}, {"size", 5000}}, 7);
  // Compares the dumped text, so the order of the keys is checked as well as the values. The
  // fields the rule left out must be written with their defaults.
  EXPECT_EQ(to_json(r).dump(),
            R"({"id":7,"kind":"level_pulled","price":20.84,"side":"ask","size":5000,"symbol":"ABAT","repeat":false,)"
            R"("rearm_s":5.0,"sound":true,"notify":true,"enabled":true})");
  // The symbol is kept as the controller keeps it; "*" watches any.
  EXPECT_EQ(rule_of({{"kind", "big_print"}, {"symbol", " abat "}}).symbol, "ABAT");
  // With neither a symbol in the rule nor a current one to fall back on, the rule watches any
  // symbol.
  EXPECT_EQ(parse_rule(json{{"kind", "big_print"}}, false, "")->symbol, "*");
  // A rule read back is the rule written.
  for (const json& j : {json{{"kind", "pressure_z"}, {"below", -2.5}, {"repeat", true}, {"rearm_s", 0.5}},
                        json{{"kind", "feed"}, {"state", "gap"}, {"sound", false}},
                        json{{"kind", "price_below"}, {"price", 0.5}, {"source", "bid"}, {"symbol", "*"}}}) {
    const AlertRule a = rule_of(j, 3);
    // The round trip goes through text, so number formatting is covered too. Passing true accepts
    // the `id` that to_json writes, and the fallback symbol X would show up in the comparison if
    // the written symbol were lost.
    auto b = parse_rule(json::parse(to_json(a).dump()), true, "X");
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(*b, a);
  }
}

// ---------------------------------------------------------------------------
// The engine against a script of market events.

struct Input {
  // Selects the engine call that run() makes and therefore which of the fields below are read; the
  // others keep their defaults.
  enum Kind { Print, Tick, Band, Feed } kind;
  int64_t t;
  double price = 0;       // print
  int64_t size = 0;       // print
  BookSeen book{};        // tick (a ladder was sent)
  // A price missing from its map counts as size 0, so a tick built without maps shows every level
  // as empty.
  std::map<double, int64_t> bids{}, asks{};  // tick: resting sizes by price
  double up = 0, down = 0;                   // band
  std::string state{};                       // feed
  // The running number of gaps, not the messages missed: the gap case passes 1 twice and expects a
  // firing only at the first.
  uint64_t gaps = 0;
};

Input print(int64_t t, double price, int64_t size) { return {Input::Print, t, price, size}; }
// Ladder sizes and quote are independent here: the maps answer only the level lookups, while best
// bid, best ask and spread come from b.
Input tick(int64_t t, BookSeen b, std::map<double, int64_t> bids = {}, std::map<double, int64_t> asks = {}) {
  Input in{Input::Tick, t};
  in.book = b;
  in.bids = std::move(bids);
  in.asks = std::move(asks);
  return in;
}
Input band(int64_t t, double up, double down) {
  Input in{Input::Band, t};
  in.up = up;
  in.down = down;
  return in;
}
Input feed(int64_t t, std::string state, uint64_t gaps = 0) {
  Input in{Input::Feed, t};
  in.state = std::move(state);
  in.gaps = gaps;
  return in;
}
// The spread is a floating-point difference, so 20.85 - 20.80 need not be exactly 0.05. The spread
// case still expects no firing at that quote against a limit of 0.05.
BookSeen quote(double bid, double ask) {
  BookSeen b;
  b.best_bid = bid;
  b.best_ask = ask;
  b.spread = ask - bid;
  return b;
}

// Feeds the inputs in order and returns every firing. Time comes only from the inputs' own t in
// milliseconds, so no test waits on a clock. Each call starts a new session, which arms the rules
// again; a test that needs a rule to stay disarmed between steps has to drive the engine directly.
std::vector<AlertFiring> run(AlertEngine& engine, const std::vector<Input>& inputs, const std::string& symbol = "ABAT") {
  engine.start_session(symbol);
  std::vector<AlertFiring> out;
  for (const Input& in : inputs) {
    switch (in.kind) {
      case Input::Print: engine.on_print(PrintSeen{in.price, in.size, "EDGX"}, in.t, out); break;
      case Input::Band:
        engine.on_luld(in.up, in.down);
        // The tick carries neither book nor ladder, so the band is judged against a price seen
        // earlier. In the moving-band case the print at 20.80 is 5.77% from 22.00, then 0.48% from
        // 20.90, and the 1% rule fires at the second band.
        engine.on_tick(in.t, nullptr, nullptr, out);  // the band is looked at on the next tick
        break;
      // Any input with a nonzero gap number reports 3 missed messages, the figure the gap message
      // is expected to quote.
      case Input::Feed: engine.on_feed(FeedSeen{in.state, in.gaps, in.gaps ? std::optional<uint64_t>(3) : std::nullopt}, in.t, out); break;
      case Input::Tick: {
        // Borrows this input's maps by reference, so the lookup is good only for the on_tick call
        // below.
        const LevelSizeFn levels = [&](LevelSide side, double price) {
          const auto& m = side == LevelSide::Bid ? in.bids : in.asks;
          // Prices are matched within a millionth rather than by key, since a price that went
          // through arithmetic may differ in its last bits. The tolerance is far below one cent,
          // so neighbouring levels stay distinct.
          for (const auto& [p, s] : m)
            if (std::abs(p - price) < 1e-6) return s;
          return int64_t{0};
        };
        engine.on_tick(in.t, &in.book, levels, out);
        break;
      }
    }
  }
  return out;
}

std::vector<int64_t> times_of(const std::vector<AlertFiring>& fired) {
  std::vector<int64_t> out;
  for (const auto& f : fired) out.push_back(f.time_ms);
  return out;
}

TEST(AlertEngine, EachKindFiresOnceAtTheInputThatMeetsIt) {
  // An empty fired_at means the rule must stay silent throughout. A null message leaves the text
  // unchecked.
  struct Case {
    const char* name;
    json rule;
    std::vector<Input> inputs;
    std::vector<int64_t> fired_at;
    const char* message;  // of the first firing
  };
  // The quiet starting book: a spread of 0.02 and no pressure or imbalance set. The two variants
  // below each change one field, so only the rule on that field has a reason to fire.
  const BookSeen calm = quote(20.80, 20.82);
  BookSeen z_high = calm;
  z_high.pressure_z = 2.6;
  BookSeen cum_low = calm;
  cum_low.cum20 = -0.7;
  // 20 prints of 100 set the automatic big-print threshold at 100 (not big).
  std::vector<Input> tape;
  for (int i = 0; i < 20; ++i) tape.push_back(print(1000 + i, 20.80, 100));
  // Works on a copy, so the shared tape stays at its 20 prints. Those end at 1019 ms, before the
  // added prints at 2000 and 2100.
  auto with_tape = [&](std::vector<Input> more) {
    std::vector<Input> all = tape;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // The pulled-wall pair shows how trades are told from cancellations. Falling from 12,000 to
  // 8,000 is not yet a pull; at 5,000 the rule fires and reports the 7,000 lost. In the next case
  // the same 7,000 disappears, but 6,000 of it printed at 20.82, leaving 1,000 that trades do not
  // explain, and nothing fires. Thresholds on price and size include equality: 20.84 meets 20.84,
  // and 5,000 meets 5,000 where 4,999 does not.
  const std::vector<Case> cases = {
      {"last print crosses up", {{"kind", "price_above"}, {"price", 20.84}},
       {print(10, 20.83, 100), print(20, 20.84, 300), print(30, 20.90, 100)}, {20},
       "ABAT traded 300 at 20.84, at or above 20.84"},
      {"last print crosses down", {{"kind", "price_below"}, {"price", 20.80}},
       {print(10, 20.81, 100), print(20, 20.79, 100), print(30, 20.70, 100)}, {20}, nullptr},
      {"ask crosses up at a tick", {{"kind", "price_above"}, {"price", 20.85}, {"source", "ask"}},
       {tick(100, calm), tick(200, quote(20.84, 20.85)), tick(300, quote(20.84, 20.86))}, {200},
       "ABAT ask at 20.85, at or above 20.85"},
      {"a print's price does not move a bid rule", {{"kind", "price_above"}, {"price", 20.0}, {"source", "bid"}},
       {print(10, 25.0, 100)}, {}, nullptr},
      {"fixed big print", {{"kind", "big_print"}, {"size", 5000}},
       {print(10, 20.84, 4999), print(20, 20.84, 5000), print(30, 20.84, 9000)}, {20},
       "ABAT printed 5,000 at 20.84 on EDGX"},
      {"automatic big print", {{"kind", "big_print"}, {"size", 0}},
       with_tape({print(2000, 20.81, 100), print(2100, 20.81, 1500)}), {2100}, nullptr},
      {"no automatic threshold before 20 prints", {{"kind", "big_print"}},
       {print(10, 20.8, 100), print(20, 20.8, 90000)}, {}, nullptr},
      {"a wall on the bid", {{"kind", "level_size"}, {"price", 20.80}, {"side", "bid"}, {"size", 10000}},
       {tick(100, calm, {{20.80, 9000}}), tick(200, calm, {{20.80, 12000}}), tick(300, calm, {{20.80, 15000}})},
       {200}, "ABAT 12,000 resting on the bid at 20.80"},
      {"the wall's side matters", {{"kind", "level_size"}, {"price", 20.80}, {"side", "ask"}, {"size", 10000}},
       {tick(100, calm, {{20.80, 12000}})}, {}, nullptr},
      {"a pulled wall", {{"kind", "level_pulled"}, {"price", 20.82}, {"side", "ask"}, {"size", 10000}},
       {tick(100, calm, {}, {{20.82, 12000}}), tick(200, calm, {}, {{20.82, 8000}}),
        tick(300, calm, {}, {{20.82, 5000}})},
       {300}, "ABAT 7,000 pulled from the ask at 20.82 (12,000 to 5,000)"},
      {"a wall traded away is not pulled", {{"kind", "level_pulled"}, {"price", 20.82}, {"side", "ask"}, {"size", 10000}},
       {tick(100, calm, {}, {{20.82, 12000}}), print(150, 20.82, 6000), tick(200, calm, {}, {{20.82, 5000}})}, {},
       nullptr},
      {"spread widens", {{"kind", "spread_above"}, {"spread", 0.05}},
       {tick(100, quote(20.80, 20.85)), tick(200, quote(20.80, 20.86)), tick(300, quote(20.80, 20.90))}, {200},
       "ABAT spread 0.06 above 0.05"},
      {"pressure z above", {{"kind", "pressure_z"}, {"above", 2.0}}, {tick(100, calm), tick(200, z_high)}, {200},
       "ABAT pressure z 2.60 above 2.00"},
      {"cum20 below", {{"kind", "imbalance"}, {"below", -0.5}}, {tick(100, calm), tick(200, cum_low)}, {200}, nullptr},
      {"near the upper band on a print", {{"kind", "luld_near"}, {"percent", 1.0}},
       {band(100, 21.00, 19.00), print(200, 20.70, 100), print(300, 20.80, 100)}, {300},
       "ABAT at 20.80 is 0.96% from the LULD upper band 21.00"},
      {"a band that moves to the price", {{"kind", "luld_near"}, {"percent", 1.0}},
       {print(100, 20.80, 100), band(200, 22.00, 19.00), band(300, 20.90, 19.00)}, {300}, nullptr},
      {"feed goes quiet", {{"kind", "feed"}, {"state", "quiet"}},
       {feed(100, "live"), feed(2200, "quiet"), feed(2300, "quiet")}, {2200}, "ABAT feed quiet"},
      {"a sequence gap", {{"kind", "feed"}, {"state", "gap"}},
       {feed(100, "live"), feed(200, "live", 1), feed(300, "live", 1)}, {200}, "ABAT feed gap: 3 messages missed"},
      {"another symbol's rule", {{"kind", "price_above"}, {"price", 1.0}, {"symbol", "OTHR"}},
       {print(10, 20.84, 100), tick(100, calm)}, {}, nullptr},
      {"a rule for any symbol", {{"kind", "price_above"}, {"price", 1.0}, {"symbol", "*"}}, {print(10, 20.84, 100)},
       {10}, nullptr},
      {"a disabled rule", {{"kind", "price_above"}, {"price", 1.0}, {"enabled", false}}, {print(10, 20.84, 100)}, {},
       nullptr},
  };
  // Each case gets a fresh engine, so no armed state, tape or band carries over to the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlertEngine engine;
    engine.set_rules({rule_of(c.rule)});
    const auto fired = run(engine, c.inputs);
    EXPECT_EQ(times_of(fired), c.fired_at);
    // front() needs a firing; when one is missing, the comparison of times above has already
    // reported it.
    if (c.message && !fired.empty()) {
      EXPECT_EQ(fired.front().message, c.message);
    }
    // Holds for the rule on "*" as well: a firing names the session's symbol, not the wildcard.
    for (const auto& f : fired) EXPECT_EQ(f.symbol, "ABAT");
  }
}

// Re-arming needs one unbroken false stretch of rearm_s. The print at 700 breaks the stretch begun
// at 200, so the wait starts over at 800, and 1900 is the first true input after a full second.
// The dip at 2000 has lasted only 0.5 s by 2500, which stays silent.
TEST(AlertEngine, RepeatReArmsOnlyAfterTheConditionRestedFalse) {
  AlertEngine engine;
  engine.set_rules({rule_of({{"kind", "price_above"}, {"price", 20.84}, {"repeat", true}, {"rearm_s", 1.0}})});
  const auto fired = run(engine, {
                                     print(0, 20.84, 1),     // fires
                                     print(100, 20.86, 1),   // still above: nothing
                                     print(200, 20.83, 1),   // false from 200
                                     print(700, 20.85, 1),   // false for 0.5 s only: wiggle, nothing
                                     print(800, 20.80, 1),   // false from 800
                                     print(1900, 20.90, 1),  // false for 1.1 s: re-armed, fires
                                     print(2000, 20.80, 1),
                                     print(2500, 20.85, 1),
                                 });
  EXPECT_EQ(times_of(fired), (std::vector<int64_t>{0, 1900}));
  EXPECT_EQ(fired.back().count, 2u);

  // Without repeat it stays disarmed; a new session arms it again.
  AlertEngine once;
  once.set_rules({rule_of({{"kind", "price_above"}, {"price", 20.84}})});
  // The price is back under the limit for almost 90 seconds, far beyond the default 5 s, and the
  // rule still stays disarmed because repeat is off.
  EXPECT_EQ(times_of(run(once, {print(0, 20.9, 1), print(1, 20.0, 1), print(90000, 20.9, 1)})),
            (std::vector<int64_t>{0}));
  EXPECT_EQ(times_of(run(once, {print(5, 20.9, 1)})), (std::vector<int64_t>{5}));
  // The count for rule id 1 adds up over both sessions; starting a session arms the rule but does
  // not clear its total.
  EXPECT_EQ(once.counts(1).fired, 2u);

  // An instant kind: a burst keeps it quiet; rearm_s without one re-arms it.
  AlertEngine big;
  big.set_rules({rule_of({{"kind", "big_print"}, {"size", 1000}, {"repeat", true}, {"rearm_s", 2.0}})});
  // The quiet time runs from the last big print, not from the last firing. 1500 is too early and
  // restarts the wait, so 3000, only 1.5 s later, is silent although 3 s have passed since the
  // firing. 5000 comes exactly 2 s after 3000 and fires.
  EXPECT_EQ(times_of(run(big, {print(0, 1, 1000), print(1500, 1, 1000), print(3000, 1, 1000), print(5000, 1, 1000)})),
            (std::vector<int64_t>{0, 5000}));
}

TEST(AlertEngine, NotificationsBoundedPerMinuteFiringsCounted) {
  AlertEngine engine;
  // With repeat on and no quiet time, every print of 2000 fires, which leaves the notification
  // bound as the only limit at work.
  engine.set_rules({rule_of({{"kind", "big_print"}, {"size", 1000}, {"repeat", true}, {"rearm_s", 0}})});
  std::vector<Input> storm;
  for (int i = 0; i < 10; ++i) storm.push_back(print(i * 1000, 20.0, 2000));
  storm.push_back(print(61'000, 20.0, 2000));  // the first three have left the window
  const auto fired = run(engine, storm);
  ASSERT_EQ(fired.size(), 11u);
  for (std::size_t i = 0; i < fired.size(); ++i) {
    // The prints at 0 to 9000 ms share one window, so only the first kNotifyPerWindow of them
    // notify. The eleventh, at 61 s, finds room again.
    const bool within = i < kNotifyPerWindow || i == 10;
    EXPECT_EQ(fired[i].over_bound, !within) << i;
    EXPECT_EQ(fired[i].notify, within) << i;
    EXPECT_EQ(fired[i].sound, within) << i;
    // The count includes firings over the bound: they lose sound and notification but are still
    // returned and numbered.
    EXPECT_EQ(fired[i].count, i + 1);
  }
  // Of the ten prints in the first window three notify, so seven are over the bound; the late
  // print adds none.
  EXPECT_EQ(engine.counts(1).over_bound, 7u);
}

TEST(AlertEngine, AnEditKeepsStateOnlyWhenTheConditionStays) {
  AlertEngine engine;
  AlertRule r = rule_of({{"kind", "price_above"}, {"price", 20.84}});
  engine.set_rules({r});
  std::vector<AlertFiring> out;
  // Calls the engine directly instead of through run(), whose new session would arm the rule again
  // and hide what the edit did. out collects across all three prints, so the expected sizes are
  // running totals.
  engine.start_session("ABAT");
  engine.on_print(PrintSeen{20.9, 1, ""}, 0, out);
  ASSERT_EQ(out.size(), 1u);
  r.sound = false;  // an option: still disarmed
  engine.set_rules({r});
  engine.on_print(PrintSeen{20.9, 1, ""}, 10, out);
  EXPECT_EQ(out.size(), 1u);
  // The print at 20.9 also meets the new limit, and the rule fires at once: a changed condition
  // does not first have to be seen false.
  r.price = 20.88;  // a new condition: armed again
  engine.set_rules({r});
  engine.on_print(PrintSeen{20.9, 1, ""}, 20, out);
  EXPECT_EQ(out.size(), 2u);
}

// ---------------------------------------------------------------------------
// The rules file.

TEST(AlertFile, HostileOrMalformedReadsAsNoRules) {
  // Valid by itself, so the cases built on it are refused for what is added: a bad neighbour, or a
  // second rule with the same id. One bad rule refuses the whole file rather than being skipped.
  const std::string one_rule = R"({"id":1,"kind":"big_print","size":100})";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "{\"rules\": ["},
      {"an array", "[]"},
      {"rules not an array", R"({"rules": {"id": 1}})"},
      {"muted not a boolean", R"({"muted": 1, "rules": []})"},
      {"unknown key", R"({"rulez": []})"},
      {"a rule without id", R"({"rules": [{"kind":"big_print"}]})"},
      {"a bad rule among good ones", "{\"rules\": [" + one_rule + R"(, {"id":2,"kind":"spread_above","spread":"x"}]})"},
      {"two rules, one id", "{\"rules\": [" + one_rule + "," + one_rule + "]}"},
      {"deep", "{\"rules\": " + std::string(100000, '[') + std::string(100000, ']') + "}"},
      {"over 1 MiB", "{\"rules\": [], \"pad\": \"" + std::string(1 << 20, 'x') + "\"}"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_alert_file(text));
  }
  std::string many = "{\"rules\": [";
  // The ids run from 1 to 501 without repeats and each rule is complete, so the number of rules is
  // what gets the file refused.
  for (int i = 1; i <= 501; ++i) many += (i > 1 ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"kind":"big_print"})";
  EXPECT_FALSE(parse_alert_file(many + "]}"));
}

TEST(AlertFile, WrittenAtomicallyWithMode0600AndReadBack) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // directory, which the count of files below depends on.
  const auto dir = std::filesystem::temp_directory_path() / ("alert-file-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "kestrix-alerts.json";
  AlertFile file;
  file.muted = true;
  file.rules.push_back(rule_of({{"kind", "level_size"}, {"price", 20.8}, {"side", "bid"}, {"size", 10000}}, 4));
  file.rules.push_back(rule_of({{"kind", "feed"}, {"state", "reconnecting"}, {"repeat", true}}, 9));
  // The result is an error if there is one, so false means the file was written.
  ASSERT_FALSE(write_alert_file(path, file));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = read_alert_file(path);
  ASSERT_TRUE(back) << back.error();
  // Compares the muted flag and both rules, including their ids 4 and 9, which must come back as
  // written and not be renumbered.
  EXPECT_EQ(*back, file);
  // No temporary file stays beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  // A missing file is no rules, not an error.
  auto none = read_alert_file(dir / "missing.json");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->rules.empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrix::gui
