"""Another local user tries to take the server away: by locking a lock file,
by leaving lock files or a quit event of their own before the console
starts, and two consoles started at the same moment. kxtest is the other
user; the console runs as root, the operator here."""
import os
import signal
import stat
import subprocess
import time
import unittest

from faultkit import QUIT_EVENT, FaultCase, Console, alive, as_user_argv, children, run_as, wait_for

LOCK_FILES = ("kxserver.lock", "servermanager.lock")
CRASH_LOG = "Unexpected image server shutdown"
QUIT_EVENT_REFUSED = "The image server's quit event cannot be used safely: "
INITIALISED = "stdout: kxsim: initialisation complete"

# Opens a file read-only and takes an exclusive lock on it, as anyone may
# do with a file they can read: flock needs no more.
LOCK_READ_ONLY = (
    "import fcntl, os, sys\n"
    "try:\n"
    "    fd = os.open(sys.argv[1], os.O_RDONLY)\n"
    "    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
    "except OSError as e:\n"
    "    sys.exit('refused: ' + e.strerror)\n"
    "print('locked')\n")

# Keeps a file open read-only (locked, with "lock"), says "ready", and at
# each line read tries to lock that descriptor.
HOLD_OPEN = (
    "import fcntl, os, sys\n"
    "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
    "if sys.argv[2] == 'lock':\n"
    "    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
    "print('ready', flush=True)\n"
    "for _ in sys.stdin:\n"
    "    try:\n"
    "        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
    "        print('locked', flush=True)\n"
    "    except OSError as e:\n"
    "        print('refused: ' + e.strerror, flush=True)\n")

# Makes the quit event before any console: a semaphore of the given mode
# (no umask), or an empty file.
MAKE_QUIT_EVENT = (
    "import ctypes, os, sys\n"
    "os.umask(0)\n"
    "mode = int(sys.argv[2], 8)\n"
    "if sys.argv[1] == 'empty':\n"
    "    os.close(os.open('" + QUIT_EVENT + "', os.O_CREAT | os.O_EXCL | os.O_WRONLY, mode))\n"
    "    sys.exit(0)\n"
    "rt = ctypes.CDLL('libc.so.6', use_errno=True)\n"
    "rt.sem_open.restype = ctypes.c_void_p\n"
    "rt.sem_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_uint, ctypes.c_uint]\n"
    "if rt.sem_open(b'/KXSERVER_QUIT_EVENT', os.O_CREAT | os.O_EXCL, mode, 0) in (None, ctypes.c_void_p(-1).value):\n"
    "    sys.exit(os.strerror(ctypes.get_errno()))\n")

# Signals it, as its maker can at any time.
POST_QUIT_EVENT = (
    "import ctypes, os, sys\n"
    "rt = ctypes.CDLL('libc.so.6', use_errno=True)\n"
    "rt.sem_open.restype = ctypes.c_void_p\n"
    "sem = rt.sem_open(b'/KXSERVER_QUIT_EVENT', 0)\n"
    "if sem in (None, ctypes.c_void_p(-1).value):\n"
    "    sys.exit(os.strerror(ctypes.get_errno()))\n"
    "rt.sem_post(ctypes.c_void_p(sem))\n")


def mode_and_owner(path):
    st = os.lstat(path)
    return stat.S_IMODE(st.st_mode), st.st_uid


def holds(pid, name):
    """pid has a file of that name open."""
    fd_dir = "/proc/%d/fd" % pid
    try:
        return any(os.readlink(os.path.join(fd_dir, fd)).endswith("/" + name) for fd in os.listdir(fd_dir))
    except OSError:
        return False


