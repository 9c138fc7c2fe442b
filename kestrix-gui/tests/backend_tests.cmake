# Backend tests, in folders mirroring src/lib: the real backend on a real
# runtime, with a recording shell and the relay simulator on loopback
# (kestrix_testing starts it); the settings file on its own. One executable per
# suite, each labelled with its own name. Included by kestrix-gui/CMakeLists.txt.

# kestrix_gui_test(<folder> <name> [TIMEOUT <s>] [LIBS <libs...>]): builds
# <folder>/<name>.cpp; the harness headers are found in tests/.
function(kestrix_gui_test folder name)
  cmake_parse_arguments(arg "" "TIMEOUT" "LIBS" ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${folder}/${name}.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest_main)
  kestrix_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${arg_TIMEOUT} LABELS ${name})
endfunction()

# The backend driven through commands and channels (backend_fixture.hpp).
set(backend_libs kestrix_gui_testing kestrix_shell_common)
kestrix_gui_test(app startup_test LIBS ${backend_libs})
kestrix_gui_test(app commands_test LIBS ${backend_libs})
kestrix_gui_test(connection controller_test LIBS ${backend_libs})
kestrix_gui_test(connection forwarders_test LIBS ${backend_libs})
kestrix_gui_test(connection heatmap_column_test LIBS ${backend_libs})
kestrix_gui_test(connection live_test LIBS ${backend_libs})
kestrix_gui_test(connection flood_test LIBS ${backend_libs})

# Feed health: the backend against relay-sim's scripted feed (drop, silence,
# gaps, reconnect) and the feed-health payload.
kestrix_gui_test(connection feed_health_test LIBS kestrix_gui_testing)
target_compile_definitions(feed_health_test PRIVATE
  KESTRIX_HEADLESS_PATH="$<TARGET_FILE:kestrix-headless>"
  FEED_SCENARIO_DIR="${CMAKE_CURRENT_LIST_DIR}/scenarios")
add_dependencies(feed_health_test kestrix-headless)

# The settings file: reading, writing, refusing hostile files.
kestrix_gui_test(settings settings_test TIMEOUT 120 LIBS kestrix_settings)

# Recording through the headless program: relay-sim's market over both
# transports read back from the file, a failing disk, the commands.
kestrix_gui_test(recording recording_session_test
  LIBS kestrix_recording kestrix_market kestrix_testing nlohmann_json::nlohmann_json)
target_compile_definitions(recording_session_test PRIVATE KESTRIX_HEADLESS_PATH="$<TARGET_FILE:kestrix-headless>")
add_dependencies(recording_session_test kestrix-headless)

kestrix_gui_test(replay replay_test
  LIBS kestrix_recording kestrix_relay kestrix_market kestrix_testing relay_sim_core nlohmann_json::nlohmann_json)
target_compile_definitions(replay_test PRIVATE KESTRIX_HEADLESS_PATH="$<TARGET_FILE:kestrix-headless>")
add_dependencies(replay_test kestrix-headless)

# The traded flow through the headless program: a scripted relay session over
# both transports against the rule and a model, recorded and replayed.
kestrix_gui_test(connection flow_session_test LIBS kestrix_testing nlohmann_json::nlohmann_json)
target_compile_definitions(flow_session_test PRIVATE KESTRIX_HEADLESS_PATH="$<TARGET_FILE:kestrix-headless>")
add_dependencies(flow_session_test kestrix-headless)

# Alert rules: the engine and the rules file in-process; the whole backend
# with rules against relay-sim's scripted sessions over both transports, in
# replay, and with hostile rules files, through the headless program.
kestrix_gui_test(alerts alert_engine_test TIMEOUT 120 LIBS kestrix_alerts)
kestrix_gui_test(alerts alerts_session_test
  LIBS kestrix_recording kestrix_market kestrix_testing nlohmann_json::nlohmann_json)
target_compile_definitions(alerts_session_test PRIVATE KESTRIX_HEADLESS_PATH="$<TARGET_FILE:kestrix-headless>")
add_dependencies(alerts_session_test kestrix-headless)
