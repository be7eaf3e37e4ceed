"""An installation that other users cannot change: the modes that
cmake --install and twadmin init give it whatever the umask, the console's
refusal of one that another user could change, links planted in its
data folders, which are never followed, FIFOs planted there, which never
hang it, and settings naming files outside it, which are not used. A real
second user (kxtest) tries each."""
import hashlib
import os
import re
import sqlite3
import stat
import subprocess
import time
import unittest

from faultkit import (BUILD_DIR, MAKE_INSTALLATION, Console, FaultCase, as_user_argv, read, run_as, second_user,
                      wait_for)

LINK_REFUSED = "it is a symbolic link, which is not followed"
# Reads a FIFO without blocking into a file until it is killed; says
# "ready" once it has the FIFO open.
READ_FIFO = (
    "import os, sys, time\n"
    "fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)\n"
    "out = open(sys.argv[2], 'ab', buffering=0)\n"
    "print('ready', flush=True)\n"
    "while True:\n"
    "    try:\n"
    "        out.write(os.read(fd, 65536))\n"
    "    except BlockingIOError:\n"
    "        pass\n"
    "    time.sleep(0.05)\n")


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def tree(top):
    """Everything under top: kind, mode, owner and content (or link target)."""
    found = {}
    for root, dirs, files in os.walk(top):
        for name in [""] + dirs + files if root == top else dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                what = "-> " + os.readlink(path)
            elif stat.S_ISREG(st.st_mode):
                what = hashlib.sha256(read(path, "rb")).hexdigest()
            else:
                what = ""
            found[os.path.relpath(path, top)] = (stat.S_IFMT(st.st_mode), oct(st.st_mode & 0o7777), st.st_uid,
                                                 st.st_gid, what)
    return found


