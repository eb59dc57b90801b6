#!/usr/bin/python3
"""A real SMTP server for the integration tests, built on aiosmtpd (Debian's python3-aiosmtpd).

It listens on a free loopback port and reports it as the line "PORT <number>" on standard
output (and in --port-file when given). It records every message it accepts in --record-dir:
message-NNN.json (the envelope: HELO/EHLO name, MAIL FROM, RCPT TO, the login that
authenticated the session, the client's port, which tells connections apart) and message-NNN.eml (the message bytes as received, dot-stuffing
undone, CR LF line ends). Each AUTH attempt is appended to auth.jsonl there.

With --user and --password it offers AUTH without TLS (loopback only) with the mechanisms
given by --mechanisms (default: PLAIN LOGIN CRAM-MD5). CRAM-MD5 is verified here with
Python's own hmac module, independently of the client under test. XOAUTH2 and OAUTHBEARER
(RFC 7628), when among the mechanisms, check the bearer token given by --token and the user; a
wrong one gets the RFC 7628 error challenge (a 334 carrying a JSON status), and once the client
has answered it, 535. Recipients named with --refuse are refused with 550.

With --tls starttls (and --cert, --key: PEM files) it offers STARTTLS and refuses every command
but EHLO, NOOP, QUIT and STARTTLS before it, AUTH included; with --tls implicit the connection
is TLS from its first byte. Each message record says whether it came over TLS. With --smtputf8
it offers SMTPUTF8; each record keeps the MAIL FROM parameters and whether EHLO opened the session.

It runs until its standard input reaches end of file, or until SIGTERM.
"""

import argparse
import asyncio
import base64
import hashlib
import hmac
import json
import os
import secrets
import signal
import ssl
import sys
import threading
from pathlib import Path

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import MISSING, AuthResult, LoginPassword

BUILTIN_MECHANISMS = ("PLAIN", "LOGIN")


class LoopbackController(Controller):
    """A Controller that binds port 0 and learns the port the system chose."""

    def _create_server(self):
        async def create():
            server = await self.loop.create_server(
                self._factory_invoker, host=self.hostname, port=0, ssl=self.ssl_context)
            self.port = server.sockets[0].getsockname()[1]
            return server

        return create()


