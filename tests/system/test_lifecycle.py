"""The agent's life as a fleet sees it: first boot, restarts, crashes at any moment, a
server that goes away and comes back, forced re-enrollment and a full disk.

The invariant behind every case: each event the agent is meant to deliver arrives at least
once, and an event arrives twice only when the batch that first carried it had not had its
read positions committed (the process died between the send and the commit, or the batch
was spooled and its events were collected again). The losses the design accepts (a journal
burst beyond the batch limit, the unread tail of a rotated file, an interrupted spool save)
are kept out: every round of new events stays far below the batch limit and no file is
rotated.

Events carry markers: "fseq=N" in auth-log lines, "jseq=N" in journal entries."""

import json
import os
import random
import re
import signal
import time

import pytest

from agent_session import (CONFIG_PATH, STATE_DIR, AgentRun, demo_config, parse_state_files,
                           wait_for)

AUTH_LOG = "/var/log/auth.log"
USER = {"user_id": 5, "username": "lifecycle", "email": "", "system_username": "", "keys": []}
SOURCES = [
    {"source_id": "journal", "kind": "journal", "name": "journal"},
    {"source_id": "auth", "kind": "file", "file_path": AUTH_LOG, "parser": "syslog",
     "category": "auth"},
]
MARKER = re.compile(r"\b([fj]seq=\d+)\b")
# Where links planted between runs lead: outside the state directory, like every file that
# must stay as it is.
PLANTED = "/etc/planted"
OWN_FILES = [f"{STATE_DIR}/{n}" for n in ("agent.crt", "ca.crt", "accounts.json",
                                          "log.state.json", "log.sources.sha256")] + [
    "/etc/ssh/quillmere_user_ca.pub", "/etc/ssh/sshd_config.d/quillmere.conf"]
PLANTED_BATCH = json.dumps([{"timestamp": "2024-01-01T00:00:00Z", "category": "auth",
                             "event_type": "planted", "message": "planted-secret"}])
STATE_ENTRIES = {"agent.key", "agent.crt", "ca.crt", "accounts.json", "log.state.json",
                 "log.sources.sha256", "spool", "agent.lock", "status.json"}


class Feed:
    """New log events with unique markers, appended to the auth log and the journal."""

    def __init__(self, sb):
        self.sb = sb
        self.expected = set()
        self.seq = 0
        sb.write(AUTH_LOG, "", mode=0o640)

    def add(self, lines=2, entries=2):
        text = ""
        for _ in range(lines):
            self.seq += 1
            self.expected.add(f"fseq={self.seq}")
            stamp = time.strftime("%b %d %H:%M:%S")
            text += (f"{stamp} lifecycle sshd[{400 + self.seq}]: Failed password for root "
                     f"from 198.51.100.9 port {30000 + self.seq} ssh2 fseq={self.seq}\n")
        with open(self.sb.path(AUTH_LOG), "a") as f:
            f.write(text)
        batch = []
        for _ in range(entries):
            self.seq += 1
            self.expected.add(f"jseq={self.seq}")
            batch.append({"MESSAGE": f"session opened for user deploy jseq={self.seq}",
                          "SYSLOG_IDENTIFIER": "sshd", "_PID": str(900 + self.seq),
                          "_SYSTEMD_UNIT": "ssh.service", "PRIORITY": "6"})
        if batch:
            self.sb.write_journal(batch)


def accepted_batches(server):
    """(request, markers) of every log batch the server answered with success."""
    out = []
    for req in server.requests("/logs"):
        if req.method == "POST" and req.status is not None and req.status < 300:
            markers = []
            for event in json.loads(req.body):
                # "raw" repeats the message text when the message was rewritten.
                found = MARKER.findall(event.get("message", "")) or MARKER.findall(
                    event.get("raw", ""))
                markers += sorted(set(found))
            out.append((req, markers))
    return out


def delivered_counts(server):
    counts = {}
    for _, markers in accepted_batches(server):
        for m in set(markers):
            counts[m] = counts.get(m, 0) + 1
    return counts


def wait_delivered(run, feed, timeout=40):
    wait_for(lambda: run.check_alive() and feed.expected <= set(delivered_counts(
        run.sb.server)), timeout, lambda: f"delivery of every event (log:\n{run.log()})")


def assert_no_duplicates(server):
    dups = {m: n for m, n in delivered_counts(server).items() if n > 1}
    assert not dups, dups


def assert_no_batch_carries_an_event_twice(server):
    for req, markers in accepted_batches(server):
        assert len(markers) == len(set(markers)), markers


