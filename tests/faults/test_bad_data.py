"""Entries an admin or a crafted database brings: names full of markup, a
row id beyond 32 bits, a user record that claims millions of users. The
window stays responsive, every other record stays readable, and decoding
takes memory in proportion to what is stored; a second user can bring none
of it, since the database is not theirs to write."""
import json
import os
import sqlite3
import subprocess
import time
import unittest

from faultkit import SANITIZED, FaultCase, Console, SmtpServer, free_port, read, run_as, second_user, wait_for

NESTED = "<table><tr><td>" * 16
TYPE_OEMINFO = 40
TYPE_USER = 80
SKIPPED_ROW = "its id does not fit 32 bits"
TOO_LARGE = "record would take more memory than its size allows"
RESTART_LOG = "Unexpected image server shutdown"
# 10 million users of six bytes each (no name, no address, no codes): 60 MB
# on disk, 48 bytes and more each once decoded.
CRAFTED_USERS = 10 * 1000 * 1000


def crafted_user_record():
    count = CRAFTED_USERS.to_bytes(4, "little")
    return bytes([TYPE_USER, 0, 1, 0]) + count + bytes(6 * CRAFTED_USERS)


def peak_kb(pid):
    return int(next(line.split()[1] for line in read("/proc/%d/status" % pid).splitlines()
                    if line.startswith("VmHWM:")))


