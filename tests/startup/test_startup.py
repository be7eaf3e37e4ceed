"""The console as a process: finding its installation, the exit codes and
messages of the start-up failures, and a clean end when its window closes.

Usage: test_startup.py SERVERMANAGER LOGO_PNG
"""
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import xdisplay  # noqa: E402

PROGRAM = LOGO = None
NOBODY = 65534
WAIT_S = 20


def lay_out(base, logo=True):
    """A minimal installation: the console in bin/, the logo, empty folders,
    with the modes of an installation whatever the umask (the console
    refuses one that others could change)."""
    folders = (("", 0o755), ("bin", 0o755), ("lib", 0o755), ("lib/images", 0o755),
               ("etc", 0o750), ("db", 0o750), ("log", 0o750), ("lock", 0o750))
    for d, mode in folders:
        os.makedirs(os.path.join(base, d), exist_ok=True)
        os.chmod(os.path.join(base, d), mode)
    shutil.copy(PROGRAM, os.path.join(base, "bin", "servermanager"))
    if logo:
        shutil.copy(LOGO, os.path.join(base, "lib", "images", "logo-corvane.png"))
    return base


class Display(xdisplay.Display):
    """One Xvfb for all cases."""

    def wait_window(self, title, proc):
        """Id of the visible window titled exactly title, or None if proc
        ends first or none appears in time."""
        deadline = time.time() + WAIT_S
        while time.time() < deadline and proc.poll() is None:
            ids = self.xdotool("search", "--onlyvisible", "--name", "^%s$" % title)
            if ids:
                return ids[0]
            time.sleep(0.1)
        return None


