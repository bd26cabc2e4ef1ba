#!/usr/bin/python3
"""What a cycle costs once the accounts already match: process spawns, the agent's own CPU
and wall time of the cycles after the first (run by scripts/bench, as root: it uses the
system tests' sandbox).

The real binary runs in a sandbox against the stand-in server, pinned to one CPU, with
`--users` listed users (1000; 10 000 with --users 10000) and the real account tools. Every
tool it may run (id, useradd, usermod, chage, groupadd, and systemctl/service through the
sandbox's reloader) is a wrapper first on PATH that appends its command line to a record and
execs the real tool, so a tool run is still one process. Beside that record, every task
(process or thread) made in the sandbox's PID namespace is counted from the last PID the
kernel handed out there (/proc/loadavg read from inside by a small reader that never forks),
which catches any spawn the wrappers would miss.

Cycles measured, each from the moment the agent waits for its tick after the cycle before
(agent_cycles.py) to the same moment after it:
  converging  the first cycle: every account created with the real tools;
  converged   the next full cycle, nothing to change;
  drifted     one account's login shell changed on the host before the cycle (usermod -s
              /bin/sh, run by the benchmark, not counted), nothing changed on the server;
  added       one more user listed by the server.
For each: tool runs by tool, the accounts they named, tasks made in the sandbox, the agent's
own CPU (scheduler run time), the tools' CPU (the children's utime + stime the agent reaped)
and the account step's wall time (from the access list's fetch to the report's arrival)."""

from __future__ import annotations

import argparse
import collections
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "system"))

from agent_cycles import agent_cpu, pinned, pinning, print_and_save, wait_request  # noqa: E402
from agent_session import AgentRun  # noqa: E402
from sandbox import Sandbox  # noqa: E402
from test_enroll import SERVER_ID, enroll_host  # noqa: E402

USERS = 1000
INTERVAL = 5
HOLD_SECONDS = 0.5
HEARTBEAT_ROUTE = f"/agent/servers/{SERVER_ID}/heartbeat"
FALLBACK_FILES = ("/var/log/auth.log", "/var/log/secure", "/var/log/syslog",
                  "/var/log/messages")
TOOLS = ("id", "useradd", "usermod", "chage", "groupadd")
HOST_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
DRIFT_SHELL = "/bin/sh"
RESERVED_PIDS = 300  # where the kernel's PID allocation starts again after pid_max
GOALS = {1000: 0.050, 10000: 0.300}  # converged cycle's own CPU, seconds

# Prints the last PID of the namespace it runs in whenever it changes (and every 10 ms
# regardless, so a reader knows it is current); it only reads a file, never forks.
_PID_READER = r"""
import sys, time
last, quiet = None, 0
while True:
    pid = open("/proc/loadavg").read().split()[4]
    if pid != last or quiet >= 5:
        sys.stdout.write(pid + "\n"); sys.stdout.flush(); last, quiet = pid, 0
    else:
        quiet += 1
    time.sleep(0.002)
"""


class TaskCounter:
    """The tasks made in a sandbox's PID namespace since the counter started."""

    def __init__(self, sb):
        self.pid_max = int(Path("/proc/sys/kernel/pid_max").read_text())
        self._proc = sb.spawn(["/usr/bin/python3", "-u", "-c", _PID_READER],
                              stderr=subprocess.DEVNULL)
        self._lock = threading.Lock()
        self._total = 0
        self._last = None
        self._seen = 0.0
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        for line in self._proc.stdout:
            pid = int(line)
            with self._lock:
                if self._last is not None:
                    step = pid - self._last
                    if step < 0:  # wrapped past pid_max: allocation went on from 300
                        step = self.pid_max - self._last + pid - RESERVED_PIDS
                    self._total += step
                self._last = pid
                self._seen = time.monotonic()

    def count(self, timeout=5):
        """The count as of now: waits for a reading taken after this call."""
        asked = time.monotonic()
        deadline = asked + timeout
        while True:
            with self._lock:
                if self._seen > asked:
                    return self._total
            if time.monotonic() > deadline or self._proc.poll() is not None:
                raise RuntimeError("the PID reader in the sandbox stopped")
            time.sleep(0.005)

    def stop(self):
        self._proc.kill()
        self._proc.wait()


def install_tool_wrappers(sb, record):
    """Each tool first on PATH as a wrapper that records its command line and execs the real
    one (one process per run, as without it)."""
    for tool in TOOLS:
        real = shutil.which(tool, path=HOST_PATH)
        if real is None:
            raise RuntimeError(f"{tool} not found on {HOST_PATH}")
        sb.put_on_path(tool, f"#!/bin/sh\nprintf '%s\\n' \"{tool} $*\" >> {record}\n"
                             f"exec {real} \"$@\"\n")


def access_list(count, first_id=10000):
    return [{"user_id": first_id + i, "username": f"user{i:05d}", "email": "",
             "system_username": "", "keys": []} for i in range(count)]


