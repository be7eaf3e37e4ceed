"""The console as a process: its options, finding its installation, the
exit codes and messages of the start-up failures (a user outside the
installation's group told in a box too), the window's ties to its menu
entry, and a clean end when its window closes.

Usage: test_startup.py SERVERMANAGER LOGO_PNG TWADMIN
"""
import grp
import os
import pwd
import re
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "faults"))
import xdisplay  # noqa: E402
from faultkit import second_user  # noqa: E402

PROGRAM = LOGO = TWADMIN = None
NOBODY = 65534
WAIT_S = 20
PRODUCT_H = os.path.join(HERE, "..", "..", "serverGUI", "product.h")
DESKTOP_ENTRY = os.path.join(HERE, "..", "..", "packaging", "com.corvane.console.desktop")
# The group of operators the refusal cases share folders with; the second
# user is not in it.
TEAM = "kxtestteam"
TEAM_LINES = ("Only members of the group %s may run the console of this installation;\n"
              "an administrator adds one with: adduser NAME %s\n" % (TEAM, TEAM))


def team_gid():
    """Gid of TEAM (created when missing; root only)."""
    try:
        return grp.getgrnam(TEAM).gr_gid
    except KeyError:
        subprocess.run(["groupadd", "--system", TEAM], check=True)
        return grp.getgrnam(TEAM).gr_gid


def product_version():
    with open(PRODUCT_H) as f:
        text = f.read()
    return tuple(re.search(r'%s\[\] = "([^"]+)"' % name, text).group(1) for name in ("kProductVersion", "kBuildNumber"))


def cannot_enter(path):
    return "Cannot enter the installation folder %s: Permission denied\n" % path


