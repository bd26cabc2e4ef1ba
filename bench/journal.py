#!/usr/bin/python3
"""The whole agent's journal pass: CPU per entry and memory per cycle (run by scripts/bench,
as root: it uses the system tests' sandbox).

The real binary runs in a sandbox against the stand-in server, pinned to one CPU, with one
journal source and a batch size and byte budget above the entries of a cycle. Before it
starts, `--repeats` journal files of 100 000 entries of 13 fields each (the messages of bench/authlog.py, with
the fields journald gives sshd, cron, sudo and systemd-logind lines) are written aside with
systemd-journal-remote. At a cycle boundary one of them is moved, whole, into the sandbox's
/var/log/journal/<machine-id>/ in place of the one before, so every measured cycle walks
exactly that file's entries: the stored cursor is gone with the old file, and the walk goes
back to the new file's first entry.

Per cycle, as in pipeline.py (agent_cycles.py has the boundaries): the agent's CPU until the
server has the batch and until the cycle's end, peak RssAnon and VmHWM, the batch's JSON
size; then, over the same directory, pinned to the same CPU: `journalctl -D DIR -o export`
(its CPU from wait4) and the bare walks of bench/journal_floor.cpp (timestamps, cursor and
every field of each entry, nothing built), oldest first (sd_journal_next) and newest first
(the agent's direction). The reference rows were measured elsewhere and are not rebuilt
here."""

from __future__ import annotations

import argparse
import json
import os
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "system"))

import authlog  # noqa: E402
from agent_cycles import (CycleClock, add_shipping_options, floor_path, fmt_range,  # noqa: E402
                          pinned, pinning, run_floor, run_shipping_bench, shipping_cycle,
                          summary)
from agent_session import AgentRun  # noqa: E402
from perf_profile import Profile  # noqa: E402
from sandbox import Sandbox  # noqa: E402
from test_enroll import SERVER_ID, enroll_host  # noqa: E402

ENTRIES = 100_000
REPEATS = 5
INTERVAL = 5
HOLD_SECONDS = 0.3
# A batch budget that takes a whole cycle's entries (about 650 bytes of JSON each).
BUDGET_PER_EVENT = 1024
LOGS_ROUTE = f"/agent/servers/{SERVER_ID}/logs"
# 2025-12-22 00:00:00 UTC, twelve entries a second from there.
REALTIME_BASE_US = 1_766_361_600_000_000
ENTRY_SPACING_US = 83_333
GOAL_TO_JOURNALCTL = 0.7
GOAL_TO_WALK = 2.0

REFERENCE = [
    ("bare sd_journal_next + enumerate_data walk, timestamps, cursor", "1.13"),
    ("journalctl -o export", "3.6-3.7"),
    ("this agent, whole cycle", "5.05"),
]
# identifier -> (unit, executable, uid, facility, transport)
PROCESSES = {
    "sshd": ("ssh.service", "/usr/sbin/sshd", "0", "10", "syslog"),
    "CRON": ("cron.service", "/usr/sbin/cron", "0", "10", "syslog"),
    "sudo": ("session-4.scope", "/usr/bin/sudo", "1000", "10", "syslog"),
    "systemd-logind": ("systemd-logind.service", "/lib/systemd/systemd-logind", "0", "4",
                       "journal"),
}


def entries(count, repeat, seed):
    """`count` journal entries of 13 fields (_BOOT_ID comes from write_journal)."""
    out = []
    monotonic = 1_000_000 + repeat * count * ENTRY_SPACING_US
    realtime = REALTIME_BASE_US + repeat * count * ENTRY_SPACING_US
    for i, (ident, pid, message) in enumerate(authlog.messages(count, seed)):
        unit, exe, uid, facility, transport = PROCESSES[ident]
        out.append({
            "__REALTIME_TIMESTAMP": str(realtime + i * ENTRY_SPACING_US),
            "__MONOTONIC_TIMESTAMP": str(monotonic + i * ENTRY_SPACING_US),
            "MESSAGE": message, "SYSLOG_IDENTIFIER": ident, "SYSLOG_FACILITY": facility,
            "PRIORITY": "5" if message.startswith(("Failed", "Invalid")) else "6",
            "_PID": str(pid if pid is not None else 4000 + i % 1000), "_UID": uid, "_GID": uid,
            "_COMM": exe.rsplit("/", 1)[1], "_EXE": exe, "_SYSTEMD_UNIT": unit,
            "_HOSTNAME": authlog.HOST, "_TRANSPORT": transport,
        })
    return out


def stage_journals(sb, count, repeats, staging):
    """One journal file per repeat, written aside (journal-remote takes a few seconds each)."""
    staging.mkdir()

    def write(repeat):
        directory = staging / str(repeat)
        directory.mkdir()
        sb.write_journal(entries(count, repeat, seed=100 + repeat), name="bench.journal",
                         directory=directory)
        return directory / "bench.journal"

    with ThreadPoolExecutor(max_workers=min(repeats, 4)) as pool:
        return list(pool.map(write, range(repeats)))


def run_floors(build_dir, directory, cpus):
    _, journalctl = run_floor(["journalctl", "--no-pager", "-D", str(directory), "-o",
                               "export"], cpus, keep_output=False)
    walks = {}
    for direction in ("next", "previous"):
        out, _ = run_floor([floor_path(build_dir, "journal_floor"), str(directory), direction],
                           cpus)
        row = json.loads(out)
        walks[direction] = {"entries": row["entries"], "cpu_s": row["cpu_seconds"]}
    return {"journalctl_export_cpu_s": journalctl, "walks": walks}


