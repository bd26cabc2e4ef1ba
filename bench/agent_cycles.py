"""The real agent's cycles seen from outside, for the whole-agent benchmarks (pipeline.py,
journal.py, converge.py and footprint.py): where a cycle starts and ends, the agent's own CPU
time at those points, its memory over a cycle, and floor programs run pinned beside it.

Where the boundaries are. The agent's ticker has absolute expiries on CLOCK_MONOTONIC (Python's
time.monotonic): the first cycle runs when the start line is written, the others at start + k *
interval. Between two cycles the agent waits for its tick in poll() with no time-out and uses
no CPU at all, so one reading in that gap is both the end of a cycle and the start of the
next. A reading is taken just before a tick (`CycleClock.boundary`) and only counts when the
agent is seen waiting there: in poll() without a time-out (its /proc/<pid>/syscall: every
other wait of a cycle, for a tool or for the server, has one or is another call), with its
CPU unchanged across the check, and no heartbeat (a cycle's first request) come since the
reading was due. Inside a cycle, a reading in the middle is taken while the
stand-in server holds a request's answer (`hold`): the agent then waits for it and its CPU
stands still, so the reading is exactly "until the server had the request".

CPU figures: `run_s`, the sum of the threads' scheduler run times (/proc/<pid>/task/*/
schedstat, nanoseconds), and `stat_s`, utime + stime of /proc/<pid>/stat (the whole process,
threads that ended included, in clock ticks of 10 ms). The benchmarks report run_s, whose
resolution suits cycles of a few milliseconds; stat_s is kept beside it as the check that no
thread's time was lost (they agree within a tick or two when none was)."""

from __future__ import annotations

import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "system"))

from footprint_proc import PeakSampler, cpu_seconds, status_kib  # noqa: E402
from perf_profile import Profile  # noqa: E402

START_LINE = "quillmere-agent started: "
# x86-64 numbers of the two calls a wait for the tick can be, and "no time-out" for each in
# the third argument's register: poll(fds, n, -1) (an int: its low 32 bits) or
# ppoll(fds, n, NULL, ...).
SYS_POLL, SYS_PPOLL = 7, 271
NO_TIMEOUT = {SYS_POLL: (0xFFFFFFFF, 0xFFFFFFFF), SYS_PPOLL: (0xFFFFFFFFFFFFFFFF, 0)}
FLOORS_DIR = "bench/floors"


@dataclass
class Cpu:
    run_s: float   # scheduler run time of the live threads
    stat_s: float  # utime + stime, whole process, 10 ms ticks
    children_s: float  # cutime + cstime: the tools the agent ran and waited for

    def __sub__(self, other):
        return Cpu(self.run_s - other.run_s, self.stat_s - other.stat_s,
                   self.children_s - other.children_s)


def agent_cpu(pid) -> Cpu:
    stat_s, run_s = cpu_seconds(pid)
    stat = Path(f"/proc/{pid}/stat").read_text()
    fields = stat[stat.rindex(")") + 2:].split()
    children = (int(fields[13]) + int(fields[14])) / os.sysconf("SC_CLK_TCK")
    return Cpu(run_s, stat_s, children)


def waiting_for_tick(pid) -> bool:
    """True when the agent sits in poll() without a time-out: its wait for the next tick."""
    try:
        words = Path(f"/proc/{pid}/syscall").read_text().split()
    except OSError:
        return False
    if len(words) < 4 or not words[0].isdigit():
        return False  # "running" or not in a call
    number = int(words[0])
    if number not in NO_TIMEOUT:
        return False
    mask, value = NO_TIMEOUT[number]
    return int(words[3], 16) & mask == value


def reset_peak_rss(pid):
    """Starts a new VmHWM: the kernel's peak RSS, from now on (clear_refs "5")."""
    Path(f"/proc/{pid}/clear_refs").write_text("5")


