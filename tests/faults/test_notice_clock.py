"""Crash notices against a moving wall clock, a full disk and a crash
loop: none is lost for a local reason, none floods the users."""
import os
import re
import signal
import sqlite3
import subprocess
import time
import unittest

from faultkit import FaultCase, Console, SmtpServer, SteppedClock, free_port, read, wait_for
from test_damaged_files import fill, mounted_tmpfs

CRASHED = "Unexpected image server shutdown"
NOTICE_SUBJECT = re.compile(r"^Corvane on .* has crashed$")
DIGEST_SUBJECT = re.compile(r"^Corvane on .*: (\d+) more crash(es)?$")


class NoticeClock(FaultCase):
    def spool(self):
        """(waiting, their tries so far, dropped) in the spool now."""
        db = sqlite3.connect(self.path("db", "server.db"), timeout=10)
        try:
            return db.execute("SELECT COALESCE(SUM(state=0), 0), COALESCE(SUM(CASE WHEN state=0 THEN attempts END), 0),"
                              " COALESCE(SUM(state=2), 0) FROM mail_spool").fetchone()
        finally:
            db.close()

    def tries_go_on(self, within):
        """The waiting notices are tried again within that many seconds."""
        _, before, _ = self.spool()
        self.assertTrue(wait_for(lambda: self.spool()[1] > before, within, 0.2),
                        "no retry within %d s; spool %s" % (within, self.spool()))

    def test_wall_clock_stepped_forward_25_h_and_back_2_h_while_notices_wait(self):
        port = free_port()
        self.mail_setup(port)   # retried after 1 s, at most every 2 s
        self.set_config("server", "restart_delay_s", "3")
        self.scenario["KXSIM_CRASH_AFTER_MS"] = "300"
        clock = SteppedClock(self)
        console = Console(self, env=clock.env)
        console.window()
        self.assertTrue(wait_for(lambda: self.log_count(CRASHED) >= 2, 30), self.log())
        self.tries_go_on(10)
        clock.step("+25h")   # past expire_s on the wall clock
        self.tries_go_on(10)
        time.sleep(3)
        clock.step("-2h")    # the next tries would be 2 h away on the wall clock
        self.tries_go_on(10)
        waiting, tries, dropped = self.spool()
        self.assertEqual(dropped, 0, self.log())
        self.assertNotIn("dropped", self.log())
        smtp = SmtpServer(self, "accept", port)
        self.assertTrue(wait_for(lambda: len(smtp.messages()) >= waiting and self.spool()[0] == 0, 30),
                        "%d of %d waiting notices arrived; spool %s" % (len(smtp.messages()), waiting, self.spool()))
        self.assertEqual(self.spool()[2], 0)
        self.assertEqual(console.close(), 0)
        self.note("wall clock +25 h then -2 h: %d notices waiting (%d tries), none dropped, all delivered"
                  % (waiting, tries))

    def test_uptime_across_wall_clock_steps_of_3_days_forward_and_2_back(self):
        clock = SteppedClock(self)
        console = Console(self, env=clock.env)
        self.assertTrue(console.server_pid())
        prom = self.path("log", "servermanager.prom")

        def uptime():
            m = re.search(r"(?m)^servermanager_server_uptime_seconds (\d+)$", read(prom))
            return int(m.group(1)) if m else None
        self.assertTrue(wait_for(lambda: (uptime() or 0) >= 1, 20), read(prom))
        seen = []
        for offset in ("+3d", "-2d"):
            clock.step(offset)
            time.sleep(2.5)   # the file is written every second
            seen.append(uptime())
        self.assertTrue(2 <= seen[0] < 60 and seen[0] < seen[1] < 60, seen)
        out = subprocess.run([self.path("bin", "twadmin"), "--install", self.inst, "status"],
                             capture_output=True, text=True)
        self.assertRegex(out.stdout, r"up 00:00:\d\d ", out.stdout + out.stderr)
        self.assertEqual(console.close(), 0)
        self.note("uptime after +3 d and -2 d steps of the wall clock: %d s, %d s" % tuple(seen))

    def test_notice_of_a_crash_while_the_database_disk_is_full(self):
        disk = self.path("db")
        mounted_tmpfs(self, disk, "4m")
        smtp = SmtpServer(self, "accept", free_port())
        self.mail_setup(smtp.port)
        console = Console(self)
        server = console.server_pid()
        self.assertTrue(server)
        time.sleep(1)
        fill(disk)
        os.kill(server, signal.SIGKILL)
        self.assertTrue(wait_for(lambda: self.log_count("kept in memory") == 1, 20), self.log())
        time.sleep(3)
        self.assertEqual(smtp.messages(), [])
        self.assertEqual(self.log_count("kept in memory"), 1, "said more than once")
        os.unlink(os.path.join(disk, "filler"))
        self.assertTrue(wait_for(lambda: smtp.messages(), 20), "the notice never arrived; log: %s" % self.log())
        time.sleep(2)
        self.assertEqual(len(smtp.messages()), 1)
        self.assertTrue(NOTICE_SUBJECT.match(smtp.file("1.subject").strip()), smtp.file("1.subject"))
        self.assertNotIn("dropped", self.log())
        self.assertEqual(console.close(), 0)
        self.note("database disk full across a crash: notice held in memory, delivered once space returned")

    def test_crash_loop_of_200_crashes_at_a_delay_of_1_s(self):
        crashes = 200
        smtp = SmtpServer(self, "accept", free_port())
        self.mail_setup(smtp.port)
        self.set_config("server", "restart_delay_s", "1")
        scenario = os.path.join(self.tmp, "kxsim.scenario")
        with open(scenario, "w") as f:
            f.write("KXSIM_CRASH_AFTER_MS=0\n")
        self.scenario["KXSIM_SCENARIO_FILE"] = scenario
        console = Console(self)
        console.window()
        self.assertTrue(wait_for(lambda: self.log_count(CRASHED) >= 10, 60), self.log())
        status = read(self.path("log", "servermanager.prom"))
        self.assertRegex(status, r"(?m)^servermanager_server_crash_loop 1$")
        self.assertTrue(wait_for(lambda: self.log_count(CRASHED) >= crashes, 600, 0.2),
                        "%d crashes" % self.log_count(CRASHED))
        with open(scenario, "w") as f:
            f.write("")   # the next start runs
        started = time.monotonic()
        self.assertTrue(wait_for(lambda: len(smtp.messages()) >= 4, 120), "%d mails" % len(smtp.messages()))
        waited = time.monotonic() - started
        time.sleep(2)
        crashed = self.log_count(CRASHED)
        self.assertGreaterEqual(crashed, crashes)
        mails = sorted((m[:-len(".eml")] for m in smtp.messages()), key=int)
        subjects = [smtp.file(m + ".subject").strip() for m in mails]
        self.assertEqual(len(subjects), 4, subjects)
        self.assertTrue(all(NOTICE_SUBJECT.match(s) for s in subjects[:3]), subjects)
        digest = DIGEST_SUBJECT.match(subjects[3])
        self.assertTrue(digest, subjects)
        self.assertEqual(int(digest.group(1)), crashed - 3)
        body = smtp.file(mails[3] + ".body")
        self.assertIn("%d more times" % (crashed - 3), body)
        self.assertEqual(self.log_count("this one goes into the digest"), crashed - 3)
        self.assertEqual(console.close(), 0)
        self.note("%d crashes at 1 s: 3 notices, one digest of %d, %.0f s after the loop ended"
                  % (crashed, crashed - 3, waited))


if __name__ == "__main__":
    unittest.main()
