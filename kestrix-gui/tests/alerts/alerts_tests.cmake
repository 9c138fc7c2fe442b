# Alert rules: the engine and the rules file in-process; the whole backend
# with rules against relay-sim's scripted sessions over both transports, in
# replay, and with hostile rules files, through the headless program.
add_executable(alert_engine_test ${CMAKE_CURRENT_LIST_DIR}/alert_engine_test.cpp)
target_link_libraries(alert_engine_test PRIVATE kestrix_alerts GTest::gtest_main)
kestrix_warnings(alert_engine_test)
gtest_discover_tests(alert_engine_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS alert_engine_test)

add_executable(alerts_session_test
  ${CMAKE_CURRENT_LIST_DIR}/alerts_session_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../process_harness.hpp)
target_include_directories(alerts_session_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(alerts_session_test PRIVATE kestrix_recording kestrix_core kestrix_testing
                      nlohmann_json::nlohmann_json GTest::gtest_main)
target_compile_definitions(alerts_session_test PRIVATE KESTRIX_HEADLESS_PATH="$<TARGET_FILE:kestrix-headless>")
add_dependencies(alerts_session_test kestrix-headless)
kestrix_warnings(alerts_session_test)
gtest_discover_tests(alerts_session_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS alerts_session_test)
