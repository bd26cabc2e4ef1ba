#!/usr/bin/python3
"""A stand-in for the management server's agent API, for tests and the demo.

It speaks real HTTPS (HTTP/1.1 with keep-alive) on a loopback port it picks, with a test
CA it creates in its own directory and a server certificate for 127.0.0.1, ::1 and
localhost. Nothing listens beyond loopback.

Endpoints (every path also works with the prefix "/api/v1" in front, as behind a reverse
proxy):
  POST /agent/enroll                   no client certificate needed; checks "token",
                                       verifies and signs "csr_pem" with the test CA and
                                       answers server_id, client_cert_pem, ca_cert_pem and,
                                       when configured, agent_api_token. A request that
                                       names a "server_id" (forced re-enrollment) keeps it.
                                       Wrong token: 403 Forbidden; bad body or CSR: 400.
  GET  /agent/servers/<id>/ssh-ca      {"public_key", "fingerprint"} of an SSH user CA made
                                       with ssh-keygen (user_ca_key_path signs user certs)
  GET  /agent/servers/<id>/accounts    the access list set with set_accounts()
  GET  /agent/servers/<id>/log-config  the log configuration set with set_log_config()
  POST /agent/servers/<id>/sync-report recorded; 200 {}
  POST /agent/servers/<id>/heartbeat   recorded; 200 {}
  POST /agent/servers/<id>/logs        recorded; 200 {}
Everything below /agent/servers/ needs a client certificate signed by the test CA (else
401) and, when an agent API token is configured, "Authorization: Bearer <token>" (else
401). The server asks for a client certificate without naming any acceptable CA (it sets
no client CA list), so a client must present its certificate regardless.

Python API (import from tests/devserver, e.g. sys.path.insert(0, ".../tests/devserver")):

  srv = DevServer(token=None, agent_api_token=None, intermediate=False, tls=True,
                  workdir=None, client_cert_days=365, server_names=(),
                  server_cert_days=30, etags=False, gzip_answers=False)
      token: the enrollment token (random when None); agent_api_token: issued at
      enrollment and then required as bearer; intermediate: the server certificate is
      signed by an intermediate CA below the test CA and the server sends the chain;
      tls=False serves plain HTTP (no client certificates, no /agent/servers/ checks of
      them). Files go to workdir (a fresh temporary directory when None).
      client_cert_days: how long an issued client certificate holds, counted from now (a
      float; 0 or less gives one that has already expired: it ended that long ago and
      began a day before). The test CA itself holds two days; a client certificate
      outliving it is no matter to a verifier, which checks each certificate at the time
      of the handshake.
      server_names: further host names or IP addresses the server certificate carries
      (for a server reached under a name of its own, from another network namespace).
      server_cert_days: how long the server certificate holds, counted from now (a float;
      it outlives the test CA as a client certificate may).
      etags: the answers of ssh-ca, accounts and log-config carry an ETag (a digest of the
      body) and a request whose If-None-Match names it gets "304 Not Modified" without a
      body. gzip_answers: those answers are sent gzip-compressed (Content-Encoding: gzip)
      to a request whose Accept-Encoding names gzip. Without either, answers are as they
      always were. A request body sent with "Content-Encoding: gzip" is accepted either
      way and recorded decoded (Request.body; the bytes as sent in Request.wire_body);
      one that does not decode, or decodes past 256 MiB, is answered 400.
  srv.start(netns_pid=None, host="127.0.0.1", port=0)  binds host:port (127.0.0.1 and a
      free port unless given: a stopped server started again on its old port comes back
      where its clients knew it, its CA and record kept); with netns_pid the listening
      socket is made inside the network namespace of that process (a sandbox), so only
      processes in that namespace reach it. Returns srv. Also a context manager.
  srv.stop()                 closes the listener and every open connection; removes the
      working directory when the server made it.
  srv.url                    "https://127.0.0.1:<port>" ("http://..." when tls=False)
  srv.port, srv.token, srv.agent_api_token
  srv.ca_file                the test CA (root) certificate, PEM: what a client trusts
  srv.intermediate_file      the intermediate CA certificate (intermediate mode), PEM
  srv.ca_cert_pem            the text of ca_file
  srv.user_ca_key_path       private key of the SSH user CA (ssh-keygen -s <it> ...)
  srv.user_ca_public_key     its public key line, as served by ssh-ca
  srv.requests(path=None)    list of Request records in arrival order, optionally only
      those whose path (after the /api/v1 prefix is removed) equals or ends with `path`.
      Request fields: method, path (as sent, without query), route (path without the
      /api/v1 prefix), query, headers (list of (name, value) as sent), body (bytes),
      client_subject (RFC 4514 text of the presented certificate, or None), conn_id
      (one number per TCP/TLS connection), time (time.monotonic() at arrival), status
      (the status answered; None when dropped or answered raw), replied (time.monotonic()
      when the answer's head went out, or None), wire_body (the body as sent: differs
      from body only for a gzip-encoded one);
      header(name) -> first value or None (case-insensitive); json() -> decoded body.
  srv.clear()                forgets the recorded requests.
  srv.traffic()              (received, sent): the bytes of every connection so far at the
      TCP level (TLS records included; TCP_INFO's bytes_received and bytes_acked), the
      open connections counted as of now.
  srv.connections()          number of accepted connections; srv.handshakes() number of
      completed TLS handshakes; srv.handshake_failures() number of failed ones;
      srv.resumed_handshakes() number of completed ones that resumed an earlier session.
  srv.hold_handshakes(n)     the next n connections get no handshake: the server reads and
      drops what the client sends, answers nothing, and lets go when the client hangs up (or
      after 60 s); srv.held_handshakes() counts the connections held so far.
  srv.script(path, *steps)   the next requests to `path` (route or raw path) take these
      steps one by one, then the normal behaviour resumes. A step is a dict with any of:
      status (int), reason (str, the reason phrase sent), body (bytes, str, or any
      JSON-able value), headers (dict), delay (seconds before answering), drop (True:
      close the connection without an answer, after the delay), informational (list of
      (code, reason) 1xx lines sent before the final status), raw (bytes written as the
      whole response instead of a status line and headers), truncate (int: the body's full
      Content-Length is announced but only its first N bytes are sent, then the connection
      closes), stream (a dict {"head", "repeat", "count", "tail", "chunked"}: the body is
      head, then repeat written count times, then tail, generated while sending, so bodies
      of any size cost the server nothing; chunked (default true) sends it with
      Transfer-Encoding: chunked, else with its Content-Length; without count the body never
      ends: it is written until the client hangs up; status defaults to 200), enroll (for
      /agent/enroll: a dict of answer members that replace those of the normal, signed
      answer; in their text "{cert}" stands for the issued client certificate, "{ca}" for
      the CA certificate and "{other_cert}" for a certificate of the test CA for another
      key than the request's; a member given as None is left out).
      Request.streamed: the body bytes a stream step wrote before it ended or the client
      hung up.
      A step may instead carry gzip_stream (the shape of stream, with a count): that body
      compressed into one gzip member, sent with its length and "Content-Encoding: gzip"
      (made once per shape; 2 GiB of blanks compress to about 2 MiB).
  srv.set_accounts(list), srv.set_log_config(list)   JSON-able lists served as they are
  srv.set_user_ca(public_key, fingerprint="")        replaces the served ssh-ca answer
  srv.sync_reports(), srv.heartbeats(), srv.log_batches()   decoded bodies received
  srv.issue_client_cert(directory, server_id="4242", key_type="rsa", days=None)
      writes agent.key (PKCS #1 PEM for rsa, SEC 1 for ec) and agent.crt signed by the
      test CA into `directory`, as enrollment would leave them; returns (crt, key) paths.
      days: the certificate's lifetime as client_cert_days (None: client_cert_days).
  srv.sign_user_cert(pubkey_path, principal, identity="test", validity="+1h")
      signs an SSH public key with the user CA; returns the certificate path.
  srv.enrolled               {server_id: client certificate PEM} of the enrollments

Command line:
  /usr/bin/python3 tests/devserver/devserver.py [--token T] [--agent-api-token A]
      [--intermediate] [--plain-http] [--workdir D] [--etags] [--gzip-answers]
  prints the URL, the CA file to trust and the enrollment token and runs until SIGINT or
  SIGTERM.
  ... [--client-cert-days N]   lifetime of the client certificates it issues
  ... --control   machine mode for programs: prints one JSON line {"url", "port",
      "ca_file", "intermediate_file", "token", "agent_api_token", "workdir",
      "user_ca_key_path"} and then answers one JSON line per command line read from
      standard input: {"op": "script", "path": P, "steps": [...]} (a step's body may be
      given as "body_b64"), {"op": "requests", "path": P?} (bodies as "body_b64" and
      "wire_body_b64"), {"op": "clear"}, {"op": "stats"}, {"op": "traffic"}, {"op": "set_accounts", "value": [...]},
      {"op": "set_log_config", "value": [...]}, {"op": "set_user_ca", "public_key": K,
      "fingerprint": F}, {"op": "issue_client_cert", "dir": D, "server_id": S,
      "key_type": "rsa"|"ec", "days": N}. Every answer has "ok"; failures carry "error". It stops
      when standard input ends.
"""