class OtherUsers(FaultCase):
    def setUp(self):
        super().setUp()
        self.user = self.second_user_or_skip()
        # Installed 0750, the folder alone keeps others out; opened to them
        # here, so that what is shown is the files' own protection.
        os.chmod(self.path("lock"), 0o755)

    def lock(self, name):
        return self.path("lock", name)

    def lock_as_other_user(self, name):
        return run_as(self.user, "/usr/bin/python3", "-c", LOCK_READ_ONLY, self.lock(name))

    def stop_and_start(self, console):
        """The Start/Stop button twice: the stop handled as asked for, the
        new server up."""
        console.press("Tab", "space")
        self.assertTrue(console.no_server(10), "the server did not stop")
        before = self.log_count(INITIALISED)
        console.press("Tab", "space")
        self.assertTrue(console.server_pid(), "no new server")
        self.assertTrue(wait_for(lambda: self.log_count(INITIALISED) > before, 10))

    def test_second_user_cannot_open_the_lock_files(self):
        console = Console(self)
        console.window()
        self.assertTrue(console.server_pid())
        # The folder is open to them; the refusal is the files' own.
        self.assertEqual(run_as(self.user, "ls", self.path("lock")).returncode, 0)
        for name in LOCK_FILES:
            with self.subTest(name):
                self.assertEqual(mode_and_owner(self.lock(name)), (0o660, 0))
                attempt = self.lock_as_other_user(name)
                self.assertEqual(attempt.stderr.strip(), "refused: Permission denied", attempt.stdout)
        # Nothing of it reached the server: a stop and a new start work.
        self.stop_and_start(console)
        self.assertEqual(self.log_count(CRASH_LOG), 0)
        self.assertEqual(console.close(), 0)
        self.assertEqual(self.simulators(), [])
        self.note("read-only open of both lock files by kxtest: Permission denied; stop and start work")

    def hold_as_other_user(self, name, lock):
        """kxtest opens the lock file read-only (and locks it when lock is
        true) and keeps it open; its hold() tries to lock that descriptor
        then."""
        holder = subprocess.Popen(as_user_argv(self.user, ["/usr/bin/python3", "-c", HOLD_OPEN, self.lock(name),
                                                           "lock" if lock else "open"]),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        for end in (holder.stdin.close, holder.stdout.close, holder.wait, holder.kill):
            self.addCleanup(end)
        self.assertEqual(holder.stdout.readline().strip(), "ready")

        def hold():
            holder.stdin.write("\n")
            holder.stdin.flush()
            return holder.stdout.readline().strip()
        holder.hold = hold
        return holder

    def test_lock_files_left_loose_are_mended_and_foreign_ones_refused(self):
        outside = "belongs to a user outside the installation's group"
        cases = [
            # name, owner, mode before, kxtest's descriptor before the
            # console starts (none, open, locked), why it is refused (None:
            # replaced by a file of the console's, and the console controls)
            ("kxserver.lock", 0, 0o644, "open", None),
            ("servermanager.lock", 0, 0o666, "open", None),
            # Loose is loose, whoever's it is: nobody holds it, so it goes.
            ("servermanager.lock", self.user, 0o644, None, None),
            ("kxserver.lock", self.user, 0o600, None, outside),
            ("servermanager.lock", self.user, 0o660, None, outside),
            # Loose but held: it cannot go while kxtest holds it.
            ("kxserver.lock", 0, 0o666, "locked", "is open to other users"),
            ("servermanager.lock", 0, 0o644, "locked", "is open to other users"),
        ]
        for name, owner, mode, theirs, refused in cases:
            with self.subTest(name=name, owner=owner, mode=oct(mode), kxtest=theirs):
                self.kill_all()   # what a failed round left
                for n in LOCK_FILES:
                    if os.path.exists(self.lock(n)):
                        os.unlink(self.lock(n))
                path = self.lock(name)
                os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o600))
                os.chmod(path, mode)
                os.chown(path, owner, owner)
                before = os.stat(path).st_ino
                # Loose, anyone could open it, and keep the descriptor.
                holder = self.hold_as_other_user(name, theirs == "locked") if theirs else None
                log_before = self.log()
                console = Console(self)
                console.window()
                if refused is None:
                    self.assertTrue(console.server_pid(), console.stderr())
                    self.assertEqual(mode_and_owner(path), (0o660, 0))
                    self.assertEqual(self.lock_as_other_user(name).stderr.strip(), "refused: Permission denied")
                    if holder:
                        # A new file, not the old one chmod-ed: the descriptor
                        # kxtest kept locks nothing the console or server holds.
                        self.assertNotEqual(os.stat(path).st_ino, before, "the loose file was kept")
                        self.assertTrue(wait_for(lambda: holds(console.pid, name) or any(
                            holds(p, name) for p in children(console.pid)), 10), "nobody holds the new file")
                        self.assertEqual(holder.hold(), "locked", "kxtest's old descriptor shares the lock")
                        self.assertTrue(console.server_pid(), "the server ended: %s" % self.log()[len(log_before):])
                else:
                    time.sleep(1)
                    self.assertIsNone(console.server_pid(0), "a server started beside a lock file others can take")
                    self.assertEqual(mode_and_owner(path), (mode, owner), "the refused file was changed")
                    self.assertEqual(os.stat(path).st_ino, before, "the refused file was replaced")
                    line = ("The lock file lock/%s %s, so another user could take it; "
                            "this window neither starts nor stops the server" % (name, refused))
                    self.assertEqual(self.log()[len(log_before):].count(line), 1, self.log()[len(log_before):])
                self.assertEqual(console.close(), 0)
                self.assertEqual(self.simulators(), [])
                if holder:
                    holder.kill()
                    holder.wait()
        self.note("loose lock files (root's 0644 and 0666, kxtest's 0644) replaced by 0660 files while kxtest "
                  "kept a descriptor; kxtest's 0600 and 0660 files and loose ones it held refused with one "
                  "log line, left as they were")

    def test_quit_event_made_beforehand_by_another_user(self):
        theirs = "belongs to another user (uid %d)" % self.user
        cases = [
            # who makes what, its mode, the reason named
            (self.user, "semaphore", 0o666, theirs),
            (self.user, "semaphore", 0o600, theirs),
            (self.user, "empty", 0o644, theirs),
            # The operator's own, but open to others: they can signal it.
            (0, "semaphore", 0o666, "can be opened by other users (mode 0666)"),
        ]
        for owner, kind, mode, reason in cases:
            with self.subTest(owner=owner, kind=kind, mode=oct(mode)):
                self.kill_all()   # what a failed round left
                if os.path.lexists(QUIT_EVENT):
                    os.unlink(QUIT_EVENT)
                make = ["/usr/bin/python3", "-c", MAKE_QUIT_EVENT, kind, "%o" % mode]
                made = run_as(owner, *make)
                self.assertEqual(made.returncode, 0, made.stderr)
                log_before = len(self.log())
                console = Console(self)
                console.window()
                server = console.server_pid()
                self.assertTrue(server, "no server: %s" % self.log()[log_before:])
                said = QUIT_EVENT_REFUSED + QUIT_EVENT + " " + reason
                self.assertTrue(wait_for(lambda: said in self.log()[log_before:], 10), self.log()[log_before:])
                # Shown to the operator in a box of its own.
                box = wait_for(lambda: self.display.find("^RAdev - Server Manager$", console.pid), 10, 0.1)
                self.assertTrue(box, "no box for the refused quit event")
                self.display.keys(box, "Return")
                if kind == "semaphore":
                    posted = run_as(self.user, "/usr/bin/python3", "-c", POST_QUIT_EVENT)
                    self.assertEqual(posted.returncode, 0, posted.stderr)
                time.sleep(0.5)   # the simulator looks at its stop signals every 50 ms
                self.assertTrue(alive(server), "the server ended: %s" % self.log()[log_before:])
                self.stop_and_start(console)
                self.assertEqual(console.close(), 0)
                self.assertEqual(self.simulators(), [])
                log = self.log()[log_before:]
                self.assertEqual(log.count(QUIT_EVENT_REFUSED), 1, "said more than once: %s" % log)
                self.assertEqual(log.count(CRASH_LOG), 0, "a stop was taken for a crash: %s" % log)
                # Both servers refused the event too and stopped on SIGTERM.
                self.assertEqual(log.count("cannot use the quit event: " + QUIT_EVENT + " " + reason), 2, log)
                self.assertEqual(log.count("kxsim: stopping on SIGTERM"), 2, log)
                self.assertEqual(mode_and_owner(QUIT_EVENT), (mode, owner), "the file was changed")
        self.note("kxtest's 0666 and 0600 semaphores, their empty file, the operator's own 0666 one: named "
                  "once in a box, used by neither console nor simulator; stop, start and close by SIGTERM; "
                  "no crash notice")

    def test_two_consoles_started_together_100_times(self):
        pairs = 100
        self.scenario["KXSIM_SPEED_MS"] = "0"
        won = [0, 0]
        started = time.monotonic()
        for n in range(1, pairs + 1):
            both = [Console(self), Console(self)]
            # Once both windows are up, both consoles have decided: the
            # server is started, if at all, before the window shows.
            for c in both:
                c.window()
            controlling = [c for c in both if children(c.pid)]
            self.assertEqual(len(controlling), 1, "pair %d: %d consoles started a server" % (n, len(controlling)))
            (console,) = controlling
            server = console.server_pid()
            self.assertTrue(server, "pair %d: the server ended: %s" % (n, self.log()))
            won[both.index(console)] += 1
            self.assertTrue(holds(console.pid, "servermanager.lock"))
            self.assertFalse(holds(server, "servermanager.lock"), "the server inherited the console lock")
            self.assertEqual(self.starts(), n, "pair %d: a second start" % n)
            self.assertEqual(self.log_count(CRASH_LOG), 0, "pair %d: %s" % (n, self.log()))
            for c in both:
                os.kill(c.pid, signal.SIGKILL)
                c.proc.wait()
            os.kill(server, signal.SIGKILL)
            self.assertTrue(wait_for(lambda: not alive(server), 5))
        elapsed = time.monotonic() - started
        time.sleep(0.5)
        self.assertEqual(self.starts(), pairs)
        self.assertEqual(self.log_count(CRASH_LOG), 0)
        for name in LOCK_FILES:
            self.assertEqual(mode_and_owner(self.lock(name)), (0o660, 0))
        self.note("%d pairs in %.0f s: exactly one console controlled the server each time (first %d, second %d)"
                  % (pairs, elapsed, won[0], won[1]))


if __name__ == "__main__":
    unittest.main()
