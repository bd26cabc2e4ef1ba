"""Managed accounts on a real host: the agent runs real groupadd, useradd, usermod and chage
on the sandbox's copy of /etc, installs the user CA for a real sshd on 127.0.0.1, and the
logins that follow show who gets in with what."""

from __future__ import annotations

import json

import pytest

from agent_session import STATE_DIR, AgentRun, wait_for
from test_enroll import SERVER_ID, enroll_host

DROP_IN = "/etc/ssh/sshd_config.d/quillmere.conf"
CA_FILE = "/etc/ssh/quillmere_user_ca.pub"
BLOCK = ("Match Group quillmere\n"
         "    TrustedUserCAKeys /etc/ssh/quillmere_user_ca.pub\n"
         "    AuthorizedKeysFile none\n"
         "    PasswordAuthentication no\n"
         "    ChallengeResponseAuthentication no\n")
ALICE = "alice_smith_42"
PASSWORD = "Correct-Horse-42"


def one_cycle(sb, tmp_path, name):
    """Starts the agent, which runs a cycle at once, and stops it once the account step has
    ended and logged its outcome: the log shipping step that follows has begun. (Stopped as
    soon as the server has the report, the agent could still be waiting for its answer, and
    the stop would cancel it.)"""
    run = AgentRun(sb, tmp_path / f"{name}.log")
    wait_for(lambda: run.check_alive() and run.requests("/log-config"), 60,
             lambda: f"the log shipping step:\n{run.log()}")
    assert run.stop() == 0, run.log()
    return run


def last_report(run):
    return run.requests("/sync-report")[-1].json()


def shadow_entry(sb, name):
    for line in sb.read("/etc/shadow").splitlines():
        fields = line.split(":")
        if fields[0] == name:
            return fields
    return None


def group_members(sb, group):
    for line in sb.read("/etc/group").splitlines():
        fields = line.split(":")
        if fields[0] == group:
            return fields[3].split(",") if fields[3] else []
    return None


def password_login(sb, user, password):
    """A login that can only use a password, typed by an askpass helper."""
    askpass = sb.put_on_path("askpass", f"#!/bin/sh\necho '{password}'\n")
    return sb.run(["ssh", "-F", "/dev/null", "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none",
                   "-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password",
                   "-o", "NumberOfPasswordPrompts=1", "-o", "StrictHostKeyChecking=no",
                   "-o", "UserKnownHostsFile=/dev/null", "-o", "ConnectTimeout=10",
                   "-p", "2222", f"{user}@127.0.0.1", "id -un"],
                  env={"SSH_ASKPASS": str(askpass), "SSH_ASKPASS_REQUIRE": "force"},
                  timeout=30)


def signed_key(sb, name, principal):
    key, pub = sb.new_user_key(name)
    return key, sb.server.sign_user_cert(str(pub), principal)


def refused(result):
    """ssh's own failure (255) without the remote command having run."""
    return result.returncode == 255 and result.stdout == ""


