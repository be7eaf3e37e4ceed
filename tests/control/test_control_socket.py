"""The control socket against peers of other users: kxtest outside the
installation's group, kxmember in it (group kxteam). The socket runs in
control_host, a stand-in owner that answers every command at once and
measures how late its event loop runs."""
import grp
import json
import os
import pwd
import re
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

HOST = os.environ.get("TW_CONTROL_HOST", "")
PEER = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "control_peer.py")).read()
TEAM, MEMBER, OUTSIDER = "kxteam", "kxmember", "kxtest"
SOCKET = "lock/servermanager.sock"
# An event loop that misses its 10 ms tick by this much was blocked.
BLOCKED_MS = 1000


def note(text):
    """A measured figure, for the ctest log."""
    print("FIGURE %s" % text, flush=True)


def ensure_user(name, groups=()):
    try:
        pwd.getpwnam(name)
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "--user-group"] +
                       (["--groups", ",".join(groups)] if groups else []) + [name], check=True)
    for g in groups:
        if name not in grp.getgrnam(g).gr_mem:
            subprocess.run(["usermod", "--append", "--groups", g, name], check=True)
    return pwd.getpwnam(name).pw_uid


def ensure_group(name):
    try:
        grp.getgrnam(name)
    except KeyError:
        subprocess.run(["groupadd", "--system", name], check=True)
    return grp.getgrnam(name).gr_gid


def peer_argv(user, *args):
    """The peer as user, with the groups /etc/group gives it."""
    return ["setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups",
            "/usr/bin/python3", "-c", PEER, *args]


