"""Answers fetched only when they changed, and compression both ways: the real binary in a
sandbox against a stand-in server that tags its answers (ETag, 304 to If-None-Match) and
compresses them, and that accepts gzip-compressed log batches."""

from __future__ import annotations

import gzip
import json

import pytest

from agent_session import STATE_DIR, AgentRun, wait_for
from test_enroll import enroll_host
from test_logs import FALLBACK_FILES, entry

SERVER_ID = "2727"
FETCHES = ("/ssh-ca", "/accounts", "/log-config")
ACCESS_CEILING = 32 << 20
USERS = [{"user_id": 900 + i, "username": f"fetch{i}", "email": "", "system_username": "",
          "keys": []} for i in range(3)]
NAMES = [f"fetch{i}_{900 + i}" for i in range(3)]


def route(suffix):
    return f"/agent/servers/{SERVER_ID}{suffix}"


def passwd_names(sb):
    return {line.split(":")[0] for line in sb.read("/etc/passwd").splitlines()}


def vm_hwm_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise RuntimeError("no VmHWM")


@pytest.fixture
def host(sandbox):
    sb = sandbox
    enroll_host(sb, server_id=SERVER_ID, sync_interval_seconds=5)
    for name in FALLBACK_FILES:
        p = sb.path(name)
        if p.exists() or p.is_symlink():
            p.unlink()
    sb.install_systemctl_reloader()
    sb.server.set_accounts(USERS)
    return sb


@pytest.mark.devserver(etags=True, gzip_answers=True)
def test_unchanged_answers_come_as_304_and_the_cycle_goes_on_with_the_kept_ones(host, tmp_path):
    run = AgentRun(host, tmp_path / "agent.log")
    run.wait_cycles(3)
    run.wait_quiet()  # the stop falls between cycles, not into the third one's log step
    run.stop()
    assert "error" not in run.log(), run.log()
    for suffix in FETCHES:
        reqs = run.requests(route(suffix))
        assert len(reqs) >= 3, suffix
        first, later = reqs[0], reqs[1:3]
        # The first answer came compressed and was decoded; the later ones were 304s to the
        # tag it carried.
        assert first.header("If-None-Match") is None, suffix
        assert first.header("Accept-Encoding") == "gzip", suffix
        assert first.status == 200, suffix
        # The server answers 304 only to the tag it gave.
        assert [r.status for r in later] == [304, 304], suffix
        assert len({r.header("If-None-Match") for r in later}) == 1, suffix
    # The kept access list did what the body did: the accounts stay, and the reports of the
    # cycles after the first are the first one's, byte for byte.
    assert set(NAMES) <= passwd_names(host)
    reports = [json.loads(r.body) for r in run.requests(route("/sync-report"))]
    assert len(reports) >= 3
    assert sorted(a["system_username"] for a in reports[0]["accounts"]) == NAMES
    assert all(a["present"] for a in reports[0]["accounts"])
    bodies = [r.body for r in run.requests(route("/sync-report"))]
    assert bodies[1:3] == [bodies[0], bodies[0]]


@pytest.mark.devserver(etags=True)
def test_a_changed_list_is_fetched_whole_and_applied(host, tmp_path):
    run = AgentRun(host, tmp_path / "agent.log")
    run.wait_cycles(2)
    host.server.set_accounts(USERS[:2])  # a new tag: the next fetch gets the new body
    wait_for(lambda: NAMES[2] not in {a["system_username"] for a in
                                      json.loads(run.requests(route("/sync-report"))[-1].body)
                                      .get("accounts", []) if a["present"]},
             30, lambda: f"the shortened list applied; log:\n{run.log()}")
    run.stop()
    statuses = [r.status for r in run.requests(route("/accounts"))]
    assert statuses[:2] == [200, 304] and statuses[-1] == 200, statuses


