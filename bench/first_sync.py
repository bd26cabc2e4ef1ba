#!/usr/bin/python3
"""Whether a first sync of many users holds back the log shipping (run by scripts/bench, as
root: it uses the system tests' sandbox).

The real binary runs in a sandbox against the stand-in server, pinned to one CPU, with
`--users` new users listed (100 000) and an interval of `--interval` seconds (20). The account
tools are recording fakes first on PATH, one small compiled program: each run appends its
command line to a record and does what the agent's next look at the host files expects of the
real tool, in constant time: `useradd` appends the passwd and shadow lines (password locked,
no expiry, the given shell), `usermod -a -G quillmere` appends the name to the managed group
(the group file's last line), `id` answers "no such user" (the agent asks it only about
accounts the files do not show), everything else succeeds. An account done in one cycle is
thus in place for the next, as with the real tools, which take some 60 ms per user here
instead of a few.

Measured from the stand-in server's record of requests, per cycle: when the log shipping step
began (its log configuration request) after the cycle began (its heartbeat), how long the
account step ran (access list fetched to sync report received), and how many users the
report held. The goal: every cycle's log shipping within two intervals of the one before
(the first: of the agent's start). The floor, in the same run: the same cycles of an agent
with no users listed, whose log step waits only for the host report and the fetches.

--seed N writes the first N listed users into passwd, shadow, the managed group and the
agent's state as a finished earlier part of the sync would leave them, so that a run shows the
pace late in a first sync (every cycle then re-checks N managed accounts before the new ones)
without the tools taking most of an hour to get there.

--give-up ends a run whose log shipping has not begun by then (a sync that runs to its end
first, as before the account step had a time budget): its figures say how far the sync got."""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "system"))

from agent_cycles import pinned, pinning, print_and_save, summary  # noqa: E402
from agent_session import AgentRun  # noqa: E402
from converge import FALLBACK_FILES, TOOLS, access_list  # noqa: E402
from sandbox import Sandbox  # noqa: E402
from test_enroll import enroll_host  # noqa: E402

USERS = 100_000
INTERVAL = 20
CYCLES = 4
FLOOR_CYCLES = 4
GIVE_UP = 600
UID = 2000  # inside the managed range; the agent does not need them to differ

# One program for every tool, by the name it is run under. Its files are the sandbox's own
# (it runs inside), the record a path given at compile time.
TOOL_SOURCE = r"""
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static void append(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) _exit(70);
  size_t n = strlen(text);
  if (write(fd, text, n) != (ssize_t)n) _exit(71);
  close(fd);
}

int main(int argc, char** argv) {
  const char* tool = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
  char line[8192];
  size_t used = (size_t)snprintf(line, sizeof line, "%s", tool);
  for (int i = 1; i < argc && used < sizeof line - 2; ++i)
    used += (size_t)snprintf(line + used, sizeof line - used, " %s", argv[i]);
  snprintf(line + used, sizeof line - used, "\n");
  append(RECORD, line);
  const char* name = argv[argc - 1];
  if (strcmp(tool, "id") == 0) return 1;
  if (strcmp(tool, "useradd") == 0) {
    const char* shell = "/bin/sh";
    for (int i = 1; i + 1 < argc; ++i)
      if (strcmp(argv[i], "-s") == 0) shell = argv[i + 1];
    snprintf(line, sizeof line, "%s:x:%d:%d::/home/%s:%s\n", name, UID, UID, name, shell);
    append("/etc/passwd", line);
    snprintf(line, sizeof line, "%s:!:19000:0:99999:7:::\n", name);
    append("/etc/shadow", line);
  } else if (strcmp(tool, "usermod") == 0 && argc == 5 && strcmp(argv[1], "-a") == 0) {
    /* The managed group is the file's last line, without a line end. */
    int fd = open("/etc/group", O_RDONLY | O_CLOEXEC);
    char last = 0;
    if (fd >= 0 && lseek(fd, -1, SEEK_END) >= 0 && read(fd, &last, 1) != 1) last = 0;
    if (fd >= 0) close(fd);
    snprintf(line, sizeof line, "%s%s", last == ':' ? "" : ",", name);
    append("/etc/group", line);
  }
  return 0;
}
"""


