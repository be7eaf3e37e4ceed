"""Who may touch what: the files and the quit event are the owner's, a
second user can neither stop the server nor read the mail password, and no
secret reaches the log, the standard streams or the settings."""
import os
import stat
import unittest

from faultkit import QUIT_EVENT, FaultCase, Console, SmtpServer, alive, free_port, read, run_as, wait_for

PASSWORD = "s3cret-Pw-7781"
# Opens the quit event for signalling, as a console or server of that user would.
SIGNAL_QUIT_EVENT = (
    "import ctypes, sys\n"
    "rt = ctypes.CDLL('libc.so.6', use_errno=True)\n"
    "rt.sem_open.restype = ctypes.c_void_p\n"
    "sem = rt.sem_open(b'/KXSERVER_QUIT_EVENT', 0)\n"
    "if sem in (None, 0, ctypes.c_void_p(-1).value):\n"
    "    sys.exit('refused: ' + __import__('os').strerror(ctypes.get_errno()))\n"
    "rt.sem_post(ctypes.c_void_p(sem))\n")


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class Access(FaultCase):
    def setUp(self):
        super().setUp()
        self.user = self.second_user_or_skip()
        port = free_port()
        self.smtp = SmtpServer(self, "accept", port, login="console", password=PASSWORD)
        self.mail_setup(port)
        secret = self.path("etc", "mail.secret")
        with open(secret, "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(secret, 0o600)
        self.secret = secret
        self.set_config("mail", "login", "console")
        self.set_config("mail", "password_file", secret)

    def test_modes_of_the_files_and_the_quit_event(self):
        console = Console(self)
        server = console.server_pid()
        self.assertTrue(server)
        self.assertTrue(wait_for(lambda: os.path.exists(self.path("lock", "kxserver.lock")), 5))
        settings_dir = self.config_home
        (settings,) = [os.path.join(settings_dir, n) for n in os.listdir(settings_dir)] or [None]
        expected = [
            ("quit event", QUIT_EVENT, (0o600,)),
            ("database", self.path("db", "server.db"), (0o640,)),
            ("log", self.path("log", "server.log"), (0o640,)),
            # Whoever can open a lock file can take its lock: the owner and
            # the installation's group only.
            ("lock file", self.path("lock", "kxserver.lock"), (0o660,)),
            ("console lock file", self.path("lock", "servermanager.lock"), (0o660,)),
        ]
        for name, path, allowed in expected:
            with self.subTest(name):
                self.assertIn(mode(path), allowed, "%s is %o" % (path, mode(path)))
        self.assertEqual(console.close(), 0)
        with self.subTest("settings"):
            (settings,) = [os.path.join(settings_dir, n) for n in os.listdir(settings_dir)]
            self.assertEqual(mode(settings), 0o600, "%s is %o" % (settings, mode(settings)))

    def test_second_user_cannot_stop_the_server_or_read_the_secret(self):
        console = Console(self)
        server = console.server_pid()
        self.assertTrue(server)
        attempt = run_as(self.user, "/usr/bin/python3", "-c", SIGNAL_QUIT_EVENT)
        self.assertNotEqual(attempt.returncode, 0, "the second user signalled the quit event")
        self.assertIn("refused: Permission denied", attempt.stderr)
        kill = run_as(self.user, "kill", "-TERM", str(server))
        self.assertNotEqual(kill.returncode, 0)
        cat = run_as(self.user, "cat", self.secret)
        self.assertNotEqual(cat.returncode, 0)
        self.assertNotIn(PASSWORD, cat.stdout)
        self.assertTrue(alive(server))
        self.assertEqual(console.close(), 0)

    def test_secret_never_shown_or_logged(self):
        self.scenario["KXSIM_CRASH_AFTER_MS"] = "300"
        console = Console(self)
        console.window()
        # The crash notice goes out with the login.
        self.assertTrue(wait_for(lambda: self.smtp.messages(), 30), "no notice delivered with the login")
        self.assertIn("ok", read(os.path.join(self.smtp.dir, "auth.log")))
        self.assertEqual(console.close(), 0)
        places = {"log": self.log(), "stdout": console.stdout(), "stderr": console.stderr()}
        for n in os.listdir(self.config_home):
            places["settings " + n] = read(os.path.join(self.config_home, n))
        for where, text in places.items():
            with self.subTest(where):
                self.assertNotIn(PASSWORD, text)

    def test_loose_password_file_is_refused(self):
        os.chmod(self.secret, 0o644)
        self.scenario["KXSIM_CRASH_AFTER_MS"] = "300"
        console = Console(self)
        console.window()
        self.assertTrue(wait_for(lambda: "mail.secret" in self.log(), 20), "the loose file was not named")
        self.assertEqual(self.smtp.messages(), [])
        self.assertEqual(console.close(), 0)
        self.assertNotIn(PASSWORD, self.log())


if __name__ == "__main__":
    unittest.main()
