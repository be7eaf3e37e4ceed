"""The image server misbehaving: killed, ignoring the stop request,
writing a line without end, garbage, NUL bytes, malformed tags and
progress values out of range. The console keeps its window responsive,
stays up, loses no line and leaves nothing running. And the console ended
by any signal whose default would end it: it stops its server first."""
import os
import signal
import threading
import time
import unittest

from faultkit import FaultCase, Console, Sample, alive, wait_for

RESTART_LOG = "Unexpected image server shutdown restarting it in 10 seconds"
INITIALISED = "stdout: kxsim: initialisation complete"
STOPPED = "kxsim: stopping on "

# Every signal whose default ends a process and that can be caught, but
# the faults of a program itself (SEGV, BUS, FPE, ILL, TRAP, SYS) and
# abort()'s ABRT; PIPE is ignored. A signal the console is started with
# ignored does not end it, and stays ignored.
ENDING_SIGNALS = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2,
                  signal.SIGALRM, signal.SIGXCPU, signal.SIGXFSZ, signal.SIGVTALRM, signal.SIGPROF, signal.SIGIO,
                  signal.SIGPWR, signal.SIGSTKFLT, signal.SIGRTMIN, signal.SIGRTMAX)


class KilledServer(FaultCase):
    """SIGKILL from outside is an unexpected exit: one log line, one restart
    10 s later, nothing left behind."""

    def killed_and_restarted(self, wait_for_line):
        console = Console(self)
        console.window()
        server = console.server_pid()
        self.assertTrue(server, "the server did not start")
        self.assertTrue(wait_for(lambda: wait_for_line in self.log(), 10), self.log())
        killed_at = time.monotonic()
        os.kill(server, signal.SIGKILL)
        self.assertTrue(wait_for(lambda: self.log_count(RESTART_LOG) == 1, 5), self.log())
        self.assertTrue(wait_for(lambda: not alive(server), 5), "the killed server was never reaped")
        again = console.server_pid(15)
        restarted_after = time.monotonic() - killed_at
        self.assertTrue(again and again != server, "no restart after the kill")
        self.assertGreater(restarted_after, 9)
        self.assertTrue(wait_for(lambda: self.starts() == 2, 5), "%d starts recorded" % self.starts())
        self.assertEqual(self.log_count(RESTART_LOG), 1)
        late = self.assertResponsive(console)
        self.assertEqual(console.close(), 0)
        self.assertEqual(self.simulators(), [])
        self.note("restarted %.1f s after the kill, window late at most %d ms" % (restarted_after, late))

    def test_sigkill_while_initialising(self):
        self.scenario["KXSIM_STEP_MS"] = "2000"
        self.killed_and_restarted("holds lock/kxserver.lock")

    def test_sigkill_while_running(self):
        self.killed_and_restarted("stdout: kxsim: image server simulator started")


class EndSignals(FaultCase):
    def test_every_signal_whose_default_ends_a_process(self):
        """Each ends the console as Quit's "Yes" does: the server stopped as
        asked (not orphaned, not killed), exit code 0."""
        def with_the_defaults():
            # As from a terminal: a background job would ignore INT and QUIT.
            for sig in ENDING_SIGNALS:
                signal.signal(sig, signal.SIG_DFL)
        took = []
        for sig in ENDING_SIGNALS:
            with self.subTest(sig.name):
                console = Console(self, preexec_fn=with_the_defaults)
                console.window()
                server = console.server_pid()
                self.assertTrue(server, console.stderr())
                self.assertTrue(wait_for(lambda: self.log_count(INITIALISED) == len(took) + 1, 10), self.log())
                sent = time.monotonic()
                os.kill(console.pid, sig)
                self.assertEqual(console.wait(60), 0, console.stderr())
                self.assertFalse(alive(server), "%s orphaned the server" % sig.name)
                self.assertEqual(self.log_count(STOPPED), len(took) + 1, "the server was not stopped as asked")
                self.assertIn("Asked to end (signal %d)" % sig, self.log())
                took.append("%s %.0f ms" % (sig.name, 1000 * (time.monotonic() - sent)))
        self.assertNotIn("Unexpected image server shutdown", self.log())
        self.note("every ending signal: exit 0, server stopped as asked; " + ", ".join(took))


