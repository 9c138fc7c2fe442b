# Tests of the two programs as processes (headless protocol, start-up), and
# the end-to-end runs of the real window under Xvfb (label e2e).
add_executable(headless_test
  ${CMAKE_CURRENT_LIST_DIR}/headless_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_harness.hpp)
target_include_directories(headless_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(headless_test PRIVATE nlohmann_json::nlohmann_json GTest::gtest_main)
target_compile_definitions(headless_test PRIVATE
  KESTRIX_HEADLESS_PATH="$<TARGET_FILE:kestrix-headless>"
  KESTRIX_WINDOW_PATH="$<TARGET_FILE:kestrix-gui>"
  KESTRIX_README="${PROJECT_SOURCE_DIR}/README.md")
add_dependencies(headless_test kestrix-headless kestrix-gui)
kestrix_warnings(headless_test)
gtest_discover_tests(headless_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS headless_test)

add_executable(event_batch_test ${CMAKE_CURRENT_LIST_DIR}/event_batch_test.cpp)
target_include_directories(event_batch_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/shell)
target_link_libraries(event_batch_test PRIVATE nlohmann_json::nlohmann_json GTest::gtest_main)
kestrix_warnings(event_batch_test)
gtest_discover_tests(event_batch_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60 LABELS event_batch_test)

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
  set_tests_properties(e2e_window_smoke PROPERTIES LABELS e2e TIMEOUT 300 RUN_SERIAL TRUE)
endif()
