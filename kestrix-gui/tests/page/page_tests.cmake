# Page tests in headless Chromium (node's test runner, playwright-core,
# Debian's /usr/bin/chromium), and the page's type check and lint (tsc,
# eslint). Included by kestrix-gui/CMakeLists.txt. run.sh and check.sh install
# the npm packages from the lock file on first use (no browser download) and
# exit non-zero on a failure or finding.
add_test(NAME page_tests COMMAND "${CMAKE_CURRENT_LIST_DIR}/run.sh")
set_tests_properties(page_tests PROPERTIES
  TIMEOUT 900
  LABELS "page;page_tests"
  ENVIRONMENT "PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1")
add_test(NAME page_check COMMAND "${CMAKE_CURRENT_LIST_DIR}/check.sh")
set_tests_properties(page_check PROPERTIES
  TIMEOUT 300
  LABELS "page;page_check")
