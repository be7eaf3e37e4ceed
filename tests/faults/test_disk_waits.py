"""The window never waits for a disk: not for the database while another
process holds its write lock during a crash (the notice still goes out
afterwards), not for a log slower than a flooding server, not for a log
rotated at the smallest size (the server is slowed instead, and no line
is lost), and not for a log whose device stalls across a crash and the
restart after it."""
import os
import re
import signal
import subprocess
import time
import unittest

from faultkit import SANITIZED, FaultCase, Console, SmtpServer, PYTHON, alive, free_port, read, wait_for

# Holds the database's write lock for a while, as twadmin's longest
# transaction would; says "locked" once it has it.
HOLD_LOCK = """
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], timeout=30, isolation_level=None)
db.execute("BEGIN IMMEDIATE")
print("locked", flush=True)
time.sleep(float(sys.argv[2]))
db.execute("COMMIT")
"""

# A disk of a few MB/s for the log: the freeze probe makes each write to
# the file take as long as it would there.
DISK_RATE = 3e6
# A window that waited for the stalled disk would be late by seconds; the
# sanitizer's build on a loaded machine is late by up to some 150 ms
# without any wait.
STALL_FREEZE_MS = 500 if SANITIZED else 100

FLOOD_BYTES = 12 * 1000 * 1000


def flood_text_bytes(text):
    """Bytes of flood text in a log: every stdout line but the simulator's
    own "kxsim: " lines (a flood line read in two pieces is two lines)."""
    total = 0
    for line in text.splitlines():
        i = line.find("[external task] stdout: ")
        if i >= 0 and not line.startswith("kxsim: ", i + 24):
            total += len(line) - i - 24
    return total


def expected_flood_text(flood_bytes):
    return flood_bytes - flood_bytes // 80   # 80-byte lines, LF not logged


