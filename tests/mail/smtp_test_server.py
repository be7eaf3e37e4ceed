#!/usr/bin/python3
"""SMTP server for the mail tests, listening on 127.0.0.1.

Modes:
  accept  record every message into --dir (N.eml raw bytes, N.body the
          decoded text part, N.subject the decoded subject, N.envelope the
          envelope sender and recipients, N.auth the login used, if any)
  reject  answer every recipient with 550
  silent  accept TCP connections and never say a word (each connection
          adds a line to --dir/connections.log)
  fake    a plain-text impostor: offers AUTH PLAIN/LOGIN without STARTTLS,
          says yes to everything and writes every byte a client sends to
          --dir/transcript.log

Prints "PORT <n>" on stdout once it listens (--port 0 picks a free one).
With --starttls, a key and a self-signed certificate for 127.0.0.1 are
made with the openssl command (--dir/cert.pem is what a client must trust)
and STARTTLS is offered; N.tls records the TLS version of a message that
came over TLS. With --login USER --password PW, AUTH PLAIN/LOGIN is
offered (only after STARTTLS when --starttls is given) and every attempt
is recorded in --dir/auth.log; mail without a login is refused with 530
unless --auth-optional is given, when it is taken as well (N.auth then
tells which messages came with the login).
"""
import argparse
import asyncio
import email
import email.header
import email.policy
import os
import ssl
import subprocess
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
        if session.ssl:
            self._write("%d.tls" % n, session.ssl["ssl_object"].version().encode())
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


def make_fake(directory):
    """Answers like a mail server that takes a login in clear text."""
    async def fake(reader, writer):
        log = open(os.path.join(directory, "transcript.log"), "ab", buffering=0)
        writer.write(b"220 impostor ESMTP\r\n")
        in_data = False
        while True:
            line = await reader.readline()
            if not line:
                break
            log.write(line)
            word = line[:4].upper()
            if in_data:
                if line == b".\r\n":
                    in_data = False
                    writer.write(b"250 OK\r\n")
            elif word == b"EHLO":
                writer.write(b"250-impostor\r\n250 AUTH PLAIN LOGIN\r\n")
            elif word == b"AUTH":
                writer.write(b"235 2.7.0 accepted\r\n")
            elif word == b"DATA":
                in_data = True
                writer.write(b"354 go on\r\n")
            elif word == b"QUIT":
                writer.write(b"221 bye\r\n")
                break
            else:
                writer.write(b"250 OK\r\n")
            await writer.drain()
        log.close()
        writer.close()
    return fake


def make_tls_context(directory):
    """A key and a certificate for 127.0.0.1, valid for a day."""
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    return context


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--mode", choices=["accept", "reject", "silent", "fake"], default="accept")
    p.add_argument("--dir", default=".")
    p.add_argument("--login")
    p.add_argument("--password")
    p.add_argument("--starttls", action="store_true")
    p.add_argument("--auth-optional", action="store_true")
    a = p.parse_args()
    loop = asyncio.get_running_loop()
    if a.mode == "silent":
        server = await asyncio.start_server(make_silent(a.dir), "127.0.0.1", a.port)
    elif a.mode == "fake":
        server = await asyncio.start_server(make_fake(a.dir), "127.0.0.1", a.port)
    else:
        handler = Recorder(a.dir) if a.mode == "accept" else Rejecter()
        kwargs = {}
        if a.starttls:
            kwargs["tls_context"] = make_tls_context(a.dir)
        if a.login:
            kwargs.update(authenticator=make_authenticator(a.dir, a.login, a.password),
                          auth_require_tls=a.starttls, auth_required=not a.auth_optional)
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
