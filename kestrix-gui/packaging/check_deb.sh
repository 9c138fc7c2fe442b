#!/usr/bin/env bash
# Checks the Debian package.
#
#   check_deb.sh contents <deb> <version>
#       control fields and the exact file list (nothing but the program's own
#       files: no relay simulator, no test or benchmark program).
#   check_deb.sh install <deb>
#       installs the package and checks the installed programs, desktop entry,
#       icon, manual pages and window, then removes it and checks that nothing
#       is left but the user's settings file.
#
# `install` really installs with apt-get when it runs as root, no `kestrix`
# package is known to dpkg already, and apt would install nothing but this
# package (every dependency is present): the test then leaves the machine as it
# found it. Otherwise, or with KESTRIX_DEB_SCRATCH=1, the package is unpacked
# into a scratch root with dpkg -x and its dependencies are checked against the
# installed packages instead; removal cannot be checked then.
set -euo pipefail

APP_ID=com.ombrel.kestrix
HERE="$(cd "$(dirname "$0")" && pwd)"

fail() { echo "FAIL: $*" >&2; exit 1; }
note() { echo "-- $*"; }

# Regular files and symbolic links of the package, as absolute paths.
package_files() {
  dpkg-deb --fsys-tarfile "$1" | tar -t | sed -n 's|^\./|/|p' | grep -v '/$' | sort
}
package_dirs() {
  dpkg-deb --fsys-tarfile "$1" | tar -t | sed -n 's|^\./|/|p' | grep '/$' | sed 's|/$||' |
    grep -v '^$' | sort
}

check_contents() {
  local deb="$1" version="$2" field
  [ -f "$deb" ] || fail "no package at $deb"
  for field in Package Version Architecture Maintainer Homepage Section Depends Description; do
    [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "control field $field is empty"
  done
  [ "$(dpkg-deb -f "$deb" Package)" = kestrix ] || fail "package name $(dpkg-deb -f "$deb" Package)"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] ||
    fail "package version $(dpkg-deb -f "$deb" Version), project version $version"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
  dpkg-deb -f "$deb" Maintainer | grep -Eq '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$' ||
    fail "maintainer '$(dpkg-deb -f "$deb" Maintainer)' is not 'Name <address>'"
  dpkg-deb -f "$deb" Homepage | grep -q '^https://' || fail "homepage is not an https URL"

  # Dependencies: the libraries as dpkg-shlibdeps found them (each with a
  # minimum version from the library's symbols file), and the fonts.
  local depends
  depends="$(dpkg-deb -f "$deb" Depends)"
  note "Depends: $depends"
  for dep in libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 libssl3 libgnutls30; do
    tr ',|' '\n\n' <<<"$depends" | sed 's/^ *//' | grep -qF "$dep (>= " ||
      fail "Depends lacks a computed '$dep (>= ...)'"
  done
  for dep in fonts-dejavu-core fonts-symbola ca-certificates; do
    tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ *$//' | grep -qxF "$dep" || fail "Depends lacks $dep"
  done

  local top
  top="$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/kestrix/changelog.gz | zcat | head -n1)"
  [[ "$top" == "kestrix ($version) "* ]] || fail "the changelog's newest entry is '$top', the package $version"

  local expected actual
  expected="$(sort <<EOF
/usr/bin/kestrix
/usr/bin/kestrix-export
/usr/bin/kestrix-headless
/usr/share/applications/$APP_ID.desktop
/usr/share/doc/kestrix/changelog.gz
/usr/share/doc/kestrix/copyright
/usr/share/icons/hicolor/128x128/apps/$APP_ID.png
/usr/share/icons/hicolor/256x256/apps/$APP_ID.png
/usr/share/icons/hicolor/32x32/apps/$APP_ID.png
/usr/share/icons/hicolor/scalable/apps/$APP_ID.svg
/usr/share/man/man1/kestrix-export.1.gz
/usr/share/man/man1/kestrix-headless.1.gz
/usr/share/man/man1/kestrix.1.gz
/usr/share/metainfo/$APP_ID.metainfo.xml
EOF
)"
  actual="$(package_files "$deb")"
  if [ "$expected" != "$actual" ]; then
    diff <(echo "$expected") <(echo "$actual") >&2 || true
    fail "the package's files differ from the expected list (< expected, > in the package)"
  fi
  note "$(basename "$deb"): fields and the $(echo "$actual" | wc -l) files are as expected"
}

# --- install ---------------------------------------------------------------------

