"""The console killed with SIGKILL while the server runs: the server goes
on, the next console keeps its hands off it, the log holds what was logged
until just before the kill, and the settings of the last clean exit stay."""
import datetime
import os
import re
import signal
import time
import unittest

from faultkit import FaultCase, Console, alive, read, wait_for

HEARTBEAT = re.compile(r"^(\S+ \S+) INFO \[external task\] stderr: kxsim: heartbeat (\d+)$", re.M)


class ConsoleKilled(FaultCase):
    def settings_file(self):
        names = [n for n in os.listdir(self.config_home) if n.startswith("kxserver_manager")]
        self.assertEqual(len(names), 1, names)
        return os.path.join(self.config_home, names[0])

    def test_console_killed_while_the_server_runs(self):
        # A clean run that ticks "Start in safe mode" (the fourth option).
        first = Console(self)
        self.assertTrue(first.server_pid())
        first.press("alt+s", "Down", "Down", "Down", "Return")
        self.assertEqual(first.close(), 0)
        saved = read(self.settings_file(), "rb")
        self.assertRegex(saved, rb"Safemode=true")

        # The second run starts in safe mode, heartbeats every 20 ms, and
        # is killed.
        self.scenario["KXSIM_SPEED_MS"] = "20"
        second = Console(self)
        server = second.server_pid()
        self.assertTrue(server)
        self.assertTrue(wait_for(lambda: "heartbeat 20" in self.log(), 10))
        killed_at = time.time()
        os.kill(second.pid, signal.SIGKILL)
        second.wait(10)
        time.sleep(1)
        self.assertTrue(alive(server), "the server died with its console")
        self.assertEqual(read(self.path("log", "kxsim-commands.log")).splitlines()[-1],
                         "bin/kxserver.exe -safe etc/tw.conf")

        # Every heartbeat logged up to 100 ms before the kill is in the file.
        beats = [(datetime.datetime.strptime(t, "%Y-%m-%d %H:%M:%S.%f").timestamp(), int(n))
                 for t, n in HEARTBEAT.findall(self.log())]
        numbers = [n for _, n in beats]
        self.assertEqual(numbers, list(range(1, len(numbers) + 1)), "a gap in the logged heartbeats")
        last_logged = beats[-1][0]
        self.assertGreaterEqual(last_logged, killed_at - 0.1,
                                "the last %.0f ms before the kill are missing" % (1000 * (killed_at - last_logged)))
        self.assertEqual(read(self.settings_file(), "rb"), saved, "the kill changed the settings")

        # The next console sees the foreign server and starts none.
        third = Console(self)
        third.window()
        time.sleep(2)
        self.assertEqual(third.server_pid(0), None)
        self.assertEqual(self.starts(), 2)
        self.assertEqual(third.close(), 0)
        self.assertTrue(alive(server), "the next console stopped the server of another program")
        self.note("server kept running, last log line %.0f ms before the kill, %d heartbeats, no gap"
                  % (1000 * (killed_at - last_logged), len(numbers)))


if __name__ == "__main__":
    unittest.main()
