"""Names from the server that read as another account's, or that no account tool takes as a
plain name, on a real host in the sandbox: the real account tools, the stand-in server. Each
is refused with its own line in the sync report and no tool runs for it; the users listed
beside them get their accounts as always."""

from __future__ import annotations

import json
import shutil

from agent_session import STATE_DIR
from test_accounts import group_members, last_report, one_cycle
from test_enroll import enroll_host

TOOLS = ("id", "useradd", "usermod", "chage", "groupadd")
HOST_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def record_tools(sb):
    """Every account tool first on PATH as a wrapper that appends its arguments, one per line
    after the tool's name, to a record and then runs the real tool."""
    record = sb.root / "tool.calls"
    for tool in TOOLS:
        real = shutil.which(tool, path=HOST_PATH)
        sb.put_on_path(tool, f"#!/bin/sh\n{{ echo '== {tool}'; printf '%s\\n' \"$@\"; }} "
                             f">> {record}\nexec {real} \"$@\"\n")
    return record


def named_by_tools(record):
    """Every argument any tool was given."""
    if not record.exists():
        return set()
    return {line for line in record.read_text().splitlines() if not line.startswith("== ")}


def not_portable(quoted):
    return f"refusing to manage account: name {quoted} is not a portable login name"


# The server's system_username, what the refusal cites of it.
DECEPTIVE = [
    ("root\u200b", not_portable('"root\\u200b"')),
    ("\u202etoor", not_portable('"\\u202etoor"')),
    ("\u0430dmin", not_portable('"\u0430dmin"')),
    ("a" * 5000, not_portable('"' + "a" * 256 + '... (4744 bytes cut)"')),
    ("b" * 33, not_portable('"' + "b" * 33 + '"')),
    ("-oProxyCommand=x", 'invalid account name "-oProxyCommand=x": begins with "-"'),
    ("..", 'invalid account name "..": not a name'),
]
LONGEST = "c" * 32


def test_names_that_deceive_are_refused_and_reach_no_tool(sandbox, tmp_path):
    sb = sandbox
    enroll_host(sb, account_policy={"default_shell": "/bin/bash"})
    sb.install_systemctl_reloader()
    record = record_tools(sb)
    passwd_before = sb.read("/etc/passwd")
    listed = [{"user_id": 100 + i, "username": "x", "system_username": name}
              for i, (name, _) in enumerate(DECEPTIVE)]
    listed += [{"user_id": 1, "username": "x", "system_username": LONGEST},
               {"user_id": 2, "username": "Dora"}]
    sb.server.set_accounts(listed)

    run = one_cycle(sb, tmp_path, "first")
    report = last_report(run)
    assert report["message"] == DECEPTIVE[0][1]
    assert report["applied_count"] == 2
    assert report["accounts"] == [
        *({"user_id": 100 + i, "system_username": name, "present": False}
          for i, (name, _) in enumerate(DECEPTIVE)),
        {"user_id": 1, "system_username": LONGEST, "present": True},
        {"user_id": 2, "system_username": "dora_2", "present": True},
    ]
    # The error line cites the name with what cannot be seen escaped.
    log = run.log()
    assert f"sync accounts error: {DECEPTIVE[0][1]}\n" in log
    assert "\u200b" not in log

    # No tool saw a refused name; the 32-byte name and the rendered one got their accounts.
    named = named_by_tools(record)
    assert named >= {LONGEST, "dora_2"}
    assert not named & {name for name, _ in DECEPTIVE}
    added = set(sb.read("/etc/passwd").splitlines()) - set(passwd_before.splitlines())
    assert sorted(line.split(":")[0] for line in added) == sorted([LONGEST, "dora_2"])
    assert sorted(group_members(sb, "quillmere")) == sorted([LONGEST, "dora_2"])

    # The two names that were recorded as always (refused before the portable rule looks)
    # are refused once more when they leave the list, and forgotten; the others were never
    # recorded, so nothing runs for them. The 32-byte account is revoked as any other.
    sb.server.set_accounts([listed[-1]])
    run = one_cycle(sb, tmp_path, "dora")
    assert last_report(run)["message"] == DECEPTIVE[5][1]
    state = json.loads(sb.read(f"{STATE_DIR}/accounts.json"))
    assert [entry["system_username"] for entry in state["users"].values()] == ["dora_2"]

    # Each refusal's own text: the server lists one deceptive name at a time beside Dora.
    for i, (name, message) in enumerate(DECEPTIVE[1:5], start=1):
        sb.server.set_accounts([listed[i], listed[-1]])
        run = one_cycle(sb, tmp_path, f"alone-{i}")
        report = last_report(run)
        assert report["message"] == message, name[:40]
        assert report["accounts"][0] == {"user_id": 100 + i, "system_username": name,
                                         "present": False}
        state = json.loads(sb.read(f"{STATE_DIR}/accounts.json"))
        assert name not in {entry["system_username"] for entry in state["users"].values()}
    assert not named_by_tools(record) & {name for name, _ in DECEPTIVE}
