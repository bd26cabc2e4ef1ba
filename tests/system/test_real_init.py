"""The package under a real init: the .deb built by cpack installed on a machine whose PID 1
is the host's own systemd, with a real journald (real_init.py). What an operator meets
first, seen through systemctl and journalctl: the start and the first heartbeat, the
restarts of a first boot that met an outage, the priorities in the journal, SIGHUP, reload,
SIGTERM and a command-line error under the unit, and what a purge leaves."""

import json
import os
import pathlib
import re
import time

import pytest

from real_init import AGENT_UNIT, STATUS_FILE, Machine, build_deb, machine_skip_reason

BUILD = pathlib.Path(os.environ["QUILLMERE_BUILD_DIR"])
START_LINE = re.compile(r"^quillmere-agent started: server_id=\d+ interval=5s$")
TRYING_FILES = "default journald yielded no events; trying file monitors"
TOKEN_LEFT = ("enrollment token provided but bootstrap is already complete; skipping "
              "enrollment (use -f/--force-enroll to rotate identity)")
HANGUP_LINE = ("SIGHUP ignored: the configuration is read once at start; restart the "
               "service to apply changes")
# The lines of a first cycle that changed something on a fresh host: the user CA trusted,
# sshd told so.
CHANGE_LINES = (re.compile(r"^user CA key installed: ssh-ed25519 SHA256:\S+$"),
                re.compile(r"^sshd configuration updated \(/etc/ssh/sshd_config\.d/"
                           r"quillmere\.conf\); sshd reloaded with systemctl reload sshd$"))

pytestmark = pytest.mark.skipif(machine_skip_reason() is not None,
                                reason=str(machine_skip_reason()))


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    return build_deb(BUILD, tmp_path_factory.mktemp("cpack"))


@pytest.fixture
def machine(tmp_path, deb):
    with Machine(tmp_path / "machine") as m:
        m.install_agent(deb)
        yield m


def configure(m, interval=5):
    """The configuration an operator writes before the first start: the server and a short
    interval, so that idle cycles come quickly."""
    m.write("/etc/quillmere/agent.json",
            json.dumps({"server_url": m.server_url, "sync_interval_seconds": interval}),
            mode=0o600)


def agent_entries(m, *args):
    """The agent's own journal entries of its unit (the tools it runs log under their own
    names), as JSON records."""
    out = m.journal("-u", AGENT_UNIT, "-o", "json", "SYSLOG_IDENTIFIER=quillmere-agent", *args)
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def messages(entries, max_priority=7):
    return [e["MESSAGE"] for e in entries if int(e["PRIORITY"]) <= max_priority]


def test_start_to_first_heartbeat_and_a_quiet_journal_on_an_idle_host(machine):
    """From `systemctl enable --now` to the first heartbeat; then, over idle cycles, the
    journal at info and above holds the start line and the first cycle's changes, each
    once, while the line every quiet cycle repeats is at debug."""
    m = machine
    configure(m)
    m.enroll()
    took = m.start_agent()
    print(f"systemctl enable --now to the first heartbeat: {took * 1000:.0f} ms")
    assert m.wait_state(AGENT_UNIT, "active/running") == "active/running"
    m.wait_for(lambda: messages(agent_entries(m)).count(TRYING_FILES) >= 3, 40,
               "three idle cycles")

    entries = agent_entries(m)
    start = [e for e in entries if START_LINE.match(e["MESSAGE"])]
    assert len(start) == 1 and start[0]["PRIORITY"] == "6", entries
    loud = messages(entries, max_priority=6)
    assert loud[0] == start[0]["MESSAGE"], loud
    for line in loud[1:]:
        assert any(p.match(line) for p in CHANGE_LINES), (line, loud)
    assert len(loud) == len(set(loud)) == 1 + len(CHANGE_LINES), loud
    # The repeated line is there, at debug, in every idle cycle.
    quiet = [e for e in entries if e["MESSAGE"] == TRYING_FILES]
    assert {e["PRIORITY"] for e in quiet} == {"7"}, entries
    assert m.journal("-u", AGENT_UNIT, "-p", "warning") == ""


