"""serverd as a service runs it: its own system user (kxservice, in the
installation's group kxteam), no display, an installation shared as the
package lays it out. The server is killed (restarted, a notice spooled),
the socket is used by a member (kxmember) and refused to an outsider
(kxtest), a second supervisor finds the locks held, and SIGTERM ends it
with the server stopped."""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import shutil
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "control"))
from test_control_socket import MEMBER, OUTSIDER, TEAM, ensure_group, ensure_user, peer_argv  # noqa: E402

BUILD_DIR = os.environ.get("TW_BUILD_DIR", "")
MAKE_INSTALLATION = os.environ.get("TW_MAKE_INSTALLATION", "")
SERVICE_USER = "kxservice"
SANITIZED = os.environ.get("TW_SANITIZE") == "ON"
CRASH_LOG = "Unexpected image server shutdown restarting it in 1 seconds"


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(0.05)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def share_installation(inst, team):
    """The package's layout: the data folders the group's, etc/ its to
    read, the shared files root:team 0660 as the postinst makes them."""
    for folder, mode in (("etc", 0o2750), ("log", 0o2770), ("lock", 0o3770), ("db", 0o3770)):
        os.chown(os.path.join(inst, folder), 0, team)
        os.chmod(os.path.join(inst, folder), mode)
    shared = ("db/server.db", "log/server.log", "log/servermanager.prom", "lock/kxserver.lock",
              "lock/servermanager.lock")
    for name, mode in [("etc/tw.conf", 0o640)] + [(name, 0o660) for name in shared]:
        path = os.path.join(inst, name)
        open(path, "a").close()
        os.chown(path, 0, team)
        os.chmod(path, mode)