@pytest.mark.devserver(etags=True)
def test_a_304_after_a_restart_is_an_error_of_that_call_and_revokes_nothing(host, tmp_path):
    first = AgentRun(host, tmp_path / "first.log")
    first.wait_cycles(1)
    first.stop()
    assert set(NAMES) <= passwd_names(host)
    # A server that answers 304 although the restarted agent sent no tag.
    host.server.script(route("/accounts"), {"status": 304, "reason": "Not Modified"})
    run = host.agent("-once", timeout=60)
    assert run.returncode == 1, run.stderr
    assert "sync accounts error: remote status 304 Not Modified" in run.stderr, run.stderr
    accounts = [r for r in host.server.requests(route("/accounts"))]
    assert accounts[-1].header("If-None-Match") is None
    assert set(NAMES) <= passwd_names(host)
    # The other steps ran: the host report before, the log step after.
    assert "host update error" not in run.stderr and "log shipping error" not in run.stderr


def test_a_gzip_bomb_is_cut_at_the_ceiling_and_memory_stays_bounded(host, tmp_path):
    bomb = {"head": "[", "repeat": " ", "count": 4 << 30, "tail": "]"}  # 4 GiB decoded
    host.server.script(route("/accounts"), {"gzip_stream": bomb})
    run = AgentRun(host, tmp_path / "agent.log")
    run.wait_log(f"decode account access: answer larger than {ACCESS_CEILING} bytes")
    peak = vm_hwm_kib(run.pid)
    run.wait_cycles(2)  # the next cycle gets the real list and applies it
    run.stop()
    # The answer's buffer is the ceiling's size at most, beside what the agent holds anyway.
    assert peak < (ACCESS_CEILING >> 10) + 64 * 1024, f"peak {peak} KiB"
    assert set(NAMES) <= passwd_names(host)


def test_an_endless_compressed_answer_that_decodes_to_nothing_is_cut_too(host, tmp_path):
    # A gzip header, then empty stored deflate blocks for ever: not one decoded byte.
    empty_blocks = {"head": b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff",
                    "repeat": b"\x00\x00\x00\xff\xff"}
    host.server.script(route("/accounts"), {"stream": empty_blocks,
                                            "headers": {"Content-Encoding": "gzip"}})
    run = host.agent("-once", timeout=60)
    assert f"decode account access: answer larger than {ACCESS_CEILING} bytes" in run.stderr, \
        run.stderr
    fetch = host.server.requests(route("/accounts"))[0]
    after = [r for r in host.server.requests() if r.time > fetch.time]
    # Cut once the bytes as sent pass the ceiling (and an eighth), long before the 15-second
    # limit of a request: the log step's fetch followed at once.
    assert ACCESS_CEILING < fetch.streamed < 2 * ACCESS_CEILING
    assert after and after[0].route == route("/log-config")
    assert after[0].time - fetch.time < 10


@pytest.mark.parametrize("compression", [None, "none", "gzip"])
def test_log_batches_are_compressed_only_when_configured(host, tmp_path, compression):
    extra = {} if compression is None else {"log_compression": compression}
    host.write_config({"server_url": host.server.url, "server_id": SERVER_ID,
                       "sync_interval_seconds": 300, **extra})
    host.write_journal([entry(f"marker {i}") for i in range(3)])
    run = AgentRun(host, tmp_path / "agent.log")
    wait_for(lambda: run.check_alive() and run.requests(route("/logs")), 60,
             lambda: f"a log batch; log:\n{run.log()}")
    spool = host.path(f"{STATE_DIR}/spool")
    # The batch is committed, not left in the spool for another try: then the stop falls
    # between cycles.
    wait_for(lambda: run.check_alive() and not (spool.exists() and list(spool.iterdir())), 30,
             lambda: f"an empty spool; log:\n{run.log()}")
    run.wait_quiet()
    run.stop()
    batch = run.requests(route("/logs"))[0]
    assert batch.status == 200
    messages = sorted(e.get("raw", e.get("message")) for e in json.loads(batch.body))
    assert messages == [f"marker {i}" for i in range(3)]
    if compression == "gzip":
        assert batch.header("Content-Encoding") == "gzip"
        assert gzip.decompress(batch.wire_body) == batch.body
        assert int(batch.header("Content-Length")) == len(batch.wire_body)
    else:
        assert batch.header("Content-Encoding") is None
        assert batch.wire_body == batch.body
    assert batch.header("Content-Type") == "application/json"
    assert batch.header("Accept-Encoding") is None
    assert len(run.requests(route("/logs"))) == 1  # sent once: nothing was spooled for later