def plant_links(sb, rng, round_no):
    """Replaces a random choice of the agent's own files by links to copies of themselves,
    and puts into the spool a link to a batch and a link in place of rejected/. Returns the
    targets: path -> content (None for a directory)."""
    base = f"{PLANTED}/{round_no}"
    os.makedirs(sb.path(base))
    targets = {}
    for own in OWN_FILES:
        link = sb.path(own)
        if not link.exists() or rng.random() < 0.5:
            continue
        target = f"{base}/{os.path.basename(own)}"
        content = link.read_bytes()
        sb.write(target, content, mode=0o600)
        link.unlink()
        os.symlink(target, link)
        targets[target] = content
    spool = sb.path(f"{STATE_DIR}/spool")
    if spool.is_dir() and not spool.is_symlink():
        batch = f"{base}/batch.json"
        sb.write(batch, PLANTED_BATCH, mode=0o600)
        os.symlink(batch, spool / f"{1000000000000000000 + round_no}.json")
        targets[batch] = PLANTED_BATCH.encode()
        if not os.path.lexists(spool / "rejected"):
            os.makedirs(sb.path(f"{base}/rejected"))
            os.symlink(f"{base}/rejected", spool / "rejected")
            targets[f"{base}/rejected"] = None
    return targets


def files_outside_the_state_dir(sb):
    """Path -> content of every file below the sandbox's /etc and /home (PLANTED aside)."""
    out = {}
    for top in ("/etc", "/home"):
        root = sb.path(top)
        for dirpath, dirnames, filenames in os.walk(root):
            rel_dir = "/" + os.path.relpath(dirpath, sb.path("/"))
            if rel_dir == PLANTED:
                dirnames[:] = []
                continue
            for name in filenames:
                p = os.path.join(dirpath, name)
                if os.path.isfile(p):
                    with open(p, "rb") as f:
                        out[f"{rel_dir}/{name}"] = f.read()
    return out


def assert_planted_unchanged(sb, planted):
    for target, content in planted.items():
        if content is None:
            assert os.listdir(sb.path(target)) == [], f"{target} gained entries"
        else:
            assert sb.path(target).read_bytes() == content, f"{target} was written through"


@pytest.fixture
def agent_host(sandbox):
    sandbox.server.set_accounts([USER])
    sandbox.server.set_log_config(SOURCES)
    sandbox.install_systemctl_reloader()
    sandbox.write_config(demo_config(sandbox.server.url, 5))
    return sandbox


def start(sb, tmp_path, *args, name="agent", env=None):
    return AgentRun(sb, tmp_path / f"{name}.log", *args, env=env)


def start_delivered(sb, tmp_path, feed, *args, name="agent", cycles=1, timeout=40):
    """Starts the agent and waits until it has run `cycles` cycles and the server holds
    every event of `feed`."""
    run = start(sb, tmp_path, *args, name=name)
    run.wait_cycles(cycles)
    wait_delivered(run, feed, timeout=timeout)
    return run


def test_first_boot_enrolls_runs_cycles_and_stops_on_sigterm(agent_host, tmp_path):
    sb = agent_host
    feed = Feed(sb)
    feed.add(lines=3, entries=3)
    run = start(sb, tmp_path)
    run.wait_cycles(1)
    feed.add()
    run.wait_cycles(2)
    wait_delivered(run, feed)
    run.wait_quiet()
    assert run.stop() == 0
    log = run.log()

    server_id = json.loads(sb.read(CONFIG_PATH))["server_id"]
    assert f"quillmere-agent started: server_id={server_id} interval=5s" in log
    assert log.rstrip().endswith("shutdown requested"), log
    assert len(sb.server.requests("/agent/enroll")) == 1
    assert len(sb.server.heartbeats()) >= 2
    assert all(r.client_subject and server_id in r.client_subject
               for r in sb.server.requests("/heartbeat"))
    assert_no_duplicates(sb.server)

    root = sb.path(STATE_DIR)
    modes = {p.name: p.stat().st_mode & 0o777 for p in root.iterdir()}
    assert set(modes) == STATE_ENTRIES
    assert modes.pop("spool") == 0o700
    assert set(modes.values()) == {0o600}, modes
    assert list((root / "spool").iterdir()) == []
    parse_state_files(sb)


def test_restart_resumes_without_enrolling_again_or_reshipping(agent_host, tmp_path):
    sb = agent_host
    feed = Feed(sb)
    feed.add(lines=4, entries=4)
    first = start_delivered(sb, tmp_path, feed, name="first", cycles=2)
    first.wait_quiet()
    assert first.stop() == 0
    identity = {n: sb.path(f"{STATE_DIR}/{n}").read_bytes() for n in ("agent.key",
                                                                         "agent.crt")}
    config = sb.read(CONFIG_PATH)

    feed.add(lines=3, entries=3)
    second = start_delivered(sb, tmp_path, feed, name="second", cycles=2)
    second.wait_quiet()
    assert second.stop() == 0

    assert len(sb.server.requests("/agent/enroll")) == 1
    assert {n: sb.path(f"{STATE_DIR}/{n}").read_bytes() for n in identity} == identity
    assert sb.read(CONFIG_PATH) == config
    assert "resetting per-source state" not in second.log()
    assert_no_duplicates(sb.server)


