#pragma once
// What start-up needs from a shell beyond the backend's seam: building the
// application (window or headless), routing page commands, and running the
// event loop.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "commands.hpp"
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

class AppShell : public Shell {
 public:
  // Runs the event loop until the window is closed (or, headless, input ends
  // or the window is "closed"). Returns the exit status. Main thread only.
  virtual int run() = 0;
};

struct ShellBuild {
  std::shared_ptr<AppShell> shell;  // null when the build failed
  std::string error;                // why it failed
};

using ShellBuilder = ShellBuild (*)(ShellConfig config);

}  // namespace kestrix::gui
