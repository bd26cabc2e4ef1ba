"""The agent as an operator runs it by hand and under systemd: -check, -once, status.json and
-status, the journal's priority prefixes, and the warnings before the start line. Each runs
the built binary in a sandbox against the devserver."""

from __future__ import annotations

import datetime
import hashlib
import json
import os
import re
import stat
import time

import pytest

from agent_session import CONFIG_PATH, STATE_DIR, AgentRun, wait_for
from devserver import DevServer
from test_enroll import SERVER_ID, START_LINE, enroll_host

pytestmark = pytest.mark.skipif(not os.environ.get("QUILLMERE_AGENT_BIN"),
                                reason="QUILLMERE_AGENT_BIN is not set")

CHECKS = ["configuration", "identity", "resolve", "connect", "tls handshake", "authorised call"]
LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
STATUS_PATH = f"{STATE_DIR}/status.json"
REENROLL = "re-enroll with -f and a new enrollment token"
NO_TOKEN = {"QUILLMERE_ENROLL_TOKEN": ""}


def check_lines(stdout):
    """{check name: (ok, detail)} from -check's output, which must be one line per check."""
    out = {}
    for line in stdout.splitlines():
        m = re.match(r"^(ok  |warn|FAIL)  ([a-z ]+): (.*)$", line)
        assert m, f"not a check line: {line!r}"
        out[m.group(2)] = (m.group(1) == "ok  ", m.group(3))
    assert list(out) == CHECKS, stdout
    return out


def tree(sb):
    """Every file below the state directory and the configuration, with its bytes' digest."""
    paths = [sb.path(CONFIG_PATH)] + sorted(p for p in sb.path(STATE_DIR).rglob("*"))
    return {str(p): (hashlib.sha256(p.read_bytes()).hexdigest() if p.is_file() else "dir")
            for p in paths}


def messages(text):
    out = []
    for line in text.splitlines():
        assert LOG_PREFIX.match(line), f"not a log line: {line!r}"
        out.append(line[20:])
    return out


def status_json(sb):
    return json.loads(sb.read(STATUS_PATH))


