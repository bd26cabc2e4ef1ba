"""An existing local account that the server lists by name, on a real host in the sandbox:
taken over and said so once (the default), or refused and left exactly as it was
(adopt_existing_accounts false). Real account tools, a real sshd, the stand-in server."""

from __future__ import annotations

import json

import pytest

from agent_session import STATE_DIR
from test_account_names import named_by_tools, record_tools
from test_accounts import (group_members, last_report, one_cycle, password_login, refused,
                           shadow_entry, signed_key)
from test_enroll import enroll_host

CAROL = {"user_id": 7, "username": "x", "system_username": "carol"}
DORA = {"user_id": 8, "username": "Dora"}
PASSWORD = "Carols-Own-Pass-7"
OWN_KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOwnKeyOfCarolsOwnLaptop0000000000000 carol@laptop\n"


def existing_carol(sb):
    """carol as the host's own administrator made her: a password, a key of her own, her home."""
    sb.run(["useradd", "-m", "-s", "/bin/sh", "carol"], check=True)
    sb.run(["chpasswd"], input=f"carol:{PASSWORD}\n", check=True)
    sb.run(["install", "-d", "-o", "carol", "-m", "700", "/home/carol/.ssh"], check=True)
    sb.write("/home/carol/.ssh/authorized_keys", OWN_KEY, mode=0o600)
    return int(next(line.split(":")[2] for line in sb.read("/etc/passwd").splitlines()
                    if line.split(":")[0] == "carol"))


def carol_as_she_is(sb):
    groups = sorted(line.split(":")[0] for line in sb.read("/etc/group").splitlines()
                    if "carol" in line.split(":")[3].split(","))
    passwd = next(line for line in sb.read("/etc/passwd").splitlines()
                  if line.startswith("carol:"))
    return passwd, shadow_entry(sb, "carol"), groups, sb.read("/home/carol/.ssh/authorized_keys")


def recorded_names(sb):
    state = json.loads(sb.read(f"{STATE_DIR}/accounts.json"))
    return sorted(entry["system_username"] for entry in state["users"].values())


def test_an_existing_account_is_taken_over_and_the_journal_says_so_once(sandbox, tmp_path):
    sb = sandbox
    enroll_host(sb, account_policy={"default_shell": "/bin/bash"})
    sb.install_systemctl_reloader()
    sb.start_sshd()
    uid = existing_carol(sb)
    assert password_login(sb, "carol", PASSWORD).stdout.strip() == "carol"
    sb.server.set_accounts([CAROL, DORA])

    run = one_cycle(sb, tmp_path, "first")
    line = (f"account carol taken over: existing local account (user ID {uid}); password "
            "locked, authorized_keys replaced")
    log = run.log()
    assert log.count(line) == 1, log
    assert log.count("taken over") == 1, log
    assert "account dora_8 created for user 8" in log
    assert "sync accounts error" not in log
    assert last_report(run)["accounts"][0] == {"user_id": 7, "system_username": "carol",
                                               "present": True}
    # What the line says: the password locked, her own key gone, a certificate lets her in.
    assert shadow_entry(sb, "carol")[1].startswith("!")
    assert sb.read("/home/carol/.ssh/authorized_keys") == ""
    assert "carol" in group_members(sb, "quillmere")
    assert refused(password_login(sb, "carol", PASSWORD))
    key, cert = signed_key(sb, "carol", "carol")
    assert sb.ssh("carol", key, cert).stdout.strip() == "carol"
    assert recorded_names(sb) == ["carol", "dora_8"]

    # Once: the next cycle finds her recorded.
    run = one_cycle(sb, tmp_path, "second")
    assert "taken over" not in run.log()
    assert "sync accounts error" not in run.log()


def test_without_adoption_an_existing_account_is_refused_and_left_alone(sandbox, tmp_path):
    sb = sandbox
    enroll_host(sb, account_policy={"default_shell": "/bin/bash",
                                    "adopt_existing_accounts": False})
    sb.install_systemctl_reloader()
    uid = existing_carol(sb)
    before = carol_as_she_is(sb)
    record = record_tools(sb)
    sb.server.set_accounts([CAROL, DORA])
    refusal = (f"refusing to manage account carol: existing local account (user ID {uid}) and "
               "account_policy.adopt_existing_accounts is false")

    for cycle in ("first", "second"):
        run = one_cycle(sb, tmp_path, cycle)
        report = last_report(run)
        assert report["message"] == refusal
        assert report["accounts"] == [
            {"user_id": 7, "system_username": "carol", "present": False},
            {"user_id": 8, "system_username": "dora_8", "present": True},
        ]
        assert f"sync accounts error: {refusal}\n" in run.log()
        assert "taken over" not in run.log()
        assert carol_as_she_is(sb) == before
        assert "carol" not in group_members(sb, "quillmere")
        # Not recorded: refused again every cycle, and never revoked.
        assert recorded_names(sb) == ["dora_8"]
    # No tool but a lookup ever named her.
    calls = record.read_text().split("== ")
    assert all(call.startswith("id\n") for call in calls if "\ncarol\n" in call), calls
    assert "dora_8" in named_by_tools(record)

    # When the server stops listing her, nothing is done to her either.
    sb.server.set_accounts([DORA])
    run = one_cycle(sb, tmp_path, "unlisted")
    assert "sync accounts error" not in run.log()
    assert carol_as_she_is(sb) == before


@pytest.mark.parametrize("adopt", [True, False])
def test_accounts_the_agent_made_are_managed_whatever_the_setting(sandbox, tmp_path, adopt):
    """Made by the agent in one run, then managed by a run with the setting either way."""
    sb = sandbox
    enroll_host(sb, account_policy={"default_shell": "/bin/bash"})
    sb.install_systemctl_reloader()
    sb.server.set_accounts([DORA])
    one_cycle(sb, tmp_path, "made")
    sb.run(["usermod", "-s", "/bin/sh", "dora_8"], check=True)

    enroll_host(sb, account_policy={"default_shell": "/bin/bash",
                                    "adopt_existing_accounts": adopt})
    run = one_cycle(sb, tmp_path, "again")
    assert "sync accounts error" not in run.log()
    assert "taken over" not in run.log()
    shell = next(line.split(":")[6] for line in sb.read("/etc/passwd").splitlines()
                 if line.startswith("dora_8:"))
    assert shell == "/bin/bash"
