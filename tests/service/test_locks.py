"""A console and serverd never both run a server: each takes the console
lock and probes the server lock, whichever starts second keeps its hands
off. The console runs under Xvfb with the freeze probe (tests/faults)."""
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "faults"))
from faultkit import Console, FaultCase, children, wait_for  # noqa: E402

HELD = "Another console or supervisor holds this installation's server"


class ConsoleAndSupervisor(FaultCase):
    def serverd(self):
        env = dict(self.program_env(display=False), **self.scenario)
        p = subprocess.Popen([self.path("bin", "serverd")], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: p.poll() is not None or (p.kill(), p.communicate()))
        return p

    def test_console_and_supervisor_never_both_run_a_server(self):
        supervisor = self.serverd()
        served = wait_for(lambda: children(supervisor.pid), 20)
        self.assertTrue(served, "serverd started no server")

        # A console beside it: the foreign look, no server of its own;
        # closed, it leaves serverd's server alone.
        console = Console(self)
        console.window()
        self.assertIsNone(console.server_pid(3), "the console started a second server")
        self.assertEqual(self.simulators(), served)
        self.assertEqual(console.close(), 0)
        self.assertEqual(self.simulators(), served)

        os.kill(supervisor.pid, signal.SIGTERM)
        _, err = supervisor.communicate(timeout=40)
        self.assertEqual(supervisor.returncode, 0, err)
        self.assertEqual(self.simulators(), [])

        # The other way round: serverd beside a console ends at once.
        console = Console(self)
        console.window()
        ours = console.server_pid()
        self.assertTrue(ours)
        late = self.serverd()
        _, err = late.communicate(timeout=30)
        self.assertEqual(late.returncode, 1, err)
        self.assertIn(HELD, err)
        self.assertEqual(self.simulators(), [ours])
        self.assertEqual(console.close(), 0)
        self.assertEqual(self.simulators(), [])


if __name__ == "__main__":
    unittest.main()