def install_tools(sb, workdir):
    record = sb.root / "tool.calls"
    binary = Path(workdir) / "recording-tool"
    subprocess.run(["cc", "-O2", "-o", str(binary), f'-DRECORD="{record}"', f"-DUID={UID}",
                    "-x", "c", "-"], input=TOOL_SOURCE.encode(), check=True)
    for tool in TOOLS:
        target = sb.bin_dir / tool
        target.write_bytes(binary.read_bytes())
        target.chmod(0o755)
    # The managed group last, without a line end, for usermod -a -G to append to.
    group = sb.read("/etc/group").splitlines()
    group = [line for line in group if not line.startswith("quillmere:")]
    sb.write("/etc/group", "\n".join(group) + "\nquillmere:x:999:")
    return record


def seed_managed(sb, users):
    """The accounts of `users` as the recording tools leave them (passwd and shadow lines with
    the default shell, the managed group's last line without a line end) and recorded in the
    agent's state."""
    names = [u["username"] + f"_{u['user_id']}" for u in users]
    with open(sb.path("/etc/passwd"), "a") as f:
        f.write("".join(f"{n}:x:{UID}:{UID}::/home/{n}:/bin/bash\n" for n in names))
    with open(sb.path("/etc/shadow"), "a") as f:
        f.write("".join(f"{n}:!:19000:0:99999:7:::\n" for n in names))
    group = sb.read("/etc/group")
    sb.write("/etc/group", group + ("" if group.endswith(":") else ",") + ",".join(names))
    state = {"users": {str(u["user_id"]): {"user_id": u["user_id"], "system_username": n}
                       for u, n in zip(users, names)}}
    state_file = sb.root / "state" / "accounts.json"
    state_file.write_text(json.dumps(state, indent=2))
    state_file.chmod(0o600)


def cycle_figures(run, started):
    """Per cycle, from the server's record: the log step's start after the cycle's (and after
    the log step before), the account step's wall time and the users reported."""
    reqs = run.requests()
    beats = [i for i, r in enumerate(reqs) if r.route.endswith("/heartbeat")]
    cycles, last_log = [], started
    for k, first in enumerate(beats):
        end = beats[k + 1] if k + 1 < len(beats) else len(reqs)
        part = reqs[first:end]
        at = lambda route: next((r.time for r in part if r.route.endswith(route)), None)  # noqa: E731
        log_config, fetch, report = at("/log-config"), at("/accounts"), at("/sync-report")
        if log_config is None:
            break
        body = next((r.json() for r in part if r.route.endswith("/sync-report")), {})
        cycles.append({
            "cycle": k + 1,
            "log_step_after_cycle_start_s": log_config - reqs[first].time,
            "log_step_after_previous_s": log_config - last_log,
            "account_step_s": (report - fetch) if fetch and report else None,
            "users_reported": len(body.get("accounts", [])),
            "message": body.get("message", ""),
        })
        last_log = log_config
    return cycles


def one_run(args, workdir, cpus, users, cycles, name):
    with Sandbox(Path(workdir) / name) as sb:
        record = install_tools(sb, workdir)
        sb.install_systemctl_reloader()
        for path in FALLBACK_FILES:  # nothing to ship: the log step's start is what counts
            sb.run(["rm", "-f", path], check=True)
        enroll_host(sb, sync_interval_seconds=args.interval)
        listed = access_list(users)
        if users:
            seed_managed(sb, listed[:args.seed])
        sb.server.set_accounts(listed)
        run = AgentRun(sb, Path(workdir) / f"{name}.log", wrapper=pinned([], cpus))
        started = time.monotonic()
        deadline = started + args.give_up
        while time.monotonic() < deadline:
            run.check_alive()
            if len(run.requests("/log-config")) >= cycles:
                break
            time.sleep(0.2)
        gave_up = len(run.requests("/log-config")) < cycles
        figures = cycle_figures(run, started)
        tool_runs = len(record.read_text().splitlines()) if record.exists() else 0
        useradds = sum(1 for line in record.read_text().splitlines()
                       if line.startswith("useradd ")) if record.exists() else 0
        elapsed = time.monotonic() - started
        run.stop(timeout=120)
    return {"users": users, "seeded": args.seed if users else 0, "cycles": figures, "gave_up": gave_up, "elapsed_s": elapsed,
            "tool_runs": tool_runs, "accounts_created": useradds}