def test_kill_at_random_moments_keeps_every_state_file_and_the_invariant(agent_host,
                                                                        tmp_path):
    seed = int(os.environ.get("QUILLMERE_LIFECYCLE_SEED", time.time_ns() % 2**32))
    print(f"kill -9 seed: {seed} (replay with QUILLMERE_LIFECYCLE_SEED={seed})")
    rng = random.Random(seed)
    sb = agent_host
    feed = Feed(sb)
    feed.add()
    boot = start_delivered(sb, tmp_path, feed, name="boot")
    boot.wait_quiet()
    assert boot.stop() == 0
    outside = files_outside_the_state_dir(sb)

    runs = []  # (run, killed)
    planted = {}
    for i in range(20):
        planted.update(plant_links(sb, rng, i))
        feed.add(lines=rng.randint(0, 4), entries=rng.randint(0, 4))
        run = start(sb, tmp_path, name=f"kill{i}")
        time.sleep(rng.uniform(0.0, 1.2))
        assert run.proc.poll() is None, f"seed {seed}: run {i} ended by itself:\n{run.log()}"
        assert run.kill() == -signal.SIGKILL
        runs.append(run)
        try:
            parse_state_files(sb)
        except ValueError as err:  # json.JSONDecodeError included
            pytest.fail(f"seed {seed}: after kill {i} a state file does not parse: {err}")

    final = start_delivered(sb, tmp_path, feed, name="final", timeout=60)
    final.wait_quiet()
    assert final.stop() == 0

    assert len(sb.server.requests("/agent/enroll")) == 1, f"seed {seed}"
    # Links planted at the agent's own files were replaced or read, never written through;
    # a linked batch was never sent; nothing else outside the state directory changed.
    assert_planted_unchanged(sb, planted)
    assert not any("planted-secret" in r.body.decode(errors="replace")
                   for r in sb.server.requests("/logs")), f"seed {seed}"
    changed = {p for p, c in files_outside_the_state_dir(sb).items() if outside.get(p) != c}
    assert changed == set(), f"seed {seed}: {sorted(changed)}"
    assert_no_batch_carries_an_event_twice(sb.server)
    # A duplicate's first copy must be the last batch the server accepted from a killed
    # run: only there can the commit of the read positions have been lost.
    run_of_conn = {}
    for index, run in enumerate(runs):
        for req in run.requests():
            run_of_conn.setdefault(req.conn_id, index)
    last_of_killed_run = {}
    batches = accepted_batches(sb.server)
    for pos, (req, _) in enumerate(batches):
        if req.conn_id in run_of_conn:
            last_of_killed_run[run_of_conn[req.conn_id]] = pos
    allowed = set(last_of_killed_run.values())
    first_seen = {}
    for pos, (_, markers) in enumerate(batches):
        for m in markers:
            first_seen.setdefault(m, pos)
    counts = delivered_counts(sb.server)
    print(f"{len(batches)} batches, {len(counts)} events, "
          f"{sum(1 for n in counts.values() if n > 1)} delivered twice")
    for marker, count in counts.items():
        if count > 1:
            assert first_seen[marker] in allowed, (
                f"seed {seed}: {marker} delivered {count} times, first in batch "
                f"{first_seen[marker]}, which was committed")


def test_server_unreachable_then_back_delivers_the_spooled_batch_first(agent_host,
                                                                      tmp_path):
    sb = agent_host
    feed = Feed(sb)
    feed.add()
    run = start_delivered(sb, tmp_path, feed)
    run.wait_quiet()
    logs_path = f"/agent/servers/{json.loads(sb.read(CONFIG_PATH))['server_id']}/logs"
    state_before = sb.read(f"{STATE_DIR}/log.state.json")
    delivered_before = set(feed.expected)

    # The log endpoint drops every connection: a transport error, retried within the
    # cycle and then deferred to the next one.
    sb.server.script(logs_path, *[{"drop": True} for _ in range(1000)])
    outage_start = run.cycles_done()
    feed.add(lines=3, entries=3)
    spool = sb.path(f"{STATE_DIR}/spool")
    wait_for(lambda: list(spool.iterdir()), 30, "a spooled batch")
    spooled = [p.read_bytes() for p in spool.iterdir()]
    run.wait_cycles(outage_start + 3, timeout=60)
    feed.add(lines=2, entries=2)  # collected only once the spool is empty again
    run.wait_cycles(run.cycles_done() + 1, timeout=30)
    assert [p.read_bytes() for p in spool.iterdir()] == spooled
    assert sb.read(f"{STATE_DIR}/log.state.json") == state_before
    assert "log shipping deferred; will retry:" in run.log()

    sb.server.script(logs_path)  # reachable again
    wait_delivered(run, feed, timeout=30)
    run.wait_quiet()
    assert run.stop() == 0

    assert list(spool.iterdir()) == []
    accepted = accepted_batches(sb.server)
    first_after = next(i for i, (req, _) in enumerate(accepted) if req.body == spooled[0])
    newer = feed.expected - delivered_before
    # Oldest first: the spooled batch arrives before any batch with events written later.
    for m in newer:
        first = next(i for i, (_, markers) in enumerate(accepted) if m in markers)
        assert first >= first_after, m
    # Its events were not committed, so they come once more; nothing else does.
    spooled_markers = set(MARKER.findall(spooled[0].decode()))
    dups = {m for m, n in delivered_counts(sb.server).items() if n > 1}
    assert dups <= spooled_markers
    assert_no_batch_carries_an_event_twice(sb.server)