class Observer:
    """Snapshots of the agent and its sandbox taken while the server holds a cycle's heartbeat,
    the first request of every cycle: the agent waits for the answer then, so its CPU and the
    records stand still. From one heartbeat to the next is one whole cycle, shifted by the
    short part before the heartbeat (host details and the connect probe), which every cycle
    has alike; it needs no rest between cycles, so a cycle may outlast the interval."""

    def __init__(self, sb, run, tasks, record, systemctl_record):
        self.sb, self.run, self.tasks = sb, run, tasks
        self.record, self.systemctl_record = record, systemctl_record

    def calls(self):
        """Both records, each in its own order: the tools' and the reloader's."""
        read = lambda p: p.read_text().splitlines() if p.exists() else []  # noqa: E731
        return read(self.record), [f"systemctl {c}" for c in read(self.systemctl_record)]

    def at_heartbeat(self, cycle, timeout):
        """The snapshot while the server holds the `cycle`-th heartbeat (1-based)."""
        beat = wait_request(self.sb.server, HEARTBEAT_ROUTE, cycle, timeout, self.run)
        return self.snapshot(beat)

    def snapshot(self, beat):
        snap = {"cpu": agent_cpu(self.run.pid), "tasks": self.tasks.count(),
                "calls": self.calls(), "requests": len(self.sb.server.requests())}
        if beat.status is not None:
            raise RuntimeError("the server answered the heartbeat before the snapshot was "
                               "complete; raise --hold")
        return snap

    def cycle_figures(self, name, before, after):
        calls = [c for new, old in zip(after["calls"], before["calls"]) for c in new[len(old):]]
        by_tool = collections.Counter(" ".join(c.split()[:2]) for c in calls)
        named = sorted({c.split()[-1] for c in calls if not c.startswith("systemctl")})
        reqs = self.sb.server.requests()[before["requests"]:after["requests"]]
        fetch = next((r.time for r in reqs if r.route.endswith("/accounts")), None)
        report = next((r.time for r in reqs if r.route.endswith("/sync-report")), None)
        cpu = after["cpu"] - before["cpu"]
        return {"cycle": name, "tool_runs": len(calls), "by_tool": dict(sorted(by_tool.items())),
                "accounts_named": len(named), "named_sample": named[:5],
                "calls_sample": calls if len(calls) <= 12 else [],
                "tasks": after["tasks"] - before["tasks"], "agent_cpu_s": cpu.run_s,
                "agent_cpu_stat_s": cpu.stat_s, "tools_cpu_s": cpu.children_s,
                "account_step_wall_s": (report - fetch) if fetch and report else None}


def seed_converged(sb, users, first_uid=20000):
    """Writes the accounts of `users` into the sandbox's passwd, shadow and group as the real
    tools leave them (the managed group with every member, /bin/bash, a locked password, no
    expiry), for lists whose converging cycle would take the tools far longer than a run may:
    the agent's first cycle then only records them, and the converged cycles are the same."""
    names = [u["username"] + f"_{u['user_id']}" for u in users]
    gid = first_uid - 1
    passwd = "".join(f"{n}:x:{first_uid + i}:{gid}::/home/{n}:/bin/bash\n"
                     for i, n in enumerate(names))
    shadow = "".join(f"{n}:!:20000:0:99999:7:::\n" for n in names)
    for path, text in (("/etc/passwd", passwd), ("/etc/shadow", shadow),
                       ("/etc/group", f"quillmere:x:{gid}:{','.join(names)}\n")):
        with open(sb.path(path), "a") as f:
            f.write(text)
    return names


def drift_account(sb, name):
    sb.run([shutil.which("usermod", path=HOST_PATH), "-s", DRIFT_SHELL, name], check=True)