def test_a_token_left_after_enrollment_warns_at_each_start_until_emptied(machine):
    """The walk-through's steps 2 and 4: with the token still in the environment file a
    restart logs the one warning, and once it is emptied a restart logs none."""
    m = machine
    configure(m)
    m.enroll()
    m.start_agent()

    def restart(starts):
        m.systemctl("restart", AGENT_UNIT)
        m.wait_for(lambda: len([x for x in messages(agent_entries(m))
                                if START_LINE.match(x)]) == starts, 30, f"start {starts}")
        return m.journal("-u", AGENT_UNIT, "-p", "warning", "-o", "cat").splitlines()

    assert restart(2) == [TOKEN_LEFT]
    assert [e["PRIORITY"] for e in agent_entries(m) if e["MESSAGE"] == TOKEN_LEFT] == ["4"]
    m.enroll(token="")
    assert restart(3) == [TOKEN_LEFT]  # the one of the second start, nothing new
    assert len(m.server.requests("/agent/enroll")) == 1


def test_first_boot_outage_restarts_until_the_server_is_back(machine):
    """A first start while the server is down fails with a bootstrap error at err; the
    unit waits in auto-restart and starts it again and again, and once the server answers
    a start enrolls and the agent runs, with no operator action."""
    m = machine
    m.enroll()
    m.server_down()
    m.systemctl("enable", "--now", AGENT_UNIT)
    m.wait_for(lambda: int(m.show(AGENT_UNIT, "NRestarts")) >= 2, 30, "two restarts")
    m.wait_state(AGENT_UNIT, "activating/auto-restart")
    assert m.show(AGENT_UNIT, "Result") == "exit-code"
    assert m.show(AGENT_UNIT, "ExecMainStatus") == "1"

    failed = agent_entries(m)
    errors = [e for e in failed if e["MESSAGE"].startswith("bootstrap error: ")]
    assert len(errors) >= 2, failed
    for e in errors:
        assert e["PRIORITY"] == "3", e
        assert re.fullmatch(r"bootstrap error: enroll request: POST /api/v1/agent/enroll: Failed to "
                            r"connect to .*Couldn't connect to server", e["MESSAGE"]), e
    warned = m.journal("-u", AGENT_UNIT, "-p", "warning", "-o", "cat",
                       "SYSLOG_IDENTIFIER=quillmere-agent").splitlines()
    assert warned == [e["MESSAGE"] for e in failed if int(e["PRIORITY"]) <= 4], warned
    assert set(warned) == {e["MESSAGE"] for e in errors}, warned

    m.server_up()
    m.wait_for(m.server.heartbeats, 30, "the first heartbeat after the outage")
    m.wait_for(lambda: m.path(STATUS_FILE).exists(), 60, "the end of that first cycle")
    assert m.wait_state(AGENT_UNIT, "active/running") == "active/running"
    assert len(m.server.requests("/agent/enroll")) == 1
    started = [e for e in agent_entries(m)
               if e["MESSAGE"].startswith("quillmere-agent started: ")]
    assert len(started) == 1 and started[0]["PRIORITY"] == "6", started