class Startup(xdisplay.DisplayCase):
    DISPLAY = Display
    TMP_PREFIX = "tw-startup-"

    def setUp(self):
        super().setUp()
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, argv0, cwd, executable=None, display=True, extra_env=None, as_user=None):
        env = self.program_env(display)
        env.update(extra_env or {})
        args = [argv0]
        if as_user is not None:
            args = ["setpriv", "--reuid=%d" % as_user, "--regid=%d" % as_user, "--clear-groups",
                    executable or argv0]
            executable = None
            env["HOME"] = self.tmp
            env = self.staged_env(env)
        p = subprocess.Popen(args, executable=executable, cwd=cwd, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    def finish(self, p):
        out, err = p.communicate(timeout=WAIT_S)
        return p.returncode, out, err

    def close_main_window(self, p, keys="ctrl+q"):
        window = self.display.wait_window("Corvane", p)
        self.assertIsNotNone(window, "the window did not appear")
        self.display.keys(window, keys)
        return self.finish(p)

    def answer_box(self, p):
        box = self.display.wait_window("ServerManager", p)
        self.assertIsNotNone(box, "no critical box titled ServerManager appeared")
        self.display.keys(box, "Return")
        return self.finish(p)

    def test_finds_and_enters_installation_from_any_folder(self):
        inst = lay_out(os.path.join(self.tmp, "inst"))
        os.symlink(inst, os.path.join(self.tmp, "link"))
        program = os.path.join(inst, "bin", "servermanager")
        cases = [
            ("absolute path from /", program, "/"),
            ("relative path from etc", "../bin/servermanager", os.path.join(inst, "etc")),
            ("dot path from bin", "./servermanager", os.path.join(inst, "bin")),
            ("no directory part from bin", "servermanager", os.path.join(inst, "bin")),
            ("through a symbolic link", os.path.join(self.tmp, "link", "bin", "servermanager"), self.tmp),
        ]
        for name, argv0, cwd in cases:
            with self.subTest(name):
                p = self.start(argv0, cwd, executable=program)
                rc, out, err = self.close_main_window(p)
                self.assertEqual(rc, 0, err)
                # Relative paths resolved against the installation.
                self.assertTrue(os.path.isfile(os.path.join(inst, "etc", "tw.conf")))
                self.assertTrue(os.path.isfile(os.path.join(inst, "db", "server.db")))
                self.assertFalse(os.path.exists(os.path.join(cwd, "etc", "tw.conf")) and cwd != inst)
        # Every way of starting it found the same settings.
        settings = [f for f in os.listdir(self.config_home) if f.startswith("kxserver_manager-")]
        self.assertEqual(len(settings), 1, settings)

    def test_missing_configuration_is_created(self):
        inst = lay_out(os.path.join(self.tmp, "inst"))
        conf = os.path.join(inst, "etc", "tw.conf")
        self.assertFalse(os.path.exists(conf))
        p = self.start(os.path.join(inst, "bin", "servermanager"), "/")
        rc, out, err = self.close_main_window(p)
        self.assertEqual(rc, 0, err)
        with open(conf) as f:
            text = f.read()
        self.assertIn("[database]", text)
        self.assertIn("port", text)

    def test_closing_the_window_ends_with_0(self):
        inst = lay_out(os.path.join(self.tmp, "inst"))
        for keys in ("ctrl+w", "ctrl+q"):
            with self.subTest(keys):
                p = self.start(os.path.join(inst, "bin", "servermanager"), "/")
                rc, out, err = self.close_main_window(p, keys)
                self.assertEqual(rc, 0, err)
                self.assertEqual(len(os.listdir(self.config_home)), 1)

    def test_refusals_before_the_window(self):
        no_bin = os.path.join(self.tmp, "x", "prog")
        os.makedirs(no_bin)
        shutil.copy(PROGRAM, os.path.join(no_bin, "servermanager"))
        deep = os.path.join(self.tmp, *(["d" * 200] * 6), "bin")
        os.makedirs(deep)
        shutil.copy(PROGRAM, os.path.join(deep, "servermanager"))
        cases = [
            ("no bin beside the parent", os.path.join(no_bin, "servermanager"),
             "Failed to find installation directory\n"),
            ("path beyond the buffers", os.path.join(deep, "servermanager"),
             "Program path too long: the installation directory must fit in 1023 characters\n"),
        ]
        for name, program, line in cases:
            with self.subTest(name):
                p = self.start(program, "/")
                rc, out, err = self.finish(p)
                self.assertEqual((rc, out), (10, line))
                self.assertNotIn("Panic", err)
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "x", "etc")))

    def test_no_display_is_a_clear_exit_10(self):
        inst = lay_out(os.path.join(self.tmp, "inst"))
        program = os.path.join(inst, "bin", "servermanager")
        cases = [
            ("no DISPLAY", {}),
            ("a display that is not there", {"DISPLAY": ":997", "QT_QPA_PLATFORM": "xcb"}),
            ("a platform that does not exist", {"QT_QPA_PLATFORM": "nosuchplatform"}),
        ]
        for name, env in cases:
            with self.subTest(name):
                p = self.start(program, "/", display=False, extra_env=env)
                rc, out, err = self.finish(p)
                self.assertEqual(rc, 10, err)
                self.assertIn("Panic:: Could not create main qApp\n", err)

    def test_unwritable_etc_gives_configuration_box_and_12(self):
        inst = lay_out(os.path.join(self.tmp, "inst"))
        user = None
        if os.geteuid() == 0:   # root writes anywhere: run as an ordinary user
            user = NOBODY
            for root, dirs, files in os.walk(self.tmp):
                for n in dirs + files:
                    os.lchown(os.path.join(root, n), NOBODY, NOBODY)
            os.chown(self.tmp, NOBODY, NOBODY)
        os.chmod(os.path.join(inst, "etc"), 0o555)
        p = self.start(os.path.join(inst, "bin", "servermanager"), "/", as_user=user)
        rc, out, err = self.answer_box(p)
        self.assertEqual(rc, 12, err)
        self.assertEqual(os.listdir(os.path.join(inst, "etc")), [])
        self.assertIsNone(self.display.wait_window("Corvane", p))

    def test_data_folder_closed_to_the_user_is_a_clear_exit_10(self):
        if os.geteuid() != 0:
            self.skipTest("the folders are closed to another user, made as root")
        inst = lay_out(os.path.join(self.tmp, "inst"))
        os.chmod(self.tmp, 0o755)
        for folder in ("etc", "db", "log", "lock"):
            with self.subTest(folder):
                path = os.path.join(inst, folder)
                os.chmod(path, 0o770)   # root's group only, as a shared installation's
                p = self.start(os.path.join(inst, "bin", "servermanager"), "/", as_user=NOBODY)
                rc, out, err = self.finish(p)
                os.chmod(path, 0o755)
                self.assertEqual(rc, 10, err)
                self.assertIn("Cannot enter the installation folder %s: Permission denied\n" % path, err)
                self.assertIn("adduser NAME root\n", err)
                self.assertEqual(os.listdir(os.path.join(inst, "etc")), [])
                self.assertEqual(os.listdir(os.path.join(inst, "db")), [])
                self.assertEqual(os.listdir(self.config_home), [])

    def test_corrupt_database_gives_database_box_and_12_untouched(self):
        inst = lay_out(os.path.join(self.tmp, "inst"))
        db = os.path.join(inst, "db", "server.db")
        damaged = b"SQLite format 3\x00" + bytes((i * 37 + 11) % 256 for i in range(16384))
        with open(db, "wb") as f:
            f.write(damaged)
        p = self.start(os.path.join(inst, "bin", "servermanager"), "/")
        rc, out, err = self.answer_box(p)
        self.assertEqual(rc, 12, err)
        with open(db, "rb") as f:
            self.assertEqual(f.read(), damaged)


if __name__ == "__main__":
    PROGRAM, LOGO = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