@unittest.skipUnless(os.geteuid() == 0, "the other users are made as root")
class ControlSocketPeers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.team = ensure_group(TEAM)
        cls.member = ensure_user(MEMBER, [TEAM])
        cls.outsider = ensure_user(OUTSIDER)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tw-control-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.chmod(self.dir, 0o755)
        os.mkdir(self.path("log"), 0o755)
        os.mkdir(self.path("lock"))
        os.chown(self.path("lock"), 0, self.team)
        os.chmod(self.path("lock"), 0o3770)
        self.host = subprocess.Popen([HOST, self.dir, SOCKET], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, env=dict(os.environ, TW_CONTROL_LOG_WINDOW_MS="3000"))
        self.addCleanup(self.end_host)
        self.assertEqual(self.host.stdout.readline().strip(), "listening")
        self.sock = self.path(SOCKET)

    def end_host(self):
        if self.host.poll() is None:
            self.host.stdin.close()
            self.host.wait(10)
        self.host.stdout.close()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def log(self):
        with open(self.path("log", "control.log"), errors="replace") as f:
            return f.read()

    def figures(self):
        self.host.stdin.write("figures\n")
        self.host.stdin.flush()
        return {k: int(v) for k, v in re.findall(r"(\w+)=(-?\d+)", self.host.stdout.readline())}

    def peer(self, user, *args, data=b""):
        done = subprocess.run(peer_argv(user, *args), input=data, capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout.decode().splitlines()[-1])

    def logged(self, text, times):
        """The log has text that often (it is written within 100 ms)."""
        for _ in range(50):
            if self.log().count(text) >= times:
                break
            time.sleep(0.1)
        return self.log().count(text)

    def ask(self, user, *lines):
        seen = self.peer(user, "ask", self.sock, *lines)
        self.assertIn("answers", seen, seen)
        return seen["answers"]

    def test_only_root_and_members_reach_the_controls(self):
        st = os.lstat(self.sock)
        self.assertTrue(stat.S_ISSOCK(st.st_mode))
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o660, 0, self.team))
        self.assertEqual(os.listdir(self.path("lock")), ["servermanager.sock"], "a temporary name was left")

        # The folder and the mode keep the outsider out; loosened, the
        # peer check still does, and says so with the peer's user.
        self.assertEqual(self.peer(OUTSIDER, "ask", self.sock, "start"), {"error": "Permission denied"})
        os.chmod(self.path("lock"), 0o3777)
        os.chmod(self.sock, 0o666)
        self.assertEqual(self.peer(OUTSIDER, "raw", self.sock, data=b"start\nstate\n"),
                         {"ended": True, "answers": ["error not permitted"]})
        self.logged("refused a connection of kxtest", 1)
        self.assertRegex(self.log(), r"refused a connection of kxtest \(uid %d, pid \d+\): not a member of the "
                                     r"installation's group" % self.outsider)

        cases = [
            # who, requests, answers
            (MEMBER, ["state"], ["state server=stopped changes=0"]),
            (MEMBER, ["start", "state"], ["done running", "state server=running changes=1"]),
            (MEMBER, ["stop", "stop"], ["done stopped", "not-running the server is not running"]),
            ("root", ["restart", "watch"], ["done running", "state server=running changes=3"]),
        ]
        for user, requests, answers in cases:
            with self.subTest(user=user, requests=requests):
                self.assertEqual(self.peer(user, "ask", self.sock, *requests), {"answers": answers})
        self.logged("restart by root", 1)
        log = self.log()
        for command, user in (("start", MEMBER), ("stop", MEMBER), ("restart", "root")):
            self.assertRegex(log, r"%s by %s \(uid \d+, pid \d+\)" % (command, user))
        self.assertEqual(log.count(" by kxtest"), 0, "the outsider's request was taken")

    def test_bad_requests_end_the_connection_and_nothing_else(self):
        cases = [
            # what, the bytes, answers before the end, log line
            ("a 1 MB line without LF", b"s" * (1 << 20), ["error line too long"], "a request longer than the limit"),
            ("binary garbage", bytes(range(256)) * 4, ["error not text"] * 4, "too many bad requests"),
            ("unknown words", b"start now\nSTOP\n\nhelp\nstate\n", ["error unknown request"] * 4,
             "too many bad requests"),
            ("NUL in a request", b"sta\0rt\nst\x01op\n\xff\nstate\x7f\n", ["error not text"] * 4,
             "too many bad requests"),
        ]
        rss_before = self.figures()["rss_kb"]
        for what, data, answers, line in cases:
            with self.subTest(what):
                before = self.log().count(line)
                seen = self.peer(MEMBER, "raw", self.sock, data=data)
                self.assertEqual(seen, {"ended": True, "answers": answers})
                self.assertEqual(self.logged(line, before + 1), before + 1)
        self.assertEqual(self.peer(MEMBER, "ask", self.sock, "state"), {"answers": ["state server=stopped changes=0"]})
        figures = self.figures()
        self.assertEqual(figures["clients"], 0)
        self.assertLess(figures["rss_kb"] - rss_before, 2048)
        self.assertLess(figures["late_max_ms"], BLOCKED_MS)

    def flood(self, user, n):
        """user's peer holds n connections; returns what it saw, and ends it."""
        flooder = subprocess.Popen(peer_argv(user, "many", self.sock, str(n)), stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
        self.addCleanup(flooder.wait, 30)
        self.addCleanup(flooder.stdout.close)
        self.addCleanup(lambda: flooder.stdin.closed or flooder.stdin.close())
        seen = json.loads(flooder.stdout.readline())
        return seen, flooder

    def test_10000_connections(self):
        os.chmod(self.path("lock"), 0o3777)
        os.chmod(self.sock, 0o666)
        lines_before = self.log().count("\n")
        # The outsider: each is refused and ended; a member is served
        # meanwhile.
        seen, flooder = self.flood(OUTSIDER, 10000)
        # Each is told, or ended before it could be (the answer is sent
        # without waiting); none is served or kept.
        self.assertEqual(seen["silent"], 0, seen)
        self.assertLessEqual(set(seen["words"]), {"error not permitted"}, seen)
        self.assertEqual(sum(seen["words"].values()) + seen["ended"] + seen["refused"], 10000, seen)
        self.assertEqual(self.ask(MEMBER, "start"), ["done running"])
        flooder.stdin.close()
        flooder.wait(30)
        figures = self.figures()
        self.assertEqual(figures["clients"], 0, figures)
        self.assertLess(figures["late_max_ms"], BLOCKED_MS, figures)
        note("10,000 connections of an outsider: loop at most %d ms late" % figures["late_max_ms"])

        # A member: the first are served, the rest told "busy"; the served
        # ones that stay silent go after the idle time, and the controls
        # are there again.
        rss_before = figures["rss_kb"]
        seen, flooder = self.flood(MEMBER, 10000)
        self.assertEqual((seen["refused"], seen["words"].get("error busy", 0)), (0, 10000 - 64), seen)
        self.assertEqual(seen["silent"] + seen["ended"], 64, seen)
        figures = self.figures()
        self.assertEqual(figures["clients"], 64)
        self.assertLess(figures["rss_kb"] - rss_before, 4096, figures)
        self.assertEqual(self.ask(MEMBER, "state"), ["error busy"])
        answer = None
        for _ in range(30):
            answer = self.ask(MEMBER, "stop")
            if answer != ["error busy"]:
                break
            time.sleep(1)
        self.assertEqual(answer, ["done stopped"], "the idle connections were never ended")
        flooder.stdin.close()
        flooder.wait(30)
        figures = self.figures()
        self.assertLess(figures["late_max_ms"], BLOCKED_MS, figures)
        # Summed, not one line each.
        self.logged(" more connections refused or ended since the last such line (kxmember ", 1)
        log = self.log()
        self.assertLess(log.count("\n") - lines_before, 200)
        note("then 10,000 of a member (64 served, the rest busy): loop at most %d ms late, RSS %+d KiB, "
             "%d log lines for 20,000 connections" % (figures["late_max_ms"], figures["rss_kb"] - rss_before,
                                                      log.count("\n") - lines_before))
        self.assertRegex(log, r"\d+ more connections refused or ended since the last such line \(.*kxtest \d+")

    def test_a_watcher_that_never_reads_is_ended(self):
        watchers = {}
        for kind in ("slow", "all"):
            p = subprocess.Popen(peer_argv(MEMBER, "watch", self.sock, kind), stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
            self.addCleanup(p.wait, 30)
            self.addCleanup(p.stdout.close)
            self.addCleanup(lambda p=p: p.stdin.closed or p.stdin.close())
            self.assertEqual(json.loads(p.stdout.readline()), {"watching": True})
            watchers[kind] = p
        # 2000 events of 1000 bytes, one a millisecond: what the slow one
        # does not read would be held for it (the kernel takes ~200 KB).
        self.host.stdin.write("events 2000\n")
        self.host.stdin.flush()
        self.assertEqual(self.host.stdout.readline().strip(), "sent")
        figures = self.figures()
        self.assertEqual(figures["clients"], 1, "the slow watcher is still served")
        self.assertLess(figures["buffered"], 64 * 1024, "held for the watcher that reads")
        self.assertLess(figures["late_max_ms"], BLOCKED_MS)
        for kind, p in watchers.items():
            p.stdin.close()
        slow = json.loads(watchers["slow"].stdout.readline())
        full = json.loads(watchers["all"].stdout.readline())
        self.assertEqual(slow["ended"], True, slow)
        self.assertLess(slow["bytes"], 2000 * 1000)
        self.assertEqual(full, {"events": 2000})
        self.assertEqual(self.logged("ended the connection of kxmember", 1), 1)
        self.assertIn("it does not read what it is sent", self.log())


if __name__ == "__main__":
    unittest.main()
