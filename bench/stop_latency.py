#!/usr/bin/python3
"""How fast the agent stops: SIGTERM to process exit of the real binary, measured in the
system tests' sandbox against the devserver with the real account tools (run by
scripts/bench, as root).

The server lists 1000 users. The agent is stopped, each time in a fresh run:
  create:  while the first sync creates the accounts (useradd and the rest), once 100, 250,
           400, ... of them exist;
  refresh: in the middle of a sync that only refreshes the 1000 existing accounts;
  revoke:  in the middle of a sync that revokes all 1000 (lock_on_revoke: usermod, chage);
  idle:    between cycles, waiting for the next tick: the floor, what any stop costs;
  held probe: while the connect-time probe waits for a TLS handshake that the server holds
           (its own limit is 15 s).
A stop waits at most for the tools of the user under way, so the time per user (per new
account when creating) is printed beside the stops as their bound. Goal: every stop during a sync, and during a held probe, below 1 s. --held-probe-only
measures only the held probe beside the idle floor (a minute instead of many)."""

from __future__ import annotations

import argparse
import json
import os
import random
import select
import signal
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "system"))

from agent_session import AgentRun, STATE_DIR, demo_config, wait_for  # noqa: E402
from sandbox import Sandbox  # noqa: E402

USERS = 1000
GOAL_SECONDS = 1.0
CREATE_STOPS = (100, 250, 400, 550, 700, 850)
# A sync of 1000 users runs thousands of tools; a stop this long after the list arrived
# falls well inside it.
INTO_THE_SYNC = 3.0
# The stops land after a random part of a user's tools (seeded: the same points every run),
# not always just after the same tool.
JITTER_SECONDS = 0.5
jitter = random.Random(11).uniform


def managed_accounts(sb):
    return sum(1 for line in sb.read("/etc/passwd").splitlines() if line.startswith("bench_"))


def tool_running(pid):
    """Whether the agent has a child (a tool it runs) at the moment."""
    try:
        return bool(Path(f"/proc/{pid}/task/{pid}/children").read_text().split())
    except FileNotFoundError:
        return False


def stop_and_time(run):
    """SIGTERM to the agent's own PID, then the wait until its process has ended, seen
    through a pidfd the moment it happens (Popen.wait with a time-out polls at growing
    intervals, which would round the figures up to its steps)."""
    pidfd = os.pidfd_open(run.pid)
    try:
        t0 = time.monotonic()
        os.kill(run.pid, signal.SIGTERM)
        if not select.select([pidfd], [], [], 600)[0]:
            raise RuntimeError(f"the agent did not stop within 600 s:\n{run.log()}")
        latency = time.monotonic() - t0
    finally:
        os.close(pidfd)
    code = run.proc.wait(timeout=60)
    if code != 0:
        raise RuntimeError(f"the agent exited with {code}:\n{run.log()}")
    return latency


def start(sb, workdir, name):
    return AgentRun(sb, Path(workdir) / f"{name}.log")


def stop_during_creation(sb, workdir, at):
    """The first run starts on a host without accounts, so it also gives the time one new
    account takes (all its tools), the most a stop during creation can wait for."""
    existing = managed_accounts(sb)
    run = start(sb, workdir, f"create-{at}")
    wait_for(lambda: run.check_alive() and managed_accounts(sb) >= at, 600,
             f"{at} accounts created", interval=0.005)
    time.sleep(jitter(0, JITTER_SECONDS))
    in_sync = tool_running(run.pid)
    created, listed = managed_accounts(sb), run.requests("/accounts")[0].time
    row = {"phase": "create", "accounts_before": at, "tool_running": in_sync}
    if existing == 0:
        row["ms_per_new_account"] = (time.monotonic() - listed) * 1000 / created
    row["seconds"] = stop_and_time(run)
    row["accounts_after"] = managed_accounts(sb)
    return row


def stop_inside_a_sync(sb, workdir, phase):
    run = start(sb, workdir, phase)
    wait_for(lambda: run.check_alive() and run.requests("/accounts"), 60, "the access list")
    time.sleep(INTO_THE_SYNC + jitter(0, JITTER_SECONDS))
    run.check_alive()
    if run.requests("/sync-report"):
        raise RuntimeError(f"the {phase} sync ended before the stop: raise the user count")
    in_sync = tool_running(run.pid)
    return {"phase": phase, "tool_running": in_sync, "seconds": stop_and_time(run)}


def stop_when_idle(sb, workdir):
    run = start(sb, workdir, "idle")
    run.wait_cycles(1, timeout=600)
    run.wait_quiet()
    return {"phase": "idle", "seconds": stop_and_time(run)}


HELD_PROBE_STOPS = 5


def stop_during_a_held_probe(sb, workdir, i):
    sb.server.hold_handshakes(1)
    held = sb.server.held_handshakes()
    run = start(sb, workdir, f"held-probe-{i}")
    wait_for(lambda: run.check_alive() and sb.server.held_handshakes() > held, 60,
             "the probe's held handshake", interval=0.005)
    time.sleep(jitter(0, JITTER_SECONDS))
    return {"phase": "held probe", "seconds": stop_and_time(run)}


def measure_held_probe(workdir):
    rows = []
    with Sandbox(Path(workdir) / "sb") as sb:
        sb.install_systemctl_reloader()
        sb.write_config(demo_config(sb.server.url, 3600))
        for i in range(HELD_PROBE_STOPS):
            rows.append(stop_when_idle(sb, workdir))
            rows.append(stop_during_a_held_probe(sb, workdir, i))
    return rows