class DiskWaits(FaultCase):
    def test_database_write_locked_by_another_process_during_a_crash(self):
        port = free_port()
        self.mail_setup(port)
        smtp = SmtpServer(self, "accept", port)
        self.scenario["KXSIM_CRASH_AFTER_MS"] = "3000"
        console = Console(self)
        console.window()
        holder = subprocess.Popen([PYTHON, "-c", HOLD_LOCK, self.path("db", "server.db"), "10"],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline().strip(), "locked")
        self.assertTrue(wait_for(lambda: self.log_count("Unexpected image server shutdown") >= 1, 15))
        self.assertIsNone(holder.poll(), "the lock was released before the crash")
        self.assertEqual(smtp.messages(), [], "a notice was sent through the locked database")
        holder.wait(20)
        self.assertTrue(wait_for(lambda: smtp.messages(), 30), "the notice never arrived")
        late = self.assertResponsive(console, STALL_FREEZE_MS)
        self.note("database write-locked for 10 s across a crash: window late at most %d ms, notice "
                  "delivered after" % late)

    def counted_output(self):
        """Bytes of server output the console's status file counts as logged."""
        m = re.search(r"^servermanager_server_output_bytes_total (\d+)",
                      read(self.path("log", "servermanager.prom")), re.M)
        return int(m.group(1)) if m else 0

    def flood_and_measure(self, logged, seconds, env=None):
        """Floods the log until logged() says all of it arrived; returns
        the console (env added to its environment) and the window's p99
        and worst lateness meanwhile."""
        self.scenario["KXSIM_FLOOD_BYTES"] = str(FLOOD_BYTES)
        console = Console(self, env=env)
        console.window()
        self.assertTrue(wait_for(lambda: logged() >= expected_flood_text(FLOOD_BYTES), seconds, 0.5),
                        "the flood did not reach the log: %d of %d bytes" % (logged(), expected_flood_text(FLOOD_BYTES)))
        p99, late = console.p99_late_ms(), console.max_late_ms()
        self.assertLessEqual(p99, 50, read(console.report))
        self.assertLess(late, 1000, read(console.report))
        return console, p99, late

    def test_log_on_a_device_slower_than_the_flood(self):
        self.set_config("log", "file", "log/slow.log")
        slow = self.path("log", "slow.log")
        started = time.monotonic()
        # Counted once the log took it: at most the log's queue is left to
        # drain after that.
        console, p99, late = self.flood_and_measure(
            self.counted_output, 180, env={"TW_SLOW_WRITE_PATH": "/log/slow.log", "TW_SLOW_WRITE_RATE": str(DISK_RATE)})
        taken = time.monotonic() - started
        self.assertEqual(console.close(), 0)
        written = time.monotonic() - started
        text = read(slow)
        self.assertEqual(flood_text_bytes(text), expected_flood_text(FLOOD_BYTES))
        # The disk was as slow as meant: the file could not be written sooner.
        self.assertGreaterEqual(written, 0.95 * len(text.encode()) / DISK_RATE, "the log was not slowed")
        self.note("log on a %.0f MB/s device, %d MB flood (%.1f MB of log): taken in %.0f s, written in %.0f s, "
                  "window late p99 %d ms, at most %d ms; every line logged"
                  % (DISK_RATE / 1e6, FLOOD_BYTES // 10**6, len(text.encode()) / 1e6, taken, written, p99, late))

    def test_log_device_stalled_15_s_across_a_crash_and_a_restart(self):
        """The device stalls while a flood fills the log's queue, so the
        reader's logger waits for the disk; the server is killed and
        restarted 1 s later, all within the stall."""
        stall_s = 15
        self.set_config("log", "file", "log/stall.log")
        self.set_config("server", "restart_delay_s", "1")
        self.scenario["KXSIM_FLOOD_BYTES"] = str(FLOOD_BYTES)
        stall = os.path.join(self.tmp, "stall")
        open(stall, "w").close()
        stalled_at = time.monotonic()
        console = Console(self, env={"TW_SLOW_WRITE_PATH": "/log/stall.log", "TW_STALL_WRITE_FILE": stall})
        console.window()
        first = console.server_pid()
        self.assertTrue(first, console.stderr())
        time.sleep(2)   # the flood fills the pipes and the log's queue meanwhile
        os.kill(first, signal.SIGKILL)
        second = wait_for(lambda: next((p for p in [console.server_pid(1)] if p and p != first), None), 10)
        restarted = time.monotonic() - stalled_at
        self.assertTrue(second, "no restart while the log stalled")
        self.assertLess(restarted, stall_s, "the restart waited for the log")
        self.assertFalse(alive(first))
        time.sleep(max(0, stall_s - (time.monotonic() - stalled_at)))
        os.remove(stall)
        log = lambda: read(self.path("log", "stall.log"))
        self.assertTrue(wait_for(lambda: "restarting it in 1 seconds" in log() and
                                 log().count("kxsim: initialisation complete") >= 2, 60), log()[-2000:])
        late = self.assertResponsive(console, STALL_FREEZE_MS)
        self.assertEqual(console.close(), 0)
        self.note("log device stalled %d s across a crash and a restart (%.1f s into the stall): window late "
                  "at most %d ms" % (stall_s, restarted, late))

    def test_smallest_rotation_during_a_flood(self):
        self.set_config("log", "max_size", "4096")
        self.set_config("log", "backups", "100")
        console, p99, late = self.flood_and_measure(self.counted_output, 180)
        self.assertEqual(console.close(), 0)
        # Only the newest 101 files are kept; each holds whole lines within
        # the limit.
        names = [n for n in os.listdir(self.path("log")) if n.startswith("server.log")]
        self.assertEqual(len(names), 101, names)
        for name in names:
            data = read(self.path("log", name), "rb")
            self.assertLessEqual(len(data), 4096, name)
            self.assertTrue(data.endswith(b"\n"), name)
        self.note("log rotated every 4096 bytes with 100 backups, %d MB flood: window late p99 %d ms, at "
                  "most %d ms; every line counted into the log" % (FLOOD_BYTES // 10**6, p99, late))


if __name__ == "__main__":
    unittest.main()
