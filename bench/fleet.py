#!/usr/bin/python3
"""The agent as one of a fleet: N real agents (200) against one stand-in server, started
together, as the server sees them (run by scripts/bench, as root).

Every agent runs the real binary in a sandbox of its own: a private mount namespace whose
/etc is an overlay over one prepared copy of the host's /etc (the account tools and the
sshd drop-in write into the agent's own upper layer; the host's /etc is never written),
empty private /home, /var/log, /var/mail and /run, and its own state directory; a PID
namespace; and a network namespace whose one interface is a veth pair to a bridge in a hub
namespace the benchmark made, where the stand-in server listens (10.27.0.1). Nothing
outside those namespaces changes. The prepared /etc holds `--users` accounts (1000) as the
real tools leave them, listed by the server: every cycle is a converged one, as on a fleet
that has been running (a converging cycle of 1000 users times 200 agents would take the
tools hours).

Two runs, one after the other, against the same sandboxes:
  today  a server that neither tags nor compresses its answers, agents without a splay;
  fleet  a server that tags (ETag, 304 to If-None-Match) and compresses its answers (gzip),
         agents with sync_splay_seconds equal to the interval.
Each run: all agents released at once (each waits on one FIFO, which the benchmark then
closes); the first cycle; `--cycles` converged cycles measured from half an interval after
the first tick; then an outage (`--outage` seconds, 120: the server closes its listener and
every connection, and listens again on the same port); then two intervals after it.

Figures per run:
  requests per second at the server, per 100 ms bucket and per second: the peak bucket
    over the mean of the window (the first cycle's burst, the converged cycles after the
    start, the two intervals after the outage);
  bytes on the wire per agent per converged cycle, both directions, counted by the server
    per connection at the TCP level (TCP_INFO: TLS records, handshakes and the agents'
    connect probes included; IP and TCP headers not);
  after the outage: how long until every agent had a request answered 200 again; the first
    ten seconds after the return, requests and distinct agents per 100 ms and per second;
    and the agents that were inside the retry of their heartbeat when the server returned
    (their first heartbeat after it carries no connect time: the cycle's connect probe ran
    during the outage; its offset after the agent's tick shows which wait it followed);
  the agents' own CPU per converged cycle (scheduler run time of each agent process, as
    agent_cycles.agent_cpu reads it) and their resident memory;
  the server: its CPU over the converged cycles (this process, whose only busy threads are
    the server's), and how long it took to answer (arrival to the answer's head, p50 / p99 /
    max), which shows whether one Python process keeps up."""

from __future__ import annotations

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "system"))
sys.path.insert(0, str(HERE.parent / "tests" / "devserver"))

from agent_cycles import agent_cpu, print_and_save  # noqa: E402
from agent_session import find_child  # noqa: E402
from converge import access_list  # noqa: E402
from devserver import DevServer  # noqa: E402
from sandbox import wait_for  # noqa: E402

HUB_ADDRESS = "10.27.0.1"
PREFIX = 16
FIRST_SERVER_ID = 100001  # ids handed out in sequence, as enrollment does
BUCKET = 0.1
HOST_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
FIRST_UID = 20000
CURVE_SECONDS = 10  # how long after the server's return the curve is shown

# PID 1 of an agent's sandbox. $0 is its directory on the host, $1 the prepared /etc.
_INIT = r"""
set -eu
R=$0
mount -t overlay overlay -o "lowerdir=$1,upperdir=$R/etc-up,workdir=$R/etc-work" /etc
for d in /home /var/log /run; do mount -t tmpfs -o mode=0755,size=64m tmpfs "$d"; done
[ -d /var/mail ] && mount -t tmpfs -o mode=2775,size=1m tmpfs /var/mail
mkdir -m 0755 /run/sshd
ip link set lo up
trap 'exit 143' TERM INT HUP
: > "$R/ready"
while :; do sleep 3600 & wait $! || true; done
"""

# The agent's start: wait until the benchmark closes the FIFO, then become the agent.
_RELEASE = 'read _ < "$0" || true; exec "$@"'


def address(i):
    """The i-th agent's address on the bridge (0 is the hub's)."""
    n = i + 2
    return f"10.27.{n // 256}.{n % 256}"


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw)


def nsenter(pid, *args, net_only=False):
    spaces = ["-n"] if net_only else ["-m", "-n", "-p"]
    return ["nsenter", "-t", str(pid), *spaces, "--wd=/", "--", *[str(a) for a in args]]


