# Backend tests: the real backend on a real runtime, with a recording shell and
# the relay simulator on loopback (kestrix_testing starts it); the settings
# file on its own. Included by kestrix-gui/CMakeLists.txt.
add_executable(backend_test
  ${CMAKE_CURRENT_LIST_DIR}/backend_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/backend_harness.hpp)
target_include_directories(backend_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(backend_test PRIVATE kestrix_gui kestrix_testing GTest::gtest_main)
kestrix_warnings(backend_test)
gtest_discover_tests(backend_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS backend_test)

# Feed health: the backend against relay-sim's scripted feed (drop, silence,
# gaps, reconnect) and the feed-health payload.
add_executable(feed_health_test
  ${CMAKE_CURRENT_LIST_DIR}/feed_health_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/backend_harness.hpp
  ${CMAKE_CURRENT_LIST_DIR}/process_harness.hpp)
target_include_directories(feed_health_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(feed_health_test PRIVATE kestrix_gui kestrix_testing GTest::gtest_main)
target_compile_definitions(feed_health_test PRIVATE
  KESTRIX_HEADLESS_PATH="$<TARGET_FILE:kestrix-headless>"
  FEED_SCENARIO_DIR="${CMAKE_CURRENT_LIST_DIR}/scenarios")
add_dependencies(feed_health_test kestrix-headless)
kestrix_warnings(feed_health_test)
gtest_discover_tests(feed_health_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS backend_test)

# The settings file: reading, writing, refusing hostile files.
add_executable(settings_test ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp)
target_link_libraries(settings_test PRIVATE kestrix_settings GTest::gtest_main)
kestrix_warnings(settings_test)
gtest_discover_tests(settings_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
