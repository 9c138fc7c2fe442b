# Tests of the two programs as processes (headless protocol, start-up), and
# the end-to-end runs of the real window under Xvfb (label e2e).
kestrix_gui_test(shell headless_test TIMEOUT 120 LIBS kestrix_testing nlohmann_json::nlohmann_json)
target_compile_definitions(headless_test PRIVATE
  KESTRIX_HEADLESS_PATH="$<TARGET_FILE:kestrix-headless>"
  KESTRIX_WINDOW_PATH="$<TARGET_FILE:kestrix-gui>"
  KESTRIX_README="${PROJECT_SOURCE_DIR}/README.md")
add_dependencies(headless_test kestrix-headless kestrix-gui)

kestrix_gui_test(shell event_batch_test TIMEOUT 60 LIBS kestrix_shell_common)

# kestrix_window_tests_skipped(<what> <program variables...>): a configure
# warning naming the programs that are missing, so that a build without them
# does not pass while leaving the window untested.
function(kestrix_window_tests_skipped what)
  set(missing)
  foreach(var IN LISTS ARGN)
    if(NOT ${var})
      string(REGEX REPLACE "^KESTRIX_(E2E_)?" "" program ${var})
      string(TOLOWER ${program} program)
      string(REPLACE "_" "-" program ${program})
      string(REPLACE "xvfb" "Xvfb" program ${program})
      list(APPEND missing ${program})
    endif()
  endforeach()
  if(NOT EXISTS /usr/bin/python3)
    list(APPEND missing /usr/bin/python3)
  endif()
  list(JOIN missing ", " missing)
  message(WARNING "${what}: window tests skipped, missing: ${missing} (scripts/install-deps installs them)")
endfunction()

# The real window under Xvfb: a private X server, session bus and HOME per
# test; driven with xdotool, read through the accessibility tree (Debian's
# python3 with pyatspi) and screenshots.
find_program(KESTRIX_XVFB Xvfb)
find_program(KESTRIX_XDOTOOL xdotool)
find_program(KESTRIX_DBUS_RUN_SESSION dbus-run-session)
find_program(KESTRIX_IMPORT import)
if(KESTRIX_XVFB AND KESTRIX_XDOTOOL AND KESTRIX_DBUS_RUN_SESSION AND KESTRIX_IMPORT
   AND EXISTS /usr/bin/python3)
  add_test(NAME e2e_window_smoke
    COMMAND /usr/bin/python3 -B ${CMAKE_CURRENT_LIST_DIR}/e2e/window_smoke_test.py
            $<TARGET_FILE:kestrix-gui>)
  # One window at a time, like the other window scenarios: on a loaded machine
  # the accessibility tree of a window that shares the CPU with other tests
  # can drop away while it is being read.
  set_tests_properties(e2e_window_smoke PROPERTIES LABELS "e2e;e2e_window_smoke" TIMEOUT 300 RUN_SERIAL TRUE)
else()
  kestrix_window_tests_skipped(e2e_window_smoke KESTRIX_XVFB KESTRIX_XDOTOOL KESTRIX_DBUS_RUN_SESSION KESTRIX_IMPORT)
endif()
