"""What every fault case needs: a fresh installation, the installed console
under Xvfb with the freeze probe loaded, the simulator's scenario, a real
SMTP server, and samples of the console's memory, files and threads.

The build directory comes from TW_BUILD_DIR, the probe from TW_FREEZE_PROBE.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import xdisplay  # noqa: E402

BUILD_DIR = os.environ.get("TW_BUILD_DIR", "")
PROBE = os.environ.get("TW_FREEZE_PROBE", "")
MAKE_INSTALLATION = os.environ.get("TW_MAKE_INSTALLATION", "")
SMTP_SERVER = os.environ.get("TW_SMTP_TEST_SERVER", "")
PYTHON = "/usr/bin/python3"
QUIT_EVENT = "/dev/shm/sem.KXSERVER_QUIT_EVENT"
# The whole window may freeze no longer than this.
FREEZE_LIMIT_MS = 1000


def wait_for(predicate, timeout, step=0.05):
    """The first true value of predicate(), or None after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(step)


def wait_for_count(count, target, stalled_s=60, step=0.05):
    """Waits until count() reaches target, for as long as it keeps moving:
    gives up only when it has not changed for stalled_s seconds (a loaded
    machine is slow, not wrong). Returns the last count."""
    last, moved = count(), time.monotonic()
    while last < target:
        if time.monotonic() - moved >= stalled_s:
            return last
        time.sleep(step)
        now = count()
        if now != last:
            last, moved = now, time.monotonic()
    return last


def read(path, mode="r"):
    try:
        with open(path, mode) as f:
            return f.read()
    except OSError:
        return "" if mode == "r" else b""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def children(pid):
    """Pids of the direct children of pid."""
    text = read("/proc/%d/task/%d/children" % (pid, pid))
    return [int(p) for p in text.split()]


def alive(pid):
    """True while pid exists and is no zombie."""
    status = read("/proc/%d/status" % pid)
    return bool(status) and not re.search(r"^State:\s+Z", status, re.M)


# Qt paints large areas on the threads of its global pool (the console
# keeps it to one thread), and each of its threads holds one eventfd. They
# come and go with painting, not with the console's work.
QT_POOL_THREAD = "Thread (pooled)"


# Built with the address sanitizer: its allocator keeps freed memory, so
# resident memory says nothing about leaks there; its leak check does.
SANITIZED = os.environ.get("TW_SANITIZE") == "ON"
LSAN_SUPPRESSIONS = os.environ.get("TW_LSAN_SUPPRESSIONS", "")

class Sample:
    """Resident memory (kB), threads and open files of a process; threads
    and files counted without Qt's pool threads and their eventfds, which
    are counted apart (pooled)."""

    def __init__(self, pid):
        status = read("/proc/%d/status" % pid)
        self.rss_kb = int(re.search(r"^VmRSS:\s+(\d+)", status, re.M).group(1))
        names = self.entries("/proc/%d/task" % pid, self.thread_name)
        self.pooled = names.count(QT_POOL_THREAD)
        self.threads = len(names) - self.pooled
        self.fd_targets = sorted(self.entries("/proc/%d/fd" % pid, os.readlink))
        self.fds = len(self.fd_targets) - self.pooled

    @staticmethod
    def thread_name(task):
        with open(os.path.join(task, "comm")) as f:
            return f.read().strip()

    @staticmethod
    def entries(folder, look):
        """look(path) of each entry of a /proc folder; a thread or file that
        ends while the folder is read is not counted."""
        seen = []
        for name in os.listdir(folder):
            try:
                seen.append(look(os.path.join(folder, name)))
            except (FileNotFoundError, ProcessLookupError):
                pass
        return seen

    def __repr__(self):
        return "rss %d kB, %d threads, %d fds, %d Qt pool threads" % (self.rss_kb, self.threads, self.fds,
                                                                      self.pooled)


