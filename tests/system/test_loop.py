"""The run loop on the built binary inside the sandbox: the start line, ticks, the orderly
stop on SIGTERM and SIGINT, and one agent per state directory."""

import os
import re
import signal
import time

import pytest

from agent_session import CONFIG_PATH, STATE_DIR, AgentRun, wait_for

pytestmark = pytest.mark.skipif(not os.environ.get("QUILLMERE_AGENT_BIN"),
                                reason="QUILLMERE_AGENT_BIN is not set")

SERVER_ID = "7"
LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")


def start_agent(sb, tmp_path, interval, log_name="agent.log"):
    """An enrolled host (identity files issued by the devserver, a numeric server id) and
    the agent started on it. The one place the loop tests set up their host."""
    sb.server.issue_client_cert(str(sb.path(STATE_DIR)), server_id=SERVER_ID)
    sb.write(f"{STATE_DIR}/ca.crt", sb.server.ca_cert_pem, mode=0o600)
    sb.write_config({"server_url": sb.server.url, "server_id": SERVER_ID,
                     "sync_interval_seconds": interval})
    run = AgentRun(sb, tmp_path / log_name, env={"QUILLMERE_ENROLL_TOKEN": ""})
    run.wait_log("quillmere-agent started:")
    return run


def messages(run):
    out = []
    for line in run.log().splitlines():
        m = LOG_LINE.match(line)
        assert m, f"not a log line: {line!r}"
        out.append(m.group(1))
    return out


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_a_stop_signal_while_waiting_for_a_tick_ends_the_agent_at_once(sandbox, tmp_path, sig):
    run = start_agent(sandbox, tmp_path, interval=3600)
    assert f"quillmere-agent started: server_id={SERVER_ID} interval=1h0m0s" in messages(run)
    run.wait_cycles(1)
    # Past the account sync the cycle only ships logs; then it waits an hour for the tick.
    wait_for(lambda: run.requests("/log-config"), 30, "the log shipping step")
    stopped = time.monotonic()
    os.kill(run.pid, sig)
    assert run.wait_exit(timeout=30) == 0, run.log()
    assert time.monotonic() - stopped < 10
    assert messages(run)[-1] == "shutdown requested"
    assert run.cycles_done() == 1


def test_cycles_follow_the_ticker(sandbox, tmp_path):
    run = start_agent(sandbox, tmp_path, interval=5)
    assert f"quillmere-agent started: server_id={SERVER_ID} interval=5s" in messages(run)
    run.wait_cycles(3, timeout=40)
    # The first cycle runs at once, the next ones on the ticks five and ten seconds after
    # the start (which comes after the spawn): never back to back.
    third = run.requests("/sync-report")[2]
    assert third.time - run.started >= 10
    assert run.stop() == 0
    assert messages(run)[-1] == "shutdown requested"


def test_a_second_agent_on_the_same_state_directory_is_refused(sandbox, tmp_path):
    run = start_agent(sandbox, tmp_path, interval=3600)
    second = sandbox.agent("-config", CONFIG_PATH, env={"QUILLMERE_ENROLL_TOKEN": ""},
                           timeout=30)
    assert second.returncode == 1
    (line,) = second.stderr.splitlines()
    assert LOG_LINE.match(line).group(1) == (
        f"state dir error: lock {STATE_DIR}/agent.lock: another quillmere-agent is running "
        "on this state directory")
    assert run.proc.poll() is None, "the first agent must keep running"
    assert run.stop() == 0

    # The lock goes with the process: the next start takes it.
    again = start_agent(sandbox, tmp_path, interval=3600, log_name="again.log")
    assert again.stop() == 0
