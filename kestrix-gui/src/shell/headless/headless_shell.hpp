#pragma once
// The headless shell: the same backend without a window. Command requests
// arrive as JSON lines on standard input; replies, events and log records
// leave as lines on standard output.
#include "app_shell.hpp"

namespace kestrix::gui {

ShellBuild build_headless_shell(ShellConfig config);

}  // namespace kestrix::gui
