#!/usr/bin/python3
"""The whole agent's file pipeline: CPU per line and memory per cycle (run by scripts/bench,
as root: it uses the system tests' sandbox).

The real binary runs in a sandbox against the stand-in server, pinned to one CPU, with one
file source (/var/log/auth.log, the syslog parser) and a batch size and byte budget that take a
whole cycle's lines. A deterministic auth log (bench/authlog.py: 1M lines of about 100 bytes) is appended in
cycles of 200 000 lines, and the whole log is sent through the agent `--repeats` times.

Per cycle (see agent_cycles.py for how the boundaries are found):
  post   the agent's CPU from the cycle's start until the server has the log batch: read
         while the server holds its answer for a moment (the next lines are appended then);
  cycle  the agent's CPU from the cycle's start to its end, the wait for the next tick, which
         includes everything after the answer (state file, freeing the batch, trimming);
  memory peak RssAnon (sampled) and VmHWM (the kernel's peak, reset at the cycle's start),
         beside the size of the batch's JSON;
  floors over the same bytes of the same file right after the cycle, pinned to the same CPU
         (bench/pipeline_floor.cpp): read + memchr split, RE2's DFA with the agent's syslog
         pattern and no groups, RE2 with all five groups, and the whole work's least (the
         line decided by the DFA and split by hand, its JSON event written, AES-256-GCM
         over the JSON).
The goals are stated against RE2's five-group floor of the same run, so that they hold as a
ratio on a loaded machine; the agent is also reported against the whole work's floor. The reference rows were measured elsewhere and are not rebuilt
here."""

from __future__ import annotations

import argparse
import json
import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "system"))

import authlog  # noqa: E402
from agent_cycles import (CycleClock, add_shipping_options, floor_path, fmt_range,  # noqa: E402
                          hold, pinned, pinning, run_floor, run_shipping_bench,
                          shipping_cycle, summary, wait_request)
from agent_session import STATE_DIR, AgentRun  # noqa: E402
from perf_profile import Profile  # noqa: E402
from sandbox import Sandbox  # noqa: E402
from test_enroll import SERVER_ID, enroll_host  # noqa: E402

LINES = 1_000_000
CYCLE_LINES = 200_000
REPEATS = 3
INTERVAL = 5
HOLD_SECONDS = 0.3
# A batch budget that takes a whole cycle's lines (about 490 bytes of JSON each), so that a
# cycle is one pass and one POST.
BUDGET_PER_EVENT = 1024
SEED_LINES = 10
LOG_FILE = "/var/log/auth.log"
LOGS_ROUTE = f"/agent/servers/{SERVER_ID}/logs"
GOAL_US_PER_LINE = 1.0
AIM_US_PER_LINE = 0.8
# The whole cycle at no more than RE2's five-group floor of the same run.
GOAL_RATIO_TO_FLOOR = 1.0
GOAL_MEMORY_FACTOR, GOAL_MEMORY_SLACK_KIB = 1.3, 4 * 1024

REFERENCE = [
    ("floor: read + memchr split", "0.013"),
    ("floor: RE2 DFA only (no groups)", "0.18"),
    ("floor: RE2 with all five groups", "0.69-0.80"),
    ("Fluent Bit tail + regex + null", "1.75-2.17"),
    ("Fluent Bit tail + regex + HTTPS json_lines", "2.6-3.6"),
    ("this agent, until the POST has arrived", "2.1-2.6"),
    ("this agent, after the POST until the cycle ends", "1.4 more"),
]
FLOORS = (("split", "read + memchr split"), ("dfa", "RE2 DFA, no groups"),
          ("groups", "RE2, all five groups"),
          ("work", "whole work: DFA, split, JSON, AES-GCM"))


def chunks(data, per_chunk):
    """(offset, length, lines) of consecutive runs of `per_chunk` lines of `data`."""
    out, start, count = [], 0, 0
    at = data.find(b"\n")
    while at >= 0:
        count += 1
        if count == per_chunk:
            out.append((start, at + 1 - start, count))
            start, count = at + 1, 0
        at = data.find(b"\n", at + 1)
    if count:
        out.append((start, len(data) - start, count))
    return out


