"""Log collection and shipping as the server sees it: the real binary in a sandbox whose
journal is real journal files written by systemd-journal-remote, against the devserver.

Each agent run below is one cycle: the agent starts, runs its first cycle at once and is
stopped when that cycle's log shipping step has finished (the state file changed, or the
step's closing log line appeared), so that the stop request never cuts a send short."""

from __future__ import annotations

import json
import os
import subprocess
import time

import pytest

from agent_session import STATE_DIR, AgentRun, wait_for

SERVER_ID = "7070"
OTHER_BOOT = "0123456789abcdef0123456789abcdef"
FALLBACK_FILES = ("/var/log/auth.log", "/var/log/secure", "/var/log/syslog", "/var/log/messages")
LIBSYSTEMD = ("/usr/lib/x86_64-linux-gnu/libsystemd.so.0", "/usr/lib/x86_64-linux-gnu/libsystemd.so",
              "/lib/x86_64-linux-gnu/libsystemd.so.0")
LOGS_ROUTE = f"/agent/servers/{SERVER_ID}/logs"
STATE_FILE = f"{STATE_DIR}/log.state.json"
SPOOL = f"{STATE_DIR}/spool"


@pytest.fixture
def host(sandbox):
    """An enrolled host whose /var/log copy holds none of the four fallback files."""
    sb = sandbox
    sb.server.issue_client_cert(str(sb.path(STATE_DIR)), server_id=SERVER_ID)
    sb.write(f"{STATE_DIR}/ca.crt", sb.server.ca_cert_pem, mode=0o600)
    sb.write_config({"server_url": sb.server.url, "server_id": SERVER_ID,
                     "sync_interval_seconds": 300})
    for name in FALLBACK_FILES:
        p = sb.path(name)
        if p.exists() or p.is_symlink():
            p.unlink()
    sb.install_systemctl_reloader()
    return sb


class Runs:
    """Agent runs of one test, one cycle each."""

    def __init__(self, sb, tmp_path):
        self.sb = sb
        self.tmp_path = tmp_path
        self.count = 0

    def state(self):
        p = self.sb.path(STATE_FILE)
        return p.read_bytes() if p.exists() else None

    def cycle(self, until="shipped"):
        """One cycle. `until`: "shipped" (the state file changes), a text of the log, or a
        test of the run."""
        self.count += 1
        before = self.state()
        run = AgentRun(self.sb, self.tmp_path / f"agent-{self.count}.log")
        if callable(until):
            done = lambda: until(run)  # noqa: E731
        elif until == "shipped":
            done = lambda: self.state() != before  # noqa: E731
        else:
            done = lambda: until in run.log()  # noqa: E731
        wait_for(lambda: run._check_alive() and done(), 60,
                 f"the log shipping step ({until}); log:\n{run.log()}")
        assert run.stop() == 0, run.log()
        run.batches = [r for r in run.requests("/logs") if r.method == "POST"]
        return run


@pytest.fixture
def runs(host, tmp_path):
    return Runs(host, tmp_path)


def messages(request):
    return [e.get("raw", e.get("message")) for e in json.loads(request.body)]


def entry(message, boot=None, unit="probe.service", identifier="probe", **extra):
    e = {"MESSAGE": message, "SYSLOG_IDENTIFIER": identifier, "_PID": "77",
         "_SYSTEMD_UNIT": unit}
    if boot:
        e["_BOOT_ID"] = boot
    e.update(extra)
    return e


def state_of(sb, source_id):
    return json.loads(sb.read(STATE_FILE))[source_id]


def journal_cursors(sb):
    out = sb.run(["journalctl", "-o", "export", "--no-pager"], check=True).stdout
    return [line[len("__CURSOR="):] for line in out.splitlines() if line.startswith("__CURSOR=")]


def test_agent_binary_does_not_link_libsystemd():
    binary = os.environ.get("QUILLMERE_AGENT_BIN", "")
    if not binary:
        pytest.skip("QUILLMERE_AGENT_BIN is not set")
    dynamic = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True,
                             check=True).stdout
    assert "(NEEDED)" in dynamic
    assert "libsystemd" not in dynamic