from __future__ import annotations

import argparse
import base64
import ctypes
import datetime
import gzip
import hashlib
import http.server
import ipaddress
import itertools
import json
import os
import secrets
import select
import shutil
import signal
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib
from dataclasses import dataclass

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

API_PREFIX = "/api/v1"
SERVERS_PREFIX = "/agent/servers/"
ENROLL_PATH = "/agent/enroll"
CLONE_NEWNET = 0x40000000
MAX_DECODED_BODY = 256 << 20
# struct tcp_info: u64 tcpi_bytes_acked at byte 120, tcpi_bytes_received at byte 128.
TCP_INFO_BYTES = struct.Struct("=QQ")
TCP_INFO_BYTES_AT = 120


@dataclass
class Request:
    method: str
    path: str
    route: str
    query: str
    headers: list
    body: bytes
    client_subject: str | None
    conn_id: int
    time: float
    status: int | None = None  # the status answered; None: dropped, raw or not yet
    streamed: int = 0  # body bytes a stream step wrote before it ended or the client left
    replied: float | None = None  # when the answer's head went out
    wire_body: bytes | None = None  # the body as sent (gzip-encoded ones differ from body)

    def header(self, name: str):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def header_names(self):
        return [key.lower() for key, _ in self.headers]

    def json(self):
        return json.loads(self.body.decode("utf-8"))


