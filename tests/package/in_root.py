"""The packages as a team of operators gets them, run as root inside the
clean root that install_test.sh makes: apt installs them; alice and bob,
members of the group corvane, take turns with the console and the
simulated server, root runs one beside them, and alice then attacks bob's
and root's accounts through the shared installation; carol, outside the
group, is kept out; removal keeps the data that purge takes.

The steps run in order and share the installation; each says what it
shows. A step that fails leaves the next ones to run where they can.

Usage: in_root.py DEB_DIR   (as root, in the throwaway root only)
"""
import glob
import grp
import hashlib
import os
import pwd
import re
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import xdisplay  # noqa: E402

DEBS = ""
DIR = "/opt/corvane"
GROUP = "corvane"
SERVER = os.path.join(DIR, "bin", "kxserver.exe")
CONSOLE = os.path.join(DIR, "bin", "servermanager")
STATUS_FILE = os.path.join(DIR, "log", "servermanager.prom")
LOG = os.path.join(DIR, "log", "server.log")
APT_ENV = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
WAIT_S = 30
SHARED_FILES = ("lock/kxserver.lock", "lock/servermanager.lock", "log/servermanager.prom", "db/server.db",
                "log/server.log")
LAYOUT = {
    "": "0755 root:root", "bin": "0755 root:root", "lib": "0755 root:root", "lib/images": "0755 root:root",
    "bin/servermanager": "0755 root:root", "bin/twadmin": "0755 root:root", "bin/kxserver.exe": "0755 root:root",
    "bin/kxslave.exe": "0755 root:root",
    "etc": "2750 root:corvane", "log": "2770 root:corvane", "lock": "3770 root:corvane", "db": "3770 root:corvane",
    "etc/tw.conf": "0640 root:corvane",
    **{path: "0660 root:corvane" for path in SHARED_FILES},
}
FOREIGN_LOOK = "state Stopped -> ForeignServer (lock held elsewhere)"
INITIALISED = "stdout: kxsim: initialisation complete"
LOCK_REFUSED = re.compile(r"The lock file .* so another user could take it")
# Where alice's attacks aim: text that bob's shell would run.
PAYLOAD = "$(touch /tmp/pwned)"


