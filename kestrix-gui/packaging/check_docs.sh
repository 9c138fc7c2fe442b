#!/usr/bin/env bash
# Checks the installed documents.
#
#   check_docs.sh man <program> <page.1.gz> [least]
#       man renders the page without a warning, and the page names every
#       option that `<program> --help` lists (so a new option cannot be left
#       out of the manual); --help must list at least `least` (10) options.
#   check_docs.sh metainfo <metainfo.xml> <docs dir> <version>
#       appstreamcli validates it offline, and every screenshot is the raw
#       image of a file in docs/ at this version's tag, with its real size;
#       the newest release is this version.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

check_man() {
  local program="$1" page="$2" least="${3:-10}" warnings help options option missing=()
  [ -f "$page" ] || fail "no page $page"
  # As lintian runs it: any diagnostic from groff or man is a defect.
  warnings="$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
    man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)" || fail "man failed on $page: $warnings"
  [ -z "$warnings" ] || fail "man --warnings on $page:"$'\n'"$warnings"

  help="$("$program" --help)" || fail "$program --help failed"
  options="$(grep -Eo -- '(^|[ ,])--[a-z][a-z-]*' <<<"$help" | sed 's/^[ ,]//' | sort -u)"
  [ "$(wc -l <<<"$options")" -ge "$least" ] || fail "too few options read from --help: $options"
  # In roff source a hyphen in an option is written \-.
  for option in $options; do
    zcat "$page" | grep -qF -- "${option//-/\\-}" || missing+=("$option")
  done
  [ ${#missing[@]} -eq 0 ] || fail "$page does not describe ${missing[*]}"
  echo "-- $(basename "$page"): renders without warnings, names all $(wc -l <<<"$options") options of --help"
}

check_metainfo() {
  local file="$1" docs="$2" version="$3" out url name width height size n=0
  out="$(appstreamcli validate --no-net --explain "$file" 2>&1)" || fail "appstreamcli:"$'\n'"$out"
  echo "$out"

  # Offline the validator only sees that an image URL is an https URL. A
  # software centre needs the picture itself (not a web page showing it) at
  # an address that does not change after the release: the docs/ file at the
  # release's tag.
  while read -r width height url; do
    n=$((n + 1))
    name="${url##*/}"
    [[ "$url" == https://*/v"$version"/docs/"$name" ]] ||
      fail "screenshot $url is not docs/$name at the tag v$version"
    [[ "$url" != */blob/* && "$url" != */tree/* ]] || fail "screenshot $url is a web page, not the image"
    [ -f "$docs/$name" ] || fail "screenshot $name is not in $docs"
    size="$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); assert d[:8]==b"\x89PNG\r\n\x1a\n"; print(*struct.unpack(">II", d[16:24]))' "$docs/$name")" ||
      fail "$docs/$name is not a PNG"
    [ "$size" = "$width $height" ] || fail "screenshot $name is $size, the metainfo says $width $height"
  done < <(python3 - "$file" <<'EOF'
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
for image in root.iter("image"):
    print(image.get("width", "?"), image.get("height", "?"), image.text.strip())
EOF
)
  [ "$n" -gt 0 ] || fail "no screenshots"
  local newest
  newest="$(python3 -c 'import sys, xml.etree.ElementTree as ET; print(ET.parse(sys.argv[1]).getroot().find("releases/release").get("version"))' "$file")"
  [ "$newest" = "$version" ] || fail "the newest release in the metainfo is $newest, the project is $version"
  echo "-- $(basename "$file"): valid; $n screenshots are docs/ images at v$version; newest release $newest"
}

case "${1:-}" in
  man) check_man "$2" "$3" "${4:-10}" ;;
  metainfo) check_metainfo "$2" "$3" "$4" ;;
  *) echo "usage: $0 man <program> <page.1.gz> | metainfo <file> <docs dir> <version>" >&2; exit 2 ;;
esac