# ---- certificates -------------------------------------------------------------------------


def _now():
    return datetime.datetime.now(datetime.timezone.utc)


def _name(common_name: str) -> x509.Name:
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _pem(cert: x509.Certificate) -> bytes:
    return cert.public_bytes(serialization.Encoding.PEM)


def _make_ca(common_name, issuer_cert=None, issuer_key=None, path_length=None):
    key = ec.generate_private_key(ec.SECP256R1())
    builder = (
        x509.CertificateBuilder()
        .subject_name(_name(common_name))
        .issuer_name(issuer_cert.subject if issuer_cert else _name(common_name))
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(_now() - datetime.timedelta(minutes=5))
        .not_valid_after(_now() + datetime.timedelta(days=2))
        .add_extension(x509.BasicConstraints(ca=True, path_length=path_length), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=True,
                crl_sign=True, encipher_only=False, decipher_only=False),
            critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                       critical=False)
    )
    signer = issuer_key if issuer_key else key
    return builder.sign(signer, hashes.SHA256()), key


def _san_entry(name: str):
    try:
        return x509.IPAddress(ipaddress.ip_address(name))
    except ValueError:
        return x509.DNSName(name)


def _sign_leaf(subject: x509.Name, public_key, issuer_cert, issuer_key, server: bool, days=1,
               extra_names=()):
    usage = ExtendedKeyUsageOID.SERVER_AUTH if server else ExtendedKeyUsageOID.CLIENT_AUTH
    not_after = _now() + datetime.timedelta(days=days)
    not_before = min(_now() - datetime.timedelta(minutes=5),
                     not_after - datetime.timedelta(days=1))
    builder = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(issuer_cert.subject)
        .public_key(public_key)
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([usage]), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
            critical=False)
    )
    if server:
        builder = builder.add_extension(
            x509.SubjectAlternativeName([
                x509.DNSName("localhost"),
                x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                x509.IPAddress(ipaddress.ip_address("::1")),
                *(_san_entry(n) for n in extra_names),
            ]),
            critical=False)
    return builder.sign(issuer_key, hashes.SHA256())


def _write(path: str, data: bytes, mode=0o600):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    return path


def _private_pem(key, traditional=False) -> bytes:
    fmt = (serialization.PrivateFormat.TraditionalOpenSSL if traditional
           else serialization.PrivateFormat.PKCS8)
    return key.private_bytes(serialization.Encoding.PEM, fmt, serialization.NoEncryption())


def _enter_netns_and_listen(pid: int, host: str, port: int = 0):
    """Creates a listening socket inside the network namespace of `pid`.

    setns() of a network namespace only moves the calling thread, so a short-lived thread
    does it; the socket stays in that namespace after the thread ends."""
    result = {}

    def work():
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            fd = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY | os.O_CLOEXEC)
            try:
                if libc.setns(fd, CLONE_NEWNET) != 0:
                    err = ctypes.get_errno()
                    raise OSError(err, "setns: " + os.strerror(err))
            finally:
                os.close(fd)
            result["sock"] = _listen(host, port)
        except BaseException as e:  # handed to the caller
            result["error"] = e

    t = threading.Thread(target=work)
    t.start()
    t.join()
    if "error" in result:
        raise result["error"]
    return result["sock"]


def _listen(host: str, port: int = 0) -> socket.socket:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(1024)  # a fleet started together connects at once
    return s


def _tcp_bytes(conn) -> tuple[int, int]:
    """(received, sent) of a connection at the TCP level; (0, 0) once it cannot tell."""
    try:
        info = conn.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256)
    except OSError:
        return 0, 0
    if len(info) < TCP_INFO_BYTES_AT + TCP_INFO_BYTES.size:
        return 0, 0
    acked, received = TCP_INFO_BYTES.unpack_from(info, TCP_INFO_BYTES_AT)
    return received, acked


def _gunzip(data: bytes) -> bytes | None:
    """A gzip body decoded, or None when it is not gzip or decodes past MAX_DECODED_BODY."""
    d = zlib.decompressobj(16 + zlib.MAX_WBITS)
    try:
        out = d.decompress(data, MAX_DECODED_BODY + 1)
    except zlib.error:
        return None
    if len(out) > MAX_DECODED_BODY or not d.eof:
        return None
    return out


def _lists_tag(header: str | None, tag: str) -> bool:
    """Whether an If-None-Match value names `tag` (weak comparison, as for GET)."""
    if header is None:
        return False
    bare = tag[2:] if tag.startswith("W/") else tag
    for item in header.split(","):
        item = item.strip()
        if item == "*" or (item[2:] if item.startswith("W/") else item) == bare:
            return True
    return False


