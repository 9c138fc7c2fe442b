# The Debian package `kestrix`, built with CPack's DEB generator:
#
#   cmake --build build --target package      # build/kestrix_<version>_amd64.deb
#
# It holds the install component `kestrix` only: the two programs, the desktop
# entry and icons (icons.cmake), the AppStream metainfo, the manual pages and
# /usr/share/doc/kestrix (copyright, changelog). The relay simulator and the
# test and benchmark programs have no install rule in that component and stay
# out. Library dependencies are computed by dpkg-shlibdeps from the programs;
# the fonts the page draws with are added by hand.
#
# CPack rather than dpkg-buildpackage: the install rules already describe the
# layout, so CPack needs no second description of it (no debian/ tree with its
# own rules file to keep in step), and the package builds from any build
# folder without the source-package machinery.
#
# Use from a CMakeLists.txt after every install rule:
#
#   include(${PROJECT_SOURCE_DIR}/kestrix-gui/packaging/deb.cmake)

include_guard(GLOBAL)
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/icons.cmake)

set(KESTRIX_HOMEPAGE "https://github.com/ombrel/kestrix" CACHE STRING
  "Project page: the package's Homepage field and the metainfo's URLs")
# The metainfo's screenshots are the repository's docs/ images at this
# release's tag: software centres fetch them by URL, and a tag keeps each
# release's pictures fixed where a branch would change under it.
set(KESTRIX_SCREENSHOT_BASE
  "https://raw.githubusercontent.com/ombrel/kestrix/v${PROJECT_VERSION}/docs" CACHE STRING
  "Web folder holding the repository's docs/ images for this release")
set(KESTRIX_MAINTAINER "Ombrel <kestrix@ombrel.io>" CACHE STRING
  "Package maintainer, as \"Name <address>\"")

find_program(KESTRIX_DPKG dpkg)
if(KESTRIX_DPKG)
  execute_process(COMMAND ${KESTRIX_DPKG} --print-architecture
    OUTPUT_VARIABLE KESTRIX_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
else()
  set(KESTRIX_DEB_ARCH amd64)
endif()

set(KESTRIX_DOC_DIR "${CMAKE_INSTALL_DATADIR}/doc/kestrix")
set(KESTRIX_PACKAGING_OUT "${CMAKE_BINARY_DIR}/packaging")

# The version text the programs print, for the manual's example.
file(STRINGS "${PROJECT_SOURCE_DIR}/kestrix/src/base/version.hpp" version_line
  REGEX "kVersionText = \"[^\"]+\"")
string(REGEX REPLACE ".*kVersionText = \"([^\"]+)\".*" "\\1" KESTRIX_VERSION_TEXT "${version_line}")

configure_file("${KESTRIX_PACKAGING_DIR}/${KESTRIX_APP_ID}.metainfo.xml.in"
  "${KESTRIX_PACKAGING_OUT}/${KESTRIX_APP_ID}.metainfo.xml" @ONLY)
configure_file("${KESTRIX_PACKAGING_DIR}/copyright.in" "${KESTRIX_PACKAGING_OUT}/copyright" @ONLY)

# Manual pages and the changelog go in compressed, without a time stamp in
# the gzip header, so that two builds of one tree give the same bytes.
set(KESTRIX_MAN_PAGES kestrix.1 kestrix-headless.1 kestrix-export.1)
set(compressed)
foreach(page IN LISTS KESTRIX_MAN_PAGES)
  configure_file("${KESTRIX_PACKAGING_DIR}/${page}.in" "${KESTRIX_PACKAGING_OUT}/${page}" @ONLY)
  list(APPEND compressed "${page}")
endforeach()
configure_file("${KESTRIX_PACKAGING_DIR}/changelog.in" "${KESTRIX_PACKAGING_OUT}/changelog" @ONLY)
list(APPEND compressed changelog)
set(gz_files)
foreach(name IN LISTS compressed)
  add_custom_command(
    OUTPUT "${KESTRIX_PACKAGING_OUT}/${name}.gz"
    COMMAND sh -c "gzip -9nc \"$1\" > \"$1.gz\"" sh "${KESTRIX_PACKAGING_OUT}/${name}"
    DEPENDS "${KESTRIX_PACKAGING_OUT}/${name}"
    VERBATIM)
  list(APPEND gz_files "${KESTRIX_PACKAGING_OUT}/${name}.gz")
endforeach()
add_custom_target(kestrix_package_docs ALL DEPENDS ${gz_files})

foreach(page IN LISTS KESTRIX_MAN_PAGES)
  install(FILES "${KESTRIX_PACKAGING_OUT}/${page}.gz"
    DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT kestrix)
endforeach()
install(FILES "${KESTRIX_PACKAGING_OUT}/${KESTRIX_APP_ID}.metainfo.xml"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo" COMPONENT kestrix)
install(FILES "${KESTRIX_PACKAGING_OUT}/copyright" "${KESTRIX_PACKAGING_OUT}/changelog.gz"
  DESTINATION "${KESTRIX_DOC_DIR}" COMPONENT kestrix)

# Symbols bound at start (with the default read-only relocations): the
# global offset table becomes read-only, as Debian's hardening asks of
# programs it ships.
foreach(program IN ITEMS kestrix-gui kestrix-headless)
  if(TARGET ${program})
    target_link_options(${program} PRIVATE LINKER:-z,relro,-z,now)
  endif()
endforeach()

# --- CPack -----------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrix)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR Ombrel)
set(CPACK_PACKAGE_CONTACT "${KESTRIX_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${KESTRIX_HOMEPAGE}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Level II market depth viewer")
set(CPACK_PACKAGE_DESCRIPTION
  "Kestrix shows, live, the market depth of one stock symbol in one small\n"
  "window: a per-venue depth ladder, the top of book, a time and sales tape,\n"
  "order-flow statistics, the company line, the depth feed's status and the\n"
  "limit up-limit down price bands. It receives its data from a market-data\n"
  "relay over secure WebSocket or QUIC.\n"
  ".\n"
  "The package also holds kestrix-headless, the same program without a\n"
  "window, driven by JSON lines on standard input, for scripts.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Only the program's component: anything installed without it (a tool, a
# test helper) cannot slip into the package.
set(CPACK_COMPONENTS_ALL kestrix)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

set(CPACK_DEBIAN_PACKAGE_NAME kestrix)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${KESTRIX_DEB_ARCH}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTRIX_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${KESTRIX_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The page's monospace text (DejaVu Sans Mono) and the glyphs no other font
# in a default install has, such as the key field's eye (U+1F441, Symbola);
# the CA certificates both transports trust (OpenSSL's and GnuTLS's default
# roots are that package's bundle: without it, installed with
# --no-install-recommends, wss:// and quic:// refuse every relay).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core, fonts-symbola, ca-certificates")
# The alert sound's theme: without it GSound finds no sound and stays silent.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "sound-theme-freedesktop")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

include(CPack)