def prepare_etc(workdir, users, server):
    """The shared lower layer: the host's /etc copied once, with the listed accounts in
    passwd, shadow and group as the real tools leave them."""
    etc = workdir / "etc"
    run(["cp", "-a", "/etc/.", str(etc)])
    shutil.rmtree(etc / "quillmere", ignore_errors=True)
    names = [u["username"] + f"_{u['user_id']}" for u in users]
    gid = FIRST_UID - 1
    appended = {
        "passwd": "".join(f"{n}:x:{FIRST_UID + i}:{gid}::/home/{n}:/bin/bash\n"
                          for i, n in enumerate(names)),
        "shadow": "".join(f"{n}:!:20000:0:99999:7:::\n" for n in names),
        "group": f"quillmere:x:{gid}:{','.join(names)}\n",
    }
    for name, text in appended.items():
        with open(etc / name, "a") as f:
            f.write(text)
    bin_dir = workdir / "bin"
    bin_dir.mkdir()
    for tool in ("systemctl", "service"):  # nothing to reload: no sshd runs in the sandboxes
        p = bin_dir / tool
        p.write_text("#!/bin/sh\nexit 0\n")
        p.chmod(0o755)
    shutil.copy(server.ca_file, workdir / "server-ca.crt")
    return etc, bin_dir


class Hub:
    """A network namespace with the bridge every agent's veth joins."""

    def __init__(self):
        self.proc = subprocess.Popen(["unshare", "--net", "--", "sleep", "infinity"],
                                     stdin=subprocess.DEVNULL)
        wait_for(lambda: os.readlink(f"/proc/{self.proc.pid}/ns/net")
                 != os.readlink("/proc/self/ns/net"), 10, "the hub namespace")
        self.pid = self.proc.pid
        self.batch(["link set lo up", "link add br0 type bridge",
                    f"addr add {HUB_ADDRESS}/{PREFIX} dev br0", "link set br0 up"])

    def batch(self, commands):
        run(nsenter(self.pid, "ip", "-batch", "-", net_only=True), input="\n".join(commands) + "\n")

    def close(self):
        self.proc.kill()
        self.proc.wait()


