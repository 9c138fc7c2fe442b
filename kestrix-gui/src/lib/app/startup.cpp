#include "startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "alert_center.hpp"
#include "alert_file.hpp"
#include "app_state.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "controller.hpp"
#include "log.hpp"
#include "prefs.hpp"
#include "replay.hpp"
#include "settings.hpp"
#include "version.hpp"

namespace kestrix::gui {
namespace {

void print_and_flush(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (text.empty() || text.back() != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Ends the process after the event loop. Relay tasks may still be running on
// the runtime's threads; they end with the process rather than being joined,
// and nothing is destroyed underneath them.
[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// Checks --replay and --speed and copies them into `start`: the error text
// when the speed is not one, or the file cannot be played (it names the file
// and where). The file is read again when the replay starts.
std::optional<std::string> replay_options(const Args& args, StartupValues& start) {
  if (args.speed && !args.replay) return "--speed needs --replay FILE";
  if (!args.replay) return std::nullopt;
  double speed = 1.0;
  if (args.speed) {
    const std::optional<double> parsed = parse_replay_speed(*args.speed);
    if (!parsed) return "--speed: expected a number from 0.25 to 100 or \"max\", got \"" + *args.speed + "\"";
    speed = *parsed;
  }
  auto session = open_replay(*args.replay, speed);
  if (!session) return session.error();
  start.replay = std::move(*session);
  return std::nullopt;
}

boost::asio::awaitable<void> replay_at_startup(std::shared_ptr<AppState> state, std::shared_ptr<Shell> shell,
                                               std::shared_ptr<ReplaySession> session) {
  auto start = start_replay(std::move(session), shell, state);
  if (auto error = co_await std::move(start)) log::error(log::kGui, "replay: {}", *error);
}

void start_replay_at_startup(const std::shared_ptr<AppState>& state, const std::shared_ptr<Shell>& shell,
                             std::shared_ptr<ReplaySession> session) {
  TaskHandle::spawn(shell->executor(), [state, shell, session = std::move(session)]() mutable {
    return replay_at_startup(state, shell, std::move(session));
  });
}

}  // namespace

int run(int argc, char** argv, ShellBuilder build_shell) {
  log::init();

  // Help and version end the program here; any other parse failure means
  // every option takes its default.
  Args args;
  ParseOutcome outcome = parse_args(argc, argv);
  if (const auto* help = std::get_if<HelpRequest>(&outcome)) {
    print_and_flush(help->text);
    return 0;
  }
  if (const auto* version = std::get_if<VersionRequest>(&outcome)) {
    print_and_flush(version->text);
    return 0;
  }
  if (auto* parsed = std::get_if<Args>(&outcome)) args = std::move(*parsed);

  StartupValues start = merge_startup(args, load_settings());
  apply_prefs(load_prefs(), start);
  if (auto error = replay_options(args, start)) {
    std::fprintf(stderr, "error: %s\n", error->c_str());
    std::fflush(stderr);
    return 2;
  }
  if (args.alerts) {
    // A script's rule file: one that cannot be used ends the run, unlike the
    // user's own file, which reads as no rules.
    auto file = read_alert_file(*args.alerts);
    if (file && !std::filesystem::is_regular_file(*args.alerts)) file = failure<AlertFile>(*args.alerts + ": no such file");
    if (!file) {
      std::fprintf(stderr, "error: --alerts: %s\n", file.error().c_str());
      std::fflush(stderr);
      return 2;
    }
    start.alerts = std::make_shared<AlertCenter>(std::move(*file), std::nullopt);
  }

  log::info(log::kGui, "Starting Kestrix GUI v{}", version_text());

  // Filled by the setup hook before the event loop runs, so every command
  // finds them set.
  auto state_slot = std::make_shared<std::shared_ptr<AppState>>();
  auto shell_slot = std::make_shared<std::weak_ptr<Shell>>();

  ShellConfig config;
  config.route = [state_slot, shell_slot](const std::string& name, const nlohmann::json& cmd_args,
                                          std::function<void(CommandReply)> done) {
    invoke_command(*state_slot, shell_slot->lock(), name, cmd_args, std::move(done));
  };
  config.setup = [state_slot, shell_slot, start](const std::shared_ptr<Shell>& shell) {
    *shell_slot = shell;
    auto state = make_app_state(start);
    *state_slot = state;
    if (start.always_on_top && shell->has_main_window()) {
      if (auto done = shell->set_always_on_top(true); !done)
        log::warn(log::kGui, "always on top not restored: {}", done.error());
    }
    watch_recording(state, shell);
    if (start.replay) {
      start_replay_at_startup(state, shell, start.replay);
    } else if (start.symbol) {
      start_auto_connect(state, shell, *start.symbol);
    }
  };

  ShellBuild built = build_shell(std::move(config));
  if (!built) {
    std::fprintf(stderr, "error while running kestrix application: %s\n", built.error().c_str());
    std::fflush(stderr);
    return 1;
  }
  end_process((*built)->run());
}

}  // namespace kestrix::gui
