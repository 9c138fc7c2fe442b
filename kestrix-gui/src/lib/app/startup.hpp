#pragma once
// The program's entry point: logging, options, saved settings, the shell and
// its event loop.
#include "app_shell.hpp"

namespace kestrix::gui {

// Runs the program with the given shell (window or headless). Returns the
// exit status when the program ends before its event loop (help, version, a
// shell that cannot be built); once the loop has ended the process exits
// with the loop's status straight away, leaving relay connections to end
// with it.
int run(int argc, char** argv, ShellBuilder build_shell);

}  // namespace kestrix::gui
