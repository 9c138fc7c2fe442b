# Page tests in headless Chromium (node's test runner, playwright-core,
# Debian's /usr/bin/chromium). Included by kestrix-gui/CMakeLists.txt.
# run.sh installs playwright-core from the lock file on first use (no browser
# download) and exits non-zero when a test fails.
add_test(NAME page_tests COMMAND "${CMAKE_CURRENT_LIST_DIR}/run.sh")
set_tests_properties(page_tests PROPERTIES
  TIMEOUT 900
  LABELS "page;page_tests"
  ENVIRONMENT "PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1")