def test_default_journal_reads_only_the_current_boot(host, runs):
    host.write_journal([entry(f"earlier boot {i}", boot=OTHER_BOOT) for i in range(3)]
                       + [entry(f"this boot {i}") for i in range(2)])
    run = runs.cycle()
    assert len(run.batches) == 1
    assert messages(run.batches[0]) == ["this boot 1", "this boot 0"]
    assert state_of(host, "default-journal")["cursor"] == journal_cursors(host)[-1]


def test_default_journal_without_current_boot_entries_is_read_once_unrestricted(host, runs):
    host.write_journal([entry(f"earlier boot {i}", boot=OTHER_BOOT) for i in range(3)])
    run = runs.cycle()
    assert [messages(b) for b in run.batches] == [["earlier boot 2", "earlier boot 1",
                                                   "earlier boot 0"]]
    assert "yielded no events" not in run.log()

    # With a cursor stored, only the running boot is read: nothing new, and the fallback
    # files (absent here) are tried.
    run = runs.cycle(until="log shipping: no events collected (default journald (current boot))")
    assert run.batches == []
    assert "default journald yielded no events; trying file monitors" in run.log()
    assert ("log shipping file fallback probe: /var/log/auth.log: missing; /var/log/secure: "
            "missing; /var/log/syslog: missing; /var/log/messages: missing") in run.log()

    host.write_journal([entry("earlier boot again", boot=OTHER_BOOT)])
    run = runs.cycle(until="log shipping: no events collected")
    assert run.batches == []


def test_service_source_by_unit_and_the_body_member_by_member(host, runs):
    host.server.set_log_config([{"source_id": "ssh", "kind": "service",
                                 "service_unit": "sshd.service"}])
    ssh_fields = {"SYSLOG_IDENTIFIER": "sshd", "_PID": "1234", "PRIORITY": "6",
                  "_HOSTNAME": "testhost", "_TRANSPORT": "syslog", "_COMM": "sshd",
                  "_EXE": "/usr/sbin/sshd", "_UID": "0", "_GID": "0"}
    host.write_journal([
        {"__REALTIME_TIMESTAMP": "1700000000123456", "_SYSTEMD_UNIT": "sshd.service",
         "MESSAGE": "Accepted publickey for alice from 192.0.2.1 port 5555 ssh2", **ssh_fields},
        entry("cron ran", unit="cron.service", identifier="CRON"),
    ])
    run = runs.cycle()
    assert len(run.batches) == 1
    body = json.loads(run.batches[0].body, object_pairs_hook=list)
    assert len(body) == 1
    cursor = journal_cursors(host)[0]
    assert body[0] == [
        ("timestamp", "2023-11-14T22:13:20.123456Z"),
        ("category", "access"),
        ("event_type", "ssh.login.success"),
        ("source_kind", "service"),
        ("source_name", "sshd.service"),
        ("unit", "sshd.service"),
        ("priority", "6"),
        ("hostname", "testhost"),
        ("username", "alice"),
        ("source_ip", "192.0.2.1"),
        ("message", "sshd[1234]: Accepted publickey for alice from 192.0.2.1 port 5555 ssh2"),
        ("raw", "Accepted publickey for alice from 192.0.2.1 port 5555 ssh2"),
        ("fields", [("boot_id", host.boot_id), ("comm", "sshd"), ("exe", "/usr/sbin/sshd"),
                    ("gid", "0"), ("journal_cursor", cursor), ("pid", "1234"),
                    ("transport", "syslog"), ("uid", "0")]),
    ]
    assert run.batches[0].header("Content-Type") == "application/json"
    assert state_of(host, "ssh")["cursor"] == cursor

    # A second run resumes at the cursor: nothing is sent again.
    run = runs.cycle(until="log shipping: no events collected (configured sources)")
    assert run.batches == []

    host.write_journal([entry(f"Failed password for bob from 198.51.100.{i} port 22 ssh2",
                              unit="sshd.service", identifier="sshd") for i in range(2)])
    run = runs.cycle()
    assert [messages(b) for b in run.batches] == [[
        "Failed password for bob from 198.51.100.1 port 22 ssh2",
        "Failed password for bob from 198.51.100.0 port 22 ssh2"]]
    assert [e["event_type"] for e in json.loads(run.batches[0].body)] == ["ssh.login.fail"] * 2


