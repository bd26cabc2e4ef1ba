"""Who really sent a journal entry decides whether it can be an SSH login: any local user can
write an entry that calls itself sshd, but journald records the sender's user ID in `_UID`,
which a client cannot set. systemd-journal-remote writes the trusted fields the test gives."""

from __future__ import annotations

import json

import pytest

from test_logs import host, runs  # noqa: F401 (fixtures)

SSHD = {"SYSLOG_IDENTIFIER": "sshd", "_PID": "812", "_SYSTEMD_UNIT": "sshd.service",
        "_COMM": "sshd", "_EXE": "/usr/sbin/sshd", "_UID": "0", "_GID": "0",
        "_TRANSPORT": "syslog", "PRIORITY": "6"}
# What `logger -t sshd` run by user 1000 in its session leaves: the identifier it chose, the
# sender journald saw.
FORGER = {"SYSLOG_IDENTIFIER": "sshd", "_PID": "4242", "_SYSTEMD_UNIT": "session-3.scope",
          "_COMM": "logger", "_EXE": "/usr/bin/logger", "_UID": "1000", "_GID": "1000",
          "_TRANSPORT": "syslog", "PRIORITY": "6"}
# An entry of an imported journal, which carries no trusted sender at all.
IMPORTED = {"SYSLOG_IDENTIFIER": "sshd", "_PID": "900", "_SYSTEMD_UNIT": "sshd.service",
            "PRIORITY": "6"}


def without(fields, *names):
    return {k: v for k, v in fields.items() if k not in names}


# (sender, message, event_type of a real login, username, source_ip); `ordinary` marks the
# rows that must ship as an ordinary event of their source.
CASES = [
    (SSHD, "Accepted publickey for alice from 192.0.2.1 port 5555 ssh2",
     "ssh.login.success", "alice", "192.0.2.1"),
    (SSHD, "pam_unix(sshd:session): session opened for user alice(uid=1001) by (uid=0)",
     "ssh.session.open", "alice(uid=1001)", None),
    (IMPORTED, "Accepted password for carol from 192.0.2.3 port 6000 ssh2",
     "ssh.login.success", "carol", "192.0.2.3"),
    (FORGER, "Accepted publickey for root from 203.0.113.9 port 22 ssh2", "ordinary", None, None),
    (FORGER, "Failed password for root from 203.0.113.9 port 22 ssh2", "ordinary", None, None),
    (FORGER, "pam_unix(sshd:session): session opened for user root(uid=0) by (uid=0)",
     "ordinary", None, None),
    (FORGER, "pam_unix(sshd:session): session closed for user root", "ordinary", None, None),
    # A sender's user ID of blanks says nothing about the sender, as an absent one.
    ({**without(SSHD, "_UID"), "_UID": " "}, "Failed password for bob from 198.51.100.7 port 22 ssh2",
     "ssh.login.fail", "bob", "198.51.100.7"),
]

SOURCES = {
    # The default journal source: category "system", event type "system".
    "default": (None, "system", "system"),
    # A source that takes every entry calling itself sshd, as an SSH source.
    "by identifier": ({"source_id": "ssh-ident", "kind": "journal",
                       "include_matches": {"SYSLOG_IDENTIFIER": ["sshd"]}, "category": "access"},
                      "access", "ssh"),
}


@pytest.mark.parametrize("source", SOURCES)
def test_only_a_root_sender_makes_an_ssh_login_or_session(host, runs, source):
    config, category, ordinary_type = SOURCES[source]
    if config is not None:
        host.server.set_log_config([config])
    host.write_journal([{**sender, "MESSAGE": message} for sender, message, *_ in CASES])
    run = runs.cycle()
    assert len(run.batches) == 1
    events = list(reversed(json.loads(run.batches[0].body)))
    assert [e.get("raw") for e in events] == [message for _, message, *_ in CASES]
    for event, (sender, message, event_type, username, source_ip) in zip(events, CASES):
        expected_type = ordinary_type if event_type == "ordinary" else event_type
        assert (event["category"], event["event_type"], event.get("username"),
                event.get("source_ip")) == (category, expected_type, username, source_ip), message
        uid = (sender.get("_UID") or "").strip() or None
        assert event.get("fields", {}).get("uid") == uid, message
