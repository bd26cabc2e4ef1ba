"""The host report step as the server sees it: the heartbeat body with the host's real
addresses and connect time, and how failed sends are retried, deferred or stopped."""

from __future__ import annotations

import ctypes
import os
import signal
import socket
import threading
import time

import pytest

from agent_session import AgentRun, wait_for
from test_enroll import SERVER_ID, START_LINE, enroll_host

HEARTBEAT = f"/agent/servers/{SERVER_ID}/heartbeat"
HINT = ("agent auth failed (401): runtime auth is mTLS-first; verify this agent is using the "
        "enrolled client cert/key, server_id matches enrollment, and traffic is routed through "
        "nginx /api/v1/agent/ so TLS client-cert headers are forwarded. Bearer agent_api_token "
        "is optional compatibility metadata, not the primary auth path.")
CLONE_NEWNET = 0x40000000


def start(sb, tmp_path, **config):
    enroll_host(sb, **config)
    sb.install_systemctl_reloader()
    run = AgentRun(sb, tmp_path / "agent.log")
    run.wait_log(START_LINE)
    return run


def heartbeats(run):
    return [r for r in run.requests() if r.route == HEARTBEAT]


def messages(run):
    return [line[20:] for line in run.log().splitlines()]


def wait_heartbeat_done(run):
    """Until the account sync step has begun: the heartbeat's answer has arrived by then."""
    wait_for(lambda: run._check_alive() and run.requests("/ssh-ca"), 30,
             f"the account sync step:\n{run.log()}")


def index_of(sb, name):
    # /sys shows the host's network; ip asks the sandbox's own.
    out = sb.run(["ip", "-o", "link", "show", "dev", name], check=True).stdout
    return int(out.split(":", 1)[0])


def add_interfaces(sb):
    """Two pairs of virtual links. The down pair comes first and holds addresses that must
    not be reported; of the up pair, the first link has only an IPv4 address under an alias
    label, the second has both families."""
    probe = sb.run("ip link add down1 type veth peer name down0".split())
    if probe.returncode != 0 and "Unknown device type" in probe.stderr:
        pytest.skip("the kernel offers no veth links")
    assert probe.returncode == 0, probe.stderr
    for cmd in (
        "ip addr add 203.0.113.1/24 dev down0",
        "ip addr add 2001:db8:dead::1/64 dev down0 nodad",
        "ip link add up1 type veth peer name up0",
        "ip link set up0 up",
        "ip link set up1 up",
        "ip addr add 192.0.2.5/24 dev up0 label up0:web",
        "ip addr add 198.51.100.5/24 dev up1",
        "ip addr add 2001:db8::5/64 dev up1 nodad",
        "ip addr add 2001:db8::6/64 dev up1 nodad",
    ):
        sb.run(cmd.split(), check=True)
    assert index_of(sb, "down0") < index_of(sb, "up0") < index_of(sb, "up1")
    # The address that is listed first on up1 is the one the system lists first.
    listed = sb.run(["ip", "-6", "-o", "addr", "show", "dev", "up1", "scope", "global"],
                    check=True).stdout.split()
    first_v6 = listed[listed.index("inet6") + 1].split("/")[0]
    return {"ipv4": "192.0.2.5", "ipv6": first_v6}


@pytest.mark.parametrize("network", ["loopback-only", "virtual-links"])
def test_heartbeat_reports_the_host_addresses_and_connect_time(sandbox, tmp_path, network):
    expected = add_interfaces(sandbox) if network == "virtual-links" else {}
    run = start(sandbox, tmp_path)
    wait_heartbeat_done(run)
    assert run.stop() == 0

    (beat,) = heartbeats(run)
    body = beat.json()
    assert list(body) == ["host", *expected, "ping_ms"]  # members in field order
    assert body["host"] == os.uname().nodename
    for family, address in expected.items():
        assert body[family] == address
    assert isinstance(body["ping_ms"], int) and 0 <= body["ping_ms"] < 15000
    assert beat.client_subject == f"CN={SERVER_ID}"
    assert beat.header("Content-Type") == "application/json"
    assert "host update" not in run.log()


def test_unauthorized_heartbeat_logs_the_hint_and_the_cycle_goes_on(sandbox, tmp_path):
    sandbox.server.script(HEARTBEAT, {"status": 401})
    run = start(sandbox, tmp_path)
    wait_for(lambda: run.requests("/log-config"), 30, "the log shipping step")
    assert run.stop() == 0

    assert len(heartbeats(run)) == 1
    lines = messages(run)
    i = lines.index("host update error: remote status 401 Unauthorized")
    assert lines[i + 1] == HINT
    assert lines.count(HINT) == 1
    after = [r.route.rsplit("/", 1)[-1] for r in run.requests()
             if r.time > heartbeats(run)[0].time]
    for step in ("ssh-ca", "accounts", "sync-report", "log-config"):
        assert step in after, after


