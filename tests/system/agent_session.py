"""Running the real agent inside a Sandbox for whole cycles, seen from the host: the demo,
the lifecycle tests and the footprint measurement share it.

  run = AgentRun(sb, log_path)          spawns the agent (sb.spawn_agent), finds its PID
  run.wait_cycles(n)                    until the devserver has seen n cycles of this run
  run.stop()  / run.kill()              SIGTERM and wait / SIGKILL and wait
  run.log()                             what the agent wrote to standard error

The agent is a child of `nsenter` (which enters the sandbox's PID namespace); nsenter does
not pass signals on, so they go to the agent's own PID, and nsenter's exit status is the
agent's."""

from __future__ import annotations

import json
import os
import signal
import time
from pathlib import Path

from sandbox import CONFIG_PATH, STATE_DIR, wait_for  # noqa: F401 (re-exported to the tests)


def demo_config(server_url, interval=5, **extra):
    """A configuration as an operator would write it before the first start: the server
    and a short interval, no identity yet."""
    cfg = {"server_url": server_url, "sync_interval_seconds": interval}
    cfg.update(extra)
    return cfg


def find_child(proc, exe, timeout=10):
    """The PID of the child of `proc` (a Popen of nsenter) that runs `exe`; -1 when `proc`
    ended first."""
    exe = os.path.realpath(exe)

    def probe():
        if proc.poll() is not None:
            return -1
        try:
            kids = Path(f"/proc/{proc.pid}/task/{proc.pid}/children").read_text().split()
        except FileNotFoundError:
            return None
        for pid in kids:
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == exe:
                    return int(pid)
            except OSError:
                pass
        return None

    return wait_for(probe, timeout, f"a process running {exe}", interval=0.001)


class AgentRun:
    def __init__(self, sb, log_path, *args, env=None, config=CONFIG_PATH, wrapper=()):
        """`wrapper`: a command that execs the agent (for example setpriv with its options
        and "--"), run in its place."""
        self.sb = sb
        self.log_path = Path(log_path)
        self.start_requests = len(sb.server.requests())
        self.started = time.monotonic()
        with open(self.log_path, "ab") as log:
            if wrapper:
                agent_env = {"QUILLMERE_SERVER_URL": sb.server.url,
                             "QUILLMERE_ENROLL_TOKEN": sb.server.token, **(env or {})}
                self.proc = sb.spawn([*wrapper, sb.agent_bin, "-config", config, *args],
                                     env=agent_env, stdout=log, stderr=log)
            else:
                self.proc = sb.spawn_agent("-config", config, *args, env=env,
                                           stdout=log, stderr=log)
        self.end_requests = None  # set when the run has ended
        self.pid = find_child(self.proc, sb.agent_bin)
        self.returncode = None

    # -- what the server saw from this run

    def requests(self, route_suffix=None):
        reqs = self.sb.server.requests()[self.start_requests:self.end_requests]
        if route_suffix is None:
            return reqs
        return [r for r in reqs if r.route.endswith(route_suffix)]

    def cycles_done(self):
        """Cycles of this run that got as far as the account sync report: every cycle sends
        a heartbeat first and a sync report second (both to a healthy server)."""
        return len(self.requests("/sync-report"))

    def wait_cycles(self, n, timeout=None):
        timeout = timeout if timeout is not None else 15 + 8 * n
        wait_for(lambda: self.check_alive() and self.cycles_done() >= n, timeout,
                 lambda: f"{n} cycles (log so far:\n{self.log()})")

    def wait_quiet(self, quiet=1.5, timeout=30):
        """Until no request of this run has arrived for `quiet` seconds, so the cycle under
        way has ended and the agent waits for its next tick (against a healthy server a
        cycle has no pause that long): a stop now falls between cycles."""

        def settled():
            self.check_alive()
            reqs = self.requests()
            last = reqs[-1].time if reqs else self.started
            return time.monotonic() - last >= quiet

        wait_for(settled, timeout, "a quiet moment between cycles")

    def wait_log(self, text, count=1, timeout=30):
        wait_for(lambda: self.check_alive() and self.log().count(text) >= count, timeout,
                 lambda: f"{text!r} in the agent's log (log so far:\n{self.log()})")

    def check_alive(self):
        if self.proc.poll() is not None:
            raise RuntimeError(f"the agent exited with {self.proc.returncode}:\n{self.log()}")
        return True

    _check_alive = check_alive  # the name the other system tests use

    def log(self):
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    # -- ending it

    def stop(self, timeout=30):
        return self._end(signal.SIGTERM, timeout)

    def kill(self):
        return self._end(signal.SIGKILL, 30)

    def wait_exit(self, timeout=30):
        return self._end(None, timeout)

    def _end(self, sig, timeout):
        if sig is not None and self.pid > 0 and self.proc.poll() is None:
            os.kill(self.pid, sig)
        self.returncode = self.proc.wait(timeout=timeout)
        self.end_requests = len(self.sb.server.requests())
        return self.returncode


def process_gone(pid):
    """True once the process has ended (a zombie waiting for its parent counts)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return True
    return stat[stat.rindex(")") + 2] in "ZX"


def parse_state_files(sb):
    """Reads every JSON file the agent keeps (configuration, account state, log state, status,
    spool batches) and raises when one does not parse: a torn file would stop a step for
    good."""
    parsed = {CONFIG_PATH: json.loads(sb.read(CONFIG_PATH))}
    root = sb.path(STATE_DIR)
    for name in ("accounts.json", "log.state.json", "status.json"):
        p = root / name
        if p.exists():
            parsed[name] = json.loads(p.read_text())
    for p in sorted((root / "spool").glob("*")):
        if p.is_file():
            batch = json.loads(p.read_text())
            if not isinstance(batch, list):
                raise ValueError(f"spool file {p.name} is not a batch")
            parsed["spool/" + p.name] = batch
    signature = root / "log.sources.sha256"
    if signature.exists():
        text = signature.read_text().strip()
        if text and (len(text) != 64 or set(text) - set("0123456789abcdef")):
            raise ValueError(f"log.sources.sha256 holds {text!r}")
    return parsed


def shipped_events(server):
    """Every event the devserver accepted, in arrival order, with the index of its batch."""
    events = []
    accepted = [r for r in server.requests("/logs") if r.method == "POST"
                and r.status is not None and r.status < 300]
    for i, req in enumerate(accepted):
        for event in json.loads(req.body):
            events.append((i, event))
    return events