def test_hangup_reload_and_sigterm_under_the_unit(machine):
    """SIGHUP through systemctl leaves the same process running and logs its warning;
    `systemctl reload` is refused, since the unit has no reload; SIGTERM ends the agent
    with status 0, which the unit does not restart."""
    m = machine
    configure(m)
    m.enroll()
    m.start_agent()
    pid = m.main_pid()
    assert pid > 0

    m.systemctl("kill", "-s", "HUP", AGENT_UNIT)
    m.wait_for(lambda: HANGUP_LINE in messages(agent_entries(m)), 15, "the SIGHUP line")
    assert m.main_pid() == pid and m.show(AGENT_UNIT, "SubState") == "running"
    hup = [e for e in agent_entries(m) if e["MESSAGE"] == HANGUP_LINE]
    assert len(hup) == 1 and hup[0]["PRIORITY"] == "4", hup

    res = m.systemctl("reload", AGENT_UNIT, check=False)
    assert res.returncode != 0
    assert "Job type reload is not applicable" in res.stderr, res.stderr
    assert m.main_pid() == pid

    m.systemctl("kill", "-s", "TERM", AGENT_UNIT)
    m.wait_state(AGENT_UNIT, "inactive/dead")
    assert m.show(AGENT_UNIT, "Result") == "success"
    assert m.show(AGENT_UNIT, "ExecMainStatus") == "0"
    assert m.show(AGENT_UNIT, "NRestarts") == "0"
    assert "shutdown requested" in messages(agent_entries(m), max_priority=6)
    time.sleep(3)  # three times RestartSec: a restart would have come
    assert m.show(AGENT_UNIT, "ActiveState") == "inactive"


def test_a_command_line_error_is_not_restarted(machine):
    """Exit status 2 (a command-line error) leaves the unit failed, with the agent's error
    and its option list in the unit's journal."""
    m = machine
    m.enroll()
    m.write(f"/etc/systemd/system/{AGENT_UNIT}.d/flag.conf",
            "[Service]\nExecStart=\nExecStart=/usr/sbin/quillmere-agent -no-such-flag\n")
    m.systemctl("daemon-reload")
    m.systemctl("start", "--no-block", AGENT_UNIT)
    m.wait_state(AGENT_UNIT, "failed")
    assert m.show(AGENT_UNIT, "ExecMainStatus") == "2"
    assert m.show(AGENT_UNIT, "Result") == "exit-code"
    time.sleep(3)  # three times RestartSec
    assert m.show(AGENT_UNIT, "ActiveState") == "failed"
    assert m.show(AGENT_UNIT, "NRestarts") == "0"
    assert not m.server.requests(), "the agent reached the server"
    said = messages(agent_entries(m))
    assert said[:2] == ["option provided but not defined: -no-such-flag",
                        "Usage: quillmere-agent [options]"], said


def test_purge_leaves_what_the_readme_says(machine):
    """`apt-get purge` of a running, enrolled agent stops it and removes the package's files,
    the state directory, the configuration, the environment file and the enablement; the
    sshd trust and the group it made for the managed users stay."""
    m = machine
    configure(m)
    m.enroll()
    m.start_agent()
    host_pid = m.agent_pid()
    assert host_pid is not None
    res = m.run(["apt-get", "purge", "-y", "quillmere-agent"], timeout=300,
                env={"DEBIAN_FRONTEND": "noninteractive"})
    assert res.returncode == 0, res.stdout + res.stderr
    assert not os.path.exists(f"/proc/{host_pid}"), "the agent outlived its package"
    assert m.show(AGENT_UNIT, "LoadState") == "not-found"
    gone = ("/usr/sbin/quillmere-agent", "/lib/systemd/system/quillmere-agent.service",
            "/usr/share/doc/quillmere-agent", "/usr/share/man/man8/quillmere-agent.8.gz",
            "/var/lib/quillmere-agent", "/etc/quillmere/agent.json",
            "/etc/default/quillmere-agent",
            "/etc/systemd/system/multi-user.target.wants/quillmere-agent.service",
            "/etc/systemd/system/quillmere-agent.service")
    left = [p for p in gone if os.path.lexists(m.path(p))]
    assert left == [], left
    stays = ("/etc/ssh/sshd_config.d/quillmere.conf", "/etc/ssh/quillmere_user_ca.pub")
    assert [p for p in stays if not m.path(p).exists()] == []
    assert m.run(["getent", "group", "quillmere"]).returncode == 0
