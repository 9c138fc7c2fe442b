/*
 * Keeps the alert rules, their history and the muted flag behind one mutex, and turns what the
 * engine reports into events and desktop notifications. A command that changes rules takes
 * save_mutex_ and then mutex_, edits a copy of the rules, hands it to the engine, refreshes the
 * two atomic flags and takes a snapshot. The file is written after mutex_ is released, so a slow
 * disk does not hold up the market path. Feeding calls take mutex_ alone and return firings, which
 * the caller passes on to publish. A failed save is logged and the change stands in memory.
 */
#include "alert_center.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "log.hpp"

namespace kestrix::gui {

namespace {

using OJson = nlohmann::ordered_json;
using R = Result<OJson>;

R ok(OJson v) { return R(boost::system::in_place_value, std::move(v)); }

OJson firing_json(const AlertFiring& f, uint64_t id) {
  OJson out = OJson::object();
  out["id"] = id;
  out["rule_id"] = f.rule_id;
  out["kind"] = kind_name(f.kind);
  out["symbol"] = f.symbol;
  out["time_ms"] = f.time_ms;
  out["message"] = f.message;
  out["value"] = f.value;
  out["count"] = f.count;
  out["over_bound"] = f.over_bound;
  return out;
}

// Reads unsigned first, so ids above the signed range survive; a positive number held as signed is
// taken too. Strings, fractions and negative numbers give nothing.
std::optional<uint64_t> id_of(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() > 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

}  // namespace

int64_t wall_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// New ids start above the highest one loaded: rules 1, 4 and 7 make the next id 8. The loop has to
// run before initial.rules is moved into the engine.
AlertCenter::AlertCenter(AlertFile initial, std::optional<std::filesystem::path> save_to, bool keep_aside)
    : muted_(initial.muted), save_to_(std::move(save_to)), keep_aside_(keep_aside) {
  for (const AlertRule& r : initial.rules) next_id_ = std::max(next_id_, r.id + 1);
  engine_.set_rules(std::move(initial.rules));
  refresh_flags();
}

std::shared_ptr<AlertCenter> AlertCenter::from_user_file() {
  const auto path = alerts_path();
  if (!path) return std::make_shared<AlertCenter>(AlertFile{}, std::nullopt);
  auto file = read_alert_file(*path);
  if (!file) {
    log::warn(log::kGui, "alert rules not loaded, file kept as it is: {}", file.error());
    return std::make_shared<AlertCenter>(AlertFile{}, path, /*keep_aside=*/true);
  }
  return std::make_shared<AlertCenter>(std::move(*file), path);
}

// Relaxed order is enough because the flags are hints: the rules themselves are read under mutex_.
// Call it after every set_rules, or the forwarders go on with the old answer.
void AlertCenter::refresh_flags() {
  const auto& rules = engine_.rules();
  active_.store(std::any_of(rules.begin(), rules.end(), [](const AlertRule& r) { return r.enabled; }),
                std::memory_order_relaxed);
  wants_levels_.store(engine_.wants_levels(), std::memory_order_relaxed);
}

AlertFile AlertCenter::snapshot() const { return AlertFile{engine_.rules(), muted_}; }

// Returns the error text, or nothing when the file was written or there is no file to write.
std::optional<std::string> AlertCenter::save(const AlertFile& file) {
  if (!save_to_) return std::nullopt;
  if (keep_aside_) {
    // The refused file is the user's: moved aside, never written over.
    std::filesystem::path aside = *save_to_;
    aside += ".rejected";
    std::error_code ec;
    std::filesystem::rename(*save_to_, aside, ec);
    // A missing file leaves nothing to preserve, so the save goes on. Any other error returns with
    // keep_aside_ still set, and the next save tries the move again before writing.
    if (ec && ec != std::errc::no_such_file_or_directory)
      return "the refused rules file could not be moved aside: " + ec.message();
    if (!ec) log::info(log::kGui, "refused alert rules file kept as {}", aside.string());
    // Cleared once the move is done; otherwise the next save would move aside the file written by
    // this one.
    keep_aside_ = false;
  }
  return write_alert_file(*save_to_, file);
}

// The caller holds mutex_, which is not recursive: set_muted builds its reply here because calling
// state() under its own lock would deadlock.
OJson AlertCenter::state_locked() const {
  OJson out = OJson::object();
  out["muted"] = muted_;
  OJson rules = OJson::array();
  for (const AlertRule& r : engine_.rules()) {
    OJson j = to_json(r);
    const RuleCounts c = engine_.counts(r.id);
    j["fired"] = c.fired;
    j["over_bound"] = c.over_bound;
    j["armed"] = c.armed;
    rules.push_back(std::move(j));
  }
  out["rules"] = std::move(rules);
  return out;
}

OJson AlertCenter::state() const {
  std::lock_guard lock(mutex_);
  return state_locked();
}

OJson AlertCenter::history() const {
  std::lock_guard lock(mutex_);
  OJson out = OJson::array();
  for (const auto& entry : history_) out.push_back(entry);
  return out;
}

// The lock order is save_mutex_, then mutex_. The first is held until the save ends, so two quick
// changes cannot reach the disk in reverse order.
R AlertCenter::add(const nlohmann::json& args, std::string_view current_symbol) {
  std::lock_guard saving(save_mutex_);
  AlertFile file;
  OJson reply;
  {
    std::lock_guard lock(mutex_);
    auto rule = parse_rule(args, /*with_id=*/false, current_symbol);
    if (!rule) return failure<OJson>(rule.error());
    if (engine_.rules().size() >= kMaxAlertRules) return failure<OJson>("invalid rule: at most 500 rules");
    // Taken after both refusals above, so a refused rule uses up no id.
    rule->id = next_id_++;
    // Built before the rule is moved into the list below.
    reply = to_json(*rule);
    std::vector<AlertRule> rules = engine_.rules();
    rules.push_back(std::move(*rule));
    engine_.set_rules(std::move(rules));
    refresh_flags();
    file = snapshot();
  }
  if (auto error = save(file)) log::warn(log::kGui, "alert rules not saved: {}", *error);
  return ok(std::move(reply));
}

R AlertCenter::update(const nlohmann::json& args) {
  std::lock_guard saving(save_mutex_);
  AlertFile file;
  OJson reply;
  {
    std::lock_guard lock(mutex_);
    // The symbol is the rule's own unless the update names another.
    std::string symbol = "*";
    // When args is not an object, or has no usable id, no rule is matched and the symbol stays
    // "*"; parse_rule still runs and gets the first say on what is wrong.
    const auto id_it = args.is_object() ? args.find("id") : args.end();
    const std::optional<uint64_t> id = id_it != args.end() ? id_of(*id_it) : std::nullopt;
    std::vector<AlertRule> rules = engine_.rules();
    const auto it = std::find_if(rules.begin(), rules.end(), [&](const AlertRule& r) { return id && r.id == *id; });
    if (it != rules.end()) symbol = it->symbol;
    auto rule = parse_rule(args, /*with_id=*/true, symbol);
    if (!rule) return failure<OJson>(rule.error());
    // Checked after parsing, so an error in a field is reported ahead of an unknown id.
    if (it == rules.end()) return failure<OJson>("invalid rule: `id` " + std::to_string(rule->id) + " is no rule");
    *it = *rule;
    reply = to_json(*rule);
    engine_.set_rules(std::move(rules));
    refresh_flags();
    file = snapshot();
  }
  if (auto error = save(file)) log::warn(log::kGui, "alert rules not saved: {}", *error);
  return ok(std::move(reply));
}

// next_id_ is not lowered here, so within a run a new rule does not take the id of a removed one,
// which history entries may still carry.
R AlertCenter::remove(uint64_t id) {
  std::lock_guard saving(save_mutex_);
  AlertFile file;
  {
    std::lock_guard lock(mutex_);
    std::vector<AlertRule> rules = engine_.rules();
    const auto it = std::find_if(rules.begin(), rules.end(), [&](const AlertRule& r) { return r.id == id; });
    if (it == rules.end()) return failure<OJson>("invalid args `id` for command `remove_alert`: no rule " + std::to_string(id));
    rules.erase(it);
    engine_.set_rules(std::move(rules));
    refresh_flags();
    file = snapshot();
  }
  if (auto error = save(file)) log::warn(log::kGui, "alert rules not saved: {}", *error);
  return ok(nullptr);
}

// Muting does not stop evaluation: firings still reach the history and go out as events, and
// publish drops just the notification and sound.
OJson AlertCenter::set_muted(bool muted) {
  std::lock_guard saving(save_mutex_);
  AlertFile file;
  OJson reply;
  {
    std::lock_guard lock(mutex_);
    muted_ = muted;
    file = snapshot();
    reply = state_locked();
  }
  if (auto error = save(file)) log::warn(log::kGui, "alert rules not saved: {}", *error);
  return reply;
}

void AlertCenter::start_session(const std::string& symbol) {
  std::lock_guard lock(mutex_);
  engine_.start_session(symbol);
}

std::vector<AlertFiring> AlertCenter::on_print(double price, int64_t size, std::string_view exchange, int64_t t) {
  std::vector<AlertFiring> out;
  std::lock_guard lock(mutex_);
  engine_.on_print(PrintSeen{price, size, exchange}, t, out);
  return out;
}

// The caller's lock on the book must last for the whole call, since the lambda reads it through a
// bare pointer while mutex_ is held. Code holding mutex_ must therefore not wait for the book's
// lock.
std::vector<AlertFiring> AlertCenter::on_tick(int64_t t, const BookSeen* ladder, const L2Book* book) {
  std::vector<AlertFiring> out;
  LevelSizeFn levels;
  if (book) {
    levels = [book](LevelSide side, double price) {
      const int64_t key = level_key(price);
      int64_t total = 0;
      // Several entries can share a price, so their sizes are added up; prices are compared by
      // level key, not as doubles, and the sum saturates instead of overflowing.
      for (const auto& [position, entry] : side == LevelSide::Bid ? book->bids : book->asks)
        if (level_key(entry.price) == key) total = saturating_add(total, entry.size);
      return total;
    };
  }
  std::lock_guard lock(mutex_);
  engine_.on_tick(t, ladder, levels, out);
  return out;
}

void AlertCenter::on_luld(double limit_up, double limit_down) {
  std::lock_guard lock(mutex_);
  engine_.on_luld(limit_up, limit_down);
}

std::vector<AlertFiring> AlertCenter::on_feed(std::string_view state, uint64_t gaps, std::optional<uint64_t> last_gap,
                                              int64_t t) {
  std::vector<AlertFiring> out;
  std::lock_guard lock(mutex_);
  engine_.on_feed(FeedSeen{state, gaps, last_gap}, t, out);
  return out;
}

// Works in two passes: numbering and history under mutex_, then the shell calls with the lock
// released. Firings dropped while quiet take no id and leave no history entry.
void AlertCenter::publish(Shell& shell, std::vector<AlertFiring> firings) {
  if (firings.empty() || quiet_.load(std::memory_order_relaxed)) return;
  std::vector<std::pair<OJson, DesktopAlert>> out;
  std::vector<bool> desktop;
  {
    std::lock_guard lock(mutex_);
    for (AlertFiring& f : firings) {
      OJson payload = firing_json(f, next_firing_++);
      // A storm stays one history line per rule: firings over the bound are
      // counted on the rule's newest entry.
      bool folded = false;
      // The search runs from the newest entry back. If the rule's entry has already left the
      // history, the firing gets a line of its own. Folding affects the history alone; the event
      // is still sent.
      if (f.over_bound) {
        for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
          if ((*it)["rule_id"] == f.rule_id) {
            (*it)["more"] = (*it)["more"].get<uint64_t>() + 1;
            folded = true;
            break;
          }
        }
      }
      if (!folded) {
        // A copy, because the payload itself is sent as the event and must not carry "more".
        OJson entry = payload;
        entry["more"] = 0;
        history_.push_back(std::move(entry));
        if (history_.size() > kMaxAlertHistory) history_.pop_front();
      }
      DesktopAlert d;
      d.title = "Kestrix alert: " + f.symbol;
      d.body = f.message;
      d.notify = f.notify && !muted_;
      d.sound = f.sound && !muted_;
      desktop.push_back(d.notify || d.sound);
      out.emplace_back(std::move(payload), std::move(d));
    }
  }
  // The try block covers one event at a time, so a failed emit stops neither its own desktop alert
  // nor the firings after it.
  for (std::size_t i = 0; i < out.size(); ++i) {
    try {
      shell.emit(kAlertEvent, std::move(out[i].first));
    } catch (...) {  // a payload the shell cannot send is dropped, as every event's
    }
    if (desktop[i]) shell.alert_desktop(out[i].second);
  }
}

}  // namespace kestrix::gui