def wait_for(predicate, timeout=WAIT_S, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def run(*argv, env=None):
    return subprocess.run(argv, capture_output=True, text=True, env=env)


def apt(*args):
    return run("apt-get", "-y", "-q", "--no-install-recommends", "-o", "APT::Sandbox::User=root", *args, env=APT_ENV)


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def snapshot(*tops, skip=()):
    """Every path under the tops with its type, mode, owners, size, time and
    content; nothing under the paths of skip."""
    seen = {}
    for top in tops:
        for root, dirs, files in os.walk(top):
            dirs[:] = [d for d in dirs if os.path.join(root, d) not in skip]
            for name in [""] + dirs + files:
                path = os.path.join(root, name)
                if path in skip:
                    continue
                st = os.lstat(path)
                digest = ""
                if stat.S_ISREG(st.st_mode):
                    with open(path, "rb") as f:
                        digest = hashlib.sha256(f.read()).hexdigest()
                elif stat.S_ISLNK(st.st_mode):
                    digest = os.readlink(path)
                seen[path] = (st.st_mode, st.st_uid, st.st_gid, st.st_size, st.st_mtime_ns, digest)
    return seen


def changes(before, after):
    """What differs between two snapshots, one line a path."""
    return ["%s: %s -> %s" % (p, before.get(p), after.get(p))
            for p in sorted(set(before) | set(after)) if before.get(p) != after.get(p)]


def mode_owner(path):
    st = os.lstat(path)
    return "%04o %s:%s" % (stat.S_IMODE(st.st_mode), pwd.getpwuid(st.st_uid).pw_name,
                           grp.getgrgid(st.st_gid).gr_name)


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def running(pid):
    """pid is there and not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def uid_of(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^Uid:\s+(\d+)", f.read(), re.M).group(1))


def servers():
    """Pids of every running image server."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % entry) == SERVER and running(int(entry)):
                    found.append(int(entry))
            except OSError:
                pass
    return found


def status_pid():
    """The console pid that the status file names, or None."""
    try:
        m = re.search(r"^servermanager_console_pid (\d+)$", read(STATUS_FILE), re.M)
    except OSError:
        return None
    return int(m.group(1)) if m else None


def read_log(offset=0):
    """The log from offset on; "" when it is not a regular file (a FIFO
    planted there must not hang the test either)."""
    try:
        fd = os.open(LOG, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW)
    except OSError:
        return ""
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return ""
        f.seek(offset)
        return f.read().decode(errors="replace")


def log_count(text):
    return read_log().count(text)


def log_size():
    try:
        return os.lstat(LOG).st_size
    except OSError:
        return 0


class User:
    """A login of the root, made with adduser as an admin would; root as
    User("root")."""

    def __init__(self, name, group=None):
        if name != "root":
            subprocess.run(["adduser", "--disabled-password", "--comment", "", "--quiet", name], check=True)
            if group:
                subprocess.run(["adduser", "--quiet", name, group], check=True)
        self.name = name
        self.entry = pwd.getpwnam(name)
        self.uid = self.entry.pw_uid
        self.home = self.entry.pw_dir
        self.runtime = "/tmp/runtime-" + name
        os.makedirs(self.runtime, 0o700, exist_ok=True)
        os.chown(self.runtime, self.uid, self.entry.pw_gid)
        self.starts = 0

    def argv(self, *argv):
        # The groups of a fresh login: those /etc/group gives the user.
        return ["setpriv", "--reuid=%d" % self.uid, "--regid=%d" % self.entry.pw_gid, "--init-groups", *argv]

    def env(self, display=None):
        env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": self.home, "USER": self.name,
               "LOGNAME": self.name, "XDG_RUNTIME_DIR": self.runtime, "LANG": "C.UTF-8",
               # The simulator without its pauses.
               "KXSIM_STEP_MS": "0", "KXSIM_SPEED_MS": "0"}
        if display:
            env["DISPLAY"] = display.name
        return env

    def run(self, *argv, display=None, timeout=WAIT_S):
        return subprocess.run(self.argv(*argv), capture_output=True, text=True, env=self.env(display), cwd="/",
                              timeout=timeout)

    def sh(self, script):
        """A shell command line as this user."""
        return self.run("sh", "-c", script)

    def console(self, display):
        return Console(self, display)


class Console:
    """The installed console, started by its full path (as the desktop
    entry does) as one user; its output in files of the user's runtime
    folder."""

    def __init__(self, user, display):
        self.user, self.display = user, display
        user.starts += 1
        self.out = os.path.join(user.runtime, "console-%d.out" % user.starts)
        self.err = os.path.join(user.runtime, "console-%d.err" % user.starts)
        with open(self.out, "w") as out, open(self.err, "w") as err:
            self.proc = subprocess.Popen(user.argv(CONSOLE), stdout=out, stderr=err, env=user.env(display), cwd="/")
        self.pid = self.proc.pid

    def windows(self, title):
        return self.display.xdotool("search", "--all", "--onlyvisible", "--pid", str(self.pid), "--name", title)

    def window(self, timeout=WAIT_S):
        found = wait_for(lambda: self.proc.poll() is None and self.windows("^Corvane$"), timeout)
        return found[0] if found else None

    def server(self, timeout=WAIT_S):
        """Pid of the running server this console started."""
        return wait_for(lambda: next((p for p in children(self.pid) if running(p)), None), timeout, 0.05)

    def press(self, *keys):
        self.display.keys(self.window(), *keys)

    def close(self, timeout=WAIT_S):
        """Ctrl+Q, and Yes to "Really quit?" while the server runs; the exit
        code, None when it does not end."""
        window = self.window(5)
        if window:
            self.display.keys(window, "ctrl+q")
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None and time.monotonic() < deadline:
            box = self.windows("^Really quit")
            if box:
                self.display.keys(box[0], "Return")
            time.sleep(0.2)
        return self.wait(1)

    def wait_answering(self, timeout=WAIT_S):
        """Waits for the end, answering any box it shows with Return (a
        refusal shown in a box for a start from the menu)."""
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None and time.monotonic() < deadline:
            for box in self.display.xdotool("search", "--all", "--onlyvisible", "--pid", str(self.pid), "--name", ""):
                self.display.keys(box, "Return")
            time.sleep(0.2)
        return self.wait(1)

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stderr(self):
        return read(self.err)

    def stdout(self):
        return read(self.out)

    def state(self):
        """Where it is, for a failure's message: its output, its process
        state and kernel wait channel, its windows."""
        try:
            with open("/proc/%d/stat" % self.pid) as f:
                proc = f.read().rsplit(")", 1)[1].split()[0]
            with open("/proc/%d/wchan" % self.pid) as f:
                proc += " in " + f.read()
        except OSError:
            proc = "ended (%s)" % self.proc.poll()
        titles = [" ".join(self.display.xdotool("getwindowname", w))
                  for w in self.display.xdotool("search", "--all", "--pid", str(self.pid), "--name", "")]
        return "process %s; windows %s; stdout %r; stderr %r" % (proc, titles, self.stdout(), self.stderr())


