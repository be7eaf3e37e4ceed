"""Many exits and many cycles: the console handles each exit once and its
memory, open files and threads do not grow."""
import os
import time
import unittest

from faultkit import FaultCase, Console, SmtpServer, Sample, SANITIZED, free_port, wait_for, wait_for_count

# The 50 exits run with the shortest restart delay the configuration allows.
RESTART_DELAY_S = 1
RESTART_LOG = "Unexpected image server shutdown restarting it in %d seconds" % RESTART_DELAY_S
INITIALISED = "stdout: kxsim: initialisation complete"
# The controller's own lines for a press of the Start/Stop button.
STOP_ASKED = "state Started -> Stopping (stop asked)"
LAUNCHED = "-> Started (launch)"
# Growth allowed after the warm-up: allocator noise, not a leak per cycle.
RSS_GROWTH_LIMIT_KB = 10 * 1024


class Repeated(FaultCase):
    def assertNoGrowth(self, warm, end):
        if not SANITIZED:
            self.assertLess(end.rss_kb - warm.rss_kb, RSS_GROWTH_LIMIT_KB, "memory grew: %s -> %s" % (warm, end))
        self.assertEqual(end.fds, warm.fds, "open files grew: %s -> %s (%s -> %s)" %
                         (warm, end, warm.fd_targets, end.fd_targets))
        self.assertEqual(end.threads, warm.threads, "threads grew: %s -> %s" % (warm, end))
        self.assertLessEqual(end.pooled, os.cpu_count(), "Qt's pool outgrew its bound: %s" % end)

    def quiet_sample(self, console, smtp, notices):
        """A sample once that many crash notices have arrived and the mail
        sender has closed its connection, which it keeps only while it
        delivers: an SMTP session in flight is no open file that grew. The
        console's one socket besides is its display connection."""
        got = wait_for_count(lambda: len(smtp.messages()), notices)
        self.assertGreaterEqual(got, notices, "%d notices" % got)
        wait_for(lambda: sum(t.startswith("socket:") for t in Sample(console.pid).fd_targets) <= 1, 5)
        return Sample(console.pid)

    def test_server_exits_at_once_50_times(self):
        """One restart per exit after the configured delay, one crash notice
        per exit stating that delay."""
        exits = 50
        smtp = SmtpServer(self, "accept", free_port())
        self.mail_setup(smtp.port)
        self.set_config("server", "restart_delay_s", str(RESTART_DELAY_S))
        # Each exit's own notice: no crash-loop digest in this case.
        self.set_config("mail", "crash_notice_limit", "1000")
        self.scenario["KXSIM_CRASH_AFTER_MS"] = "0"
        console = Console(self)
        console.window()
        warm = None
        # Every wait follows the events it counts: it gives up only when
        # they stop coming, however slowly a loaded machine brings them.
        handled = lambda: self.log_count(RESTART_LOG)
        for n in (5, exits):
            self.assertGreaterEqual(wait_for_count(handled, n), n, "exit %d not handled" % n)
            sample = self.quiet_sample(console, smtp, n)
            warm = warm or sample
        end = sample
        # Exits go on, one per delay: each handled exit has its notice once
        # the sender has caught up with it. Read in turn until both stand
        # still, so that an exit between the two reads is no mismatch.
        def settled():
            for _ in range(100):
                before = (handled(), len(smtp.messages()), self.starts())
                if before[1] == before[0] and (handled(), len(smtp.messages()), self.starts()) == before:
                    return before
                wait_for_count(lambda: len(smtp.messages()), before[0], 10)
            self.fail("the notices never caught up with the exits")
        exits_handled, notices, starts = settled()
        self.assertGreaterEqual(exits_handled, exits)
        self.assertIn(starts, (exits_handled, exits_handled + 1))
        self.assertIn("restarted in %d seconds" % RESTART_DELAY_S, smtp.file(smtp.messages()[-1]))
        self.assertResponsive(console)
        self.assertNoGrowth(warm, end)
        self.assertEqual(console.close(), 0)
        self.note("%d exits, %d notices, %s after 5 exits, %s after 50" % (exits_handled, notices, warm, end))

    def settled_sample(self, console):
        """A sample whose open files stand still: the window reads its logo
        each time the panel's header changes (as when a start completes),
        and a sample just then would count that file as one that grew or
        went away."""
        before = Sample(console.pid)
        for _ in range(100):
            time.sleep(0.05)
            now = Sample(console.pid)
            if now.fd_targets == before.fd_targets:
                return now
            before = now
        self.fail("the console's open files never stood still: %s" % before.fd_targets)

    def press_until_logged(self, console, line, count, failure):
        """Presses the Start/Stop button until the console has logged line
        count times. The button is hidden while the server initialises (the
        bar stands in its place) and the window takes the server's progress
        lines after they were read and logged, so a press just then is lost:
        it is given again. A press that was taken is never repeated."""
        for _ in range(40):
            console.press_fast("Tab", "space")
            if wait_for(lambda: self.log_count(line) >= count, 0.5, 0.005):
                self.assertEqual(self.log_count(line), count, failure)
                return
        self.fail(failure)

    def test_1000_start_stop_cycles(self):
        """Through the controller's button; every exit handled once, as a
        requested stop."""
        cycles = 1000
        self.scenario["KXSIM_STEP_MS"] = "0"
        console = Console(self)
        console.window()
        self.assertTrue(console.server_pid())
        self.assertTrue(wait_for(lambda: self.log_count(INITIALISED) == 1, 10))
        warm = None
        started = time.monotonic()
        for n in range(1, cycles + 1):
            self.press_until_logged(console, STOP_ASKED, n, "cycle %d: the stop was not taken" % n)
            self.assertTrue(console.no_server(10), "cycle %d: the server did not stop" % n)
            self.press_until_logged(console, LAUNCHED, n + 1, "cycle %d: the start was not taken" % n)
            self.assertTrue(wait_for(lambda: self.log_count(INITIALISED) == n + 1, 10, 0.005),
                            "cycle %d: no start" % n)
            # The window takes the logged line at its next frame (16 ms, and
            # the reader's pacing of at most 10 ms): a press before that
            # meets the bar and is given again after half a second.
            time.sleep(0.04)
            if n == 50:
                warm = self.settled_sample(console)
        took = time.monotonic() - started
        end = self.settled_sample(console)
        self.assertEqual(self.starts(), cycles + 1)
        self.assertEqual(self.log_count("stopping on SIGTERM"), cycles)
        self.assertEqual(self.log_count("Unexpected image server shutdown"), 0)
        self.assertResponsive(console)
        self.assertNoGrowth(warm, end)
        self.assertEqual(console.close(), 0)
        self.assertEqual(self.simulators(), [])
        self.note("%d cycles in %.0f s, %s after 50, %s after %d" % (cycles, took, warm, end, cycles))


if __name__ == "__main__":
    unittest.main()
