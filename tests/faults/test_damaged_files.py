"""The installation's files damaged or missing: the console starts (or
refuses with its exit code), says what is wrong, and damages nothing."""
import os
import sqlite3
import subprocess
import time
import unittest

from faultkit import FaultCase, Console, SmtpServer, free_port, give_to, read, second_user, wait_for

GARBAGE = bytes((i * 151 + 7) % 256 for i in range(4096))


def mounted_tmpfs(case, where, size):
    """A small file system at where, for the full-disk cases (root only)."""
    if os.geteuid() != 0:
        case.skipTest("mounting a small file system needs root")
    os.makedirs(where, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0755" % size, "tmpfs", where], check=True)
    case.addCleanup(subprocess.run, ["umount", "-l", where])


def fill(directory):
    """Writes a file until the file system holding directory is full."""
    # Unbuffered: a buffered file would fail once more when it is closed.
    with open(os.path.join(directory, "filler"), "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError:
            pass


class DamagedFiles(FaultCase):
    def runs_normally(self, console):
        """Window up, server started and stopped, clean exit."""
        console.window()
        self.assertTrue(console.server_pid(), "no server started: %s" % console.stderr())
        time.sleep(1.5)   # the probe reports once a second
        self.assertResponsive(console)
        self.assertEqual(console.close(), 0, console.stderr())
        self.assertEqual(self.simulators(), [])

    def test_configuration_of_garbage_bytes(self):
        conf = self.path("etc", "tw.conf")
        with open(conf, "wb") as f:
            f.write(GARBAGE)
        self.runs_normally(Console(self))
        self.assertEqual(read(conf, "rb"), GARBAGE, "the damaged configuration was changed")
        # Defaults apply (the log is where the default says) and each bad
        # line is named.
        self.assertRegex(self.log(), r"\[config\] TWReadConfiguration: \S*tw.conf line 1: ")
        self.note("garbage tw.conf: defaults used, bad lines logged, file untouched")

    def test_configuration_not_readable(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to create the ordinary user")
        user = second_user()
        conf = self.path("etc", "tw.conf")
        self.set_config("server", "port", "9555")
        give_to(user, self.tmp)
        os.chmod(conf, 0)
        before = read(conf, "rb")
        self.runs_normally(Console(self, as_user=user))
        self.assertEqual(os.stat(conf).st_mode & 0o777, 0)
        self.assertEqual(read(conf, "rb"), before)
        self.assertRegex(self.log(), r"Cannot read \S*tw.conf")
        self.note("unreadable tw.conf: defaults used, the refusal logged, file untouched")

    def test_configuration_not_a_regular_file(self):
        # A FIFO would block the reader until someone writes to it, which
        # nobody does.
        conf = self.path("etc", "tw.conf")
        for kind, make, why in (("fifo", os.mkfifo, "it is not a regular file"),
                                ("folder", os.mkdir, "it is a folder, not a regular file")):
            with self.subTest(kind):
                os.remove(conf)   # the file, then the FIFO
                make(conf)
                started = time.monotonic()
                console = Console(self)
                console.window()
                shown = time.monotonic() - started
                self.runs_normally(console)
                self.assertRegex(self.log(), r"Cannot read \S*tw.conf: " + why)
                admin = subprocess.run([self.path("bin", "twadmin"), "--install", self.inst, "user", "list"],
                                       capture_output=True, text=True, timeout=30)
                self.assertEqual(admin.returncode, 1, admin.stderr)
                self.assertIn(why, admin.stderr)
                self.note("tw.conf a %s: window up after %.1f s with the defaults, twadmin refuses it" % (kind, shown))

    def test_settings_store_truncated_or_garbage(self):
        self.runs_normally(Console(self))
        (name,) = os.listdir(self.config_home)
        settings = os.path.join(self.config_home, name)
        good = read(settings, "rb")
        for damage, data in (("truncated", good[:len(good) // 2]), ("garbage", GARBAGE)):
            with self.subTest(damage):
                with open(settings, "wb") as f:
                    f.write(data)
                self.runs_normally(Console(self))
                # The clean exit wrote a readable store again.
                self.assertIn(b"[ServerManager]", read(settings, "rb"))
        self.note("truncated and garbage settings: defaults, store rewritten at exit")

    def lock_database_for_20_s(self):
        """A peer holds the database's write lock for 20 s from now."""
        holder = subprocess.Popen(["/usr/bin/python3", "-c", (
            "import sqlite3, sys, time\n"
            "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
            "c.execute('BEGIN EXCLUSIVE')\n"
            "print('locked', flush=True)\n"
            "time.sleep(20)\n"
            "c.execute('COMMIT')\n"), self.path("db", "server.db")], stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline().strip(), "locked")

    def test_database_locked_for_20_s_at_start_up(self):
        self.lock_database_for_20_s()
        started = time.monotonic()
        console = Console(self)
        console.window(timeout=60)
        waited = time.monotonic() - started
        self.assertGreater(waited, 15, "the console did not wait for the database")
        self.runs_normally(console)
        self.note("window up %.1f s after start with the database locked for 20 s" % waited)

    def test_mail_spool_made_after_a_locked_start_up(self):
        """A database without the mail spool yet (made by a peer), locked
        at start-up: the spool is made once the lock is gone, and a crash
        notice of that run arrives."""
        smtp = SmtpServer(self, "accept", free_port())
        self.mail_setup(smtp.port)
        db = sqlite3.connect(self.path("db", "server.db"))
        db.execute("DROP TABLE mail_spool")
        db.commit()
        db.close()
        self.lock_database_for_20_s()
        self.scenario["KXSIM_CRASH_AFTER_MS"] = "500"
        console = Console(self)
        console.window(timeout=60)
        self.assertTrue(wait_for(lambda: self.log_count("Unexpected image server shutdown") >= 1, 15), self.log())
        self.assertTrue(wait_for(lambda: smtp.messages(), 20), "no crash notice arrived: %s" % self.log())
        self.assertEqual(console.close(), 0)
        self.assertResponsive(console)   # its last report, written at the exit
        self.note("spool made after the 20 s lock, crash notice delivered")

    def test_database_on_a_full_disk(self):
        # The database must lie in the installation's own folders: the
        # small disk is mounted over db/, which then holds no database yet.
        disk = self.path("db")
        mounted_tmpfs(self, disk, "2m")
        db = os.path.join(disk, "server.db")
        fill(disk)
        console = Console(self)
        # The start-up box, then exit code 12.
        box = wait_for(lambda: self.display.find("^ServerManager$", console.pid), 60, 0.1)
        self.assertTrue(box, "no start-up box with the disk full")
        self.display.keys(box, "Return")
        self.assertEqual(console.wait(20), 12)
        # Room again: the same file works, nothing of it was lost.
        os.unlink(os.path.join(disk, "filler"))
        self.runs_normally(Console(self))
        self.assertEqual(sqlite3.connect(db).execute("PRAGMA integrity_check").fetchone()[0], "ok")
        self.note("full disk: exit 12 with the box, database sound afterwards")

    def test_lock_folder_missing_or_not_writable(self):
        lock = self.path("lock")
        for case in ("missing", "not writable"):
            with self.subTest(case):
                if case == "missing":
                    os.rmdir(lock)
                else:
                    os.makedirs(lock)
                    os.chmod(lock, 0o555)
                    if os.geteuid() == 0:
                        # Root writes anyway; a read-only bind shows the fault.
                        subprocess.run(["mount", "--bind", "-o", "ro", lock, lock], check=True)
                        subprocess.run(["mount", "-o", "remount,bind,ro", lock], check=True)
                        self.addCleanup(subprocess.run, ["umount", "-l", lock])
                console = Console(self)
                console.window()
                time.sleep(1)
                # No lock file: the console keeps its hands off the server.
                self.assertIsNone(console.server_pid(0))
                self.assertResponsive(console)
                self.assertEqual(console.close(), 0)
        self.note("lock/ missing and read-only: foreign-server look, no server started, clean exit")

    def test_images_folder_missing(self):
        images = self.path("lib", "images")
        for name in os.listdir(images):
            os.unlink(os.path.join(images, name))
        os.rmdir(images)
        self.runs_normally(Console(self))
        self.note("lib/images missing: window without logo, server started")

    def test_log_folder_full(self):
        log = self.path("log")
        mounted_tmpfs(self, log, "64k")
        self.scenario.update(KXSIM_RECORD=os.path.join(self.tmp, "commands.log"), KXSIM_SPEED_MS="50")
        fill(log)
        console = Console(self)
        console.window()
        server = console.server_pid()
        self.assertTrue(server)
        time.sleep(3)   # 60 heartbeats that cannot be written
        self.assertIsNone(console.proc.poll())
        self.assertResponsive(console)
        self.assertEqual(console.close(), 0)
        said = [l for l in console.stderr().splitlines() if "RAdev log" in l]
        self.assertEqual(len(said), 1, said)
        self.assertIn("cannot write", said[0])
        self.note("log folder full: running on, one line on standard error: %s" % said[0])


if __name__ == "__main__":
    unittest.main()
