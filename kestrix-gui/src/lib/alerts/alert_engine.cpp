/*
 * Judges prints, book ticks, price bands and feed states against the rules and appends a firing to
 * the caller's vector when one is due. index_rules sorts the watched rules into lists by the input
 * that drives them, and a rule's progress lives in the Run at the same index in runs_. An
 * evaluation goes through step, which decides on arming and repeating, and then through fire,
 * which counts, bounds the notifications and builds the firing. There is no lock here, and no
 * clock is read: time comes in as t, so quiet times and bounds run on the caller's time.
 */
#include "alert_engine.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "book.hpp"

namespace kestrix::gui {

namespace {

// Prices arrive as 32-bit floats (20.84 is 20.8400001525...): compared on the
// ladder's level key (0.0001 steps), a print "at 20.84" meets both "at or
// above 20.84" and "at or below 20.84".
bool at_or_above(double value, double threshold) { return level_key(value) >= level_key(threshold); }
bool at_or_below(double value, double threshold) { return level_key(value) <= level_key(threshold); }

std::string fixed(double v, int decimals) { return fmt::format("{:.{}f}", v, decimals); }

// A spread of a cent or more in cents, a smaller one (sub-dollar ticks) to 0.0001.
std::string format_spread(double s) { return fixed(s, std::fabs(s) < 0.0095 ? 4 : 2); }

const char* side_name(LevelSide side) { return side == LevelSide::Bid ? "bid" : "ask"; }

}  // namespace

// Groups digits by three from the right: 1234567 has 7 digits, so the first group is 1 long and
// gives "1,234,567". The magnitude is taken in unsigned arithmetic because negating the smallest
// int64_t would overflow.
std::string format_count(int64_t n) {
  const uint64_t magnitude = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  const std::string digits = std::to_string(magnitude);
  std::string out;
  const std::size_t first = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  out += digits.substr(0, first);
  for (std::size_t i = first; i < digits.size(); i += 3) out += "," + digits.substr(i, 3);
  return n < 0 ? "-" + out : out;
}

// Prices below a dollar get four decimals: 0.5 gives "0.5000", 20.84 gives "20.84".
std::string format_price(double p) { return fixed(p, std::fabs(p) < 1.0 ? 4 : 2); }

// A rule whose id and condition both match an old one keeps its Run, so it does not fire afresh or
// lose its counts when another rule is edited. Any other rule starts with a new Run. The lists
// hold indexes into both vectors, so they are rebuilt last.
void AlertEngine::set_rules(std::vector<AlertRule> rules) {
  std::vector<Run> runs(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    for (std::size_t j = 0; j < rules_.size(); ++j) {
      if (rules_[j].id == rules[i].id && rules_[j].same_condition(rules[i])) {
        runs[i] = std::move(runs_[j]);
        break;
      }
    }
  }
  rules_ = std::move(rules);
  runs_ = std::move(runs);
  index_rules();
}

void AlertEngine::index_rules() {
  print_rules_.clear();
  luld_rules_.clear();
  tick_rules_.clear();
  feed_rules_.clear();
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    const AlertRule& r = rules_[i];
    // Set for unwatched rules too, and on every rebuild, since the Run may be new or the rule's
    // rearm_s may have changed: 1.5 s gives 1500.
    runs_[i].rearm_ms = static_cast<int64_t>(std::llround(r.rearm_s * 1000.0));
    if (!watches(r)) continue;
    switch (r.kind) {
      case AlertKind::PriceAbove:
      case AlertKind::PriceBelow: (r.source == PriceSource::Last ? print_rules_ : tick_rules_).push_back(i); break;
      case AlertKind::BigPrint: print_rules_.push_back(i); break;
      // In two lists: prints mark that the level traded, and ticks use the mark to tell a pulled
      // level from a traded one.
      case AlertKind::LevelPulled:
        print_rules_.push_back(i);
        tick_rules_.push_back(i);
        break;
      case AlertKind::LuldNear: luld_rules_.push_back(i); break;
      case AlertKind::Feed: feed_rules_.push_back(i); break;
      default: tick_rules_.push_back(i); break;
    }
  }
}

// An id that is not found gives a default RuleCounts, not an error.
RuleCounts AlertEngine::counts(uint64_t id) const {
  for (std::size_t i = 0; i < rules_.size(); ++i)
    if (rules_[i].id == id) return RuleCounts{runs_[i].fired, runs_[i].over_bound, runs_[i].armed};
  return {};
}

