#pragma once
// relay-sim as a child process, for loopback tests and benchmarks.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrix::test {

// Starts the simulator with `args` (the program itself is added), reads the
// addresses it binds ("ws 127.0.0.1:PORT", "wss ...", "quic ...") up to
// "ready", and stops it with SIGTERM when the object goes. Every read has a
// time limit: a simulator that never gets ready fails the test instead of
// hanging it.
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args);
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // The port announced for "ws", "wss" or "quic"; 0 when that side is off.
  uint16_t port(const std::string& scheme) const;

  // Sends SIGTERM and returns the exit status (-1 when killed by a signal).
  int stop();

  // The next line of standard output; "" at its end or after `timeout`.
  std::string read_line(std::chrono::milliseconds timeout);

 private:
  std::map<std::string, uint16_t> ports_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

// A simulator with a private folder and a JSON-lines log of what it saw, in
// scripted mode when given a scenario. The folder goes with the object.
class SimRelay {
 public:
  // `args`, then `more`, are added after --log (and --mode scripted
  // --scenario <file>).
  explicit SimRelay(std::vector<std::string> args, const std::optional<nlohmann::json>& scenario = std::nullopt,
                    std::vector<std::string> more = {});
  ~SimRelay();
  SimRelay(const SimRelay&) = delete;
  SimRelay& operator=(const SimRelay&) = delete;

  uint16_t port(const std::string& scheme) const { return process_->port(scheme); }
  int stop() { return process_->stop(); }

  // The simulator's log so far.
  std::vector<nlohmann::json> events() const;
  std::vector<nlohmann::json> events(std::string_view name) const;
  // The texts of the "recv" events: what the client sent, in order.
  std::vector<std::string> received_texts() const;
  // The whole log, for failure messages.
  std::string dump() const;
  // Waits until the log holds `count` events `name`.
  bool wait_for_event(std::string_view name, std::size_t count = 1,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path log_path_;
  std::optional<SimProcess> process_;
};

// The folder of the throw-away TLS material the simulator serves (ca.pem).
std::string test_cert_dir();

// The JSON lines of a --log file; a last line without its line feed is still
// being written and left out. Throws on a line that is not JSON.
std::vector<nlohmann::json> read_log(const std::filesystem::path& path);

}  // namespace kestrix::test
