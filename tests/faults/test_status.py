"""The console's status file and `twadmin status` through a console's life:
start, crash, automatic restart, stop, the console killed, and a console
in the foreign look; promtool's check of every file; a second user who
may read it but not change it; files that are damaged or not trusted."""
import json
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

from faultkit import (FaultCase, Console, SmtpServer, free_port, read, run_as, second_user,
                      wait_for)

SAMPLE = re.compile(r"^servermanager_(\w+)(\{[^}]*\})? (\S+)$", re.M)
LOGGED_OUTPUT = re.compile(r"^\S+ \S+ INFO \[external task\] std(?:out|err): (.*)$", re.M)
# twadmin status's exit codes.
RUNNING, STOPPED, NO_STATUS, FOREIGN = 0, 3, 4, 5


class StatusFile(FaultCase):
    def status_path(self):
        return self.path("log", "servermanager.prom")

    def metrics(self):
        """name -> value of the file now; state -> 0/1 under "state"."""
        found = {}
        for name, labels, value in SAMPLE.findall(read(self.status_path())):
            if name == "controller_state":
                found.setdefault("state", {})[re.search(r'"(\w+)"', labels).group(1)] = float(value)
            else:
                found[name] = float(value)
        return found

    def when(self, **expected):
        """The metrics once they all hold the expected values (10 s at most)."""
        def match():
            m = self.metrics()
            state = expected.get("state")
            if state and m.get("state", {}).get(state) != 1:
                return None
            return m if all(m.get(k) == v for k, v in expected.items() if k != "state") else None
        found = wait_for(match, 15, 0.1)
        self.assertTrue(found, "never %s; the file: %s" % (expected, read(self.status_path())))
        return found

    def promtool(self):
        check = subprocess.run(["promtool", "check", "metrics"], input=read(self.status_path()),
                               capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def status(self, *args, user=None, code=None):
        argv = [self.path("bin", "twadmin"), "--install", self.inst, "status", *args]
        out = run_as(user, *argv) if user is not None else subprocess.run(argv, capture_output=True, text=True)
        if code is not None:
            self.assertEqual(out.returncode, code, "twadmin status: %s%s" % (out.stdout, out.stderr))
        return out

    def test_file_and_twadmin_status_through_a_console_life(self):
        mail_port = free_port()   # nobody listens yet: the crash notice waits in the spool
        self.mail_setup(mail_port)
        self.scenario["KXSIM_SPEED_MS"] = "100"
        missing = self.status(code=NO_STATUS)
        self.assertIn("no status file", missing.stderr)

        console = Console(self)
        server = console.server_pid()
        self.assertTrue(server)
        m = self.when(server_up=1, server_init_progress=11, state="Started", server_starts_total=1)
        self.assertGreater(m["server_speed"], 0)
        self.assertEqual(oct(os.stat(self.status_path()).st_mode & 0o777), "0o640")
        self.promtool()
        running = self.status(code=RUNNING)
        self.assertRegex(running.stdout, r"running since \S+ \S+, up 00:00:\d\d \(bin/kxserver.exe\)")

        os.kill(server, signal.SIGKILL)
        m = self.when(server_up=0, server_unexpected_exits_total=1, mail_spooled_total=1, mail_spool_depth=1)
        self.assertEqual((m["server_last_unexpected_exit_signal"], m["server_last_unexpected_exit_code"]), (9, -1))
        self.promtool()
        crashed = self.status(code=STOPPED)
        self.assertIn("killed by signal 9", crashed.stdout)
        self.assertIn("1 message waiting", crashed.stdout)

        # The notice goes out once the mail server is there; the restart
        # comes 10 s after the exit.
        SmtpServer(self, "accept", mail_port)
        self.when(mail_delivered_total=1, mail_spool_depth=0)
        m = self.when(server_up=1, server_automatic_restarts_total=1, server_starts_total=2, state="Started",
                      server_init_progress=11)
        self.status(code=RUNNING)

        console.press("Tab", "space")   # Stop
        m = self.when(server_up=0, state="Stopped", server_requested_stops_total=1)
        self.assertEqual(m["server_unexpected_exits_total"], 1)
        self.promtool()
        self.assertIn("not running", self.status(code=STOPPED).stdout)
        # Every line of output the log holds is counted, and its bytes.
        logged = LOGGED_OUTPUT.findall(self.log())
        m = self.when(server_output_lines_total=len(logged))
        self.assertEqual(m["server_output_bytes_total"], sum(len(t.encode()) for t in logged))
        self.assertIn("Server Manager: state Started -> Stopping (stop asked)", self.log())

        # Killed with the server running: the file stays, and is stale.
        console.press("Tab", "space")   # Start
        self.when(server_up=1, server_starts_total=3)
        os.kill(console.pid, signal.SIGKILL)
        console.wait(10)
        stale = self.status(code=NO_STATUS)
        self.assertIn("STALE: the console (pid %d) is no longer running" % console.pid, stale.stdout)
        self.assertEqual(json.loads(self.status("--json", code=NO_STATUS).stdout)["status"], "stale")

        # The server it left runs on; the next console keeps its hands off.
        foreign = Console(self)
        self.when(console_pid=foreign.pid, state="ForeignServer", server_up=0)
        self.promtool()
        self.assertIn("started by another program", self.status(code=FOREIGN).stdout)
        self.assertEqual(json.loads(self.status("--json", code=FOREIGN).stdout)["controller_state"],
                         "ForeignServer")
        self.assertEqual(foreign.close(), 0)
        self.assertIn("no longer running", self.status(code=NO_STATUS).stdout)
        self.note("codes running %d, crashed %d, stopped %d, killed console %d, foreign look %d; promtool clean"
                  % (RUNNING, STOPPED, STOPPED, NO_STATUS, FOREIGN))

    def test_second_user_reads_it_but_cannot_change_it(self):
        user = second_user()
        # The installation's group (here the second user's) may read log/;
        # the set-group-id bit gives the files made there that group.
        log = self.path("log")
        os.chown(log, 0, user)
        os.chmod(log, 0o2750)
        console = Console(self)
        self.assertTrue(console.server_pid())
        self.when(server_up=1, server_init_progress=11)
        self.assertEqual(os.stat(self.status_path()).st_gid, user)
        self.assertIn("running since", self.status(user=user, code=RUNNING).stdout)
        attempt = run_as(user, "/usr/bin/python3", "-c", """
import os, sys
path = sys.argv[1]
for what, act in (("write", lambda: open(path, "a")),
                  ("replace", lambda: open(os.path.join(os.path.dirname(path), ".planted.prom"), "w"))):
    try:
        act()
        print(what, "allowed")
    except PermissionError:
        print(what, "refused")
""", self.status_path())
        self.assertEqual(attempt.stdout.split("\n")[:2], ["write refused", "replace refused"], attempt.stderr)
        self.assertEqual(oct(os.stat(log).st_mode & 0o7777), "0o2750")
        self.assertEqual(console.close(), 0)

    def test_speed_read_out_with_a_unit_gives_its_number(self):
        """A read-out such as "1039 ppm" shows as it is and puts 1039 in the file."""
        self.scenario["KXSIM_RAW"] = "<progress = -1>\\n<speed = 1039 ppm>\\n"
        console = Console(self)
        self.assertTrue(console.server_pid())
        self.assertEqual(self.when(server_speed=1039)["server_speed"], 1039)
        self.promtool()

    def test_staleness_is_judged_by_the_consoles_boot_clock(self):
        """A frozen console's file, its boot clock and its time put by hand:
        on the same boot the boot clock decides (30 s), whatever the file's
        time says; a file without it goes by the file's time."""
        console = Console(self)
        self.assertTrue(console.server_pid())
        self.when(server_up=1)
        path = self.status_path()
        os.kill(console.pid, signal.SIGSTOP)
        self.addCleanup(os.kill, console.pid, signal.SIGCONT)
        time.sleep(0.5)   # a write in flight lands
        text = read(path)
        clock = re.search(r'(?m)^servermanager_console_boot_clock_seconds\{boot_id="([-0-9a-f]+)"\} \S+$', text)
        self.assertTrue(clock, text)
        cases = [
            # name, written (s ago, boot clock), file time (s from now), boot id, exit, reason
            ("300 s old, file time now", 300, 0, clock.group(1), NO_STATUS, r"for 30[01] s"),
            ("300 s old, wall clock set back 1 h", 300, 3600, clock.group(1), NO_STATUS, r"for 30[01] s"),
            ("fresh, wall clock set back 1 h", 2, 3600, clock.group(1), RUNNING, None),
            ("fresh, wall clock set forward 1 h", 2, -3600, clock.group(1), RUNNING, None),
            ("another boot, file 300 s old", 2, -300, "another-boot", NO_STATUS, r"for 30[01] s"),
            ("another boot, file 10 s old", 2, -10, "another-boot", RUNNING, None),
        ]
        for name, ago, offset, boot, code, reason in cases:
            with self.subTest(name):
                line = 'servermanager_console_boot_clock_seconds{boot_id="%s"} %.3f' % (
                    boot, time.clock_gettime(time.CLOCK_BOOTTIME) - ago)
                with open(path, "w") as f:   # the same file: its owner and mode stay
                    f.write(text.replace(clock.group(0), line))
                when = time.time() + offset
                os.utime(path, (when, when))
                out = self.status(code=code)
                if reason:
                    self.assertRegex(out.stdout, r"STALE: the console \(pid %d\) has not written its status %s"
                                     % (console.pid, reason))
                else:
                    self.assertIn("running since", out.stdout)

    def test_damaged_or_untrusted_files_are_refused(self):
        """Files put in place by hand over one a console wrote."""
        user = second_user()
        path = self.status_path()
        good = os.path.join(self.tmp, "good.prom")
        console = Console(self)
        self.assertTrue(console.server_pid())
        self.when(server_up=1)
        self.assertEqual(console.close(), 0)
        shutil.copy(path, good)
        text = read(good)
        cases = [
            ("truncated", text[:len(text) // 2], 0o640, 0, "is damaged"),
            ("garbage", "\x00\x01\x02garbage\n", 0o640, 0, "is damaged: the file holds NUL bytes"),
            ("plain text", "the server is fine\n", 0o640, 0, "is damaged: line 1 is not a metric"),
            ("empty", "", 0o640, 0, "the file is empty"),
            ("writable by others", text, 0o666, 0, "is writable by others (mode 0666)"),
            # Not a member of the installation's group (here root's).
            ("owned by the second user", text, 0o640, user,
             "belongs to kxtest, who is not a member of the installation's group"),
        ]
        for name, content, mode, owner, reason in cases:
            with self.subTest(name):
                os.unlink(path)
                with open(path, "w") as f:
                    f.write(content)
                os.chmod(path, mode)
                os.chown(path, owner, owner)
                out = self.status(code=NO_STATUS)
                self.assertIn(reason, out.stderr)
                self.assertEqual(out.stderr.count("\n"), 1, out.stderr)
                verdict = json.loads(self.status("--json", code=NO_STATUS).stdout)
                self.assertEqual(verdict["status"], "unknown")
                self.assertIn(reason, verdict["reason"])


if __name__ == "__main__":
    unittest.main()
