#!/usr/bin/python3
"""Figures of the packaged agent on a machine with a real init (tests/system/real_init.py:
the host's systemd as PID 1, real journald, the .deb of the release tree installed). A
measuring script, run by hand as root; not a test.

  bench/real_host.py heartbeat [--runs 5]
      From `systemctl enable --now` (through nsenter, from the host) to the first heartbeat
      at the stand-in server, on a fresh machine each run; beside it, as the floor of the
      same run, `systemd-run --wait /bin/true` (a unit started and finished by the same
      systemd, through the same nsenter).
  bench/real_host.py idle [--cycles 12] [--files 100] [--entries 20000]
      The agent's own CPU per idle cycle (5 s interval, no log sources: the default journal,
      then the fallback files) on two machines booted side by side, measured over the same
      wall time: one with the journal of its own boot only (1 file), one whose journal
      directory an earlier boot of the same machine-id filled with --files files
      (--entries entries of one unique line each, then `journalctl --rotate`). CPU from
      /proc/PID of the agent at the end of each cycle (it waits in poll() for its tick):
      utime+stime of /proc/PID/stat and the threads' schedstat run time. Goal: the large
      journal's median at most 1.2 times the 1-file journal's.
  bench/real_host.py rotation [--modes create,copytruncate] [--rate 200] [--seconds 60]
                              [--every 5]
      rsyslog writes /var/log/auth.log from `logger -p auth.info` (--rate numbered lines a
      second for --seconds), logrotate rotates it every --every seconds (`-f`, with the
      directives of a mode joined by "+": `create`, `copytruncate`,
      `copytruncate+compress+delaycompress`, ...), the agent follows the file (a file source from the
      server's log configuration, syslog parser, 5 s interval, a batch size above a cycle's
      lines). Afterwards: the lines rsyslog wrote (in auth.log and its rotated copies), the
      lines the server received, lost and duplicated ones.

--json PATH writes the figures as JSON too; --deb PATH installs that package instead of the
one cpack makes from the release tree (--build, default build/).
"""

from __future__ import annotations

import argparse
import json
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "system"))

from agent_cycles import agent_cpu, waiting_for_tick  # noqa: E402
from real_init import Machine, build_deb  # noqa: E402
from real_rotation import ROTATION_UNITS, rotation_run  # noqa: E402

BUILD = HERE.parent / "build"
INTERVAL = 5
# The idle cycle with a long journal against the one with a short journal.
IDLE_GOAL_RATIO = 1.2


def spread(values, unit="ms", scale=1000.0):
    v = [x * scale for x in values]
    return (f"min {min(v):.2f} {unit}, median {statistics.median(v):.2f} {unit}, "
            f"max {max(v):.2f} {unit} (n={len(v)})")


def configure(m, **extra):
    cfg = {"server_url": m.server_url, "sync_interval_seconds": INTERVAL, **extra}
    m.write("/etc/quillmere/agent.json", json.dumps(cfg), mode=0o600)


def start_agent(m, deb):
    m.install_agent(deb)
    m.enroll()
    return m.start_agent()


# -- start to first heartbeat


def measure_heartbeat(args, deb, workdir):
    agent, floor = [], []
    for i in range(args.runs):
        with Machine(workdir / f"heartbeat-{i}") as m:
            t0 = time.monotonic()
            m.run(["systemd-run", "--wait", "--quiet", "/bin/true"], check=True)
            floor.append(time.monotonic() - t0)
            agent.append(start_agent(m, deb))
    print("systemctl enable --now to the first heartbeat:", spread(agent))
    print("floor, systemd-run --wait /bin/true:          ", spread(floor))
    return {"heartbeat_s": agent, "floor_s": floor}


# -- idle cycles with a small and a large journal


def fill_journal(m, files, entries):
    """`files` journal files of the machine's own journald: `entries` unique lines each,
    then a rotation, so the files are journald's own, full of entries."""
    m.write("/etc/systemd/journald.conf.d/bench.conf",
            "[Journal]\nRateLimitIntervalSec=0\nSystemMaxFiles=1000\nSystemMaxUse=8G\n")
    m.systemctl("restart", "systemd-journald")
    gen = ("import sys\nn=int(sys.argv[1]); k=int(sys.argv[2])\nw=sys.stdout.write\n"
           "for i in range(n): w(f'filler {k:04d} {i:07d} ' + 'x' * 160 + '\\n')\n")
    for k in range(files - 1):
        m.run(["sh", "-c", 'python3 -c "$0" "$1" "$2" | systemd-cat -t filler', gen,
               str(entries), str(k)], timeout=600, check=True)
        m.run(["journalctl", "--rotate"], check=True, timeout=120)
    m.run(["journalctl", "--sync"], check=True, timeout=120)


def journal_files(m):
    d = m.journal_dir / m.machine_id
    files = list(d.glob("*.journal"))
    return len(files), sum(f.stat().st_size for f in files)


