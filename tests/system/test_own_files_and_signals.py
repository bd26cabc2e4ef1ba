"""What a planted symbolic link or an everyday signal can do to the agent: nothing.

Someone with a way into the state directory (or into /etc/ssh) replaces one of the agent's
own files by a link to another file; the agent must replace the link, never write through
it. A state or spool directory that is itself a link is refused. SIGPIPE (standard error on
a pipe whose reader went away) and SIGHUP (an operator's habit, a closed terminal) must not
end a root daemon that systemd would then not restart.

Every link points into PLANTED, a directory outside the state directory; the targets'
bytes and times are compared before and after the agent ran."""

from __future__ import annotations

import json
import os
import signal
import time

import pytest

from agent_session import CONFIG_PATH, STATE_DIR, AgentRun, demo_config, find_child, wait_for
from test_enroll import SERVER_ID, enroll_host

pytestmark = pytest.mark.skipif(not os.environ.get("QUILLMERE_AGENT_BIN"),
                                reason="QUILLMERE_AGENT_BIN is not set")

PLANTED = "/etc/planted"
CA_KEY_FILE = "/etc/ssh/quillmere_user_ca.pub"
DROP_IN = "/etc/ssh/sshd_config.d/quillmere.conf"
AUTH_LOG = "/var/log/auth.log"
SOURCES = [{"source_id": "auth", "kind": "file", "file_path": AUTH_LOG, "parser": "syslog"}]
HUP_LINE = ("SIGHUP ignored: the configuration is read once at start; restart the service to "
            "apply changes")


def plant(sb, own, content=None, directory=False):
    """Replaces the agent's file or directory `own` by a link into PLANTED: to a file
    holding `content`, to an empty directory, or (neither) dangling. Returns the target's
    path inside the sandbox."""
    target = f"{PLANTED}/{own.strip('/').replace('/', '_')}"
    os.makedirs(sb.path(PLANTED), exist_ok=True)
    if content is not None:
        sb.write(target, content, mode=0o644)
    elif directory:
        os.makedirs(sb.path(target))
    link = sb.path(own)
    if link.is_dir() and not link.is_symlink():
        link.rmdir()
    elif link.exists() or link.is_symlink():
        link.unlink()
    os.symlink(target, link)
    return target


def planted_files(sb):
    """Name -> (bytes, mtime) of everything below PLANTED: what the links lead to."""
    out = {}
    root = sb.path(PLANTED)
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            rel = os.path.relpath(p, root)
            out[rel] = (None if os.path.isdir(p) else open(p, "rb").read(), st.st_mtime_ns)
    return out


def write_auth_lines(sb, n, start=0):
    stamp = time.strftime("%b %d %H:%M:%S")
    with open(sb.path(AUTH_LOG), "a") as f:
        for i in range(start, start + n):
            f.write(f"{stamp} web sshd[{500 + i}]: Failed password for root from 198.51.100.7 "
                    f"port {40000 + i} ssh2\n")


def regular(sb, own):
    p = sb.path(own)
    return p.exists() and not p.is_symlink() and p.is_file()


def enrolled_with_logs(sb, interval=300):
    enroll_host(sb, sync_interval_seconds=interval)
    sb.install_systemctl_reloader()
    sb.server.set_log_config(SOURCES)
    sb.write(AUTH_LOG, "", mode=0o640)


