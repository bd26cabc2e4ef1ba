"""A busy host keeps up, and no entry is dropped for the batch limit: the real binary in the
sandbox, real journal files written by systemd-journal-remote, the devserver as the server.

A cycle whose pass fills its batch sends it and runs another pass at once, so everything new
since the last cycle reaches the server within that cycle, oldest batch first, each batch
newest first and at most the limit."""

from __future__ import annotations

import json
import time

import pytest

from agent_session import AgentRun, wait_for
from test_logs import APP_LOG, file_source, host, messages, runs  # noqa: F401 (fixtures)

LIMIT = 500  # log_batch_size's default, the one these hosts run with

REAL_LOGIN = {"MESSAGE": "Accepted publickey for alice from 192.0.2.1 port 5555 ssh2",
              "SYSLOG_IDENTIFIER": "sshd", "_PID": "812", "_SYSTEMD_UNIT": "sshd.service",
              "_COMM": "sshd", "_EXE": "/usr/sbin/sshd", "_UID": "0", "_GID": "0",
              "_TRANSPORT": "syslog", "PRIORITY": "6"}


def logger_line(text):
    """An entry a local user writes with logger(1): its trusted fields name that user."""
    return {"MESSAGE": text, "SYSLOG_IDENTIFIER": "logger", "_PID": "4242",
            "_SYSTEMD_UNIT": "session-3.scope", "_COMM": "logger", "_EXE": "/usr/bin/logger",
            "_UID": "1000", "_GID": "1000", "_TRANSPORT": "syslog", "PRIORITY": "5"}


def posts(server, since):
    return [r for r in server.requests("/logs")[since:] if r.method == "POST"]


def delivered(batches):
    """The batches' texts in the order of the source, oldest first: each batch lists its
    events newest first, and the batches follow each other oldest first."""
    return [m for b in batches for m in reversed(messages(b))]


def check_batches(batches, expected):
    assert all(len(json.loads(b.body)) <= LIMIT for b in batches), [
        len(json.loads(b.body)) for b in batches]
    assert delivered(batches) == expected


def test_a_login_followed_by_a_flood_of_3000_entries_all_arrive_in_one_cycle(host, runs):
    host.write_journal([logger_line("before the flood")])
    assert [messages(b) for b in runs.cycle().batches] == [["before the flood"]]

    flood = [f"flood {i}" for i in range(3000)]
    host.write_journal([REAL_LOGIN] + [logger_line(text) for text in flood])
    since = len(host.server.requests("/logs"))
    run = AgentRun(host, runs.tmp_path / "flood.log")
    wait_for(lambda: run.check_alive() and len(delivered(posts(host.server, since))) >= 3001,
             60, lambda: f"3001 events at the server; log:\n{run.log()}")
    run.wait_quiet()
    assert run.stop() == 0, run.log()

    batches = posts(host.server, since)
    check_batches(batches, [REAL_LOGIN["MESSAGE"]] + flood)
    assert len(batches) == 7  # 3001 at 500 a batch
    assert run.cycles_done() == 1
    login = json.loads(batches[0].body)[-1]
    assert (login["event_type"], login["username"], login["source_ip"]) == (
        "ssh.login.success", "alice", "192.0.2.1")


@pytest.mark.parametrize("kind", ["journal", "file"])
def test_2500_new_lines_between_two_cycles_are_at_the_server_before_the_next_tick(
        host, runs, kind):
    interval = 10
    config = {"server_url": host.server.url, "server_id": "7070",
              "sync_interval_seconds": interval}
    host.write_config(config)
    if kind == "file":
        host.server.set_log_config([file_source(APP_LOG, "app")])
        host.write(APP_LOG, "first\n")
    else:
        host.write_journal([logger_line("first")])
    run = AgentRun(host, runs.tmp_path / "catch-up.log")
    wait_for(lambda: run.check_alive() and len(run.requests("/logs")) >= 1, 20,
             lambda: f"the first cycle's batch; log:\n{run.log()}")
    run.wait_quiet()
    first_tick = run.requests("/heartbeat")[0].time
    # The lines must all be written between the two cycles: well before the second tick.
    assert time.monotonic() - first_tick < interval - 3

    lines = [f"line {i}" for i in range(2500)]
    if kind == "file":
        with open(host.path(APP_LOG), "a") as f:
            f.write("".join(text + "\n" for text in lines))
    else:
        host.write_journal([logger_line(text) for text in lines])
    since = len(host.server.requests("/logs"))

    wait_for(lambda: run.check_alive() and len(delivered(posts(host.server, since))) >= 2500,
             3 * interval, lambda: f"2500 lines at the server; log:\n{run.log()}")
    run.wait_quiet()
    assert run.stop() == 0, run.log()

    batches = posts(host.server, since)
    check_batches(batches, lines)
    heartbeats = run.requests("/heartbeat")
    assert len(heartbeats) >= 2
    second_tick = heartbeats[1].time
    next_tick = heartbeats[2].time if len(heartbeats) > 2 else float("inf")
    assert all(second_tick < b.time < next_tick for b in batches), (
        [b.time for b in batches], [h.time for h in heartbeats])
