# Tests of the two programs as processes (headless protocol, start-up), and
# the end-to-end runs of the real window under Xvfb (label e2e).
if(NOT TARGET headless_test)
  add_executable(headless_test ${CMAKE_CURRENT_LIST_DIR}/headless_test.cpp)
  target_include_directories(headless_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(headless_test PRIVATE nlohmann_json::nlohmann_json GTest::gtest_main)
  target_compile_definitions(headless_test PRIVATE
    KESTRIX_HEADLESS_PATH="$<TARGET_FILE:kestrix-headless>"
    KESTRIX_WINDOW_PATH="$<TARGET_FILE:kestrix-gui>")
  add_dependencies(headless_test kestrix-headless kestrix-gui)
  kestrix_warnings(headless_test)
  gtest_discover_tests(headless_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS headless_test)
endif()
