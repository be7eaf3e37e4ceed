"""The mail server down, refusing or silent when the server crashes: the
window never freezes for more than a second, and the notice arrives once
the mail server is back (a refusal drops it with one log line)."""
import time
import unittest

from faultkit import FaultCase, Console, SmtpServer, free_port, wait_for

SUBJECT = "Corvane on "


class MailFaults(FaultCase):
    def crash_with_mail(self, mode):
        port = free_port()
        self.mail_setup(port)
        broken = SmtpServer(self, mode, port) if mode != "down" else None
        self.scenario["KXSIM_CRASH_AFTER_MS"] = "500"
        console = Console(self)
        console.window()
        self.assertTrue(wait_for(lambda: self.log_count("Unexpected image server shutdown") >= 1, 15))
        time.sleep(5)   # a connect or transfer time-out and a retry
        self.assertIsNone(console.proc.poll())
        late = self.assertResponsive(console)
        if broken:
            broken.stop()
        return console, port, late

    def delivered_when_back(self, mode):
        console, port, late = self.crash_with_mail(mode)
        good = SmtpServer(self, "accept", port)
        self.assertTrue(wait_for(lambda: good.messages(), 30), "the notice never arrived")
        self.assertIn(SUBJECT, good.file("1.subject"))
        self.assertIn("RCPT TO:ops@example.org", good.file("1.envelope"))
        self.assertResponsive(console)
        self.note("mail server %s: window late at most %d ms, notice delivered once back" % (mode, late))

    def test_mail_server_down_during_a_crash(self):
        self.delivered_when_back("down")

    def test_mail_server_silent_during_a_crash(self):
        self.delivered_when_back("silent")

    def test_mail_server_refusing_during_a_crash(self):
        console, port, late = self.crash_with_mail("reject")
        drops = [l for l in self.log().splitlines() if "ops@example.org" in l and "550" in l]
        self.assertEqual(len(drops), 1, self.log())
        self.note("mail server answering 550: window late at most %d ms, one drop line" % late)


if __name__ == "__main__":
    unittest.main()
