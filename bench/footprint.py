#!/usr/bin/python3
"""The agent's footprint, measured on the real binary against the devserver (run by
scripts/bench, as root: it uses the system tests' sandbox).

Two agents run at the same time, each in its own sandbox, at the shortest interval (5 s):
  busy: 20 cycles, each shipping a 500-event batch from an auth log (and one managed
        account); its peak anonymous memory (RssAnon, sampled) and peak RSS (VmHWM, kept by
        the kernel) beside the same figures for curl fetching one small file from the same
        devserver over HTTPS with the agent's client certificate (curl maps the same TLS and
        HTTP libraries, so the shared pages are the same);
  idle: no managed accounts and nothing to ship; its own CPU time per cycle (user+system,
        what getrusage(RUSAGE_SELF) reports), over the cycles after the first.
  ceilings: what the unit's MemoryMax and TasksMax must hold: the agent and every tool it
        runs (useradd, usermod, chage, systemctl ...) counted together, as the service's
        cgroup counts them, over a first cycle that creates many accounts with homes and
        ships a big batch, and a second one that revokes half of them (locked, expired)
        and ships another: the peak of their summed VmRSS and of their task count, beside
        the unit's figures.
Also the size of the stripped binary. Goals: peak RssAnon <= 4 MiB, <= 5 ms CPU per idle
cycle."""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "system"))

from agent_session import (STATE_DIR, AgentRun, demo_config, find_child,  # noqa: E402
                           shipped_events, wait_for)
from footprint_proc import PeakSampler, TreeSampler, cpu_seconds, status_kib  # noqa: E402
from sandbox import Sandbox  # noqa: E402

BUSY_CYCLES = 20
BATCH = 500
IDLE_CYCLES = 12
GOAL_RSS_ANON_KIB = 4 * 1024
GOAL_IDLE_CPU_MS = 5.0
CEILING_USERS = 200
CEILING_BATCH = 5000
UNIT = HERE.parent / "packaging" / "quillmere-agent.service"
FALLBACK_FILES = ("/var/log/auth.log", "/var/log/secure", "/var/log/syslog",
                  "/var/log/messages")


def auth_lines(count):
    t = time.localtime()
    stamp = time.strftime("%b %d %H:%M:%S", t)
    return "".join(f"{stamp} bench sshd[{1000 + i % 9000}]: Failed password for user{i % 97} "
                   f"from 198.51.100.{i % 250} port {20000 + i} ssh2\n" for i in range(count))


def measure_busy(workdir, out, cycles):
    with Sandbox(Path(workdir) / "busy") as sb:
        sb.server.set_accounts([{"user_id": 7, "username": "bench", "email": "",
                                 "system_username": "", "keys": []}])
        sb.server.set_log_config([{"source_id": "auth", "kind": "file",
                                   "file_path": "/var/log/auth.log", "parser": "syslog",
                                   "category": "auth"}])
        sb.install_systemctl_reloader()
        sb.write("/var/log/auth.log", auth_lines(cycles * BATCH), mode=0o640)
        sb.write_config(demo_config(sb.server.url, 5, log_batch_size=BATCH))
        run = AgentRun(sb, Path(workdir) / "busy.log")
        sampler = PeakSampler(run.pid).start()
        run.wait_cycles(cycles, timeout=cycles * 5 + 60)
        wait_for(lambda: len(sb.server.log_batches()) >= cycles, 30, "the last batch")
        final = status_kib(run.pid, "RssAnon", "VmHWM", "RssFile", "RssShmem")
        sampler.stop()
        curl = measure_curl(sb)
        run.stop()
        sizes = [len(b) for b in sb.server.log_batches()]
        out["busy"] = {
            "cycles": run.cycles_done(), "batch_sizes": sizes,
            "events": len(shipped_events(sb.server)),
            "peak_rss_anon_kib": sampler.peak_rss_anon_kib, "vm_hwm_kib": sampler.vm_hwm_kib,
            "final": final, "samples": sampler.samples, "max_threads": sampler.max_threads,
            "curl": curl,
        }


