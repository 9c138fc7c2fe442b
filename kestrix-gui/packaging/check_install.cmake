# Installs the build into a scratch prefix and checks that the program, the
# headless shell, the desktop entry, the icons, the metainfo and the manual
# pages land where a desktop (and man) finds them.
#   cmake -DBUILD_DIR=<build> -DPREFIX=<scratch> -P check_install.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
set(expected
  bin/kestrix
  bin/kestrix-headless
  bin/kestrix-export
  share/applications/com.ombrel.kestrix.desktop
  share/icons/hicolor/32x32/apps/com.ombrel.kestrix.png
  share/icons/hicolor/128x128/apps/com.ombrel.kestrix.png
  share/icons/hicolor/256x256/apps/com.ombrel.kestrix.png
  share/icons/hicolor/scalable/apps/com.ombrel.kestrix.svg
  share/metainfo/com.ombrel.kestrix.metainfo.xml
  share/man/man1/kestrix.1.gz
  share/man/man1/kestrix-headless.1.gz
  share/man/man1/kestrix-export.1.gz
  share/doc/kestrix/copyright
  share/doc/kestrix/changelog.gz)
foreach(f IN LISTS expected)
  if(NOT EXISTS "${PREFIX}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
foreach(program kestrix kestrix-headless)
  execute_process(COMMAND "${PREFIX}/bin/${program}" --version
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^kestrix ")
    message(FATAL_ERROR "installed ${program} --version: status ${rc}, output '${out}'")
  endif()
endforeach()
# The entry starts the installed program and names the installed icon.
file(READ "${PREFIX}/share/applications/com.ombrel.kestrix.desktop" entry)
foreach(line "Exec=kestrix" "Icon=com.ombrel.kestrix" "Type=Application")
  if(NOT entry MATCHES "\n${line}\n")
    message(FATAL_ERROR "desktop entry lacks '${line}'")
  endif()
endforeach()
# Each PNG has the size its folder names.
foreach(size 32 128 256)
  file(READ "${PREFIX}/share/icons/hicolor/${size}x${size}/apps/com.ombrel.kestrix.png" head
    LIMIT 24 HEX)
  string(SUBSTRING "${head}" 32 16 dims)
  string(SUBSTRING "${dims}" 0 8 wh)
  math(EXPR width "0x${wh}")
  if(NOT width EQUAL size)
    message(FATAL_ERROR "${size}x${size} icon is ${width} wide")
  endif()
endforeach()
message(STATUS "install layout complete under ${PREFIX}")