def idle_cycles(m, cycles, out):
    """The agent's CPU over `cycles` idle cycles, one reading at the end of each."""
    pid = m.agent_pid()
    readings = []
    seen = len(m.server.requests("/heartbeat"))
    while len(readings) <= cycles:
        m.wait_for(lambda: len(m.server.requests("/heartbeat")) > seen, 3 * INTERVAL,
                   "the next cycle")
        seen = len(m.server.requests("/heartbeat"))

        def idle():
            before = agent_cpu(pid)
            if not waiting_for_tick(pid):
                return None
            after = agent_cpu(pid)
            return after if after.run_s == before.run_s else None

        readings.append(m.wait_for(idle, INTERVAL, "the end of the cycle", interval=0.001))
    out["run_s"] = [b.run_s - a.run_s for a, b in zip(readings, readings[1:])]
    out["stat_s"] = [b.stat_s - a.stat_s for a, b in zip(readings, readings[1:])]


def measure_idle(args, deb, workdir):
    machine_id = "b" * 32
    journal = workdir / "large-journal"
    with Machine(workdir / "fill", journal_dir=journal, machine_id=machine_id) as m:
        t0 = time.monotonic()
        fill_journal(m, args.files, args.entries)
        print(f"filled the journal in {time.monotonic() - t0:.0f} s")
    small_m = Machine(workdir / "small")
    large_m = Machine(workdir / "large", journal_dir=journal, machine_id=machine_id)
    results = {}
    with small_m, large_m:
        for name, m in (("1-file", small_m), ("large", large_m)):
            configure(m)
            start_agent(m, deb)
        for name, m in (("1-file", small_m), ("large", large_m)):
            results[name] = {"files_bytes": journal_files(m)}
        # Two cycles to settle (the first walks what the boot logged), then both measured
        # over the same wall time.
        for m in (small_m, large_m):
            m.wait_for(lambda m=m: len(m.server.requests("/heartbeat")) >= 3, 4 * INTERVAL,
                       "two cycles")
        threads = [threading.Thread(target=idle_cycles, args=(m, args.cycles, results[name]))
                   for name, m in (("1-file", small_m), ("large", large_m))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    for name, r in results.items():
        files, size = r["files_bytes"]
        if "run_s" not in r:
            raise RuntimeError(f"no readings for the {name} journal")
        print(f"{name} journal ({files} files, {size / 2**20:.0f} MiB): agent CPU per idle "
              f"cycle, schedstat {spread(r['run_s'])}; /proc/PID/stat "
              f"{sum(r['stat_s']) / len(r['stat_s']) * 1000:.1f} ms per cycle on average "
              f"({sum(r['stat_s']) * 100:.0f} ticks over {len(r['stat_s'])} cycles)")
    ratio = statistics.median(results["large"]["run_s"]) / \
        statistics.median(results["1-file"]["run_s"])
    print(f"large / 1-file, medians: {ratio:.2f}x (goal <= {IDLE_GOAL_RATIO}x: "
          f"{'met' if ratio <= IDLE_GOAL_RATIO else 'MISSED'})")
    return results


# -- rotation


def measure_rotation(args, deb, workdir):
    results = []
    for mode in args.modes.split(","):
        with Machine(workdir / f"rotation-{mode}",
                     keep_units=ROTATION_UNITS) as m:
            r = rotation_run(m, lambda: start_agent(m, deb), mode, args.rate, args.seconds,
                             args.every)
        print(f"{mode}: {r['rotations']} rotations, {r['sent']} lines sent, "
              f"{r['in_files']} in the files, {r['shipped_unique']} shipped, "
              f"lost {r['lost']}, duplicated {r['duplicated']}")
        results.append(r)
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(BUILD))
    parser.add_argument("--deb", help="this package instead of one made from --build")
    parser.add_argument("--json")
    sub = parser.add_subparsers(dest="what", required=True)
    p = sub.add_parser("heartbeat")
    p.add_argument("--runs", type=int, default=5)
    p = sub.add_parser("idle")
    p.add_argument("--cycles", type=int, default=12)
    p.add_argument("--files", type=int, default=100)
    p.add_argument("--entries", type=int, default=20000)
    p = sub.add_parser("rotation")
    p.add_argument("--modes", default="create,copytruncate")
    p.add_argument("--rate", type=int, default=200)
    p.add_argument("--seconds", type=int, default=60)
    p.add_argument("--every", type=float, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="quillmere-real-host-") as tmp:
        workdir = Path(tmp)
        deb = Path(args.deb) if args.deb else build_deb(args.build, workdir / "deb")
        measure = {"heartbeat": measure_heartbeat, "idle": measure_idle,
                   "rotation": measure_rotation}[args.what]
        figures = measure(args, deb, workdir)
    if args.json:
        Path(args.json).write_text(json.dumps(figures, indent=1) + "\n")


if __name__ == "__main__":
    main()
