#!/usr/bin/env bash
# Runs the page tests in headless Chromium (Debian's /usr/bin/chromium, or
# CHROMIUM_PATH). Installs playwright-core from the lock file on first use;
# no browser is ever downloaded. Extra arguments name test files to run.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"

export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
export PLAYWRIGHT_BROWSERS_PATH=0

chromium="${CHROMIUM_PATH:-/usr/bin/chromium}"
if [ ! -x "$chromium" ]; then
  echo "page tests: no Chromium at $chromium (install Debian's chromium or set CHROMIUM_PATH)" >&2
  exit 1
fi

if [ ! -f node_modules/playwright-core/package.json ]; then
  npm ci --prefer-offline --no-audit --no-fund --loglevel=error
fi

if [ "$#" -gt 0 ]; then
  files=("$@")
else
  files=(./*.test.mjs)
fi

exec node --test --test-reporter=spec "${files[@]}"