class Agent:
    """One sandbox and the agent in it."""

    def __init__(self, index, workdir, etc):
        self.index = index
        self.server_id = str(FIRST_SERVER_ID + index)
        self.dir = workdir / f"agent-{index:03d}"
        for d in ("etc-up", "etc-work", "state"):
            (self.dir / d).mkdir(parents=True)
        os.chmod(self.dir / "state", 0o700)
        self.sandbox = subprocess.Popen(
            ["unshare", "--mount", "--net", "--pid", "--fork", "--kill-child", "--mount-proc",
             "--propagation", "private", "--", "/bin/sh", "-c", _INIT, str(self.dir), str(etc)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.pid1 = None
        self.proc = None
        self.pid = None

    def wait_ready(self):
        def ready():
            if self.sandbox.poll() is not None:
                raise RuntimeError("sandbox did not start: " + self.sandbox.stderr.read().decode())
            return (self.dir / "ready").exists()

        wait_for(ready, 60, f"sandbox {self.index}")
        kids = Path(f"/proc/{self.sandbox.pid}/task/{self.sandbox.pid}/children").read_text()
        self.pid1 = int(kids.split()[0])

    def configure_network(self):
        run(nsenter(self.pid1, "ip", "-batch", "-", net_only=True),
            input=f"addr add {address(self.index)}/{PREFIX} dev eth0\nlink set eth0 up\n")

    def write_config(self, server_url, ca_file, interval, splay):
        cfg = {"server_url": server_url, "server_id": self.server_id,
               "server_ca_path": str(ca_file), "sync_interval_seconds": interval,
               "state_dir": str(self.dir / "state")}
        if splay:
            cfg["sync_splay_seconds"] = splay
        self.config = self.dir / "agent.json"
        self.config.write_text(json.dumps(cfg, indent=2))
        os.chmod(self.config, 0o600)

    def spawn(self, agent_bin, fifo, bin_dir, log):
        env = {"PATH": f"{bin_dir}:{HOST_PATH}", "HOME": "/root", "LANG": "C.UTF-8"}
        self.proc = subprocess.Popen(
            nsenter(self.pid1, "/bin/sh", "-c", _RELEASE, fifo, agent_bin, "-config",
                    self.config),
            env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)

    def waiting_at_fifo(self):
        """Whether the shell that becomes the agent is blocked opening the FIFO."""
        if self.proc.poll() is not None:
            raise RuntimeError(f"agent {self.index} exited with {self.proc.returncode}")
        try:
            kids = Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children").read_text()
            return any(Path(f"/proc/{pid}/wchan").read_text() == "wait_for_partner"
                       for pid in kids.split())
        except OSError:
            return False

    def find_pid(self, agent_bin):
        self.pid = find_child(self.proc, agent_bin, timeout=30)
        if self.pid < 0:
            raise RuntimeError(f"agent {self.index} exited with {self.proc.returncode}")

    def stop(self):
        if self.pid and self.proc.poll() is None:
            os.kill(self.pid, signal.SIGTERM)
        if self.proc is not None:
            self.proc.wait(timeout=60)
        self.proc = self.pid = None

    def rss_kib(self):
        for line in Path(f"/proc/{self.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        return 0

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.sandbox.poll() is None:
            self.sandbox.kill()
            self.sandbox.wait(timeout=30)
        self.sandbox.stderr.close()


def connect_agents(hub, agents):
    hub.batch([c for a in agents for c in (
        f"link add h{a.index} type veth peer name eth0 netns {a.pid1}",
        f"link set h{a.index} master br0", f"link set h{a.index} up")])
    for a in agents:
        a.configure_network()


def rates(times, start, end):
    """Requests per second in the window: the mean, and the peak per 100 ms and per second
    bucket (buckets counted from `start`)."""
    inside = [t for t in times if start <= t < end]
    mean = len(inside) / (end - start) if end > start else 0.0
    out = {"requests": len(inside), "seconds": round(end - start, 2), "mean_rps": round(mean, 1)}
    for name, width in (("100ms", BUCKET), ("1s", 1.0)):
        counts = {}
        for t in inside:
            k = int((t - start) / width)
            counts[k] = counts.get(k, 0) + 1
        peak = max(counts.values(), default=0) / width
        out[f"peak_rps_{name}"] = round(peak, 1)
        out[f"peak_over_mean_{name}"] = round(peak / mean, 2) if mean else None
    return out


def return_curve(requests, start, seconds=CURVE_SECONDS):
    """Requests and distinct agents per 100 ms and per second bucket for the first `seconds`
    after `start` (the server's return)."""
    out = {}
    for name, width in (("100ms", BUCKET), ("1s", 1.0)):
        n = round(seconds / width)
        counts, agents = [0] * n, [set() for _ in range(n)]
        for r in requests:
            k = int((r.time - start) / width) if r.time >= start else -1
            if 0 <= k < n:
                counts[k] += 1
                agents[k].add(r.client_subject)
        out[name] = {"requests": counts, "agents": [len(a) for a in agents]}
    return out


def heartbeats_by_agent(requests, answered=False):
    """Each agent's heartbeats in arrival order, by certificate subject."""
    out = {}
    for r in sorted(requests, key=lambda r: r.time):
        if r.route.endswith("/heartbeat") and (r.status == 200 or not answered):
            out.setdefault(r.client_subject, []).append(r)
    return out


def returns_after_outage(converged, after, t_back, interval):
    """Each agent's first heartbeat after the return. One without a connect time (no
    "ping_ms") belongs to a cycle whose connect probe ran while the server was away: the
    agent was inside the retry of its heartbeat when the server came back. Its offset after
    the agent's tick (the agent's last converged heartbeat plus whole intervals, so a steady
    time from tick to arrival cancels) shows which wait of the retry it followed; with a
    queue at the server (no splay) that offset is blurred by it."""
    reference = {k: v[-1].time for k, v in heartbeats_by_agent(converged, answered=True).items()}
    agents = []
    for subject, beats in heartbeats_by_agent([r for r in after if r.time >= t_back]).items():
        if subject not in reference:
            continue
        since = beats[0].time - reference[subject]
        # The offset after the nearest earlier tick, in (-interval / 2, interval / 2]: a
        # heartbeat a little earlier than its tick's reference is still on the tick.
        offset = (since + interval / 2) % interval - interval / 2
        agents.append({"agent": subject, "heartbeat_s": round(beats[0].time - t_back, 3),
                       "after_tick_s": round(offset, 3),
                       "probed": "ping_ms" in beats[0].json()})
    retried = [a["after_tick_s"] for a in agents if not a["probed"]]
    offsets = {}
    for x in retried:
        key = f"{round(x / 0.05) * 0.05:.2f}"
        offsets[key] = offsets.get(key, 0) + 1
    return {"agents_back": len(agents), "inside_retry": len(retried),
            "retry_offsets_s": dict(sorted(offsets.items(), key=lambda kv: float(kv[0]))),
            "agents": agents}


def cycle_spans(requests):
    """How long each agent's cycle took as the server saw it: from its heartbeat to the last
    fetch of the same cycle (the log configuration). A server that keeps up answers each
    request at once, so this is the agent's own time; a queue at the server stretches it."""
    last_beat, spans = {}, []
    for r in sorted(requests, key=lambda r: r.time):
        if r.route.endswith("/heartbeat"):
            last_beat[r.client_subject] = r.time
        elif r.route.endswith("/log-config") and r.client_subject in last_beat:
            spans.append(r.time - last_beat.pop(r.client_subject))
    if not spans:
        return {}
    spans.sort()
    pick = lambda q: round(1000 * spans[min(len(spans) - 1, int(q * len(spans)))])  # noqa: E731
    return {"p50_ms": pick(0.5), "p99_ms": pick(0.99), "max_ms": round(1000 * spans[-1])}


def cpu_self():
    t = os.times()
    return t.user + t.system


def spread(values):
    if not values:
        return {}
    return {"mean": statistics.mean(values), "min": min(values),
            "median": statistics.median(values), "max": max(values)}


def measure_run(name, args, server, agents, fifo, bin_dir, workdir, splay, tagging):
    server.etags = server.gzip_answers = tagging
    server.clear()
    interval = args.interval
    for a in agents:
        a.write_config(server.url, workdir / "server-ca.crt", interval, splay)
    log = open(workdir / f"agents-{name}.log", "ab")
    try:
        os.mkfifo(fifo)
        for a in agents:
            a.spawn(args.agent, fifo, bin_dir, log)
        wait_for(lambda: all(a.waiting_at_fifo() for a in agents), 120,
                 "every agent's shell waiting on the FIFO", interval=0.05)
        held = os.open(fifo, os.O_RDWR)
        t0 = time.monotonic()
        os.close(held)  # end of file for every reader at once: the fleet starts together
        os.unlink(fifo)
        try:
            for a in agents:
                a.find_pid(args.agent)
        except RuntimeError:
            check_alive(agents, workdir / f"agents-{name}.log")
            raise

        # The converged cycles: from half an interval after the first tick, whole intervals.
        w_start = t0 + 1.5 * interval
        w_end = w_start + args.cycles * interval
        sleep_until(w_start)
        check_alive(agents, workdir / f"agents-{name}.log")
        bytes0, cpu0, self0 = server.traffic(), [agent_cpu(a.pid) for a in agents], cpu_self()
        sleep_until(w_end)
        bytes1, cpu1, self1 = server.traffic(), [agent_cpu(a.pid) for a in agents], cpu_self()
        rss = [a.rss_kib() for a in agents]
        reqs = server.requests()
        beats = [r for r in reqs if r.route.endswith("/heartbeat") and w_start <= r.time < w_end]
        cycles = len(beats)
        received, sent = bytes1[0] - bytes0[0], bytes1[1] - bytes0[1]
        times = [r.time for r in reqs]

        # The outage: nobody listens; then the same port again.
        port = server.port
        outage_start = time.monotonic()
        server.stop()
        stopped = time.monotonic()
        sleep_until(outage_start + args.outage)
        server.start(netns_pid=args.hub_pid, host=HUB_ADDRESS, port=port)
        t_back = time.monotonic()
        back = wait_for(lambda: all_back(server, agents, t_back), 2 * interval + 60,
                        "every agent back after the outage", interval=0.2)
        sleep_until(t_back + 2 * interval)
        after = server.requests()
        after_times = [r.time for r in after]
        window = [r for r in reqs if w_start <= r.time < w_end]
        errors = log_errors(workdir / f"agents-{name}.log")
    finally:
        for a in agents:
            a.stop()
        log.close()
    return {
        "run": name, "agents": len(agents), "users": args.users, "interval": interval,
        "splay": splay, "tagging_server": tagging,
        "first_cycle": rates(times, t0, t0 + interval),
        "converged": {**rates(times, w_start, w_end), "cycles": cycles,
                      "bytes_per_cycle_received": received / cycles if cycles else None,
                      "bytes_per_cycle_sent": sent / cycles if cycles else None,
                      "bytes_per_cycle": (received + sent) / cycles if cycles else None,
                      "answers": statuses(window), "cycle_span": cycle_spans(window),
                      "server_cpu_s": round(self1 - self0, 2),
                      "agent_cpu_per_cycle_ms": spread(
                          [1000 * (b - a).run_s / args.cycles for a, b in zip(cpu0, cpu1)]),
                      "agent_rss_kib": spread(rss)},
        "outage": {"outage_s": round(t_back - outage_start, 1),
                   "server_stop_took_s": round(stopped - outage_start, 2),
                   "all_back_after_s": round(back - t_back, 2),
                   **rates(after_times, t_back, t_back + 2 * interval),
                   "cycle_span": cycle_spans([r for r in after if r.time >= t_back]),
                   "curve": return_curve(after, t_back),
                   "heartbeats": returns_after_outage(window, after, t_back, interval)},
        "agent_log_errors": errors,
    }


def check_alive(agents, log_path):
    gone = [a.index for a in agents if a.proc.poll() is not None]
    if gone:
        tail = Path(log_path).read_text(errors="replace").splitlines()[-20:]
        raise RuntimeError(f"agents {gone} exited; the agents' log ends:\n" + "\n".join(tail))


def statuses(requests):
    out = {}
    for r in requests:
        key = f"{r.method} {r.route.rsplit('/', 1)[-1]} {r.status}"
        out[key] = out.get(key, 0) + 1
    return dict(sorted(out.items()))


def all_back(server, agents, since):
    """When every agent has had an answer of 200 since `since`: the time of the last one."""
    first = {}
    for r in server.requests():
        if r.time >= since and r.status == 200 and r.client_subject:
            first.setdefault(r.client_subject, r.time)
    if len(first) < len(agents):
        return None
    return max(first.values())


def log_errors(path):
    lines = Path(path).read_text(errors="replace").splitlines()
    out = {}
    for line in lines:
        if " error: " in line or "deferred" in line:
            key = line[20:].split(":")[0]
            out[key] = out.get(key, 0) + 1
    return out


def sleep_until(t):
    while (left := t - time.monotonic()) > 0:
        time.sleep(min(left, 1.0))


def measure(args, workdir):
    server = DevServer(workdir=str(workdir / "devserver"), server_names=[HUB_ADDRESS])
    users = access_list(args.users)
    server.set_accounts(users)
    etc, bin_dir = prepare_etc(workdir, users, server)
    hub = Hub()
    args.hub_pid = hub.pid
    agents = []
    try:
        agents = [Agent(i, workdir, etc) for i in range(args.agents)]
        for a in agents:
            a.wait_ready()
        connect_agents(hub, agents)
        server.start(netns_pid=hub.pid, host=HUB_ADDRESS)
        for a in agents:
            server.issue_client_cert(str(a.dir / "state"), server_id=a.server_id)
            ca = a.dir / "state" / "ca.crt"  # as enrollment leaves it
            ca.write_text(server.ca_cert_pem)
            os.chmod(ca, 0o600)
        fifo = workdir / "start.fifo"
        results = []
        for name in args.runs:
            splay, tagging = (0, False) if name == "today" else (args.interval, True)
            results.append(measure_run(name, args, server, agents, fifo, bin_dir, workdir,
                                       splay, tagging))
    finally:
        for a in agents:
            a.close()
        server.stop()
        hub.close()
    return {"runs": results, "cpus": os.cpu_count(), "loadavg": os.getloadavg()}


def return_rows(outage):
    """The first seconds after the return, one row per second with its 100 ms buckets, and
    the agents that were inside their retry then."""
    fine, coarse = outage["curve"]["100ms"], outage["curve"]["1s"]
    per = round(1 / BUCKET)
    rows = ["  after the return, requests / distinct agents per second, then per 100 ms:"]
    for k, (n, agents) in enumerate(zip(coarse["requests"], coarse["agents"])):
        buckets = " ".join(f"{fine['requests'][i]}/{fine['agents'][i]}"
                           for i in range(k * per, (k + 1) * per))
        rows.append(f"    +{k} s: {n}/{agents}  |  {buckets}")
    beats = outage["heartbeats"]
    offsets = ", ".join(f"{k} s x{v}" for k, v in beats["retry_offsets_s"].items())
    rows.append(f"  inside the heartbeat's retry when the server returned: {beats['inside_retry']} "
                f"of {beats['agents_back']} agents (their heartbeat's offset after their tick: "
                f"{offsets or 'none'})")
    return rows


def summarise(r):
    rows = []
    by = {x["run"]: x for x in r["runs"]}
    for x in r["runs"]:
        c, o, f = x["converged"], x["outage"], x["first_cycle"]
        rows.append(f"{x['run']}: {x['agents']} agents, {x['users']} users, interval "
                    f"{x['interval']} s, splay {x['splay']} s, tagging server "
                    f"{x['tagging_server']}")
        rows.append(f"  bytes per agent per converged cycle: {c['bytes_per_cycle']:.0f} "
                    f"(to the server {c['bytes_per_cycle_received']:.0f}, from it "
                    f"{c['bytes_per_cycle_sent']:.0f}; {c['cycles']} cycles)")
        for label, w in (("first cycle", f), ("converged cycles", c), ("after the outage", o)):
            rows.append(f"  {label}: mean {w['mean_rps']} req/s, peak {w['peak_rps_100ms']} "
                        f"per 100 ms ({w['peak_over_mean_100ms']}x), {w['peak_rps_1s']} per "
                        f"second ({w['peak_over_mean_1s']}x)")
        rows.append(f"  outage {o['outage_s']} s: every agent answered again "
                    f"{o['all_back_after_s']} s after it ended")
        rows.extend(return_rows(o))
        cpu = c["agent_cpu_per_cycle_ms"]
        rows.append(f"  agent CPU per cycle: mean {cpu['mean']:.2f} ms (min {cpu['min']:.2f}, "
                    f"median {cpu['median']:.2f}, max {cpu['max']:.2f}); RSS mean "
                    f"{c['agent_rss_kib']['mean'] / 1024:.1f} MiB, max "
                    f"{c['agent_rss_kib']['max'] / 1024:.1f} MiB")
        rows.append(f"  server: {c['server_cpu_s']} s CPU over {c['seconds']} s; a cycle from "
                    f"heartbeat to last fetch {c['cycle_span']} (converged), "
                    f"{o['cycle_span']} (after the outage)")
        if x["agent_log_errors"]:
            rows.append(f"  agent log, the outage's failed cycles included: "
                        f"{x['agent_log_errors']}")
    if "today" in by and "fleet" in by:
        t, n = by["today"]["converged"], by["fleet"]["converged"]
        rows.append(f"bytes per converged cycle, fleet over today: "
                    f"{n['bytes_per_cycle'] / t['bytes_per_cycle']:.2f} (goal <= 0.5)")
        for label, key in (("after the start", "converged"), ("after the outage", "outage")):
            rows.append(f"peak over mean per second {label}: fleet "
                        f"{by['fleet'][key]['peak_over_mean_1s']}x, today "
                        f"{by['today'][key]['peak_over_mean_1s']}x (goal <= 2 for fleet); "
                        f"per 100 ms: fleet {by['fleet'][key]['peak_over_mean_100ms']}x, today "
                        f"{by['today'][key]['peak_over_mean_100ms']}x")
    return rows


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", required=True, help="the quillmere-agent binary")
    parser.add_argument("--agents", type=int, default=200)
    parser.add_argument("--users", type=int, default=1000)
    parser.add_argument("--interval", type=int, default=30, help="sync_interval_seconds")
    parser.add_argument("--cycles", type=int, default=3, help="converged cycles measured")
    parser.add_argument("--outage", type=float, default=120,
                        help="seconds the server is away (shorter for quick runs)")
    parser.add_argument("--runs", default="today,fleet",
                        help="which runs, of today and fleet (comma-separated)")
    parser.add_argument("--json", help="write the figures here")
    parser.add_argument("--build-dir", help="unused (the floors of other benchmarks)")
    parser.add_argument("--keep", action="store_true",
                        help="keep the working directory (the agents' logs) and name it")
    args = parser.parse_args(argv)
    args.runs = [x for x in args.runs.split(",") if x]
    args.agent = os.path.realpath(args.agent)  # run from / inside the sandboxes
    if os.geteuid() != 0:
        parser.error("needs root: namespaces and mounts")
    workdir = Path(tempfile.mkdtemp(prefix="quillmere-fleet-"))
    try:
        results = measure(args, workdir)
    finally:
        if args.keep:
            # The sandboxes' /etc layers hold shadow files: only root may look.
            os.chmod(workdir, 0o700)
            print(f"working directory kept: {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    results["summary"] = summarise(results)
    print_and_save(results, args.json)
    return 0


if __name__ == "__main__":
    sys.exit(main())
