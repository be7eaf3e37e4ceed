"""twadmin against what others bring: a member of the installation's group
lists a database it may read but not write, beside the running console
and at rest; names that would hide or garble text are refused, and names a
crafted database holds are listed escaped."""
import os
import sqlite3
import subprocess
import unittest

from faultkit import FaultCase, Console, read, run_as, second_user

# Each would be stored as the name it is and printed raw by `user list`.
BAD_NAMES = [
    ("empty", b""),
    ("blank", b"   "),
    ("no-break spaces only", "\u00a0\u3000".encode()),
    ("escape sequence", b"ops\x1b[2J"),
    ("bell", b"ops\x07"),
    ("delete", b"ops\x7f"),
    ("C1 byte (CSI)", b"ops\x9b31m"),
    ("C1 character, UTF-8", b"ops\xc2\x9b31m"),
    ("next line, UTF-8", b"ops\xc2\x85x"),
    ("right-to-left override", "ops\u202egnp.exe".encode()),
    ("zero-width space", "o\u200bps".encode()),
    ("Latin-1, not UTF-8", b"Zo\xeb"),
    ("truncated sequence", b"ops\xc3"),
    ("overlong slash", b"a\xc0\xafb"),
    ("surrogate", b"a\xed\xa0\x80b"),
    ("beyond U+10FFFF", b"a\xf4\x90\x80\x80b"),
    ("too long", b"x" * 256),
]
# Every command that stores a name, with the bad name in each place.
NAME_COMMANDS = [
    lambda n: [b"user", b"add", n],
    lambda n: [b"user", b"add", n, b"--email", b"ops@example.org"],
    lambda n: [b"inputs", b"add", n, b"1.0"],
    lambda n: [b"inputs", b"add", b"filter", n],
    lambda n: [b"outputs", b"add", n, b"1.0"],
    lambda n: [b"destinations", b"add", b"room 2", n],
]


class Twadmin(FaultCase):
    def admin(self, *args, user=None):
        argv = [self.path("bin", "twadmin"), "--install", self.inst, *args]
        if user is None:
            return subprocess.run(argv, capture_output=True)
        return run_as(user, *argv)

    def database_state(self):
        return read(self.path("db", "server.db"), "rb"), sorted(os.listdir(self.path("db")))

    def test_group_member_lists_a_database_it_cannot_write(self):
        if os.geteuid() != 0:
            self.skipTest("the second user is created as root")
        user = second_user()
        self.twadmin("user", "add", "ops", "--email", "ops@example.org", "--notify", "1")
        self.twadmin("mail", "set", "--server", "127.0.0.1:25", "--sender", "console@example.org")
        # kxtest is of the installation's group: it may read the database
        # and the configuration, and write neither them nor their folders.
        for f in ("db", "etc"):
            os.chown(self.path(f), 0, user)
        for f in ("db/server.db", "etc/tw.conf"):
            os.chown(self.path(f), 0, user)
            os.chmod(self.path(f), 0o640)
        listings = {("user", "list"): "ops\tops@example.org\t1\n",
                    ("mail", "show"): "server: 127.0.0.1:25\nsender: console@example.org\n",
                    ("mail", "queue"): "No mail is waiting.\n",
                    ("files", "list"): "80 (user list)"}
        for when in ("at rest", "beside the running console"):
            if when != "at rest":
                console = Console(self)
                console.window()
                self.assertTrue(console.server_pid())
                self.assertTrue(os.path.exists(self.path("db", "server.db-wal")))
            for args, want in listings.items():
                with self.subTest(when=when, command=" ".join(args)):
                    before = self.database_state()
                    out = run_as(user, self.path("bin", "twadmin"), "--install", self.inst, *args)
                    self.assertEqual(out.returncode, 0, out.stderr)
                    self.assertIn(want, out.stdout)
                    self.assertEqual(out.stderr, "")
                    self.assertEqual(self.database_state(), before, "a reader changed the database folder")
            with self.subTest(when=when, command="user add"):
                out = run_as(user, self.path("bin", "twadmin"), "--install", self.inst, "user", "add", "eve")
                self.assertEqual(out.returncode, 1)
                self.assertRegex(out.stderr, r"^twadmin: Cannot write database \S+: Permission denied\n$")
        self.assertEqual(console.close(), 0)
        self.assertEqual(self.twadmin("user", "list"), "ops\tops@example.org\t1\n")
        self.note("kxtest of the group: 4 listings at rest and beside the console, user add refused")

    def test_bad_names_are_refused_and_stored_ones_listed_escaped(self):
        before = self.database_state()
        refused = 0
        for what, name in BAD_NAMES:
            for command in NAME_COMMANDS:
                argv = command(name)
                with self.subTest(name=what, command=argv[:2]):
                    out = self.admin(*argv)
                    self.assertEqual(out.returncode, 2, out.stderr)
                    self.assertRegex(out.stderr, rb"^twadmin: [a-z]+ add: \S+ (and \S+ )?must be 1-255 bytes of "
                                                 rb"UTF-8 text, not blank, without control characters\n$")
                    self.assertEqual(out.stdout, b"")
                    refused += 1
        self.assertEqual(self.database_state(), before, "a refused name changed the database")
        for good in ("Zoë Brandt", "日本語", "a\\b"):
            self.twadmin("user", "add", good)

        # A crafted database: names of the same length, byte for byte, so
        # that the records stay well-formed.
        crafted = b"\x1b]0;pwn\x07\x9b\xc2\x9b\\\xe2\x80\xae"
        self.twadmin("user", "add", "A" * len(crafted))
        self.twadmin("inputs", "add", "A" * len(crafted), "1.0")
        with sqlite3.connect(self.path("db", "server.db")) as db:
            for (file_id, payload) in db.execute("SELECT fileId, payload FROM db_files").fetchall():
                db.execute("UPDATE db_files SET payload = ? WHERE fileId = ?",
                           (payload.replace(b"A" * len(crafted), crafted), file_id))
        shown = "\\x1b]0;pwn\\x07\\x9b\\u009b\\\\\\u202e"
        users = self.admin("user", "list")
        self.assertEqual(users.returncode, 0, users.stderr)
        self.assertEqual(users.stdout.decode(), "Zoë Brandt\t-\t-\n日本語\t-\t-\na\\\\b\t-\t-\n%s\t-\t-\n" % shown)
        inputs = self.admin("inputs", "list")
        self.assertEqual(inputs.stdout.decode(), "%s\t1.0\n" % shown)
        for out in (users.stdout, inputs.stdout):
            self.assertFalse([c for c in out.decode() if (ord(c) < 0x20 and c not in "\t\n") or 0x7f <= ord(c) <= 0x9f])
        self.note("%d bad names refused (%d names x %d commands), database unchanged; crafted names listed escaped"
                  % (refused, len(BAD_NAMES), len(NAME_COMMANDS)))


if __name__ == "__main__":
    unittest.main()
