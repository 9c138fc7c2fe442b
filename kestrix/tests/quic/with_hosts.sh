#!/bin/sh
# with_hosts.sh HOSTS PROGRAM [ARGS...]
# Runs PROGRAM with the file HOSTS in the place of /etc/hosts, in a user and
# mount namespace of its own: nothing changes for the rest of the machine.
# Exits 77 (ctest: skipped) where the machine allows no such namespace.
set -eu
hosts=$1
shift
if ! unshare -r -m true 2>/dev/null; then
  echo "no user and mount namespaces here: skipped"
  exit 77
fi
KESTRIX_TEST_HOSTS=$hosts
export KESTRIX_TEST_HOSTS
exec unshare -r -m sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$hosts" "$@"
