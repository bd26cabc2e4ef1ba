#!/usr/bin/python3
"""The agent's peak RSS after one cycle that gets an answer of a costly shape within its
ceiling, measured on the real binary against the devserver (run by scripts/bench, as root:
it uses the system tests' sandbox).

Each shape runs in a fresh sandbox on an enrolled host, one agent each, one after the other:
  floor:           an ordinary server with three users, the same single cycle;
  empty entries:   the access list is 31 MiB of `[{},{},...]`;
  small list:      the access list is 8 MiB of `[{},{},...]`;
  refused names:   the access list is 29 MiB of entries with distinct user IDs whose
                   system_username is all digits, which the sync refuses;
  empty sources:   the log configuration is 1 MiB of `[{},{},...]`.
The figure is VmHWM (the kernel's peak RSS) once the cycle has ended and the agent waits for
its next tick. Goal: for every shape at most 4 times the body plus 16 MiB."""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "system"))

from agent_cycles import print_and_save, waiting_for_tick  # noqa: E402
from agent_session import AgentRun, wait_for  # noqa: E402
from footprint_proc import status_kib  # noqa: E402
from sandbox import Sandbox  # noqa: E402
from test_enroll import SERVER_ID, enroll_host  # noqa: E402

MIB = 1 << 20
ACCOUNTS_ROUTE = f"/agent/servers/{SERVER_ID}/accounts"
LOG_CONFIG_ROUTE = f"/agent/servers/{SERVER_ID}/log-config"
USERS = [{"user_id": i, "username": f"bench{i}", "system_username": f"bench{i}"}
         for i in range(1, 4)]


def empty_objects(size):
    """`[{},{},...,{}]` of exactly `size` bytes or a byte or two less."""
    count = (size - 4) // 3
    return {"stream": {"head": "[", "repeat": "{},", "count": count, "tail": "{}]",
                       "chunked": False}}, 1 + 3 * count + 3


def refused_names(size):
    entries, total, i = [], 1, 0
    while True:
        i += 1
        entry = f'{{"user_id":{i},"system_username":"{i}"}}'
        if total + len(entry) + 1 > size:
            break
        entries.append(entry)
        total += len(entry) + 1
    body = ("[" + ",".join(entries) + "]").encode()
    return {"status": 200, "body": body}, \
        len(body)


def shapes():
    yield "floor", None, None
    yield "empty entries", ACCOUNTS_ROUTE, empty_objects(31 * MIB)
    yield "small list", ACCOUNTS_ROUTE, empty_objects(8 * MIB)
    yield "refused names", ACCOUNTS_ROUTE, refused_names(29 * MIB)
    yield "empty sources", LOG_CONFIG_ROUTE, empty_objects(MIB)


def measure(workdir, name, route, answer):
    with Sandbox(Path(workdir) / name.replace(" ", "-")) as sb:
        enroll_host(sb, sync_interval_seconds=3600)
        sb.server.set_accounts(USERS)
        sb.install_systemctl_reloader()
        step, body_bytes = answer if answer else (None, 0)
        if step:
            sb.server.script(route, step)
        run = AgentRun(sb, Path(workdir) / f"{name.replace(' ', '-')}.log")
        # The first cycle has ended once the agent waits for its next tick.
        wait_for(lambda: run.check_alive() and run.requests("/log-config")
                 and waiting_for_tick(run.pid), 900, lambda: f"the first cycle:\n{run.log()}",
                 interval=0.05)
        hwm = status_kib(run.pid, "VmHWM")["VmHWM"]
        run.stop(timeout=120)
        return {"shape": name, "body_bytes": body_bytes, "vm_hwm_kib": hwm,
                "goal_kib": (4 * body_bytes + 16 * MIB) // 1024 if body_bytes else None}


def summarise(rows):
    floor = rows[0]["vm_hwm_kib"]
    lines = [f"floor (an ordinary cycle): peak RSS (VmHWM) {floor} KiB"]
    met = True
    for r in rows[1:]:
        ok = r["vm_hwm_kib"] <= r["goal_kib"]
        met = met and ok
        lines.append(f"{r['shape']}: {r['body_bytes'] / MIB:.1f} MiB answer: peak RSS (VmHWM) "
                     f"{r['vm_hwm_kib']} KiB, {r['vm_hwm_kib'] - floor} KiB above the floor "
                     f"(goal <= {r['goal_kib']} KiB: {'met' if ok else 'MISSED'})")
    return lines, met


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", required=True)
    parser.add_argument("--json", help="write the figures here")
    args = parser.parse_args(argv)
    if os.geteuid() != 0:
        print("answer shapes: needs root (sandbox)", file=sys.stderr)
        return 1
    os.environ["QUILLMERE_AGENT_BIN"] = os.path.abspath(args.agent)
    with tempfile.TemporaryDirectory(prefix="quillmere-answer-shapes-") as workdir:
        rows = [measure(workdir, *shape) for shape in shapes()]
    lines, met = summarise(rows)
    print_and_save({"rows": rows, "summary": lines}, args.json)
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
