# Sourced by run.sh and check.sh: installs the npm packages of package-lock.json
# (playwright-core, typescript, eslint) when one is missing; no browser is ever
# downloaded. The page tests and the page check may start at once under ctest
# -j: one installs while the other waits on the lock.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
export PLAYWRIGHT_BROWSERS_PATH=0

page_deps_present() {
  local p
  for p in playwright-core typescript eslint @eslint/js globals; do
    [ -f "node_modules/$p/package.json" ] || return 1
  done
}

install_page_deps() {
  (
    flock 9
    if ! page_deps_present; then
      npm ci --prefer-offline --no-audit --no-fund --loglevel=error
    fi
  ) 9>.npm-install.lock
}