def measure(args, workdir):
    cpus = pinning(args.cpus)
    floor = one_run(args, workdir, cpus, 0, args.floor_cycles, "floor")
    users = one_run(args, workdir, cpus, args.users, args.cycles, "users")
    return {"interval": args.interval, "cpus": cpus, "give_up_s": args.give_up,
            "floor": floor, "run": users, "loadavg": os.getloadavg()}


def summarise(r):
    interval, run, floor = r["interval"], r["run"], r["floor"]
    goal = 2 * interval
    seeded = f" (the first {run['seeded']} already managed)" if run.get("seeded") else ""
    lines = [f"{run['users']} listed users{seeded}, new ones on recording tools, interval "
             f"{interval} s, agent "
             f"pinned to CPU {r['cpus'] or 'none'}, load average {r['loadavg'][0]:.2f}", ""]
    lines.append(f"{'cycle':>5} {'log step after cycle start':>27} {'after the one before':>21} "
                 f"{'account step':>13} {'users':>7}")
    for c in run["cycles"]:
        step = f"{c['account_step_s']:.2f} s" if c["account_step_s"] is not None else "n/a"
        lines.append(f"{c['cycle']:>5} {c['log_step_after_cycle_start_s']:>25.2f} s "
                     f"{c['log_step_after_previous_s']:>19.2f} s {step:>13} "
                     f"{c['users_reported']:>7}")
    if run["gave_up"]:
        lines.append(f"  gave up after {run['elapsed_s']:.0f} s with {len(run['cycles'])} log "
                     f"steps begun: {run['accounts_created']} accounts created, "
                     f"{run['tool_runs']} tool runs by then")
    gaps = [c["log_step_after_previous_s"] for c in run["cycles"]]
    floor_gaps = [c["log_step_after_cycle_start_s"] for c in floor["cycles"]]
    f = summary(floor_gaps)
    lines.append("")
    if f["n"]:
        lines.append(f"floor (no users): log step {f['best']:.2f} s best, {f['median']:.2f} s "
                     f"median, {max(floor_gaps):.2f} s worst after the cycle start (n={f['n']})")
    met = not run["gave_up"] and gaps and max(gaps) <= goal
    worst = f"{max(gaps):.2f} s" if gaps else "none"
    lines.append(f"goal: log shipping within two intervals ({goal} s) every cycle: worst gap "
                 f"{worst}, {'met' if met else 'MISSED'}")
    messages = {c["message"] for c in run["cycles"] if c["message"]}
    for m in sorted(messages)[:3]:
        lines.append(f"  sync report message: {m}")
    return lines


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", required=True)
    parser.add_argument("--json", help="write the figures here")
    parser.add_argument("--users", type=int, default=USERS)
    parser.add_argument("--interval", type=int, default=INTERVAL)
    parser.add_argument("--cycles", type=int, default=CYCLES,
                        help="log shipping steps to wait for")
    parser.add_argument("--floor-cycles", type=int, default=FLOOR_CYCLES)
    parser.add_argument("--seed", type=int, default=0,
                        help="listed users already managed before the first cycle")
    parser.add_argument("--give-up", type=int, default=GIVE_UP,
                        help="seconds after which a run stops waiting for its log steps")
    parser.add_argument("--cpus", default="auto", help='CPU list to pin to, "auto" or "none"')
    args = parser.parse_args(argv)
    if os.geteuid() != 0:
        print("first_sync: needs root (sandbox)", file=sys.stderr)
        return 1
    os.environ["QUILLMERE_AGENT_BIN"] = os.path.abspath(args.agent)
    with tempfile.TemporaryDirectory(prefix="quillmere-first-sync-") as workdir:
        results = measure(args, workdir)
    results["summary"] = summarise(results)
    print_and_save(results, args.json)
    return 0


if __name__ == "__main__":
    sys.exit(main())