def full_sync(sb, workdir, name, users):
    """A run that completes one whole cycle, so the next phase starts from a known host; its
    time per user (from the access list to the report)."""
    run = start(sb, workdir, name)
    run.wait_cycles(1, timeout=900)
    run.stop(timeout=600)
    listed = run.requests("/accounts")[0].time
    reported = run.requests("/sync-report")[0].time
    return {"phase": name, "users": users, "ms_per_user": (reported - listed) * 1000 / users}


def measure(workdir):
    rows, syncs = [], []
    with Sandbox(Path(workdir) / "sb") as sb:
        sb.install_systemctl_reloader()
        sb.server.set_accounts([{"user_id": i, "username": f"bench_{i}"}
                                for i in range(1, USERS + 1)])
        sb.write_config(demo_config(sb.server.url, 3600,
                                    account_policy={"lock_on_revoke": True,
                                                    "username_template": "{{username}}"}))
        for at in CREATE_STOPS:
            rows.append(stop_during_creation(sb, workdir, at))
        last = USERS - CREATE_STOPS[-1]
        syncs.append(full_sync(sb, workdir, f"create the last {last}", USERS))
        syncs.append(full_sync(sb, workdir, "refresh", USERS))
        rows.append(stop_when_idle(sb, workdir))
        rows.append(stop_inside_a_sync(sb, workdir, "refresh"))
        sb.server.set_accounts([])
        rows.append(stop_inside_a_sync(sb, workdir, "revoke"))
        state = json.loads(sb.read(f"{STATE_DIR}/accounts.json"))
        rows[-1]["still_recorded"] = len(state["users"])
        for i in range(HELD_PROBE_STOPS):
            rows.append(stop_during_a_held_probe(sb, workdir, i))
    return rows, syncs


def summarise_held_probe(rows):
    held = [r["seconds"] for r in rows if r["phase"] == "held probe"]
    idle = [r["seconds"] for r in rows if r["phase"] == "idle"]
    worst = max(held)
    line = (f"stop during a held probe: worst {worst * 1000:.1f} ms, median "
            f"{statistics.median(held) * 1000:.1f} ms over {len(held)} stops (goal < "
            f"{GOAL_SECONDS * 1000:.0f} ms: {'met' if worst < GOAL_SECONDS else 'MISSED'})")
    if idle:
        line += (f"; floor (stop between cycles) median {statistics.median(idle) * 1000:.1f} ms, "
                 f"{min(idle) * 1000:.1f}-{max(idle) * 1000:.1f} ms over {len(idle)}")
    return line, worst < GOAL_SECONDS


def summarise(rows, syncs):
    during = [r["seconds"] for r in rows if r["phase"] not in ("idle", "held probe")]
    idle = [r["seconds"] for r in rows if r["phase"] == "idle"]
    worst = max(during)
    lines = [f"{r['phase']:>8}: {r['seconds'] * 1000:7.1f} ms"
             + (f" (at {r['accounts_before']} accounts, {r['accounts_after']} after)"
                if "accounts_before" in r else "")
             + (f" ({r['still_recorded']} users still recorded)" if "still_recorded" in r
                else "")
             + ("" if r.get("tool_running", True) else " [no tool was running]")
             for r in rows]
    lines += [f"whole sync ({s['phase']}, {s['users']} users): {s['ms_per_user']:.1f} ms per user"
              for s in syncs]
    lines += [f"creating accounts: {r['ms_per_new_account']:.1f} ms per new account"
              for r in rows if "ms_per_new_account" in r]
    bound = max([s["ms_per_user"] for s in syncs] +
                [r["ms_per_new_account"] for r in rows if "ms_per_new_account" in r])
    lines.append(f"stop during a {USERS}-user sync: worst {worst * 1000:.1f} ms, median "
                 f"{statistics.median(during) * 1000:.1f} ms over {len(during)} stops (goal < "
                 f"{GOAL_SECONDS * 1000:.0f} ms: {'met' if worst < GOAL_SECONDS else 'MISSED'});"
                 f" floor (stop between cycles) {idle[0] * 1000:.1f} ms; bound (the slowest user's"
                 f" tools on average) {bound:.1f} ms")
    held_line, held_met = summarise_held_probe(rows)
    lines.append(held_line)
    return lines, worst < GOAL_SECONDS and held_met


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", required=True)
    parser.add_argument("--json", help="write the figures here")
    parser.add_argument("--held-probe-only", action="store_true",
                        help="only the stops during a held probe, beside the idle floor")
    args = parser.parse_args(argv)
    if os.geteuid() != 0:
        print("stop latency: needs root (sandbox)", file=sys.stderr)
        return 1
    os.environ["QUILLMERE_AGENT_BIN"] = os.path.abspath(args.agent)
    with tempfile.TemporaryDirectory(prefix="quillmere-stop-") as workdir:
        if args.held_probe_only:
            rows, syncs = measure_held_probe(workdir), []
        else:
            rows, syncs = measure(workdir)
    if args.held_probe_only:
        line, met = summarise_held_probe(rows)
        lines = [f"{r['phase']:>10}: {r['seconds'] * 1000:7.1f} ms" for r in rows] + [line]
    else:
        lines, met = summarise(rows, syncs)
    for line in lines:
        print(line)
    if args.json:
        Path(args.json).write_text(json.dumps({"rows": rows, "syncs": syncs, "summary": lines}, indent=2))
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