class Team(unittest.TestCase):
    """One installation for all steps (test_NN_ in order)."""

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.main, = glob.glob(os.path.join(DEBS, "corvane-console_*.deb"))
        cls.simulator, = glob.glob(os.path.join(DEBS, "corvane-console-simulator_*.deb"))
        started = time.monotonic()
        out = apt("install", cls.main, cls.simulator)
        if out.returncode != 0:
            raise AssertionError("apt install failed:\n" + out.stdout + out.stderr)
        print("apt installed both packages in %.1f s" % (time.monotonic() - started), flush=True)
        cls.root = User("root")
        cls.alice, cls.bob = User("alice", GROUP), User("bob", GROUP)
        cls.carol = User("carol")
        cls.display = xdisplay.Display()
        cls.consoles = []
        cls.bob_console = None
        cls.bob_server = None
        # bob's files that alice aims at: his shell's start-up file and a
        # file of his own.
        cls.bashrc = os.path.join(cls.bob.home, ".bashrc")
        cls.notes = os.path.join(cls.bob.home, "notes.txt")
        cls.bob.sh("echo 'my notes' >%s && chmod 600 %s" % (cls.notes, cls.notes))

    @classmethod
    def tearDownClass(cls):
        for console in cls.consoles:
            console.kill()
        cls.display.close()

    def start(self, user):
        console = user.console(self.display)
        self.consoles.append(console)
        return console

    def apt_ok(self, *args):
        out = apt(*args)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        return out

    def assertNoGroupRoot(self, console):
        self.assertNotIn("group root", console.stdout() + console.stderr())

    def assertForeignLook(self, console, foreign_before):
        """console shows the foreign look: its window is up, it logged the
        move to the foreign state, refused no lock and started no server."""
        self.assertTrue(console.window(), "no console window: %s" % console.state())
        self.assertTrue(wait_for(lambda: log_count(FOREIGN_LOOK) > foreign_before, 10),
                        "%s's console logged no foreign look: %s" % (console.user.name, console.state()))
        self.assertEqual(children(console.pid), [], "it started a server")
        self.assertNoGroupRoot(console)
        self.assertIsNone(LOCK_REFUSED.search(console.stderr()), console.stderr())

    def step(self, text):
        print("--", text, flush=True)

    # ---- the packages ------------------------------------------------------

    def test_01_layout(self):
        """The trust table's modes, made by postinst; the group is a system
        group; the desktop's files are there."""
        group = grp.getgrnam(GROUP)
        self.assertLess(group.gr_gid, 1000, "not a system group")
        for path, want in LAYOUT.items():
            with self.subTest(path=path):
                self.assertEqual(mode_owner(os.path.join(DIR, path)), want)
        for path in ("/usr/share/applications/com.corvane.console.desktop",
                     "/usr/share/icons/hicolor/scalable/apps/com.corvane.console.svg",
                     "/usr/share/icons/hicolor/48x48/apps/com.corvane.console.png",
                     "/usr/share/metainfo/com.corvane.console.metainfo.xml",
                     "/usr/share/corvane-console/screenshots/running.png",
                     "/usr/share/bash-completion/completions/twadmin"):
            self.assertTrue(os.path.isfile(path), path)
        for page in ("twadmin", "servermanager"):
            where = run("man", "-w", page)
            self.assertEqual(where.stdout.strip(), "/usr/share/man/man1/%s.1.gz" % page, where.stderr)
        self.assertTrue(os.path.isdir("/usr/share/ca-certificates"), "ca-certificates not installed with it")

    def test_02_simulator_owns_no_data_folder(self):
        """Reinstalling and removing the simulator changes no data folder."""
        owned = run("dpkg", "-L", "corvane-console-simulator").stdout.split()
        self.assertEqual(sorted(p for p in owned if p.startswith(DIR + "/") and p.count("/") == 3),
                         [DIR + "/bin"])
        self.assertEqual(sorted(p for p in owned if p.startswith(DIR + "/bin/")), [DIR + "/bin/kxserver.exe",
                                                                                    DIR + "/bin/kxslave.exe"])
        data = [os.path.join(DIR, f) for f in ("etc", "lock", "log", "db")]
        before = snapshot(*data)
        self.apt_ok("install", "--reinstall", self.simulator)
        self.assertEqual(changes(before, snapshot(*data)), [], "reinstalling the simulator")
        self.apt_ok("remove", "corvane-console-simulator")
        self.assertEqual(changes(before, snapshot(*data)), [], "removing the simulator")
        self.assertFalse(os.path.exists(SERVER))
        self.apt_ok("install", self.simulator)
        self.assertEqual(changes(before, snapshot(*data)), [], "installing the simulator again")

    def test_03_upgrade_from_the_older_layout(self):
        """An upgrade brings the older layout's folders (all 2770), lock
        files of an operator and a loose one to the trust table, follows no
        link an operator planted, and keeps an edited etc/tw.conf."""
        conf = os.path.join(DIR, "etc", "tw.conf")
        with open(conf, "a") as f:
            f.write("; kept by the admin\n")
        conf_before = snapshot(conf)
        for folder in ("etc", "lock", "log", "db"):
            os.chmod(os.path.join(DIR, folder), 0o2770)
        # What the older layout left: the first operator's lock file, one
        # open to everyone, and a link planted by a member where a shared
        # file goes (postinst runs as root: chown through it would give the
        # member bob's file).
        server_lock = os.path.join(DIR, "lock", "kxserver.lock")
        os.chown(server_lock, self.alice.uid, grp.getgrnam(GROUP).gr_gid)
        console_lock = os.path.join(DIR, "lock", "servermanager.lock")
        os.chmod(console_lock, 0o666)
        loose_inode = os.stat(console_lock).st_ino
        sound_inode = os.stat(server_lock).st_ino
        os.unlink(STATUS_FILE)
        self.assertEqual(self.alice.sh("ln -s %s %s" % (self.notes, STATUS_FILE)).returncode, 0)
        notes = snapshot(self.notes)

        self.apt_ok("install", "--reinstall", self.main)
        for path, want in LAYOUT.items():
            if path != "etc/tw.conf":
                with self.subTest(path=path):
                    self.assertEqual(mode_owner(os.path.join(DIR, path)), want)
        self.assertNotEqual(os.stat(console_lock).st_ino, loose_inode, "a lock file open to others was kept")
        self.assertEqual(os.stat(server_lock).st_ino, sound_inode, "a sound lock file was replaced")
        self.assertEqual(changes(notes, snapshot(self.notes)), [], "postinst followed the planted link")
        self.assertEqual(changes(conf_before, snapshot(conf)), [], "the upgrade changed etc/tw.conf")
        out = self.alice.run("twadmin", "user", "add", "ops", "--email", "ops@example.org", "--notify", "1")
        self.assertEqual(out.returncode, 0, "a member adds a user to the shared database: " + out.stderr)

    # ---- two operators take turns, root beside them ------------------------

    def test_04_members_take_turns(self):
        """alice starts the server and quits; bob's console then starts it
        as bob; alice's second console and root's show the foreign look
        beside it and leave the status file alone; twadmin status is 0 for
        each of them throughout."""
        self.step("alice starts the console and the server, and quits")
        alice = self.start(self.alice)
        self.assertTrue(alice.window(), "no console window: %s" % alice.state())
        server = alice.server()
        self.assertTrue(server, "alice's console started no server; stderr: %s" % alice.stderr())
        self.assertEqual(uid_of(server), self.alice.uid)
        self.assertTrue(wait_for(lambda: status_pid() == alice.pid, 10), "alice's console published no status")
        self.assertEqual(alice.close(), 0, alice.stderr())
        self.assertTrue(wait_for(lambda: not running(server), 10), "the server still runs")
        self.assertNoGroupRoot(alice)
        for path in ("lock/kxserver.lock", "lock/servermanager.lock"):
            with self.subTest(path=path):
                self.assertEqual(mode_owner(os.path.join(DIR, path)), "0660 root:corvane",
                                 "the lock files stay the installation's, not the first operator's")
        # What her processes made there takes the folder's group.
        record = os.path.join(DIR, "log", "kxsim-commands.log")
        self.assertEqual(grp.getgrgid(os.lstat(record).st_gid).gr_name, GROUP)

        self.step("bob starts the console: the server starts as bob")
        foreign = log_count(FOREIGN_LOOK)
        bob = self.start(self.bob)
        self.assertTrue(bob.window(), "no console window: %s" % bob.state())
        server = bob.server()
        self.assertTrue(server, "bob's console started no server; log: %s; stderr: %s"
                        % (read_log()[-2000:], bob.stderr()))
        self.assertEqual(uid_of(server), self.bob.uid)
        self.assertEqual(log_count(FOREIGN_LOOK), foreign, "bob's console has the foreign look")
        self.assertIsNone(LOCK_REFUSED.search(read_log()), "a lock file was refused")
        self.assertNoGroupRoot(bob)
        self.assertTrue(wait_for(lambda: status_pid() == bob.pid, 10), "bob's console published no status")
        type(self).bob_console, type(self).bob_server = bob, server

        self.step("twadmin status of alice, bob and root while bob's server runs, sampled over 2 s")
        with self.subTest("twadmin status"):
            # From the first status that shows the server up.
            first = wait_for(lambda: self.root.run("twadmin", "status").returncode == 0, 10)
            self.assertTrue(first, "twadmin status never 0: %s" % self.root.run("twadmin", "status"))
            codes = {}
            for _ in range(8):
                for user in (self.alice, self.bob, self.root):
                    out = user.run("twadmin", "status")
                    codes.setdefault(user.name, set()).add(out.returncode)
                    if out.returncode != 0:
                        codes.setdefault(user.name + " said", set()).add((out.stdout + out.stderr).strip())
                time.sleep(0.25)
            self.assertEqual(codes, {"alice": {0}, "bob": {0}, "root": {0}})

        for user in (self.alice, self.root):
            self.step("%s opens a console while bob's runs: the foreign look" % user.name)
            foreign = log_count(FOREIGN_LOOK)
            console = self.start(user)
            with self.subTest("foreign look", user=user.name):
                self.assertForeignLook(console, foreign)
            with self.subTest("status file left alone", user=user.name):
                seen = set()
                owners = set()
                for _ in range(10):
                    seen.add(status_pid())
                    owners.add(os.stat(STATUS_FILE).st_uid)
                    time.sleep(0.2)
                self.assertEqual(seen, {bob.pid}, "the status file names another console than bob's")
                self.assertLessEqual(owners, {0, self.bob.uid}, "the status file changed hands")
                out = user.run("twadmin", "status")
                self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            self.assertEqual(console.close(), 0, console.state())
            self.assertTrue(running(server), "bob's server went with %s's console" % user.name)
        self.assertEqual(servers(), [server])

    # ---- alice attacks bob and root through the installation ---------------

    def victims(self):
        """Everything outside the installation that alice's attacks aim at:
        bob's home, root's shell start-up file, /etc."""
        return snapshot(self.bob.home, "/etc", "/root/.bashrc", "/root/.profile")

    def attack(self, text):
        """Runs the with-block as one attack: afterwards bob's server runs
        on (same pid), it is the only one, and nothing outside the
        installation changed."""
        test = self

        class Attack:
            def __enter__(self):
                test.step("alice: " + text)
                if not test.bob_server or not running(test.bob_server):
                    test.skipTest("bob's server is not running (step 04 failed)")
                self.before = test.victims()
                return self

            def __exit__(self, kind, value, tb):
                if kind is None:
                    test.assertEqual(changes(self.before, test.victims()), [], "changed outside the installation")
                    test.assertFalse(os.path.exists("/tmp/pwned"), "alice's command ran")
                    test.assertTrue(running(test.bob_server), "bob's server is gone")
                    test.assertEqual(servers(), [test.bob_server])
                    test.assertEqual(test.bob_console.proc.poll(), None, "bob's console is gone")
                return False

        return Attack()

    def victim_console(self, user, may_end=()):
        """A console of user started while alice's trap is set: its window
        comes (start-up does not hang) and it starts no second server; it is
        closed at once. may_end: exit codes with which it may end instead
        (a refusal said on its output, or in a box, answered here). What it
        said: its output and what it logged."""
        logged = log_size()
        console = self.start(user)
        wait_for(lambda: console.proc.poll() is not None or console.window(0) or console.windows(""), 15)
        if console.proc.poll() is None and not console.window(0) and console.windows(""):
            print("%s's console shows a box: %s" % (user.name, console.state()), flush=True)
            console.wait_answering(10)
        if console.proc.poll() is not None:
            print("%s's console ended: %s" % (user.name, console.state()), flush=True)
            self.assertIn(console.proc.returncode, may_end, "%s's console ended: %s" % (user.name, console.state()))
        elif not console.window(0):
            state = console.state()
            console.kill()
            self.fail("%s's console did not come up within 15 s: %s" % (user.name, state))
        else:
            self.assertEqual(children(console.pid), [], "it started a server")
            self.assertEqual(console.close(), 0, console.state())
        self.assertNoGroupRoot(console)
        return console.stdout() + console.stderr() + read_log(logged)

    def test_05_config_is_the_admins(self):
        """(a) alice cannot write etc/tw.conf or put a file in etc/; and a
        tw.conf that the group could write (the admin loosened it) is not
        obeyed."""
        conf = os.path.join(DIR, "etc", "tw.conf")
        attack = "[log]\nfile = %s\n%s = 1\n" % (self.bashrc, PAYLOAD)
        with self.attack("[log] file = bob's ~/.bashrc and a key %s, written into etc/tw.conf" % PAYLOAD):
            before = snapshot(os.path.join(DIR, "etc"))
            for script in ("printf '%s' >>{0}".format(conf) % attack,
                           "printf '%s' >{0}.new && mv {0}.new {0}".format(conf) % attack,
                           "ln -s %s %s/etc/evil.conf" % (self.bashrc, DIR)):
                with self.subTest(script=script):
                    out = self.alice.sh(script)
                    self.assertNotEqual(out.returncode, 0)
                    self.assertIn("Permission denied", out.stderr)
            self.assertEqual(changes(before, snapshot(os.path.join(DIR, "etc"))), [])

        with self.attack("the same in an etc/tw.conf that the admin left group-writable (0660)"):
            with open(conf, "rb") as f:
                kept = f.read()
            os.chmod(conf, 0o660)
            try:
                out = self.alice.sh("printf '%s' >>%s" % (attack, conf))
                self.assertEqual(out.returncode, 0, out.stderr)
                said = self.victim_console(self.root, may_end=(10,))
                self.assertRegex(said, r"etc/tw\.conf.*(group|writable|refus)",
                                 "root's console said nothing of the file it did not obey")
            finally:
                with open(conf, "wb") as f:
                    f.write(kept)
                os.chmod(conf, 0o640)

        with self.attack("log/server.log replaced by a link to bob's ~/.bashrc (log/ is not sticky)"):
            aside = LOG + ".alice"
            out = self.alice.sh("mv %s %s && ln -s %s %s" % (LOG, aside, self.bashrc, LOG))
            self.assertEqual(out.returncode, 0, out.stderr)
            try:
                err = self.victim_console(self.root)
                self.assertIn("symbolic link", err)
                self.assertTrue(os.path.islink(LOG), "the link was replaced, not refused")
            finally:
                os.unlink(LOG)
                os.rename(aside, LOG)

    def test_06_fifo_does_not_hang(self):
        """(b) A FIFO where the next console opens its log or a database
        file does not hang its start-up: one FIFO at a time, so that a
        hang names its file."""
        for name in ("log/server.log", "db/server.db-journal", "db/server.db-wal", "db/server.db-shm"):
            path = os.path.join(DIR, name)
            with self.subTest(fifo=name), self.attack("a FIFO at " + name):
                # log/ is not sticky: alice moves root's file aside. In db/
                # she can only add names: a side file that bob's database
                # holds is not hers to replace.
                aside = path + ".alice" if os.path.lexists(path) else None
                if aside and name.startswith("db/"):
                    print("%s is there (bob's): no FIFO planted" % name, flush=True)
                    continue
                out = self.alice.sh(("mv %s %s && " % (path, aside) if aside else "") + "mkfifo " + path)
                self.assertEqual(out.returncode, 0, out.stderr)
                try:
                    # The database's box (exit 12) says why it is not used.
                    self.victim_console(self.root, may_end=(12,) if name.startswith("db/") else ())
                finally:
                    os.unlink(path)
                    if aside:
                        os.rename(aside, path)

    def test_07_lock_files_stay(self):
        """(c) alice cannot delete or replace the lock files (lock/ is
        sticky and they are root's), so no second server starts."""
        with self.attack("deletes and replaces the lock files"):
            inodes = {name: os.stat(os.path.join(DIR, "lock", name)).st_ino
                      for name in ("kxserver.lock", "servermanager.lock")}
            for name in inodes:
                path = os.path.join(DIR, "lock", name)
                for script in ("rm -f %s" % path, "mv %s %s.old" % (path, path),
                               ": >%s.new && mv %s.new %s" % (path, path, path)):
                    with self.subTest(script=script):
                        out = self.alice.sh(script)
                        self.assertNotEqual(out.returncode, 0)
                        self.assertIn("Operation not permitted", out.stderr)
                self.assertEqual(os.stat(path).st_ino, inodes[name])
            self.alice.sh("rm -f %s/lock/*.new" % DIR)
            foreign = log_count(FOREIGN_LOOK)
            console = self.start(self.alice)
            self.assertForeignLook(console, foreign)
            self.assertEqual(console.close(), 0)

    def test_08_simulator_config_is_the_admins(self):
        """(d) alice cannot write etc/kxsim.conf."""
        with self.attack("writes etc/kxsim.conf"):
            path = os.path.join(DIR, "etc", "kxsim.conf")
            out = self.alice.sh("echo KXSIM_RECORD=%s >%s" % (self.notes, path))
            self.assertNotEqual(out.returncode, 0)
            self.assertIn("Permission denied", out.stderr)
            self.assertFalse(os.path.lexists(path))

    def test_09_outsider_is_kept_out(self):
        """(f) carol, outside the group, reads nothing of the data and her
        console is refused with exit code 10, changing nothing."""
        with self.attack("(carol) reads the data and starts the console"):
            for path in ("log/server.log", "db/server.db", "etc/tw.conf", "log/servermanager.prom"):
                with self.subTest(path=path):
                    out = self.carol.run("cat", os.path.join(DIR, path))
                    self.assertNotEqual(out.returncode, 0)
                    self.assertIn("Permission denied", out.stderr)
                    self.assertEqual(out.stdout, "")
            # bob's console writes in log/ and db/ meanwhile; carol cannot
            # enter them.
            data = [os.path.join(DIR, d) for d in ("log", "db")]
            install = snapshot(DIR, skip=data), [mode_owner(d) for d in data]
            home = snapshot(self.carol.home)
            shm = sorted(os.listdir("/dev/shm"))
            console = self.start(self.carol)
            code = console.wait_answering()
            err = console.stderr() + console.stdout()
            print("carol's console: exit %s, %r" % (code, err), flush=True)
            self.assertEqual(code, 10, err)
            self.assertRegex(err, r"Cannot enter the installation folder /opt/corvane/(etc|lock|log|db): "
                                  r"Permission denied\n")
            self.assertIn("Only members of the group corvane may run the console", err)
            self.assertIn("adduser NAME corvane\n", err)
            self.assertNoGroupRoot(console)
            self.assertEqual(changes(install[0], snapshot(DIR, skip=data)), [])
            self.assertEqual(install[1], [mode_owner(d) for d in data])
            self.assertEqual(changes(home, snapshot(self.carol.home)), [])
            self.assertEqual(sorted(os.listdir("/dev/shm")), shm)

    def test_10_simulator_follows_no_link(self):
        """(e) a link alice plants at log/kxsim-commands.log, to a file of
        bob's, is not followed by bob's next server."""
        record = os.path.join(DIR, "log", "kxsim-commands.log")
        with self.attack("links log/kxsim-commands.log to bob's notes; bob restarts his server"):
            out = self.alice.sh("rm -f %s && ln -s %s %s" % (record, self.notes, record))
            self.assertEqual(out.returncode, 0, out.stderr)
            bob = self.bob_console
            initialised = log_count(INITIALISED)
            bob.press("Tab", "space")   # Stop
            self.assertTrue(wait_for(lambda: not children(bob.pid), 15), "bob's server did not stop")
            bob.press("Tab", "space")   # Start
            server = bob.server()
            self.assertTrue(server, "bob's server did not start again; log: %s" % read_log()[-2000:])
            type(self).bob_server = server
            # The record is written before the initialisation.
            self.assertTrue(wait_for(lambda: log_count(INITIALISED) > initialised, 15),
                            "bob's new server did not initialise: %s" % read_log()[-2000:])
            self.assertTrue(os.path.islink(record))

    # ---- the end ------------------------------------------------------------

    def test_11_remove_keeps_data_purge_takes_it(self):
        """bob quits; apt remove keeps etc/ db/ log/ and the group; purge
        takes them and the group and leaves /opt."""
        if self.bob_console:
            self.assertEqual(self.bob_console.close(), 0, self.bob_console.stderr())
        self.assertEqual(servers(), [])
        self.assertIn("ops", self.bob.run("twadmin", "user", "list").stdout)
        data = snapshot(*(os.path.join(DIR, d) for d in ("etc", "db", "log")))
        self.apt_ok("remove", "corvane-console-simulator", "corvane-console")
        self.assertFalse(os.path.exists(CONSOLE))
        self.assertFalse(os.path.exists("/usr/share/applications/com.corvane.console.desktop"))
        self.assertFalse(os.path.lexists("/usr/bin/twadmin"))
        self.assertEqual(changes(data, snapshot(*(os.path.join(DIR, d) for d in ("etc", "db", "log")))), [],
                         "removal changed the data")
        grp.getgrnam(GROUP)

        self.apt_ok("purge", "corvane-console")
        self.assertFalse(os.path.exists(DIR), os.listdir(DIR) if os.path.isdir(DIR) else "")
        self.assertTrue(os.path.isdir("/opt"), "purge removed /opt")
        self.assertRaises(KeyError, grp.getgrnam, GROUP)
        self.assertNotEqual(run("dpkg", "-s", "corvane-console").returncode, 0)


if __name__ == "__main__":
    DEBS = sys.argv.pop(1)
    unittest.main(verbosity=2)