def measure(args, workdir):
    cpus = pinning(args.cpus)
    with Sandbox(Path(workdir) / "sandbox") as sb:
        staged = stage_journals(sb, args.entries, args.repeats, sb.root / "journal-staging")
        journal_dir = sb.root / "log" / "journal" / sb.machine_id
        enroll_host(sb, sync_interval_seconds=args.interval,
                    log_batch_size=args.entries + 1000,
                    log_batch_max_bytes=BUDGET_PER_EVENT * (args.entries + 1000))
        sb.install_systemctl_reloader()
        sb.server.set_log_config([{"source_id": "journal", "kind": "journal",
                                   "name": "journal", "category": "auth"}])
        run = AgentRun(sb, Path(workdir) / "agent.log", wrapper=pinned([], cpus))
        clock = CycleClock(run, args.interval)
        prev = clock.boundary()  # the first cycle found an empty journal
        profile = Profile(args.perf).start(run.pid) if args.perf else None
        cycles, current = [], None
        for repeat, path in enumerate(staged):
            if current is not None:
                current.unlink()
            current = journal_dir / path.name
            path.rename(current)
            cycle, prev = shipping_cycle(
                sb, run, clock, prev, LOGS_ROUTE, repeat + 1, args.hold,
                after=lambda: run_floors(args.build_dir, journal_dir, cpus))
            cycles.append({"entries": args.entries, **cycle})
        if profile is not None:
            profile.stop()
        run.stop()
    return {"cycles": cycles, "entries": args.entries, "repeats": args.repeats, "cpus": cpus,
            "interval": args.interval, "loadavg": os.getloadavg()}


def figures(r):
    rows = []
    for c in r["cycles"]:
        n = c["entries"]
        us = lambda seconds: seconds * 1e6 / n  # noqa: E731
        walk_next = us(c["walks"]["next"]["cpu_s"])
        journalctl = us(c["journalctl_export_cpu_s"])
        whole = us(c["cycle_cpu_s"])
        rows.append({"post_us": us(c["post_cpu_s"]), "cycle_us": whole,
                     "journalctl_us": journalctl, "walk_next_us": walk_next,
                     "walk_previous_us": us(c["walks"]["previous"]["cpu_s"]),
                     "to_journalctl": whole / journalctl, "to_walk_next": whole / walk_next,
                     "peak_rss_anon_mib": c["peak_rss_anon_kib"] / 1024,
                     "vm_hwm_mib": c["vm_hwm_kib"] / 1024, "json_mib": c["json_bytes"] / 2**20})
    return rows


def summarise(r):
    rows = figures(r)
    col = lambda key: summary([row[key] for row in rows])  # noqa: E731
    to_jctl = col("to_journalctl")["median"]
    to_walk = col("to_walk_next")["median"]
    # The first cycle of the process is the one that pages in the batch's memory: the goal
    # holds for it too, and for every other.
    per_cycle = [row["to_journalctl"] for row in rows]
    worst = max(per_cycle) if per_cycle else float("nan")
    first = per_cycle[0] if per_cycle else float("nan")
    return [
        f"{len(rows)} cycles of {r['entries']} journal entries (13 fields), agent and floors "
        f"pinned to CPU {r['cpus'] or 'none'}, interval {r['interval']} s, load average "
        f"{r['loadavg'][0]:.2f}",
        "",
        f"{'journal pass':<52} us per entry (CPU)",
        f"{'floor (this run): bare walk, sd_journal_next':<52} {fmt_range(col('walk_next_us'))}",
        f"{'floor (this run): bare walk, sd_journal_previous':<52} "
        f"{fmt_range(col('walk_previous_us'))}",
        f"{'journalctl -o export (this run)':<52} {fmt_range(col('journalctl_us'))}",
        f"{'agent, until the POST has arrived':<52} {fmt_range(col('post_us'))}",
        f"{'agent, whole cycle':<52} {fmt_range(col('cycle_us'))}",
        f"{'agent whole cycle / journalctl -o export':<52} "
        f"{fmt_range(col('to_journalctl'), 'x', 2)}",
        f"{'agent whole cycle / bare walk (next)':<52} {fmt_range(col('to_walk_next'), 'x', 2)}",
        "",
        f"memory per cycle (MiB): peak RssAnon {fmt_range(col('peak_rss_anon_mib'), digits=1)}; "
        f"VmHWM {fmt_range(col('vm_hwm_mib'), digits=1)}; batch JSON "
        f"{fmt_range(col('json_mib'), digits=1)}",
        "",
        "goals (the median of this run, then every cycle)",
        f"  whole cycle <= {GOAL_TO_JOURNALCTL}x journalctl -o export: {to_jctl:.2f}x, "
        f"{'met' if to_jctl <= GOAL_TO_JOURNALCTL else 'MISSED'}",
        f"  every cycle <= {GOAL_TO_JOURNALCTL}x journalctl -o export of its own moment: worst "
        f"{worst:.2f}x (the first {first:.2f}x), "
        f"{'met' if worst <= GOAL_TO_JOURNALCTL else 'MISSED'}",
        f"    per cycle: {' '.join(f'{r:.2f}' for r in per_cycle)}",
        f"  whole cycle <= {GOAL_TO_WALK}x the bare walk: {to_walk:.2f}x, "
        f"{'met' if to_walk <= GOAL_TO_WALK else 'MISSED'}",
        "",
        "reference, measured elsewhere and not rebuilt here (us per entry, CPU):",
        *[f"  {name:<64} {value}" for name, value in REFERENCE],
    ]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_shipping_options(parser, REPEATS, INTERVAL, HOLD_SECONDS)
    parser.add_argument("--entries", type=int, default=ENTRIES)
    args = parser.parse_args(argv)
    return run_shipping_bench(parser, args, "journal", measure, figures, summarise)


if __name__ == "__main__":
    sys.exit(main())