class CycleClock:
    """The tick grid of one AgentRun and readings of its CPU on it."""

    def __init__(self, run, interval, margin=0.3, timeout=60):
        self.run = run
        self.interval = float(interval)
        self.margin = margin
        self.start = self._start_time(timeout)

    def _start_time(self, timeout):
        """When the first cycle began: no later than the start line was seen (polled every
        millisecond) nor than its heartbeat arrived, whichever came first."""
        deadline = time.monotonic() + timeout
        seen = None
        while True:
            if seen is None and START_LINE in self.run.log():
                seen = time.monotonic()
            beats = self.run.requests("/heartbeat")
            if seen is not None and beats:
                return min(seen, beats[0].time)
            self.run.check_alive()
            if time.monotonic() > deadline:
                raise TimeoutError(f"the first cycle did not start:\n{self.run.log()}")
            time.sleep(0.001)

    def cpu(self) -> Cpu:
        return agent_cpu(self.run.pid)

    def next_tick(self, after):
        k = math.ceil((after - self.start) / self.interval)
        return self.start + k * self.interval

    def boundary(self):
        """The agent's CPU just before the next tick that is at least `margin` away, taken
        while it waits for that tick. A reading that comes late is still good while the
        agent waits and no new cycle has sent its heartbeat. A busy agent means the cycle
        under way outlasted its interval, and the figures would mix two cycles: an error."""
        tick = self.next_tick(time.monotonic() + self.margin)
        time.sleep(max(0.0, tick - self.margin - time.monotonic()))
        self.run.check_alive()
        before = self.cpu()
        idle = waiting_for_tick(self.run.pid)
        after = self.cpu()
        late = any(r.time >= tick - self.margin for r in self.run.requests("/heartbeat"))
        if idle and after.run_s == before.run_s and not late:
            return after
        if late:
            raise RuntimeError("the reading before a tick came after the next cycle had begun: "
                               "the benchmark itself was held up that long")
        raise RuntimeError(
            f"the agent was still busy {self.margin:.1f} s before its next tick: a cycle took "
            f"longer than the interval ({self.interval:g} s); raise --interval")

    def wait_idle(self, timeout=120):
        """Until the agent waits for its next tick (polled every millisecond), returning its
        CPU then and the time it was seen idle: the end of the cycle under way."""
        deadline = time.monotonic() + timeout
        while True:
            before = self.cpu()
            if waiting_for_tick(self.run.pid):
                after = self.cpu()
                if after.run_s == before.run_s:
                    return after, time.monotonic()
            self.run.check_alive()
            if time.monotonic() > deadline:
                raise TimeoutError("the agent did not finish its cycle")
            time.sleep(0.001)


class CycleMemory:
    """Peak RssAnon (sampled every 2 ms) and VmHWM (the kernel's own peak, reset at the start)
    of the agent over one cycle."""

    def __init__(self, pid):
        self.pid = pid
        reset_peak_rss(pid)
        self.sampler = PeakSampler(pid).start()

    def finish(self):
        self.sampler.stop()
        values = status_kib(self.pid, "VmHWM", "RssAnon") or {}
        return {"peak_rss_anon_kib": max(self.sampler.peak_rss_anon_kib,
                                         values.get("RssAnon", 0)),
                "vm_hwm_kib": values.get("VmHWM", 0),
                "rss_anon_after_kib": values.get("RssAnon", 0)}


def hold(server, route, seconds):
    """The next request to `route` is answered `seconds` after it arrived (then as usual)."""
    server.script(route, {"delay": seconds})


def wait_request(server, route, count, timeout, run=None):
    """The `count`-th request (1-based) to `route`, polled every millisecond."""
    deadline = time.monotonic() + timeout
    while True:
        reqs = server.requests(route)
        if len(reqs) >= count:
            return reqs[count - 1]
        if run is not None:
            run.check_alive()
        if time.monotonic() > deadline:
            raise TimeoutError(f"no request {count} to {route}")
        time.sleep(0.001)


def pinning(cpus):
    """The CPU list agent and floors are pinned to: "auto" takes the CPU this process may use
    that was idlest over half a second (on a shared machine the others' builds and tests come
    and go), "none" pins nothing, anything else is a list for taskset."""
    if cpus == "none":
        return None
    if cpus != "auto":
        return cpus
    allowed = os.sched_getaffinity(0)
    first = _idle_ticks()
    time.sleep(0.5)
    second = _idle_ticks()
    return str(max(sorted(allowed), key=lambda cpu: second.get(cpu, 0) - first.get(cpu, 0)))


def _idle_ticks():
    """Idle plus I/O-wait time of each CPU so far, from /proc/stat, by CPU number."""
    ticks = {}
    for line in Path("/proc/stat").read_text().splitlines():
        name, *values = line.split()
        if name.startswith("cpu") and name[3:].isdigit():
            ticks[int(name[3:])] = int(values[3]) + int(values[4])
    return ticks


def pinned(command, cpus):
    return ["taskset", "-c", cpus, *command] if cpus else list(command)