def measure_curl(sb, rounds=3):
    """curl fetching the user-CA answer (a few hundred bytes) with the agent's own client
    certificate. The devserver holds each answer 0.3 s so the sampler sees curl after its
    handshake, where its memory peaks; VmHWM is the kernel's exact peak up to then."""
    cfg = json.loads(sb.read("/etc/quillmere/agent.json"))
    url = f"{sb.server.url}/agent/servers/{cfg['server_id']}/ssh-ca"
    sb.server.script(f"/agent/servers/{cfg['server_id']}/ssh-ca",
                     *[{"delay": 0.3} for _ in range(rounds)])
    best = {"peak_rss_anon_kib": 0, "vm_hwm_kib": 0}
    for _ in range(rounds):
        proc = sb.spawn(["curl", "-sS", "-o", "/dev/null", "--cert", f"{STATE_DIR}/agent.crt",
                         "--key", f"{STATE_DIR}/agent.key", url])
        pid = find_child(proc, "/usr/bin/curl")
        sampler = PeakSampler(pid, interval=0.001).start() if pid > 0 else None
        proc.communicate(timeout=30)
        if sampler is None or proc.returncode != 0:
            raise RuntimeError(f"curl failed with {proc.returncode}")
        sampler.stop()
        best["peak_rss_anon_kib"] = max(best["peak_rss_anon_kib"], sampler.peak_rss_anon_kib)
        best["vm_hwm_kib"] = max(best["vm_hwm_kib"], sampler.vm_hwm_kib)
    return best


def measure_idle(workdir, out, cycles):
    with Sandbox(Path(workdir) / "idle") as sb:
        for path in FALLBACK_FILES:  # the copied host logs would give it something to ship
            sb.run(["rm", "-f", path], check=True)
        sb.install_systemctl_reloader()
        sb.write_config(demo_config(sb.server.url, 5))
        run = AgentRun(sb, Path(workdir) / "idle.log")
        sampler = PeakSampler(run.pid).start()
        run.wait_cycles(2)
        # Take the first reading just after a cycle, while the agent waits for its tick.
        time.sleep(0.5)
        ticks0, run0 = cpu_seconds(run.pid)
        done0 = run.cycles_done()
        run.wait_cycles(done0 + cycles - 1, timeout=cycles * 5 + 30)
        time.sleep(0.5)
        ticks1, run1 = cpu_seconds(run.pid)
        cycles = run.cycles_done() - done0
        sampler.stop()
        run.stop()
        shipped = len(shipped_events(sb.server))
        out["idle"] = {
            "cycles": cycles, "events_shipped": shipped,
            "cpu_ms_per_cycle_stat": (ticks1 - ticks0) * 1000 / cycles,
            "cpu_ms_per_cycle_schedstat": (run1 - run0) * 1000 / cycles,
            "peak_rss_anon_kib": sampler.peak_rss_anon_kib, "vm_hwm_kib": sampler.vm_hwm_kib,
        }


