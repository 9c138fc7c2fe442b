#pragma once
// A relay-sim process for loopback tests and benchmarks: started with the
// given arguments (the program first), read until it prints "ready", with the
// ports it announced ("ws 127.0.0.1:PORT", "wss ...", "quic ..."). Stopped
// with SIGTERM when the object goes.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace relay_sim {

class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start relay-sim");
    }

    out_ = ::fdopen(out[0], "r");  // kept open: the simulator may still write to it
    char buf[256];
    bool ready = false;
    while (std::fgets(buf, sizeof buf, out_)) {
      const std::string line(buf);
      if (line.rfind("ready", 0) == 0) {
        ready = true;
        break;
      }
      const auto colon = line.rfind(':');
      if (colon == std::string::npos) continue;
      const int port = std::atoi(line.c_str() + colon + 1);
      if (line.rfind("ws ", 0) == 0) ws_port = port;
      if (line.rfind("wss ", 0) == 0) wss_port = port;
      if (line.rfind("quic ", 0) == 0) quic_port = port;
    }
    if (!ready) {
      stop();
      throw std::runtime_error("relay-sim did not become ready");
    }
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;
  ~SimProcess() { stop(); }

  int ws_port = 0, wss_port = 0, quic_port = 0;

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_) std::fclose(out_);
    out_ = nullptr;
  }
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

}  // namespace relay_sim
