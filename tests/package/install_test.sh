#!/usr/bin/env bash
# install_test.sh DEB_DIR: runs in_root.py in a throwaway root that is this
# machine seen through an overlay: a mount namespace of its own with / as
# the lower layer and a tmpfs as the upper one. apt, dpkg, addgroup and the
# maintainer scripts run for real there, against the machine's own
# libraries, and none of their changes to /opt, /etc, /usr or dpkg's
# database outlives the namespace. The namespace has its own pids too, so
# nothing started inside stays behind.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the throwaway root needs root"
  exit 77
fi
debs=$(cd "$1" && pwd)
tests=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d /tmp/tw-package-XXXXXX)
trap 'rmdir "$scratch"' EXIT
unshare --mount --pid --fork --propagation private bash -euo pipefail -c '
  scratch=$1 debs=$2 tests=$3
  mount -t tmpfs -o size=2g,mode=700 tmpfs "$scratch"
  mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
  root=$scratch/root
  mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount --rbind /sys "$root/sys"
  for dir in dev/shm tmp run; do
    mount -t tmpfs -o mode=1777 tmpfs "$root/$dir"
  done
  mkdir -p "$root/run/test/debs" "$root/run/test/tests"
  mount --bind "$debs" "$root/run/test/debs"
  mount --bind "$tests" "$root/run/test/tests"
  exec chroot "$root" env PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 /run/test/tests/package/in_root.py /run/test/debs
' install_test "$scratch" "$debs" "$tests"