def serverd_as_service(inst):
    """serverd as the service's user, with an empty environment but the
    simulator's pace: no display, no home."""
    return subprocess.Popen(["setpriv", "--reuid=" + SERVICE_USER, "--regid=" + SERVICE_USER, "--init-groups",
                             "env", "-i", "KXSIM_STEP_MS=0", "KXSIM_SPEED_MS=0", os.path.join(inst, "bin", "serverd")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def children(pid):
    return [int(p) for p in read("/proc/%d/task/%d/children" % (pid, pid)).split()]


@unittest.skipUnless(os.geteuid() == 0, "the service's user and the peers are made as root")
class Supervisor(unittest.TestCase):
    def setUp(self):
        self.team = ensure_group(TEAM)
        ensure_user(MEMBER, [TEAM])
        ensure_user(OUTSIDER)
        self.service_uid = ensure_user(SERVICE_USER, [TEAM])
        self.tmp = tempfile.mkdtemp(prefix="tw-service-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        os.chmod(self.tmp, 0o755)
        self.inst = os.path.join(self.tmp, "inst")
        subprocess.run(["bash", MAKE_INSTALLATION, BUILD_DIR, self.inst], check=True)
        self.twadmin("mail", "set", "--server", "127.0.0.1:9", "--sender", "service@example.org")
        self.twadmin("user", "add", "ops", "--email", "ops@example.org", "--notify", "1")
        self.set_config("server", "restart_delay_s", "1")
        self.share()
        self.procs = []
        self.addCleanup(self.kill_all)

    def path(self, *parts):
        return os.path.join(self.inst, *parts)

    def twadmin(self, *args):
        subprocess.run([self.path("bin", "twadmin"), "--install", self.inst, *args], check=True,
                       capture_output=True)

    def set_config(self, section, key, value):
        conf = self.path("etc", "tw.conf")
        text, n = re.subn(r"(?ms)(^\[%s\].*?^%s = )[^\n]*" % (section, key), r"\g<1>" + value, read(conf))
        self.assertEqual(n, 1)
        with open(conf, "w") as f:
            f.write(text)

    def share(self):
        share_installation(self.inst, self.team)

    def serverd(self):
        p = serverd_as_service(self.inst)
        self.procs.append(p)
        return p

    def kill_all(self):
        for p in self.procs:
            for pid in [p.pid] + children(p.pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            p.communicate()

    def twadmin_as(self, user, *args):
        return subprocess.run(["setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups",
                               self.path("bin", "twadmin"), "--install", self.inst, *args],
                              capture_output=True, text=True, timeout=120)

    def server_pid(self, serverd, other_than=None):
        pids = [c for c in children(serverd.pid) if c != other_than]
        return pids[0] if pids else None

    def ask(self, user, *lines):
        done = subprocess.run(peer_argv(user, "ask", self.path("lock", "servermanager.sock"), *lines),
                              capture_output=True, text=True, timeout=60)
        return json.loads(done.stdout.splitlines()[-1])

    def metric(self, name):
        m = re.search(r"^servermanager_%s (\S+)$" % name, read(self.path("log", "servermanager.prom")), re.M)
        return float(m.group(1)) if m else None

    def test_supervisor_as_a_service(self):
        serverd = self.serverd()
        first = wait_for(lambda: self.server_pid(serverd), 20)
        self.assertTrue(first, "no server started: %s" % read(self.path("log", "server.log"))[-2000:])
        with open("/proc/%d/status" % first) as f:
            self.assertRegex(f.read(), r"\nUid:\t%d\t" % self.service_uid, "the server runs as another user")
        self.assertTrue(wait_for(lambda: self.metric("server_up") == 1, 10))
        state = self.ask(MEMBER, "state")["answers"][0]
        self.assertRegex(state, r"^state state=Started running=1 pid=%d " % first)

        # Killed: restarted after the delay, with a crash notice.
        os.kill(first, signal.SIGKILL)
        second = wait_for(lambda: self.server_pid(serverd, other_than=first), 10)
        self.assertTrue(second, "not restarted")
        self.assertEqual(read(self.path("log", "server.log")).count(CRASH_LOG), 1)
        self.assertTrue(wait_for(lambda: self.metric("mail_spooled_total") == 1, 10), "no notice spooled")
        self.assertTrue(wait_for(lambda: self.metric("server_unexpected_exits_total") == 1, 5))

        # twadmin as a member and as an outsider, with systemctl's codes.
        refused = "twadmin: Permission denied: only members of the group kxteam may administer %s\n" % self.inst
        cases = [
            # who, command, exit code, standard output, standard error
            (MEMBER, "stop", 0, "stop: stopped\n", ""),
            (MEMBER, "stop", 3, "", "twadmin: stop: the server is not running\n"),
            (OUTSIDER, "start", 1, "", refused),
            (MEMBER, "start", 0, r"start: running, pid \d+\n", ""),
            (MEMBER, "restart", 0, r"restart: running, pid \d+\n", ""),
            (OUTSIDER, "stop", 1, "", refused),
            ("root", "start", 0, "start: already running\n", ""),
        ]
        for user, command, code, out, err in cases:
            with self.subTest(user=user, command=command):
                before = self.server_pid(serverd)
                done = self.twadmin_as(user, command)
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertRegex(done.stdout, "^%s$" % out)
                self.assertEqual(done.stderr, err)
                now = self.server_pid(serverd)
                if user == OUTSIDER:
                    self.assertEqual(now, before, "an outsider's command changed the server")
                elif out.startswith(("start: running", "restart")):
                    self.assertEqual(int(done.stdout.split()[-1]), now)
                    self.assertNotEqual(now, before)
        third = self.server_pid(serverd)
        self.assertIn(" running=1 pid=%d " % third, self.ask(MEMBER, "state")["answers"][0])
        self.assertEqual(self.ask(OUTSIDER, "state"), {"error": "Permission denied"})
        log = read(self.path("log", "server.log"))
        self.assertRegex(log, r"Control socket: restart by kxmember \(uid \d+, pid \d+\)")

        # The locks are a console's: a second supervisor starts nothing.
        second_serverd = self.serverd()
        _, err = second_serverd.communicate(timeout=30)
        self.assertEqual(second_serverd.returncode, 1, err)
        self.assertIn("Another console or supervisor holds this installation's server", err)
        self.assertEqual(self.server_pid(serverd), third)

        # SIGTERM: the server stopped as Quit's "Yes" does, exit 0.
        os.kill(serverd.pid, signal.SIGTERM)
        _, err = serverd.communicate(timeout=40)
        self.assertEqual(serverd.returncode, 0, err)
        self.assertFalse(os.path.exists("/proc/%d" % third) and "zombie" not in read("/proc/%d/status" % third),
                         "the server outlived the supervisor")
        self.assertIn("Asked to end (signal 15): stopping the image server", err)   # the journal's copy
        log = read(self.path("log", "server.log"))
        self.assertIn("Server supervisor: Supervisor ended: the image server is stopped", log)
        self.assertIn("kxsim: stopping on", log)
        self.assertFalse(os.path.exists(self.path("lock", "servermanager.sock")))
        self.assertEqual(log.count(CRASH_LOG), 1, "the stop was taken for a crash")
        done = self.twadmin_as(MEMBER, "start")
        self.assertEqual((done.returncode, done.stderr),
                         (4, "twadmin: no supervisor runs the server of %s (serverd)\n" % self.inst))

    def peer_process(self, user, *args):
        p = subprocess.Popen(peer_argv(user, *args), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(p.wait, 30)
        self.addCleanup(p.stdout.close)
        self.addCleanup(lambda: p.stdin.closed or p.stdin.close())
        return p

    def test_hostile_peers_neither_block_nor_reach_the_supervisor(self):
        serverd = self.serverd()
        warm = wait_for(lambda: self.server_pid(serverd), 20)
        self.assertTrue(warm)
        # Once through what is measured below, so that the figures compare
        # like with like: a crash, its notice, a restart.
        os.kill(warm, signal.SIGKILL)
        self.assertTrue(wait_for(lambda: self.server_pid(serverd, other_than=warm), 10))
        self.assertEqual(self.twadmin_as(MEMBER, "restart").returncode, 0)
        first = self.server_pid(serverd)
        sock = self.path("lock", "servermanager.sock")
        # Loosened, so that the outsider meets the peer check itself.
        os.chmod(self.path("lock"), 0o3777)
        os.chmod(sock, 0o666)
        fds = len(os.listdir("/proc/%d/fd" % serverd.pid))
        rss = int(re.search(r"VmRSS:\s+(\d+)", read("/proc/%d/status" % serverd.pid)).group(1))

        slow = self.peer_process(MEMBER, "watch", sock, "slow")   # watches, never reads
        self.assertEqual(json.loads(slow.stdout.readline()), {"watching": True})
        flood = self.peer_process(OUTSIDER, "many", sock, "10000")
        seen = json.loads(flood.stdout.readline())
        self.assertEqual(seen["silent"], 0, seen)   # every one refused or ended, none served
        garbage = subprocess.run(peer_argv(OUTSIDER, "raw", sock), input=b"restart\n" + bytes(range(256)) * 64,
                                 capture_output=True, timeout=60)
        self.assertEqual(json.loads(garbage.stdout.decode().splitlines()[-1]),
                         {"ended": True, "answers": ["error not permitted"]})

        # Meanwhile the supervisor serves a member and supervises: a crash
        # is restarted, a member's restart is carried out.
        started = time.monotonic()
        self.assertIn(" running=1 pid=%d " % first, self.ask(MEMBER, "state")["answers"][0])
        answer_s = time.monotonic() - started
        self.assertLess(answer_s, 5, "the supervisor was held up by the flood")
        os.kill(first, signal.SIGKILL)
        second = wait_for(lambda: self.server_pid(serverd, other_than=first), 10)
        self.assertTrue(second, "not restarted during the flood")
        done = self.twadmin_as(MEMBER, "restart")
        self.assertEqual(done.returncode, 0, done.stderr)
        third = int(done.stdout.split()[-1])
        self.assertEqual(self.server_pid(serverd), third)

        flood.stdin.close()
        flood.wait(30)
        # The slow watcher was served all along (at the server's pace it
        # would take minutes to reach the unread bound); it ends now.
        self.assertIsNone(slow.poll())
        slow.kill()
        slow.wait(30)
        log = read(self.path("log", "server.log"))
        self.assertEqual(log.count("Control socket: restart by kxtest"), 0, "an outsider's command was taken")
        self.assertTrue(wait_for(lambda: len(os.listdir("/proc/%d/fd" % serverd.pid)) <= fds, 15),
                        "descriptors left open: %s" % os.listdir("/proc/%d/fd" % serverd.pid))
        grown = int(re.search(r"VmRSS:\s+(\d+)", read("/proc/%d/status" % serverd.pid)).group(1)) - rss
        if not SANITIZED:   # freed memory waits in the sanitizer's quarantine; its leak check is the exit's
            self.assertLess(grown, 4096)
        print("FIGURE supervisor under 10,000 outsider connections, garbage and a slow watcher: a member's state "
              "answered in %.0f ms, RSS %+d KiB" % (answer_s * 1000, grown))
        self.assertEqual(self.server_pid(serverd), third)
        os.kill(serverd.pid, signal.SIGTERM)
        _, err = serverd.communicate(timeout=40)
        self.assertEqual(serverd.returncode, 0, err)


if __name__ == "__main__":
    unittest.main()
