#!/usr/bin/env bash
# Runs the exporter's tests: installs the readers (DuckDB's @duckdb/node-api,
# hyparquet) from the lock file on first use, then the test program with
# any arguments given.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ ! -f "$here/readback/node_modules/@duckdb/node-api/package.json" ] ||
   [ ! -f "$here/readback/node_modules/hyparquet-compressors/package.json" ]; then
  (cd "$here/readback" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error)
fi
exec "$@"