def utc(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(
        tzinfo=datetime.timezone.utc)


# ---- -check ---------------------------------------------------------------------------


def test_check_passes_against_the_devserver_and_changes_nothing(sandbox, tmp_path):
    sb = sandbox
    enroll_host(sb, sync_intervl_seconds=60)
    before = tree(sb)
    started = time.monotonic()
    r = sb.agent("-c", CONFIG_PATH, "-check", env=NO_TOKEN)
    took = time.monotonic() - started
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stderr == ""
    checks = check_lines(r.stdout)
    assert all(ok for ok, _ in checks.values()), r.stdout
    assert checks["configuration"][1].startswith(f"{CONFIG_PATH} reads and is valid; ")
    assert ('unknown configuration key "sync_intervl_seconds" ignored; did you mean '
            '"sync_interval_seconds"?') in checks["configuration"][1]
    assert f"server_id {SERVER_ID}; " in checks["identity"][1]
    assert "(CN=424242) matches" in checks["identity"][1]
    assert "days left)" in checks["identity"][1]
    assert checks["resolve"][1] == "127.0.0.1 is 127.0.0.1"
    assert checks["connect"][1].startswith(f"127.0.0.1 port {sb.server.port} in ")
    assert "server certificate CN=localhost, valid until " in checks["tls handshake"][1]
    assert checks["authorised call"][1].startswith("the log configuration (0 sources) in ")
    # One read-only call, made with the client certificate; nothing else reached the server.
    assert [(q.method, q.route) for q in sb.server.requests()] == [
        ("GET", f"/agent/servers/{SERVER_ID}/log-config")]
    assert sb.server.requests()[0].client_subject == f"CN={SERVER_ID}"
    assert tree(sb) == before
    print(f"-check against the devserver took {took * 1000:.0f} ms")


SERVER_RENEW = ("; it expires within 14 days: renew it on the server, or agents refuse the "
                "server from then on")


# A server certificate close to its end is a warning, not a failure: the line says "warn",
# every other check passes and the exit status stays 0. (The devserver's certificate
# otherwise holds 30 days.)
def short_server_cert(days, mark, left):
    return pytest.param(mark, left, marks=pytest.mark.devserver(server_cert_days=days),
                        id=f"{days}-days")


@pytest.mark.parametrize("mark, left", [
    short_server_cert(3.5, "warn", "3 days"),
    short_server_cert(13.5, "warn", "13 days"),
    short_server_cert(14.5, "ok  ", "14 days"),
])
def test_check_warns_of_a_server_certificate_close_to_its_end(sandbox, mark, left):
    sb = sandbox
    enroll_host(sb)
    r = sb.agent("-c", CONFIG_PATH, "-check", env=NO_TOKEN)
    assert r.returncode == 0, r.stdout + r.stderr
    line = next(x for x in r.stdout.splitlines() if "  tls handshake: " in x)
    assert line.startswith(f"{mark}  tls handshake: "), r.stdout
    assert f"({left} left)" in line, line
    assert line.endswith(SERVER_RENEW) == (mark == "warn"), line
    checks = check_lines(r.stdout)
    assert [n for n, (ok, _) in checks.items() if not ok] == (
        ["tls handshake"] if mark == "warn" else []), r.stdout


def test_check_runs_beside_the_running_agent(sandbox, tmp_path):
    sb = sandbox
    enroll_host(sb)
    sb.install_systemctl_reloader()
    run = AgentRun(sb, tmp_path / "agent.log", env=NO_TOKEN)
    run.wait_cycles(1)
    r = sb.agent("-c", CONFIG_PATH, "-check", env=NO_TOKEN)
    assert r.returncode == 0, r.stdout + r.stderr
    assert all(ok for ok, _ in check_lines(r.stdout).values())
    assert run.stop() == 0, run.log()


def wrong_ca(sb, tmp_path):
    # Trust only another CA: neither the trusted bundle nor server_ca_path names the test CA.
    enroll_host(sb)
    stranger = DevServer(workdir=str(tmp_path / "stranger"))  # only its CA: never started
    sb.write("/etc/other-ca.pem", stranger.ca_cert_pem)
    return {"SSL_CERT_FILE": "/etc/other-ca.pem"}, "tls handshake", "SSL certificate problem"


def unreachable(sb, tmp_path):
    enroll_host(sb)
    cfg = json.loads(sb.read(CONFIG_PATH))
    cfg["server_url"] = "https://127.0.0.1:9"  # discard: nothing listens
    sb.write_config(cfg)
    return {}, "connect", "127.0.0.1 port 9: connect: Connection refused"


def unauthorised(sb, tmp_path):
    enroll_host(sb, agent_api_token="not-the-servers-token")
    return ({}, "authorised call",
            "remote status 401 Unauthorized: the server does not accept this agent's "
            "certificate or agent_api_token")


def not_enrolled(sb, tmp_path):
    sb.write_config({"server_url": sb.server.url})
    return {}, "identity", "not enrolled: the configuration has no server_id"


def expired_certificate(sb, tmp_path):
    enroll_host(sb)
    sb.server.issue_client_cert(str(sb.path(STATE_DIR)), server_id=SERVER_ID, days=-1)
    return {}, "identity", f"{STATE_DIR}/agent.crt expired "


@pytest.mark.devserver(agent_api_token="the-servers-token")
@pytest.mark.parametrize("case", [wrong_ca, unreachable, unauthorised, not_enrolled,
                                  expired_certificate], ids=lambda c: c.__name__)
def test_check_names_the_check_that_fails(sandbox, tmp_path, case):
    sb = sandbox
    env, failing, reason = case(sb, tmp_path)
    before = tree(sb)
    r = sb.agent("-c", CONFIG_PATH, "-check", env={**NO_TOKEN, **env})
    assert r.returncode == 1, r.stdout + r.stderr
    checks = check_lines(r.stdout)
    assert reason in checks[failing][1], r.stdout
    assert not checks[failing][0]
    index = CHECKS.index(failing)
    # What comes before passed; what needed the failed check was not tried.
    assert all(checks[name][0] for name in CHECKS[:index]), r.stdout
    for name in CHECKS[index + 1:]:
        ok, detail = checks[name]
        if name in ("resolve", "connect") and failing == "identity":
            assert ok, r.stdout  # the way to the server does not need the identity
        else:
            assert not ok and detail.startswith("not tried: needs "), r.stdout
    assert tree(sb) == before


@pytest.mark.parametrize("server_url", ["from the environment", "none"])
def test_check_before_the_first_start_tries_the_way_to_the_server(sandbox, server_url):
    """No configuration yet: the server that the first start will use (QUILLMERE_SERVER_URL)
    is resolved and connected to; nothing needing the identity is tried, nothing written."""
    sb = sandbox
    env = {} if server_url != "none" else {"QUILLMERE_SERVER_URL": ""}
    r = sb.agent("-c", "/etc/quillmere/missing.json", "-check", env=env)
    assert r.returncode == 1
    checks = check_lines(r.stdout)
    assert checks["configuration"] == (
        False, "config error: read config: open /etc/quillmere/missing.json: No such file or "
        "directory (the first start writes it, for QUILLMERE_SERVER_URL or -server-url)")
    assert checks["identity"] == (False, "not tried: needs configuration")
    if server_url == "none":
        assert checks["resolve"] == checks["connect"] == (False,
                                                           "not tried: needs configuration")
    else:
        assert checks["resolve"] == (True, "127.0.0.1 is 127.0.0.1")
        assert checks["connect"][0], r.stdout
    assert checks["tls handshake"] == checks["authorised call"] == (
        False, "not tried: needs identity")
    assert not sb.path("/etc/quillmere/missing.json").exists()
    assert not sb.server.requests()
    assert sb.server.handshakes() == 0


# ---- -once, status.json and -status -----------------------------------------------------


def test_once_enrolls_runs_one_cycle_and_writes_the_status(sandbox, tmp_path):
    sb = sandbox
    sb.install_systemctl_reloader()
    sb.write_config({"server_url": sb.server.url})
    sb.server.set_accounts([{"user_id": 7, "username": "alice"}])
    assert sb.agent("-c", CONFIG_PATH, "-status").returncode == 3
    r = sb.agent("-c", CONFIG_PATH, "-once")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ""
    assert [m for m in messages(r.stderr) if m.startswith(START_LINE)], r.stderr
    assert len(sb.server.requests("/agent/enroll")) == 1
    assert len(sb.server.heartbeats()) == 1
    assert len(sb.server.sync_reports()) == 1
    assert len(sb.server.requests("/log-config")) == 1

    path = sb.path(STATUS_PATH)
    assert stat.S_IMODE(os.lstat(path).st_mode) == 0o600
    status = status_json(sb)
    assert list(status) == ["agent_version", "cycle_started", "cycle_ended", "steps",
                            "accounts_applied", "accounts_revoked", "events_shipped",
                            "spooled_batches_sent", "spool_batches_waiting",
                            "rejected_batches", "client_certificate_expires"]
    assert status["agent_version"] == "0.0.1-dev"
    assert utc(status["cycle_started"]) <= utc(status["cycle_ended"])
    assert list(status["steps"]) == ["host_report", "account_sync", "log_shipping"]
    for step in status["steps"].values():
        assert step == {"outcome": "ok", "last_success": status["cycle_ended"]}
    assert status["accounts_applied"] == 1 and status["accounts_revoked"] == 0
    assert status["spool_batches_waiting"] == 0 and status["rejected_batches"] == 0
    expires = utc(status["client_certificate_expires"])
    now = datetime.datetime.now(datetime.timezone.utc)
    assert datetime.timedelta(days=364) < expires - now < datetime.timedelta(days=366)
    assert status["events_shipped"] == sum(len(b) for b in sb.server.log_batches())

    shown = sb.agent("-c", CONFIG_PATH, "-status")
    assert shown.returncode == 0, shown.stderr
    lines = shown.stdout.splitlines()
    assert re.fullmatch(r"last cycle: started \d+s ago \(\S+Z\), ended \d+s ago", lines[0]), lines
    for i, label in enumerate(["host report", "account sync", "log shipping"]):
        assert re.fullmatch(rf"{label}: ok, last success \d+s ago", lines[1 + i]), lines
    assert "accounts: 1 applied, 0 revoked" in lines
    assert "spool: 0 batches waiting, 0 in spool/rejected/" in lines
    assert lines[-1] == "agent version: 0.0.1-dev"
    raw = sb.agent("-c", CONFIG_PATH, "-status", "-json")
    assert raw.returncode == 0
    assert raw.stdout == sb.read(STATUS_PATH)


def test_a_failing_step_makes_once_and_status_exit_1(sandbox, tmp_path):
    sb = sandbox
    enroll_host(sb)
    sb.install_systemctl_reloader()
    assert sb.agent("-c", CONFIG_PATH, "-once", env=NO_TOKEN).returncode == 0
    first = status_json(sb)
    time.sleep(1.1)  # the times are whole seconds
    sb.server.script(f"/agent/servers/{SERVER_ID}/sync-report",
                     {"status": 500, "reason": "Internal Server Error"})
    r = sb.agent("-c", CONFIG_PATH, "-once", env=NO_TOKEN)
    assert r.returncode == 1, r.stderr
    assert "sync accounts error: remote status 500 Internal Server Error" in messages(r.stderr)
    status = status_json(sb)
    sync = status["steps"]["account_sync"]
    assert sync == {"outcome": "error", "message": "remote status 500 Internal Server Error",
                    "last_success": first["cycle_ended"]}
    assert status["steps"]["host_report"]["last_success"] == status["cycle_ended"]
    shown = sb.agent("-c", CONFIG_PATH, "-status")
    assert shown.returncode == 1
    assert re.search(r"^account sync: error, last success \d+s ago: remote status 500 "
                     r"Internal Server Error$", shown.stdout, re.M), shown.stdout
    assert sb.agent("-c", CONFIG_PATH, "-status", "-json").returncode == 1

    # A deferred step is no error: the server unreachable for the heartbeat only.
    sb.server.script(f"/agent/servers/{SERVER_ID}/heartbeat",
                     *[{"status": 503, "reason": "Service Unavailable"}] * 4)
    r = sb.agent("-c", CONFIG_PATH, "-once", env=NO_TOKEN)
    assert r.returncode == 1  # not all three succeeded
    assert status_json(sb)["steps"]["host_report"]["outcome"] == "deferred"
    assert sb.agent("-c", CONFIG_PATH, "-status").returncode == 0


def test_the_running_agent_rewrites_the_status_after_every_cycle(sandbox, tmp_path):
    sb = sandbox
    enroll_host(sb, sync_interval_seconds=5)
    sb.install_systemctl_reloader()
    run = AgentRun(sb, tmp_path / "agent.log", env=NO_TOKEN)
    run.wait_cycles(1)
    wait_for(lambda: sb.path(STATUS_PATH).exists(), 30, "the status file")
    first = status_json(sb)
    # While the agent runs, -status and -check take no lock and work beside it.
    assert sb.agent("-c", CONFIG_PATH, "-status").returncode == 0
    wait_for(lambda: status_json(sb)["cycle_started"] != first["cycle_started"], 30,
             "a second cycle's status")
    assert run.stop() == 0, run.log()
    names = sorted(p.name for p in sb.path(STATE_DIR).iterdir())
    assert "status.json" in names and not [n for n in names if n.startswith(".")], names


def test_a_state_directory_without_status_exits_3(sandbox):
    sb = sandbox
    enroll_host(sb)
    r = sb.agent("-c", CONFIG_PATH, "-status")
    assert r.returncode == 3
    assert r.stdout == ""
    assert r.stderr == (f"no status yet: {STATUS_PATH} does not exist (the agent writes it "
                        "after every cycle)\n")
    sb.write(STATUS_PATH, "{torn", mode=0o600)
    r = sb.agent("-c", CONFIG_PATH, "-status")
    assert r.returncode == 3
    assert r.stderr.startswith(f"status file error: {STATUS_PATH}: "), r.stderr
    r = sb.agent("-c", "/etc/quillmere/none.json", "-status")
    assert r.returncode == 3
    assert r.stderr.startswith("config error: read config: open /etc/quillmere/none.json"), r


@pytest.mark.parametrize("kind", ["sparse", "fifo", "one byte over"])
def test_a_status_file_that_is_no_small_regular_file_is_refused_at_once(sandbox, kind):
    sb = sandbox
    enroll_host(sb)
    path = sb.path(STATUS_PATH)
    if kind == "fifo":
        os.mkfifo(path, 0o600)  # nobody writes: a blocking open would wait for ever
    else:
        with open(path, "wb") as f:
            f.truncate(4 << 30 if kind == "sparse" else (1 << 20) + 1)
    why = "not a regular file" if kind == "fifo" else "larger than 1048576 bytes"
    for args in (["-status"], ["-status", "-json"]):
        r = sb.agent("-c", CONFIG_PATH, *args, timeout=10)
        assert r.returncode == 3, r
        assert r.stdout == ""
        assert r.stderr == f"status file error: read {STATUS_PATH}: {why}\n"


# ---- journald priorities -----------------------------------------------------------------


def run_with_stderr_file(sb, tmp_path, *args, journal, env=None):
    """Runs the agent with standard error on a file; with `journal` JOURNAL_STREAM names that
    file (as systemd names its stream socket), else another file."""
    log = tmp_path / "stderr"
    other = tmp_path / "other"
    other.write_text("")
    with open(log, "wb") as f:
        named = os.fstat(f.fileno()) if journal else os.stat(other)
        stream = f"{named.st_dev}:{named.st_ino}"
        proc = sb.spawn([sb.agent_bin, *args], env={"JOURNAL_STREAM": stream, **(env or {})},
                        stdout=f, stderr=f)
        code = proc.wait(timeout=60)
    return code, log.read_text()


def test_lines_on_the_journal_carry_their_priority(sandbox, tmp_path):
    sb = sandbox
    enroll_host(sb, sync_interval_secnds=60)
    sb.install_systemctl_reloader()
    sb.server.script(f"/agent/servers/{SERVER_ID}/heartbeat",
                     *[{"status": 503, "reason": "Service Unavailable"}] * 4)
    sb.server.script(f"/agent/servers/{SERVER_ID}/ssh-ca", {"status": 403, "reason": "Forbidden"})
    code, text = run_with_stderr_file(sb, tmp_path, "-c", CONFIG_PATH, "-once",
                                      journal=True, env=NO_TOKEN)
    assert code == 1, text
    lines = text.splitlines()
    assert lines[0] == ('<4>unknown configuration key "sync_interval_secnds" ignored; did you '
                        'mean "sync_interval_seconds"?')
    assert lines[1] == f"<6>quillmere-agent started: server_id={SERVER_ID} interval=5m0s"
    assert ("<4>host update deferred; will retry: remote status 503 Service Unavailable"
            in lines)
    assert "<3>sync accounts error: remote status 403 Forbidden" in lines
    # What a quiet cycle repeats is at debug, so that -p info shows the changes only.
    assert "<7>default journald yielded no events; trying file monitors" in lines
    assert "<7>log shipping: no events collected (default journald (current boot))" in lines
    assert any(line.startswith("<7>log shipping file fallback probe: ") for line in lines)
    assert all(re.match(r"^<[3467]>\S", line) for line in lines), text

    code, text = run_with_stderr_file(sb, tmp_path, "-c", "/etc/quillmere/none.json",
                                      journal=True, env=NO_TOKEN)
    assert (code, text) == (1, "<3>config error: server url required for first boot\n")


def test_any_other_standard_error_keeps_the_plain_lines(sandbox, tmp_path):
    sb = sandbox
    enroll_host(sb)
    sb.install_systemctl_reloader()
    code, text = run_with_stderr_file(sb, tmp_path, "-c", CONFIG_PATH, "-once", journal=False,
                                      env=NO_TOKEN)
    assert code == 0, text
    # Every line as it always was: the time stamp, no priority prefix.
    assert f"quillmere-agent started: server_id={SERVER_ID} interval=5m0s" in messages(text)
    assert not [m for m in messages(text) if m.startswith("<")], text


# ---- warnings before the start line ----------------------------------------------------


@pytest.mark.devserver(tls=False, client_cert_days=2.5)
def test_warnings_come_right_before_the_start_line(sandbox, tmp_path):
    sb = sandbox
    sb.install_systemctl_reloader()
    sb.write_config({"server_url": sb.server.url, "log_batch_sise": 10, "colour": "blue",
                     "account_policy": {"lock_on_revok": True}})
    r = sb.agent("-c", CONFIG_PATH, "-once")
    assert r.returncode == 0, r.stderr
    got = messages(r.stderr)
    start = next(i for i, m in enumerate(got) if m.startswith(START_LINE))
    expiry = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=2.5))
    assert got[:start] == [
        "server_url uses http: the enrollment token, the certificate request and every call "
        "travel in clear text, and there is no mutual TLS; use https",
        'unknown configuration key "colour" ignored',
        'unknown configuration key "log_batch_sise" ignored; did you mean "log_batch_size"?',
        'unknown configuration key "account_policy.lock_on_revok" ignored; did you mean '
        '"lock_on_revoke"?',
        got[start - 1],
    ]
    m = re.fullmatch(rf"client certificate expires in 2 days \((\S+)\); {REENROLL}",
                     got[start - 1])
    assert m, got[start - 1]
    assert abs(utc(m.group(1)) - expiry) < datetime.timedelta(minutes=10)


def test_an_expired_certificate_is_an_error_before_the_start_line(sandbox, tmp_path):
    sb = sandbox
    enroll_host(sb)
    sb.server.issue_client_cert(str(sb.path(STATE_DIR)), server_id=SERVER_ID, days=-2)
    sb.install_systemctl_reloader()
    code, text = run_with_stderr_file(sb, tmp_path, "-c", CONFIG_PATH, "-once", journal=True,
                                      env=NO_TOKEN)
    assert code == 1, text
    lines = text.splitlines()
    assert re.fullmatch(rf"<3>client certificate has expired \(\S+Z\); {REENROLL}",
                        lines[0]), text
    assert lines[1].startswith(f"<6>{START_LINE}"), text


def test_a_fatal_start_keeps_its_single_line(sandbox, tmp_path):
    sb = sandbox
    sb.write_config({"server_url": "http://127.0.0.1:9", "sync_intervl": 3})
    r = sb.agent("-c", CONFIG_PATH, env=NO_TOKEN)
    assert r.returncode == 1
    assert messages(r.stderr) == ["bootstrap error: missing enrollment token; set "
                                  "QUILLMERE_ENROLL_TOKEN or -t/--enroll-token"]