class Display(xdisplay.Display):
    """One Xvfb per case."""

    def find(self, title_pattern, pid):
        """A visible window of process pid whose title matches the pattern."""
        ids = self.xdotool("search", "--all", "--onlyvisible", "--pid", str(pid), "--name", title_pattern)
        return ids[0] if ids else None

    def fast_keys(self, window, *keys):
        """Presses plain keys (X key names, no modifiers) in window over one
        X connection kept for the display: no process per key, for cases
        that press thousands. The window is focused once."""
        if getattr(self, "xtest", None) is None:
            self.xtest = XTest(self.name)
        if self.xtest.focused != window:
            self.xdotool("windowfocus", "--sync", window)
            self.xtest.focused = window
        self.xtest.press(*keys)

    def close(self):
        if getattr(self, "xtest", None) is not None:
            self.xtest.close()
        super().close()


class XTest:
    """Key presses through the XTEST extension of libXtst, loaded with
    ctypes."""

    def __init__(self, display_name):
        import ctypes
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.dpy = self.x11.XOpenDisplay(display_name.encode())
        if not self.dpy:
            raise OSError("cannot open display %s" % display_name)
        self.focused = None
        self.codes = {}

    def press(self, *keys):
        for key in keys:
            code = self.codes.get(key)
            if code is None:
                code = self.x11.XKeysymToKeycode(self.dpy, self.x11.XStringToKeysym(key.encode()))
                if not code:
                    raise ValueError("no key code for %r" % key)
                self.codes[key] = code
            self.xtst.XTestFakeKeyEvent(self.dpy, code, 1, 0)
            self.xtst.XTestFakeKeyEvent(self.dpy, code, 0, 0)
        self.x11.XSync(self.dpy, 0)

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


class Console:
    """The installed console of an installation, run from its bin/."""

    def __init__(self, case, env=None, as_user=None, stderr=None, preexec_fn=None, display=None, member=False):
        """stderr: a file descriptor for the console's standard error in place
        of the file that stderr() reads; preexec_fn: run in the console's
        process before it starts, as subprocess.Popen runs it; display: one
        of its own instead of the case's; as_user with member: that user
        with its groups, the settings folder its own."""
        self.case = case
        self.display = display or case.display
        self.report = os.path.join(case.tmp, "freeze-%d.txt" % len(case.consoles))
        e = case.program_env(drop=("LD_PRELOAD",))
        e.update(TW_FREEZE_REPORT=self.report, LD_PRELOAD=PROBE,
                 # The probe is built like the console; under the sanitizer
                 # it comes before the sanitizer's runtime in the list. A
                 # small quarantine of freed memory; the leak check runs
                 # when the console exits, so a leak fails its exit code.
                 ASAN_OPTIONS="verify_asan_link_order=0:quarantine_size_mb=8",
                 LSAN_OPTIONS="suppressions=" + LSAN_SUPPRESSIONS)
        e.update(case.scenario, DISPLAY=self.display.name)
        e.update(env or {})
        self.stdout_path = os.path.join(case.tmp, "console-%d.out" % len(case.consoles))
        self.stderr_path = os.path.join(case.tmp, "console-%d.err" % len(case.consoles))
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            argv = [os.path.join(case.inst, "bin", "servermanager")]
            if as_user is not None:
                argv = as_user_argv(as_user, argv, member)
                e = case.staged_env(e)
                if member:
                    os.chown(case.config_home, as_user, as_user)
            self.proc = subprocess.Popen(argv, cwd="/", env=e, stdout=out,
                                         stderr=err if stderr is None else stderr, preexec_fn=preexec_fn)
        self.pid = self.proc.pid
        case.consoles.append(self)

    def window(self, timeout=30):
        found = wait_for(lambda: self.proc.poll() is None and self.display.find("^Corvane$", self.pid),
                         timeout, 0.1)
        self.case.assertTrue(found, "the console window did not appear; stderr: %s" % self.stderr())
        return found

    def server_pid(self, timeout=20):
        """Pid of the running image server the console started."""
        return wait_for(lambda: next((p for p in children(self.pid) if alive(p)), None), timeout, 0.005)

    def no_server(self, timeout=20):
        """True once the console has reaped its server: it has handled the
        exit then (a zombie child is an exit not yet seen)."""
        return wait_for(lambda: not children(self.pid), timeout, 0.005)

    def press(self, *keys):
        if not getattr(self, "window_id", None):
            self.window_id = self.window()
        self.display.keys(self.window_id, *keys)

    def press_fast(self, *keys):
        """press() without a process per call; plain keys only."""
        if not getattr(self, "window_id", None):
            self.window_id = self.window()
        self.display.fast_keys(self.window_id, *keys)

    def close(self, timeout=60):
        """Closes the window (answering "Really quit?" with Yes when asked)
        and returns the exit code."""
        window = self.window()
        self.display.keys(window, "ctrl+q")
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None and time.monotonic() < deadline:
            box = self.display.find("^Really quit", self.pid)
            if box:
                self.display.keys(box, "Return")
            time.sleep(0.2)
        return self.wait(max(1, deadline - time.monotonic()))

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def max_late_ms(self):
        """Worst lateness of the GUI thread's 100 ms timer so far."""
        m = re.search(r"ticks (\d+) max_late_ms (-?\d+)", read(self.report))
        self.case.assertTrue(m and int(m.group(1)) > 0, "the freeze probe reported nothing")
        return int(m.group(2))

    def p99_late_ms(self):
        """The lateness 99 % of the GUI thread's 100 ms ticks stayed within."""
        m = re.search(r"ticks (\d+) max_late_ms -?\d+ p99_late_ms (\d+)", read(self.report))
        self.case.assertTrue(m and int(m.group(1)) > 0, "the freeze probe reported nothing")
        return int(m.group(2))

    def stderr(self):
        return read(self.stderr_path)

    def stdout(self):
        return read(self.stdout_path)