class BadData(FaultCase):
    def database(self):
        return sqlite3.connect(self.path("db", "server.db"))

    def window_image(self, window):
        """The window's pixels as X has them."""
        return subprocess.run(["xwd", "-silent", "-id", window], env=dict(os.environ, DISPLAY=self.display.name),
                              capture_output=True).stdout

    def test_names_with_markup_keep_the_window_responsive(self):
        for n in range(10):
            self.twadmin("inputs", "add", NESTED + "scanner %d" % n, "1.%d" % n)
        console = Console(self)
        console.window()
        self.assertTrue(console.server_pid())
        console.press("alt+f", "Down", "Down", "Down", "Return")   # File > About
        dialog = wait_for(lambda: self.display.find("^Corvane Information$", console.pid), 10, 0.1)
        self.assertTrue(dialog, "the information dialog did not open")
        time.sleep(0.5)
        collapsed = self.window_image(dialog)
        self.display.keys(dialog, "space")                         # More/Less Info
        # The panel is shown once the dialog has drawn it, which it does
        # only after the table is laid out.
        self.assertTrue(wait_for(lambda: self.window_image(dialog) != collapsed, 20, 0.2),
                        "the details panel did not open")
        time.sleep(0.5)
        late = self.assertResponsive(console)
        self.display.keys(dialog, "Escape")
        self.assertTrue(wait_for(lambda: not self.display.find("^Corvane Information$", console.pid), 10))
        self.assertEqual(console.close(), 0)
        self.note("10 inputs named with 16 nested tables, details expanded: window late %d ms" % late)

    def test_row_id_beyond_32_bits_takes_no_other_record(self):
        smtp = SmtpServer(self, "accept", free_port())
        self.mail_setup(smtp.port)
        with self.database() as db:
            payload, = db.execute("SELECT payload FROM db_files WHERE type = ?", (TYPE_USER,)).fetchone()
            db.execute("INSERT INTO db_files (fileId, type, fileRef, name, version, payload)"
                       " VALUES (?, ?, 1, 'by hand', 1, ?)", (2 ** 32 + 1, TYPE_USER, payload))
        db.close()
        self.assertEqual(self.twadmin("user", "list"), "ops\tops@example.org\t1\n")
        self.assertIn("server: 127.0.0.1:%d" % smtp.port, self.twadmin("mail", "show"))

        self.scenario["KXSIM_CRASH_AFTER_MS"] = "300"
        console = Console(self)
        console.window()        # titled by the product: the identity stored at start-up is read
        self.assertTrue(wait_for(lambda: smtp.messages(), 30), "no crash notice")
        self.assertEqual(console.close(), 0)
        self.assertIn(SKIPPED_ROW, self.log())
        self.assertEqual(self.twadmin("user", "list"), "ops\tops@example.org\t1\n")
        with self.database() as db:
            ids = [i for i, in db.execute("SELECT fileId FROM db_files WHERE type = ?", (TYPE_OEMINFO,))]
        db.close()
        self.assertTrue(ids and max(ids) < 2 ** 31, "the product identity went to id %s" % ids)
        self.note("user list, mail show and the title read, crash notice delivered; the row logged as left out")

    def test_crafted_user_record_of_60_mb(self):
        smtp = SmtpServer(self, "accept", free_port())
        self.mail_setup(smtp.port)
        record = crafted_user_record()
        with self.database() as db:
            db.execute("UPDATE db_files SET payload = ? WHERE type = ?", (record, TYPE_USER))
        db.close()
        size_kb = len(record) // 1024
        bound_kb = 3 * size_kb + 32 * 1024

        # Run from a child of our own, whose children's resident peak is
        # twadmin's alone.
        probe = subprocess.run(["/usr/bin/python3", "-c",
                                "import json, resource, subprocess, sys\n"
                                "r = subprocess.run(sys.argv[1:], capture_output=True, text=True)\n"
                                "print(json.dumps([r.returncode, r.stdout, r.stderr,\n"
                                "                  resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss]))\n",
                                self.path("bin", "twadmin"), "--install", self.inst, "user", "list"],
                               capture_output=True, text=True, timeout=120)
        code, out, err, twadmin_peak_kb = json.loads(probe.stdout)
        self.assertNotEqual(code, 0, "the crafted list was printed")
        self.assertIn(TOO_LARGE, err)
        self.assertEqual(out, "")
        # The sanitizer's allocator keeps freed memory and adds its own.
        if not SANITIZED:
            self.assertLess(twadmin_peak_kb, bound_kb, "twadmin user list peaked at %d kB" % twadmin_peak_kb)

        self.scenario["KXSIM_CRASH_AFTER_MS"] = "1000"
        console = Console(self)
        console.window()
        before_kb = peak_kb(console.pid)
        self.assertTrue(wait_for(lambda: self.log_count(RESTART_LOG) == 1, 30), "the crash was not handled")
        self.assertTrue(wait_for(lambda: TOO_LARGE in self.log(), 10), "the refusal was not logged")
        after_kb = peak_kb(console.pid)
        late = self.assertResponsive(console)
        if not SANITIZED:
            self.assertLess(after_kb - before_kb, bound_kb, "the crash took the console from %d to %d kB" %
                            (before_kb, after_kb))
        self.assertEqual(smtp.messages(), [])
        self.assertEqual(console.close(), 0)
        with self.database() as db:
            stored, = db.execute("SELECT payload FROM db_files WHERE type = ?", (TYPE_USER,)).fetchone()
        db.close()
        self.assertEqual(stored, record, "the refused record was changed")
        self.note("%d kB record: twadmin user list refused it, peak %d kB; console peak %d -> %d kB over the "
                  "crash; window late %d ms" % (size_kb, twadmin_peak_kb, before_kb, after_kb, late))

    def test_second_user_cannot_add_rows(self):
        if os.geteuid() != 0:
            self.skipTest("the second user is created as root")
        user = second_user()
        insert = ("import sqlite3, sys\n"
                  "db = sqlite3.connect(sys.argv[1])\n"
                  "db.execute(\"INSERT INTO db_files (fileId, type, fileRef, name, version, payload)"
                  " VALUES (4294967297, 80, 1, 'x', 1, x'50000100')\")\n"
                  "db.commit()\n")
        attempt = run_as(user, "/usr/bin/python3", "-c", insert, self.path("db", "server.db"))
        self.assertNotEqual(attempt.returncode, 0, "the second user wrote to the database")
        self.assertRegex(attempt.stderr, "unable to open database|readonly database|Permission denied")
        with self.database() as db:
            rows, = db.execute("SELECT COUNT(*) FROM db_files WHERE fileId > 2147483647").fetchone()
        db.close()
        self.assertEqual(rows, 0)
        self.assertEqual(os.stat(self.path("db", "server.db")).st_mode & 0o777, 0o640)
        self.note("the second user's insert failed: %s" % attempt.stderr.strip().splitlines()[-1])


if __name__ == "__main__":
    unittest.main()
