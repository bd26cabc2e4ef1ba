#!/usr/bin/python3
"""The agent's peak RSS while it ships very long log events, measured on the real binary
against the devserver (run by scripts/bench, as root: it uses the system tests' sandbox).

Two cases, one after the other, each in its own sandbox at the shortest interval (5 s): 64
lines of 1 MiB of "<" appended to a followed file, and 500 journal entries whose MESSAGE is
1 MiB of random bytes, each followed by one ordinary line (tests/system/long_events.py). For
each: the agent's peak RSS (VmHWM, kept by the kernel) once the line after the long ones has
reached the server, beside its floor in the same run, the VmHWM after its first cycle with a
small batch; the batches it took and the seconds until the line after arrived.
Goal: VmHWM at most 64 MiB, alive, every long event cut and the line after at the server."""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "system"))

import long_events  # noqa: E402
from agent_cycles import print_and_save  # noqa: E402
from sandbox import Sandbox  # noqa: E402

GOAL_VM_HWM_KIB = 64 * 1024
CASES = {"file": long_events.run_file_case, "journal": long_events.run_journal_case}


def measure(workdir, name):
    with Sandbox(Path(workdir) / name) as sb:
        figures, requests = CASES[name](sb, Path(workdir) / f"{name}.log")
    figures["events"] = sum(r.body.count(b'"truncated":') for r in requests)
    return figures


def summarise(r):
    lines = []
    for name, f in r["cases"].items():
        ok = f["vm_hwm_kib"] <= GOAL_VM_HWM_KIB and f["alive"]
        lines.append(
            f"{name}: peak RSS (VmHWM) {f['vm_hwm_kib']} KiB beside its floor of "
            f"{f['seed_vm_hwm_kib']} KiB after a small batch (goal <= {GOAL_VM_HWM_KIB} KiB: "
            f"{'met' if ok else 'MISSED'}); {f['events']} cut events in {f['batches']} batches "
            f"of at most {max(f['batch_bytes'], default=0)} bytes; the line after them at the "
            f"server after {f['seconds']:.1f} s")
    return lines


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", required=True)
    parser.add_argument("--json", help="write the figures here")
    parser.add_argument("--cases", default="file,journal")
    args = parser.parse_args(argv)
    if os.geteuid() != 0:
        print("long events: needs root (sandbox)", file=sys.stderr)
        return 1
    os.environ["QUILLMERE_AGENT_BIN"] = os.path.abspath(args.agent)
    results = {"cases": {}}
    with tempfile.TemporaryDirectory(prefix="quillmere-long-events-") as workdir:
        for name in args.cases.split(","):
            results["cases"][name] = measure(workdir, name)
    results["summary"] = summarise(results)
    print_and_save(results, args.json)
    return 0


if __name__ == "__main__":
    sys.exit(main())
