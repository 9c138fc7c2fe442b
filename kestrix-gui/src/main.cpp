/*
 * Runs the program with the GTK shell; main returns only if the event loop never starts.
 */
#include "gtk_shell.hpp"
#include "startup.hpp"

int main(int argc, char** argv) { return kestrix::gui::run(argc, argv, kestrix::gui::build_gtk_shell); }
