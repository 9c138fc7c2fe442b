#pragma once
// What start-up needs from a shell beyond the backend's seam: building the
// application (window or headless), routing page commands, and running the
// event loop.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shell.hpp"

namespace kestrix::gui {

// Routes one page command by name. `done` may be called from any thread,
// exactly once.
using CommandRouter = std::function<void(const std::string& name, const nlohmann::json& args,
                                         std::function<void(CommandReply)> done)>;

struct ShellConfig {
  CommandRouter route;
  // Called once while the application is built, before the event loop runs
  // and before any page command can arrive.
  std::function<void(const std::shared_ptr<Shell>&)> setup;
};

// Event delivery figures, for benchmarks and diagnostics.
struct EventStats {
  std::uint64_t emitted = 0;       // events handed to emit()
  std::uint64_t delivered = 0;     // events handed to the page
  std::uint64_t deliveries = 0;    // calls into the page that carried them
  std::size_t queued_bytes = 0;    // serialised events waiting for the next delivery
};

class AppShell : public Shell {
 public:
  // Runs the event loop until the window is closed (or, headless, input ends
  // or the window is "closed"). Returns the exit status. Main thread only.
  virtual int run() = 0;

  // Any thread.
  virtual EventStats event_stats() = 0;
};

// The built shell, or why it could not be built.
using ShellBuild = Result<std::shared_ptr<AppShell>>;

using ShellBuilder = ShellBuild (*)(ShellConfig config);

}  // namespace kestrix::gui
