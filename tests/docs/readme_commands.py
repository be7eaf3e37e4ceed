"""The README's commands, run as written: the first installation from the
build tree (with a scratch folder in place of /opt/corvane, so that the
machine's own stays untouched), the console started there and ended as an
end request ends it, and the twadmin lines against that installation. The
package block names the files that scripts/package makes (its own test runs
it as written, the install test installs them).

Usage: readme_commands.py SOURCE_DIR BUILD_DIR
"""
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = BUILD = ""


def blocks(text):
    """The README's code blocks, each a list of its command lines without
    their comments."""
    found = []
    for body in re.findall(r"^```\n(.*?)^```", text, re.M | re.S):
        lines = [re.sub(r"\s+#.*$", "", line).strip() for line in body.splitlines()]
        found.append([line for line in lines if line])
    return found


def constant(path, name):
    with open(os.path.join(SOURCE, path)) as f:
        return re.search(r'%s\[\] = "(.*)";' % name, f.read()).group(1)


class ReadmeCommands(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(SOURCE, "README.md")) as f:
            self.blocks = blocks(f.read())
        self.tmp = tempfile.mkdtemp(prefix="tw-readme-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def block_with(self, word):
        (block,) = [b for b in self.blocks if any(word in line for line in b)]
        return block

    def run_line(self, line, prefix, env=None):
        line = line.replace("/opt/corvane", prefix).replace("-B build", "-B " + BUILD)
        line = line.replace("--build build", "--build " + BUILD).replace("--install build", "--install " + BUILD)
        line = re.sub(r"\bcmake --build (\S+) -j\b", r"cmake --build \1 -j2", line)
        return subprocess.run(["bash", "-c", line], cwd=SOURCE, capture_output=True, text=True, env=env, timeout=600)

    def test_the_package_block_names_the_packages_of_this_version(self):
        block = self.block_with("scripts/package")
        version = constant("serverGUI/product.h", "kProductVersion") + "." + constant("serverGUI/product.h",
                                                                                     "kBuildNumber")
        self.assertEqual(block[0], "scripts/package")
        named = re.findall(r"corvane-console[a-z-]*_([0-9.]+)_", "\n".join(block))
        self.assertTrue(named)
        self.assertEqual(set(named), {version})
        with open(os.path.join(SOURCE, "README.md")) as f:
            self.assertIn("corvane-console-simulator_%s_" % version, f.read())

    def test_first_installation_from_the_build_tree(self):
        prefix = os.path.join(self.tmp, "corvane")
        block = self.block_with("twadmin init")
        *setup, start = block
        self.assertTrue(start.endswith("bin/servermanager"), start)
        for line in setup:
            with self.subTest(line=line):
                out = self.run_line(line, prefix)
                self.assertEqual(out.returncode, 0, out.stdout[-2000:] + out.stderr[-2000:])
        self.assertTrue(os.path.isfile(os.path.join(prefix, "etc", "tw.conf")))
        self.assertTrue(os.path.isfile(os.path.join(prefix, "db", "server.db")))

        # The console comes up there (no display needed) and an end request
        # ends it as Quit does.
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_CONFIG_HOME=os.path.join(self.tmp, "config"))
        output = open(os.path.join(self.tmp, "console.out"), "w+")
        self.addCleanup(output.close)
        console = subprocess.Popen(shlex.split(start.replace("/opt/corvane", prefix)), env=env,
                                   stdout=output, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: console.poll() is None and console.kill())
        log = os.path.join(prefix, "log", "server.log")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and console.poll() is None:
            if os.path.exists(log):
                with open(log, errors="replace") as f:
                    if "Server Manager" in f.read():
                        break
            time.sleep(0.2)
        self.assertIsNone(console.poll(), "the console ended at once")
        console.send_signal(signal.SIGTERM)
        self.assertEqual(console.wait(40), 0)

        # The mail lines against that installation: the server is set, the
        # user added; the test mail, with no mail server reachable, says
        # so and fails (exit 1) instead of hanging.
        for line in self.block_with("mail set"):
            with self.subTest(line=line):
                out = self.run_line(os.path.join(prefix, "bin") + "/" + line, prefix)
                if "mail test" in line:
                    self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
                    self.assertTrue(out.stdout + out.stderr)
                else:
                    self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        listed = subprocess.run([os.path.join(prefix, "bin", "twadmin"), "user", "list"], capture_output=True,
                                text=True)
        self.assertIn("operator@example.com", listed.stdout)


if __name__ == "__main__":
    SOURCE, BUILD = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main(verbosity=2)
