"""scripts/demo, the README's first command, as a user runs it (with the binary under test,
so the test does not build a second tree): it must pass its own checks, stay inside its
sandbox and leave nothing running."""

import os
import pathlib
import re
import subprocess

import pytest

from agent_session import process_gone

SOURCE = pathlib.Path(os.environ["QUILLMERE_SOURCE_DIR"])
AGENT = os.environ["QUILLMERE_AGENT_BIN"]

HOST_FILES = ["/etc/passwd", "/etc/group", "/etc/shadow", "/etc/ssh/sshd_config"]
HOST_PATHS = ["/etc/ssh/sshd_config.d/quillmere.conf", "/etc/ssh/quillmere_user_ca.pub",
              "/etc/quillmere/agent.json", "/home/alice_42", "/var/lib/quillmere-agent"]


def snapshot():
    contents = {}
    for path in HOST_FILES:
        with open(path, "rb") as f:
            contents[path] = f.read()
    return contents, {p: os.path.lexists(p) for p in HOST_PATHS}


@pytest.mark.skipif(os.geteuid() != 0, reason="the demo needs root")
def test_demo_passes_and_leaves_the_host_as_it_was():
    before = snapshot()
    res = subprocess.run([str(SOURCE / "scripts/demo"), "--agent", AGENT],
                         capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stdout + res.stderr
    summary = res.stdout
    for section in ("What the server received", "What changed on the sandboxed host",
                    "Certificate login", "== PASSED"):
        assert section in summary, summary
    assert "FAIL" not in summary, summary
    # Who can log in since when: the first cycle's changes, each on a line of its own.
    changes = summary.split("== Who can log in here")[1].split("\n== ")[0]
    for line in ("user CA key installed: ssh-", "sshd configuration updated (",
                 "account alice_42 created for user 42"):
        assert line in changes, summary

    assert snapshot() == before
    m = re.search(r"PID namespace init (\d+), agent (\d+) .*; work directory (\S+) ", summary)
    assert m, summary
    for pid in m.groups()[:2]:
        assert process_gone(pid), f"process {pid} outlived the demo"
    # Its own work directory, not every demo's: another demo may run beside this one.
    workdir = m.group(3)
    assert os.path.basename(workdir).startswith("quillmere-demo-"), summary
    assert not os.path.lexists(workdir), f"{workdir} outlived the demo"


def test_demo_refuses_an_unknown_argument():
    res = subprocess.run([str(SOURCE / "scripts/demo"), "--bogus"], capture_output=True,
                         text=True, timeout=30)
    assert res.returncode == 2 and "usage" in res.stderr


@pytest.mark.parametrize("kind, says", [
    ("missing", "no such file"),
    ("directory", "not an executable file"),
    ("plain file", "not an executable file"),
])
def test_demo_names_an_agent_path_it_cannot_run(tmp_path, kind, says):
    path = tmp_path / "agent"
    if kind == "directory":
        path.mkdir()
    elif kind == "plain file":
        path.write_text("#!/bin/sh\n")  # a script, but without the execute bit
    res = subprocess.run([str(SOURCE / "scripts/demo"), "--agent", str(path)],
                         capture_output=True, text=True, timeout=30)
    assert res.returncode == 2, res.stdout + res.stderr
    assert res.stderr == f"scripts/demo: --agent {path}: {says}\n"
