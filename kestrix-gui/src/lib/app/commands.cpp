#include "commands.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "app_state.hpp"
#include "controller.hpp"
#include "emit_event.hpp"
#include "log.hpp"
#include "payloads.hpp"
#include "prefs.hpp"
#include "replay.hpp"
#include "runtime.hpp"
#include "settings.hpp"
#include "version.hpp"

namespace kestrix::gui {

namespace asio = boost::asio;

namespace {

constexpr uint64_t kMinDepth = 10;

// ---------------------------------------------------------------------------
// Argument records, checked before any handler runs.

enum class ArgType { String, Unsigned, Boolean, Number, Any };

struct ArgSpec {
  const char* key;
  ArgType type;
};

const char* expected_name(ArgType type) {
  switch (type) {
    case ArgType::String: return "a string";
    case ArgType::Unsigned: return "a non-negative integer";
    case ArgType::Boolean: return "a boolean";
    case ArgType::Number: return "a number";
    case ArgType::Any: return "a value";
  }
  return "";
}

std::string describe(const nlohmann::json& v) {
  if (v.is_number_float()) return "floating point `" + v.dump() + "`";
  if (v.is_number_integer() && !v.is_number_unsigned()) return "integer `" + v.dump() + "`";
  if (v.is_string()) return "string";
  return v.type_name();
}

bool matches(const nlohmann::json& v, ArgType type) {
  switch (type) {
    case ArgType::String: return v.is_string();
    // A JSON integer of 0 or more that fits in 64 bits (the parser stores those
    // as unsigned); negatives, fractions and floats are refused.
    case ArgType::Unsigned: return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
    case ArgType::Boolean: return v.is_boolean();
    case ArgType::Number: return v.is_number();
    case ArgType::Any: return true;
  }
  return false;
}

// The error text for the first missing or ill-typed argument, or nothing.
std::optional<std::string> check_args(std::string_view name, const std::vector<ArgSpec>& specs,
                                      const nlohmann::json& args) {
  for (const ArgSpec& arg : specs) {
    const std::string prefix =
        std::string("invalid args `") + arg.key + "` for command `" + std::string(name) + "`: ";
    if (!args.is_object() || !args.contains(arg.key) || args.at(arg.key).is_null()) {
      return prefix + "command " + std::string(name) + " missing required key " + arg.key;
    }
    const auto& v = args.at(arg.key);
    if (!matches(v, arg.type)) {
      return prefix + "invalid type: " + describe(v) + ", expected " + expected_name(arg.type);
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Handlers. Each runs as a task of its own and answers through `done`.

using Done = std::function<void(CommandReply)>;

using State = std::shared_ptr<AppState>;
using ShellPtr = std::shared_ptr<Shell>;

asio::awaitable<CommandReply> cmd_connect(State state, ShellPtr shell, std::string symbol, uint64_t depth) {
  if (co_await current_replay(*state)) co_return reply_error(kReplayInProgress);
  std::string normalized = normalize_symbol(symbol);
  if (normalized.empty()) co_return reply_error("Symbol cannot be empty");
  co_await state->depth.set(std::max(depth, kMinDepth));
  co_await connect_inner(std::move(normalized), shell, state);
  co_return reply_value();
}

asio::awaitable<CommandReply> cmd_disconnect(State state, ShellPtr shell) {
  if (co_await current_replay(*state)) co_return reply_error(kReplayInProgress);
  co_await disconnect_inner(state);
  auto announce = announce_disconnected(*shell, *state);
  co_await std::move(announce);
  co_return reply_value();
}

asio::awaitable<CommandReply> cmd_set_depth(State state, uint64_t depth) {
  const uint64_t d = std::max(depth, kMinDepth);
  {
    auto saving = co_await state->settings_save_lock.lock();
    co_await state->depth.set(d);
    state->depth_dirty.store(true);
    // Only the depth is ours; the file's other values are kept. A failure to
    // save is not reported.
    (void)update_settings([d](SavedSettings& saved) { saved.depth = d; });
  }
  co_return reply_value();
}

asio::awaitable<CommandReply> cmd_set_stats_visible(State state, bool visible) {
  co_await state->stats_visible.set(visible);
  co_return reply_value();
}

// A window choice kept in the preferences file; a file that cannot be
// written costs the choice's next start, not the command.
void keep_choice(const std::function<void(GuiPrefs&)>& change) {
  if (auto saved = update_prefs_file(change); !saved) log::warn(log::kGui, "preferences not saved: {}", saved.error());
}

asio::awaitable<CommandReply> cmd_set_always_on_top(State state, ShellPtr shell, bool enabled) {
  co_await state->always_on_top.set(enabled);
  keep_choice([enabled](GuiPrefs& p) { p.always_on_top = enabled; });
  if (auto done = shell->set_always_on_top(enabled); !done) co_return reply_error(std::move(done.error()));
  co_return reply_value();
}

asio::awaitable<CommandReply> cmd_set_luld_enabled(State state, ShellPtr shell, bool enabled) {
  co_await state->luld_enabled.set(enabled);
  keep_choice([enabled](GuiPrefs& p) { p.luld_enabled = enabled; });
  // A replay plays the bands it recorded; only a live connection restarts.
  if (co_await current_replay(*state)) co_return reply_value();
  if (auto symbol = co_await state->symbol.get()) {
    if (co_await state->connected.get()) co_await connect_inner(std::move(*symbol), shell, state);
  }
  if (!enabled) {
    emit_event(*shell, kLuldConnectionStatusEvent, [] { return to_json(LuldConnectionStatusPayload{false}); });
  }
  co_return reply_value();
}

asio::awaitable<CommandReply> cmd_get_state(State state) {
  StatePayload p;
  // The seven locks are taken in this order and released in reverse.
  auto symbol = co_await state->symbol.lock();
  auto connected = co_await state->connected.lock();
  auto depth = co_await state->depth.lock();
  auto ibkr_rows = co_await state->ibkr_rows.lock();
  auto company_info = co_await state->company_info.lock();
  auto stats_visible = co_await state->stats_visible.lock();
  auto always_on_top = co_await state->always_on_top.lock();
  p.symbol = *symbol;
  p.connected = *connected;
  p.depth = *depth;
  p.ibkr_rows = *ibkr_rows;
  p.company_info = *company_info;
  p.stats_visible = *stats_visible;
  p.always_on_top = *always_on_top;
  co_return reply_value(to_json(p));
}

asio::awaitable<CommandReply> cmd_get_settings(State state) {
  const AppSettings s = co_await state->settings.get();
  co_return reply_value(to_json(SettingsPayload{s.remote, s.api_key.value_or(std::string()), s.protocol, s.quic_url}));
}

asio::awaitable<CommandReply> cmd_save_settings(State state, ShellPtr shell, std::string remote, std::string api_key,
                                                std::string protocol, std::string quic_url) {
  if (co_await current_replay(*state)) co_return reply_error(kReplayInProgress);
  std::optional<std::string> key;
  if (!api_key.empty()) key = std::move(api_key);
  // Built before the co_await (docs/architecture.md, "GCC 12 and coroutines").
  AppSettings next{remote, protocol, quic_url, key};
  std::optional<std::string> error;
  {
    auto saving = co_await state->settings_save_lock.lock();
    co_await state->settings.set(std::move(next));
    // The file keeps its depth.
    error = update_settings([&](SavedSettings& saved) {
      saved.remote = remote;
      saved.protocol = protocol;
      saved.quic_url = quic_url;
      saved.api_key = key;
    });
  }
  if (error) co_return reply_error(std::move(*error));

  auto symbol = co_await state->symbol.get();
  if (!symbol) co_return reply_value();
  if (!co_await state->connected.get()) co_return reply_value();
  co_await connect_inner(std::move(*symbol), shell, state);
  co_return reply_value();
}

asio::awaitable<CommandReply> cmd_close_window(ShellPtr shell) {
  if (auto done = shell->close_window(); !done) co_return reply_error(std::move(done.error()));
  co_return reply_value();
}

asio::awaitable<CommandReply> cmd_clear_carried(State state) {
  std::size_t removed = 0;
  {
    auto book = co_await state->book.lock();
    removed = book->drop_carried();
  }
  // The ladder is redrawn at the next tick, as after a depth change.
  if (removed > 0) state->depth_dirty.store(true);
  co_return reply_value(Json(removed));
}

// ---- heatmap view and preferences ----

asio::awaitable<CommandReply> cmd_set_heatmap_enabled(State state, bool enabled) {
  state->heatmap_enabled.store(enabled, std::memory_order_relaxed);
  co_return reply_value();
}

asio::awaitable<CommandReply> cmd_get_prefs() { co_return reply_value(to_json(load_prefs())); }

// The view's three keys; the file's other keys are not the view's to change.
asio::awaitable<CommandReply> cmd_save_prefs(GuiPrefs view) {
  auto saved = update_prefs_file([&](GuiPrefs& p) {
    p.heatmap = view.heatmap;
    p.big_print_size = view.big_print_size;
    p.tape_min_size = view.tape_min_size;
  });
  if (!saved) co_return reply_error(std::move(saved.error()));
  co_return reply_value();
}

asio::awaitable<CommandReply> cmd_set_text_size(uint64_t percent) {
  if (percent < kMinTextSize || percent > kMaxTextSize)
    co_return reply_error(fmt::format("text size {}% is outside {}..{}%", percent, kMinTextSize, kMaxTextSize));
  if (auto saved = update_prefs_file([percent](GuiPrefs& p) { p.text_size = percent; }); !saved)
    co_return reply_error(std::move(saved.error()));
  co_return reply_value();
}

asio::awaitable<CommandReply> cmd_set_readable_ladder(bool enabled) {
  if (auto saved = update_prefs_file([enabled](GuiPrefs& p) { p.readable_ladder = enabled; }); !saved)
    co_return reply_error(std::move(saved.error()));
  co_return reply_value();
}

// The traded flow's page options and the size filter of the second delta.
// The filter takes effect at once for the prints that follow (the delta so
// far is not recomputed) and again at every new session.
asio::awaitable<CommandReply> cmd_set_flow_prefs(State state, bool tape_by_side, bool ladder_flow,
                                                 uint64_t cvd_min_size) {
  GuiPrefs now;
  auto saved = update_prefs_file([&](GuiPrefs& p) {
    p.tape_by_side = tape_by_side;
    p.ladder_flow = ladder_flow;
    p.cvd_min_size = cvd_min_size;
    now = p;
  });
  if (!saved) co_return reply_error(std::move(saved.error()));
  state->flow.with([&](FlowEngine& e) { e.set_size_filter(now.cvd_min_size, now.big_print_size); });
  co_return reply_value();
}

// ---- recording ----

// The recording state, with the preference beside it.
Json recording_reply(const RecordingStatus& status) {
  auto out = to_json(status);
  out["record_sessions"] = load_prefs().record_sessions;
  return out;
}

asio::awaitable<CommandReply> cmd_set_record_sessions(State state, bool enabled) {
  GuiPrefs prefs = load_prefs();
  prefs.record_sessions = enabled;
  if (auto saved = save_prefs_file(prefs); !saved) co_return reply_error(std::move(saved.error()));
  co_return reply_value(recording_reply(state->recorder->status()));
}

// ---- replay ----

// Replay controls: each acts on the running replay and replies its state.
asio::awaitable<CommandReply> cmd_get_replay_state(State state) {
  std::shared_ptr<ReplaySession> session = co_await current_replay(*state);
  co_return reply_value(to_json(session ? session->status() : ReplayStatus{}));
}

// `act` returns an error text or nothing; the reply is then the replay state.
asio::awaitable<CommandReply> on_replay(State state, std::function<std::optional<std::string>(ReplaySession&)> act) {
  std::shared_ptr<ReplaySession> session = co_await current_replay(*state);
  if (!session) co_return reply_error("not replaying");
  if (auto error = act(*session)) co_return reply_error(std::move(*error));
  co_return reply_value(to_json(session->status()));
}

asio::awaitable<CommandReply> cmd_replay_close(State state, ShellPtr shell) {
  std::shared_ptr<ReplaySession> session = co_await current_replay(*state);
  if (!session) co_return reply_error("not replaying");
  auto close = close_replay(shell, state);
  co_await std::move(close);
  co_return reply_value(to_json(ReplayStatus{}));
}

asio::awaitable<CommandReply> ready(CommandReply reply) { co_return reply; }

// The file closes on a thread of its own; the reply waits for it (at most
// SessionRecorder::kCloseWait) so that it carries the file's final size.
asio::awaitable<CommandReply> cmd_stop_recording(State state) {
  auto stop = state->recorder->stop();
  const RecordingStatus status = co_await std::move(stop);
  co_return reply_value(recording_reply(status));
}

// ---- alerts ----

// A change of the rules: its reply, and alerts-state when it took.
CommandReply alerts_changed(Shell& shell, AlertCenter& alerts, CommandReply reply) {
  if (reply) emit_event(shell, kAlertsStateEvent, [&] { return alerts.state(); });
  return reply;
}

asio::awaitable<CommandReply> cmd_add_alert(State state, ShellPtr shell, nlohmann::json rule) {
  // Without a symbol the rule watches the one of the connection.
  const std::optional<std::string> symbol = co_await state->symbol.get();
  co_return alerts_changed(*shell, *state->alerts, state->alerts->add(rule, symbol.value_or(std::string())));
}

// ---------------------------------------------------------------------------
// The command table: each command's name, the arguments checked before it runs,
// and its handler. A handler is called on the command's own task and returns
// the awaitable that answers it (arguments are read from a checked record).

struct Call {
  State state;
  ShellPtr shell;
  nlohmann::json args;

  std::string str(const char* key) const { return args.at(key).get<std::string>(); }
  uint64_t uint(const char* key) const { return args.at(key).get<uint64_t>(); }
  bool flag(const char* key) const { return args.at(key).get<bool>(); }
};

struct Command {
  const char* name;
  std::vector<ArgSpec> args;
  asio::awaitable<CommandReply> (*run)(const Call&);
  // Set instead of `run` for a command answered at once on the caller's
  // thread, before the state is looked at.
  CommandReply (*now)() = nullptr;
};

const std::vector<Command>& command_table() {
  using T = ArgType;
  static const std::vector<Command> table = {
      {"connect", {{"symbol", T::String}, {"depth", T::Unsigned}},
       [](const Call& c) { return cmd_connect(c.state, c.shell, c.str("symbol"), c.uint("depth")); }},
      {"disconnect", {}, [](const Call& c) { return cmd_disconnect(c.state, c.shell); }},
      {"set_depth", {{"depth", T::Unsigned}}, [](const Call& c) { return cmd_set_depth(c.state, c.uint("depth")); }},
      {"set_stats_visible", {{"visible", T::Boolean}},
       [](const Call& c) { return cmd_set_stats_visible(c.state, c.flag("visible")); }},
      {"set_always_on_top", {{"enabled", T::Boolean}},
       [](const Call& c) { return cmd_set_always_on_top(c.state, c.shell, c.flag("enabled")); }},
      {"set_luld_enabled", {{"enabled", T::Boolean}},
       [](const Call& c) { return cmd_set_luld_enabled(c.state, c.shell, c.flag("enabled")); }},
      {"get_state", {}, [](const Call& c) { return cmd_get_state(c.state); }},
      {"get_settings", {}, [](const Call& c) { return cmd_get_settings(c.state); }},
      {"save_settings",
       {{"remote", T::String}, {"apiKey", T::String}, {"protocol", T::String}, {"quicUrl", T::String}},
       [](const Call& c) {
         return cmd_save_settings(c.state, c.shell, c.str("remote"), c.str("apiKey"), c.str("protocol"),
                                  c.str("quicUrl"));
       }},
      {"close_window", {}, [](const Call& c) { return cmd_close_window(c.shell); }},
      {"get_version", {}, nullptr, [] { return reply_value(Json(std::string(kVersionText))); }},
      // Feed health: removes the book entries carried over from before the
      // last reconnect; replies how many were removed.
      {"clear_carried", {}, [](const Call& c) { return cmd_clear_carried(c.state); }},
      // Heatmap view and view preferences (the preferences file, not the settings file).
      {"set_heatmap_enabled", {{"enabled", T::Boolean}},
       [](const Call& c) { return cmd_set_heatmap_enabled(c.state, c.flag("enabled")); }},
      {"get_prefs", {}, [](const Call&) { return cmd_get_prefs(); }},
      // Readability (preferences file): the page's text size in percent and
      // the readable ladder.
      {"set_text_size", {{"percent", T::Unsigned}}, [](const Call& c) { return cmd_set_text_size(c.uint("percent")); }},
      {"set_readable_ladder", {{"enabled", T::Boolean}},
       [](const Call& c) { return cmd_set_readable_ladder(c.flag("enabled")); }},
      {"set_flow_prefs",
       {{"tapeBySide", T::Boolean}, {"ladderFlow", T::Boolean}, {"cvdMinSize", T::Unsigned}},
       [](const Call& c) {
         return cmd_set_flow_prefs(c.state, c.flag("tapeBySide"), c.flag("ladderFlow"), c.uint("cvdMinSize"));
       }},
      {"save_prefs", {{"heatmap", T::Boolean}, {"bigPrintSize", T::Unsigned}, {"tapeMinSize", T::Unsigned}},
       [](const Call& c) {
         return cmd_save_prefs(GuiPrefs{c.flag("heatmap"), c.uint("bigPrintSize"), c.uint("tapeMinSize")});
       }},
      // Recording: on (a file for the running connection at once, and one
      // for every later connect) or off; its state; the preference "record
      // every session" (preferences file). Each replies the recording state.
      {"start_recording", {},
       [](const Call& c) { return ready(reply_value(recording_reply(c.state->recorder->start()))); }},
      {"stop_recording", {}, [](const Call& c) { return cmd_stop_recording(c.state); }},
      {"get_recording_state", {},
       [](const Call& c) { return ready(reply_value(recording_reply(c.state->recorder->status()))); }},
      {"set_record_sessions", {{"enabled", T::Boolean}},
       [](const Call& c) { return cmd_set_record_sessions(c.state, c.flag("enabled")); }},
      // Replay of a recording (--replay FILE): each replies the replay state.
      {"get_replay_state", {}, [](const Call& c) { return cmd_get_replay_state(c.state); }},
      {"replay_play", {},
       [](const Call& c) {
         return on_replay(c.state, [](ReplaySession& s) -> std::optional<std::string> {
           s.play();
           return std::nullopt;
         });
       }},
      {"replay_pause", {},
       [](const Call& c) {
         return on_replay(c.state, [](ReplaySession& s) -> std::optional<std::string> {
           s.pause();
           return std::nullopt;
         });
       }},
      {"replay_set_speed", {{"speed", T::Any}},
       [](const Call& c) {
         return on_replay(c.state, [speed = replay_speed_of(c.args.at("speed"))](ReplaySession& s)
                                       -> std::optional<std::string> {
           if (!speed) return "speed must be from 0.25 to 100 or \"max\"";
           s.set_speed(*speed);
           return std::nullopt;
         });
       }},
      {"replay_seek", {{"time_ms", T::Number}},
       [](const Call& c) {
         return on_replay(c.state, [t = c.args.at("time_ms").get<double>()](ReplaySession& s)
                                       -> std::optional<std::string> {
           if (!std::isfinite(t)) return "time_ms must be a number";
           s.seek(static_cast<int64_t>(std::clamp(t, -9.0e15, 9.0e15)));
           return std::nullopt;
         });
       }},
      {"replay_step", {},
       [](const Call& c) {
         return on_replay(c.state, [](ReplaySession& s) -> std::optional<std::string> {
           s.step();
           return std::nullopt;
         });
       }},
      {"replay_close", {}, [](const Call& c) { return cmd_replay_close(c.state, c.shell); }},
      // Alert rules (alerts/alert_center.hpp): a rule's fields are the
      // arguments; the rule's own checks name any other bad field.
      {"list_alerts", {}, [](const Call& c) { return ready(reply_value(c.state->alerts->state())); }},
      {"add_alert", {{"kind", T::String}}, [](const Call& c) { return cmd_add_alert(c.state, c.shell, c.args); }},
      {"update_alert", {{"id", T::Unsigned}, {"kind", T::String}},
       [](const Call& c) { return ready(alerts_changed(*c.shell, *c.state->alerts, c.state->alerts->update(c.args))); }},
      {"remove_alert", {{"id", T::Unsigned}},
       [](const Call& c) {
         return ready(alerts_changed(*c.shell, *c.state->alerts, c.state->alerts->remove(c.uint("id"))));
       }},
      {"set_alerts_muted", {{"muted", T::Boolean}},
       [](const Call& c) {
         return ready(alerts_changed(*c.shell, *c.state->alerts, reply_value(c.state->alerts->set_muted(c.flag("muted")))));
       }},
      {"get_alert_history", {}, [](const Call& c) { return ready(reply_value(c.state->alerts->history())); }},
  };
  return table;
}

const Command* find_command(std::string_view name) {
  const auto& table = command_table();
  const auto it = std::find_if(table.begin(), table.end(), [&](const Command& c) { return name == c.name; });
  return it == table.end() ? nullptr : &*it;
}

asio::awaitable<void> command_task(const Command* command, Call call, Done done) {
  CommandReply reply;
  try {
    // Built before the co_await (docs/architecture.md, "GCC 12 and coroutines").
    auto run = command->run(call);
    reply = co_await std::move(run);
  } catch (const std::exception& e) {
    reply = reply_error(e.what());
  }
  done(std::move(reply));
}

}  // namespace

void invoke_command(const std::shared_ptr<AppState>& state, const std::shared_ptr<Shell>& shell,
                    const std::string& name, const nlohmann::json& args, std::function<void(CommandReply)> done) {
  const Command* command = find_command(name);
  if (!command) {
    done(reply_error("unknown command: " + name));
    return;
  }
  if (auto error = check_args(command->name, command->args, args)) {
    done(reply_error(std::move(*error)));
    return;
  }
  if (command->now) {
    done(command->now());
    return;
  }
  if (!state || !shell) {  // the application is going away
    done(reply_error("command `" + name + "` cannot run: the application is not ready"));
    return;
  }
  TaskHandle::spawn(shell->executor(), [command, call = Call{state, shell, args}, done = std::move(done)]() mutable {
    return command_task(command, std::move(call), std::move(done));
  });
}

}  // namespace kestrix::gui
