/*
 * Answers the page's commands: a name and a JSON argument object go in, and one reply comes out
 * through a callback. invoke_command looks the name up in a table and checks the arguments against
 * it, then starts a task on the shell's executor. There command_task calls run_command, which
 * picks the handler by name, and an exception thrown on the way becomes an error reply. Handlers
 * share AppState, whose guarded fields are locked by awaiting them, and they leave the starting
 * and stopping of connections to the controller. Anything that would start or stop a live
 * connection first checks whether a replay is running.
 */
#include "commands.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "app_state.hpp"
#include "controller.hpp"
#include "emit_event.hpp"
#include "payloads.hpp"
#include "prefs.hpp"
#include "replay.hpp"
#include "runtime.hpp"
#include "settings.hpp"
#include "version.hpp"

namespace kestrix::gui {

namespace asio = boost::asio;

namespace {

// Lower limit for the depth of connect and set_depth: a request for 0 or 3 is stored as 10, while
// 25 stays 25. No upper limit is applied here.
constexpr uint64_t kMinDepth = 10;

// ---------------------------------------------------------------------------
// Argument records, checked before any handler runs.

enum class ArgType { String, Unsigned, Boolean, Number, Any };

// One required argument. The key is compared exactly as the page spells it, so "apiKey" and
// "time_ms" must keep their own styles.
struct ArgSpec {
  const char* key;
  ArgType type;
};

// There is no way to mark an argument optional: each one listed must be present and not null. A
// field that may be left out is therefore not listed, and its handler has to check it.
struct CommandSpec {
  const char* name;
  std::vector<ArgSpec> args;
};

// Built once, at the first call, and read only from then on. It must agree with run_command: a
// name missing here is refused before any task starts, and a name listed here without a branch
// there ends in that function's "unknown command" reply. get_version is the exception, as
// invoke_command answers it itself.
const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = {
      {"connect", {{"symbol", ArgType::String}, {"depth", ArgType::Unsigned}}},
      {"disconnect", {}},
      {"set_depth", {{"depth", ArgType::Unsigned}}},
      {"set_stats_visible", {{"visible", ArgType::Boolean}}},
      {"set_always_on_top", {{"enabled", ArgType::Boolean}}},
      {"set_luld_enabled", {{"enabled", ArgType::Boolean}}},
      {"get_state", {}},
      {"get_settings", {}},
      {"save_settings",
       {{"remote", ArgType::String},
        {"apiKey", ArgType::String},
        {"protocol", ArgType::String},
        {"quicUrl", ArgType::String}}},
      {"close_window", {}},
      {"get_version", {}},
      // Feed health: removes the book entries carried over from before the
      // last reconnect; replies how many were removed.
      {"clear_carried", {}},
      // Heatmap view and view preferences (the preferences file, not the settings file).
      {"set_heatmap_enabled", {{"enabled", ArgType::Boolean}}},
      {"get_prefs", {}},
      {"save_prefs",
       {{"heatmap", ArgType::Boolean}, {"bigPrintSize", ArgType::Unsigned}, {"tapeMinSize", ArgType::Unsigned}}},
      // Recording: on (a file for the running connection at once, and one
      // for every later connect) or off; its state; the preference "record
      // every session" (preferences file). Each replies the recording state.
      {"start_recording", {}},
      {"stop_recording", {}},
      {"get_recording_state", {}},
      {"set_record_sessions", {{"enabled", ArgType::Boolean}}},
      // Replay of a recording (--replay FILE): each replies the replay state.
      {"get_replay_state", {}},
      {"replay_play", {}},
      {"replay_pause", {}},
      {"replay_set_speed", {{"speed", ArgType::Any}}},
      {"replay_seek", {{"time_ms", ArgType::Number}}},
      {"replay_step", {}},
      {"replay_close", {}},
      // Alert rules (alerts/alert_center.hpp): a rule's fields are the
      // arguments; the rule's own checks name any other bad field.
      {"list_alerts", {}},
      {"add_alert", {{"kind", ArgType::String}}},
      {"update_alert", {{"id", ArgType::Unsigned}, {"kind", ArgType::String}}},
      {"remove_alert", {{"id", ArgType::Unsigned}}},
      {"set_alerts_muted", {{"muted", ArgType::Boolean}}},
      {"get_alert_history", {}},
  };
  return table;
}

// Completes the "expected ..." part of the message in check_args, so the wording is visible to
// whoever reads the error reply.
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

// Names the value that was received, for the type error in check_args. The library counts unsigned
// values as integers too, hence the second test: 1.5 gives "floating point `1.5`" and -3 gives
// "integer `-3`", but a parsed 7 falls through to the library's type name, "number". The content
// of a string is not repeated in the message.
std::string describe(const nlohmann::json& v) {
  if (v.is_number_float()) return "floating point `" + v.dump() + "`";
  if (v.is_number_integer() && !v.is_number_unsigned()) return "integer `" + v.dump() + "`";
  if (v.is_string()) return "string";
  return v.type_name();
}

// Decides by the stored JSON type and converts nothing: the string "20" is no Unsigned, and
// neither is 20.0. The second half of the Unsigned test admits non-negative values that C++ code
// stored as signed integers, which the parser itself would not produce.
bool matches(const nlohmann::json& v, ArgType type) {
  switch (type) {
    case ArgType::String: return v.is_string();
    // A JSON integer of 0 or more that fits in 64 bits (the parser stores those
    // as unsigned); negatives, fractions and floats are refused.
    case ArgType::Unsigned: return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
    case ArgType::Boolean: return v.is_boolean();
    case ArgType::Number: return v.is_number();
    // Absent and null values were already refused by check_args. The handler judges the rest, as
    // cmd_replay does for a speed that may be a number or "max".
    case ArgType::Any: return true;
  }
  return false;
}

// The error text for the first missing or ill-typed argument, or nothing.
std::optional<std::string> check_args(const CommandSpec& spec, const nlohmann::json& args) {
  // Arguments are checked in table order and the first bad one ends the check, so only one problem
  // is reported at a time. Keys that are not in the table pass unnoticed; the alert commands rely
  // on that to receive the other fields of a rule.
  for (const ArgSpec& arg : spec.args) {
    const std::string prefix =
        std::string("invalid args `") + arg.key + "` for command `" + spec.name + "`: ";
    // An explicit null counts as missing. Arguments that are not an object fail here at the first
    // listed key, whereas a command without listed arguments never enters the loop and accepts
    // whatever was passed.
    if (!args.is_object() || !args.contains(arg.key) || args.at(arg.key).is_null()) {
      return prefix + "command " + spec.name + " missing required key " + arg.key;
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

// Both refusals come before the depth is stored, so a rejected connect changes nothing. The reply
// is sent when connect_inner has started its tasks; it does not mean that the relay has answered.
// Unlike set_depth, this does not write the depth to the settings file.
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
  // Stopping emits no event, so the page and the window title are updated here, once the tasks
  // have ended.
  auto announce = announce_disconnected(*shell, *state);
  co_await std::move(announce);
  co_return reply_value();
}

asio::awaitable<CommandReply> cmd_set_depth(State state, uint64_t depth) {
  const uint64_t d = std::max(depth, kMinDepth);
  {
    // Held over both the change in memory and the write to the file. Without it, two overlapping
    // calls, say for 20 and 50, could leave 50 in memory and 20 in the file. cmd_save_settings
    // takes the same lock, so its update of the file cannot interleave with this one.
    auto saving = co_await state->settings_save_lock.lock();
    co_await state->depth.set(d);
    // Raised after the new depth is stored, so a redraw caused by the flag already finds the new
    // value.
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

asio::awaitable<CommandReply> cmd_set_always_on_top(State state, ShellPtr shell, bool enabled) {
  co_await state->always_on_top.set(enabled);
  // The shell returns an error text on failure and an empty optional on success; cmd_close_window
  // reads its result the same way.
  if (auto error = shell->set_always_on_top(enabled)) co_return reply_error(std::move(*error));
  co_return reply_value();
}

asio::awaitable<CommandReply> cmd_set_luld_enabled(State state, ShellPtr shell, bool enabled) {
  co_await state->luld_enabled.set(enabled);
  // A replay plays the bands it recorded; only a live connection restarts.
  if (co_await current_replay(*state)) co_return reply_value();
  // The transport receives the LULD setting only when it starts, so a running connection has to be
  // restarted for the change to count. The symbol alone does not prove that one runs:
  // disconnect_inner leaves it set, which is why connected is checked as well.
  if (auto symbol = co_await state->symbol.get()) {
    if (co_await state->connected.get()) co_await connect_inner(std::move(*symbol), shell, state);
  }
  // Tells the page that no LULD link is up, whether or not there was a connection to restart.
  // During a replay the handler has already returned, and this event is not sent.
  if (!enabled) {
    emit_event(*shell, kLuldConnectionStatusEvent, [] { return to_json(LuldConnectionStatusPayload{false}); });
  }
  co_return reply_value();
}

// Takes a snapshot of one moment: all the guards stay alive until the reply has been built, so no
// field can change between two copies. Other code that holds several of these locks at once has to
// take them in the same order, or the two could wait for each other forever.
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
  // A missing key is sent as an empty string, and cmd_save_settings turns an empty string back
  // into no key, so the page can return what it was given without changing the meaning.
  co_return reply_value(to_json(SettingsPayload{s.remote, s.api_key.value_or(std::string()), s.protocol, s.quic_url}));
}

asio::awaitable<CommandReply> cmd_save_settings(State state, ShellPtr shell, std::string remote, std::string api_key,
                                                std::string protocol, std::string quic_url) {
  if (co_await current_replay(*state)) co_return reply_error(kReplayInProgress);
  std::optional<std::string> key;
  // With no key stored, websocket_url leaves the remote address as it is instead of adding an
  // empty parameter.
  if (!api_key.empty()) key = std::move(api_key);
  // Built before the co_await (docs/architecture.md, "GCC 12 and coroutines").
  AppSettings next{remote, protocol, quic_url, key};
  std::optional<std::string> error;
  {
    auto saving = co_await state->settings_save_lock.lock();
    // `next` holds copies of the four values, so the originals can still be read by the lambda
    // below after this move.
    co_await state->settings.set(std::move(next));
    // The file keeps its depth.
    error = update_settings([&](SavedSettings& saved) {
      saved.remote = remote;
      saved.protocol = protocol;
      saved.quic_url = quic_url;
      saved.api_key = key;
    });
  }
  // When the file cannot be written, the error is the reply and the running connection is left
  // alone. The new values are already in the state, and the next connect will use them.
  if (error) co_return reply_error(std::move(*error));

  auto symbol = co_await state->symbol.get();
  if (!symbol) co_return reply_value();
  // The symbol survives a disconnect, so this check keeps a save from reopening a connection that
  // the user has closed. A running one is restarted because connect_inner reads the settings only
  // once, at its start.
  if (!co_await state->connected.get()) co_return reply_value();
  co_await connect_inner(std::move(*symbol), shell, state);
  co_return reply_value();
}

asio::awaitable<CommandReply> cmd_close_window(ShellPtr shell) {
  if (auto error = shell->close_window()) co_return reply_error(std::move(*error));
  co_return reply_value();
}

asio::awaitable<CommandReply> cmd_clear_carried(State state) {
  std::size_t removed = 0;
  {
    // The book is locked for the removal alone and is free again before the redraw is requested.
    auto book = co_await state->book.lock();
    removed = book->drop_carried();
  }
  // The ladder is redrawn at the next tick, as after a depth change.
  if (removed > 0) state->depth_dirty.store(true);
  co_return reply_value(Json(removed));
}

// ---- heatmap view and preferences ----

asio::awaitable<CommandReply> cmd_set_heatmap_enabled(State state, bool enabled) {
  // Relaxed order is enough because the flag stands alone: no other data is published along with
  // it.
  state->heatmap_enabled.store(enabled, std::memory_order_relaxed);
  co_return reply_value();
}

asio::awaitable<CommandReply> cmd_get_prefs() { co_return reply_value(to_json(load_prefs())); }

// run_command fills in just the three values the view sends, which leaves record_sessions at its
// default. Without the stored value copied in first, changing the heatmap switch would overwrite
// the recording preference.
asio::awaitable<CommandReply> cmd_save_prefs(GuiPrefs prefs) {
  prefs.record_sessions = load_prefs().record_sessions;  // not the view's to change
  if (auto error = save_prefs_file(prefs)) co_return reply_error(std::move(*error));
  co_return reply_value();
}

// ---- recording ----

// The recording state, with the preference beside it.
Json recording_reply(const RecordingStatus& status) {
  // Shared by the recording commands so that their replies have one shape. The preference is read
  // again on each call; the recording-state events from the controller send the status without
  // this addition.
  auto out = to_json(status);
  out["record_sessions"] = load_prefs().record_sessions;
  return out;
}

asio::awaitable<CommandReply> cmd_set_record_sessions(State state, bool enabled) {
  // Loads all the preferences, changes one and writes them all back, so the view's values survive.
  // This changes the preference only: it neither starts nor stops a recording, and the reply shows
  // the recorder as it is.
  GuiPrefs prefs = load_prefs();
  prefs.record_sessions = enabled;
  if (auto error = save_prefs_file(prefs)) co_return reply_error(std::move(*error));
  co_return reply_value(recording_reply(state->recorder->status()));
}

// ---- replay ----

asio::awaitable<CommandReply> cmd_replay(State state, ShellPtr shell, std::string name, nlohmann::json args) {
  // This shared pointer keeps the session alive until the handler ends, even if the replay is
  // closed in the meantime.
  std::shared_ptr<ReplaySession> session = co_await current_replay(*state);
  if (name == "get_replay_state") {
    // Asking for the state is valid without a replay and then gives a default status, the same
    // reply as after replay_close. The other replay commands need a session and are refused below.
    co_return reply_value(to_json(session ? session->status() : ReplayStatus{}));
  }
  if (!session) co_return reply_error("not replaying");
  if (name == "replay_play") {
    session->play();
  } else if (name == "replay_pause") {
    session->pause();
  } else if (name == "replay_step") {
    session->step();
  } else if (name == "replay_set_speed") {
    const std::optional<double> speed = replay_speed_of(args.at("speed"));
    if (!speed) co_return reply_error("speed must be from 0.25 to 100 or \"max\"");
    session->set_speed(*speed);
  } else if (name == "replay_seek") {
    const double t = args.at("time_ms").get<double>();
    // Must come before the clamp, which would let a NaN through to the integer conversion.
    if (!std::isfinite(t)) co_return reply_error("time_ms must be a number");
    // Converting a double that does not fit into int64_t is undefined, so the range is limited
    // first. The bounds lie just under 2^53 (about 9.007e15), where a double still holds every
    // whole number exactly. For example, 1e300 becomes 9.0e15, and 1500.9 is cut to 1500.
    session->seek(static_cast<int64_t>(std::clamp(t, -9.0e15, 9.0e15)));
  } else if (name == "replay_close") {
    auto close = close_replay(shell, state);
    co_await std::move(close);
    // The session is finished at this point, so a default status is sent in place of its last one.
    co_return reply_value(to_json(ReplayStatus{}));
  }
  co_return reply_value(to_json(session->status()));
}

// ---- alerts ----

asio::awaitable<CommandReply> cmd_alerts(State state, ShellPtr shell, std::string name, nlohmann::json args) {
  AlertCenter& alerts = *state->alerts;
  // The two queries return here and so send no state event; the commands below may change
  // something.
  if (name == "list_alerts") co_return reply_value(alerts.state());
  if (name == "get_alert_history") co_return reply_value(alerts.history());
  CommandReply reply;
  if (name == "add_alert") {
    // Only a new rule is given the current symbol. It is an empty string when no symbol has been
    // set yet.
    const std::optional<std::string> symbol = co_await state->symbol.get();
    reply = alerts.add(args, symbol.value_or(std::string()));
  } else if (name == "update_alert") {
    reply = alerts.update(args);
  } else if (name == "remove_alert") {
    reply = alerts.remove(args.at("id").get<uint64_t>());
  } else if (name == "set_alerts_muted") {
    reply = reply_value(alerts.set_muted(args.at("muted").get<bool>()));
  }
  // After an accepted change, the page receives the whole alert state as an event besides the
  // reply. A refused change sends no event.
  if (reply) emit_event(*shell, kAlertsStateEvent, [&] { return alerts.state(); });
  co_return reply;
}

// The arguments read here have passed check_args, so at() finds the key and get() meets a fitting
// type. A new command needs a table entry with the same key and type, otherwise a bad argument
// shows up as an exception text instead of the usual message.
asio::awaitable<CommandReply> run_command(State state, ShellPtr shell, std::string name, nlohmann::json args) {
  if (name == "connect")
    co_return co_await cmd_connect(state, shell, args.at("symbol").get<std::string>(), args.at("depth").get<uint64_t>());
  if (name == "disconnect") co_return co_await cmd_disconnect(state, shell);
  if (name == "set_depth") co_return co_await cmd_set_depth(state, args.at("depth").get<uint64_t>());
  if (name == "set_stats_visible") co_return co_await cmd_set_stats_visible(state, args.at("visible").get<bool>());
  if (name == "set_always_on_top")
    co_return co_await cmd_set_always_on_top(state, shell, args.at("enabled").get<bool>());
  if (name == "set_luld_enabled")
    co_return co_await cmd_set_luld_enabled(state, shell, args.at("enabled").get<bool>());
  if (name == "get_state") co_return co_await cmd_get_state(state);
  if (name == "get_settings") co_return co_await cmd_get_settings(state);
  if (name == "save_settings")
    co_return co_await cmd_save_settings(state, shell, args.at("remote").get<std::string>(),
                                         args.at("apiKey").get<std::string>(), args.at("protocol").get<std::string>(),
                                         args.at("quicUrl").get<std::string>());
  if (name == "close_window") co_return co_await cmd_close_window(shell);
  if (name == "clear_carried") co_return co_await cmd_clear_carried(state);
  if (name == "set_heatmap_enabled") co_return co_await cmd_set_heatmap_enabled(state, args.at("enabled").get<bool>());
  if (name == "get_prefs") co_return co_await cmd_get_prefs();
  if (name == "save_prefs") {
    // Built before the co_await (docs/architecture.md, "GCC 12 and coroutines").
    const GuiPrefs prefs{args.at("heatmap").get<bool>(), args.at("bigPrintSize").get<uint64_t>(),
                         args.at("tapeMinSize").get<uint64_t>()};
    co_return co_await cmd_save_prefs(prefs);
  }
  if (name == "start_recording") co_return reply_value(recording_reply(state->recorder->start()));
  if (name == "stop_recording") co_return reply_value(recording_reply(state->recorder->stop()));
  if (name == "get_recording_state") co_return reply_value(recording_reply(state->recorder->status()));
  if (name == "set_record_sessions")
    co_return co_await cmd_set_record_sessions(state, args.at("enabled").get<bool>());
  // "get_replay_state" does not begin with "replay_" and has to be named separately.
  if (name.starts_with("replay_") || name == "get_replay_state")
    co_return co_await cmd_replay(state, shell, name, args);
  // Matched by ending: "add_alert" and "list_alerts" fit, "set_alerts_muted" and
  // "get_alert_history" do not and are spelled out. A new command whose name has one of these
  // endings arrives in cmd_alerts too, unless a branch above takes it.
  if (name.ends_with("_alert") || name.ends_with("_alerts") || name == "set_alerts_muted" ||
      name == "get_alert_history")
    co_return co_await cmd_alerts(state, shell, name, args);
  co_return reply_error("unknown command: " + name);
}

asio::awaitable<void> command_task(State state, ShellPtr shell, std::string name, nlohmann::json args, Done done) {
  CommandReply reply;
  try {
    reply = co_await run_command(std::move(state), std::move(shell), std::move(name), std::move(args));
  } catch (const std::exception& e) {
    reply = reply_error(e.what());
  }
  // Stands outside the try block so that an exception from the callback is not taken for a failed
  // command and answered a second time.
  done(std::move(reply));
}

}  // namespace

// Refusals and get_version call `done` before this function returns; all other commands call it
// later, from the task. A caller must be ready for both.
void invoke_command(const std::shared_ptr<AppState>& state, const std::shared_ptr<Shell>& shell,
                    const std::string& name, const nlohmann::json& args, std::function<void(CommandReply)> done) {
  const auto& table = command_table();
  const auto spec = std::find_if(table.begin(), table.end(), [&](const CommandSpec& s) { return name == s.name; });
  if (spec == table.end()) {
    done(reply_error("unknown command: " + name));
    return;
  }
  if (auto error = check_args(*spec, args)) {
    done(reply_error(std::move(*error)));
    return;
  }
  // Answered before the check for state and shell, so the version is available even when neither
  // exists.
  if (name == "get_version") {
    done(reply_value(Json(std::string(kVersionText))));
    return;
  }
  if (!state || !shell) {  // the application is going away
    done(reply_error("command `" + name + "` cannot run: the application is not ready"));
    return;
  }
  // The task outlives this call, so the name and arguments are captured by copy. The lambda is not
  // a coroutine itself: it passes its captures on as parameters of command_task, which live in the
  // coroutine's own frame. The returned handle is dropped, and the task runs on without it.
  TaskHandle::spawn(shell->executor(), [state, shell, name, args, done = std::move(done)]() mutable {
    return command_task(std::move(state), std::move(shell), std::move(name), std::move(args), std::move(done));
  });
}

}  // namespace kestrix::gui
