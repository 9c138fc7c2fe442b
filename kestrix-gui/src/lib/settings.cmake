# The saved settings file: its own small library so it builds and tests without
# the rest of the backend. Included by kestrix-gui/CMakeLists.txt.
add_library(kestrix_settings STATIC ${CMAKE_CURRENT_LIST_DIR}/settings.cpp)
target_include_directories(kestrix_settings PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kestrix_settings PUBLIC kestrix_utf8 nlohmann_json::nlohmann_json)
kestrix_warnings(kestrix_settings)

set(_kestrix_settings_test ${CMAKE_CURRENT_LIST_DIR}/../../tests/settings_test.cpp)
if(EXISTS ${_kestrix_settings_test} AND NOT TARGET settings_test)
  add_executable(settings_test ${_kestrix_settings_test})
  target_link_libraries(settings_test PRIVATE kestrix_settings GTest::gtest_main)
  kestrix_warnings(settings_test)
  gtest_discover_tests(settings_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endif()
