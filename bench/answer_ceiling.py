#!/usr/bin/python3
"""The agent's peak RSS under an access list that never ends, measured on the real binary
against the devserver (run by scripts/bench, as root: it uses the system tests' sandbox).

Two agents run at the same time, each in its own sandbox, at the shortest interval (5 s):
  floor:   an ordinary server with a short access list, for the same number of cycles;
  endless: the same server, but every answer to the access-list call is a chunked body that
           never ends, so every cycle's account sync reads up to the 32 MiB ceiling and
           stops there.
For each, the peak RSS (VmHWM, kept by the kernel) and the peak anonymous memory (RssAnon,
sampled); for the endless run also how much the server wrote before the agent hung up.
Goal: the endless run's VmHWM below 64 MiB."""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import threading
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "system"))

from agent_cycles import print_and_save  # noqa: E402
from agent_session import STATE_DIR, AgentRun  # noqa: E402
from footprint_proc import PeakSampler, status_kib  # noqa: E402
from sandbox import Sandbox  # noqa: E402

CYCLES = 6
SERVER_ID = "4242"
ACCOUNTS_ROUTE = f"/agent/servers/{SERVER_ID}/accounts"
GOAL_VM_HWM_KIB = 64 * 1024
CEILING_ERROR = "sync accounts error: decode account access: answer larger than 33554432 bytes"
USERS = [{"user_id": i, "username": f"bench{i}", "system_username": f"bench{i}"}
         for i in range(1, 4)]
ENDLESS = {"stream": {"head": "[", "repeat": '{"user_id":9,"username":"mallory","keys":[]},'}}


def enrolled_host(sb):
    sb.server.issue_client_cert(str(sb.path(STATE_DIR)), server_id=SERVER_ID)
    sb.write(f"{STATE_DIR}/ca.crt", sb.server.ca_cert_pem, mode=0o600)
    sb.write_config({"server_url": sb.server.url, "server_id": SERVER_ID,
                     "sync_interval_seconds": 5})


def measure(workdir, out, name, cycles):
    with Sandbox(Path(workdir) / name) as sb:
        enrolled_host(sb)
        sb.server.set_accounts(USERS)
        sb.install_systemctl_reloader()
        if name == "endless":
            sb.server.script(ACCOUNTS_ROUTE, *[ENDLESS] * (cycles + 2))
        run = AgentRun(sb, Path(workdir) / f"{name}.log")
        sampler = PeakSampler(run.pid).start()
        if name == "endless":
            run.wait_log(CEILING_ERROR, count=cycles, timeout=cycles * 8 + 60)
            done = run.log().count(CEILING_ERROR)
        else:
            run.wait_cycles(cycles, timeout=cycles * 8 + 60)
            done = run.cycles_done()
        final = status_kib(run.pid, "VmHWM", "VmRSS")
        sampler.stop()
        run.stop()
        out[name] = {
            "cycles": done, "vm_hwm_kib": final["VmHWM"], "final_rss_kib": final["VmRSS"],
            "peak_rss_anon_kib": sampler.peak_rss_anon_kib, "samples": sampler.samples,
            "streamed_mib": [round(r.streamed / 2**20, 1)
                             for r in sb.server.requests(ACCOUNTS_ROUTE) if r.streamed],
        }


def summarise(r):
    floor, endless = r["floor"], r["endless"]
    ok = endless["vm_hwm_kib"] < GOAL_VM_HWM_KIB
    return [
        f"floor: {floor['cycles']} ordinary cycles: peak RSS (VmHWM) {floor['vm_hwm_kib']} KiB, "
        f"peak RssAnon {floor['peak_rss_anon_kib']} KiB",
        f"endless access list: {endless['cycles']} cycles cut at the ceiling, server wrote "
        f"{endless['streamed_mib']} MiB before each hang-up: peak RSS (VmHWM) "
        f"{endless['vm_hwm_kib']} KiB (goal < {GOAL_VM_HWM_KIB} KiB: "
        f"{'met' if ok else 'MISSED'}), peak RssAnon {endless['peak_rss_anon_kib']} KiB, "
        f"RSS after the last cycle {endless['final_rss_kib']} KiB",
    ]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", required=True)
    parser.add_argument("--json", help="write the figures here")
    parser.add_argument("--cycles", type=int, default=CYCLES)
    args = parser.parse_args(argv)
    if os.geteuid() != 0:
        print("answer ceiling: needs root (sandbox)", file=sys.stderr)
        return 1
    os.environ["QUILLMERE_AGENT_BIN"] = os.path.abspath(args.agent)
    results, errors = {}, []
    with tempfile.TemporaryDirectory(prefix="quillmere-answer-ceiling-") as workdir:
        def guarded(name):
            try:
                measure(workdir, results, name, args.cycles)
            except Exception as err:  # reported below; the other measurement goes on
                errors.append(f"{name}: {err}")

        threads = [threading.Thread(target=guarded, args=(n,)) for n in ("floor", "endless")]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    if errors:
        for e in errors:
            print(f"answer ceiling: FAILED {e}", file=sys.stderr)
        return 1
    results["summary"] = summarise(results)
    print_and_save(results, args.json)
    return 0


if __name__ == "__main__":
    sys.exit(main())
