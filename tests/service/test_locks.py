"""A console and serverd never both run a server: each takes the console
lock and probes the server lock, whichever starts second keeps its hands
off; a console beside serverd attaches to it and drives its server. And
nothing is lost when the server moves from a console to serverd and back:
the spooled notice, the status file's counters and the log run on. The
console runs under Xvfb with the freeze probe (tests/faults)."""
import os
import re
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "faults"), os.path.join(HERE, "..", "control")]
from faultkit import Console, FaultCase, children, read, wait_for  # noqa: E402
from test_control_socket import MEMBER, TEAM, ensure_group, ensure_user  # noqa: E402
from test_supervisor import SERVICE_USER, serverd_as_service, share_installation  # noqa: E402

HELD = "Another console or supervisor holds this installation's server"


@unittest.skipUnless(os.geteuid() == 0, "the service's user and the member are made as root")
class ConsoleAndSupervisor(FaultCase):
    """The package's layout: serverd as the service's own user, the console
    as a member of the installation's group."""

    def setUp(self):
        super().setUp()
        team = ensure_group(TEAM)
        self.member = ensure_user(MEMBER, [TEAM])
        ensure_user(SERVICE_USER, [TEAM])
        share_installation(self.inst, team)

    def serverd(self):
        p = serverd_as_service(self.inst)
        self.addCleanup(lambda: p.poll() is not None or (p.kill(), p.communicate()))
        return p

    def test_console_and_supervisor_never_both_run_a_server(self):
        supervisor = self.serverd()
        served = wait_for(lambda: children(supervisor.pid), 20)
        self.assertTrue(served, "serverd started no server")

        # A member's console beside it attaches: no server of its own, and
        # its button (which has the focus) stops and starts serverd's.
        console = Console(self, as_user=self.member, member=True)
        window = console.window()
        self.assertTrue(wait_for(lambda: re.search(r"%s \(uid \d+, pid %d\) watches the state" % (MEMBER, console.pid),
                                                   self.log()), 10),
                        "the console did not attach: %s %s" % (console.stderr(), self.log()[-3000:]))
        self.assertIsNone(console.server_pid(1), "the console started a second server")
        self.assertEqual(self.simulators(), served)
        time.sleep(0.5)   # the first state line on its way to the window
        console.press("space")
        self.assertTrue(wait_for(lambda: not children(supervisor.pid), 30), "Stop did not reach serverd")
        time.sleep(1)     # the answer, after which the button takes the next press
        console.press("space")
        again = wait_for(lambda: children(supervisor.pid), 30)
        self.assertTrue(again and again != served, "Start did not reach serverd")
        self.assertEqual(children(console.pid), [])
        commands = r"Control socket: stop by %s .*\n(.*\n)*.*Control socket: start by %s " % (MEMBER, MEMBER)
        self.assertTrue(wait_for(lambda: re.search(commands, self.log()), 5), self.log()[-2000:])

        # Closed: no "Really quit?", serverd's server stays.
        self.display.keys(window, "ctrl+q")
        self.assertEqual(console.wait(30), 0, console.stderr())
        self.assertFalse(self.display.find("^Really quit", console.pid))
        self.assertEqual(self.simulators(), again)

        os.kill(supervisor.pid, signal.SIGTERM)
        _, err = supervisor.communicate(timeout=40)
        self.assertEqual(supervisor.returncode, 0, err)
        self.assertEqual(self.simulators(), [])

        # The other way round: serverd beside a console ends at once.
        console = Console(self, as_user=self.member, member=True)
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

    def metric(self, name):
        m = re.search(r"^servermanager_%s (\S+)$" % name, read(self.path("log", "servermanager.prom")), re.M)
        return float(m.group(1)) if m else None

    def test_nothing_is_lost_from_console_to_service_and_back(self):
        self.mail_setup(9)   # nobody listens: the notice waits in the spool
        self.set_config("server", "restart_delay_s", "1")

        # Console-run: a crash, its notice spooled, two starts.
        console = Console(self)
        console.window()
        first = console.server_pid()
        os.kill(first, signal.SIGKILL)
        self.assertTrue(wait_for(lambda: console.server_pid() not in (None, first), 20), "not restarted")
        self.assertTrue(wait_for(lambda: self.metric("mail_spooled_total") == 1, 20), "no notice spooled")
        self.assertTrue(wait_for(lambda: self.metric("server_starts_total") == 2, 10))
        self.assertEqual(console.close(), 0)
        log_before = self.log()
        self.assertIn("Unexpected image server shutdown", log_before)

        # Service-run: the figures go on from there, the notice still waits.
        supervisor = self.serverd()
        self.assertTrue(wait_for(lambda: children(supervisor.pid), 20))
        self.assertTrue(wait_for(lambda: self.metric("server_starts_total") == 3, 10),
                        read(self.path("log", "servermanager.prom")))
        self.assertEqual(self.metric("mail_spooled_total"), 1)
        self.assertEqual(self.metric("server_unexpected_exits_total"), 1)
        self.assertTrue(wait_for(lambda: self.metric("mail_spool_depth") == 1, 20), "the notice left the spool")
        os.kill(supervisor.pid, signal.SIGTERM)
        _, err = supervisor.communicate(timeout=40)
        self.assertEqual(supervisor.returncode, 0, err)

        # Console-run again: the same.
        console = Console(self)
        console.window()
        self.assertTrue(console.server_pid())
        self.assertTrue(wait_for(lambda: self.metric("server_starts_total") == 4, 10))
        self.assertEqual(self.metric("server_unexpected_exits_total"), 1)
        self.assertEqual(self.metric("mail_spooled_total"), 1)
        self.assertTrue(wait_for(lambda: self.metric("mail_spool_depth") == 1, 20))
        self.assertEqual(console.close(), 0)
        log = self.log()
        self.assertTrue(log.startswith(log_before), "the log did not run on")
        self.assertIn("Server supervisor: Supervisor ended", log[len(log_before):])


if __name__ == "__main__":
    unittest.main()