@pytest.mark.parametrize("status,text", [(503, "503 Service Unavailable"), (404, "404 Not Found")])
def test_retriable_heartbeat_is_retried_then_deferred(sandbox, tmp_path, status, text):
    sandbox.server.script(HEARTBEAT, *[{"status": status}] * 4)
    run = start(sandbox, tmp_path)
    run.wait_log("host update deferred", timeout=30)
    wait_for(lambda: run.requests("/sync-report"), 30, "the account sync step")
    assert run.stop() == 0

    beats = heartbeats(run)
    assert len(beats) == 4
    assert len({b.body for b in beats}) == 1  # every attempt sends the same heartbeat
    gaps = [b.time - a.time for a, b in zip(beats, beats[1:])]
    for gap, delay in zip(gaps, (0.25, 1.0, 2.0)):
        assert delay - 0.05 <= gap <= delay + 0.6, gaps
    assert f"host update deferred; will retry: remote status {text}" in messages(run)
    assert "host update error" not in run.log()


def test_stop_request_during_a_retry_wait_ends_promptly(sandbox, tmp_path):
    sandbox.server.script(HEARTBEAT, *[{"status": 503}] * 4)
    run = start(sandbox, tmp_path)
    wait_for(lambda: len(heartbeats(run)) >= 3, 30, "the third attempt")
    signalled = time.monotonic()
    os.kill(run.pid, signal.SIGTERM)  # now in the 2 s wait before the fourth attempt
    assert run.wait_exit(timeout=30) == 0
    took = time.monotonic() - signalled

    assert took < 1.5, f"exit {took:.2f}s after SIGTERM"
    assert len(heartbeats(run)) == 3
    assert [r.route for r in run.requests() if r.time > signalled] == []
    lines = messages(run)
    assert lines[-1] == "shutdown requested"
    assert any(line.startswith("host update") and "context canceled" in line for line in lines)


class FirstConnectionDropper:
    """A TCP relay inside the sandbox's network in front of the devserver. It closes the
    first connection it accepts at once (the connect-time probe opens the cycle's first
    connection) and relays the later ones."""

    def __init__(self, sb):
        self._target = ("127.0.0.1", sb.server.port)
        self._ready = threading.Event()
        self._done = False
        self.accepted = 0
        threading.Thread(target=self._serve, args=(sb.pid1,), daemon=True).start()
        if not self._ready.wait(10):
            raise TimeoutError("relay did not start")

    def _serve(self, pid):
        # setns moves only this thread; the sockets it makes stay in the sandbox's network.
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)
        listener = socket.create_server(("127.0.0.1", 0))
        listener.settimeout(0.1)
        self.url = f"https://127.0.0.1:{listener.getsockname()[1]}"
        self._ready.set()
        with listener:
            while not self._done:
                try:
                    conn, _ = listener.accept()
                except TimeoutError:
                    continue
                self.accepted += 1
                if self.accepted == 1:
                    conn.close()
                    continue
                upstream = socket.create_connection(self._target)
                for a, b in ((conn, upstream), (upstream, conn)):
                    threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(src, dst):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self._done = True


def test_failed_connect_probe_leaves_the_ping_out(sandbox, tmp_path):
    relay = FirstConnectionDropper(sandbox)
    try:
        enroll_host(sandbox)
        sandbox.write_config({"server_url": relay.url, "server_id": SERVER_ID,
                              "sync_interval_seconds": 300})
        sandbox.install_systemctl_reloader()
        run = AgentRun(sandbox, tmp_path / "agent.log")
        wait_heartbeat_done(run)
        assert run.stop() == 0
    finally:
        relay.close()

    (beat,) = heartbeats(run)
    assert beat.json() == {"host": os.uname().nodename}
    assert "host update" not in run.log()  # the probe's failure is not logged


def test_unreachable_server_defers_the_heartbeat(sandbox, tmp_path):
    enroll_host(sandbox)
    closed = "https://127.0.0.1:9"  # nothing listens in the sandbox but the devserver
    sandbox.write_config({"server_url": closed, "server_id": SERVER_ID,
                          "sync_interval_seconds": 300})
    sandbox.install_systemctl_reloader()
    run = AgentRun(sandbox, tmp_path / "agent.log")
    begun = time.monotonic()
    run.wait_log("host update deferred; will retry: send host update: ", timeout=60)
    waited = time.monotonic() - begun
    run.wait_log("sync accounts error: ", timeout=60)
    assert run.stop() == 0

    assert waited >= 3.25  # the three back-off waits
    assert "host update error" not in run.log()
    assert sandbox.server.requests() == []
