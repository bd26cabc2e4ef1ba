"""A deterministic auth log for the benchmarks: lines as an internet-facing server's
/var/log/auth.log holds them (about 100 bytes each), the same bytes on every run.

Shares, per 100 lines: sshd refusals 55 (failed passwords 18, invalid users 12, failed
passwords for invalid users 10, closed preauth connections 9, preauth disconnects 6), sshd
logins 13 (accepted keys and passwords 5, pam sessions opened 4 and closed 4), cron sessions 16,
sudo 6 (commands 3, pam sessions 3), systemd-logind 10 (new sessions 4, logouts 3, removed 3)."""

from __future__ import annotations

import base64
import datetime
import random

HOST = "web-prod-01"
USERS = ("alice", "bob", "carol", "deploy", "dave", "erin", "backup", "ops")
PROBED = ("admin", "test", "oracle", "ubuntu", "git", "postgres", "user", "guest", "support",
          "ftpuser", "pi", "jenkins", "hadoop", "minecraft", "centos")
COMMANDS = ("/usr/bin/systemctl restart nginx", "/usr/bin/apt-get update",
            "/usr/bin/journalctl -u ssh", "/usr/bin/tail -n 100 /var/log/syslog",
            "/usr/sbin/nginx -t", "/usr/bin/docker ps")
KEY_TYPES = ("ED25519", "RSA", "ECDSA")


def _ip(rng, private=False):
    if private:
        return f"10.20.{rng.randrange(256)}.{rng.randrange(1, 255)}"
    return f"{rng.choice((203, 198, 45, 185, 91, 61))}.{rng.randrange(256)}.{rng.randrange(256)}." \
           f"{rng.randrange(1, 255)}"


def _fingerprint(rng):
    return base64.b64encode(rng.randbytes(32)).decode().rstrip("=")


def _messages(rng):
    """(weight, identifier, with pid, function giving the message) of every kind of line."""
    port = lambda: rng.randrange(1024, 65536)  # noqa: E731
    user = lambda: rng.choice(USERS)  # noqa: E731
    probed = lambda: rng.choice(PROBED)  # noqa: E731
    session = lambda: rng.randrange(1, 99999)  # noqa: E731
    return [
        (18, "sshd", True, lambda: f"Failed password for root from {_ip(rng)} port {port()} ssh2"),
        (12, "sshd", True, lambda: f"Invalid user {probed()} from {_ip(rng)} port {port()}"),
        (10, "sshd", True, lambda: f"Failed password for invalid user {probed()} from "
                                   f"{_ip(rng)} port {port()} ssh2"),
        (9, "sshd", True, lambda: f"Connection closed by invalid user {probed()} {_ip(rng)} "
                                  f"port {port()} [preauth]"),
        (6, "sshd", True, lambda: f"Received disconnect from {_ip(rng)} port {port()}:11: Bye "
                                  "Bye [preauth]"),
        (5, "sshd", True, lambda: f"Accepted publickey for {user()} from {_ip(rng, True)} port "
                                  f"{port()} ssh2: {rng.choice(KEY_TYPES)} SHA256:"
                                  f"{_fingerprint(rng)}"),
        (4, "sshd", True, lambda: f"pam_unix(sshd:session): session opened for user {user()}"
                                  f"(uid={rng.randrange(1000, 1010)}) by (uid=0)"),
        (4, "sshd", True, lambda: f"pam_unix(sshd:session): session closed for user {user()}"),
        (8, "CRON", True, lambda: "pam_unix(cron:session): session opened for user root(uid=0) "
                                  "by (uid=0)"),
        (8, "CRON", True, lambda: "pam_unix(cron:session): session closed for user root"),
        (3, "sudo", False, lambda: f"   {user()} : TTY=pts/{rng.randrange(8)} ; PWD=/home/"
                                   f"{user()} ; USER=root ; COMMAND={rng.choice(COMMANDS)}"),
        (3, "sudo", False, lambda: "pam_unix(sudo:session): session opened for user root(uid=0) "
                                   f"by {user()}(uid={rng.randrange(1000, 1010)})"),
        (4, "systemd-logind", True, lambda: f"New session {session()} of user {user()}."),
        (3, "systemd-logind", True, lambda: f"Session {session()} logged out. Waiting for "
                                            "processes to exit."),
        (3, "systemd-logind", True, lambda: f"Removed session {session()}."),
    ]


def messages(count, seed=13):
    """`count` (identifier, pid or None, message) triples, the same for the same seed."""
    rng = random.Random(seed)
    kinds = _messages(rng)
    weights = [k[0] for k in kinds]
    out = []
    for kind in rng.choices(kinds, weights=weights, k=count):
        _, ident, with_pid, make = kind
        out.append((ident, rng.randrange(300, 65000) if with_pid else None, make()))
    return out


def lines(count, seed=13, start=datetime.datetime(2025, 12, 22, 0, 0, 0)):
    """The log's text: `count` lines, about twelve a second from `start` on."""
    parts = []
    stamp, second = "", -1
    for i, (ident, pid, message) in enumerate(messages(count, seed)):
        if i // 12 != second:
            second = i // 12
            stamp = (start + datetime.timedelta(seconds=second)).strftime("%b %e %H:%M:%S")
        tag = f"{ident}[{pid}]" if pid is not None else ident
        parts.append(f"{stamp} {HOST} {tag}: {message}\n")
    return "".join(parts).encode()
