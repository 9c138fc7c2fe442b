# `cmake --install` places the programs, the desktop entry and the icons.
add_test(NAME install_layout
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
          -DPREFIX=${CMAKE_CURRENT_BINARY_DIR}/install-check
          -P ${CMAKE_CURRENT_SOURCE_DIR}/packaging/check_install.cmake)
set_tests_properties(install_layout PROPERTIES LABELS install)
