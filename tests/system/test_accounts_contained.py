"""Managed accounts tried as an attacker would, on a real host in the sandbox: a hostile user
CA key from the server, listed names that are not ordinary accounts, and a stop request in
the middle of a long account sync. Real account tools, a real sshd, the stand-in server."""

from __future__ import annotations

import base64
import json
import subprocess

import pytest

from agent_session import STATE_DIR, AgentRun
from test_accounts import (CA_FILE, DROP_IN, BLOCK, group_members, last_report, one_cycle,
                           refused, shadow_entry, signed_key)
from test_enroll import enroll_host

ALICE = "alice_smith_42"
ALICE_ENTRY = {"user_id": 42, "username": "Alice.Smith"}


def attacker_ca(sb):
    """A CA key pair the server does not own, and a certificate it signed for ALICE."""
    key, pub = sb.new_user_key("attacker-ca")
    user_key, user_pub = sb.new_user_key("attacker-user")
    subprocess.run(["ssh-keygen", "-q", "-s", str(key), "-I", "evil", "-n", ALICE, "-V", "+1h",
                    str(user_pub)], check=True, capture_output=True, stdin=subprocess.DEVNULL)
    return pub.read_text().strip(), user_key, str(user_pub)[:-4] + "-cert.pub"


def hostile_keys(good, attacker):
    blob = good.split()[1]
    pem_body = base64.b64encode(b"\x30\x82" + bytes(64)).decode()
    return {
        "second-key": (good + "\n" + attacker, "more than one line"),
        "directives": (good + "\nMatch All\n    PasswordAuthentication yes\n",
                       "more than one line"),
        "options-prefix": ('cert-authority,principals="root" ' + attacker,
                           'unknown key type "cert-authority,principals=\\"root\\""'),
        "nul-byte": (good + "\x00evil", "comment has a character that is not printable"),
        "pem-certificate": ("-----BEGIN CERTIFICATE-----\n" + pem_body +
                            "\n-----END CERTIFICATE-----\n", "more than one line"),
        "wrong-type-in-blob": ("ssh-rsa " + blob + " ca",
                               'key data is for "ssh-ed25519", not ssh-rsa'),
    }


@pytest.mark.parametrize("case", ["second-key", "directives", "options-prefix", "nul-byte",
                                  "pem-certificate", "wrong-type-in-blob"])
def test_hostile_user_ca_key_changes_nothing(sandbox, tmp_path, case):
    sb = sandbox
    enroll_host(sb)
    sb.install_systemctl_reloader()
    sb.start_sshd()
    sb.server.set_accounts([ALICE_ENTRY])
    good = sb.server.user_ca_public_key
    one_cycle(sb, tmp_path, "first")
    assert sb.read(CA_FILE) == good + "\n"
    key, cert = signed_key(sb, "alice", ALICE)
    assert sb.ssh(ALICE, key, cert).returncode == 0

    attacker, attacker_key, attacker_cert = attacker_ca(sb)
    hostile, reason = hostile_keys(good, attacker)[case]
    sb.server.set_user_ca(hostile)
    run = one_cycle(sb, tmp_path, "hostile")

    assert f"sync accounts error: user ca key invalid: {reason}\n" in run.log()
    # Nothing else of the step ran: the list was not fetched and no report was sent.
    assert run.requests("/accounts") == [] and run.requests("/sync-report") == []
    assert sb.read(CA_FILE) == good + "\n"
    assert sb.read(DROP_IN) == BLOCK
    assert (sb.root / "systemctl.calls").read_text().splitlines() == ["reload sshd"]
    assert sb.sshd_listen_count() == 2
    # The served CA still lets the account in, the attacker's CA does not.
    assert sb.ssh(ALICE, key, cert).returncode == 0
    assert refused(sb.ssh(ALICE, attacker_key, attacker_cert))


def passwd_entry(sb, name):
    for line in sb.read("/etc/passwd").splitlines():
        if line.split(":")[0] == name:
            return line
    return None


