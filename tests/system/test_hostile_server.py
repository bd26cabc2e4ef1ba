"""A server that answers as an attacker would: answers that never end or are far too
large, and enrollment answers that are cut short, not JSON, or carry an identity the agent
cannot use. Each is refused at once with its error, and nothing of it is written."""

from __future__ import annotations

import json
import os
import signal
import time

import pytest

from agent_session import CONFIG_PATH, STATE_DIR, AgentRun, wait_for
from bench_run import run_bench
from test_enroll import (SERVER_ID, START_LINE, add_log_state, enroll_host, run_to_exit,
                         run_until_started, snapshot, state)

SERVER = f"/agent/servers/{SERVER_ID}"
MIB = 1 << 20
CA_FILE = "/etc/ssh/quillmere_user_ca.pub"
DROP_IN = "/etc/ssh/sshd_config.d/quillmere.conf"
EVE = {"user_id": 7, "username": "Eve", "system_username": "eve"}


def endless(head="", repeat=" "):
    """An answer whose body never ends: the server writes until the agent hangs up."""
    return {"stream": {"head": head, "repeat": repeat}}


def huge(head, size, tail, filler="a"):
    """An answer of `size` bytes of filler between head and tail, announced by its length."""
    return {"stream": {"head": head, "repeat": filler, "count": size, "tail": tail,
                       "chunked": False}}


def cycling_host(sb, **config):
    enroll_host(sb, sync_interval_seconds=5, **config)
    sb.install_systemctl_reloader()


def passwd_names(sb):
    return [line.split(":")[0] for line in sb.read("/etc/passwd").splitlines()]


def systemctl_calls(sb):
    p = sb.root / "systemctl.calls"
    return p.read_text().splitlines() if p.exists() else []


# ---- answers of the cycle ------------------------------------------------------------------


def test_endless_access_list_ends_the_sync_at_its_ceiling(sandbox, tmp_path):
    sb = sandbox
    cycling_host(sb)
    sb.server.set_accounts([EVE])
    sb.server.script(f"{SERVER}/accounts",
                     endless("[", '{"user_id":8,"username":"mallory","keys":[]},'))
    run = AgentRun(sb, tmp_path / "agent.log")
    run.wait_log("sync accounts error: decode account access: answer larger than 33554432 "
                 "bytes")

    (answer,) = run.requests("/accounts")
    # The agent hung up at the ceiling: the server got out what it had written by then and
    # what the socket buffers held, not the gigabytes of a read until the time-out.
    assert 31 * MIB < answer.streamed < 48 * MIB
    assert run.requests("/sync-report") == []
    assert not state(sb, "accounts.json").exists()
    assert "eve" not in passwd_names(sb) and "mallory" not in passwd_names(sb)

    # The next cycle gets the list the server means and goes on as usual.
    run.wait_cycles(1)
    assert run.stop() == 0, run.log()
    assert "eve" in passwd_names(sb) and "mallory" not in passwd_names(sb)


def test_huge_user_ca_key_leaves_the_trusted_key_file_alone(sandbox, tmp_path):
    sb = sandbox
    cycling_host(sb)
    # The user CA key of an earlier server, there before the agent runs.
    _, pub = sb.new_user_key("old-ca")
    old_ca = pub.read_text()
    sb.write(CA_FILE, old_ca)
    sb.server.script(f"{SERVER}/ssh-ca",
                     huge('{"public_key":"ssh-ed25519 AAAA', 100 * MIB, '"}', filler="A"))
    run = AgentRun(sb, tmp_path / "agent.log")
    run.wait_log("sync accounts error: decode user ca: answer larger than 65536 bytes")

    assert sb.read(CA_FILE) == old_ca
    assert not sb.path(DROP_IN).exists()
    assert systemctl_calls(sb) == []
    assert run.requests("/accounts") == []

    run.wait_cycles(1)
    assert run.stop() == 0, run.log()
    assert sb.read(CA_FILE).strip() == sb.server.user_ca_public_key


def test_huge_path_in_the_log_configuration_gives_no_huge_line(sandbox, tmp_path):
    sb = sandbox
    cycling_host(sb)
    sb.server.script(f"{SERVER}/log-config", huge(
        '[{"source_id":"big","kind":"file","parser":"syslog","file_path":"/var/log/',
        100 * MIB, '"}]'))
    run = AgentRun(sb, tmp_path / "agent.log")
    run.wait_log("log shipping error: decode log config: answer larger than 1048576 bytes")
    run.wait_cycles(2)
    assert run.stop() == 0, run.log()

    assert max(len(line) for line in run.log().splitlines()) < 1024