def test_new_entries_beyond_the_limit_are_all_delivered_oldest_batch_first(host, runs):
    host.write_journal([entry("first")])
    assert [messages(b) for b in runs.cycle().batches] == [["first"]]

    host.write_journal([entry(f"seq={i}") for i in range(700)])
    run = runs.cycle(until=lambda r: sum(len(messages(b)) for b in r.requests("/logs")) >= 700)
    assert [messages(b) for b in run.batches] == [
        [f"seq={i}" for i in range(499, -1, -1)], [f"seq={i}" for i in range(699, 499, -1)]]
    assert state_of(host, "default-journal")["cursor"] == journal_cursors(host)[-1]

    # Nothing is left to deliver.
    assert runs.cycle(until="log shipping: no events collected").batches == []


def test_without_libsystemd_the_four_log_files_are_read(host, runs):
    for lib in LIBSYSTEMD:
        if host.path(lib).exists():
            host.run(["mount", "--bind", "/dev/null", lib], check=True)
    host.write_journal([entry("not readable without the library")])
    host.write("/var/log/auth.log",
               "Jan  2 03:04:05 web1 sshd[9]: Failed password for bob from 198.51.100.7\n"
               "Jan  2 03:04:06 web1 sudo[10]: alice : TTY=pts/0 ; COMMAND=/bin/true\n")
    host.write("/var/log/syslog", "Jan  2 03:04:07 web1 cron[11]: job done\n")
    run = runs.cycle()
    assert ("default journald collection failed; falling back to file monitors: unable to "
            "open a handle to the library") in run.log()
    assert len(run.batches) == 1
    events = json.loads(run.batches[0].body)
    assert [(e["source_name"], e["category"], e["fields"]["file_path"]) for e in events] == [
        ("/var/log/auth.log", "auth", "/var/log/auth.log"),
        ("/var/log/auth.log", "auth", "/var/log/auth.log"),
        ("/var/log/syslog", "system", "/var/log/syslog"),
    ]
    assert [e["raw"][16:] for e in events] == [
        "web1 sudo[10]: alice : TTY=pts/0 ; COMMAND=/bin/true",
        "web1 sshd[9]: Failed password for bob from 198.51.100.7",
        "web1 cron[11]: job done",
    ]


def spool_files(sb, sub=""):
    d = sb.path(SPOOL + sub)
    return sorted(p for p in d.iterdir() if p.is_file()) if d.is_dir() else []


def test_batch_refused_with_503_is_spooled_and_sent_first_next_cycle(host, runs):
    host.write_journal([entry(f"spooled {i}") for i in range(2)])
    host.server.script(LOGS_ROUTE, *[{"status": 503, "reason": "Service Unavailable"}] * 4)
    run = runs.cycle(until="log shipping deferred; will retry: remote status 503 Service "
                           "Unavailable")
    assert len(run.batches) == 4
    assert len({b.body for b in run.batches}) == 1
    gaps = [b.time - a.time for a, b in zip(run.batches, run.batches[1:])]
    assert [g >= low for g, low in zip(gaps, (0.2, 0.9, 1.9))] == [True] * 3, gaps
    spooled = spool_files(host)
    assert len(spooled) == 1
    assert spooled[0].read_bytes() == run.batches[0].body
    assert spooled[0].stat().st_mode & 0o777 == 0o600
    assert runs.state() is None
    spooled_bytes = spooled[0].read_bytes()

    run = runs.cycle()
    assert len(run.batches) == 2
    assert run.batches[0].body == spooled_bytes
    assert messages(run.batches[1]) == ["spooled 1", "spooled 0"]
    assert spool_files(host) == []