def measure(args, workdir):
    cpus = pinning(args.cpus)
    users = access_list(args.users)
    cycles = ["converging", "converged", "drifted"] + (["added"] if args.added else [])
    with Sandbox(Path(workdir) / "sandbox") as sb:
        record = sb.root / "tool.calls"
        install_tool_wrappers(sb, record)
        sb.install_systemctl_reloader()
        for path in FALLBACK_FILES:  # nothing to ship: the cycle is the account step's
            sb.run(["rm", "-f", path], check=True)
        enroll_host(sb, sync_interval_seconds=args.interval)
        if args.seed:
            seed_converged(sb, users)
        sb.server.set_accounts(users)
        sb.server.script(HEARTBEAT_ROUTE, *[{"delay": args.hold}] * (len(cycles) + 1))
        tasks = TaskCounter(sb)
        try:
            run = AgentRun(sb, Path(workdir) / "agent.log", wrapper=pinned([], cpus))
            obs = Observer(sb, run, tasks, record, sb.root / "systemctl.calls")
            figures, drifted = [], None
            before = obs.at_heartbeat(1, 60)
            for k, name in enumerate(cycles, start=1):
                beat = wait_request(sb.server, HEARTBEAT_ROUTE, k + 1,
                                    args.timeout if k == 1 else args.cycle_timeout, run)
                after = obs.snapshot(beat)
                figures.append(obs.cycle_figures(name, before, after))
                following = cycles[k] if k < len(cycles) else None
                if following == "drifted":
                    # While the heartbeat is held, before this cycle's account step.
                    report = sb.server.sync_reports()[-1]["accounts"]
                    drifted = report[len(report) // 2]["system_username"]
                    drift_account(sb, drifted)
                    after = obs.snapshot(beat)
                elif following == "added":
                    sb.server.set_accounts(users + access_list(1, first_id=10000 + args.users))
                before = after
            figures[cycles.index("drifted")]["drifted"] = drifted
            shell = next(line.split(":")[6] for line in sb.read("/etc/passwd").splitlines()
                         if line.split(":")[0] == drifted)
            log = run.log()
            run.stop()
        finally:
            tasks.stop()
    return {"users": args.users, "seeded": args.seed, "interval": args.interval, "cpus": cpus,
            "cycles": figures, "drifted_shell_after": shell,
            "sync_errors": log.count("sync accounts error"), "loadavg": os.getloadavg()}


def summarise(r):
    goal = GOALS.get(r["users"])
    tools = ("accounts seeded into passwd, shadow and group before the first cycle, real "
             "account tools after" if r.get("seeded") else "real account tools")
    lines = [f"{r['users']} listed users, {tools}, agent pinned to CPU "
             f"{r['cpus'] or 'none'}, interval {r['interval']} s, load average "
             f"{r['loadavg'][0]:.2f}", "",
             f"{'cycle':<12} {'tool runs':>9} {'accounts':>8} {'tasks':>6} {'agent CPU':>10} "
             f"{'tools CPU':>10} {'account step':>13}"]
    for c in r["cycles"]:
        wall = f"{c['account_step_wall_s']:.2f} s" if c["account_step_wall_s"] else "n/a"
        lines.append(f"{c['cycle']:<12} {c['tool_runs']:>9} {c['accounts_named']:>8} "
                     f"{c['tasks']:>6} {c['agent_cpu_s'] * 1000:>7.1f} ms "
                     f"{c['tools_cpu_s']:>8.2f} s {wall:>13}")
    lines.append("")
    for c in r["cycles"]:
        tools = ", ".join(f"{k} x{v}" for k, v in c["by_tool"].items()) or "none"
        lines.append(f"{c['cycle']}: {tools}")
        if c["calls_sample"]:
            lines += [f"    {call}" for call in c["calls_sample"]]
    converged = next(c for c in r["cycles"] if c["cycle"] == "converged")
    drifted = next(c for c in r["cycles"] if c["cycle"] == "drifted")
    lines += ["", "goals"]
    lines.append(f"  converged cycle: zero process spawns: {converged['tool_runs']} tool runs, "
                 f"{converged['tasks']} tasks, "
                 f"{'met' if converged['tool_runs'] == 0 and converged['tasks'] == 0 else 'MISSED'}")
    if goal is not None:
        cpu = converged["agent_cpu_s"]
        lines.append(f"  converged cycle: own CPU <= {goal * 1000:.0f} ms: {cpu * 1000:.1f} ms, "
                     f"{'met' if cpu <= goal else 'MISSED'}")
    only = drifted["accounts_named"] == 1 and drifted["named_sample"] == [drifted["drifted"]]
    lines.append(f"  one drifted account: only its tools run: {drifted['accounts_named']} "
                 f"accounts named, {'met' if only else 'MISSED'} (its shell afterwards: "
                 f"{r['drifted_shell_after']})")
    if r["sync_errors"]:
        lines.append(f"  note: {r['sync_errors']} 'sync accounts error' lines in the agent's log")
    return lines


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", required=True)
    parser.add_argument("--json", help="write the figures here")
    parser.add_argument("--users", type=int, default=USERS)
    parser.add_argument("--interval", type=int, default=INTERVAL)
    parser.add_argument("--hold", type=float, default=HOLD_SECONDS,
                        help="seconds the server holds each heartbeat's answer")
    parser.add_argument("--added", action="store_true",
                        help="also a cycle with one more user listed")
    parser.add_argument("--timeout", type=int, help="seconds for the converging cycle "
                        "(default: 200 s per 1000 users, at least 120)")
    parser.add_argument("--cycle-timeout", type=int, help="seconds for a later cycle "
                        "(default: 150 s per 1000 users, at least 60)")
    parser.add_argument("--seed", action="store_true",
                        help="write the accounts into the host files before the first cycle "
                        "instead of letting the tools create them (10 000 users take the tools "
                        "most of an hour here)")
    parser.add_argument("--cpus", default="auto", help='CPU list to pin to, "auto" or "none"')
    args = parser.parse_args(argv)
    if os.geteuid() != 0:
        print("converge: needs root (sandbox)", file=sys.stderr)
        return 1
    args.timeout = args.timeout or max(120, args.users * 200 // 1000)
    args.cycle_timeout = args.cycle_timeout or max(60, args.users * 150 // 1000)
    os.environ["QUILLMERE_AGENT_BIN"] = os.path.abspath(args.agent)
    with tempfile.TemporaryDirectory(prefix="quillmere-converge-") as workdir:
        results = measure(args, workdir)
    results["summary"] = summarise(results)
    print_and_save(results, args.json)
    return 0


if __name__ == "__main__":
    sys.exit(main())
