"""The documents say what the programs do: every twadmin command (from
`twadmin --help`) and every etc/tw.conf key with its default (from the file
`twadmin init` writes) is in docs/operations.md, every command is in the
twadmin manual page, neither names one that does not exist, and both manual
pages format without a warning.

Usage: check_docs.py TWADMIN SOURCE_DIR
"""
import os
import re
import subprocess
import sys
import tempfile

failures = []


def fail(text):
    failures.append(text)


def command_words(usage):
    """The words that name a command in its usage: "mail set" of
    "mail set [--server HOST[:PORT]]"."""
    words = []
    for word in usage.split():
        if not re.fullmatch(r"[a-z]+", word):
            break
        words.append(word)
    return " ".join(words)


def help_commands(twadmin):
    """The commands of `twadmin --help`: their words, "mail set"."""
    out = subprocess.run([twadmin, "--help"], capture_output=True, text=True, check=True).stdout
    commands = []
    listing = False
    for line in out.splitlines():
        if line.startswith("Commands:"):
            listing = True
        elif listing and line.startswith("  "):
            commands.append(command_words(re.split(r"\s{2,}", line.strip())[0]))
        elif listing and line.strip():
            listing = False
    return commands


def default_keys(twadmin):
    """{(section, key): default} of the tw.conf that `twadmin init` writes."""
    with tempfile.TemporaryDirectory(prefix="tw-docs-") as tmp:
        inst = os.path.join(tmp, "inst")
        subprocess.run([twadmin, "--install", inst, "init"], capture_output=True, check=True)
        with open(os.path.join(inst, "etc", "tw.conf")) as f:
            text = f.read()
    keys = {}
    section = None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in ";#":
            continue
        m = re.fullmatch(r"\[(\w+)\]", line)
        if m:
            section = m.group(1)
            continue
        key, _, value = line.partition("=")
        keys[(section, key.strip())] = value.strip()
    return keys


def check_operations(path, commands, keys):
    with open(path) as f:
        lines = f.read().splitlines()
    rows = {}
    documented = set()
    for line in lines:
        m = re.match(r"\|\s*`\[(\w+)\] (\w+)`\s*\|\s*([^|]*?)\s*\|", line)
        if m:
            rows[(m.group(1), m.group(2))] = m.group(3)
        m = re.match(r"\|\s*`twadmin ([a-z ]*[a-z])", line)
        if m:
            documented.add(m.group(1))
    for (section, key), default in sorted(keys.items()):
        shown = rows.get((section, key))
        want = "`%s`" % default if default else "empty"
        if shown is None:
            fail("%s: no row for [%s] %s" % (path, section, key))
        elif shown != want:
            fail("%s: [%s] %s has the default %s, the file twadmin init writes %s" % (path, section, key, shown, want))
    for section, key in sorted(set(rows) - set(keys)):
        fail("%s: [%s] %s is not a key of tw.conf" % (path, section, key))
    # A row "| `twadmin mail set [--server ...]`" documents "mail set".
    for command in commands:
        if command not in documented:
            fail("%s: no row for twadmin %s" % (path, command))
    for d in sorted(documented - set(commands)):
        fail("%s: twadmin %s is not a command of twadmin --help" % (path, d))


def roff_text(line):
    """A man page line as it reads: macros, fonts and quotes gone."""
    line = re.sub(r"^\.(B|I|BI|IB|BR|RB|IR|RI)\s+", "", line)
    line = re.sub(r"\\f[BIRP]", "", line).replace("\\-", "-").replace('"', "")
    return " ".join(line.split())


def check_man_page(path, commands, keys):
    with open(path) as f:
        lines = f.read().splitlines()
    entries = []
    section = None
    for i, line in enumerate(lines):
        if line.startswith(".SH"):
            section = line[3:].strip().strip('"')
        elif section == "COMMANDS" and line == ".TP" and i + 1 < len(lines):
            entries.append(roff_text(lines[i + 1]))
    if os.path.basename(path) == "twadmin.1":
        if not entries:
            fail("%s: no COMMANDS section" % path)
        named = {command_words(e) for e in entries}
        for command in commands:
            if command not in named:
                fail("%s: no entry for the command %s" % (path, command))
        for e in sorted(named - set(commands)):
            fail("%s: the entry %r is not a command of twadmin --help" % (path, e))
    # Keys and sections the page names in bold must exist.
    text = "\n".join(lines)
    sections = {s for s, _ in keys}
    names = {k for _, k in keys}
    for s in re.findall(r"\\fB\[(\w+)\]\\fR", text):
        if s not in sections:
            fail("%s: [%s] is not a section of tw.conf" % (path, s))
    for k in re.findall(r"\\fB([a-z]+(?:_[a-z]+)+)\\fR", text):
        if k not in names:
            fail("%s: %s is not a key of tw.conf" % (path, k))


def check_formatting(path):
    """man's check as a reader's man runs it, 80 columns wide."""
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
    env.pop("MANPAGER", None)
    env.pop("PAGER", None)
    r = subprocess.run(["man", "--warnings", "-l", path], capture_output=True, text=True, env=env)
    if r.returncode != 0 or r.stderr.strip():
        fail("%s: man -l says (exit %d): %s" % (path, r.returncode, r.stderr.strip()))
    elif len(r.stdout.splitlines()) < 10:
        fail("%s: man -l gave almost nothing" % path)
    # Every warning groff has, beyond the ones man asks for.
    r = subprocess.run(["groff", "-ww", "-z", "-man", "-Tutf8", path], capture_output=True, text=True, env=env)
    if r.returncode != 0 or r.stderr.strip():
        fail("%s: groff -ww says (exit %d): %s" % (path, r.returncode, r.stderr.strip()))


def main():
    twadmin, source = sys.argv[1], sys.argv[2]
    commands = help_commands(twadmin)
    keys = default_keys(twadmin)
    if len(commands) < 2 or len(keys) < 2:
        fail("read %d commands from twadmin --help and %d keys from tw.conf: the formats changed?"
             % (len(commands), len(keys)))
    check_operations(os.path.join(source, "docs", "operations.md"), commands, keys)
    for page in ("twadmin.1", "servermanager.1"):
        path = os.path.join(source, "packaging", page)
        check_man_page(path, commands, keys)
        check_formatting(path)
    for text in failures:
        print("FAIL " + text)
    print("%d commands, %d keys checked; %d failures" % (len(commands), len(keys), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
