"""The packages as an operator's machine gets them, run inside the throwaway
root that install_test.sh makes: apt installs them, a member of the group
runs twadmin and the console with the simulator under Xvfb, a user outside
the group is kept out, and removal keeps the data that purge takes.

Usage: in_root.py DEB_DIR   (as root, in the throwaway root only)
"""
import glob
import grp
import hashlib
import os
import pwd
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
APT_ENV = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
WAIT_S = 30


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
    return run("apt-get", "-y", "-q", "--no-install-recommends", *args, env=APT_ENV)


def snapshot(top):
    """Every path under top with its mode, owners, size, time and content."""
    seen = {}
    for root, dirs, files in os.walk(top):
        for name in [""] + dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            digest = ""
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            seen[path] = (st.st_mode, st.st_uid, st.st_gid, st.st_size, st.st_mtime_ns, digest)
    return seen


class User:
    """A login of the throwaway root, made with the system's tools."""

    def __init__(self, name):
        subprocess.run(["useradd", "--create-home", "--shell", "/bin/bash", name], check=True)
        self.name = name
        self.entry = pwd.getpwnam(name)
        self.runtime = "/tmp/runtime-" + name
        os.mkdir(self.runtime, 0o700)
        os.chown(self.runtime, self.entry.pw_uid, self.entry.pw_gid)

    def argv(self, *argv):
        # The groups of a fresh login: those /etc/group gives the user.
        return ["setpriv", "--reuid=%d" % self.entry.pw_uid, "--regid=%d" % self.entry.pw_gid, "--init-groups",
                *argv]

    def env(self, display):
        return {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": self.entry.pw_dir, "USER": self.name,
                "LOGNAME": self.name, "DISPLAY": display.name, "XDG_RUNTIME_DIR": self.runtime,
                # The simulator without its pauses.
                "KXSIM_STEP_MS": "0", "KXSIM_SPEED_MS": "0"}

    def run(self, *argv, display=None):
        return subprocess.run(self.argv(*argv), capture_output=True, text=True,
                              env=self.env(display) if display else None, cwd="/")

    def start(self, program, display):
        """The program in the background, its output in files of the
        runtime folder (output, errors)."""
        with open(os.path.join(self.runtime, "output"), "w") as out, \
                open(os.path.join(self.runtime, "errors"), "w") as err:
            return subprocess.Popen(self.argv(program), stdout=out, stderr=err, env=self.env(display), cwd="/")

    def errors(self):
        with open(os.path.join(self.runtime, "errors")) as f:
            return f.read()


def console_window(display, proc):
    ids = display.xdotool("search", "--all", "--onlyvisible", "--pid", str(proc.pid), "--name", "^Corvane$")
    return ids[0] if ids and proc.poll() is None else None


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def close_console(display, proc):
    """Ctrl+Q, and Yes to "Really quit?" while the server runs."""
    display.keys(console_window(display, proc), "ctrl+q")
    deadline = time.monotonic() + WAIT_S
    while proc.poll() is None and time.monotonic() < deadline:
        box = display.xdotool("search", "--all", "--onlyvisible", "--pid", str(proc.pid), "--name", "^Really quit")
        if box:
            display.keys(box[0], "Return")
        time.sleep(0.2)
    return proc.wait(5)