def filled(head, repeat, tail, size=MIB):
    """An answer of `size` bytes or a few less: `repeat` as often as it fits between head and
    tail."""
    count = (size - len(head) - len(tail)) // len(repeat)
    return {"stream": {"head": head, "repeat": repeat, "count": count, "tail": tail,
                       "chunked": False}}


# Within the ceiling, but each empty source or match value would cost the agent many times
# its few bytes of text.
BLOATING_LOG_CONFIGS = [
    pytest.param(filled("[", "{},", "{}]"), "more than 1024 log sources", id="empty-sources"),
    pytest.param(filled('[{"include_matches":{"K":[', '"",', '""]}}]'),
                 "more than 65536 values in []LogSourceConfig", id="match-values"),
]


@pytest.mark.parametrize("answer, refusal", BLOATING_LOG_CONFIGS)
def test_a_log_configuration_that_would_bloat_the_agent_is_refused(sandbox, tmp_path, answer,
                                                                    refusal):
    sb = sandbox
    cycling_host(sb)
    sb.server.script(f"{SERVER}/log-config", answer)
    run = AgentRun(sb, tmp_path / "agent.log")
    run.wait_log(f"log shipping error: decode log config: {refusal}")
    # The next cycles get the configuration the server means and go on as usual.
    wait_for(lambda: run.check_alive() and len(run.requests("/log-config")) >= 3, 30,
             lambda: f"two more cycles' log configuration (log so far:\n{run.log()})")
    assert run.stop() == 0, run.log()
    assert run.log().count("decode log config") == 1, run.log()


def test_a_refused_log_configuration_leaves_the_local_sources_read(sandbox, tmp_path):
    sb = sandbox
    sb.write("/var/log/app.log", "Jan  3 10:00:00 web-1 app[7]: kept by the local source\n")
    cycling_host(sb, log_sources=[{"kind": "file", "file_path": "/var/log/app.log",
                                   "parser": "syslog"}])
    sb.server.script(f"{SERVER}/log-config", BLOATING_LOG_CONFIGS[0].values[0])
    run = AgentRun(sb, tmp_path / "agent.log")
    run.wait_log("log config fetch failed; using local log_sources fallback: decode log config: "
                 "more than 1024 log sources")
    wait_for(lambda: run.check_alive() and sb.server.log_batches(), 30,
             lambda: f"a log batch (log so far:\n{run.log()})")
    assert run.stop() == 0, run.log()
    messages = [e.get("message", "") for b in sb.server.log_batches() for e in b]
    assert any("kept by the local source" in m for m in messages), messages


def test_endless_answer_to_the_heartbeat_is_not_retried(sandbox, tmp_path):
    sb = sandbox
    cycling_host(sb)
    sb.server.script(f"{SERVER}/heartbeat", endless("{"))
    run = AgentRun(sb, tmp_path / "agent.log")
    run.wait_cycles(1)
    assert run.stop() == 0, run.log()

    assert "host update error: send host update: answer larger than 65536 bytes" in run.log()
    assert "host update deferred" not in run.log()
    (heartbeat,) = [r for r in run.requests("/heartbeat")
                    if r.time < run.requests("/sync-report")[0].time]
    assert heartbeat.streamed < 16 * MIB


# ---- enrollment ----------------------------------------------------------------------------

