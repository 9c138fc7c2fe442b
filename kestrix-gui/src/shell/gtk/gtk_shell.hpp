#pragma once
// The desktop shell: one GTK window showing the embedded page in a WebKit
// web view, with the page bridge (invoke/listen) and batched event delivery.
#include "app_shell.hpp"

namespace kestrix::gui {

// Builds the window program's shell: installs the GLib log writer, opens the
// display, creates the window and the page and runs the setup hook. On
// failure, returns the reason (for example when no display can be opened).
ShellBuild build_gtk_shell(ShellConfig config);

}  // namespace kestrix::gui