def test_force_enroll_resets_log_state_and_rotates_the_certificate(agent_host, tmp_path):
    sb = agent_host
    feed = Feed(sb)
    feed.add(lines=3, entries=3)
    first = start_delivered(sb, tmp_path, feed, name="first")
    server_id = json.loads(sb.read(CONFIG_PATH))["server_id"]
    # Leave a batch in the spool, as a host whose server was away would.
    logs_path = f"/agent/servers/{server_id}/logs"
    sb.server.script(logs_path, *[{"status": 503} for _ in range(1000)])
    feed.add(lines=1, entries=1)
    wait_for(lambda: list(sb.path(f"{STATE_DIR}/spool").iterdir()), 30, "a spooled batch")
    assert first.stop() == 0
    sb.server.script(logs_path)
    key = sb.path(f"{STATE_DIR}/agent.key").read_bytes()
    old_cert = sb.path(f"{STATE_DIR}/agent.crt").read_text()
    batches_before = len(accepted_batches(sb.server))

    second = start_delivered(sb, tmp_path, feed, "-f", name="forced")
    second.wait_quiet()
    assert second.stop() == 0

    enroll = sb.server.requests("/agent/enroll")
    assert len(enroll) == 2 and enroll[1].json().get("server_id") == server_id
    assert (f"force re-enrollment requested; rotating certificate in-place for "
            f"server_id={server_id}") in second.log()
    new_cert = sb.path(f"{STATE_DIR}/agent.crt").read_text()
    assert new_cert != old_cert and sb.server.enrolled[server_id] == new_cert
    assert sb.path(f"{STATE_DIR}/agent.key").read_bytes() == key
    assert json.loads(sb.read(CONFIG_PATH))["server_id"] == server_id
    # The spooled batch went with the reset, and collection started afresh: the first batch
    # after re-enrollment carries every event written so far, the old ones again.
    after = accepted_batches(sb.server)[batches_before:]
    assert after and feed.expected <= set(after[0][1])
    assert list(sb.path(f"{STATE_DIR}/spool").iterdir()) == []


def test_full_disk_under_the_state_dir_gives_clear_errors_and_recovers(agent_host,
                                                                       tmp_path):
    sb = agent_host
    sb.run(["mount", "-t", "tmpfs", "-o", "size=512k,mode=0700", "tmpfs", STATE_DIR],
           check=True)
    feed = Feed(sb)
    feed.add()
    run = start_delivered(sb, tmp_path, feed)

    filler = f"{STATE_DIR}/filler"
    sb.run(["dd", "if=/dev/zero", f"of={filler}", "bs=4k"])  # ends with ENOSPC
    feed.add(lines=2, entries=2)
    # An unchanged account state is not written again, so the list changes too: its new
    # record is what meets the full disk.
    sb.server.set_accounts([USER, {**USER, "user_id": 6}])
    done = run.cycles_done()
    run.wait_cycles(done + 2, timeout=40)
    log = run.log()
    full = [line for line in log.splitlines() if "No space left on device" in line]
    assert any("sync accounts error: " in line for line in full), log
    assert any("log shipping error: " in line for line in full), log
    parse_state_files(sb)

    sb.run(["rm", "-f", filler], check=True)
    wait_delivered(run, feed, timeout=40)
    # Recovered: a whole cycle after the delivery runs without any error.
    mark = len(run.log())
    run.wait_cycles(run.cycles_done() + 2, timeout=30)
    run.wait_quiet()
    assert run.stop() == 0
    assert " error: " not in run.log()[mark:], run.log()[mark:]
    parse_state_files(sb)
    # Failed writes leave no temporary files behind.
    assert {p.name for p in sb.path(STATE_DIR).iterdir()} == STATE_ENTRIES