CERT_INVALID = "bootstrap error: enroll response client_cert_pem invalid: "
HOSTILE_ENROLLMENTS = [
    pytest.param(endless('{"server_id":"1","client_cert_pem":"', "A"),
                 "bootstrap error: decode enroll response: answer larger than 65536 bytes",
                 id="endless"),
    pytest.param(huge('{"server_id":"1","client_cert_pem":"', 100 * MIB, '"}'),
                 "bootstrap error: decode enroll response: answer larger than 65536 bytes",
                 id="huge"),
    pytest.param({"status": 200, "truncate": 30,
                  "body": '{"server_id":"1","client_cert_pem":"C","ca_cert_pem":"A"}'},
                 "bootstrap error: enroll request: POST /agent/enroll: transfer closed",
                 id="truncated"),
    pytest.param({"status": 200, "body": "<html><body>Welcome</body></html>"},
                 "bootstrap error: decode enroll response: ", id="not-json"),
    pytest.param({"enroll": {"client_cert_pem": "MIIBszCCAVmgAwIBAgIUQ"}},
                 CERT_INVALID + "not PEM", id="certificate-not-pem"),
    pytest.param({"enroll": {"client_cert_pem": "{cert}Subject: CN=x\n{ca}"}},
                 CERT_INVALID + "text outside the PEM blocks at byte ", id="junk-between-blocks"),
    pytest.param({"enroll": {"client_cert_pem": "{other_cert}"}},
                 CERT_INVALID + "the certificate is not for the agent's key", id="another-key"),
    pytest.param({"enroll": {"ca_cert_pem": "{ca}-----BEGIN PRIVATE KEY-----\nAAAA\n"
                                            "-----END PRIVATE KEY-----\n"}},
                 "bootstrap error: enroll response ca_cert_pem invalid: a PEM block at byte ",
                 id="ca-with-a-key-block"),
    pytest.param({"enroll": {"server_id": "12/../7"}},
                 'bootstrap error: enroll response server_id invalid: "12/../7" is not a '
                 "decimal number", id="server-id-not-digits"),
]


@pytest.mark.parametrize("step,message", HOSTILE_ENROLLMENTS)
def test_hostile_enrollment_answer_on_first_boot_writes_nothing(sandbox, tmp_path, step,
                                                                message):
    sb = sandbox
    sb.write_config({"server_url": sb.server.url, "sync_interval_seconds": 5})
    config = sb.path(CONFIG_PATH).read_bytes()
    sb.server.script("/agent/enroll", step)
    rc, run = run_to_exit(sb, tmp_path)

    assert rc == 1, run.log()
    assert message in run.log()
    assert max(len(line) for line in run.log().splitlines()) < 1024
    assert START_LINE not in run.log()
    assert not state(sb, "agent.crt").exists() and not state(sb, "ca.crt").exists()
    assert sb.path(CONFIG_PATH).read_bytes() == config
    assert state(sb, "agent.key").exists()  # made for this attempt, kept for the next


def test_hostile_answer_to_a_forced_rotation_keeps_the_working_identity(sandbox, tmp_path):
    sb = sandbox
    enroll_host(sb)
    add_log_state(sb)
    before = snapshot(sb)
    sb.server.script("/agent/enroll", {"enroll": {"client_cert_pem": "{other_cert}"}})
    rc, run = run_to_exit(sb, tmp_path, "-f")

    assert rc == 1
    assert CERT_INVALID + "the certificate is not for the agent's key" in run.log()
    assert snapshot(sb) == before  # key, certificate, CA, configuration, log state

    # The host still runs on the identity it had.
    again = run_until_started(sb, tmp_path)
    assert f"{START_LINE}{SERVER_ID} " in again.log()
    after = snapshot(sb)
    for name in ("agent.key", "agent.crt", "ca.crt", CONFIG_PATH):
        assert after[name] == before[name], name


# ---- the measurement -----------------------------------------------------------------------


@pytest.mark.skipif(os.geteuid() != 0, reason="the measurement's sandbox needs root")
def test_answer_ceiling_measurement_measures_what_it_says(tmp_path):
    """bench/answer_ceiling.py, shortened, so it cannot rot unnoticed: the endless run must
    really be cut at the ceiling every cycle while the floor run syncs normally, and the
    figures must come from a live process. The goal is for scripts/bench to report."""
    r = run_bench("answer_ceiling", tmp_path, "--cycles", "2", timeout=300)
    floor, endless = r["floor"], r["endless"]
    assert floor["cycles"] >= 2 and floor["streamed_mib"] == []
    assert endless["cycles"] >= 2 and len(endless["streamed_mib"]) >= 2
    assert all(32 <= mib < 48 for mib in endless["streamed_mib"])
    assert 0 < floor["peak_rss_anon_kib"] <= floor["vm_hwm_kib"]
    assert 0 < endless["peak_rss_anon_kib"] <= endless["vm_hwm_kib"]
    assert endless["samples"] > 100


# ---- text that reaches a terminal ----------------------------------------------------------

# A status line that would set the window title, clear the screen and overwrite the line.
HOSTILE_REASON = "\x1b]0;t\x07\x1b[2J\x1b[32mok\rX"
HOSTILE_ESCAPED = r"503 \x1b]0;t\x07\x1b[2J\x1b[32mok\rX"


def inert(out):
    return not any(c in out for c in "\x1b\x07\r\x9b")


