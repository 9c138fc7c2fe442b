# End-to-end scenarios of the real window against the relay simulator (label
# e2e). Each script starts its own X server and session bus (window_harness),
# drives the window with xdotool and reads it through the accessibility tree
# and screenshots.
find_program(KESTRIX_E2E_XVFB Xvfb)
find_program(KESTRIX_E2E_XDOTOOL xdotool)
find_program(KESTRIX_E2E_XWININFO xwininfo)
find_program(KESTRIX_E2E_DBUS_RUN_SESSION dbus-run-session)
find_program(KESTRIX_E2E_GDBUS gdbus)
find_program(KESTRIX_E2E_IMPORT import)
if(KESTRIX_E2E_XVFB AND KESTRIX_E2E_XDOTOOL AND KESTRIX_E2E_XWININFO AND KESTRIX_E2E_DBUS_RUN_SESSION
   AND KESTRIX_E2E_GDBUS AND KESTRIX_E2E_IMPORT AND EXISTS /usr/bin/python3)
  foreach(scenario scripted_book settings_dialog live_window feed_health heatmap_window toolbar_window footprint_window
          alerts_window)
    set(script ${CMAKE_CURRENT_LIST_DIR}/test_${scenario}.py)
    if(NOT EXISTS ${script})
      message(FATAL_ERROR "window scenario ${script} is listed but missing")
    endif()
    add_test(NAME e2e_${scenario} COMMAND /usr/bin/python3 -B ${script} $<TARGET_FILE:kestrix-gui> $<TARGET_FILE:relay-sim>)
    set_tests_properties(e2e_${scenario} PROPERTIES LABELS "e2e;e2e_${scenario}" TIMEOUT 240 RUN_SERIAL TRUE)
  endforeach()
  # An alert's desktop notification, received by a real notification daemon.
  find_program(KESTRIX_E2E_DUNST dunst REQUIRED)
  add_test(NAME e2e_alert_notification
           COMMAND /usr/bin/python3 -B ${CMAKE_CURRENT_LIST_DIR}/test_alert_notification.py
                   $<TARGET_FILE:kestrix-gui> $<TARGET_FILE:relay-sim>)
  set_tests_properties(e2e_alert_notification PROPERTIES LABELS "e2e;e2e_alert_notification" TIMEOUT 240 RUN_SERIAL TRUE)
  # The replay scenario records with the headless shell first.
  add_test(NAME e2e_replay_window
           COMMAND /usr/bin/python3 -B ${CMAKE_CURRENT_LIST_DIR}/test_replay_window.py
                   $<TARGET_FILE:kestrix-gui> $<TARGET_FILE:relay-sim> $<TARGET_FILE:kestrix-headless>)
  set_tests_properties(e2e_replay_window PROPERTIES LABELS "e2e;e2e_replay_window" TIMEOUT 240 RUN_SERIAL TRUE)
else()
  kestrix_window_tests_skipped("window scenarios (e2e_*)" KESTRIX_E2E_XVFB KESTRIX_E2E_XDOTOOL KESTRIX_E2E_XWININFO
    KESTRIX_E2E_DBUS_RUN_SESSION KESTRIX_E2E_GDBUS KESTRIX_E2E_IMPORT)
endif()

# The scenarios' tree reads on their own (no window needed).
if(EXISTS /usr/bin/python3)
  add_test(NAME e2e_support_test COMMAND /usr/bin/python3 -B ${CMAKE_CURRENT_LIST_DIR}/e2e_support_test.py)
  set_tests_properties(e2e_support_test PROPERTIES LABELS e2e_support_test TIMEOUT 60)
endif()
