#!/usr/bin/env bash
# Runs the page tests in headless Chromium (Debian's /usr/bin/chromium, or
# CHROMIUM_PATH). Installs the npm packages from the lock file on first use;
# no browser is ever downloaded. Extra arguments name test files to run.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"
source ./deps.sh

chromium="${CHROMIUM_PATH:-/usr/bin/chromium}"
if [ ! -x "$chromium" ]; then
  echo "page tests: no Chromium at $chromium (install Debian's chromium or set CHROMIUM_PATH)" >&2
  exit 1
fi

install_page_deps

if [ "$#" -gt 0 ]; then
  files=("$@")
else
  files=(./*.test.mjs)
fi

exec node --test --test-reporter=spec "${files[@]}"
