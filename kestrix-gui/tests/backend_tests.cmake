# Backend tests: the real backend on a real runtime, with a recording shell and
# the relay simulator on loopback. Included by kestrix-gui/CMakeLists.txt.
if(NOT TARGET backend_test AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/backend_test.cpp)
  add_executable(backend_test ${CMAKE_CURRENT_LIST_DIR}/backend_test.cpp)
  target_include_directories(backend_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(backend_test PRIVATE kestrix_gui GTest::gtest_main)
  target_compile_definitions(backend_test PRIVATE RELAY_SIM_PATH="$<TARGET_FILE:relay-sim>")
  add_dependencies(backend_test relay-sim)
  kestrix_warnings(backend_test)
  gtest_discover_tests(backend_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS backend_test)
endif()

# Feed health: the backend against relay-sim's scripted feed (drop, silence,
# gaps, reconnect) and the feed-health payload.
if(NOT TARGET feed_health_test AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/feed_health_test.cpp)
  add_executable(feed_health_test ${CMAKE_CURRENT_LIST_DIR}/feed_health_test.cpp)
  target_include_directories(feed_health_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(feed_health_test PRIVATE kestrix_gui GTest::gtest_main)
  target_compile_definitions(feed_health_test PRIVATE RELAY_SIM_PATH="$<TARGET_FILE:relay-sim>"
                             KESTRIX_HEADLESS_PATH="$<TARGET_FILE:kestrix-headless>"
                             FEED_SCENARIO_DIR="${CMAKE_CURRENT_LIST_DIR}/scenarios")
  add_dependencies(feed_health_test relay-sim kestrix-headless)
  kestrix_warnings(feed_health_test)
  gtest_discover_tests(feed_health_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS backend_test)
endif()

# Recording through the headless program: relay-sim's market over both
# transports read back from the file, a failing disk, the commands.
if(NOT TARGET recording_session_test)
  add_executable(recording_session_test ${CMAKE_CURRENT_LIST_DIR}/recording_session_test.cpp)
  target_include_directories(recording_session_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(recording_session_test PRIVATE kestrix_recording kestrix_core relay_sim_process
                        nlohmann_json::nlohmann_json GTest::gtest_main)
  target_compile_definitions(recording_session_test PRIVATE RELAY_SIM_PATH="$<TARGET_FILE:relay-sim>"
                             KESTRIX_HEADLESS_PATH="$<TARGET_FILE:kestrix-headless>"
                             TEST_CERT_DIR="${PROJECT_BINARY_DIR}/test-certs")
  add_dependencies(recording_session_test relay-sim relay-sim-certs kestrix-headless)
  kestrix_warnings(recording_session_test)
  gtest_discover_tests(recording_session_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS recording_session_test)
endif()
