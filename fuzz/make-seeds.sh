#!/usr/bin/env bash
# make-seeds.sh HEXFILE OUTDIR
# Writes one binary file per "name: hex bytes" line of HEXFILE into OUTDIR.
# Blank lines and lines starting with # are skipped.
set -euo pipefail
hexfile=$1
outdir=$2
mkdir -p "$outdir"
while IFS= read -r line || [ -n "$line" ]; do
  case "$line" in '' | '#'*) continue ;; esac
  name=${line%%:*}
  digits=${line#*:}
  digits=${digits//[[:space:]]/}
  if [ -z "$name" ] || [ $((${#digits} % 2)) -ne 0 ] || [[ ! "$digits" =~ ^[0-9a-fA-F]*$ ]]; then
    echo "make-seeds.sh: bad line: $line" >&2
    exit 1
  fi
  escaped=$(printf '%s' "$digits" | sed 's/\(..\)/\\x\1/g')
  printf '%b' "$escaped" >"$outdir/$name"
done <"$hexfile"