def snapshot(top):
    """Every name under top with its type, mode, owner, size and time."""
    seen = {}
    for root, dirs, files in os.walk(top):
        for n in dirs + files:
            st = os.lstat(os.path.join(root, n))
            seen[os.path.join(root, n)] = (st.st_mode, st.st_uid, st.st_gid, st.st_size, st.st_mtime_ns)
    return seen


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

    def property(self, window, name):
        out = subprocess.run(["xprop", "-id", window, name], env=dict(os.environ, DISPLAY=self.name),
                             capture_output=True, text=True)
        return out.stdout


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

    def start(self, argv0, cwd, executable=None, display=True, extra_env=None, as_user=None, args=(),
              home=None):
        env = self.program_env(display)
        env.update(extra_env or {})
        args = [argv0, *args]
        if as_user is not None:
            args = ["setpriv", "--reuid=%d" % as_user, "--regid=%d" % as_user, "--clear-groups",
                    executable or argv0, *args[1:]]
            executable = None
            env["HOME"] = home or self.tmp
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

    def test_options_are_answered_before_the_installation_is_touched(self):
        inst = lay_out(os.path.join(self.tmp, "inst"))
        nowhere = os.path.join(self.tmp, "x", "prog")   # no installation around it
        os.makedirs(nowhere)
        shutil.copy(PROGRAM, os.path.join(nowhere, "servermanager"))
        # Standard output, whole.
        version = re.escape("servermanager %s (build %s)\n" % product_version())
        usage = re.escape("Usage: servermanager [--help | --version] [QT-OPTION...]\n") + r"(.*\n)+"
        unknown = "servermanager: unknown option '%s' (try servermanager --help)\n"
        # name, arguments, exit code, standard output (pattern), standard error
        cases = [
            ("--help", ["--help"], 0, usage, ""),
            ("-h", ["-h"], 0, usage, ""),
            ("--version", ["--version"], 0, version, ""),
            ("--version after a Qt option and a word", ["-style", "fusion", "word", "--version"], 0, version, ""),
            ("a Qt option's value is not an option", ["-qwindowtitle", "--frobnicate", "--version"], 0, version, ""),
            ("unknown long option", ["--frobnicate"], 2, "", unknown % "--frobnicate"),
            ("unknown short option", ["-x"], 2, "", unknown % "-x"),
            ("a Qt option's name run on", ["-platformx", "xcb"], 2, "", unknown % "-platformx"),
            ("a lone --", ["--"], 2, "", unknown % "--"),
            ("unknown before --help", ["--frobnicate", "--help"], 2, "", unknown % "--frobnicate"),
        ]
        for program in (os.path.join(inst, "bin", "servermanager"), os.path.join(nowhere, "servermanager")):
            for name, args, code, out_want, err_want in cases:
                with self.subTest(name, program=program):
                    # No display either: only the options are looked at.
                    p = self.start(program, "/", display=False, args=args)
                    rc, out, err = self.finish(p)
                    self.assertEqual((rc, err), (code, err_want), out)
                    self.assertRegex(out, r"\A%s\Z" % out_want)
        for folder in ("etc", "db", "log", "lock"):
            self.assertEqual(os.listdir(os.path.join(inst, folder)), [], folder)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "x", "etc")))
        self.assertEqual(os.listdir(self.config_home), [])

    def test_qt_options_and_other_words_still_reach_qt(self):
        inst = lay_out(os.path.join(self.tmp, "inst"))
        program = os.path.join(inst, "bin", "servermanager")
        # name, arguments, with DISPLAY set, the window's size Qt was told
        cases = [
            ("-display in place of DISPLAY", ["-display", self.display.name], False, None),
            ("--display in place of DISPLAY", ["--display", self.display.name], False, None),
            ("-style, -reverse and a word", ["-style", "fusion", "-reverse", "word"], True, None),
            ("-style=fusion and -qwindowgeometry", ["-style=fusion", "-qwindowgeometry", "640x480+20+20"], True,
             "640x480"),
        ]
        for name, args, with_display, size in cases:
            with self.subTest(name):
                shutil.rmtree(self.config_home)   # no stored geometry
                os.makedirs(self.config_home)
                p = self.start(program, "/", display=with_display, args=args)
                window = self.display.wait_window("Corvane", p)
                self.assertIsNotNone(window, "no window; stderr: %s" % (p.poll() is not None and p.stderr.read()))
                if size:
                    geometry = self.display.xdotool("getwindowgeometry", window)
                    self.assertIn(size, geometry)
                self.display.keys(window, "ctrl+q")
                rc, out, err = self.finish(p)
                self.assertEqual(rc, 0, err)

    def test_window_is_tied_to_its_menu_entry(self):
        inst = lay_out(os.path.join(self.tmp, "inst"))
        with open(DESKTOP_ENTRY) as f:
            wm_class = re.search(r"^StartupWMClass=(.*)$", f.read(), re.M).group(1)
        p = self.start(os.path.join(inst, "bin", "servermanager"), "/")
        window = self.display.wait_window("Corvane", p)
        self.assertIsNotNone(window, "the window did not appear")
        self.assertIn('"%s"' % wm_class, self.display.property(window, "WM_CLASS"))
        # The installed icon, or the logo where that is not installed.
        self.assertRegex(self.display.property(window, "_NET_WM_ICON"), r"Icon \(\d+ x \d+\)")
        self.display.keys(window, "ctrl+q")
        self.assertEqual(self.finish(p)[0], 0)

    def outsider_setup(self):
        """An installation, the second user (not in TEAM) and a home of its
        own with its settings and runtime folders, which it could write."""
        if os.geteuid() != 0:
            self.skipTest("the folders are closed to another user, made as root")
        user = second_user()
        inst = lay_out(os.path.join(self.tmp, "inst"))
        home = os.path.join(self.tmp, "home")
        for d in (home, os.path.join(home, ".config"), os.path.join(home, "run")):
            os.makedirs(d)
            os.chown(d, user, user)
            os.chmod(d, 0o700)
        env = {"XDG_CONFIG_HOME": os.path.join(home, ".config"), "XDG_RUNTIME_DIR": os.path.join(home, "run")}
        if os.environ.get("LSAN_OPTIONS"):   # the cases read standard error whole
            env["LSAN_OPTIONS"] = os.environ["LSAN_OPTIONS"] + ":print_suppressions=0"
        return user, inst, home, env

    def kept_out(self, path, gid, mode, listed, run):
        """run()'s result with the folder at path closed (root:gid, mode) and,
        when listed, the second user listed in TEAM as one added after
        logging in (its process holds no group but its own); the
        installation's state before and after."""
        inst = os.path.join(self.tmp, "inst")
        os.chown(path, 0, gid)
        os.chmod(path, mode)
        if listed:
            subprocess.run(["gpasswd", "-a", "kxtest", TEAM], check=True, capture_output=True)
        try:
            before = snapshot(inst)
            result = run()
            return result, before, snapshot(inst)
        finally:
            subprocess.run(["gpasswd", "-d", "kxtest", TEAM], capture_output=True)
            os.chown(path, 0, 0)
            os.chmod(path, 0o755)

    def test_user_outside_the_group_is_refused_with_10_and_nothing_written(self):
        user, inst, home, env = self.outsider_setup()
        team = team_gid()
        login_line = "You were added to it after you logged in: it counts from your next login.\n"
        not_shared = ("{path} belongs to root:%s (mode %04o): the installation is not shared with a group of "
                      "operators.\nAn administrator shares it by giving its folders etc, db, log and lock to "
                      "their group.\n")
        # name, folder, its group and mode, the user listed in it, the lines after "Cannot enter"
        cases = [("a team's folder", f, team, m, False, TEAM_LINES)
                 for f, m in (("etc", 0o2750), ("db", 0o3770), ("log", 0o2770), ("lock", 0o3770))]
        cases += [
            ("root's group", "lock", 0, 0o770, False, not_shared % ("root", 0o770)),
            ("the user's own group, which the mode keeps out", "db", pwd.getpwuid(user).pw_gid, 0o700, False,
             not_shared % ("kxtest", 0o700)),
            ("a member since this login", "log", team, 0o2770, True, TEAM_LINES + login_line),
        ]
        home_before = snapshot(home)
        for name, folder, gid, mode, listed, lines in cases:
            with self.subTest(name, folder=folder):
                path = os.path.join(inst, folder)
                (rc, out, err), before, after = self.kept_out(path, gid, mode, listed, lambda: self.finish(
                    self.start(os.path.join(inst, "bin", "servermanager"), "/", display=False, as_user=user,
                               home=home, extra_env=env)))
                # Without a display: standard error alone, no Qt complaint.
                self.assertEqual((rc, out, err), (10, "", cannot_enter(path) + lines.format(path=path)))
                self.assertNotIn("group root", err)
                self.assertEqual(after, before)
                self.assertEqual(snapshot(home), home_before)

    def test_twadmin_tells_a_user_outside_the_group(self):
        user, inst, home, env = self.outsider_setup()
        twadmin = os.path.join(inst, "bin", "twadmin")
        shutil.copy(TWADMIN, twadmin)
        self.assertEqual(subprocess.run([twadmin, "init"], capture_output=True).returncode, 0)
        for folder in ("etc", "db"):   # open, but for the one a case closes
            os.chmod(os.path.join(inst, folder), 0o755)
        team = team_gid()
        members = "only members of the group %s may administer %s ({path} is closed to others); " % (TEAM, inst)
        adduser = members + "an administrator adds one with: adduser NAME " + TEAM
        not_shared = "{path} belongs to root:%s (mode %04o): the installation is not shared with a group of operators"
        # name, folder, its group and mode, the user listed in it, the line after "Permission denied: "
        cases = [
            ("etc of a team", "etc", team, 0o2750, False, adduser),
            ("db of a team", "db", team, 0o3770, False, adduser),
            ("a member since this login", "etc", team, 0o2750, True,
             members + "you were added after you logged in: it counts from your next login"),
            ("root's group", "etc", 0, 0o2750, False, not_shared % ("root", 0o2750)),
            ("the user's own group, which the mode keeps out", "db", pwd.getpwuid(user).pw_gid, 0o700, False,
             not_shared % ("kxtest", 0o700)),
        ]
        for name, folder, gid, mode, listed, line in cases:
            for command in (["user", "list"], ["user", "add", "eve"]):
                with self.subTest(name, command=command[1]):
                    path = os.path.join(inst, folder)
                    out, before, after = self.kept_out(path, gid, mode, listed, lambda: subprocess.run(
                        ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups", twadmin, *command],
                        cwd="/", capture_output=True, text=True, env=dict(os.environ, HOME=home)))
                    self.assertEqual((out.returncode, out.stdout, out.stderr),
                                     (1, "", "twadmin: Permission denied: %s\n" % line.format(path=path)))
                    self.assertNotIn("group root", out.stderr)
                    self.assertEqual(after, before)

    def test_user_outside_the_group_is_told_in_a_box(self):
        user, inst, home, env = self.outsider_setup()
        etc = os.path.join(inst, "etc")
        os.chown(etc, 0, team_gid())
        os.chmod(etc, 0o2750)
        before, home_before = snapshot(inst), snapshot(home)
        p = self.start(os.path.join(inst, "bin", "servermanager"), "/", as_user=user, home=home, extra_env=env)
        box = self.display.wait_window("ServerManager", p)
        self.assertIsNotNone(box, "no box for the user outside the group; stderr: %s" % (p.poll() is not None
                                                                                         and p.stderr.read()))
        self.assertIsNone(p.poll(), "the console ended before the box was answered")
        self.display.keys(box, "Return")
        rc, out, err = self.finish(p)
        self.assertEqual(rc, 10, err)
        self.assertEqual(err, cannot_enter(etc) + TEAM_LINES)
        self.assertIsNone(self.display.wait_window("Corvane", p))
        self.assertEqual(snapshot(inst), before)
        self.assertEqual(snapshot(home), home_before)
        # A platform that shows nothing gets no box to wait on.
        p = self.start(os.path.join(inst, "bin", "servermanager"), "/", as_user=user, home=home,
                       extra_env=dict(env, QT_QPA_PLATFORM="offscreen"))
        rc, out, err = self.finish(p)
        self.assertEqual(rc, 10, err)
        self.assertTrue(err.startswith(cannot_enter(etc)), err)
        self.assertEqual(snapshot(home), home_before)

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
    PROGRAM, LOGO, TWADMIN = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=sys.argv[:1], verbosity=2)
