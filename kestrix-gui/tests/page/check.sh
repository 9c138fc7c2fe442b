#!/usr/bin/env bash
# The page's type check (tsc --noEmit over the JSDoc-typed modules, see
# tsconfig.json) and lint (eslint, see eslint.config.mjs). Installs the npm
# packages from the lock file on first use. Exits non-zero on any finding.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"
source ./deps.sh
install_page_deps

status=0
echo "tsc: kestrix-gui/ui"
node_modules/.bin/tsc -p tsconfig.json || status=1
echo "eslint: kestrix-gui/ui"
(cd ../.. && tests/page/node_modules/.bin/eslint --max-warnings 0 --config tests/page/eslint.config.mjs ui) || status=1
[ "$status" -eq 0 ] && echo "page check: clean"
exit "$status"