class Recorder:
    def __init__(self, folder):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.lock = threading.Lock()
        self.count = 0

    def auth(self, mechanism, login, success):
        entry = {"mechanism": mechanism, "login": login, "success": success}
        with self.lock, open(self.folder / "auth.jsonl", "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def message(self, session, envelope, tls):
        with self.lock:
            self.count += 1
            stem = self.folder / f"message-{self.count:03d}"
        login = getattr(session.auth_data, "login", None)
        meta = {
            "tls": tls,
            "helo": session.host_name,
            "login": login.decode("latin-1") if isinstance(login, bytes) else login,
            "esmtp": bool(session.extended_smtp),
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos,
            "client_port": session.peer[1] if session.peer else 0,
        }
        # The bytes first, the envelope last: a reader that sees the .json finds both.
        stem.with_suffix(".eml").write_bytes(envelope.original_content or b"")
        tmp = stem.with_suffix(".json.tmp")
        tmp.write_text(json.dumps(meta, indent=1), encoding="utf-8")
        os.replace(tmp, stem.with_suffix(".json"))


ERROR_CHALLENGE = json.dumps({"status": "invalid_token", "schemes": "bearer",
                              "scope": "https://mail.peer.invalid/"}).encode()


def initial_response(args, mechanism):
    """The decoded initial response that follows the mechanism's name in the AUTH command."""
    words = [w.decode() if isinstance(w, bytes) else w for w in args]
    upper = [w.upper() for w in words]
    at = upper.index(mechanism) if mechanism in upper else len(words)
    if at + 1 >= len(words):
        return b""
    return base64.b64decode(words[at + 1])


def oauthbearer_user_and_token(response):
    """RFC 7628: "n,a=<user>," 0x01 then key=value pairs ended by 0x01."""
    gs2, _, rest = response.partition(b"\x01")
    fields = gs2.split(b",")
    user = b""
    for field in fields:
        if field.startswith(b"a="):
            user = field[2:].replace(b"=2C", b",").replace(b"=3D", b"=")
    token = b""
    for pair in rest.split(b"\x01"):
        if pair.startswith(b"auth=Bearer "):
            token = pair[len(b"auth=Bearer "):]
    return user, token


class Handler:
    def __init__(self, recorder, user, password, refused, mechanisms, token):
        self.recorder = recorder
        self.user = user
        self.password = password
        self.token = token
        self.refused = {address.lower() for address in refused}
        if "CRAM-MD5" in mechanisms:
            self.auth_CRAM__MD5 = self._auth_cram_md5
        if "XOAUTH2" in mechanisms:
            self.auth_XOAUTH2 = self._auth_xoauth2
        if "OAUTHBEARER" in mechanisms:
            self.auth_OAUTHBEARER = self._auth_oauthbearer

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in self.refused:
            return f"550 5.1.1 <{address}>: Recipient address rejected"
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        tls = server.transport.get_extra_info("ssl_object") is not None
        self.recorder.message(session, envelope, tls)
        return "250 2.0.0 OK: queued"

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode("latin-1")
        success = (auth_data.login == self.user.encode("latin-1")
                   and auth_data.password == self.password.encode("latin-1"))
        self.recorder.auth(mechanism, login, success)
        # handled=False: the server itself answers a failure with 535.
        return AuthResult(success=success, handled=False, auth_data=auth_data)

    async def _auth_cram_md5(self, server, args):
        challenge = f"<{secrets.randbelow(10**9)}.{os.getpid()}@peer.invalid>".encode()
        answer = await server.challenge_auth(challenge)
        if answer is MISSING:
            return AuthResult(success=False, handled=True)
        login, _, digest = answer.rpartition(b" ")
        expected = hmac.new(self.password.encode("latin-1"), challenge, hashlib.md5)
        success = (login == self.user.encode("latin-1")
                   and hmac.compare_digest(digest, expected.hexdigest().encode()))
        self.recorder.auth("CRAM-MD5", login.decode("latin-1"), success)
        return AuthResult(success=success, handled=False, auth_data=LoginPassword(login, b""))


    async def _bearer(self, server, mechanism, login, token):
        success = (login == self.user.encode("latin-1") and token == self.token.encode("latin-1"))
        self.recorder.auth(mechanism, login.decode("latin-1"), success)
        if not success:
            # The error challenge; whatever the client answers, the login then fails with 535.
            answer = await server.challenge_auth(ERROR_CHALLENGE)
            self.recorder.auth(mechanism + " error answer",
                               "" if answer is MISSING else answer.hex(), False)
            return AuthResult(success=False, handled=False)
        return AuthResult(success=True, handled=False, auth_data=LoginPassword(login, b""))

    async def _auth_xoauth2(self, server, args):
        response = initial_response(args, "XOAUTH2")
        fields = dict(part.split(b"=", 1) for part in response.split(b"\x01") if b"=" in part)
        token = fields.get(b"auth", b"")
        token = token[len(b"Bearer "):] if token.startswith(b"Bearer ") else b""
        return await self._bearer(server, "XOAUTH2", fields.get(b"user", b""), token)

    async def _auth_oauthbearer(self, server, args):
        login, token = oauthbearer_user_and_token(initial_response(args, "OAUTHBEARER"))
        return await self._bearer(server, "OAUTHBEARER", login, token)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--record-dir", required=True)
    parser.add_argument("--port-file")
    parser.add_argument("--user")
    parser.add_argument("--password", default="")
    parser.add_argument("--mechanisms", default="PLAIN LOGIN CRAM-MD5")
    parser.add_argument("--token", default="")
    parser.add_argument("--auth-required", action="store_true",
                        help="refuse mail from a session that has not logged in")
    parser.add_argument("--no-size-limit", action="store_true",
                        help="take messages of any size (the default refuses more than 32 MiB)")
    parser.add_argument("--refuse", action="append", default=[], metavar="ADDRESS")
    parser.add_argument("--tls", choices=("starttls", "implicit"))
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--smtputf8", action="store_true", help="offer SMTPUTF8")
    args = parser.parse_args()

    mechanisms = {m.upper() for m in args.mechanisms.split()}
    with_auth = args.user is not None
    recorder = Recorder(args.record_dir)
    handler = Handler(recorder, args.user or "", args.password, args.refuse,
                      mechanisms if with_auth else set(), args.token)
    options = dict(decode_data=False, auth_require_tls=not with_auth, enable_SMTPUTF8=args.smtputf8)
    if args.no_size_limit:
        options["data_size_limit"] = None
    if args.auth_required:
        options["auth_required"] = True
    if with_auth:
        options["authenticator"] = handler.authenticate
        options["auth_exclude_mechanism"] = [m for m in BUILTIN_MECHANISMS if m not in mechanisms]
    if args.tls:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
        if args.tls == "starttls":
            options.update(tls_context=context, require_starttls=True, auth_require_tls=True)
        else:
            options.update(ssl_context=context, auth_require_tls=False)
    controller = LoopbackController(handler, hostname=args.host, server_hostname="peer.invalid",
                                    **options)
    controller.start()

    if args.port_file:
        Path(args.port_file).write_text(f"{controller.port}\n", encoding="ascii")
    print(f"PORT {controller.port}", flush=True)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    threading.Thread(target=lambda: (sys.stdin.buffer.read(), stop.set()), daemon=True).start()
    while not stop.wait(0.2):
        pass
    controller.stop()


if __name__ == "__main__":
    main()