def run_floor(command, cpus, keep_output=True, timeout=300):
    """Runs a floor command pinned like the agent; returns (its standard output, or b"" when
    not kept, and its CPU seconds as the kernel accounted them: user + system from wait4)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(pinned(command, cpus),
                                stdout=out if keep_output else subprocess.DEVNULL, stderr=err)
        timer = threading.Timer(timeout, proc.kill)
        timer.start()
        try:
            _, status, usage = os.wait4(proc.pid, 0)
        finally:
            timer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            err.seek(0)
            raise RuntimeError(f"{command[0]} failed ({proc.returncode}): "
                               f"{err.read().decode(errors='replace')[-2000:]}")
        out.seek(0)
        return out.read(), usage.ru_utime + usage.ru_stime


def floor_path(build_dir, name):
    return str(Path(build_dir) / FLOORS_DIR / name)


def summary(values):
    """Best (smallest), median and count of a list of figures."""
    values = [v for v in values if v is not None]
    if not values:
        return {"best": None, "median": None, "n": 0}
    return {"best": min(values), "median": statistics.median(values), "n": len(values)}


def fmt_range(s, unit="", digits=3):
    if s["n"] == 0:
        return "n/a"
    return f"best {s['best']:.{digits}f}{unit}, median {s['median']:.{digits}f}{unit} (n={s['n']})"


def event_count(body):
    """The events of a batch without decoding it: every event has exactly one "message"."""
    return body.count(b'"message":')


def shipping_cycle(sb, run, clock, prev, route, posts, hold_seconds, while_held=None,
                   after=None):
    """Measures the cycle that sends the `posts`-th log batch to `route`, from the boundary
    `prev` (a reading just taken, before the cycle's tick) to the next one.

    The server holds that batch's answer for `hold_seconds`, in which the agent's CPU is read
    and `while_held` runs (the agent waits for the answer then, so nothing it reads changes
    under it); `after` runs once the agent has finished the cycle (floors) and returns a dict
    of figures for the record. The batch's body is dropped from the server's record: only its
    size and event count are kept."""
    hold(sb.server, route, hold_seconds)
    memory = CycleMemory(run.pid)
    beats = len(sb.server.requests("/heartbeat"))
    post = wait_request(sb.server, route, posts, clock.interval * 2 + 30, run)
    at_post = clock.cpu()
    if post.status is not None:
        raise RuntimeError("the server answered the batch before the agent's CPU was read; "
                           "raise --hold")
    if while_held is not None:
        while_held()
    body, post.body = post.body, b""
    events, json_bytes = event_count(body), len(body)
    del body
    end, idle_at = clock.wait_idle()
    mem = memory.finish()
    beat = sb.server.requests("/heartbeat")[beats]
    extra = after() if after is not None else {}
    boundary = clock.boundary()
    return {"events": events, "json_bytes": json_bytes,
            "post_cpu_s": (at_post - prev).run_s, "cycle_cpu_s": (boundary - prev).run_s,
            "cycle_cpu_stat_s": (boundary - prev).stat_s,
            "moved_after_idle_s": (boundary - end).run_s,
            "wall_s": idle_at - beat.time, **mem, **extra}, boundary


def print_and_save(results, json_path):
    """Prints a benchmark's summary lines and, when asked, writes every figure as JSON."""
    for line in results["summary"]:
        print(line)
    if json_path:
        Path(json_path).write_text(json.dumps(results, indent=2))


def add_shipping_options(parser, repeats, interval, hold_seconds):
    """The options the two log shipping benchmarks (pipeline, journal) share."""
    parser.add_argument("--agent", required=True)
    parser.add_argument("--build-dir", help="where bench/floors/ is (default: the agent's "
                        "directory)")
    parser.add_argument("--json", help="write the figures here")
    parser.add_argument("--repeats", type=int, default=repeats)
    parser.add_argument("--interval", type=int, default=interval)
    parser.add_argument("--hold", type=float, default=hold_seconds,
                        help="seconds the server holds each batch's answer")
    parser.add_argument("--cpus", default="auto", help='CPU list to pin to, "auto" or "none"')
    parser.add_argument("--perf", metavar="FILE", help="also record a flat profile of the agent "
                        "over the measured cycles into FILE (needs perf: Debian's linux-perf) "
                        "and print its top entries; the figures of such a run are not the "
                        "ones to quote")


def run_shipping_bench(parser, args, name, measure, figures, summarise):
    """Runs a log shipping benchmark whose options add_shipping_options made: measure in a
    work directory of its own, then the figures, the summary, the optional profile."""
    if args.perf and not Profile.available():
        print(f"{parser.prog}: --perf needs perf (Debian's linux-perf)", file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print(f"{name}: needs root (sandbox)", file=sys.stderr)
        return 1
    args.build_dir = args.build_dir or str(Path(args.agent).resolve().parent)
    os.environ["QUILLMERE_AGENT_BIN"] = os.path.abspath(args.agent)
    with tempfile.TemporaryDirectory(prefix=f"quillmere-{name}-") as workdir:
        results = measure(args, workdir)
    results["figures"] = figures(results)
    results["summary"] = summarise(results)
    if args.perf:
        results["profile"] = Profile(args.perf).report()
        results["summary"] += ["", "profile of the agent over the measured cycles (self time):",
                               *[f"  {row}" for row in results["profile"]]]
    print_and_save(results, args.json)
    return 0