def run_floors(build_dir, path, offset, length, cpus):
    out, _ = run_floor([floor_path(build_dir, "pipeline_floor"), str(path), str(offset),
                        str(length)], cpus)
    figures = {}
    for line in out.decode().splitlines():
        row = json.loads(line)
        if row["matched"] != row["lines"]:
            raise RuntimeError(f"floor {row['floor']}: {row['matched']} of {row['lines']} lines "
                               "matched the syslog pattern")
        figures[row["floor"]] = row["cpu_seconds"] * 1e6 / row["lines"]
    return figures


def measure(args, workdir):
    data = authlog.lines(args.lines)
    seed = authlog.lines(SEED_LINES, seed=1)
    pieces = chunks(data, args.cycle_lines)
    cpus = pinning(args.cpus)
    with Sandbox(Path(workdir) / "sandbox") as sb:
        enroll_host(sb, sync_interval_seconds=args.interval,
                    log_batch_size=args.cycle_lines + SEED_LINES,
                    log_batch_max_bytes=BUDGET_PER_EVENT * (args.cycle_lines + SEED_LINES))
        sb.install_systemctl_reloader()
        sb.server.set_log_config([{"source_id": "auth", "kind": "file", "file_path": LOG_FILE,
                                   "parser": "syslog", "category": "auth"}])
        log = sb.root / "log" / LOG_FILE.rsplit("/", 1)[1]
        log.write_bytes(seed)
        log.chmod(0o640)
        hold(sb.server, LOGS_ROUTE, args.hold)
        run = AgentRun(sb, Path(workdir) / "agent.log", wrapper=pinned([], cpus))
        clock = CycleClock(run, args.interval)

        # The first cycle ships the seed lines; while the server holds that batch, the
        # first run of lines is appended, and so on: appends never meet a read.
        schedule = [piece for _ in range(args.repeats) for piece in pieces]
        base = len(seed)
        posts = 1
        first = wait_request(sb.server, LOGS_ROUTE, posts, args.interval * 4 + 30, run)
        first.body = b""
        append(log, data, schedule[0])
        prev = clock.boundary()
        profile = Profile(args.perf).start(run.pid) if args.perf else None
        cycles = []
        for i, (offset, length, count) in enumerate(schedule):
            following = schedule[i + 1] if i + 1 < len(schedule) else None
            file_offset = base + (i // len(pieces)) * len(data) + offset
            posts += 1
            cycle, prev = shipping_cycle(
                sb, run, clock, prev, LOGS_ROUTE, posts, args.hold,
                while_held=(lambda: append(log, data, following)) if following else None,
                after=lambda: {"floors_us_per_line": run_floors(args.build_dir, log, file_offset,
                                                                length, cpus)})
            cycles.append({"lines": count, **cycle})
        if profile is not None:
            profile.stop()
        state = json.loads(sb.read(f"{STATE_DIR}/log.state.json"))
        run.stop()
    return {"cycles": cycles, "log_bytes": len(data), "lines": args.lines,
            "repeats": args.repeats, "cpus": cpus, "interval": args.interval,
            "final_offset": stored_offset(state), "file_bytes": len(seed) + args.repeats * len(data),
            "loadavg": os.getloadavg()}


def append(path, data, piece):
    offset, length, _ = piece
    with open(path, "ab") as f:
        f.write(data[offset:offset + length])


def stored_offset(state):
    """The read position the agent stored for its one source (log.state.json maps each
    source's id to its position)."""
    (position,) = state.values()
    return position.get("offset", 0)


def figures(r):
    """The per-line and memory figures of every cycle."""
    rows = []
    for c in r["cycles"]:
        lines = c["lines"]
        post = c["post_cpu_s"] * 1e6 / lines
        whole = c["cycle_cpu_s"] * 1e6 / lines
        groups = c["floors_us_per_line"]["groups"]
        work = c["floors_us_per_line"]["work"]
        rows.append({"post_us": post, "cycle_us": whole, "after_post_us": whole - post,
                     "ratio_to_groups_floor": whole / groups if groups > 0 else None,
                     "ratio_to_work_floor": whole / work if work > 0 else None,
                     "peak_rss_anon_mib": c["peak_rss_anon_kib"] / 1024,
                     "vm_hwm_mib": c["vm_hwm_kib"] / 1024,
                     "json_mib": c["json_bytes"] / 2**20,
                     "anon_per_event_bytes": c["peak_rss_anon_kib"] * 1024 / max(c["events"], 1),
                     "json_per_event_bytes": c["json_bytes"] / max(c["events"], 1),
                     "memory_goal_mib": (GOAL_MEMORY_FACTOR * c["json_bytes"] / 1024
                                         + GOAL_MEMORY_SLACK_KIB) / 1024,
                     **{f"floor_{k}_us": v for k, v in c["floors_us_per_line"].items()}})
    return rows


def summarise(r):
    rows = figures(r)
    col = lambda key: summary([row[key] for row in rows])  # noqa: E731
    lines = [f"{len(rows)} cycles of {r['cycles'][0]['lines']} lines "
             f"({r['lines']} lines x {r['repeats']}), agent and floors pinned to CPU "
             f"{r['cpus'] or 'none'}, interval {r['interval']} s, load average "
             f"{r['loadavg'][0]:.2f}",
             "",
             f"{'pipeline':<50} {'us per line (CPU)':<40}",
             ]
    for key, name in FLOORS:
        lines.append(f"{'floor (this run): ' + name:<50} {fmt_range(col(f'floor_{key}_us'))}")
    lines += [
        f"{'agent, until the POST has arrived':<50} {fmt_range(col('post_us'))}",
        f"{'agent, after the POST until the cycle ends':<50} {fmt_range(col('after_post_us'))}",
        f"{'agent, whole cycle':<50} {fmt_range(col('cycle_us'))}",
        f"{'agent whole cycle / RE2 five-group floor':<50} "
        f"{fmt_range(col('ratio_to_groups_floor'), 'x', 2)}",
        f"{'agent whole cycle / whole-work floor':<50} "
        f"{fmt_range(col('ratio_to_work_floor'), 'x', 2)}",
        "",
        "memory per cycle (MiB)",
        f"  peak RssAnon {fmt_range(col('peak_rss_anon_mib'), digits=1)}",
        f"  VmHWM        {fmt_range(col('vm_hwm_mib'), digits=1)}",
        f"  batch JSON   {fmt_range(col('json_mib'), digits=1)}",
        f"  per event: peak RssAnon {fmt_range(col('anon_per_event_bytes'), ' B', 0)}; JSON "
        f"{fmt_range(col('json_per_event_bytes'), ' B', 0)}",
        "",
        "goals (the median of this run, then every cycle)",
    ]
    whole = col("cycle_us")["median"]
    ratio = col("ratio_to_groups_floor")["median"]
    # Each cycle against the floor of its own moment: the goal holds for every one of them.
    ratios = [row["ratio_to_groups_floor"] for row in rows
              if row["ratio_to_groups_floor"] is not None]
    worst = max(ratios) if ratios else float("nan")
    anon = col("peak_rss_anon_mib")["median"]
    allowed = col("memory_goal_mib")["median"]
    lines += [
        f"  whole cycle <= {GOAL_US_PER_LINE} us per line (aim {AIM_US_PER_LINE}): "
        f"{whole:.3f} us, {'met' if whole <= GOAL_US_PER_LINE else 'MISSED'}",
        f"  the same as a ratio: <= {GOAL_RATIO_TO_FLOOR}x RE2's five-group floor: {ratio:.2f}x, "
        f"{'met' if ratio <= GOAL_RATIO_TO_FLOOR else 'MISSED'}",
        f"  every cycle <= {GOAL_RATIO_TO_FLOOR}x its own RE2 five-group floor: worst "
        f"{worst:.2f}x, {'met' if worst <= GOAL_RATIO_TO_FLOOR else 'MISSED'}",
        f"    per cycle: {' '.join(f'{r:.2f}' for r in ratios)}",
        f"  peak RssAnon <= {GOAL_MEMORY_FACTOR}x JSON + 4 MiB ({allowed:.1f} MiB): "
        f"{anon:.1f} MiB, {'met' if anon <= allowed else 'MISSED'}",
        "",
        "reference, measured elsewhere and not rebuilt here (us per line, CPU):",
        *[f"  {name:<48} {value}" for name, value in REFERENCE],
    ]
    return lines


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_shipping_options(parser, REPEATS, INTERVAL, HOLD_SECONDS)
    parser.add_argument("--lines", type=int, default=LINES)
    parser.add_argument("--cycle-lines", type=int, default=CYCLE_LINES)
    args = parser.parse_args(argv)
    return run_shipping_bench(parser, args, "pipeline", measure, figures, summarise)


if __name__ == "__main__":
    sys.exit(main())
