"""packaging/corvane-server.service run by systemd itself: systemd boots as
PID 1 of namespaces of its own (boot_systemd.sh), the installation is laid
out and the package's postinst run there, and the README's line enables
and starts the unit.
The server runs as the unit's user; killed, serverd restarts it within the
same unit and spools a crash notice; over the socket in lock/ (which the hardening must leave
writable) a member restarts it and an outsider is refused; `systemctl stop`
ends it cleanly; the poweroff leaves nothing running. Skipped where this machine cannot give
systemd a cgroup tree of its own."""
import ctypes
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from test_supervisor import read, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
BOOT = os.path.join(HERE, "boot_systemd.sh")
UNIT_FILE = os.path.join(ROOT, "packaging", "corvane-server.service")
POSTINST = os.path.join(ROOT, "packaging", "debian", "postinst")
BUILD_DIR = os.environ.get("TW_BUILD_DIR", "")
SYSTEMD = "/lib/systemd/systemd"
UNIT = "corvane-server.service"
SERVICE_USER = "corvane-server"
DIR = "/opt/corvane"
MEMBER, OUTSIDER = "tw-member", "tw-outsider"
CRASH_LOG = "Unexpected image server shutdown restarting it in 1 seconds"
CGROUP_PREFIX = "tw-unit-test-"
STEP_S = 30           # the longest any one step may take
PR_SET_PDEATHSIG = 1


def readme_lines():
    """The command lines of the README's code blocks, comments dropped."""
    text = read(os.path.join(ROOT, "README.md"))
    return [re.sub(r"\s+#.*$", "", line).strip() for body in re.findall(r"^```\n(.*?)^```", text, re.M | re.S)
            for line in body.splitlines()]


def cgroup2_of_this_process():
    """The cgroup2 folder this process is in, or None and why not."""
    mounts = [line.split() for line in read("/proc/self/mountinfo").splitlines()]
    points = [m[4] for m in mounts if m[m.index("-") + 1] == "cgroup2"]
    if not points:
        return None, "no cgroup2 hierarchy is mounted"
    own = [line[3:] for line in read("/proc/self/cgroup").splitlines() if line.startswith("0::")]
    if not own:
        return None, "this process is in no cgroup2 group"
    return os.path.join(points[0], own[0].lstrip("/")), ""


def remove_groups(top):
    for folder, _, _ in sorted(os.walk(top), key=lambda t: -t[0].count("/")):
        os.rmdir(folder)


def remove_stale_cgroups(parent):
    """The empty groups of runs that were killed before their cleanup."""
    for name in os.listdir(parent):
        if name.startswith(CGROUP_PREFIX) and not os.path.exists("/proc/" + name[len(CGROUP_PREFIX):]):
            try:
                remove_groups(os.path.join(parent, name))
            except OSError:
                pass   # still busy: the next run tries again