def measure_ceilings(workdir, out, users):
    with Sandbox(Path(workdir) / "ceilings") as sb:
        accounts = [{"user_id": 1000 + i, "username": f"ceil{i}", "email": "",
                     "system_username": "", "keys": []} for i in range(users)]
        sb.server.set_accounts(accounts)
        sb.server.set_log_config([{"source_id": "auth", "kind": "file",
                                   "file_path": "/var/log/auth.log", "parser": "syslog",
                                   "category": "auth"}])
        sb.install_systemctl_reloader()
        sb.write("/var/log/auth.log", auth_lines(2 * CEILING_BATCH), mode=0o640)
        sb.write_config(demo_config(sb.server.url, 5, log_batch_size=CEILING_BATCH,
                                    account_policy={"create_home": True,
                                                    "lock_on_revoke": True}))
        run = AgentRun(sb, Path(workdir) / "ceilings.log")
        sampler = TreeSampler(run.pid).start()
        run.wait_cycles(1, timeout=users * 2 + 60)
        sb.server.set_accounts(accounts[: users // 2])
        run.wait_cycles(2, timeout=users * 2 + 60)
        wait_for(lambda: len(sb.server.log_batches()) >= 2, 30, "the second batch")
        hwm = status_kib(run.pid, "VmHWM")
        sampler.stop()
        run.stop()
        reports = sb.server.sync_reports()
        out["ceilings"] = {
            "users": users, "batch": CEILING_BATCH,
            "applied": reports[0].get("applied_count"),
            "revoked": reports[1].get("revoked_count"),
            "batch_sizes": [len(b) for b in sb.server.log_batches()],
            "peak_tree_rss_kib": sampler.peak_rss_kib, "peak_tasks": sampler.peak_tasks,
            "peak_processes": sampler.peak_processes, "samples": sampler.samples,
            "agent_vm_hwm_kib": hwm and hwm["VmHWM"], "unit": unit_ceilings(),
        }


def unit_ceilings():
    """MemoryMax and TasksMax as the unit in the source tree sets them."""
    found = {}
    for line in UNIT.read_text().splitlines():
        key, _, value = line.partition("=")
        if key in ("MemoryMax", "TasksMax"):
            found[key] = value
    return found


def memory_kib(value):
    units = {"K": 1, "M": 1024, "G": 1024 * 1024}
    return int(value[:-1]) * units[value[-1]] if value and value[-1] in units else None


def binary_size(agent, workdir):
    stripped = Path(workdir) / "quillmere-agent.stripped"
    subprocess.run(["strip", "-o", str(stripped), agent], check=True)
    return {"unstripped": os.path.getsize(agent), "stripped": stripped.stat().st_size}


def summarise(r):
    busy, idle, size = r["busy"], r["idle"], r["size"]
    curl = busy["curl"]
    anon_ok = busy["peak_rss_anon_kib"] <= GOAL_RSS_ANON_KIB
    cpu = idle["cpu_ms_per_cycle_schedstat"]
    cpu_ok = cpu <= GOAL_IDLE_CPU_MS
    return [
        f"busy run: {busy['cycles']} cycles, {busy['events']} events in "
        f"{len(busy['batch_sizes'])} batches (sizes {min(busy['batch_sizes'], default=0)}-"
        f"{max(busy['batch_sizes'], default=0)}), {busy['samples']} samples, "
        f"{busy['max_threads']} thread(s)",
        f"agent peak RssAnon {busy['peak_rss_anon_kib']} KiB (goal <= {GOAL_RSS_ANON_KIB} KiB: "
        f"{'met' if anon_ok else 'MISSED'}), peak RSS (VmHWM) {busy['vm_hwm_kib']} KiB",
        f"curl (one small HTTPS fetch, same devserver): peak RssAnon "
        f"{curl['peak_rss_anon_kib']} KiB, peak RSS {curl['vm_hwm_kib']} KiB",
        f"idle run: {idle['cycles']} cycles, {idle['events_shipped']} events shipped; own CPU "
        f"per cycle {cpu:.2f} ms (scheduler run time), "
        f"{idle['cpu_ms_per_cycle_stat']:.2f} ms (utime+stime, 10 ms ticks) "
        f"(goal <= {GOAL_IDLE_CPU_MS} ms: {'met' if cpu_ok else 'MISSED'}); peak RssAnon "
        f"{idle['peak_rss_anon_kib']} KiB, peak RSS {idle['vm_hwm_kib']} KiB",
        f"binary: {size['stripped']} bytes stripped ({size['unstripped']} unstripped)",
        *summarise_ceilings(r["ceilings"]),
    ]


def summarise_ceilings(c):
    unit = c["unit"]
    memory_max = memory_kib(unit.get("MemoryMax", ""))
    tasks_max = int(unit["TasksMax"]) if unit.get("TasksMax", "").isdigit() else None
    share = (f", {100 * c['peak_tree_rss_kib'] / memory_max:.0f}% of the unit's "
             f"MemoryMax={unit['MemoryMax']}" if memory_max else ", the unit sets no MemoryMax")
    tasks = (f", {100 * c['peak_tasks'] / tasks_max:.0f}% of the unit's TasksMax={tasks_max}"
             if tasks_max else ", the unit sets no TasksMax")
    return [
        f"ceilings run: {c['applied']} accounts created with homes, {c['revoked']} revoked, "
        f"batches of {c['batch_sizes']} events, {c['samples']} samples",
        f"agent and its tools together: peak VmRSS sum {c['peak_tree_rss_kib']} KiB{share}; "
        f"agent alone VmHWM {c['agent_vm_hwm_kib']} KiB",
        f"peak tasks {c['peak_tasks']} in {c['peak_processes']} processes{tasks}",
    ]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", required=True)
    parser.add_argument("--json", help="write the figures here")
    parser.add_argument("--busy-cycles", type=int, default=BUSY_CYCLES)
    parser.add_argument("--idle-cycles", type=int, default=IDLE_CYCLES)
    parser.add_argument("--ceiling-users", type=int, default=CEILING_USERS)
    args = parser.parse_args(argv)
    if os.geteuid() != 0:
        print("footprint: needs root (sandbox)", file=sys.stderr)
        return 1
    os.environ["QUILLMERE_AGENT_BIN"] = os.path.abspath(args.agent)
    results, errors = {}, []
    with tempfile.TemporaryDirectory(prefix="quillmere-footprint-") as workdir:
        def guarded(fn, count):
            try:
                fn(workdir, results, count)
            except Exception as err:  # reported below; the other measurement goes on
                errors.append(f"{fn.__name__}: {err}")

        threads = [threading.Thread(target=guarded, args=(fn, count))
                   for fn, count in ((measure_busy, args.busy_cycles),
                                      (measure_idle, args.idle_cycles),
                                      (measure_ceilings, args.ceiling_users))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        results["size"] = binary_size(args.agent, workdir)
    if errors:
        for e in errors:
            print(f"footprint: FAILED {e}", file=sys.stderr)
        return 1
    results["summary"] = summarise(results)
    for line in results["summary"]:
        print(line)
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
