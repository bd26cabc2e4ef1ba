"""Converged accounts on a real host: the agent reads passwd, group and shadow before it runs a
tool, and runs only the tools whose change is not yet in place. Every tool it may run is a
wrapper first on PATH that records its command line and execs the real one, so the end state
is the real tools' own and the record shows what ran."""

from __future__ import annotations

import json
import shutil

from agent_session import STATE_DIR
from test_accounts import group_members, one_cycle, shadow_entry
from test_enroll import enroll_host

TOOLS = ("id", "useradd", "usermod", "chage", "groupadd")
HOST_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
SHELL = "/bin/bash"
NEW = ["conv_new1", "conv_new2", "conv_new3"]
DRIFTED = "conv_drifted"  # exists before the first cycle, with every setting off
LISTED = NEW + [DRIFTED]


def listed(names):
    return [{"user_id": 500 + LISTED.index(n), "username": n, "email": "",
             "system_username": n, "keys": []} for n in names]


class ToolRecord:
    def __init__(self, sb):
        self.sb, self.path, self.seen = sb, sb.root / "tool.calls", 0
        for tool in TOOLS:
            real = shutil.which(tool, path=HOST_PATH)
            sb.put_on_path(tool, f"#!/bin/sh\nprintf '%s\\n' \"{tool} $*\" >> {self.path}\n"
                                 f"exec {real} \"$@\"\n")

    def since_last(self):
        calls = self.path.read_text().splitlines() if self.path.exists() else []
        new, self.seen = calls[self.seen:], len(calls)
        return new


def real(sb, *args):
    sb.run([shutil.which(args[0], path=HOST_PATH), *args[1:]], check=True)


def passwd_shell(sb, name):
    return next(line.split(":")[6] for line in sb.read("/etc/passwd").splitlines()
                if line.split(":")[0] == name)


def assert_certificate_only(sb, names):
    """What the full sequence of tools leaves behind for each listed account."""
    members = group_members(sb, "quillmere")
    for name in names:
        shadow = shadow_entry(sb, name)
        assert passwd_shell(sb, name) == SHELL, name
        assert name in members, name
        assert shadow[1].startswith("!") and shadow[7] == "", (name, shadow)
        assert sb.path(f"/home/{name}/.ssh/authorized_keys").read_bytes() == b"", name


def state_inode(sb):
    return sb.path(f"{STATE_DIR}/accounts.json").stat().st_ino


def test_tools_run_only_for_changes_the_files_show_are_due(sandbox, tmp_path):
    sb = sandbox
    enroll_host(sb, account_policy={"default_shell": SHELL, "lock_on_revoke": True})
    sb.install_systemctl_reloader()
    record = ToolRecord(sb)
    # An account of the list that exists already: another shell, a password, an expiry date,
    # outside the managed group.
    real(sb, "useradd", "-m", "-s", "/bin/sh", DRIFTED)
    sb.run(["chpasswd"], input=f"{DRIFTED}:Correct-Horse-42\n", check=True)
    real(sb, "chage", "-E", "2030-01-01", DRIFTED)
    sb.server.set_accounts(listed(LISTED))

    # First cycle: an unknown name gets every tool as always, id included; the existing
    # account gets the tools of its changes, in the same order, and no id.
    run = one_cycle(sb, tmp_path, "converging")
    assert "sync accounts error" not in run.log()
    calls = record.since_last()
    assert calls[0] == "groupadd quillmere"
    for name in NEW:
        mine = [c for c in calls if c.split()[-1] == name]
        assert mine == [f"id -u {name}", f"useradd -U -G quillmere -M -s {SHELL} {name}",
                        f"usermod -a -G quillmere {name}", f"usermod -L {name}",
                        f"usermod -s {SHELL} {name}", f"chage -E -1 {name}"], calls
    assert [c for c in calls if c.split()[-1] == DRIFTED] == [
        f"usermod -a -G quillmere {DRIFTED}", f"usermod -L {DRIFTED}",
        f"usermod -s {SHELL} {DRIFTED}", f"chage -E -1 {DRIFTED}"]
    assert len(calls) == 1 + 6 * len(NEW) + 4
    assert_certificate_only(sb, LISTED)
    inode = state_inode(sb)

    # Converged: no tool at all, no reload, and the state file stays the same file.
    run = one_cycle(sb, tmp_path, "converged")
    assert record.since_last() == []
    assert (sb.root / "systemctl.calls").read_text().splitlines() == ["reload sshd"]
    assert run.requests("/sync-report")[-1].json()["applied_count"] == len(LISTED)
    assert state_inode(sb) == inode
    assert_certificate_only(sb, LISTED)

    # One shell and one expiry changed on the host: the two tools that undo them, nothing else.
    real(sb, "usermod", "-s", "/bin/sh", NEW[1])
    real(sb, "chage", "-E", "2031-01-01", DRIFTED)
    one_cycle(sb, tmp_path, "drifted")
    assert record.since_last() == [f"usermod -s {SHELL} {NEW[1]}", f"chage -E -1 {DRIFTED}"]
    assert_certificate_only(sb, LISTED)

    # A revocation with lock_on_revoke: the password is locked already, so only the expiry;
    # once disabled, the revoked account costs no tool either.
    sb.server.set_accounts(listed(LISTED[1:]))
    run = one_cycle(sb, tmp_path, "revoked")
    assert run.requests("/sync-report")[-1].json()["revoked_count"] == 1
    assert record.since_last() == [f"chage -E 0 {NEW[0]}"]
    shadow = shadow_entry(sb, NEW[0])
    assert shadow[1].startswith("!") and shadow[7] == "0"
    one_cycle(sb, tmp_path, "quiet")
    assert record.since_last() == []
    assert json.loads(sb.read(f"{STATE_DIR}/accounts.json"))["users"].keys() == {
        str(500 + LISTED.index(n)) for n in LISTED[1:]}


def test_an_unreadable_shadow_runs_every_tool_as_before(sandbox, tmp_path):
    """Without the shadow file the lock and the expiry are in doubt: every tool runs, id
    included, exactly as when the agent read no file at all."""
    sb = sandbox
    enroll_host(sb, account_policy={"default_shell": SHELL, "lock_on_revoke": True})
    sb.install_systemctl_reloader()
    record = ToolRecord(sb)
    sb.server.set_accounts(listed(NEW[:1]))
    one_cycle(sb, tmp_path, "first")
    record.since_last()
    shadow = sb.path("/etc/shadow")
    kept = shadow.read_bytes()
    shadow.unlink()
    try:
        one_cycle(sb, tmp_path, "without-shadow")
    finally:
        sb.write("/etc/shadow", kept, mode=0o640)
    name = NEW[0]
    calls = record.since_last()
    # usermod -L fails without a shadow file; the account's steps stop there, as they did.
    assert calls[:3] == [f"id -u {name}", f"usermod -a -G quillmere {name}",
                         f"usermod -L {name}"], calls