def die_with_parent():
    """The namespace ends with the test, even one that is killed: unshare
    takes it down when it gets this signal."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def why_not():
    if os.geteuid() != 0:
        return "the namespaces need root"
    for tool in ("unshare", "nsenter", "setpriv", "useradd"):
        if not shutil.which(tool):
            return "%s is not installed" % tool
    if not os.access(SYSTEMD, os.X_OK):
        return "systemd is not installed (%s)" % SYSTEMD
    parent, reason = cgroup2_of_this_process()
    if not parent:
        return reason
    if not os.access(os.path.join(parent, "cgroup.procs"), os.W_OK):
        return "the cgroup2 folder %s is not writable: systemd cannot have a cgroup tree of its own" % parent
    return ""


@unittest.skipIf(why_not(), why_not())
class UnitUnderSystemd(unittest.TestCase):
    def setUp(self):
        parent, _ = cgroup2_of_this_process()
        remove_stale_cgroups(parent)
        self.cgroup = os.path.join(parent, "%s%d" % (CGROUP_PREFIX, os.getpid()))
        try:
            os.mkdir(self.cgroup)
        except OSError as e:
            self.skipTest("no cgroup of its own for systemd (%s): %s" % (self.cgroup, e))
        self.addCleanup(self.remove_cgroup)
        self.work = tempfile.mkdtemp(prefix="tw-unit-systemd-")
        self.addCleanup(os.rmdir, self.work)
        self.console = tempfile.TemporaryFile(mode="w+")
        self.addCleanup(self.console.close)
        self.boot = subprocess.Popen(["bash", BOOT, self.cgroup, self.work, BUILD_DIR, UNIT_FILE, POSTINST],
                                     stdout=self.console, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        self.addCleanup(self.end_namespace)
        self.init = wait_for(self.namespace_init, STEP_S)
        self.assertTrue(self.init, "systemd did not start: %s" % self.boot_output())
        state = wait_for(self.system_state, STEP_S)
        self.assertEqual(state, "running", self.inside("systemctl", "--failed", "--no-pager").stdout)

    # The namespace from outside.

    def namespace_init(self):
        """The host's pid of the namespace's PID 1, once that is systemd."""
        if self.boot.poll() is not None:
            self.fail("the boot ended with %d: %s" % (self.boot.returncode, self.boot_output()))
        pids = read("/proc/%d/task/%d/children" % (self.boot.pid, self.boot.pid)).split()
        if pids and read("/proc/%s/comm" % pids[0]).strip() == "systemd":
            return int(pids[0])
        return None

    def system_state(self):
        """systemd's state once it has one: until its bus is up systemctl
        prints nothing, and until it has made /run/systemd/system it says
        "offline" for a manager that is still booting."""
        state = self.inside("systemctl", "is-system-running", "--wait").stdout.strip()
        return state if state not in ("", "offline") else None

    def boot_output(self):
        self.console.seek(0)
        return self.console.read()[-3000:]

    def inside(self, *argv, timeout=STEP_S):
        return subprocess.run(["nsenter", "--target", str(self.init), "--all", "--root", "--wd", *argv],
                              capture_output=True, text=True, timeout=timeout)

    def cgroup_pids(self, group=""):
        """The host's pids of the processes in a group of the namespace and
        all under it."""
        pids = []
        for top, _, _ in os.walk(os.path.join(self.cgroup, group.lstrip("/"))):
            pids += [int(p) for p in read(os.path.join(top, "cgroup.procs")).split()]
        return pids

    def end_namespace(self):
        # The namespace's PID 1 first, so that unshare reaps it and ends.
        if self.boot.poll() is None and getattr(self, "init", None):
            os.kill(self.init, signal.SIGKILL)
            try:
                self.boot.wait(timeout=STEP_S)
            except subprocess.TimeoutExpired:
                pass
        if self.boot.poll() is None:
            self.boot.kill()
        self.boot.wait(timeout=STEP_S)

    def remove_cgroup(self):
        # Removable once empty, as cgroup.events tells: cgroup.procs no
        # longer lists a process that is still exiting.
        events = os.path.join(self.cgroup, "cgroup.events")
        self.assertTrue(wait_for(lambda: "populated 0" in read(events), STEP_S),
                        "left running: %s" % self.cgroup_pids())
        remove_groups(self.cgroup)

    # The unit.

    def show(self, prop):
        return self.inside("systemctl", "show", "--value", "--property", prop, UNIT).stdout.strip()

    def unit_processes(self):
        """{host pid: (name, "uid:gid")} of what runs in the unit."""
        procs = {}
        for pid in self.cgroup_pids(self.show("ControlGroup")):
            ids = re.search(r"^Uid:\t(\d+).*\nGid:\t(\d+)", read("/proc/%d/status" % pid), re.M)
            procs[pid] = (read("/proc/%d/comm" % pid).strip(), "%s:%s" % ids.groups() if ids else None)
        return procs

    def server_pid(self, other_than=None):
        servers = [pid for pid, (name, _) in self.unit_processes().items() if name == "kxserver.exe"
                   and pid != other_than]
        return servers[0] if len(servers) == 1 else None

    def journal(self):
        return self.inside("journalctl", "--no-pager", "--output", "cat", "--unit", UNIT).stdout

    def status_file(self):
        return self.inside("cat", DIR + "/log/servermanager.prom").stdout

    def server_log(self):
        return self.inside("cat", DIR + "/log/server.log").stdout

    def twadmin_as(self, user, command):
        return self.inside("setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups",
                           DIR + "/bin/twadmin", command, timeout=60)

    def test_the_unit_under_systemd(self):
        # The admin's part: an operator and an outsider, a short restart
        # delay, a user for crash notices (the mail server is not there:
        # the notice waits in the spool).
        admin = [DIR + "/bin/twadmin", "--install", DIR]
        for argv in (["useradd", "--no-create-home", "--user-group", "--groups", "corvane", MEMBER],
                     ["useradd", "--no-create-home", "--user-group", OUTSIDER],
                     admin + ["mail", "set", "--server", "127.0.0.1:9", "--sender", "service@example.org"],
                     admin + ["user", "add", "ops", "--email", "ops@example.org", "--notify", "1"],
                     ["sed", "-i", r"/^\[server\]/,/^\[/s/^restart_delay_s = .*/restart_delay_s = 1/",
                      DIR + "/etc/tw.conf"]):
            done = self.inside(*argv)
            self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("restart_delay_s = 1", self.inside("cat", DIR + "/etc/tw.conf").stdout)
        self.assertEqual(self.inside("systemctl", "is-enabled", UNIT).stdout.strip(), "disabled")
        service_ids = "%s:%s" % (self.inside("id", "-u", SERVICE_USER).stdout.strip(),
                                 self.inside("getent", "group", "corvane").stdout.split(":")[2])

        (enable,) = [line for line in readme_lines() if line.startswith("systemctl enable")]
        done = self.inside("bash", "-c", enable)
        self.assertEqual(done.returncode, 0, done.stderr + self.journal())
        self.assertEqual(self.inside("systemctl", "is-enabled", UNIT).stdout.strip(), "enabled")
        first = wait_for(self.server_pid, STEP_S)
        self.assertTrue(first, "no server started: %s" % self.journal()[-2000:])
        procs = self.unit_processes()
        self.assertEqual(sorted(name for name, _ in procs.values()), ["kxserver.exe", "serverd"], procs)
        self.assertEqual({ids for _, ids in procs.values()}, {service_ids},
                         "not all of it runs as the unit's user and group")
        serverd = self.show("MainPID")

        # Killed: serverd restarts it; systemd has nothing to do.
        os.kill(first, signal.SIGKILL)
        second = wait_for(lambda: self.server_pid(other_than=first), STEP_S)
        self.assertTrue(second, "not restarted: %s" % self.journal()[-2000:])
        self.assertEqual((self.show("MainPID"), self.show("NRestarts"), self.show("ActiveState")),
                         (serverd, "0", "active"))
        self.assertTrue(wait_for(lambda: CRASH_LOG in self.journal(), 5), "the crash is not in the journal")
        self.assertEqual(self.server_log().count(CRASH_LOG), 1)
        spooled = r"(?m)^servermanager_mail_spooled_total 1$"
        self.assertTrue(wait_for(lambda: re.search(spooled, self.status_file()), STEP_S),
                        "no crash notice spooled: %s" % self.status_file())

        # The socket in lock/ under the unit's hardening: members only.
        cases = [
            # who, exit code, standard output or error
            (MEMBER, 0, r"^restart: running, pid \d+\n$"),
            (OUTSIDER, 1, r"Permission denied: only members of the group corvane"),
        ]
        for user, code, text in cases:
            with self.subTest(user=user):
                before = self.server_pid()
                done = self.twadmin_as(user, "restart")
                self.assertEqual(done.returncode, code, done.stdout + done.stderr)
                self.assertRegex(done.stdout + done.stderr, text)
                now = wait_for(self.server_pid, STEP_S)
                self.assertEqual(now != before, user == MEMBER)
        self.assertRegex(self.server_log(), r"Control socket: restart by %s \(uid \d+, pid \d+\)" % MEMBER)

        # systemctl stop: serverd stops the server as Quit does and ends clean.
        third = self.server_pid()
        done = self.inside("systemctl", "stop", UNIT, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual((self.show("ActiveState"), self.show("Result"), self.show("ExecMainStatus")),
                         ("inactive", "success", "0"))
        self.assertFalse(os.path.exists("/proc/%d" % third), "the server outlived the unit")
        journal = self.journal()
        self.assertIn("Asked to end (signal 15): stopping the image server", journal)
        self.assertIn("Supervisor ended: the image server is stopped", journal)
        self.assertIn("kxsim: stopping on", self.server_log())
        self.assertEqual(self.server_log().count(CRASH_LOG), 1, "the stop was taken for a crash")

        # The poweroff ends the namespace; nothing of it is left.
        self.inside("systemctl", "poweroff")
        self.assertEqual(self.boot.wait(timeout=STEP_S), 0, self.boot_output())
        self.assertEqual(self.cgroup_pids(), [])


if __name__ == "__main__":
    unittest.main()
