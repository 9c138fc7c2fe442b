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
