"""An Xvfb display of the test's own, with windows driven by xdotool, and
the test case that runs programs on it."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

# What a program under test must not take from the session that runs the
# tests: it gets the test's display and settings folder instead.
SESSION_VARIABLES = ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_CONFIG_HOME")


class Display:
    def __init__(self):
        r, w = os.pipe()
        # -noreset: by default the server resets whenever its last client
        # goes, and a client connecting meanwhile is refused. The window
        # searches connect and go every 100 ms while the console connects.
        self.server = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-ac", "-noreset", "-nolisten", "tcp",
                                        "-screen", "0", "1024x768x24"], pass_fds=(w,),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.name = ":" + f.readline().strip()

    def xdotool(self, *args):
        out = subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.name),
                             capture_output=True, text=True)
        return out.stdout.split()

    def keys(self, window, *keys):
        self.xdotool("windowfocus", "--sync", window, "key", "--clearmodifiers", *keys)

    def close(self):
        self.server.terminate()
        self.server.wait()


class DisplayCase(unittest.TestCase):
    """One display (of class DISPLAY) for all cases of the class; each case
    gets a folder of its own (tmp) with an empty settings folder in it."""

    DISPLAY = Display
    TMP_PREFIX = "tw-"

    @classmethod
    def setUpClass(cls):
        cls.display = cls.DISPLAY()

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix=self.TMP_PREFIX)
        os.chmod(self.tmp, 0o755)   # reachable for programs run as another user
        self.config_home = os.path.join(self.tmp, "config")
        os.makedirs(self.config_home)

    def program_env(self, display=True, drop=()):
        """The environment of a program under test: the session's, without
        its display and settings, with the case's instead."""
        env = {k: v for k, v in os.environ.items() if k not in SESSION_VARIABLES + tuple(drop)}
        env.update(XDG_CONFIG_HOME=self.config_home, XDG_RUNTIME_DIR=self.tmp)
        if display:
            env["DISPLAY"] = self.display.name
        return env

    def staged(self, path):
        """A copy of a file of the checkout or its build (a program, library,
        script or fixture) in the case's folder, where a second user can
        read and run it: the checkout may lie in a folder that only its
        owner can enter (a home is 0700 on Debian)."""
        folder = os.path.join(self.tmp, "staged")
        os.makedirs(folder, exist_ok=True)
        os.chmod(folder, 0o755)
        copy = os.path.join(folder, os.path.basename(path))
        if not os.path.exists(copy):
            shutil.copyfile(path, copy)
            os.chmod(copy, 0o755 if os.stat(path).st_mode & 0o100 else 0o644)
        return copy

    def staged_env(self, env):
        """env for a program run as a second user: the files the loader and
        the leak checker read in that user's process (LD_PRELOAD, the
        suppressions of LSAN_OPTIONS) replaced by staged copies."""
        env = dict(env)
        if env.get("LD_PRELOAD"):
            env["LD_PRELOAD"] = " ".join(self.staged(p) for p in env["LD_PRELOAD"].split())
        if env.get("LSAN_OPTIONS"):
            env["LSAN_OPTIONS"] = re.sub(r"(?<![^:])suppressions=([^:]+)",
                                         lambda m: "suppressions=" + self.staged(m.group(1)), env["LSAN_OPTIONS"])
        return env
