# Application icons, rendered from icon.svg at build time, and the install
# rules for the icons and the desktop entry.
#
# Use from a CMakeLists.txt:
#
#   include(${PROJECT_SOURCE_DIR}/kestrix-gui/packaging/icons.cmake)
#   kestrix_add_icons(kestrix)            # the program target, optional
#   kestrix_install_desktop_entry()       # at install time only
#
# kestrix_add_icons() adds the target `kestrix_icons`, which writes
#   ${CMAKE_BINARY_DIR}/icons/32x32.png
#   ${CMAKE_BINARY_DIR}/icons/128x128.png
#   ${CMAKE_BINARY_DIR}/icons/256x256.png
#   ${CMAKE_BINARY_DIR}/icons/icon.ico     (16 to 256 pixels)
# and makes the given targets depend on it. KESTRIX_ICON_DIR names that folder
# and KESTRIX_ICON_FILES lists the four files.
#
# Tools: rsvg-convert (librsvg2-bin) and ImageMagick (imagemagick).

include_guard(GLOBAL)
include(GNUInstallDirs)

set(KESTRIX_PACKAGING_DIR "${CMAKE_CURRENT_LIST_DIR}")
set(KESTRIX_APP_ID "com.ombrel.kestrix")
set(KESTRIX_ICON_DIR "${CMAKE_BINARY_DIR}/icons")
set(KESTRIX_ICON_FILES
  "${KESTRIX_ICON_DIR}/32x32.png"
  "${KESTRIX_ICON_DIR}/128x128.png"
  "${KESTRIX_ICON_DIR}/256x256.png"
  "${KESTRIX_ICON_DIR}/icon.ico")

function(kestrix_add_icons)
  if(TARGET kestrix_icons)
    if(ARGN)
      add_dependencies(${ARGN} kestrix_icons)
    endif()
    return()
  endif()

  find_program(KESTRIX_RSVG_CONVERT rsvg-convert REQUIRED)
  # Debian's own ImageMagick binary first: a plain `convert` earlier on PATH
  # may be a wrapper that changes transparent pixels.
  find_program(KESTRIX_IMAGEMAGICK NAMES convert-im6.q16 magick convert REQUIRED)

  set(svg "${KESTRIX_PACKAGING_DIR}/icon.svg")
  set(out "${KESTRIX_ICON_DIR}")
  set(ico_sizes 16 24 32 48 64 128 256)

  set(pngs)
  set(ico_parts)
  set(commands)
  foreach(size IN LISTS ico_sizes)
    set(png "${out}/ico/${size}.png")
    list(APPEND ico_parts "${png}")
    list(APPEND commands
      COMMAND "${KESTRIX_RSVG_CONVERT}" --width=${size} --height=${size} --format=png
              --output "${png}" "${svg}")
  endforeach()
  foreach(size IN ITEMS 32 128 256)
    list(APPEND pngs "${out}/${size}x${size}.png")
    list(APPEND commands
      COMMAND "${CMAKE_COMMAND}" -E copy "${out}/ico/${size}.png" "${out}/${size}x${size}.png")
  endforeach()

  add_custom_command(
    OUTPUT ${pngs} "${out}/icon.ico"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${out}/ico"
    ${commands}
    COMMAND "${KESTRIX_IMAGEMAGICK}" ${ico_parts} "${out}/icon.ico"
    DEPENDS "${svg}"
    COMMENT "Rendering application icons"
    VERBATIM)
  add_custom_target(kestrix_icons ALL DEPENDS ${pngs} "${out}/icon.ico")

  if(ARGN)
    add_dependencies(${ARGN} kestrix_icons)
  endif()
endfunction()

# Installs the icons into the hicolor theme and the desktop entry into the
# applications folder, both under the application id, in the install
# component `kestrix` that the Debian package holds (deb.cmake).
function(kestrix_install_desktop_entry)
  foreach(size IN ITEMS 32 128 256)
    install(FILES "${KESTRIX_ICON_DIR}/${size}x${size}.png"
      DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps"
      RENAME "${KESTRIX_APP_ID}.png" COMPONENT kestrix)
  endforeach()
  install(FILES "${KESTRIX_PACKAGING_DIR}/icon.svg"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps"
    RENAME "${KESTRIX_APP_ID}.svg" COMPONENT kestrix)
  install(FILES "${KESTRIX_PACKAGING_DIR}/${KESTRIX_APP_ID}.desktop"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/applications" COMPONENT kestrix)
endfunction()