def test_certificate_only_login_for_the_managed_group(sandbox, tmp_path):
    sb = sandbox
    enroll_host(sb, account_policy={"default_shell": "/bin/bash", "lock_on_revoke": True})
    sb.install_systemctl_reloader()
    sb.start_sshd()
    # A local account outside the managed group, with a password that works for it.
    sb.run(["useradd", "-m", "-s", "/bin/bash", "localuser"], check=True)
    sb.run(["chpasswd"], input=f"localuser:{PASSWORD}\n", check=True)
    listed_key, listed_pub = sb.new_user_key("listed")
    sb.server.set_accounts([{
        "user_id": 42, "username": "Alice.Smith", "email": "alice@example.com",
        "system_username": "",
        "keys": [{"public_key": listed_pub.read_text().strip(), "fingerprint": "SHA256:x"}],
    }])

    run = one_cycle(sb, tmp_path, "first")
    assert last_report(run) == {
        "applied_count": 1, "revoked_count": 0,
        "accounts": [{"user_id": 42, "system_username": ALICE, "present": True}]}
    assert "sync accounts error" not in run.log()
    assert sb.read(CA_FILE) == sb.server.user_ca_public_key.strip() + "\n"
    assert sb.read(DROP_IN) == BLOCK
    calls = (sb.root / "systemctl.calls").read_text().splitlines()
    assert calls == ["reload sshd"]
    assert sb.sshd_listen_count() == 2
    assert ALICE in group_members(sb, "quillmere")
    shadow = shadow_entry(sb, ALICE)
    assert shadow[1].startswith("!") and shadow[7] == ""
    keys_file = sb.path(f"/home/{ALICE}/.ssh/authorized_keys")
    stat = keys_file.stat()
    assert keys_file.read_bytes() == b""
    assert (stat.st_mode & 0o777, stat.st_uid) == (0o600, int(sb.run(["id", "-u", ALICE]).stdout))
    state = json.loads(sb.read(f"{STATE_DIR}/accounts.json"))
    assert state == {"users": {"42": {"user_id": 42, "system_username": ALICE}}}

    # The managed account logs in with a certificate from the served CA.
    key, cert = signed_key(sb, "alice", ALICE)
    login = sb.ssh(ALICE, key, cert)
    assert login.returncode == 0, login.stderr
    assert login.stdout.strip() == ALICE

    # A plain key is refused, also when it is written into authorized_keys, and so is the
    # key the server listed for the user.
    plain_key, plain_pub = sb.new_user_key("plain")
    sb.write(f"/home/{ALICE}/.ssh/authorized_keys", plain_pub.read_text(), mode=0o600)
    assert refused(sb.ssh(ALICE, plain_key))
    assert refused(sb.ssh(ALICE, listed_key))

    # Passwords: refused for the managed account even with one set, accepted for the local
    # account (so the refusal is the block's doing).
    sb.run(["chpasswd"], input=f"{ALICE}:{PASSWORD}\n", check=True)
    assert refused(password_login(sb, ALICE, PASSWORD))
    local = password_login(sb, "localuser", PASSWORD)
    assert local.returncode == 0 and local.stdout.strip() == "localuser", local.stderr

    # The CA is trusted for the managed group only.
    for principal in ("root", "localuser"):
        other_key, other_cert = signed_key(sb, f"cert-{principal}", principal)
        assert refused(sb.ssh(principal, other_key, other_cert)), principal

    # The next cycle empties authorized_keys again and locks the password set above.
    run = one_cycle(sb, tmp_path, "second")
    assert last_report(run)["applied_count"] == 1
    assert keys_file.read_bytes() == b""
    assert shadow_entry(sb, ALICE)[1].startswith("!")
    assert (sb.root / "systemctl.calls").read_text().splitlines() == ["reload sshd"]

    # Revocation with lock_on_revoke: locked, expired, and the certificate no longer works.
    sb.server.set_accounts([])
    run = one_cycle(sb, tmp_path, "third")
    assert last_report(run) == {"applied_count": 0, "revoked_count": 1}
    shadow = shadow_entry(sb, ALICE)
    assert shadow[1].startswith("!") and shadow[7] == "0"
    assert ALICE in group_members(sb, "quillmere")
    login = sb.ssh(ALICE, key, cert)
    assert refused(login) and "account has expired" in login.stderr, login.stderr
    assert json.loads(sb.read(f"{STATE_DIR}/accounts.json")) == {"users": {}}


def test_main_config_without_drop_in_directory(sandbox, tmp_path):
    """Hosts without sshd_config.d get the block appended to sshd_config once, and a block
    of the old form (trust line ahead of Match) is replaced."""
    sb = sandbox
    enroll_host(sb)
    sb.install_systemctl_reloader()
    sb.run(["rm", "-rf", "/etc/ssh/sshd_config.d"], check=True)
    original = sb.read("/etc/ssh/sshd_config").replace("Include /etc/ssh/sshd_config.d/*.conf", "")
    old_block = ("\n# Quillmere managed users\nTrustedUserCAKeys /etc/ssh/quillmere_user_ca.pub\n"
                 "Match Group quillmere\n    AuthorizedKeysFile none\n"
                 "    PasswordAuthentication no\n    ChallengeResponseAuthentication no\n")
    sb.write("/etc/ssh/sshd_config", original + old_block, mode=0o640)
    sb.start_sshd()
    sb.server.set_accounts([{"user_id": 7, "username": "Ünal"}])

    run = one_cycle(sb, tmp_path, "first")
    assert "sync accounts error" not in run.log()
    text = sb.read("/etc/ssh/sshd_config")
    assert text == original + "\n# Quillmere managed users\n" + BLOCK
    assert sb.path("/etc/ssh/sshd_config").stat().st_mode & 0o777 == 0o640
    assert not any(line.startswith("TrustedUserCAKeys") for line in text.splitlines())
    key, cert = signed_key(sb, "unal", "nal_7")
    login = sb.ssh("nal_7", key, cert)
    assert login.returncode == 0 and login.stdout.strip() == "nal_7", login.stderr
    other_key, other_cert = signed_key(sb, "root", "root")
    assert refused(sb.ssh("root", other_key, other_cert))

    one_cycle(sb, tmp_path, "second")
    assert sb.read("/etc/ssh/sshd_config") == text
    assert (sb.root / "systemctl.calls").read_text().splitlines() == ["reload sshd"]


