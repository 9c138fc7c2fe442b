# The desktop files, the manual pages and the Debian package (label package).
# The validators are Debian's own: desktop-file-validate, appstreamcli, man,
# lintian; each test is left out where its tool is missing (scripts/install-deps
# installs them all).
set(pkg_dir ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(pkg_out ${CMAKE_BINARY_DIR}/packaging)

find_program(KESTRIX_DESKTOP_FILE_VALIDATE desktop-file-validate)
find_program(KESTRIX_APPSTREAMCLI appstreamcli)
find_program(KESTRIX_MAN man)
find_program(KESTRIX_LINTIAN lintian)
find_program(KESTRIX_DPKG_SHLIBDEPS dpkg-shlibdeps)

if(KESTRIX_DESKTOP_FILE_VALIDATE)
  add_test(NAME desktop_entry_valid
    COMMAND ${KESTRIX_DESKTOP_FILE_VALIDATE} ${pkg_dir}/${KESTRIX_APP_ID}.desktop)
  set_tests_properties(desktop_entry_valid PROPERTIES LABELS package)
endif()

if(KESTRIX_APPSTREAMCLI)
  add_test(NAME metainfo_valid
    COMMAND bash ${pkg_dir}/check_docs.sh metainfo ${pkg_out}/${KESTRIX_APP_ID}.metainfo.xml
            ${PROJECT_SOURCE_DIR}/docs ${PROJECT_VERSION})
  set_tests_properties(metainfo_valid PROPERTIES LABELS package)
endif()

if(KESTRIX_MAN)
  add_test(NAME man_pages_valid
    COMMAND sh -c "bash \"$0\" man \"$1\" \"$2\" && bash \"$0\" man \"$3\" \"$4\" && bash \"$0\" man \"$5\" \"$6\" 6"
            ${pkg_dir}/check_docs.sh
            $<TARGET_FILE:kestrix-gui> ${pkg_out}/kestrix.1.gz
            $<TARGET_FILE:kestrix-headless> ${pkg_out}/kestrix-headless.1.gz
            $<TARGET_FILE:kestrix-export> ${pkg_out}/kestrix-export.1.gz)
  set_tests_properties(man_pages_valid PROPERTIES LABELS package)
endif()

# The package is built once (fixture kestrix_deb) into its own folder, then
# linted, listed and installed.
if(KESTRIX_DPKG_SHLIBDEPS)
  set(deb_dir ${CMAKE_BINARY_DIR}/deb-test)
  set(deb_file ${deb_dir}/kestrix_${PROJECT_VERSION}_${KESTRIX_DEB_ARCH}.deb)
  add_test(NAME deb_package
    COMMAND sh -c "rm -rf \"$1\" && \"$0\" -G DEB --config \"$2\" -B \"$1\" && test -f \"$3\""
            ${CMAKE_CPACK_COMMAND} ${deb_dir} ${CMAKE_BINARY_DIR}/CPackConfig.cmake ${deb_file})
  set_tests_properties(deb_package PROPERTIES LABELS package FIXTURES_SETUP kestrix_deb TIMEOUT 300)

  add_test(NAME deb_contents
    COMMAND bash ${pkg_dir}/check_deb.sh contents ${deb_file} ${PROJECT_VERSION})
  set_tests_properties(deb_contents PROPERTIES LABELS package FIXTURES_REQUIRED kestrix_deb)

  if(KESTRIX_LINTIAN)
    # Errors fail; the warnings kept are listed in the packaging notes.
    add_test(NAME deb_lintian
      COMMAND ${KESTRIX_LINTIAN} --fail-on error --display-info ${deb_file})
    set_tests_properties(deb_lintian PROPERTIES LABELS package FIXTURES_REQUIRED kestrix_deb TIMEOUT 300)
    # The programs are built with the distribution's hardening flags: lintian
    # finds every hardening feature it checks for.
    add_test(NAME deb_hardening
      COMMAND sh -c "out=$(\"$0\" --tags hardening-no-fortify-functions,hardening-no-relro,hardening-no-bindnow,hardening-no-pie \"$1\") || exit 1; if [ -n \"$out\" ]; then echo \"$out\"; exit 1; fi; echo 'no hardening tags'"
              ${KESTRIX_LINTIAN} ${deb_file})
    set_tests_properties(deb_hardening PROPERTIES LABELS package FIXTURES_REQUIRED kestrix_deb TIMEOUT 300)
  endif()

  # Installs into the machine when that is safe (see check_deb.sh), so it
  # runs alone.
  add_test(NAME deb_install COMMAND bash ${pkg_dir}/check_deb.sh install ${deb_file})
  set_tests_properties(deb_install PROPERTIES LABELS package FIXTURES_REQUIRED kestrix_deb
    RUN_SERIAL TRUE TIMEOUT 600)
endif()