class InstallationAccess(FaultCase):
    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("the second user is created as root")
        self.user = second_user()
        # The second user's own folder, for the files it plants links to.
        self.own = os.path.join(self.tmp, "kxtest")
        os.mkdir(self.own, 0o755)
        os.chown(self.own, self.user, self.user)

    def as_user(self, script):
        """Runs a shell script as the second user; its result."""
        return run_as(self.user, "sh", "-c", script)

    def fresh_installation(self, name):
        self.inst = os.path.join(self.tmp, name)
        subprocess.run(["bash", MAKE_INSTALLATION, BUILD_DIR, self.inst], check=True)

    def test_installation_made_under_umask_000(self):
        expected = {"": 0o755, "bin": 0o755, "lib": 0o755, "lib/images": 0o755,
                    "etc": 0o750, "lock": 0o750, "log": 0o750, "db": 0o750,
                    "bin/servermanager": 0o755, "bin/twadmin": 0o755, "bin/kxserver.exe": 0o755,
                    "bin/kxslave.exe": 0o755, "lib/images/logo-corvane.png": 0o644,
                    "etc/tw.conf": 0o640, "db/server.db": 0o640}
        folders_only = {k: v for k, v in expected.items() if "." not in os.path.basename(k) and k != "bin/twadmin"
                        and k != "bin/servermanager"}
        layouts = [
            ("cmake --install, then twadmin init",
             'cmake --install "$1" --prefix "$2" >/dev/null && '
             'cmake --install "$1" --prefix "$2" --component simulator >/dev/null && '
             '"$2/bin/twadmin" init >/dev/null', expected),
            ("twadmin init alone", '"$1/tools/twadmin/twadmin" --install "$2" init >/dev/null', folders_only),
        ]
        for name, script, modes in layouts:
            with self.subTest(name):
                above = os.path.join(self.tmp, name.split()[0] + "-above")
                inst = os.path.join(above, "inst")
                subprocess.run(["bash", "-c", "umask 000; " + script, "-", BUILD_DIR, inst], check=True)
                # The folder made above the installation is as closed.
                self.assertEqual(mode(above), 0o755)
                found = {rel: mode(os.path.join(inst, rel)) for rel in modes}
                self.assertEqual({k: oct(v) for k, v in found.items()}, {k: oct(v) for k, v in modes.items()})
        # The second user can change nothing in the first one.
        inst = os.path.join(self.tmp, "cmake-above", "inst")
        attempts = {
            "replace bin/kxserver.exe": "cp /bin/true '%s/bin/kxserver.exe'" % inst,
            "add to bin": "touch '%s/bin/kxserver.new'" % inst,
            "add to lib/images": "touch '%s/lib/images/logo-x.png'" % inst,
            "rename bin": "mv '%s/bin' '%s/old-bin'" % (inst, inst),
            "look into log": "ls '%s/log'" % inst,
            "link in db": "ln -s '%s/x' '%s/db/server.db-wal'" % (self.own, inst),
            "read etc/tw.conf": "cat '%s/etc/tw.conf'" % inst,
        }
        for name, script in attempts.items():
            with self.subTest(name):
                self.assertNotEqual(self.as_user(script).returncode, 0, "the second user could " + name)
        self.note("umask 000: program folders 0755, data folders 0750, files 0755/0644/0640; "
                  "kxtest refused all %d changes" % len(attempts))

    def test_console_refuses_an_installation_others_could_change(self):
        marker = os.path.join(self.own, "their-program-ran")
        their_program = os.path.join(self.own, "kxserver.exe")
        with open(their_program, "w") as f:
            f.write("#!/bin/sh\ntouch '%s'\n" % marker)
        os.chmod(their_program, 0o755)
        private = os.path.join(self.tmp, "private.txt")
        with open(private, "w") as f:
            f.write("[server]\nroot-only line 4711\n")
        os.chmod(private, 0o600)
        user = str(self.user)

        def loosen(rel, new_mode, group=None, owner=None):
            def apply():
                path = self.path(rel)
                if owner is not None or group is not None:
                    os.chown(path, owner if owner is not None else -1, group if group is not None else -1)
                os.chmod(path, new_mode)
            return apply

        replace_server = "cp '%s' '{inst}/bin/kxserver.exe.new' && mv -f '{inst}/bin/kxserver.exe.new' " \
                         "'{inst}/bin/kxserver.exe'" % their_program
        rows = [
            # what, item named, loosening, what the second user then does (or None)
            ("installation 0777", "", loosen("", 0o777),
             "mv '{inst}/bin' '{inst}/bin.old' && mkdir '{inst}/bin' && cp '{inst}/bin.old/'* '{inst}/bin/' && "
             "cp '%s' '{inst}/bin/kxserver.exe'" % their_program),
            ("bin 0777", "bin", loosen("bin", 0o777), replace_server),
            ("bin group-writable", "bin", loosen("bin", 0o775, group=self.user), replace_server),
            ("lib 0777", "lib", loosen("lib", 0o777), "mkdir '{inst}/lib/x'"),
            ("lib/images 0777", "lib/images", loosen("lib/images", 0o777), "touch '{inst}/lib/images/logo-x.png'"),
            ("bin/kxserver.exe 0777", "bin/kxserver.exe", loosen("bin/kxserver.exe", 0o777),
             "cat '%s' > '{inst}/bin/kxserver.exe'" % their_program),
            ("bin/kxslave.exe owned by kxtest", "bin/kxslave.exe",
             loosen("bin/kxslave.exe", 0o755, owner=self.user, group=self.user), None),
            ("etc 0777", "etc", loosen("etc", 0o777),
             "rm -f '{inst}/etc/tw.conf' && ln -s '%s' '{inst}/etc/tw.conf'" % private),
            ("lock 0777", "lock", loosen("lock", 0o777), "ln -s '%s/lock' '{inst}/lock/kxserver.lock'" % self.own),
            ("log 0777", "log", loosen("log", 0o777), "ln -s '%s/log' '{inst}/log/server.log'" % self.own),
            ("db 0777", "db", loosen("db", 0o777), "ln -s '%s/wal' '{inst}/db/server.db-wal'" % self.own),
            ("db owned by kxtest", "db", loosen("db", 0o750, owner=self.user), None),
        ]
        for i, (what, item, apply, attack) in enumerate(rows):
            with self.subTest(what):
                self.fresh_installation("inst-%d" % i)
                apply()
                if attack:
                    done = self.as_user(attack.format(inst=self.inst))
                    self.assertEqual(done.returncode, 0, "the loosened installation did not let kxtest in: %s"
                                     % done.stderr)
                before, own_before = tree(self.inst), tree(self.own)
                console = Console(self)
                self.assertEqual(console.wait(20), 10, console.stdout() + console.stderr())
                said = console.stdout()
                self.assertIn("Refusing to run from %s: other users could change its programs or files.\n"
                              % self.inst, said)
                named = r"(?m)^%s: " % re.escape(os.path.join(self.inst, item).rstrip("/"))
                self.assertRegex(said, named)
                self.assertEqual(self.simulators(), [])
                self.assertFalse(os.path.exists(marker), "their program ran")
                self.assertEqual(tree(self.inst), before, "the refused installation was changed")
                self.assertEqual(tree(self.own), own_before)
                self.assertEqual(os.listdir(self.config_home), [], "settings written")
                self.assertNotIn("4711", said + console.stderr())
                # twadmin init refuses it as well, writing nothing.
                init = subprocess.run([self.path("bin", "twadmin"), "--install", self.inst, "init"],
                                      capture_output=True, text=True)
                self.assertEqual(init.returncode, 1, init.stderr)
                self.assertRegex(init.stderr, named)
                self.assertEqual(tree(self.inst), before)
        self.note("%d loosened installations: exit 10 with the item named, no server, nothing changed; "
                  "twadmin init refused each" % len(rows))

    def share_data_folders(self):
        """A group of operators shares the data folders (2770); kxtest is in it."""
        for folder in ("log", "db"):
            os.chown(self.path(folder), 0, self.user)
            os.chmod(self.path(folder), 0o2770)

    def test_links_planted_in_shared_data_folders_are_not_followed(self):
        self.share_data_folders()
        own_log = os.path.join(self.own, "own.log")
        own_db = os.path.join(self.own, "own.db")
        made = run_as(self.user, "/usr/bin/python3", "-c",
                      "import sqlite3, sys\n"
                      "open(sys.argv[1], 'w').write('kxtest line\\n')\n"
                      "c = sqlite3.connect(sys.argv[2]); c.execute('CREATE TABLE mine (x)'); c.commit()\n",
                      own_log, own_db)
        self.assertEqual(made.returncode, 0, made.stderr)

        def plant(script):
            done = self.as_user(script.format(inst=self.inst))
            self.assertEqual(done.returncode, 0, done.stderr)

        with self.subTest("log"):
            plant("ln -s '%s' '{inst}/log/server.log'" % own_log)
            before = tree(self.own)
            console = Console(self)
            console.window()
            self.assertTrue(console.server_pid(), console.stderr())
            self.assertEqual(console.close(), 0)
            said = [l for l in console.stderr().splitlines() if "RAdev log" in l]
            self.assertEqual(len(said), 1, console.stderr())
            self.assertIn("cannot open log/server.log: " + LINK_REFUSED, said[0])
            self.assertEqual(tree(self.own), before, "the log wrote through the link")
            self.assertTrue(os.path.islink(self.path("log", "server.log")))
            os.unlink(self.path("log", "server.log"))

        # The folder given back a sound database, then a link beside it.
        def plant_journal():
            for name in os.listdir(self.path("db")):
                os.unlink(self.path("db", name))
            self.twadmin("init")
            plant("rm -f '{inst}/db/server.db-wal' && ln -s '%s' '{inst}/db/server.db-wal'" % own_db)

        rows = [
            ("database", lambda: plant("rm '{inst}/db/server.db' && ln -s '%s' '{inst}/db/server.db'" % own_db),
             "Database db/server.db is a symbolic link, which is not followed"),
            ("database journal", plant_journal,
             "Database db/server.db cannot be used (a file beside it is a symbolic link, which is not followed)"),
        ]
        for name, plant_link, refusal in rows:
            with self.subTest(name):
                plant_link()
                before = tree(self.own)
                console = Console(self)
                box = wait_for(lambda: self.display.find("^ServerManager$", console.pid), 30, 0.1)
                self.assertTrue(box, "no database box: %s" % console.stderr())
                self.display.keys(box, "Return")
                self.assertEqual(console.wait(20), 12)
                self.assertIn(refusal, self.log())
                self.assertEqual(self.simulators(), [])
                self.assertEqual(tree(self.own), before, "the database wrote through the link")
                tables = [r[0] for r in sqlite3.connect(own_db).execute("SELECT name FROM sqlite_master")]
                self.assertEqual(tables, ["mine"])
        self.note("links at log/server.log, db/server.db and db/server.db-wal in 2770 folders: none followed; "
                  "the log runs on with one line, the database refuses with the box and exit 12")

    def test_fifos_planted_in_shared_data_folders_never_hang(self):
        """A FIFO where the log or the database is opened would block the
        open, or the first write or read, for as long as its planter likes."""
        fifo_refused = "%s is not a regular file; not used"
        log_rows = [
            # FIFO kxtest plants, [log] file naming it (None: the default),
            # kxtest reads from it (a writer's open then succeeds)
            ("log/server.log", None, False),
            ("log/server.log", None, True),
            ("log/planted.log", "log/planted.log", False),
        ]
        shown = []
        for i, (fifo, setting, reading) in enumerate(log_rows):
            with self.subTest(fifo=fifo, setting=setting, read=reading):
                self.fresh_installation("inst-log-%d" % i)
                self.share_data_folders()
                if setting:
                    self.set_config("log", "file", setting)
                planted = self.path(fifo)
                if os.path.lexists(planted):
                    os.unlink(planted)
                self.assertEqual(run_as(self.user, "mkfifo", "-m", "0660", planted).returncode, 0)
                got = os.path.join(self.own, "got-%d" % i)
                if reading:
                    reader = subprocess.Popen(as_user_argv(self.user, ["/usr/bin/python3", "-c", READ_FIFO, planted,
                                                                       got]), stdout=subprocess.PIPE, text=True)
                    for end in (reader.stdout.close, reader.wait, reader.kill):
                        self.addCleanup(end)
                    self.assertEqual(reader.stdout.readline().strip(), "ready")
                started = time.monotonic()
                console = Console(self)
                console.window()
                shown.append(time.monotonic() - started)
                self.assertTrue(console.server_pid(), console.stderr())
                self.assertEqual(console.close(), 0)
                said = [l for l in console.stderr().splitlines() if "RAdev log" in l]
                self.assertEqual(len(said), 1, console.stderr())
                self.assertIn(fifo_refused % fifo, said[0])
                self.assertTrue(stat.S_ISFIFO(os.lstat(planted).st_mode), "the FIFO was replaced")
                if reading:
                    reader.kill()
                    reader.wait()
                    self.assertEqual(read(got, "rb"), b"", "the log went into kxtest's FIFO")

        # The database, or its write-ahead log beside it, a FIFO.
        db_rows = [
            ("db/server.db", "Database " + fifo_refused % "db/server.db"),
            ("db/server.db-wal", "Database db/server.db cannot be used (a file beside it is not the team's: %s)"
             % fifo_refused % "db/server.db-wal"),
        ]
        for i, (fifo, refusal) in enumerate(db_rows):
            with self.subTest(fifo=fifo):
                self.fresh_installation("inst-db-%d" % i)
                self.share_data_folders()
                made = self.as_user("rm -f '{0}' && mkfifo -m 0660 '{0}'".format(self.path(fifo)))
                self.assertEqual(made.returncode, 0, made.stderr)
                started = time.monotonic()
                console = Console(self)
                box = wait_for(lambda: self.display.find("^ServerManager$", console.pid), 30, 0.1)
                self.assertTrue(box, "no database box: %s" % console.stderr())
                shown.append(time.monotonic() - started)
                self.display.keys(box, "Return")
                self.assertEqual(console.wait(20), 12)
                self.assertEqual(self.log().count(refusal), 1, self.log())
                self.assertEqual(self.simulators(), [])
                self.assertTrue(stat.S_ISFIFO(os.lstat(self.path(fifo)).st_mode), "the FIFO was replaced")
        self.note("FIFOs at log/server.log (alone and read by kxtest), at a [log] file, at db/server.db and "
                  "db/server.db-wal: refused with one line each, window or box up after %.1f s at most"
                  % max(shown))

    def test_settings_naming_files_outside_the_installation(self):
        """A setting is no licence to write a file elsewhere: another
        operator's ~/.bashrc, say (a stand-in in the case's folder)."""
        home = os.path.join(self.tmp, "home")
        os.mkdir(home)
        bashrc = os.path.join(home, ".bashrc")
        with open(bashrc, "w") as f:
            f.write("alias ls='ls -F'\n")
        os.chown(bashrc, self.user, self.user)
        rows = [
            # section, key, the value, its default
            ("log", "file", bashrc, "log/server.log"),
            ("log", "file", "log/../../home/.bashrc", "log/server.log"),
            ("status", "file", bashrc, "log/servermanager.prom"),
            ("database", "path", bashrc, "db/server.db"),
        ]
        for i, (section, key, value, default) in enumerate(rows):
            with self.subTest(section=section, value=value):
                self.fresh_installation("inst-%d" % i)
                self.set_config(section, key, value)
                if os.path.exists(self.path(default)):
                    os.remove(self.path(default))
                before = os.stat(bashrc)
                console = Console(self)
                console.window()
                self.assertTrue(console.server_pid(), console.stderr())
                self.assertTrue(wait_for(lambda: os.path.exists(self.path(default)), 10), "the default is not used")
                self.assertEqual(console.close(), 0)
                self.assertEqual(read(bashrc), "alias ls='ls -F'\n")
                self.assertEqual(os.stat(bashrc).st_mtime_ns, before.st_mtime_ns)
                warnings = [l for l in self.log().splitlines() if "[%s] %s" % (section, key) in l]
                self.assertEqual(len(warnings), 1, self.log())
                self.assertIn("using the default " + default, warnings[0])
        self.note("[log] file, [status] file and [database] path outside the installation: one warning each, "
                  "the default used, the outside file unchanged")


if __name__ == "__main__":
    unittest.main()
