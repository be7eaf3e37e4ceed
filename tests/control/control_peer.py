"""A peer of the control socket, run as another user by the tests. Prints
what it saw as one JSON object.

  ask SOCKET LINE...     sends each line, reads one answer each
  raw SOCKET             sends the bytes of standard input, reads until the
                         end (5 s at most)
  many SOCKET N          opens N connections at once and holds them; prints
                         how many were refused, answered, ended; then waits
                         for a line on standard input
  watch SOCKET slow|all  asks to watch; slow never reads; all counts the
                         event lines until the connection ends or stdin does
"""
import json
import os
import resource
import select
import socket
import sys
import time


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s


def read_line(f):
    try:
        line = f.readline()
    except ConnectionResetError:
        line = b""
    return line.decode("latin-1").rstrip("\n") if line else "<eof>"


def main():
    mode, path = sys.argv[1], sys.argv[2]
    out = {}
    try:
        if mode == "ask":
            s = connect(path)
            f = s.makefile("rb")
            out["answers"] = []
            for line in sys.argv[3:]:
                try:
                    s.sendall(line.encode() + b"\n")
                except OSError:
                    pass   # ended at once: its answer may still be there
                out["answers"].append(read_line(f))
        elif mode == "raw":
            s = connect(path)
            s.settimeout(5)
            try:
                s.sendall(sys.stdin.buffer.read())
            except OSError:
                pass   # ended while sending: what it answered is still there
            got, out["ended"] = b"", False
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
                out["ended"] = True
            except ConnectionResetError:
                out["ended"] = True
            except socket.timeout:
                pass
            out["answers"] = got.decode("latin-1").splitlines()
        elif mode == "many":
            n = int(sys.argv[3])
            soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            held, refused = {}, 0
            for _ in range(n):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                try:   # blocking: a full backlog makes it wait its turn
                    s.connect(path)
                    held[s.fileno()] = s
                except OSError:
                    refused += 1
                    s.close()
            # What each got: a line, the end, or nothing for half a second.
            poller = select.poll()
            for fd in held:
                poller.register(fd, select.POLLIN)
            words, ended = {}, 0
            while held:
                ready = poller.poll(500)
                if not ready:
                    break
                for fd, _ in ready:
                    poller.unregister(fd)
                    s = held.pop(fd)
                    try:
                        data = s.recv(4096)
                    except OSError:
                        data = b""
                    if data:
                        w = data.split(b"\n")[0].decode("latin-1")
                        words[w] = words.get(w, 0) + 1
                    else:
                        ended += 1
                    s.close()
            out.update(refused=refused, ended=ended, words=words, silent=len(held))
            print(json.dumps(out), flush=True)
            sys.stdin.readline()
            return
        elif mode == "watch":
            s = connect(path)
            s.sendall(b"watch\n")
            print(json.dumps({"watching": True}), flush=True)
            if sys.argv[3] == "slow":
                sys.stdin.readline()
                s.settimeout(5)
                got = b""
                try:
                    while True:
                        chunk = s.recv(1 << 20)
                        if not chunk:
                            out["ended"] = True
                            break
                        got += chunk
                except socket.timeout:
                    out["ended"] = False
                out["bytes"] = len(got)
            else:
                events, rest = 0, b""
                while True:
                    ready, _, _ = select.select([s, sys.stdin], [], [])
                    if sys.stdin in ready:
                        sys.stdin.readline()
                        break
                    chunk = s.recv(1 << 16)
                    if not chunk:
                        out["ended"] = True
                        break
                    lines = (rest + chunk).split(b"\n")
                    rest = lines.pop()
                    events += sum(1 for line in lines if line.startswith(b"event "))
                out["events"] = events
    except OSError as e:
        out["error"] = e.strerror
    print(json.dumps(out), flush=True)


main()