def test_links_at_the_agents_own_files_are_replaced_never_written_through(sandbox, tmp_path):
    sb = sandbox
    enrolled_with_logs(sb)
    write_auth_lines(sb, 3)
    # Contents the agent accepts as they are, so that it goes on to write each file.
    planted = {
        f"{STATE_DIR}/accounts.json": '{"users": {}}',
        f"{STATE_DIR}/log.state.json": "{}",
        f"{STATE_DIR}/log.sources.sha256": "0" * 64 + "\n",
        CA_KEY_FILE: "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPlanted planted\n",
        DROP_IN: "# planted\n",
    }
    for own, content in planted.items():
        plant(sb, own, content)
    before = planted_files(sb)

    run = AgentRun(sb, tmp_path / "agent.log")
    run.wait_cycles(1)
    wait_for(lambda: run.check_alive() and run.requests("/logs"), 30, "the log batch")
    run.wait_quiet()
    assert run.stop() == 0, run.log()

    assert planted_files(sb) == before
    for own in planted:
        assert regular(sb, own), f"{own} is still a link or missing"
    assert sb.read(f"{STATE_DIR}/log.state.json").startswith('{"auth":')
    assert "users" in json.loads(sb.read(f"{STATE_DIR}/accounts.json"))
    assert sb.read(CA_KEY_FILE).startswith(sb.server.user_ca_public_key.strip())
    assert sb.read(DROP_IN).startswith("Match Group quillmere\n")
    assert " error: " not in run.log(), run.log()


def test_enrollment_replaces_dangling_identity_links(sandbox, tmp_path):
    sb = sandbox
    sb.write_config(demo_config(sb.server.url, 300))
    sb.install_systemctl_reloader()
    targets = [plant(sb, f"{STATE_DIR}/{name}") for name in ("agent.crt", "ca.crt")]

    run = AgentRun(sb, tmp_path / "agent.log")
    run.wait_log("quillmere-agent started:")
    assert run.stop() == 0, run.log()

    assert len(sb.server.requests("/agent/enroll")) == 1
    for target in targets:
        assert not os.path.lexists(sb.path(target)), f"{target} was created through the link"
    for name in ("agent.crt", "ca.crt"):
        own = f"{STATE_DIR}/{name}"
        assert regular(sb, own)
        assert sb.path(own).stat().st_mode & 0o777 == 0o600
        assert sb.read(own).startswith("-----BEGIN CERTIFICATE-----")


@pytest.mark.parametrize("linked", ["state_dir", "spool", "agent.lock"])
def test_a_linked_state_directory_spool_or_lock_is_refused_at_start(sandbox, tmp_path, linked):
    sb = sandbox
    enroll_host(sb)
    if linked == "state_dir":
        # A state directory elsewhere, reached through a link: the identity sits there too.
        os.makedirs(sb.path(PLANTED), exist_ok=True)
        os.symlink(STATE_DIR, sb.path("/var/lib/quillmere-linked"))
        cfg = json.loads(sb.read(CONFIG_PATH))
        cfg["state_dir"] = "/var/lib/quillmere-linked"
        sb.write_config(cfg)
        refused = "/var/lib/quillmere-linked"
    elif linked == "spool":
        plant(sb, f"{STATE_DIR}/spool", directory=True)
        refused = f"{STATE_DIR}/spool"
    else:
        os.makedirs(sb.path(f"{STATE_DIR}/spool"), mode=0o700)  # as a run before left it
        plant(sb, f"{STATE_DIR}/agent.lock", "")
        refused = f"{STATE_DIR}/agent.lock"
    before = planted_files(sb)
    state_before = sorted(p.name for p in sb.path(STATE_DIR).iterdir())

    result = sb.agent("-config", CONFIG_PATH, env={"QUILLMERE_ENROLL_TOKEN": ""}, timeout=30)

    assert result.returncode == 1, result.stderr
    (line,) = result.stderr.splitlines()
    assert line.split(" ", 2)[2] == f"state dir error: open {refused}: is a symbolic link, refused"
    assert planted_files(sb) == before
    assert sorted(p.name for p in sb.path(STATE_DIR).iterdir()) == state_before
    assert sb.server.requests() == []