# Checks an installed tree under $1 ("" for the real root).
check_installed() {
  local root="$1" version_text program out exec_line exec_name icon size
  for program in kestrix kestrix-headless; do
    out="$("$root/usr/bin/$program" --version)" || fail "$program --version failed"
    [[ "$out" == "kestrix "* ]] || fail "$program --version printed '$out'"
    note "$root/usr/bin/$program --version: $out"
    version_text="${out#kestrix }"
  done
  out="$("$root/usr/bin/kestrix-export" --version)" || fail "kestrix-export --version failed"
  [[ "$out" == "kestrix-export $version_text" ]] || fail "kestrix-export --version printed '$out'"
  note "$root/usr/bin/kestrix-export --version: $out"

  # The desktop entry's program is the installed one, its icon the installed
  # theme icon in every size the package ships.
  local entry="$root/usr/share/applications/$APP_ID.desktop"
  desktop-file-validate "$entry" || fail "installed desktop entry does not validate"
  exec_line="$(sed -n 's/^Exec=//p' "$entry")"
  exec_name="${exec_line%% *}"
  if [[ "$exec_name" == /* ]]; then
    [ -x "$root$exec_name" ] || fail "Exec=$exec_line: $root$exec_name is not an executable"
  else
    [ -x "$root/usr/bin/$exec_name" ] || fail "Exec=$exec_line: no $root/usr/bin/$exec_name"
    if [ -z "$root" ]; then
      [ "$(dpkg -S "/usr/bin/$exec_name" | cut -d: -f1)" = kestrix ] ||
        fail "/usr/bin/$exec_name does not belong to the package"
    fi
  fi
  icon="$(sed -n 's/^Icon=//p' "$entry")"
  [[ "$icon" != */* ]] || fail "Icon=$icon is a path, not a theme icon name"
  for size in 32x32 128x128 256x256; do
    [ -f "$root/usr/share/icons/hicolor/$size/apps/$icon.png" ] || fail "no $size icon for Icon=$icon"
  done
  [ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no scalable icon for Icon=$icon"
  note "desktop entry: Exec=$exec_line and Icon=$icon resolve"

  # The manual pages: found by man itself when installed for real.
  if [ -z "$root" ]; then
    for program in kestrix kestrix-headless kestrix-export; do
      [ "$(man -w "$program")" = "/usr/share/man/man1/$program.1.gz" ] ||
        fail "man -w $program: '$(man -w "$program" 2>&1)'"
      man -P cat "$program" 2>/dev/null | grep -q "^SYNOPSIS" || fail "man $program shows no page"
    done
    note "man kestrix, man kestrix-headless and man kestrix-export open the installed pages"
  else
    for program in kestrix kestrix-headless kestrix-export; do
      zcat "$root/usr/share/man/man1/$program.1.gz" | grep -q '^\.TH' || fail "no manual page for $program"
    done
  fi

  # The installed headless shell answers the protocol and saves the user's
  # settings (that file must survive removal).
  out="$(printf '%s\n' '{"id":1,"cmd":"set_depth","args":{"depth":25}}' \
          '{"id":2,"cmd":"get_version"}' |
        HOME="$SCRATCH/home" NO_COLOR=1 "$root/usr/bin/kestrix-headless")" || fail "kestrix-headless failed"
  grep -qx '{"id":1,"ok":null}' <<<"$out" || fail "set_depth reply missing: $out"
  grep -qx "{\"id\":2,\"ok\":\"$version_text\"}" <<<"$out" || fail "get_version reply missing: $out"
  [ "$(stat -c %a "$SETTINGS")" = 600 ] || fail "settings file mode $(stat -c %a "$SETTINGS")"
  grep -q '"depth": 25' "$SETTINGS" || fail "settings file lacks the depth: $(cat "$SETTINGS")"

  # The window opens with its page and icon (needs the X test tools).
  if command -v Xvfb >/dev/null && command -v xdotool >/dev/null && command -v dbus-run-session >/dev/null &&
     [ -x /usr/bin/python3 ] && [ -f "$HERE/../tests/e2e/window_harness.py" ]; then
    /usr/bin/python3 -B "$HERE/installed_window.py" "$root/usr/bin/kestrix" || fail "the installed window"
  else
    note "no Xvfb/xdotool/dbus-run-session: the window was not opened"
  fi
}