class StopIgnored(FaultCase):
    def test_window_closed_while_server_ignores_the_stop(self):
        """The window waits its 30 s, then nothing of the server is left."""
        self.scenario["KXSIM_IGNORE_STOP"] = "1"
        console = Console(self)
        console.window()
        server = console.server_pid()
        self.assertTrue(server)
        started = time.monotonic()
        code = console.close(timeout=60)
        took = time.monotonic() - started
        self.assertEqual(code, 0, console.stderr())
        self.assertGreater(took, 29, "the window did not wait for the server")
        self.assertLess(took, 45)
        self.assertFalse(alive(server), "the server outlived the window")
        self.assertEqual(self.simulators(), [])
        self.note("window gone %.1f s after the close, server ended with it" % took)


class BadOutput(FaultCase):
    """Output that breaks the protocol: the console stays up and responsive,
    the server keeps running, and a normal stop still works afterwards."""

    def survive(self, scenario, seconds, expect_in_log=(), until=None):
        """until: a condition waited for (seconds at most) while the memory
        is sampled, besides the lines expected in the log."""
        self.scenario.update(scenario)
        console = Console(self)
        console.window()
        server = console.server_pid()
        self.assertTrue(server)
        base = Sample(console.pid)
        peak = [base.rss_kb]
        done = threading.Event()

        def sample():
            while not done.is_set() and console.proc.poll() is None:
                try:
                    peak[0] = max(peak[0], Sample(console.pid).rss_kb)
                except (OSError, AttributeError):
                    pass
                time.sleep(0.05)
        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            for text in expect_in_log:
                self.assertTrue(wait_for(lambda: text in self.log(), seconds), "not logged: %r" % text)
            if until:
                self.assertTrue(wait_for(until, seconds), "%s did not come true" % until.__doc__)
            time.sleep(1)
        finally:
            done.set()
            sampler.join()
        self.assertIsNone(console.proc.poll(), "the console ended: %s" % console.stderr())
        self.assertTrue(alive(server), "the server went away")
        self.assertIn(server, self.simulators())
        self.assertEqual(self.log_count("Unexpected image server shutdown"), 0)
        late = self.assertResponsive(console)
        console.press("Tab", "space")
        self.assertTrue(console.no_server(5), "the stop after the bad output did not work")
        self.assertTrue(wait_for(lambda: "stopping on SIGTERM" in self.log(), 5), "the stop was not logged")
        self.assertEqual(console.close(), 0)
        growth_mb = (peak[0] - base.rss_kb) / 1024
        return late, growth_mb

    def test_line_of_100_mb_without_lf(self):
        size = 100 * 1000 * 1000
        def whole_line_logged():
            """every byte of the line logged"""
            return self.logged_x() >= size
        # Memory sampled until every byte reached the log, in pieces as it
        # was read.
        late, growth_mb = self.survive({"KXSIM_LONG_LINE_BYTES": str(size)}, 120, until=whole_line_logged)
        self.assertLess(growth_mb, 64, "the console's memory grew by %.0f MB" % growth_mb)
        self.note("100 MB line: memory +%.1f MB at peak, window late at most %d ms" % (growth_mb, late))

    def logged_x(self):
        total = 0
        for name in os.listdir(self.path("log")):
            if name.startswith("server.log"):
                with open(self.path("log", name), "rb") as f:
                    total += f.read().count(b"x")
        return total

    def test_binary_garbage(self):
        late, _ = self.survive({"KXSIM_GARBAGE_BYTES": "1000000"}, 30, ["[external task] stdout: "])
        self.note("1 MB of garbage: window late at most %d ms" % late)

    def test_nul_bytes(self):
        # What follows a NUL in the same read is dropped; later reads count.
        late, _ = self.survive({"KXSIM_NUL": "1", "KXSIM_RAW": "free\\x00hidden\\n", "KXSIM_SPEED_MS": "300"}, 10,
                               ["stdout: kxsim: 3 pages processed"])
        self.assertNotIn("hidden", self.log())
        self.note("NUL bytes: window late at most %d ms" % late)

    def test_malformed_tags(self):
        lines = [" <status = leading blank>", "<Status = other case>", "<status =no blank after>",
                 "<status= no blank before>", "<progress=5>"]
        late, _ = self.survive({"KXSIM_MALFORMED": "1"}, 10, ["stdout: " + l for l in lines])
        self.note("malformed tags logged as free text, window late at most %d ms" % late)

    def test_progress_out_of_range(self):
        late, _ = self.survive({"KXSIM_BAD_PROGRESS": "1", "KXSIM_RAW": "after the bad values\\n"}, 10,
                               ["stdout: after the bad values"])
        self.note("progress out of range: window late at most %d ms" % late)


if __name__ == "__main__":
    unittest.main()
