#!/usr/bin/env bash
# boot_systemd.sh CGROUP WORK BUILD_DIR UNIT POSTINST
#
# Boots systemd as PID 1 of pid, mount, cgroup, network, IPC and UTS
# namespaces of its own, on an overlay of this machine's root whose writes
# go to a tmpfs on WORK (an empty folder). In it: BUILD_DIR installed in
# /opt/corvane as the package lays it out, UNIT in /lib/systemd/system,
# POSTINST run as dpkg runs it on configure. Nothing
# it does reaches the host's files, network or kernel settings:
#   - CGROUP (an empty cgroup2 folder the caller made) becomes the root of
#     the namespace's cgroups, so systemd moves and creates nothing outside;
#   - /sys and /proc/sys are read-only, /dev holds a few device nodes, and
#     the capabilities that reach the whole machine (modules, clock, raw
#     I/O, reboot, device nodes) are out of the bounding set;
#   - only the units that the service needs run: the boot target asks for
#     sysinit.target alone, and what would mount or load kernel facilities
#     is masked.
# Its output is the namespace's console. The caller ends it by
# `systemctl poweroff` inside, or by killing this process: --kill-child
# takes the namespace's PID 1, and so everything in it, with it.
set -euo pipefail
cgroup=$1 work=$2 build=$3 unit=$4 postinst=$5

echo $$ >"$cgroup/cgroup.procs"
# shellcheck disable=SC2016 # the inner shell expands them
exec unshare --cgroup --mount --pid --ipc --net --uts --fork --kill-child --propagation private \
  bash -euo pipefail -c '
  mnt=$1 build=$2 unit=$3 postinst=$4
  mount -t tmpfs -o size=1g,mode=700 tmpfs "$mnt"
  mkdir "$mnt/upper" "$mnt/work" "$mnt/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$mnt/upper,workdir=$mnt/work" "$mnt/root"
  root=$mnt/root

  mount -t proc proc "$root/proc"
  mount --bind "$root/proc/sys" "$root/proc/sys"
  mount -o remount,bind,ro "$root/proc/sys"
  mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys"
  mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 "$root/sys/fs/cgroup"
  mount -t tmpfs -o mode=755,size=1m tmpfs "$root/dev"
  for node in null zero full random urandom tty; do
    : >"$root/dev/$node"
    mount --bind "/dev/$node" "$root/dev/$node"
  done
  # The console is a file, so that systemd writes its status there and the
  # namespace reads no terminal of the host.
  : >"$root/dev/console"
  ln -s /proc/self/fd "$root/dev/fd"
  mkdir "$root/dev/shm" "$root/dev/pts"
  mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
  ln -s pts/ptmx "$root/dev/ptmx"
  mount -t tmpfs -o mode=755 tmpfs "$root/run"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"

  units=$root/etc/systemd/system
  for masked in sys-fs-fuse-connections.mount sys-kernel-config.mount sys-kernel-debug.mount \
      sys-kernel-tracing.mount dev-hugepages.mount modprobe@.service systemd-modules-load.service \
      systemd-sysctl.service systemd-udevd.service systemd-remount-fs.service systemd-journal-flush.service \
      systemd-binfmt.service proc-sys-fs-binfmt_misc.automount systemd-random-seed.service \
      kmod-static-nodes.service systemd-timesyncd.service systemd-pstore.service systemd-repart.service; do
    ln -sf /dev/null "$units/$masked"
  done
  printf "[Unit]\nDescription=Boot for the service test\nRequires=sysinit.target\nAfter=sysinit.target\n" \
    >"$units/tw-test.target"

  # The installation as the package lays it out (postinst makes the data
  # folders), the unit where it ships.
  rm -rf "$root/opt/corvane" "$root/lib/systemd/system/corvane-server.service" "$units"/corvane-server.service*
  DESTDIR=$root cmake --install "$build" --prefix /opt/corvane >/dev/null
  DESTDIR=$root cmake --install "$build" --prefix /opt/corvane --component simulator >/dev/null
  for folder in etc lock log db; do
    rmdir "$root/opt/corvane/$folder"
  done
  install -m644 "$unit" "$root/lib/systemd/system/corvane-server.service"
  chroot "$root" sh -s configure <"$postinst"

  exec chroot "$root" env -i container=tw-test PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    setpriv --bounding-set=-sys_module,-sys_rawio,-sys_time,-sys_boot,-mknod,-syslog,-wake_alarm,-block_suspend,-mac_admin,-mac_override,-sys_pacct,-linux_immutable,-bpf,-perfmon \
    /lib/systemd/systemd --unit=tw-test.target --log-target=console
' boot "$work" "$build" "$unit" "$postinst"