real_install_possible() {
  local deb="$1" status plan
  [ "${KESTRIX_DEB_SCRATCH:-0}" != 1 ] || { note "KESTRIX_DEB_SCRATCH=1"; return 1; }
  [ "$(id -u)" = 0 ] || { note "not root"; return 1; }
  command -v apt-get >/dev/null || { note "no apt-get"; return 1; }
  status="$(dpkg-query -W -f='${db:Status-Status}' kestrix 2>/dev/null || true)"
  if [ -n "$status" ] && [ "$status" != not-installed ]; then
    note "a kestrix package is already known to dpkg ($status): not touching it"
    return 1
  fi
  plan="$(apt-get install -s -o Debug::NoLocking=1 --no-install-recommends "$deb" 2>&1)" ||
    fail "apt-get cannot install the package:"$'\n'"$plan"
  if [ "$(grep -c '^Inst ' <<<"$plan")" != 1 ] || ! grep -q '^Inst kestrix ' <<<"$plan"; then
    note "apt-get would install more than the package itself:"
    grep '^Inst ' <<<"$plan" | sed 's/^/   /'
    return 1
  fi
  return 0
}

APT_OPTS=(-y -q --no-install-recommends -o DPkg::Lock::Timeout=600)
INSTALLED_BY_US=0
cleanup() {
  if [ "$INSTALLED_BY_US" = 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get remove --purge "${APT_OPTS[@]}" kestrix >/dev/null 2>&1 || true
  fi
  rm -rf "$SCRATCH"
}

check_install() {
  local deb dirs_before path
  deb="$(realpath "$1")"
  SCRATCH="$(mktemp -d "${TMPDIR:-/tmp}/kestrix-deb.XXXXXX")"
  SETTINGS="$SCRATCH/home/.config/ombrel/kestrix-gui.json"
  mkdir -p "$SCRATCH/home"
  trap cleanup EXIT

  if real_install_possible "$deb"; then
    note "installing with apt-get"
    # Which of the package's folders exist before, so that removal can be
    # checked to take away exactly the ones it brought.
    dirs_before="$SCRATCH/dirs-before"
    while read -r path; do [ -d "$path" ] && echo "$path"; done < <(package_dirs "$deb") > "$dirs_before"
    INSTALLED_BY_US=1
    DEBIAN_FRONTEND=noninteractive apt-get install "${APT_OPTS[@]}" "$deb" ||
      fail "apt-get install failed"
    [ "$(dpkg-query -W -f='${db:Status-Status}' kestrix)" = installed ] || fail "not installed after apt-get"

    check_installed ""

    DEBIAN_FRONTEND=noninteractive apt-get remove --purge "${APT_OPTS[@]}" kestrix || fail "apt-get remove failed"
    INSTALLED_BY_US=0
    local status
    status="$(dpkg-query -W -f='${db:Status-Status}' kestrix 2>/dev/null || true)"
    [ -z "$status" ] || [ "$status" = not-installed ] || fail "dpkg still knows the package: $status"
    while read -r path; do
      [ ! -e "$path" ] && [ ! -L "$path" ] || fail "left after removal: $path"
    done < <(package_files "$deb")
    while read -r path; do
      grep -qxF "$path" "$dirs_before" || [ ! -e "$path" ] || fail "folder left after removal: $path"
    done < <(package_dirs "$deb")
    ! compgen -G "/var/lib/dpkg/info/kestrix.*" >/dev/null || fail "dpkg's records of kestrix are left"
    [ -f "$SETTINGS" ] && grep -q '"depth": 25' "$SETTINGS" || fail "the user's settings file went with the package"
    note "removed: no file or folder of the package is left; the user's settings file stays"
  else
    note "checking in a scratch root (dpkg -x) instead"
    # Every dependency must be met by an installed package (`dpkg --dry-run -i`
    # does not look at them: it succeeds with any missing).
    printf 'Source: kestrix\n\nPackage: kestrix\nArchitecture: any\n' > "$SCRATCH/control"
    dpkg-checkbuilddeps -d "$(dpkg-deb -f "$deb" Depends)" "$SCRATCH/control" ||
      fail "the package's dependencies are not all installed"
    note "every dependency is installed"
    dpkg -x "$deb" "$SCRATCH/root"
    check_installed "$SCRATCH/root"
    note "(removal is only checked by a real install)"
  fi
}

case "${1:-}" in
  contents) check_contents "$2" "$3" ;;
  install) check_install "$2" ;;
  *) echo "usage: $0 contents <deb> <version> | install <deb>" >&2; exit 2 ;;
esac