# libfaketime (Debian's faketime), for the cases that step the wall clock.
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"


class SteppedClock:
    """A wall clock that the case steps while the console runs (libfaketime,
    read anew at every call); the monotonic and boot clocks run on
    untouched. env goes to Console()."""

    def __init__(self, case):
        if not os.path.exists(FAKETIME):
            case.skipTest("libfaketime (package faketime) is not installed")
        if SANITIZED:
            case.skipTest("libfaketime and the sanitizer's runtime both want to come first")
        self.file = os.path.join(case.tmp, "faketime")
        self.step("+0")
        self.env = {"LD_PRELOAD": PROBE + ":" + FAKETIME, "FAKETIME_TIMESTAMP_FILE": self.file,
                    "FAKETIME_NO_CACHE": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1"}

    def step(self, offset):
        """offset from the real time, as "+25h" or "-2h"."""
        with open(self.file + ".new", "w") as f:
            f.write(offset + "\n")
        os.rename(self.file + ".new", self.file)


def second_user():
    """Uid of "kxtest", an ordinary user for the access cases (created when
    missing; root only)."""
    import pwd
    try:
        return pwd.getpwnam("kxtest").pw_uid
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "--user-group", "kxtest"], check=True)
        return pwd.getpwnam("kxtest").pw_uid


def as_user_argv(uid, argv, member=False):
    """argv run as uid, group uid, no supplementary groups (member: with
    the user's own, the installation's group among them)."""
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--init-groups" if member else "--clear-groups", *argv]


def run_as(uid, *argv):
    """Runs argv as uid (group uid, no supplementary groups)."""
    return subprocess.run(as_user_argv(uid, argv),
                          capture_output=True, text=True)


def give_to(uid, top):
    """Makes uid the owner of everything under top."""
    for root, dirs, files in os.walk(top):
        for n in dirs + files:
            os.lchown(os.path.join(root, n), uid, uid)
    os.chown(top, uid, uid)


class SmtpServer:
    """The mail tests' SMTP server in one of its modes, on a given port;
    with starttls, dir/cert.pem is the certificate to trust. as_user runs
    it as that uid (its folder then belongs to that user)."""

    def __init__(self, case, mode, port, login=None, password=None, starttls=False, as_user=None):
        self.dir = tempfile.mkdtemp(prefix="smtp-", dir=case.tmp)
        self.port = port
        # A second user runs a copy it can reach.
        script = SMTP_SERVER if as_user is None else case.staged(SMTP_SERVER)
        args = [PYTHON, script, "--mode", mode, "--port", str(port), "--dir", self.dir]
        if login:
            args += ["--login", login, "--password", password]
        if starttls:
            args.append("--starttls")
        if as_user is not None:
            os.chown(self.dir, as_user, as_user)
            args = as_user_argv(as_user, args)
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        case.assertTrue(line.startswith("PORT "), "the SMTP server did not start: %r" % line)
        case.addCleanup(self.stop)

    def messages(self):
        return sorted(f for f in os.listdir(self.dir) if f.endswith(".eml"))

    def file(self, name):
        return read(os.path.join(self.dir, name))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()