def test_batch_refused_with_400_is_quarantined_and_shipping_goes_on(host, runs):
    host.write_journal([entry(f"poison {i}") for i in range(2)])
    host.server.script(LOGS_ROUTE, {"status": 400, "reason": "Bad Request"})
    run = runs.cycle(until="log shipping error: remote status 400 Bad Request")
    assert len(run.batches) == 1
    rejected = spool_files(host, "/rejected")
    assert len(rejected) == 1
    assert rejected[0].read_bytes() == run.batches[0].body
    inside = f"{SPOOL}/rejected/{rejected[0].name}"
    assert (f"log batch refused by the server (remote status 400 Bad Request); quarantined as "
            f"{inside}") in run.log()
    assert spool_files(host) == []
    assert runs.state() is not None

    host.write_journal([entry("after the poison")])
    run = runs.cycle()
    assert [messages(b) for b in run.batches] == [["after the poison"]]


# -- server-named log files stay log files; rotation in place loses nothing

APP_LOG = "/var/log/app.log"
FAKE_SHADOW = "root:$6$not-a-real-hash$planted-by-the-test:19000:0:99999:7:::\n"


def file_source(path, source_id=None, **extra):
    s = {"kind": "file", "file_path": path, "name": source_id or path}
    if source_id:
        s["source_id"] = source_id
    s.update(extra)
    return s


def configure(sb, **extra):
    sb.write_config({"server_url": sb.server.url, "server_id": SERVER_ID,
                     "sync_interval_seconds": 300, **extra})


def shipped_lines(run):
    return [m for b in run.batches for m in messages(b)]


@pytest.fixture
def shadow(host):
    """A recognisable /etc/shadow in the sandbox's /etc copy, and one good log file."""
    host.write("/etc/shadow", FAKE_SHADOW, mode=0o640)
    host.write(APP_LOG, "app line 0\napp line 1\n")
    return host


def test_dot_dot_out_of_var_log_is_not_shipped(shadow, runs):
    escape = "/var/log/../../etc/shadow"
    shadow.server.set_log_config([file_source(escape, "escape"), file_source(APP_LOG, "app")])
    run = runs.cycle()
    assert shipped_lines(run) == ["app line 1", "app line 0"]
    assert "escape" not in json.loads(shadow.read(STATE_FILE))

    shadow.server.set_log_config([file_source(escape, "escape")])
    run = runs.cycle(until="log shipping error")
    assert run.batches == []
    assert (f"log shipping error: collect file source {escape}: log file outside "
            f"log_file_roots: {escape}") in run.log()


def test_link_under_var_log_that_points_outside_is_refused(shadow, runs):
    os.symlink("/etc/shadow", shadow.path("/var/log/evil.log"))
    os.symlink("app.log", shadow.path("/var/log/good-link.log"))
    shadow.server.set_log_config([file_source("/var/log/evil.log", "evil"),
                                  file_source("/var/log/good-link.log", "good")])
    run = runs.cycle()
    assert shipped_lines(run) == ["app line 1", "app line 0"]

    shadow.server.set_log_config([file_source("/var/log/evil.log", "evil")])
    run = runs.cycle(until="log shipping error")
    assert run.batches == []
    assert ("collect file source /var/log/evil.log: log file outside log_file_roots: "
            "/var/log/evil.log") in run.log()


def test_log_file_roots_widen_what_the_server_may_name(shadow, runs):
    shadow.run(["mkdir", "-p", "/etc/quillmere/app"], check=True)
    shadow.write("/etc/quillmere/app/app.log", "extra root line\n")
    configure(shadow, log_file_roots=["/var/log", "/etc/quillmere/app"])
    shadow.server.set_log_config([file_source("/etc/quillmere/app/app.log", "extra"),
                                  file_source("/var/log/../../etc/shadow", "escape")])
    run = runs.cycle()
    assert shipped_lines(run) == ["extra root line"]


def test_local_sources_are_not_restricted(shadow, runs):
    shadow.write("/etc/quillmere/local.log", "local line\n")
    configure(shadow, log_sources=[file_source("/etc/quillmere/local.log", "local")])
    shadow.server.set_log_config([file_source(APP_LOG, "app")])
    run = runs.cycle()
    assert shipped_lines(run) == ["app line 1", "app line 0", "local line"]


