#!/usr/bin/env bash
# install_test.sh DEB_DIR: runs in_root.py in a clean Debian 12 root, as an
# operator's machine would be: a minbase root made by debootstrap from this
# machine's Debian mirrors, with the packages' dependencies and what the
# test needs installed by apt. apt installs the packages themselves in the
# test, and the maintainer scripts, adduser and dpkg run for real there.
#
# The root is made once per package list and kept in $TW_TEST_ROOT_CACHE
# (default /var/cache/corvane-test-root); each run mounts it as the lower
# layer of an overlay whose upper layer is a tmpfs, so a run starts from the
# same clean root and leaves nothing in it. The run is chrooted in mount,
# pid, network and IPC namespaces of its own: no mount, process, X display
# or semaphore of it reaches the host, and everything it started ends with
# it. This machine's /var/cache/apt/archives is shared, so packages are
# downloaded once for the root, apt and debootstrap alike.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the throwaway root needs root"
  exit 77
fi
debs=$(cd "$1" && pwd)
tests=$(cd "$(dirname "$0")/.." && pwd)
cache=${TW_TEST_ROOT_CACHE:-/var/cache/corvane-test-root}
archives=${TW_TEST_APT_ARCHIVES:-/var/cache/apt/archives}
suite=bookworm
# What the test itself runs beside the packages: the display, the key
# presses, the test, the manual pages' paths.
test_packages=(xvfb xdotool python3 man-db)

# The packages' dependencies (their first alternatives), so that the root
# holds them and apt's install in the test only adds the two packages.
depends=$(for deb in "$debs"/*.deb; do dpkg-deb -f "$deb" Depends; done | tr ',' '\n' |
  sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | grep -v '^corvane-' | sort -u | tr '\n' ' ')
# The mirrors of this machine's Debian release, as its apt has them.
sources=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Identifier: Packages' |
  awk -v s="$suite" '$2 == s || index($2, s "-") == 1' | sort -u)
mirror=$(awk -v s="$suite" '$2 == s { print $1; exit }' <<<"$sources")
[ -n "$mirror" ] || { echo "install_test: this machine's apt has no $suite mirror" >&2; exit 1; }

# enter ROOT OVERLAY NETWORK COMMAND...: COMMAND chrooted in ROOT in
# namespaces of its own. OVERLAY=1: ROOT is only read, the command's
# changes go to a tmpfs. NETWORK=0: a network namespace of its own, with
# no interface up. /dev holds the few devices a program needs, /dev/shm,
# /tmp and /run are fresh; the host's apt archives are shared.
enter() {
  local flags=(--mount --pid --ipc --fork --kill-child --propagation private)
  [ "$3" = 1 ] || flags+=(--net)
  mkdir -p "$cache/mnt"
  # unshare itself ignores SIGTERM; SIGKILL ends it, and its child (the
  # namespace's first process, and so everything in it) with it.
  local pid rc=0
  unshare "${flags[@]}" bash -euo pipefail -c '
    base=$1 overlay=$2 mnt=$3 archives=$4 debs=$5 tests=$6
    shift 6
    root=$base
    if [ "$overlay" = 1 ]; then
      mount -t tmpfs -o size=4g,mode=700 tmpfs "$mnt"
      mkdir "$mnt/upper" "$mnt/work" "$mnt/root"
      mount -t overlay overlay -o "lowerdir=$base,upperdir=$mnt/upper,workdir=$mnt/work" "$mnt/root"
      root=$mnt/root
    fi
    mount -t proc proc "$root/proc"
    mount -t tmpfs -o mode=755,size=1m tmpfs "$root/dev"
    for node in null zero full random urandom tty; do
      : >"$root/dev/$node"
      mount --bind "/dev/$node" "$root/dev/$node"
    done
    ln -s /proc/self/fd "$root/dev/fd"
    ln -s /proc/self/fd/0 "$root/dev/stdin"
    ln -s /proc/self/fd/1 "$root/dev/stdout"
    ln -s /proc/self/fd/2 "$root/dev/stderr"
    mkdir "$root/dev/shm" "$root/dev/pts"
    mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
    mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
    ln -s pts/ptmx "$root/dev/ptmx"
    for dir in tmp run; do
      mount -t tmpfs -o mode=1777 tmpfs "$root/$dir"
    done
    chmod 755 "$root/run"
    mount --bind "$archives" "$root/var/cache/apt/archives"
    if [ -n "$debs" ]; then
      mkdir -p "$root/run/test/debs" "$root/run/test/tests"
      mount --bind -o ro "$debs" "$root/run/test/debs"
      mount --bind -o ro "$tests" "$root/run/test/tests"
    fi
    exec chroot "$root" "$@"
  ' enter "$1" "$2" "$cache/mnt" "$archives" "${debs_mount:-}" "$tests" "${@:4}" &
  pid=$!
  trap 'kill -KILL $pid 2>/dev/null; exit 143' TERM INT HUP
  wait "$pid" || rc=$?
  trap - TERM INT HUP
  return "$rc"
}

# make_root DIR: the clean root, debootstrapped and completed by apt.
make_root() {
  local dir=$1
  debootstrap --variant=minbase --cache-dir="$archives" "$suite" "$dir" "$mirror" >"$dir.log" 2>&1 ||
    { tail -20 "$dir.log" >&2; return 1; }
  awk '{ print "deb " $1 " " $2 " " $3 }' <<<"$sources" >"$dir/etc/apt/sources.list"
  # Nothing installed into the root starts a service.
  printf '#!/bin/sh\nexit 101\n' >"$dir/usr/sbin/policy-rc.d"
  chmod 755 "$dir/usr/sbin/policy-rc.d"
  cp /etc/resolv.conf "$dir/etc/resolv.conf"
  # shellcheck disable=SC2086 # the list is split on purpose
  enter "$dir" 0 1 env DEBIAN_FRONTEND=noninteractive sh -ec '
    apt-get -q -o APT::Sandbox::User=root update
    apt-get -q -y -o APT::Sandbox::User=root install --no-install-recommends "$@"
  ' make_root "${test_packages[@]}" $depends >>"$dir.log" 2>&1 ||
    { tail -20 "$dir.log" >&2; return 1; }
}

# The root for this package list, this machine's mirrors and this recipe.
key=$( (echo "$suite $sources"; echo "${test_packages[*]} $depends"; declare -f make_root) |
  sha256sum | cut -c1-16)
base=$cache/$suite-$key
mkdir -p "$cache"
exec {lock}>"$cache/lock"
# Made under an exclusive lock, used under a shared one: a run that makes
# a root for another package list removes this one only once no run uses it.
flock "$lock"
if [ ! -d "$base" ]; then
  started=$SECONDS
  echo "Making the clean $suite root (packages: ${test_packages[*]} $depends)"
  rm -rf "$base.new" "$base.new.log"
  make_root "$base.new"
  mv "$base.new" "$base"
  rm -f "$base.new.log"
  # Roots of other package lists are not used again.
  find "$cache" -mindepth 1 -maxdepth 1 -name "$suite-*" ! -name "$suite-$key" -exec rm -rf {} +
  echo "Root made in $((SECONDS - started)) s: $base"
fi
flock -s "$lock"

started=$SECONDS
debs_mount=$debs enter "$base" 1 0 env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 /run/test/tests/package/in_root.py /run/test/debs
echo "Test in the clean root: $((SECONDS - started)) s"
