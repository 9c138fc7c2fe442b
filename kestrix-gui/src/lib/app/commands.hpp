#pragma once
// The page's commands: name + JSON argument record -> JSON reply or error text.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shell.hpp"  // CommandReply

namespace kestrix::gui {

struct AppState;

// Runs command `name` with its argument record and hands the reply to `done`
// (from any thread). Every command runs as its own task on the shell's runtime,
// except get_version, which is answered at once. Unknown names and missing or
// ill-typed arguments are answered with an error before any handler runs.
void invoke_command(const std::shared_ptr<AppState>& state, const std::shared_ptr<Shell>& shell,
                    const std::string& name, const nlohmann::json& args,
                    std::function<void(CommandReply)> done);

}  // namespace kestrix::gui
