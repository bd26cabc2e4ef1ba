#!/usr/bin/python3
"""The agent's footprint, measured on the real binary against the devserver (run by
scripts/bench, as root: it uses the system tests' sandbox).

Two agents run at the same time, each in its own sandbox, at the shortest interval (5 s):
  busy: 20 cycles, each shipping a 500-event batch from an auth log (and one managed
        account); its peak anonymous memory (RssAnon, sampled) and peak RSS (VmHWM, kept by
        the kernel) beside the same figures for curl fetching one small file from the same
        devserver over HTTPS with the agent's client certificate (curl maps the same TLS and
        HTTP libraries, so the shared pages are the same);
  idle: no managed accounts and nothing to ship; its own CPU time of each cycle after the
        first two (scheduler run time, between readings taken while it waits for its tick:
        agent_cycles.py), and the files it writes in those cycles, seen through inotify on
        its state directory, /etc/quillmere, /etc/ssh and /etc itself (file_writes.py).
  ceilings (after the other two, alone): what the unit's MemoryMax and TasksMax must hold:
        the agent and every tool it runs (useradd, usermod, chage, systemctl ...) counted
        together, as the service's cgroup counts them, over a first cycle that creates many
        accounts with homes and ships a big batch, and a second one that revokes half of them
        (locked, expired) and ships another: the peak of their summed VmRSS and of their task
        count, beside the unit's figures.
Also the size of the stripped binary. Goals: peak RssAnon <= 4 MiB, <= 2.5 ms CPU per idle
cycle, no file written in an idle cycle."""

from __future__ import annotations

import argparse
import collections
import json
import os
import statistics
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
from agent_cycles import CycleClock, print_and_save  # noqa: E402
from file_writes import WriteWatch  # noqa: E402
from footprint_proc import PeakSampler, TreeSampler, cpu_seconds, status_kib  # noqa: E402
from sandbox import Sandbox  # noqa: E402

BUSY_CYCLES = 20
BATCH = 500
IDLE_CYCLES = 12
IDLE_INTERVAL = 5
GOAL_IDLE_WRITES = 0
GOAL_RSS_ANON_KIB = 4 * 1024
GOAL_IDLE_CPU_MS = 2.5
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
        sb.write_config(demo_config(sb.server.url, IDLE_INTERVAL))
        run = AgentRun(sb, Path(workdir) / "idle.log")
        clock = CycleClock(run, IDLE_INTERVAL)
        sampler = PeakSampler(run.pid).start()
        run.wait_cycles(2)
        # Every file the agent owns or may rewrite: its state, the configuration, sshd's.
        watch = WriteWatch([(sb.root / "state", True), (sb.root / "etc" / "ssh", True),
                            (sb.root / "etc" / "quillmere", True), (sb.root / "etc", False)])
        prev = clock.boundary()
        watch.drain()
        beats = len(sb.server.requests("/heartbeat"))
        per_cycle, writes, written, renamed_to = [], [], collections.Counter(), \
            collections.Counter()
        ticks0, run0 = cpu_seconds(run.pid)
        for _ in range(cycles):
            now = clock.boundary()
            per_cycle.append((now - prev).run_s * 1000)
            seen = watch.drain()
            writes.append(sum(seen["written"].values()))
            written.update(seen["written"])
            renamed_to.update(seen["renamed_to"])
            prev = now
        ticks1, run1 = cpu_seconds(run.pid)
        done = len(sb.server.requests("/heartbeat")) - beats
        watch.close()
        sampler.stop()
        run.stop()
        if done != cycles or watch.overflowed:
            raise RuntimeError(f"{done} cycles in {cycles} intervals"
                               f"{' (inotify overflowed)' if watch.overflowed else ''}")
        root = str(sb.root)
        shipped = len(shipped_events(sb.server))
        out["idle"] = {
            "cycles": cycles, "events_shipped": shipped,
            "cpu_ms_per_cycle_stat": (ticks1 - ticks0) * 1000 / cycles,
            "cpu_ms_per_cycle_schedstat": (run1 - run0) * 1000 / cycles,
            "cpu_ms_cycles": per_cycle, "cpu_ms_best": min(per_cycle),
            "cpu_ms_median": statistics.median(per_cycle),
            "writes_per_cycle": writes,
            "files_written": {_inside(k, root): v for k, v in sorted(written.items())},
            "files_renamed_to": {_inside(k, root): v for k, v in sorted(renamed_to.items())},
            "peak_rss_anon_kib": sampler.peak_rss_anon_kib, "vm_hwm_kib": sampler.vm_hwm_kib,
            "loadavg": os.getloadavg(),
        }


def _inside(host_path, root):
    """The sandbox's own name of one of its files, for the report."""
    rel = host_path[len(root):] if host_path.startswith(root) else host_path
    for host, inside in (("/state", STATE_DIR), ("/etc", "/etc")):
        if rel.startswith(host + "/"):
            return inside + rel[len(host):]
    return rel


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
    cpu = idle["cpu_ms_median"]
    cpu_ok = cpu <= GOAL_IDLE_CPU_MS
    writes = statistics.median(idle["writes_per_cycle"])
    replaced = ", ".join(f"{name} x{n}" for name, n in idle["files_renamed_to"].items())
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
        f"per cycle median {cpu:.2f} ms, best {idle['cpu_ms_best']:.2f} ms (scheduler run "
        f"time; mean {idle['cpu_ms_per_cycle_schedstat']:.2f} ms, utime+stime mean "
        f"{idle['cpu_ms_per_cycle_stat']:.2f} ms in 10 ms ticks) (goal <= {GOAL_IDLE_CPU_MS} "
        f"ms: {'met' if cpu_ok else 'MISSED'}; load average {idle['loadavg'][0]:.2f}); peak "
        f"RssAnon {idle['peak_rss_anon_kib']} KiB, peak RSS {idle['vm_hwm_kib']} KiB",
        f"idle run: files written per cycle median {writes:g} (per cycle "
        f"{idle['writes_per_cycle']}; goal {GOAL_IDLE_WRITES}: "
        f"{'met' if writes <= GOAL_IDLE_WRITES else 'MISSED'}); replaced: {replaced or 'none'}",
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
        def guarded(fn, cycles):
            try:
                fn(workdir, results, cycles)
            except Exception as err:  # reported below; the other measurement goes on
                errors.append(f"{fn.__name__}: {err}")

        threads = [threading.Thread(target=guarded, args=(fn, cycles))
                   for fn, cycles in ((measure_busy, args.busy_cycles),
                                      (measure_idle, args.idle_cycles))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        # The ceilings run loads the machine with account tools: alone, after the idle
        # cycles were measured.
        guarded(measure_ceilings, args.ceiling_users)
        results["size"] = binary_size(args.agent, workdir)
    if errors:
        for e in errors:
            print(f"footprint: FAILED {e}", file=sys.stderr)
        return 1
    results["summary"] = summarise(results)
    print_and_save(results, args.json)
    return 0


if __name__ == "__main__":
    sys.exit(main())