// Arming, quiet times, peaks and the notification window start over; the firing counts are carried
// across. Bands, gap count and print sizes go too, as they belong to the former session.
// index_rules comes last because the new symbol changes which rules are watched and the fresh Runs
// have lost their rearm_ms.
void AlertEngine::start_session(std::string symbol) {
  symbol_ = std::move(symbol);
  for (Run& run : runs_) {
    const uint64_t fired = run.fired, over = run.over_bound;
    run = Run{};
    run.fired = fired;
    run.over_bound = over;
  }
  last_print_.reset();
  band_up_.reset();
  band_down_.reset();
  band_changed_ = false;
  feed_gaps_ = 0;
  recent_sizes_.clear();
  sorted_sizes_.clear();
  auto_p95_.reset();
  auto_median_ = 0;
  index_rules();
}

bool AlertEngine::watches(const AlertRule& rule) const {
  return rule.enabled && (rule.symbol == "*" || rule.symbol == symbol_);
}

// Fires on the change to true, not for as long as the condition holds. A repeating rule arms again
// after the condition has been false for rearm_ms. With 60,000 ms, a firing at 0 and false from
// 10,000, a true at 70,000 fires; a true at 69,999 does not, and it clears false_since, so the
// quiet time must start again.
bool AlertEngine::step(const AlertRule& rule, Run& run, bool condition, bool instant, int64_t t) {
  const int64_t rearm_ms = run.rearm_ms;
  // Worked out before false_since is changed below.
  const bool rested = run.false_since && t - *run.false_since >= rearm_ms;
  if (!condition) {
    if (!run.false_since) run.false_since = t;
    if (!run.armed && rule.repeat && t - *run.false_since >= rearm_ms) run.armed = true;
    return false;
  }
  // The quiet time may run out between two evaluations, with no false one to arm the rule. Feed
  // gap rules depend on this line, as they are evaluated at gaps alone.
  if (!run.armed && rule.repeat && rested) run.armed = true;
  const bool fires = run.armed;
  run.armed = false;
  // An instant is over as soon as it happened: the quiet time counts from it.
  if (instant) run.false_since = t;
  else run.false_since.reset();
  return fires;
}

// The bound is a sliding window over the firings that were within it. Firings over the bound are
// not added to notified, so a storm does not prolong its own silence: the next slot opens when the
// oldest entry is kNotifyWindowMs old.
void AlertEngine::fire(const AlertRule& rule, Run& run, int64_t t, std::string message, double value,
                       std::vector<AlertFiring>& out) {
  ++run.fired;
  while (!run.notified.empty() && t - run.notified.front() >= kNotifyWindowMs) run.notified.pop_front();
  const bool within = run.notified.size() < kNotifyPerWindow;
  if (within) run.notified.push_back(t);
  else ++run.over_bound;
  AlertFiring f;
  f.rule_id = rule.id;
  f.kind = rule.kind;
  f.symbol = symbol_;
  f.time_ms = t;
  f.message = std::move(message);
  f.value = value;
  f.notify = within && rule.notify;
  f.sound = within && rule.sound;
  f.over_bound = !within;
  f.count = run.fired;
  out.push_back(std::move(f));
}

// A rule with a size of its own uses it. Otherwise the automatic threshold applies, and nothing is
// big until note_size has seen enough prints to set it.
bool AlertEngine::is_big(int64_t size, int64_t fixed_size) const {
  if (fixed_size > 0) return size >= fixed_size;
  // Equal sizes everywhere are not big: a big print also exceeds the median.
  return auto_p95_ && size >= *auto_p95_ && size > auto_median_;
}

std::optional<int64_t> AlertEngine::big_print_threshold() const { return auto_p95_; }

// Holds the same sizes twice: in order of arrival, to know which one leaves, and sorted, to read
// ranks directly. Both must change together.
void AlertEngine::note_size(int64_t size) {
  if (recent_sizes_.size() == kBigPrintWindow) {
    const int64_t old = recent_sizes_.front();
    recent_sizes_.pop_front();
    // lower_bound finds the first of any equal sizes, so exactly one copy goes.
    sorted_sizes_.erase(std::lower_bound(sorted_sizes_.begin(), sorted_sizes_.end(), old));
  }
  recent_sizes_.push_back(size);
  sorted_sizes_.insert(std::upper_bound(sorted_sizes_.begin(), sorted_sizes_.end(), size), size);
  const std::size_t n = sorted_sizes_.size();
  // Below the minimum sample the figures stay unset, which keeps is_big false for automatic rules.
  if (n < kBigPrintMinSample) return;
  // Nearest rank, as the tape: the smallest size that at least 95 % of the
  // window is at or below.
  auto_p95_ = sorted_sizes_[static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(n))) - 1];
  // The same nearest rank at one half: for n = 101 the median is index 50 and the 95 % figure
  // above is index 95.
  auto_median_ = sorted_sizes_[static_cast<std::size_t>(std::ceil(0.5 * static_cast<double>(n))) - 1];
}

