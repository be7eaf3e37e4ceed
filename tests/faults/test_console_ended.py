"""The console made to end from outside its window (SIGTERM, SIGHUP, SIGINT,
its display lost) ends as Quit does: the server stopped as asked for, the
settings saved, exit code 0. A standard error that nobody reads does not end
it, and the image server gets the default signal handling back."""
import os
import re
import signal
import time
import unittest

from faultkit import Console, Display, FaultCase, read, wait_for
from test_damaged_files import fill, mounted_tmpfs

SIGPIPE_BIT = 1 << (signal.SIGPIPE - 1)
SIGUSR1_BIT = 1 << (signal.SIGUSR1 - 1)
SIGQUIT_BIT = 1 << (signal.SIGQUIT - 1)
STOPPED = "kxsim: stopping"


def signal_sets(pid):
    """SigBlk, SigIgn, SigCgt ... of /proc/PID/status as numbers."""
    status = read("/proc/%d/status" % pid)
    return {k: int(v, 16) for k, v in re.findall(r"^(Sig\w+):\s+([0-9a-f]+)$", status, re.M)}


class ConsoleEnded(FaultCase):
    def settings(self):
        """The settings store's text, empty when there is none."""
        names = [n for n in os.listdir(self.config_home) if n.startswith("kxserver_manager")]
        return read(os.path.join(self.config_home, names[0])) if names else ""

    def forget_settings(self):
        for n in os.listdir(self.config_home):
            os.remove(os.path.join(self.config_home, n))

    def console_with_a_changed_option(self, **kwargs):
        """A console whose server runs and in which the operator has ticked
        "Start in safe mode"; the tick is stored only by a clean end."""
        self.forget_settings()
        console = Console(self, **kwargs)
        self.assertTrue(console.server_pid(), console.stderr())
        console.press("alt+s", "Down", "Down", "Down", "Return")
        time.sleep(0.5)   # the key press handled before whatever comes next
        return console

    def assertEndedAsQuitDoes(self, console, stops_before, timeout=60, stop_obeyed=True):
        self.assertEqual(console.wait(timeout), 0, console.stderr())
        self.assertEqual(self.simulators(), [], "the server outlived its console")
        if stop_obeyed:
            self.assertEqual(self.log_count(STOPPED), stops_before + 1, "the server was not stopped as asked")
        self.assertNotIn("Unexpected image server shutdown", self.log())
        self.assertIn("Safemode=true", self.settings(), "the settings were not saved")

    def test_termination_signals(self):
        took = []
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(sig.name):
                console = self.console_with_a_changed_option()
                stops = self.log_count(STOPPED)
                sent = time.monotonic()
                os.kill(console.pid, sig)
                self.assertEndedAsQuitDoes(console, stops)
                took.append("%s %.0f ms" % (sig.name, 1000 * (time.monotonic() - sent)))
                self.assertIn("Asked to end (signal %d)" % sig, self.log())
        self.note("exit 0, server stopped as asked, settings saved; ended after " + ", ".join(took))

    def test_signal_while_a_modal_box_is_open(self):
        boxes = [
            ("the Quit question", ("ctrl+q",), "^Really quit"),
            ("the About box", ("alt+f", "Down", "Down", "Down", "Return"), "Information$"),
        ]
        for name, keys, title in boxes:
            with self.subTest(name):
                console = self.console_with_a_changed_option()
                console.press(*keys)
                self.assertTrue(wait_for(lambda: self.display.find(title, console.pid), 10), name + " not shown")
                stops = self.log_count(STOPPED)
                os.kill(console.pid, signal.SIGTERM)
                self.assertEndedAsQuitDoes(console, stops)
        self.note("Quit question, About box: exit 0, server stopped as asked, settings saved")

    def test_further_signals_while_ending(self):
        # The server ignores the stop, so the console is still waiting for
        # it when the further signals come.
        self.scenario["KXSIM_IGNORE_STOP"] = "1"
        console = self.console_with_a_changed_option()
        os.kill(console.pid, signal.SIGTERM)
        first = time.monotonic()
        for sig in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
            time.sleep(1)
            os.kill(console.pid, sig)
        self.assertEndedAsQuitDoes(console, 0, stop_obeyed=False)
        took = time.monotonic() - first
        self.assertGreater(took, 29, "the wait of 30 s was cut short")
        self.note("three more signals during the wait: exit 0 after %.1f s, server killed, settings saved" % took)

    def test_display_lost(self):
        own = Display()
        self.addCleanup(own.close)
        console = self.console_with_a_changed_option(display=own)
        stops = self.log_count(STOPPED)
        lost_at = time.monotonic()
        own.server.kill()
        self.assertEndedAsQuitDoes(console, stops)
        self.assertIn("The X11 connection broke", console.stderr())
        self.note("Xvfb killed: exit 0 %.0f ms later, server stopped as asked, settings saved"
                  % (1000 * (time.monotonic() - lost_at)))

    def test_standard_error_a_closed_pipe(self):
        # A full log folder makes the library say so on standard error.
        log = self.path("log")
        mounted_tmpfs(self, log, "64k")
        self.scenario.update(KXSIM_RECORD=os.path.join(self.tmp, "commands.log"), KXSIM_SPEED_MS="50")
        fill(log)
        reader, writer = os.pipe()
        os.close(reader)
        console = Console(self, stderr=writer)
        os.close(writer)
        console.window()
        self.assertTrue(console.server_pid())
        time.sleep(3)   # 60 heartbeats that cannot be logged
        self.assertIsNone(console.proc.poll(), "the console ended on its closed standard error")
        self.assertTrue(signal_sets(console.pid)["SigIgn"] & SIGPIPE_BIT)
        self.assertEqual(console.close(), 0)
        self.assertEqual(self.simulators(), [])
        self.note("running on, clean exit")

    def test_server_gets_the_default_signal_handling(self):
        # A stand-in server that only sleeps, so /proc shows what it was given.
        program = self.path("bin", "kxserver.exe")
        os.remove(program)
        with open(program, "w") as f:
            f.write("#!/bin/sh\nexec sleep 600\n")
        os.chmod(program, 0o755)

        def as_a_launcher_might():
            signal.signal(signal.SIGQUIT, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})

        console = Console(self, preexec_fn=as_a_launcher_might)
        server = console.server_pid()
        self.assertTrue(server)
        self.assertTrue(wait_for(lambda: read("/proc/%d/comm" % server).strip() == "sleep", 10))
        mine, theirs = signal_sets(console.pid), signal_sets(server)
        self.assertEqual(mine["SigIgn"] & (SIGPIPE_BIT | SIGQUIT_BIT), SIGPIPE_BIT | SIGQUIT_BIT)
        self.assertTrue(mine["SigBlk"] & SIGUSR1_BIT)
        self.assertEqual((theirs["SigIgn"], theirs["SigBlk"]), (0, 0), "passed on to the server")
        self.assertEqual(os.getpgid(server), server, "the server shares the console's process group")
        self.assertEqual(console.close(), 0)
        self.note("server: nothing ignored, nothing blocked, a process group of its own")


if __name__ == "__main__":
    unittest.main()