def test_a_hostile_status_line_reaches_check_and_status_escaped(sandbox, tmp_path):
    sb = sandbox
    cycling_host(sb)
    sb.server.script(f"{SERVER}/log-config", {"status": 503, "reason": HOSTILE_REASON})
    r = sb.agent("-c", CONFIG_PATH, "-check")
    assert r.returncode == 1, r.stdout + r.stderr
    (call,) = [line for line in r.stdout.splitlines() if line.startswith("FAIL  authorised call")]
    assert call == f"FAIL  authorised call: remote status {HOSTILE_ESCAPED}", r.stdout
    assert inert(r.stdout), repr(r.stdout)

    sb.server.script(f"{SERVER}/log-config", {"status": 503, "reason": HOSTILE_REASON})
    r = sb.agent("-c", CONFIG_PATH, "-once")
    assert r.returncode == 1, r.stderr
    r = sb.agent("-c", CONFIG_PATH, "-status")
    (shipping,) = [line for line in r.stdout.splitlines() if line.startswith("log shipping: ")]
    assert shipping.endswith(f"remote status {HOSTILE_ESCAPED}"), r.stdout
    assert inert(r.stdout), repr(r.stdout)
    # The JSON form stays the same JSON: the file's own escapes carry the text.
    r = sb.agent("-c", CONFIG_PATH, "-status", "-json")
    assert inert(r.stdout), repr(r.stdout)
    assert (f"remote status 503 {HOSTILE_REASON}"
            in json.loads(r.stdout)["steps"]["log_shipping"]["message"])


def test_c1_and_del_in_the_status_file_are_shown_inert(sandbox, tmp_path):
    """status.json holds the server's text as JSON keeps it: DEL and the C1 controls as
    they are. -status shows them escaped, -status -json as JSON escapes."""
    sb = sandbox
    cycling_host(sb)
    sb.server.script(f"{SERVER}/log-config", {"status": 503, "reason": "a\x7fb"})
    assert sb.agent("-c", CONFIG_PATH, "-once").returncode == 1
    status = sb.path(f"{STATE_DIR}/status.json")
    record = json.loads(status.read_text())
    record["agent_version"] = "1.0\u009b2J\u0085"
    status.write_text(json.dumps(record, ensure_ascii=False))
    r = sb.agent("-c", CONFIG_PATH, "-status")
    assert "agent version: 1.0\\xc2\\x9b2J\\xc2\\x85\n" in r.stdout, r.stdout
    assert "remote status 503 a\\x7fb" in r.stdout, r.stdout
    assert inert(r.stdout) and "\x7f" not in r.stdout and "\x85" not in r.stdout
    r = sb.agent("-c", CONFIG_PATH, "-status", "-json")
    assert '"agent_version": "1.0\\u009b2J\\u0085"' in r.stdout, r.stdout
    assert json.loads(r.stdout) == record


# ---- a probe whose handshake the server holds ------------------------------------------------


def held_probe(sb, tmp_path):
    """A running agent whose first cycle's connect-time probe waits for a handshake that the
    server holds."""
    cycling_host(sb)
    sb.server.hold_handshakes(1)
    run = AgentRun(sb, tmp_path / "agent.log")
    wait_for(lambda: run.check_alive() and sb.server.held_handshakes() == 1, 30,
             "the probe's connection")
    return run


def test_a_stop_during_a_held_probe_ends_the_agent_at_once(sandbox, tmp_path):
    sb = sandbox
    run = held_probe(sb, tmp_path)
    started = time.monotonic()
    assert run.stop() == 0, run.log()
    # The probe's own limit is 15 s: a stop that waited for it would show here.
    assert time.monotonic() - started < 5, run.log()
    assert "shutdown requested" in run.log()
    assert run.requests("/heartbeat") == []


def test_hangups_do_not_start_the_probes_time_limit_again(sandbox, tmp_path):
    sb = sandbox
    run = held_probe(sb, tmp_path)
    held = time.monotonic()
    # A hangup every half second, for longer than the probe's 15 s limit would last.
    while not run.requests("/heartbeat") and time.monotonic() - held < 40:
        run.check_alive()
        os.kill(run.pid, signal.SIGHUP)
        time.sleep(0.5)
    heartbeat = run.requests("/heartbeat")[0]
    assert heartbeat.time - held < 15 + 3, run.log()
    assert "ping_ms" not in heartbeat.json()  # the probe failed: no figure
    assert run.stop() == 0, run.log()