// Measures the distance to the nearer band as a percentage of the last price. At 21.50 with bands
// 22 and 18, the upper is 2.33 % away and the lower 16.28 %, so a 2.5 % rule is met on the upper.
// Until a print and both bands are known the condition counts as false.
void AlertEngine::check_luld(const AlertRule& rule, Run& run, int64_t t, std::vector<AlertFiring>& out) {
  bool condition = false;
  double distance = 0.0;
  bool upper = true;
  if (last_print_ && band_up_ && band_down_ && *last_print_ > 0.0) {
    const double p = *last_print_;
    const double to_up = std::fabs(*band_up_ - p) / p * 100.0;
    const double to_down = std::fabs(p - *band_down_) / p * 100.0;
    upper = to_up <= to_down;
    distance = std::min(to_up, to_down);
    condition = distance <= rule.percent;
  }
  // Past this line the condition was true, so the last print and both bands are set and can be
  // dereferenced.
  if (!step(rule, run, condition, false, t)) return;
  fire(rule, run, t,
       fmt::format("{} at {} is {}% from the LULD {} band {}", symbol_, format_price(*last_print_), fixed(distance, 2),
                   upper ? "upper" : "lower", format_price(upper ? *band_up_ : *band_down_)),
       distance, out);
}

void AlertEngine::on_print(const PrintSeen& print, int64_t t, std::vector<AlertFiring>& out) {
  // The threshold is judged against the prints before this one, as the tape
  // marks a print against the window it joins.
  for (const std::size_t i : print_rules_) {
    const AlertRule& rule = rules_[i];
    Run& run = runs_[i];
    switch (rule.kind) {
      case AlertKind::PriceAbove:
      case AlertKind::PriceBelow: {
        const bool above = rule.kind == AlertKind::PriceAbove;
        const bool met = above ? at_or_above(print.price, rule.price) : at_or_below(print.price, rule.price);
        if (step(rule, run, met, false, t))
          fire(rule, run, t,
               fmt::format("{} traded {} at {}, {} {}", symbol_, format_count(print.size), format_price(print.price),
                           above ? "at or above" : "at or below", format_price(rule.price)),
               print.price, out);
        break;
      }
      case AlertKind::BigPrint: {
        const bool met = is_big(print.size, rule.size);
        if (step(rule, run, met, true, t))
          fire(rule, run, t,
               print.exchange.empty()
                   ? fmt::format("{} printed {} at {}", symbol_, format_count(print.size), format_price(print.price))
                   : fmt::format("{} printed {} at {} on {}", symbol_, format_count(print.size),
                                 format_price(print.price), print.exchange),
               static_cast<double>(print.size), out);
        break;
      }
      case AlertKind::LevelPulled:
        if (level_key(print.price) == level_key(rule.price)) run.printed = true;
        break;
      default: break;
    }
  }
  // Stored before the band check, which reads it; the size joins the window last, after the big
  // print rules were judged.
  last_print_ = print.price;
  for (const std::size_t i : luld_rules_) check_luld(rules_[i], runs_[i], t, out);
  note_size(print.size);
}

void AlertEngine::on_luld(double limit_up, double limit_down) {
  // Written as a negation so that NaN is refused along with zero and negative limits.
  if (!(limit_up > 0.0) || !(limit_down > 0.0)) return;
  if (band_up_ == limit_up && band_down_ == limit_down) return;
  band_up_ = limit_up;
  band_down_ = limit_down;
  // No time is passed in here, so the check waits for the next on_tick, which has one. Repeated
  // bands return above and cause no check.
  band_changed_ = true;
}

bool AlertEngine::wants_levels() const {
  return std::any_of(rules_.begin(), rules_.end(), [&](const AlertRule& r) {
    // Whatever the session's symbol: the flag is kept as the rules change.
    return (r.kind == AlertKind::LevelSize || r.kind == AlertKind::LevelPulled) && r.enabled;
  });
}