@pytest.mark.parametrize("linked, status", [("spool", 503), ("spool/rejected", 400)])
def test_a_spool_linked_while_running_is_refused_every_cycle(sandbox, tmp_path, linked, status):
    sb = sandbox
    enrolled_with_logs(sb, interval=5)
    run = AgentRun(sb, tmp_path / "agent.log")
    run.wait_cycles(1)
    run.wait_quiet()

    plant(sb, f"{STATE_DIR}/{linked}", directory=True)
    before = planted_files(sb)
    # The batch that follows cannot be delivered: it would go to the spool (503) or be set
    # aside as refused (400).
    sb.server.script(f"/agent/servers/{SERVER_ID}/logs",
                     *[{"status": status} for _ in range(100)])
    write_auth_lines(sb, 2)
    refused = f"{STATE_DIR}/{linked}: is a symbolic link, refused"
    run.wait_log(refused, count=2, timeout=40)
    run.wait_cycles(run.cycles_done() + 1)
    run.wait_quiet()  # the account sync runs on, its report answered
    assert run.stop() == 0, run.log()

    assert planted_files(sb) == before
    assert sb.path(f"{STATE_DIR}/{linked}").is_symlink()
    assert "sync accounts error" not in run.log(), run.log()


def test_sigpipe_from_a_standard_error_without_reader_does_not_end_the_agent(sandbox,
                                                                             tmp_path):
    sb = sandbox
    enroll_host(sb, sync_interval_seconds=5)
    sb.install_systemctl_reloader()
    # Every log line the agent writes from the start on meets a pipe without a reader.
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = sb.spawn_agent("-config", CONFIG_PATH, env={"QUILLMERE_ENROLL_TOKEN": ""},
                              stdout=write_end, stderr=write_end)
    finally:
        os.close(write_end)
    pid = find_child(proc, sb.agent_bin)
    assert pid > 0, "the agent ended before it could be found"
    # A heartbeat refused each cycle makes each cycle log a line.
    sb.server.script(f"/agent/servers/{SERVER_ID}/heartbeat",
                     *[{"status": 500} for _ in range(100)])
    wait_for(lambda: proc.poll() is None and len(sb.server.requests("/sync-report")) >= 3, 40,
             lambda: f"three cycles (agent ended with {proc.poll()})")
    os.kill(pid, signal.SIGTERM)
    assert proc.wait(timeout=30) == 0


def test_sighup_is_logged_and_ignored_while_waiting_and_during_a_cycle(sandbox, tmp_path):
    sb = sandbox
    enroll_host(sb, sync_interval_seconds=5)
    sb.install_systemctl_reloader()
    run = AgentRun(sb, tmp_path / "agent.log", env={"QUILLMERE_ENROLL_TOKEN": ""})
    run.wait_cycles(1)
    run.wait_quiet()

    os.kill(run.pid, signal.SIGHUP)  # waiting for the next tick
    run.wait_log(HUP_LINE, count=1, timeout=10)
    # The next heartbeat is held for two seconds: the signal arrives during a transfer.
    sb.server.script(f"/agent/servers/{SERVER_ID}/heartbeat", {"delay": 2})
    wait_for(lambda: run.check_alive() and len(run.requests("/heartbeat")) >= 2, 30,
             "the held heartbeat")
    os.kill(run.pid, signal.SIGHUP)
    run.wait_log(HUP_LINE, count=2, timeout=20)
    run.wait_cycles(run.cycles_done() + 1)
    run.wait_quiet()
    assert run.stop() == 0, run.log()

    log = run.log()
    assert log.count(HUP_LINE) == 2, log
    assert " error: " not in log, log
    assert log.rstrip().endswith("shutdown requested")


def test_sighup_before_the_run_context_keeps_its_default(sandbox, tmp_path):
    sb = sandbox
    sb.write_config(demo_config(sb.server.url, 300))
    # Enrollment (start-up step 7) waits for a slow answer; SIGHUP then still ends the agent.
    sb.server.script("/agent/enroll", {"delay": 5})
    run = AgentRun(sb, tmp_path / "agent.log")
    wait_for(lambda: run.check_alive() and sb.server.requests("/agent/enroll"), 30,
             "the enrollment request")
    os.kill(run.pid, signal.SIGHUP)
    assert run.wait_exit(timeout=30) == -signal.SIGHUP
    assert HUP_LINE not in run.log()