class Package(unittest.TestCase):
    def mode_owner(self, path):
        st = os.stat(path)
        return "%04o %s:%s" % (stat.S_IMODE(st.st_mode), pwd.getpwuid(st.st_uid).pw_name,
                               grp.getgrgid(st.st_gid).gr_name)

    def step(self, text):
        print("--", text, flush=True)

    def apt_ok(self, *args):
        out = apt(*args)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        return out

    def test_install_run_keep_out_remove_purge(self):
        main, = glob.glob(os.path.join(DEBS, "corvane-console_*.deb"))
        simulator, = glob.glob(os.path.join(DEBS, "corvane-console-simulator_*.deb"))
        if run("dpkg", "-s", "corvane-console").returncode == 0:
            self.apt_ok("purge", "corvane-console", "corvane-console-simulator")

        self.step("apt install of both packages")
        started = time.monotonic()
        self.apt_ok("install", main, simulator)
        print("installed in %.1f s" % (time.monotonic() - started))
        group = grp.getgrnam(GROUP)
        self.assertLess(group.gr_gid, 1000, "not a system group")
        expected = {
            "": "0755 root:root", "bin": "0755 root:root", "lib": "0755 root:root", "lib/images": "0755 root:root",
            "bin/servermanager": "0755 root:root", "bin/twadmin": "0755 root:root",
            "bin/kxserver.exe": "0755 root:root",
            "etc": "2770 root:corvane", "lock": "2770 root:corvane", "log": "2770 root:corvane",
            "db": "2770 root:corvane",
            "etc/tw.conf": "0640 root:corvane", "db/server.db": "0660 root:corvane",
            "log/server.log": "0660 root:corvane",
        }
        for path, want in expected.items():
            with self.subTest(path=path):
                self.assertEqual(self.mode_owner(os.path.join(DIR, path)), want)
        for path in ("/usr/share/applications/com.corvane.console.desktop",
                     "/usr/share/icons/hicolor/scalable/apps/com.corvane.console.svg",
                     "/usr/share/icons/hicolor/48x48/apps/com.corvane.console.png",
                     "/usr/share/metainfo/com.corvane.console.metainfo.xml",
                     "/usr/share/bash-completion/completions/twadmin"):
            self.assertTrue(os.path.isfile(path), path)
        for page in ("twadmin", "servermanager"):
            where = run("man", "-w", page)
            self.assertEqual(where.stdout.strip(), "/usr/share/man/man1/%s.1.gz" % page, where.stderr)

        operator, outsider = User("operator1"), User("outsider1")
        self.step("adduser operator1 corvane, as the README says")
        out = run("adduser", operator.name, GROUP)
        self.assertEqual(out.returncode, 0, out.stderr)

        self.step("the operator runs twadmin (from the PATH) and the console")
        out = operator.run("twadmin", "init")
        self.assertEqual((out.returncode, out.stdout), (0, "Installation ready in /opt/corvane\n"), out.stderr)
        out = operator.run("twadmin", "user", "add", "ops", "--email", "ops@example.org", "--notify", "1")
        self.assertEqual(out.returncode, 0, out.stderr)

        display = xdisplay.Display()
        self.addCleanup(display.close)
        console = operator.start(os.path.join(DIR, "bin", "servermanager"), display)
        self.addCleanup(lambda: console.poll() is None and console.kill())
        self.assertTrue(wait_for(lambda: console_window(display, console)),
                        "no console window; stderr: %s" % operator.errors())
        server = wait_for(lambda: next(iter(children(console.pid)), None))
        self.assertTrue(server, "the console started no image server")
        self.assertEqual(os.readlink("/proc/%d/exe" % server), os.path.join(DIR, "bin", "kxserver.exe"))
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(DIR, "lock", "kxserver.lock"))))
        # What the operator's processes made belongs to the group.
        for path in ("lock/kxserver.lock", "log/kxsim-commands.log"):
            with self.subTest(path=path):
                self.assertEqual(grp.getgrgid(os.stat(os.path.join(DIR, path)).st_gid).gr_name, GROUP)
        self.assertEqual(os.stat(os.path.join(DIR, "lock", "kxserver.lock")).st_uid, operator.entry.pw_uid)

        self.step("a user outside the group")
        for path in ("log/server.log", "db/server.db", "etc/tw.conf"):
            with self.subTest(path=path):
                out = outsider.run("cat", os.path.join(DIR, path))
                self.assertNotEqual(out.returncode, 0)
                self.assertIn("Permission denied", out.stderr)
                self.assertEqual(out.stdout, "")
        self.assertEqual(close_console(display, console), 0)
        self.assertTrue(wait_for(lambda: not os.path.exists("/proc/%d" % server), 10), "the server still runs")

        before = snapshot(DIR)
        home_before = snapshot(outsider.entry.pw_dir)
        shm_before = sorted(os.listdir("/dev/shm"))
        refused = outsider.start(os.path.join(DIR, "bin", "servermanager"), display)
        refused.wait(WAIT_S)
        err = outsider.errors()
        print("outsider's console: exit %d, %r" % (refused.returncode, err))
        self.assertEqual(refused.returncode, 10, err)
        self.assertIn("Cannot enter the installation folder /opt/corvane/etc: Permission denied\n", err)
        self.assertIn("Only members of the group corvane may run the console", err)
        self.assertIn("adduser NAME corvane\n", err)
        self.assertEqual(snapshot(DIR), before, "the refused console changed the installation")
        self.assertEqual(snapshot(outsider.entry.pw_dir), home_before)
        self.assertEqual(sorted(os.listdir("/dev/shm")), shm_before)

        self.step("an upgrade keeps the operator's etc/tw.conf and the data")
        conf = os.path.join(DIR, "etc", "tw.conf")
        with open(conf, "a") as f:
            f.write("; kept by the operator\n")
        with open(conf, "rb") as f:
            conf_text = f.read()
        self.apt_ok("install", "--reinstall", main, simulator)
        with open(conf, "rb") as f:
            self.assertEqual(f.read(), conf_text)
        self.assertIn("ops", operator.run("twadmin", "user", "list").stdout)

        self.step("apt remove keeps etc/ db/ log/ and the group")
        data = {p: v for p, v in snapshot(DIR).items() if p.startswith(tuple(DIR + d for d in ("/etc", "/db", "/log")))}
        self.apt_ok("remove", "corvane-console-simulator", "corvane-console")
        self.assertFalse(os.path.exists(os.path.join(DIR, "bin", "servermanager")))
        self.assertFalse(os.path.exists("/usr/share/applications/com.corvane.console.desktop"))
        self.assertFalse(os.path.exists("/usr/bin/twadmin"))
        kept = {p: v for p, v in snapshot(DIR).items() if p in data}
        self.assertEqual(kept, data, "removal changed the data")
        grp.getgrnam(GROUP)

        self.step("apt purge removes the data and the group")
        self.assertNotEqual(run("dpkg", "-s", "corvane-console-simulator").returncode, 0, "it has no data to keep")
        self.apt_ok("purge", "corvane-console")
        self.assertFalse(os.path.exists(DIR), os.listdir(DIR) if os.path.isdir(DIR) else "")
        self.assertRaises(KeyError, grp.getgrnam, GROUP)
        self.assertNotEqual(run("dpkg", "-s", "corvane-console").returncode, 0)


if __name__ == "__main__":
    DEBS = sys.argv.pop(1)
    unittest.main(verbosity=2)