class FaultCase(xdisplay.DisplayCase):
    """A fresh installation and settings store per case; every console and
    server it started is gone afterwards."""

    # The simulator at its fastest: initialisation without pauses, no
    # periodic output.
    FAST = {"KXSIM_STEP_MS": "0", "KXSIM_SPEED_MS": "0"}
    DISPLAY = Display
    TMP_PREFIX = "tw-faults-"

    def setUp(self):
        super().setUp()
        self.inst = os.path.join(self.tmp, "inst")
        subprocess.run(["bash", MAKE_INSTALLATION, BUILD_DIR, self.inst], check=True)
        self.consoles = []
        self.scenario = dict(self.FAST)
        self.addCleanup(self.end_everything)

    def end_everything(self):
        self.kill_all()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def kill_all(self):
        """Kills every console and server of the case that still runs."""
        for c in self.consoles:
            pids = [c.pid] + children(c.pid)
            for p in pids:
                try:
                    os.kill(p, signal.SIGKILL)
                except OSError:
                    pass
            c.proc.wait()
        for pid in self.simulators():
            os.kill(pid, signal.SIGKILL)
        wait_for(lambda: not self.simulators(), 5)

    def second_user_or_skip(self):
        """Uid of the second user; the case is skipped where it cannot be
        made (not root)."""
        if os.geteuid() != 0:
            self.skipTest("the second user is created as root")
        return second_user()

    def path(self, *parts):
        return os.path.join(self.inst, *parts)

    def twadmin(self, *args):
        out = subprocess.run([self.path("bin", "twadmin"), "--install", self.inst, *args],
                             capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout

    def set_config(self, section, key, value):
        """Replaces one key of etc/tw.conf."""
        conf = self.path("etc", "tw.conf")
        text, n = re.subn(r"(?ms)(^\[%s\].*?^%s = )[^\n]*" % (section, key), r"\g<1>" + value, read(conf))
        self.assertEqual(n, 1, "no key %s in [%s]" % (key, section))
        with open(conf, "w") as f:
            f.write(text)

    def mail_setup(self, port, users=(("ops", "ops@example.org", "1"),)):
        """Crash notices to port on 127.0.0.1, retried after 1 s."""
        self.twadmin("mail", "set", "--server", "127.0.0.1:%d" % port, "--sender", "console@example.org")
        for name, address, codes in users:
            self.twadmin("user", "add", name, "--email", address, "--notify", codes)
        self.set_config("mail", "retry_first_s", "1")
        self.set_config("mail", "retry_max_s", "2")
        self.set_config("mail", "connect_timeout_s", "2")
        self.set_config("mail", "transfer_timeout_s", "3")

    def log(self):
        return read(self.path("log", "server.log"))

    def log_count(self, text):
        return self.log().count(text)

    def simulators(self):
        """Pids of simulator processes of this installation still alive."""
        pids = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    exe = os.readlink("/proc/%s/exe" % entry)
                except OSError:
                    continue
                if exe.startswith(self.inst + "/bin/kx") and alive(int(entry)):
                    pids.append(int(entry))
        return pids

    def starts(self):
        """Server starts the simulator recorded."""
        return read(self.path("log", "kxsim-commands.log")).count("\n")

    def assertResponsive(self, console, limit_ms=FREEZE_LIMIT_MS):
        late = console.max_late_ms()
        self.assertLess(late, limit_ms, "the window froze for %d ms (%s)" % (late, read(console.report).strip()))
        return late

    def note(self, text):
        """A measured figure, printed for the ctest log and the README table."""
        print("FIGURE %s: %s" % (self.id().split(".")[-1], text), flush=True)
