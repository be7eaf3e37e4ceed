#!/usr/bin/python3
"""SMTP server for the mail tests, listening on 127.0.0.1.

Modes:
  accept  record every message into --dir (N.eml raw bytes, N.body the
          decoded text part, N.subject the decoded subject, N.envelope the
          envelope sender and recipients, N.auth the login used, if any)
  reject  answer every recipient with 550
  silent  accept TCP connections and never say a word (each connection
          adds a line to --dir/connections.log)

Prints "PORT <n>" on stdout once it listens (--port 0 picks a free one).
With --login USER --password PW, AUTH PLAIN/LOGIN is offered without TLS
and every attempt is recorded in --dir/auth.log.
"""
import argparse
import asyncio
import email
import email.header
import email.policy
import os
import sys

from aiosmtpd.smtp import SMTP, AuthResult


class Recorder:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0

    def _write(self, name, data):
        # Write then rename, so that a reader never sees half a file.
        path = os.path.join(self.directory, name)
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.rename(path + ".tmp", path)

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        n = self.count
        raw = envelope.original_content
        msg = email.message_from_bytes(raw, policy=email.policy.compat32)
        body = msg.get_payload(decode=True) or b""
        subject = str(email.header.make_header(email.header.decode_header(msg.get("Subject", ""))))
        self._write("%d.body" % n, body)
        self._write("%d.subject" % n, subject.encode("utf-8"))
        login = session.auth_data if session.authenticated else None
        if login:
            self._write("%d.auth" % n, login if isinstance(login, bytes) else str(login).encode())
        env = "MAIL FROM:%s\n" % envelope.mail_from + "".join("RCPT TO:%s\n" % r for r in envelope.rcpt_tos)
        self._write("%d.envelope" % n, env.encode("utf-8"))
        # The raw message last: tests wait for it.
        self._write("%d.eml" % n, raw)
        return "250 OK"


class Rejecter:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        return "550 5.1.1 mailbox unavailable"


def make_authenticator(directory, login, password):
    def authenticator(server, session, envelope, mechanism, auth_data):
        user = auth_data.login.decode() if isinstance(auth_data.login, bytes) else str(auth_data.login)
        pw = auth_data.password.decode() if isinstance(auth_data.password, bytes) else str(auth_data.password)
        ok = user == login and pw == password
        with open(os.path.join(directory, "auth.log"), "a") as f:
            f.write("%s %s %s\n" % (mechanism, user, "ok" if ok else "bad"))
        return AuthResult(success=ok, auth_data=user.encode())
    return authenticator


def make_silent(directory):
    async def silent(reader, writer):
        with open(os.path.join(directory, "connections.log"), "a") as f:
            f.write("connected\n")
        await reader.read()  # until the client gives up
        writer.close()
    return silent


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--mode", choices=["accept", "reject", "silent"], default="accept")
    p.add_argument("--dir", default=".")
    p.add_argument("--login")
    p.add_argument("--password")
    a = p.parse_args()
    loop = asyncio.get_running_loop()
    if a.mode == "silent":
        server = await asyncio.start_server(make_silent(a.dir), "127.0.0.1", a.port)
    else:
        handler = Recorder(a.dir) if a.mode == "accept" else Rejecter()
        kwargs = {}
        if a.login:
            kwargs = dict(authenticator=make_authenticator(a.dir, a.login, a.password),
                          auth_require_tls=False, auth_required=True)
        server = await loop.create_server(lambda: SMTP(handler, hostname="testserver", **kwargs),
                                          "127.0.0.1", a.port)
    port = server.sockets[0].getsockname()[1]
    print("PORT %d" % port, flush=True)
    await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