void AlertEngine::on_tick(int64_t t, const BookSeen* book, const LevelSizeFn& levels, std::vector<AlertFiring>& out) {
  // Done before the return on a missing book, because a band change must be judged even at a tick
  // that sent no ladder. Without a book the tick rules are not stepped at all.
  if (std::exchange(band_changed_, false)) {
    for (const std::size_t i : luld_rules_) check_luld(rules_[i], runs_[i], t, out);
  }
  if (!book) return;
  for (const std::size_t i : tick_rules_) {
    const AlertRule& rule = rules_[i];
    Run& run = runs_[i];
    switch (rule.kind) {
      case AlertKind::PriceAbove:
      case AlertKind::PriceBelow: {
        // Rules on the last price are in print_rules_, so a source other than Bid means the ask
        // here. An empty side counts as not met.
        const std::optional<double> v = rule.source == PriceSource::Bid ? book->best_bid : book->best_ask;
        const bool above = rule.kind == AlertKind::PriceAbove;
        const bool met = v && (above ? at_or_above(*v, rule.price) : at_or_below(*v, rule.price));
        if (step(rule, run, met, false, t))
          fire(rule, run, t,
               fmt::format("{} {} at {}, {} {}", symbol_, rule.source == PriceSource::Bid ? "bid" : "ask",
                           format_price(*v), above ? "at or above" : "at or below", format_price(rule.price)),
               *v, out);
        break;
      }
      case AlertKind::SpreadAbove: {
        // The small margin keeps a spread equal to the bound from counting as above it through
        // rounding.
        const bool met = book->spread && *book->spread > rule.spread + 1e-9;
        if (step(rule, run, met, false, t))
          fire(rule, run, t,
               fmt::format("{} spread {} above {}", symbol_, format_spread(*book->spread), format_spread(rule.spread)),
               *book->spread, out);
        break;
      }
      case AlertKind::PressureZ:
      case AlertKind::Imbalance: {
        const std::optional<double> v =
            rule.kind == AlertKind::PressureZ ? book->pressure_z : std::optional<double>(book->cum20);
        const bool met = v && (rule.above ? *v > rule.threshold : *v < rule.threshold);
        if (step(rule, run, met, false, t))
          fire(rule, run, t,
               fmt::format("{} {} {} {} {}", symbol_, rule.kind == AlertKind::PressureZ ? "pressure z" : "cum20 imbalance",
                           fixed(*v, 2), rule.above ? "above" : "below", fixed(rule.threshold, 2)),
               *v, out);
        break;
      }
      case AlertKind::LevelSize: {
        // Without a level lookup the size is 0, as for an empty level.
        const int64_t size = levels ? levels(rule.side, rule.price) : 0;
        if (step(rule, run, size >= rule.size, false, t))
          fire(rule, run, t,
               fmt::format("{} {} resting on the {} at {}", symbol_, format_count(size), side_name(rule.side),
                           format_price(rule.price)),
               static_cast<double>(size), out);
        break;
      }
      case AlertKind::LevelPulled: {
        // Compares the resting size with the highest seen since the level reached rule.size. With
        // a rule of 10,000 and a peak of 12,000, a fall to 7,000 is not enough, but 5,000 is at
        // most half and fires as 7,000 pulled.
        const int64_t size = levels ? levels(rule.side, rule.price) : 0;
        bool met = false;
        int64_t was = run.peak;
        // The mark covers the time since the last tick with a book and is cleared by reading it.
        // One print at the price is enough to put the drop down to trading.
        if (std::exchange(run.printed, false)) {
          run.peak = size >= rule.size ? size : 0;  // traded away, not pulled
        } else {
          if (size >= rule.size) run.peak = std::max(run.peak, size);
          was = run.peak;
          met = run.peak >= rule.size && size * 2 <= run.peak;
          // The peak starts over, so the same drop is not met again at the next tick; a remainder
          // that is still large enough becomes the new peak. The old one was kept in was for the
          // message.
          if (met) run.peak = size >= rule.size ? size : 0;
        }
        if (step(rule, run, met, true, t))
          fire(rule, run, t,
               fmt::format("{} {} pulled from the {} at {} ({} to {})", symbol_, format_count(was - size),
                           side_name(rule.side), format_price(rule.price), format_count(was), format_count(size)),
               static_cast<double>(was - size), out);
        break;
      }
      default: break;
    }
  }
}

void AlertEngine::on_feed(const FeedSeen& feed, int64_t t, std::vector<AlertFiring>& out) {
  // The count is compared with the last one reported, so a jump from 2 to 4 is one new gap event.
  // After start_session it is compared with 0.
  const bool new_gap = feed.gaps > feed_gaps_;
  feed_gaps_ = feed.gaps;
  for (const std::size_t i : feed_rules_) {
    const AlertRule& rule = rules_[i];
    Run& run = runs_[i];
    if (rule.state == FeedCondition::Gap) {
      if (!new_gap) continue;  // between gaps nothing happens
      if (step(rule, run, true, true, t)) {
        const uint64_t missed = feed.last_gap.value_or(0);
        fire(rule, run, t, fmt::format("{} feed gap: {} {} missed", symbol_, format_count(static_cast<int64_t>(missed)),
                                   missed == 1 ? "message" : "messages"),
             static_cast<double>(missed), out);
      }
      continue;
    }
    // Indexed by the value of rule.state, so the order must follow FeedCondition, and a condition
    // added there needs a name here.
    constexpr std::string_view names[] = {"quiet", "reconnecting", "gap", "disconnected"};
    const std::string_view want = names[static_cast<std::size_t>(rule.state)];
    if (step(rule, run, feed.state == want, false, t))
      fire(rule, run, t, fmt::format("{} feed {}", symbol_, want), 0.0, out);
  }
}

}  // namespace kestrix::gui