def test_dev_zero_is_refused_at_once_and_sigterm_still_ends_the_agent(shadow, tmp_path):
    # A local source may name anything, but only a regular file is read; a server-named one
    # outside /var/log is refused before it is opened.
    configure(shadow, log_sources=[file_source("/dev/zero", "zero-local")])
    shadow.server.set_log_config([file_source("/dev/zero", "zero-server"),
                                  file_source(APP_LOG, "app")])
    run = AgentRun(shadow, tmp_path / "agent.log")
    wait_for(lambda: run.check_alive() and shadow.path(STATE_FILE).exists(), 20,
             lambda: f"the first cycle's batch; log:\n{run.log()}")
    batches = [r for r in run.requests("/logs") if r.method == "POST"]
    assert [m for b in batches for m in messages(b)] == ["app line 1", "app line 0"]
    stopped = time.monotonic()
    assert run.stop(timeout=10) == 0, run.log()
    assert time.monotonic() - stopped < 5
    assert "shutdown requested" in run.log()

    shadow.server.set_log_config([file_source("/dev/zero", "zero-server")])
    configure(shadow, log_sources=[file_source("/dev/zero", "zero-local")])
    run = AgentRun(shadow, tmp_path / "agent-2.log")
    run.wait_log("log shipping error", timeout=20)
    assert ("log shipping error: collect file source /dev/zero: log file outside "
            "log_file_roots: /dev/zero") in run.log()
    assert run.stop(timeout=10) == 0, run.log()


def test_a_burst_of_empty_lines_is_read_in_bounded_steps(host, runs):
    # Beside a source that is refused in every cycle: the pass fails for want of any event,
    # yet the position the good source reached is kept, so the burst is got past.
    host.server.set_log_config([file_source(APP_LOG, "app"),
                                file_source("/etc/hostname", "refused")])
    host.write(APP_LOG, "first\n")
    assert shipped_lines(runs.cycle()) == ["first"]
    start = state_of(host, "app")["offset"]
    with open(host.path(APP_LOG), "ab") as f:
        f.write(b"\n" * (65 * 1024 * 1024) + b"after the burst\n")
    run = runs.cycle()  # no events: only the position moves, by the per-pass budget
    assert ("log shipping error: collect file source /etc/hostname: log file outside "
            "log_file_roots: /etc/hostname") in run.log()
    assert state_of(host, "app")["offset"] == start + 64 * 1024 * 1024
    assert shipped_lines(runs.cycle()) == ["after the burst"]


def numbered(word, count):
    return "".join(f"{word} line {i}\n" for i in range(count))


def test_copytruncate_then_150_new_lines_all_arrive(host, runs):
    host.server.set_log_config([file_source(APP_LOG, "app")])
    host.write(APP_LOG, numbered("before", 100))
    assert len(shipped_lines(runs.cycle())) == 100
    inode = host.path(APP_LOG).stat().st_ino

    host.write(APP_LOG, numbered("after", 150))  # cut in place and refilled: same inode
    assert host.path(APP_LOG).stat().st_ino == inode
    lines = shipped_lines(runs.cycle())
    assert lines == [f"after line {i}" for i in range(149, -1, -1)]


def test_delete_and_recreate_with_the_same_inode_all_arrive(host, runs):
    host.server.set_log_config([file_source(APP_LOG, "app")])
    host.write(APP_LOG, numbered("before", 100))
    assert len(shipped_lines(runs.cycle())) == 100
    stored = json.loads(host.read(STATE_FILE))

    host.path(APP_LOG).unlink()
    host.write(APP_LOG, numbered("after", 150))
    inode = host.path(APP_LOG).stat().st_ino
    if inode != stored["app"]["inode"]:
        # ext4 hands the freed inode to the next new file; a file system that does not
        # leaves the test to say what such a host's agent would have stored.
        stored["app"]["inode"] = inode
        host.write(STATE_FILE, json.dumps(stored, separators=(",", ":")), mode=0o600)
    lines = shipped_lines(runs.cycle())
    assert lines == [f"after line {i}" for i in range(149, -1, -1)]