# ---- the server ---------------------------------------------------------------------------


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 60  # idle keep-alive connections end after a minute

    def setup(self):
        self.dev: DevServer = self.server.dev
        self.conn_id = self.dev._new_connection(self.request)
        self.client_subject = None
        self.failed = False
        if isinstance(self.request, ssl.SSLSocket) and self.dev._take_hold():
            self._hold()
            self.failed = True
            super().setup()
            return
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(15)
            try:
                self.request.do_handshake()
            except (ssl.SSLError, OSError):
                self.dev._count("handshake_failures")
                self.failed = True
                super().setup()
                return
            self.dev._count("handshakes")
            if self.request.session_reused:
                self.dev._count("resumed_handshakes")
            der = self.request.getpeercert(binary_form=True)
            if der:
                self.client_subject = x509.load_der_x509_certificate(der).subject.rfc4514_string()
        super().setup()

    def _hold(self):
        """Reads the ClientHello and whatever follows without a word back, until the client
        hangs up."""
        deadline = time.monotonic() + 60
        raw = socket.socket(fileno=os.dup(self.request.fileno()))
        with raw:
            while time.monotonic() < deadline:
                if not select.select([raw], [], [], 0.1)[0]:
                    continue
                try:
                    if not raw.recv(65536):
                        return
                except OSError:
                    return

    def handle(self):
        if self.failed:
            return
        try:
            super().handle()
        except (ConnectionError, ssl.SSLError, TimeoutError, OSError):
            pass

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass
        self.dev._forget_connection(self.request)

    def log_message(self, format, *args):  # quiet: the record is the log
        pass

    def do_GET(self):
        self._serve()

    def do_POST(self):
        self._serve()

    def do_PUT(self):
        self._serve()

    def do_DELETE(self):
        self._serve()

    def _read_body(self) -> bytes:
        length = self.headers.get("Content-Length")
        if length is not None:
            return self.rfile.read(int(length))
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        return b""

    def _serve(self):
        raw_path, _, query = self.path.partition("?")
        route = raw_path[len(API_PREFIX):] if raw_path.startswith(API_PREFIX + "/") else raw_path
        wire = self._read_body()
        encoding = (self.headers.get("Content-Encoding") or "").strip().lower()
        body = _gunzip(wire) if encoding == "gzip" else wire
        req = Request(
            method=self.command, path=raw_path, route=route, query=query,
            headers=list(self.headers.items()), body=body if body is not None else b"",
            client_subject=self.client_subject, conn_id=self.conn_id, time=time.monotonic(),
            wire_body=wire)
        self.dev._record(req)
        self._req = req
        step = self.dev._next_step(raw_path, route)
        if step is not None and self._scripted(step):
            return
        if body is None:
            self._reply(400, None, b'{"error":"body does not decode as gzip"}', {})
            return
        status, payload, headers = self.dev._answer(req)
        self._reply(status, None, payload, headers)

    def _scripted(self, step: dict) -> bool:
        """Plays one scripted step; False when it leaves the answer to the normal handler."""
        if step.get("delay"):
            time.sleep(float(step["delay"]))
        if step.get("drop"):
            self.close_connection = True
            try:
                self.request.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return True
        if "raw" in step:
            self.wfile.write(_as_bytes(step["raw"]))
            self.wfile.flush()
            self.close_connection = True
            return True
        for code, reason in step.get("informational", []):
            self.wfile.write(f"HTTP/1.1 {int(code)} {reason}\r\n\r\n".encode("latin-1"))
        if "gzip_stream" in step:
            headers = {"Content-Encoding": "gzip", **step.get("headers", {})}
            self._reply(int(step.get("status", 200)), step.get("reason"),
                        self.dev._gzipped_stream(step["gzip_stream"]), headers)
            return True
        if "stream" in step:
            self._stream(int(step.get("status", 200)), step.get("reason"), step["stream"],
                         step.get("headers", {}))
            return True
        if "enroll" in step and self._req.route == ENROLL_PATH:
            status, payload = self.dev._enroll(self._req, overrides=step["enroll"])
            self._reply(status, None, payload, {})
            return True
        if "status" not in step:
            return False
        payload = _as_bytes(step["body"]) if "body" in step else b""
        self._reply(int(step["status"]), step.get("reason"), payload, step.get("headers", {}),
                    truncate=step.get("truncate"))
        return True

    def _send_head(self, status: int, reason, headers: dict, length=None, has_body=True):
        if getattr(self, "_req", None) is not None:
            self._req.status = status
            self._req.replied = time.monotonic()
        self.send_response_only(status, reason)
        if length is None:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(length))
        if has_body and not any(k.lower() == "content-type" for k in headers):
            self.send_header("Content-Type", "application/json")
        for key, value in headers.items():
            self.send_header(key, value)
        self.end_headers()

    def _reply(self, status: int, reason, payload: bytes, headers: dict, truncate=None):
        self._send_head(status, reason, headers, len(payload), bool(payload))
        if self.command != "HEAD":
            self.wfile.write(payload if truncate is None else payload[:int(truncate)])
        self.wfile.flush()
        if truncate is not None:
            self._hang_up()

    def _stream(self, status: int, reason, shape: dict, headers: dict):
        head, tail = _as_bytes(shape.get("head", b"")), _as_bytes(shape.get("tail", b""))
        unit = _as_bytes(shape["repeat"])
        count = shape.get("count")
        chunked = shape.get("chunked", True) or count is None
        length = None if chunked else len(head) + int(count) * len(unit) + len(tail)
        self._send_head(status, reason, headers, length)
        per_block = max(1, 65536 // max(1, len(unit)))
        block = unit * per_block

        def pieces():
            yield head
            left = count
            while left is None or left > 0:
                n = per_block if left is None else min(per_block, left)
                yield block if n == per_block else unit * n
                if left is not None:
                    left -= n
            yield tail

        try:
            for piece in pieces():
                if piece:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
                    self._req.streamed += len(piece)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except OSError:  # the client hung up, as a client with a ceiling does
            pass
        self._hang_up()

    def _hang_up(self):
        self.close_connection = True
        try:
            self.request.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def _as_bytes(value) -> bytes:
    if isinstance(value, bytes):
        return value
    if isinstance(value, str):
        return value.encode("utf-8")
    return json.dumps(value).encode("utf-8")


class _HTTPServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    block_on_close = False

    def __init__(self, sock, dev, ssl_context):
        self.dev = dev
        self.ssl_context = ssl_context
        socketserver.BaseServer.__init__(self, sock.getsockname()[:2], _Handler)
        self.socket = sock
        self.server_address = sock.getsockname()
        self.server_name = "localhost"
        self.server_port = self.server_address[1]

    def get_request(self):
        conn, addr = self.socket.accept()
        # Headers and body go out in separate writes; without this, Nagle and the peer's
        # delayed ACK add 40 ms to every answer.
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.ssl_context is not None:
            # The handshake runs in the connection's own thread (setup), so a stalled
            # client never holds up the accept loop.
            conn = self.ssl_context.wrap_socket(conn, server_side=True,
                                                do_handshake_on_connect=False)
        return conn, addr

    def handle_error(self, request, client_address):
        pass


class DevServer:
    def __init__(self, token=None, agent_api_token=None, intermediate=False, tls=True,
                 workdir=None, client_cert_days=365, server_names=(), server_cert_days=30,
                 etags=False, gzip_answers=False):
        self.server_names = tuple(server_names)
        self.server_cert_days = server_cert_days
        self.token = token if token is not None else "enroll-" + secrets.token_hex(8)
        self.etags = etags
        self.gzip_answers = gzip_answers
        self._encoded = {}  # fetch suffix -> (value, body, tag, gzipped body)
        self._gzipped = {}  # gzip_stream shape -> its compressed body
        self._traffic_closed = [0, 0]
        self.client_cert_days = client_cert_days
        self.agent_api_token = agent_api_token
        self.tls = tls
        self.intermediate = intermediate
        self._own_workdir = workdir is None
        self.workdir = workdir or tempfile.mkdtemp(prefix="quillmere-devserver-")
        os.makedirs(self.workdir, exist_ok=True)
        self._lock = threading.Lock()
        self._requests: list[Request] = []
        self._scripts: dict[str, list] = {}
        self._accounts: list = []
        self._log_config: list = []
        self._counters = {"connections": 0, "handshakes": 0, "handshake_failures": 0,
                          "resumed_handshakes": 0, "held_handshakes": 0}
        self._holds = 0
        self._open = set()
        self._conn_ids = itertools.count(1)
        self._server = None
        self._thread = None
        self.enrolled: dict[str, str] = {}
        self._make_pki()
        self._make_user_ca()

    # -- set-up

    def _make_pki(self):
        self._ca_cert, self._ca_key = _make_ca("Quillmere Test CA")
        self.ca_file = _write(os.path.join(self.workdir, "ca.crt"), _pem(self._ca_cert), 0o644)
        self.ca_cert_pem = _pem(self._ca_cert).decode()
        issuer_cert, issuer_key = self._ca_cert, self._ca_key
        self.intermediate_file = None
        chain = b""
        if self.intermediate:
            issuer_cert, issuer_key = _make_ca("Quillmere Test Intermediate CA",
                                               self._ca_cert, self._ca_key, path_length=0)
            self.intermediate_file = _write(os.path.join(self.workdir, "intermediate.crt"),
                                            _pem(issuer_cert), 0o644)
            chain = _pem(issuer_cert)
        server_key = ec.generate_private_key(ec.SECP256R1())
        server_cert = _sign_leaf(_name("localhost"), server_key.public_key(), issuer_cert,
                                 issuer_key, server=True, days=self.server_cert_days,
                                 extra_names=self.server_names)
        self._server_chain = _write(os.path.join(self.workdir, "server.crt"),
                                    _pem(server_cert) + chain, 0o644)
        self._server_key = _write(os.path.join(self.workdir, "server.key"),
                                  _private_pem(server_key))

    def _make_user_ca(self):
        self.user_ca_key_path = os.path.join(self.workdir, "user_ca")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C",
                        "quillmere-devserver-user-ca", "-f", self.user_ca_key_path],
                       check=True, stdin=subprocess.DEVNULL)
        with open(self.user_ca_key_path + ".pub") as f:
            self.user_ca_public_key = f.read().strip()
        out = subprocess.run(["ssh-keygen", "-l", "-f", self.user_ca_key_path + ".pub"],
                             check=True, capture_output=True, text=True).stdout.split()
        self._user_ca = {"public_key": self.user_ca_public_key, "fingerprint": out[1]}

    def _ssl_context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(self._server_chain, self._server_key)
        # Clients may present a certificate; a presented one must chain to the test CA.
        # No client CA list is set, so the certificate request names no authority.
        ctx.verify_mode = ssl.CERT_OPTIONAL
        ctx.load_verify_locations(self.ca_file)
        return ctx

    # -- life cycle

    def start(self, netns_pid=None, host="127.0.0.1", port=0):
        sock = (_enter_netns_and_listen(netns_pid, host, port) if netns_pid
                else _listen(host, port))
        self._server = _HTTPServer(sock, self, self._ssl_context() if self.tls else None)
        self.port = sock.getsockname()[1]
        shown = f"[{host}]" if ":" in host else host
        self.url = f"{'https' if self.tls else 'http'}://{shown}:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.1}, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is None:
            return
        self._server.shutdown()
        self._server.server_close()
        with self._lock:
            conns = list(self._open)
        for conn in conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._server = None
        if self._own_workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self.start() if self._server is None else self

    def __exit__(self, *exc):
        self.stop()

    # -- state shared with the handler threads

    def _new_connection(self, conn) -> int:
        with self._lock:
            self._counters["connections"] += 1
            self._open.add(conn)
            return next(self._conn_ids)

    def _forget_connection(self, conn):
        with self._lock:
            if conn in self._open:
                received, sent = _tcp_bytes(conn)
                self._traffic_closed[0] += received
                self._traffic_closed[1] += sent
            self._open.discard(conn)

    def _take_hold(self) -> bool:
        with self._lock:
            if self._holds == 0:
                return False
            self._holds -= 1
            self._counters["held_handshakes"] += 1
            return True

    def _count(self, name):
        with self._lock:
            self._counters[name] += 1

    def _record(self, req: Request):
        with self._lock:
            self._requests.append(req)

    def _gzipped_stream(self, shape: dict) -> bytes:
        """head + repeat * count + tail as one gzip member, kept per shape. After a full
        flush deflate starts afresh, so every full block of repeats compresses to the same
        bytes: a body that decodes to gigabytes is made from one compressed block."""
        key = json.dumps(shape, sort_keys=True)
        with self._lock:
            if key in self._gzipped:
                return self._gzipped[key]
        head, tail = _as_bytes(shape.get("head", b"")), _as_bytes(shape.get("tail", b""))
        unit = _as_bytes(shape["repeat"])
        count = int(shape["count"])
        per_block = max(1, (1 << 20) // max(1, len(unit)))
        blocks, rest = divmod(count, per_block)
        block = unit * per_block
        z = zlib.compressobj(9, zlib.DEFLATED, -zlib.MAX_WBITS)
        out = [b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff",
               z.compress(head) + z.flush(zlib.Z_FULL_FLUSH)]
        crc = zlib.crc32(head)
        if blocks:
            same = z.compress(block) + z.flush(zlib.Z_FULL_FLUSH)
            out.append(same * blocks)
            for _ in range(blocks):
                crc = zlib.crc32(block, crc)
        out.append(z.compress(unit * rest + tail) + z.flush())
        crc = zlib.crc32(unit * rest + tail, crc)
        size = len(head) + count * len(unit) + len(tail)
        out.append(struct.pack("<II", crc & 0xFFFFFFFF, size & 0xFFFFFFFF))
        data = b"".join(out)
        with self._lock:
            self._gzipped[key] = data
        return data

    def _next_step(self, raw_path, route):
        with self._lock:
            for key in (raw_path, route):
                steps = self._scripts.get(key)
                if steps:
                    return steps.pop(0)
        return None

    # -- the API

    def _answer(self, req: Request):
        if req.route == ENROLL_PATH:
            return (*self._enroll(req), {}) if req.method == "POST" else (405, b"", {})
        if not req.route.startswith(SERVERS_PREFIX):
            return 404, b'{"error":"not found"}', {}
        server_id, _, suffix = req.route[len(SERVERS_PREFIX):].partition("/")
        if not server_id or not suffix:
            return 404, b'{"error":"not found"}', {}
        if self.tls and req.client_subject is None:
            return 401, b'{"error":"client certificate required"}', {}
        if self.agent_api_token and req.header("Authorization") != "Bearer " + self.agent_api_token:
            return 401, b'{"error":"invalid agent api token"}', {}
        if req.method == "POST" and suffix in ("sync-report", "heartbeat", "logs"):
            return 200, b"{}", {}
        if req.method == "GET" and suffix in ("ssh-ca", "accounts", "log-config"):
            return self._fetched(req, suffix)
        return 404, b'{"error":"not found"}', {}

    def _fetched(self, req: Request, suffix: str):
        """A fetch's answer: its encoded body (made once per change of the value), with its
        tag and compression when the server does those."""
        with self._lock:
            value = {"ssh-ca": self._user_ca, "accounts": self._accounts,
                     "log-config": self._log_config}[suffix]
            cached = self._encoded.get(suffix)
            if cached is None or cached[0] is not value:
                body = _as_bytes(value)
                tag = '"' + hashlib.sha256(body).hexdigest()[:32] + '"'
                cached = (value, body, tag, gzip.compress(body, mtime=0))
                self._encoded[suffix] = cached
        _, body, tag, zipped = cached
        headers = {}
        if self.etags:
            headers["ETag"] = tag
            if _lists_tag(req.header("If-None-Match"), tag):
                return 304, b"", headers
        if self.gzip_answers and "gzip" in (req.header("Accept-Encoding") or "").lower():
            headers["Content-Encoding"] = "gzip"
            return 200, zipped, headers
        return 200, body, headers

    def _enroll(self, req: Request, overrides=None):
        try:
            body = json.loads(req.body)
            token = body.get("token")
            csr_pem = body.get("csr_pem", "").encode()
        except (ValueError, AttributeError):
            return 400, b'{"error":"bad request"}'
        if not isinstance(token, str) or not secrets.compare_digest(token, self.token):
            return 403, b'{"error":"invalid enrollment token"}'
        try:
            csr = x509.load_pem_x509_csr(csr_pem)
        except ValueError:
            return 400, b'{"error":"bad csr"}'
        if not csr.is_signature_valid:
            return 400, b'{"error":"csr signature invalid"}'
        # Numeric, as the agent's configuration check expects of a stored server_id.
        server_id = body.get("server_id") or str(100000 + secrets.randbelow(900000))
        cert = _sign_leaf(_name(server_id), csr.public_key(), self._ca_cert, self._ca_key,
                          server=False, days=self.client_cert_days)
        answer = {"server_id": server_id, "client_cert_pem": _pem(cert).decode(),
                  "ca_cert_pem": self.ca_cert_pem}
        if self.agent_api_token:
            answer["agent_api_token"] = self.agent_api_token
        if overrides is not None:
            answer = self._override(answer, overrides)
            server_id = answer.get("server_id", server_id)
        with self._lock:
            self.enrolled[server_id] = answer.get("client_cert_pem")
        return 200, _as_bytes(answer)

    def _override(self, answer: dict, overrides: dict) -> dict:
        """The enrollment answer with scripted members: hostile answers built around a
        real certificate."""
        other_key = ec.generate_private_key(ec.SECP256R1())
        other = _sign_leaf(_name("other"), other_key.public_key(), self._ca_cert,
                           self._ca_key, server=False)
        fills = {"{cert}": answer["client_cert_pem"], "{ca}": self.ca_cert_pem,
                 "{other_cert}": _pem(other).decode()}
        out = dict(answer)
        for key, value in overrides.items():
            if value is None:
                out.pop(key, None)
                continue
            if isinstance(value, str):
                for mark, text in fills.items():
                    value = value.replace(mark, text)
            out[key] = value
        return out

    # -- for tests

    def requests(self, path=None):
        with self._lock:
            reqs = list(self._requests)
        if path is None:
            return reqs
        return [r for r in reqs if r.route == path or r.path == path or r.route.endswith(path)]

    def clear(self):
        with self._lock:
            self._requests.clear()

    def connections(self):
        with self._lock:
            return self._counters["connections"]

    def traffic(self):
        with self._lock:
            received, sent = self._traffic_closed
            for conn in self._open:
                r, s = _tcp_bytes(conn)
                received += r
                sent += s
        return received, sent

    def handshakes(self):
        with self._lock:
            return self._counters["handshakes"]

    def handshake_failures(self):
        with self._lock:
            return self._counters["handshake_failures"]

    def resumed_handshakes(self):
        with self._lock:
            return self._counters["resumed_handshakes"]

    def hold_handshakes(self, n):
        with self._lock:
            self._holds = n

    def held_handshakes(self):
        with self._lock:
            return self._counters["held_handshakes"]

    def script(self, path, *steps):
        with self._lock:
            self._scripts[path] = [dict(s) for s in steps]

    def set_accounts(self, accounts):
        with self._lock:
            self._accounts = list(accounts)

    def set_log_config(self, sources):
        with self._lock:
            self._log_config = list(sources)

    def set_user_ca(self, public_key, fingerprint=""):
        with self._lock:
            self._user_ca = {"public_key": public_key, "fingerprint": fingerprint}

    def _bodies(self, suffix):
        return [r.json() for r in self.requests() if r.method == "POST"
                and r.route.startswith(SERVERS_PREFIX) and r.route.endswith("/" + suffix)]

    def sync_reports(self):
        return self._bodies("sync-report")

    def heartbeats(self):
        return self._bodies("heartbeat")

    def log_batches(self):
        return self._bodies("logs")

    def issue_client_cert(self, directory, server_id="4242", key_type="rsa", days=None):
        os.makedirs(directory, exist_ok=True)
        if key_type == "rsa":
            key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        else:
            key = ec.generate_private_key(ec.SECP256R1())
        cert = _sign_leaf(_name(server_id), key.public_key(), self._ca_cert, self._ca_key,
                          server=False,
                          days=self.client_cert_days if days is None else days)
        crt = _write(os.path.join(directory, "agent.crt"), _pem(cert))
        key_path = _write(os.path.join(directory, "agent.key"),
                          _private_pem(key, traditional=True))
        with self._lock:
            self.enrolled[server_id] = _pem(cert).decode()
        return crt, key_path

    def sign_user_cert(self, pubkey_path, principal, identity="test", validity="+1h"):
        subprocess.run(["ssh-keygen", "-q", "-s", self.user_ca_key_path, "-I", identity,
                        "-n", principal, "-V", validity, pubkey_path],
                       check=True, stdin=subprocess.DEVNULL, capture_output=True)
        base = pubkey_path[:-4] if pubkey_path.endswith(".pub") else pubkey_path
        return base + "-cert.pub"

    def info(self):
        return {"url": self.url, "port": self.port, "ca_file": self.ca_file,
                "intermediate_file": self.intermediate_file, "token": self.token,
                "agent_api_token": self.agent_api_token, "workdir": self.workdir,
                "user_ca_key_path": self.user_ca_key_path}


# ---- command line -------------------------------------------------------------------------


def _control_loop(srv: DevServer):
    def request_json(r: Request):
        return {"method": r.method, "path": r.path, "route": r.route, "query": r.query,
                "headers": [[k, v] for k, v in r.headers],
                "body_b64": base64.b64encode(r.body).decode(),
                "client_subject": r.client_subject, "conn_id": r.conn_id, "time": r.time,
                "status": r.status, "streamed": r.streamed,
                "wire_body_b64": base64.b64encode(r.wire_body or b"").decode()}

    def step_from_json(step):
        step = dict(step)
        if "body_b64" in step:
            step["body"] = base64.b64decode(step.pop("body_b64"))
        if "raw_b64" in step:
            step["raw"] = base64.b64decode(step.pop("raw_b64"))
        return step

    ops = {
        "script": lambda c: srv.script(c["path"], *[step_from_json(s) for s in c["steps"]]),
        "requests": lambda c: {"requests": [request_json(r) for r in srv.requests(c.get("path"))]},
        "clear": lambda c: srv.clear(),
        "traffic": lambda c: dict(zip(("received", "sent"), srv.traffic())),
        "stats": lambda c: {"connections": srv.connections(), "handshakes": srv.handshakes(),
                            "handshake_failures": srv.handshake_failures(),
                            "resumed_handshakes": srv.resumed_handshakes()},
        "set_accounts": lambda c: srv.set_accounts(c["value"]),
        "set_log_config": lambda c: srv.set_log_config(c["value"]),
        "set_user_ca": lambda c: srv.set_user_ca(c["public_key"], c.get("fingerprint", "")),
        "issue_client_cert": lambda c: dict(zip(("cert", "key"), srv.issue_client_cert(
            c["dir"], c.get("server_id", "4242"), c.get("key_type", "rsa"), c.get("days")))),
    }
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            command = json.loads(line)
            result = ops[command["op"]](command) or {}
            answer = {"ok": True, **result}
        except Exception as e:  # reported to the driving program
            answer = {"ok": False, "error": f"{type(e).__name__}: {e}"}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


def main(argv=None):
    parser = argparse.ArgumentParser(description="stand-in management server for tests")
    parser.add_argument("--token", help="enrollment token (random by default)")
    parser.add_argument("--agent-api-token", help="issue and require this bearer token")
    parser.add_argument("--intermediate", action="store_true",
                        help="sign the server certificate by an intermediate CA")
    parser.add_argument("--plain-http", action="store_true", help="serve plain HTTP")
    parser.add_argument("--workdir", help="directory for the CA and keys")
    parser.add_argument("--client-cert-days", type=float, default=365,
                        help="lifetime of the client certificates it issues (default 365)")
    parser.add_argument("--etags", action="store_true",
                        help="tag the fetched answers and answer If-None-Match with 304")
    parser.add_argument("--gzip-answers", action="store_true",
                        help="gzip the fetched answers for clients that accept it")
    parser.add_argument("--control", action="store_true",
                        help="machine mode: JSON info line, then JSON commands on stdin")
    args = parser.parse_args(argv)
    srv = DevServer(token=args.token, agent_api_token=args.agent_api_token,
                    intermediate=args.intermediate, tls=not args.plain_http,
                    workdir=args.workdir, client_cert_days=args.client_cert_days,
                    etags=args.etags, gzip_answers=args.gzip_answers).start()
    if args.control:
        print(json.dumps(srv.info()), flush=True)
        _control_loop(srv)
        srv.stop()
        return 0
    print(f"url:      {srv.url}")
    print(f"ca file:  {srv.ca_file}")
    print(f"token:    {srv.token}")
    if srv.agent_api_token:
        print(f"agent api token: {srv.agent_api_token}")
    print("serving until stopped (Ctrl-C)", flush=True)
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    stop.wait()
    srv.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
