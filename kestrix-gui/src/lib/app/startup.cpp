#include "startup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// The recorder of the running program, for an exit to finish its file.
std::mutex g_recorder_mutex;
std::weak_ptr<SessionRecorder> g_recorder;

// How long an exit may spend finishing the recording (its last chunk, a stop
// record, the index): a few milliseconds on a disk that answers, and a disk
// that does not must not keep the program from ending.
constexpr std::chrono::milliseconds kFinishRecordingBound{3000};

void finish_recording() {
  std::shared_ptr<SessionRecorder> recorder;
  {
    std::lock_guard lock(g_recorder_mutex);
    recorder = g_recorder.lock();
  }
  if (recorder && !recorder->finish(kFinishRecordingBound)) {
    log::warn(log::kGui, "recording: the file did not close within {} ms; it ends at its last complete chunk",
              kFinishRecordingBound.count());
  }
}

// Ends the process after the event loop, once the recording is finished.
// Relay tasks may still be running on the runtime's threads; they end with
// the process rather than being joined, and nothing is destroyed underneath
// them.
[[noreturn]] void end_process(int status) {
  finish_recording();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// SIGTERM and SIGINT end the program as the end of its input does: the
// recording is finished first. The handler only writes the signal's number
// to a pipe; a thread of its own finishes and then ends the process by the
// same signal, so the exit status still says which.
int g_signal_pipe[2] = {-1, -1};

void on_exit_signal(int sig) {
  const auto b = static_cast<unsigned char>(sig);
  const int saved = errno;
  (void)!::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

void watch_exit_signals() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  std::thread([] {
    unsigned char b = 0;
    while (::read(g_signal_pipe[0], &b, 1) < 0 && errno == EINTR) {
    }
    finish_recording();
    std::fflush(stdout);
    std::fflush(stderr);
    std::signal(b, SIG_DFL);
    std::raise(b);
    std::_Exit(128 + b);
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = on_exit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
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

// A --record FILE that names anything already there (a file, a folder, a
// link, a FIFO) is refused: a recording never replaces or follows what it
// finds (a link planted in /tmp would otherwise redirect the write).
std::optional<std::string> record_file_option(const StartupValues& start) {
  if (!start.record_file) return std::nullopt;
  struct stat st {};
  if (::lstat(start.record_file->c_str(), &st) == 0) {
    return "--record: " + *start.record_file + " exists (a recording never replaces a file; name a new one)";
  }
  return std::nullopt;
}

boost::asio::awaitable<void> replay_at_startup(std::shared_ptr<AppState> state, std::shared_ptr<Shell> shell,
                                               std::shared_ptr<ReplaySession> session) {
  auto start = start_replay(std::move(session), shell, state);
  const Result<void> started = co_await std::move(start);
  if (!started) log::error(log::kGui, "replay: {}", started.error());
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
  if (auto error = record_file_option(start)) {
    std::fprintf(stderr, "error: %s\n", error->c_str());
    std::fflush(stderr);
    return 2;
  }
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
  watch_exit_signals();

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
    {
      std::lock_guard lock(g_recorder_mutex);
      g_recorder = state->recorder;
    }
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