def test_accounts_outside_the_managed_range_are_left_alone(sandbox, tmp_path):
    """nobody (uid 65534, above UID_MAX) and names that `id` reads as user IDs ("0" finds
    root) are refused like system accounts, and revoking them later changes nothing."""
    sb = sandbox
    enroll_host(sb, account_policy={"default_shell": "/bin/bash", "lock_on_revoke": True})
    sb.install_systemctl_reloader()
    before = {name: (passwd_entry(sb, name), shadow_entry(sb, name)) for name in ("nobody", "root")}
    assert before["nobody"][0].split(":")[2] == "65534"
    sb.server.set_accounts([
        {"user_id": 1, "username": "x", "system_username": "nobody"},
        {"user_id": 2, "username": "x", "system_username": "0"},
        {"user_id": 3, "username": "x", "system_username": "+0"},
        {"user_id": 4, "username": "Dora"},
    ])
    run = one_cycle(sb, tmp_path, "first")
    report = last_report(run)
    assert report["accounts"] == [
        {"user_id": 1, "system_username": "nobody", "present": False},
        {"user_id": 2, "system_username": "0", "present": False},
        {"user_id": 3, "system_username": "+0", "present": False},
        {"user_id": 4, "system_username": "dora_4", "present": True},
    ]
    assert report["applied_count"] == 1
    message = "refusing to manage account nobody (user ID 65534 is above UID_MAX 60000)"
    assert report["message"] == message
    assert f"sync accounts error: {message}\n" in run.log()
    assert group_members(sb, "quillmere") == ["dora_4"]
    after = {name: (passwd_entry(sb, name), shadow_entry(sb, name)) for name in before}
    assert after == before
    assert passwd_entry(sb, "0") is None and passwd_entry(sb, "+0") is None

    sb.server.set_accounts([])
    run = one_cycle(sb, tmp_path, "second")
    assert last_report(run)["revoked_count"] == 4
    after = {name: (passwd_entry(sb, name), shadow_entry(sb, name)) for name in before}
    assert after == before
    assert shadow_entry(sb, "dora_4")[7] == "0"
    assert json.loads(sb.read(f"{STATE_DIR}/accounts.json")) == {"users": {}}


USERS = [{"user_id": i, "username": f"u_{i}"} for i in range(101, 113)]
NAMES = [f"u_{i}" for i in range(101, 113)]


def stop_during_chage(sb, args):
    """A chage that sends SIGTERM to the agent when run with `args`, then does its work: a
    stop request that arrives while one user's tools run."""
    sb.put_on_path("chage", f"""#!/bin/sh
[ "$*" = "{args}" ] && kill -TERM "$PPID"
exec /usr/bin/chage "$@"
""")


def recorded_names(sb):
    state = json.loads(sb.read(f"{STATE_DIR}/accounts.json"))
    return sorted(entry["system_username"] for entry in state["users"].values())


def stopped_run(sb, tmp_path, name):
    run = AgentRun(sb, tmp_path / f"{name}.log")
    assert run.wait_exit(timeout=60) == 0, run.log()
    log = run.log()
    step = [line for line in log.splitlines() if "sync accounts error: " in line]
    assert len(step) == 1 and "context canceled" in step[0], log
    assert "shutdown requested" in log
    return run


@pytest.mark.parametrize("phase", ["ensure", "revoke"])
def test_stop_request_ends_an_account_sync_between_users(sandbox, tmp_path, phase):
    sb = sandbox
    enroll_host(sb, account_policy={"username_template": "{{username}}", "lock_on_revoke": True})
    sb.install_systemctl_reloader()
    sb.server.set_accounts(USERS)
    if phase == "revoke":
        one_cycle(sb, tmp_path, "all")
        sb.server.set_accounts([])
        stop_during_chage(sb, "-E 0 u_105")
    else:
        stop_during_chage(sb, "-E -1 u_105")

    stopped_run(sb, tmp_path, "stopped")
    # u_105's tools ran to the end; no later user was touched, and the state file says so.
    if phase == "ensure":
        assert [n for n in NAMES if passwd_entry(sb, n)] == NAMES[:5]
        assert shadow_entry(sb, "u_105")[7] == ""
        assert recorded_names(sb) == NAMES[:5]
    else:
        assert [n for n in NAMES if shadow_entry(sb, n)[7] == "0"] == NAMES[:5]
        assert recorded_names(sb) == NAMES[5:]

    # The next cycle does the rest.
    (sb.bin_dir / "chage").unlink()
    run = one_cycle(sb, tmp_path, "rest")
    if phase == "ensure":
        assert last_report(run)["applied_count"] == len(NAMES)
        assert all(passwd_entry(sb, n) for n in NAMES)
        assert recorded_names(sb) == NAMES
    else:
        assert last_report(run) == {"applied_count": 0, "revoked_count": len(NAMES) - 5}
        assert all(shadow_entry(sb, n)[7] == "0" for n in NAMES)
        assert recorded_names(sb) == []
