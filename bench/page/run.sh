#!/usr/bin/env bash
# Runs the page benchmark in headless Chromium; installs the page tests'
# node_modules (playwright-core, no browser download) on first use.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tests="$here/../../kestrix-gui/tests/page"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
if [ ! -f "$tests/node_modules/playwright-core/package.json" ]; then
  (cd "$tests" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error)
fi
exec node "$here/bench.mjs" "$@"
