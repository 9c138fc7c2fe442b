/*
 * Runs the simulator as a child process and reads back what it reports. SimProcess connects the
 * child's standard output to a pipe and collects the announced ports until the child says it is
 * ready, so a constructed object can be connected to at once. SimRelay wraps it with a temporary
 * folder, and its queries read the log file anew on each call, which lets a test poll while the
 * child is still writing.
 */
#include "sim_process.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "wait.hpp"

extern char** environ;

namespace kestrix::test {

SimProcess::SimProcess(std::vector<std::string> args) {
  args.insert(args.begin(), RELAY_SIM_PATH);
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until the spawn is
  // done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const int spawned = posix_spawn(&pid_, RELAY_SIM_PATH, &actions, nullptr, argv.data(), environ);
  // With the parent's copy of the write end closed, read() can report end of file once the child
  // is gone.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start relay-sim");
  }
  out_ = out[0];
  // Under a loaded machine (sanitizers, two cores shared) start-up takes a
  // second or two; 20 s means it is not coming.
  for (;;) {
    const std::string line = read_line(std::chrono::seconds(20));
    if (line == "ready") break;
    const auto space = line.find(' '), colon = line.rfind(':');
    if (space == std::string::npos || colon == std::string::npos) {
      // The destructor does not run for an object whose constructor throws, so the child is ended
      // here.
      stop();
      throw std::runtime_error("relay-sim did not become ready: '" + line + "'");
    }
    ports_[line.substr(0, space)] = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
  }
}

SimProcess::~SimProcess() {
  if (pid_ > 0) stop();
  if (out_ >= 0) ::close(out_);
}

uint16_t SimProcess::port(const std::string& scheme) const {
  const auto it = ports_.find(scheme);
  return it == ports_.end() ? 0 : it->second;
}

int SimProcess::stop() {
  // Makes a second call harmless: the process is already reaped, and kill() with -1 would signal
  // every process it may reach.
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string SimProcess::read_line(std::chrono::milliseconds timeout) {
  // One deadline covers the whole line, however many reads it takes.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      // One read may bring several lines; the rest stays in buf_ for the next call.
      buf_.erase(0, nl + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return {};
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char chunk[4096];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    // At end of file a last piece without a line feed stays in buf_ and is not returned.
    if (n <= 0) return {};
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

SimRelay::SimRelay(std::vector<std::string> args, const std::optional<nlohmann::json>& scenario,
                   std::vector<std::string> more) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrix-relay-sim.XXXXXX").string();
  // mkdtemp() replaces the six X's in place, so pattern then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  log_path_ = dir_ / "sim.jsonl";
  std::vector<std::string> all = {"--log", log_path_.string()};
  if (scenario) {
    const auto scenario_path = dir_ / "scenario.json";
    // The temporary stream is closed at the end of this statement, so the scenario is on disk
    // before the child starts.
    std::ofstream(scenario_path) << scenario->dump();
    all.insert(all.end(), {"--mode", "scripted", "--scenario", scenario_path.string()});
  }
  all.insert(all.end(), args.begin(), args.end());
  all.insert(all.end(), more.begin(), more.end());
  process_.emplace(std::move(all));
}

SimRelay::~SimRelay() {
  // The child must be gone before its folder is removed, or it could still be writing there.
  process_.reset();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::vector<nlohmann::json> SimRelay::events() const { return read_log(log_path_); }

std::vector<nlohmann::json> SimRelay::events(std::string_view name) const {
  std::vector<nlohmann::json> out;
  for (auto& e : events())
    if (e.value("event", "") == name) out.push_back(std::move(e));
  return out;
}

std::vector<std::string> SimRelay::received_texts() const {
  std::vector<std::string> out;
  for (const auto& e : events("recv")) out.push_back(e.value("text", ""));
  return out;
}

std::string SimRelay::dump() const {
  std::string out;
  for (const auto& e : events()) out += e.dump() + "\n";
  return out;
}

bool SimRelay::wait_for_event(std::string_view name, std::size_t count, std::chrono::milliseconds limit) const {
  // Every try parses the whole log again, so the step is longer than the default of wait_until().
  return wait_until([&] { return events(name).size() >= count; }, limit, std::chrono::milliseconds(5));
}

std::string test_cert_dir() { return TEST_CERT_DIR; }

std::vector<nlohmann::json> read_log(const std::filesystem::path& path) {
  std::vector<nlohmann::json> lines;
  // A file that cannot be opened gives an empty list, not an error.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // A last line without its line feed is still being written.
    if (in.eof()) break;
    lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

}  // namespace kestrix::test
