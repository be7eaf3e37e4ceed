#!/usr/bin/env bash
# private_shm.sh COMMAND...: runs a test with a /dev/shm of its own.
# The console's quit event is a system-wide named semaphore in /dev/shm, so
# without this one test's stop would reach every other test's image server
# (and those of any other test run on the machine). Needs root for the
# mount namespace; elsewhere the command runs as it is and the tests fall
# back to running one at a time (see tests/CMakeLists.txt).
# private_shm.sh --check: exit 0 when the isolation is available.
set -u
can_isolate() {
  [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null
}
if [ "${1:-}" = "--check" ]; then
  can_isolate
  exit $?
fi
if can_isolate; then
  export TW_PRIVATE_SHM_ACTIVE=1
  exec unshare --mount --propagation private \
    bash -c 'mount -t tmpfs -o mode=1777,size=64m tmpfs /dev/shm && exec "$@"' private_shm "$@"
fi
exec "$@"
