# The exporter's tests: recordings made by kestrix-headless from relay-sim,
# exported and read back by DuckDB and hyparquet (run.sh installs them from
# the lock file in readback/). Included by tools/export/CMakeLists.txt.
add_executable(export_test ${CMAKE_CURRENT_LIST_DIR}/export_test.cpp)
target_link_libraries(export_test PRIVATE kestrix_recording kestrix_market kestrix_testing
                      nlohmann_json::nlohmann_json GTest::gtest_main)
target_compile_definitions(export_test PRIVATE
  KESTRIX_HEADLESS_PATH="$<TARGET_FILE:kestrix-headless>"
  KESTRIX_EXPORT_PATH="$<TARGET_FILE:kestrix-export>"
  READBACK_DIR="${CMAKE_CURRENT_LIST_DIR}/readback"
  SCENARIO_DIR="${CMAKE_CURRENT_LIST_DIR}/scenarios")
add_dependencies(export_test kestrix-headless kestrix-export)
kestrix_warnings(export_test)
add_test(NAME export_test COMMAND ${CMAKE_CURRENT_LIST_DIR}/run.sh $<TARGET_FILE:export_test>)
set_tests_properties(export_test PROPERTIES TIMEOUT 600 LABELS export_test)
