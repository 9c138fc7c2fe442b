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

# Recording through the headless program: relay-sim's market over both
# transports read back from the file, a failing disk, the commands.
add_executable(recording_session_test
  ${CMAKE_CURRENT_LIST_DIR}/recording_session_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_harness.hpp)
target_include_directories(recording_session_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(recording_session_test PRIVATE kestrix_recording kestrix_core kestrix_testing
                      nlohmann_json::nlohmann_json GTest::gtest_main)
target_compile_definitions(recording_session_test PRIVATE KESTRIX_HEADLESS_PATH="$<TARGET_FILE:kestrix-headless>")
add_dependencies(recording_session_test kestrix-headless)
kestrix_warnings(recording_session_test)
gtest_discover_tests(recording_session_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS recording_session_test)

add_executable(replay_test
  ${CMAKE_CURRENT_LIST_DIR}/replay_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_harness.hpp)
target_include_directories(replay_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(replay_test PRIVATE kestrix_recording kestrix_dispatch kestrix_core kestrix_testing relay_sim_core
                      nlohmann_json::nlohmann_json GTest::gtest_main)
target_compile_definitions(replay_test PRIVATE KESTRIX_HEADLESS_PATH="$<TARGET_FILE:kestrix-headless>")
add_dependencies(replay_test kestrix-headless)
kestrix_warnings(replay_test)
gtest_discover_tests(replay_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS replay_test)

# The traded flow through the headless program: a scripted relay session over
# both transports against the rule and a model, recorded and replayed.
add_executable(flow_session_test
  ${CMAKE_CURRENT_LIST_DIR}/flow_session_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_harness.hpp)
target_include_directories(flow_session_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(flow_session_test PRIVATE kestrix_testing nlohmann_json::nlohmann_json GTest::gtest_main)
target_compile_definitions(flow_session_test PRIVATE KESTRIX_HEADLESS_PATH="$<TARGET_FILE:kestrix-headless>")
add_dependencies(flow_session_test kestrix-headless)
kestrix_warnings(flow_session_test)
gtest_discover_tests(flow_session_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS flow_session_test)
