"""Who may touch what: the files and the quit event are the owner's, a
second user can neither stop the server nor read the mail password, nor
catch it by posing as the mail server, and no secret reaches the log, the
standard streams or the settings."""
import base64
import os
import shutil
import stat
import subprocess
import time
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
        self.port = free_port()
        self.mail_setup(self.port)
        secret = self.path("etc", "mail.secret")
        with open(secret, "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(secret, 0o600)
        self.secret = secret
        self.set_config("mail", "login", "console")
        self.set_config("mail", "login_server", "127.0.0.1:%d" % self.port)
        self.set_config("mail", "password_file", secret)
        # The certificate is read at each delivery: the real mail server's
        # replaces this placeholder once that server has made it (a missing
        # CA file holds every message back).
        self.trusted = self.path("etc", "mail-ca.pem")
        placeholder = subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=placeholder", "-days", "1",
             "-keyout", "/dev/null", "-out", self.trusted], capture_output=True, text=True)
        self.assertEqual(placeholder.returncode, 0, placeholder.stderr)
        self.set_config("mail", "ca_file", self.trusted)

    def real_mail_server(self):
        """The mail server the installation means: STARTTLS with a
        certificate it trusts, and the login."""
        smtp = SmtpServer(self, "accept", self.port, login="console", password=PASSWORD, starttls=True)
        shutil.copy(os.path.join(smtp.dir, "cert.pem"), self.trusted)
        return smtp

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
        smtp = self.real_mail_server()
        self.scenario["KXSIM_CRASH_AFTER_MS"] = "300"
        console = Console(self)
        console.window()
        # The crash notice goes out with the login, inside TLS.
        self.assertTrue(wait_for(lambda: smtp.messages(), 30), "no notice delivered with the login")
        self.assertIn("ok", read(os.path.join(smtp.dir, "auth.log")))
        self.assertTrue(smtp.file("1.tls").startswith("TLSv1"), "the login went out without TLS")
        self.assertEqual(console.close(), 0)
        places = {"log": self.log(), "stdout": console.stdout(), "stderr": console.stderr()}
        for n in os.listdir(self.config_home):
            places["settings " + n] = read(os.path.join(self.config_home, n))
        for where, text in places.items():
            with self.subTest(where):
                self.assertNotIn(PASSWORD, text)

    def test_second_user_posing_as_the_mail_server_gets_no_password(self):
        # The mail server is down and kxtest listens on its port with a
        # plain-text server that offers AUTH and takes every byte.
        fake = SmtpServer(self, "fake", self.port, as_user=self.user)
        self.scenario["KXSIM_CRASH_AFTER_MS"] = "300"
        console = Console(self)
        console.window()
        transcript = os.path.join(fake.dir, "transcript.log")
        refused = "offers no STARTTLS and a login is configured"
        self.assertTrue(wait_for(lambda: refused in self.log() and "EHLO" in read(transcript), 30),
                        "the refusal was not logged: %s" % self.log())
        time.sleep(3)   # retries after 1 s and 2 s meet the impostor again
        said = read(transcript)
        self.assertGreaterEqual(said.count("EHLO"), 2, said)
        for secret in (PASSWORD, base64.b64encode(PASSWORD.encode()).decode(),
                       base64.b64encode(b"\0console\0" + PASSWORD.encode()).decode()):
            self.assertNotIn(secret, said)
        self.assertNotIn("AUTH", said)
        self.assertNotIn("MAIL FROM", said)
        self.assertEqual(self.log_count(refused), 1, "logged once, not at every retry")
        self.assertIn("ops@example.org", self.twadmin("mail", "queue"), "the notice left the spool")
        # The real server is back: the notice goes out with the login.
        fake.stop()
        smtp = self.real_mail_server()
        self.assertTrue(wait_for(lambda: smtp.messages(), 30), "the spooled notice never arrived")
        self.assertEqual(smtp.file("1.auth"), "console")
        self.assertTrue(smtp.file("1.tls").startswith("TLSv1"))
        self.assertEqual(console.close(), 0)
        self.note("impostor on the mail port: %d connections, no AUTH, no password; delivered over %s once the "
                  "real server was back" % (said.count("EHLO"), smtp.file("1.tls")))

    def test_loose_password_file_is_refused(self):
        smtp = self.real_mail_server()
        os.chmod(self.secret, 0o644)
        self.scenario["KXSIM_CRASH_AFTER_MS"] = "300"
        console = Console(self)
        console.window()
        self.assertTrue(wait_for(lambda: "mail.secret" in self.log(), 20), "the loose file was not named")
        self.assertEqual(smtp.messages(), [])
        self.assertEqual(console.close(), 0)
        self.assertNotIn(PASSWORD, self.log())


if __name__ == "__main__":
    unittest.main()