def test_system_accounts_and_bad_names_are_left_alone(sandbox, tmp_path):
    sb = sandbox
    enroll_host(sb, account_policy={"username_template": "{{username}}", "lock_on_revoke": True})
    sb.install_systemctl_reloader()
    root_keys = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA root-own-key\n"
    sb.run(["mkdir", "-p", "/root/.ssh"], check=True)
    sb.write("/root/.ssh/authorized_keys", root_keys, mode=0o600)
    shadow_before = shadow_entry(sb, "root")
    daemon_before = shadow_entry(sb, "daemon")
    sb.server.set_accounts([
        {"user_id": 1, "username": "root"},
        {"user_id": 2, "username": "x", "system_username": "daemon"},
        {"user_id": 3, "username": "x", "system_username": "-o"},
        {"user_id": 4, "username": "Dora"},
    ])
    run = one_cycle(sb, tmp_path, "first")
    report = last_report(run)
    assert report["applied_count"] == 1
    assert report["accounts"] == [
        {"user_id": 1, "system_username": "root", "present": False},
        {"user_id": 2, "system_username": "daemon", "present": False},
        {"user_id": 3, "system_username": "-o", "present": False},
        {"user_id": 4, "system_username": "dora", "present": True},
    ]
    assert report["message"] == "refusing to manage system account root (user ID 0)"
    assert f"sync accounts error: {report['message']}" in run.log()
    assert sb.read("/root/.ssh/authorized_keys") == root_keys
    assert shadow_entry(sb, "root") == shadow_before
    assert shadow_entry(sb, "daemon") == daemon_before
    assert group_members(sb, "quillmere") == ["dora"]
    assert "-o" not in sb.read("/etc/passwd").split(":")

    # Revoking them later leaves them alone too.
    sb.server.set_accounts([])
    run = one_cycle(sb, tmp_path, "second")
    assert last_report(run)["revoked_count"] == 4
    assert shadow_entry(sb, "root") == shadow_before
    assert sb.read("/root/.ssh/authorized_keys") == root_keys
    assert shadow_entry(sb, "dora")[7] == "0"


CA_ROUTE = f"/agent/servers/{SERVER_ID}/ssh-ca"
REPORT_ROUTE = f"/agent/servers/{SERVER_ID}/sync-report"
UNAVAILABLE = "remote status 503 Service Unavailable"
BAD_NAME = 'invalid account name "-x": begins with "-"'


@pytest.mark.parametrize("case", ["ca-401", "sync-fails", "report-fails", "both-fail", "empty"])
def test_sync_step_error_combinations(sandbox, tmp_path, case):
    sb = sandbox
    enroll_host(sb)
    sb.install_systemctl_reloader()
    good = {"user_id": 5, "username": "Eve"}
    bad = {"user_id": 6, "username": "x", "system_username": "-x"}
    sb.server.set_accounts({"sync-fails": [good, bad], "both-fail": [bad], "empty": []}
                           .get(case, [good]))
    if case == "ca-401":
        sb.server.script(CA_ROUTE, {"status": 401, "reason": "Unauthorized"})
    if case in ("report-fails", "both-fail"):
        sb.server.script(REPORT_ROUTE, {"status": 503, "reason": "Service Unavailable"})

    run = AgentRun(sb, tmp_path / "agent.log")
    # The log shipping step begins once the account step has ended and logged its outcome.
    wait_for(lambda: run._check_alive() and run.requests("/log-config"), 60,
             f"the log shipping step:\n{run.log()}")
    assert run.stop() == 0, run.log()
    log = run.log()
    reports = run.requests("/sync-report")

    if case == "ca-401":
        assert "sync accounts error: remote status 401 Unauthorized" in log
        assert run.requests("/accounts") == [] and reports == []
        assert not sb.path(CA_FILE).exists()
        assert group_members(sb, "quillmere") is None
        assert not sb.path(f"{STATE_DIR}/accounts.json").exists()
        return
    body = reports[0].json()
    if case == "empty":
        assert body == {"applied_count": 0, "revoked_count": 0}
        assert "sync accounts error" not in log
    elif case == "sync-fails":
        assert body["message"] == BAD_NAME
        assert body["applied_count"] == 1
        assert f"sync accounts error: {BAD_NAME}" in log
    elif case == "report-fails":
        assert "message" not in body
        assert f"sync accounts error: {UNAVAILABLE}" in log
    else:
        assert body["message"] == BAD_NAME
        assert (f"sync accounts error: sync report failed: {UNAVAILABLE} "
                f"(sync error: {BAD_NAME})") in log
