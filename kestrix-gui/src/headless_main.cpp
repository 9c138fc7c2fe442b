/*
 * Hands the command line and the headless shell's builder to run, whose result becomes the exit
 * code.
 */
#include "headless_shell.hpp"
#include "startup.hpp"

int main(int argc, char** argv) {
  return kestrix::gui::run(argc, argv, kestrix::gui::build_headless_shell);
}
