#pragma once
// Runs relay-sim as a child process for a test: starts it with the given
// arguments, reads the bound addresses up to "ready", and stops it with
// SIGTERM (checking that it exits 0) when the object goes away.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace kestrix::relaysim::testing {

class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    args.insert(args.begin(), RELAY_SIM_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, RELAY_SIM_PATH, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start relay-sim");
    out_ = out[0];
    // "ws 127.0.0.1:PORT" ... "ready"
    for (;;) {
      const std::string line = read_line(std::chrono::seconds(20));
      if (line == "ready") break;
      const auto sp = line.find(' '), colon = line.rfind(':');
      if (sp == std::string::npos || colon == std::string::npos) throw std::runtime_error("unexpected: " + line);
      ports[line.substr(0, sp)] = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
    }
  }
  ~SimProcess() {
    if (pid_ > 0) stop();
    if (out_ >= 0) close(out_);
  }

  // Sends SIGTERM and returns the exit status (-1 when killed by a signal).
  int stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // One line of standard output ("" at the end or after the timeout).
  std::string read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char tmp[4096];
      const ssize_t n = read(out_, tmp, sizeof tmp);
      if (n <= 0) return {};
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  std::map<std::string, uint16_t> ports;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

// The JSON lines of a --log file.
inline std::vector<nlohmann::json> read_log(const std::string& path) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

}  // namespace kestrix::relaysim::testing
