"""packaging/corvane-server.service: `systemd-analyze verify` finds nothing
in it (run against this build's serverd), and it keeps what the service
relies on, and the README gives its `systemd-analyze security` rating.
test_unit_systemd runs it under systemd."""
import configparser
import os
import re
import subprocess
import tempfile
import unittest

UNIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "corvane-server.service")
SERVERD = os.environ.get("TW_SERVERD", "")
PREFIX = "/opt/corvane"
CONSOLE_WAIT_S = 30   # the longest serverd waits for a server before the kill


class Unit(unittest.TestCase):
    def setUp(self):
        with open(UNIT) as f:
            self.text = f.read()
        parser = configparser.ConfigParser(strict=False, interpolation=None)
        parser.optionxform = str
        parser.read_string(self.text)
        self.service = parser["Service"]

    def test_systemd_analyze_verify_is_clean(self):
        with tempfile.TemporaryDirectory() as tmp:
            unit = os.path.join(tmp, "corvane-server.service")
            with open(unit, "w") as f:
                f.write(self.text.replace(PREFIX + "/bin/serverd", SERVERD))
            done = subprocess.run(["systemd-analyze", "verify", "--man=no", unit], capture_output=True, text=True)
            self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))
            security = subprocess.run(["systemd-analyze", "security", "--offline=yes", unit],
                                      capture_output=True, text=True)
            level = re.search(r"Overall exposure level for \S+: ([\d.]+ \w+)", security.stdout)
            print("FIGURE systemd-analyze security: %s" % (level.group(1) if level else security.stderr.strip()))
            self.assertTrue(level, security.stderr)
            with open(os.path.join(os.path.dirname(UNIT), "..", "README.md")) as f:
                self.assertIn("`systemd-analyze security` rates it %s (%s)" % tuple(level.group(1).split()), f.read())

    def test_what_the_service_relies_on(self):
        s = self.service
        cases = [
            # what, holds
            ("runs serverd of the installation", s.get("ExecStart") == PREFIX + "/bin/serverd"),
            ("as a system user, not root, in the group", s.get("User") not in (None, "root") and
             s.get("Group") == "corvane"),
            ("the stop waits longer than serverd for the server",
             int(s.get("TimeoutStopSec", "90")) > CONSOLE_WAIT_S),
            # SIGTERM to the whole group would reach the server before
            # serverd asked it to stop: an unexpected exit, a notice, a restart.
            ("SIGTERM to serverd alone", s.get("KillMode") == "mixed"),
            ("a read-only system", s.get("ProtectSystem") == "strict"),
            ("write access to the data folders alone",
             sorted(s.get("ReadWritePaths", "").split()) == sorted(PREFIX + "/" + d for d in ("db", "lock", "log"))),
            ("no new privileges", s.get("NoNewPrivileges") == "yes"),
            ("a private /tmp", s.get("PrivateTmp") == "yes"),
            ("files the group may write, others not", s.get("UMask") == "0007"),
        ]
        for what, holds in cases:
            with self.subTest(what):
                self.assertTrue(holds)


if __name__ == "__main__":
    unittest.main()
