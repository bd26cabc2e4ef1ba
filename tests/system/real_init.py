"""A throwaway machine with a real init: the host's own systemd as PID 1, its real journald
with a persistent journal, and the stand-in server on a network of its own.

The machine is booted in private PID, mount, UTS, IPC, network and cgroup namespaces on an
overlay of the host's `/` whose upper layer is a tmpfs, so every boot starts from the host's
files and nothing it writes reaches them. It has its own machine-id and host name, fresh
`/proc`, `/dev`, `/run` and `/tmp`, a read-only `/sys` with a cgroup2 hierarchy of its own
(a directory of the host's cgroup2 tree, removed at the end), and the persistent journal in
`/var/log/journal` bound from a directory of the test, so it can be prepared before the boot
(a journal of many files, say) and read after the power-off. Units a test machine has no use
for (gettys, timers, the time sync, database servers, rsyslog unless asked for) are masked,
and the image's `/usr/sbin/policy-rc.d`, which forbids maintainer scripts to start or stop
services, is removed.

The stand-in server (tests/devserver/devserver.py) runs in the test process with its
listening socket in a second network namespace, joined to the machine's by a veth on a
private /24; the machine reaches it as SERVER_NAME (in its /etc/hosts, carried by the server
certificate), and the server's CA is among the machine's system roots.

Use:

    with Machine(tmp_path / "machine") as m:   # boots; powers off and cleans up at the end
        m.install_agent(deb)                   # apt-get install ./the.deb inside
        m.enroll()                             # /etc/default/quillmere-agent: URL + token
        took = m.start_agent()                 # enable --now, until the first cycle's end
        print(m.journal("-u", AGENT_UNIT, "-p", "warning"))

For a rotation test: Machine(..., keep_units=("rsyslog.service", "syslog.socket")) runs the
image's rsyslog, logrotate is there as on the host (run `logrotate -f CONF` with m.run), and
m.server.set_log_config([...]) names the file source. For the agent's CPU: m.agent_pid() is
its PID on the host, for /proc/PID/stat (bench/agent_cycles.py reads it); a journal of many
files is made by one boot and found by a second with the same machine_id and journal_dir
(bench/real_host.py does both).

  Machine(workdir, name=None, journal_dir=None, keep_units=(), mask_units=(),
          devserver_args=None, restart_sec=1, machine_id=None)
      workdir: a fresh directory of the test for the machine's files (the tmpfs of the
      upper layer is mounted inside the machine's own mount namespace, not here).
      name: the host name (unique by default). journal_dir: the host directory bound as
      /var/log/journal (workdir/journal by default); its <machine-id> subdirectory is the
      machine's journal. keep_units: units of MASKED_UNITS to leave alone (e.g.
      "rsyslog.service"); mask_units: further units to mask. devserver_args: arguments of
      the DevServer. restart_sec: RestartSec of install_agent's drop-in (None: none).
      machine_id: 32 hex digits (random by default); a second boot with the same id and
      journal_dir finds the journal of the first as an earlier boot's.
  m.machine_id, m.hostname, m.server (the DevServer), m.server_url (its API root as the
      machine sees it), m.pid (the machine's PID 1 as the host sees it)
  m.run(args, input=None, timeout=60, check=False, env=None) -> CompletedProcess (text):
      a command inside, through nsenter, with a plain root environment
  m.sh(script, **kwargs)           the same for `sh -c script`
  m.path(p) -> Path                the host path of a file inside (through /proc/PID/root)
  m.read(p), m.write(p, text, mode=0o644)
  m.systemctl(*args, check=True), m.show(unit, prop) -> str, m.journal(*args) -> str
  m.main_pid(unit) -> int (0 when none)
  m.install_deb(deb)               copies a .deb in and installs it with apt-get
  m.install_agent(deb)             the same, then a drop-in that shortens RestartSec
                                   (restart_sec) so restarts can be watched
  m.enroll(token=None, **extra)    writes /etc/default/quillmere-agent (0600): the URL,
                                   the token (the server's when None) and extra variables
  m.start_agent()                  systemctl enable --now; the seconds to the first heartbeat;
                                   returns after the first cycle's end
  m.agent_pid()                    the MainPID of the agent's unit, as the host sees it
  m.wait_for(cond, timeout, what)  polls cond until true (its value) or raises TimeoutError
  m.wait_state(unit, *states, timeout=30)  until ActiveState/SubState is one of states
  m.server_down(), m.server_up()  an outage of the server: its listener closes (connections
                                   are refused) and comes back on the same port
  m.poweroff()                     systemctl poweroff and wait; on failure kill PID 1
                                   (the context manager does this, whatever happens)

  build_deb(build_dir, out_dir) -> Path: the .deb of a build tree, made by cpack, as the
      test command makes it

  machine_skip_reason() -> str or None: why this kernel cannot boot a machine (no root, no
      cgroup2, namespaces refused); a test skips with it.

The machine's processes are killed when the process that made the Machine ends (by a
parent-death signal), so make and close it in one thread. Machines booted at the same time
(ctest -j) do not meet: every name and address lives in their own namespaces, and the cgroup
directory carries a random tag. Power off only once the agent's cycle is over (start_agent
waits for that): a shutdown while the agent waits for `systemctl reload sshd` waits for the
stop's time-out, which poweroff() cuts short by SIGKILL.
"""

from __future__ import annotations

import ctypes
import os
import secrets
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "devserver"))

from devserver import DevServer  # noqa: E402
from sandbox import wait_for  # noqa: E402

SYSTEMD = "/lib/systemd/systemd"
CGROUP2_ROOTS = ("/sys/fs/cgroup/unified", "/sys/fs/cgroup")
SERVER_NAME = "mgmt.quillmere.test"
AGENT_UNIT = "quillmere-agent.service"
STATUS_FILE = "/var/lib/quillmere-agent/status.json"
# The machine's network with the server: a private /24 of its own namespaces, so machines
# booted at the same time do not meet.
SERVER_ADDRESS = "10.213.0.1"
MACHINE_ADDRESS = "10.213.0.2"
PREFIX_LEN = 24

# Units that would only add noise or time: consoles, timers that start jobs, the time sync,
# a database server the image may carry, and rsyslog (its files would feed the agent's log
# fallback).
MASKED_UNITS = (
    "getty@tty1.service", "console-getty.service", "serial-getty@console.service",
    "apt-daily.timer", "apt-daily-upgrade.timer", "dpkg-db-backup.timer", "man-db.timer",
    "fstrim.timer", "e2scrub_all.timer", "e2scrub_reap.service", "logrotate.timer",
    "systemd-timesyncd.service", "systemd-pstore.service", "postgresql.service",
    "rsyslog.service", "syslog.socket",
)

# Runs as the machine's PID 1 before it becomes systemd, in the new namespaces; $1 is the
# work directory on the host, $2 the host name, $3 the journal directory. The seed directory's files are copied over
# the root before the pivot (machine-id, hosts, masks, the CA).
_BOOT = r"""
set -eu
W=$1
mount --make-rprivate /
mount -t tmpfs -o mode=0755,size=2g tmpfs "$W/layer"
mkdir -p "$W/layer/upper" "$W/layer/work" "$W/layer/root"
mount -t overlay overlay \
  -o "lowerdir=/,upperdir=$W/layer/upper,workdir=$W/layer/work" "$W/layer/root"
R=$W/layer/root
cp -a "$W/seed/." "$R/"
rm -f "$R/usr/sbin/policy-rc.d"
mkdir -p "$R/var/log/journal"
mount --bind "$3" "$R/var/log/journal"
mount -t proc proc "$R/proc"
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$R/sys"
mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 "$R/sys/fs/cgroup"
mount -t tmpfs -o mode=0755,size=16m,nosuid tmpfs "$R/dev"
for d in null zero full random urandom tty; do
  : > "$R/dev/$d"
  mount --bind "/dev/$d" "$R/dev/$d"
done
: > "$R/dev/console"
mount --bind /dev/null "$R/dev/console"
mkdir -p "$R/dev/pts" "$R/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$R/dev/pts"
ln -s pts/ptmx "$R/dev/ptmx"
ln -s /proc/self/fd "$R/dev/fd"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$R/dev/shm"
mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs "$R/run"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$R/tmp"
mount -t tmpfs -o mode=0700,nosuid,nodev tmpfs "$R/root"
hostname "$2"
cd "$R"
mkdir -p .oldroot
pivot_root . .oldroot
umount -l /.oldroot
rmdir /.oldroot 2>/dev/null || true
exec env -i container=quillmere-test /lib/systemd/systemd --system
"""


def _cgroup2_root():
    for root in CGROUP2_ROOTS:
        if os.path.exists(os.path.join(root, "cgroup.procs")) and \
                os.path.exists(os.path.join(root, "cgroup.controllers")):
            return root
    return None


def machine_skip_reason():
    """Why this host cannot boot a machine, or None."""
    if os.geteuid() != 0:
        return "booting systemd as PID 1 needs root"
    if not os.access(SYSTEMD, os.X_OK):
        return f"no {SYSTEMD} on this host"
    if _cgroup2_root() is None:
        return "no cgroup2 hierarchy on this host for the machine's own cgroup"
    res = subprocess.run(["unshare", "--pid", "--mount", "--uts", "--ipc", "--net", "--cgroup",
                          "--fork", "true"], capture_output=True, text=True, timeout=30)
    if res.returncode != 0:
        return "the kernel refuses the namespaces a machine needs: " + res.stderr.strip()
    return None


def _die_with_parent():
    """In the child before exec: SIGKILL when the test process ends, however it ends, so a
    killed test leaves no machine behind (unshare --kill-child takes PID 1 along)."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def build_deb(build_dir, out_dir):
    """The Debian package of the build tree `build_dir`, made by cpack into `out_dir`."""
    res = subprocess.run(["cpack", "-G", "DEB", "--config",
                          str(Path(build_dir) / "CPackConfig.cmake"), "-B", str(out_dir)],
                         capture_output=True, text=True, timeout=300)
    debs = list(Path(out_dir).glob("*.deb"))
    if res.returncode != 0 or len(debs) != 1:
        raise RuntimeError("cpack failed: " + res.stdout + res.stderr)
    return debs[0]


def _remove_cgroup(path):
    """rmdir of a cgroup tree, the deepest first (cgroup directories hold no files to
    delete)."""
    if not os.path.isdir(path):
        return
    for dirpath, dirnames, _ in os.walk(path, topdown=False):
        for d in dirnames:
            try:
                os.rmdir(os.path.join(dirpath, d))
            except OSError:
                pass
    try:
        os.rmdir(path)
    except OSError:
        pass


class Machine:
    def __init__(self, workdir, name=None, journal_dir=None, keep_units=(), mask_units=(),
                 devserver_args=None, restart_sec=1, machine_id=None):
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.tag = secrets.token_hex(4)
        self.hostname = name or f"qm-{self.tag}"
        self.machine_id = machine_id or secrets.token_hex(16)
        self.journal_dir = Path(journal_dir) if journal_dir else self.workdir / "journal"
        self.masked = [u for u in MASKED_UNITS if u not in keep_units] + list(mask_units)
        self.restart_sec = restart_sec
        self.server = DevServer(workdir=str(self.workdir / "devserver"),
                                server_names=(SERVER_NAME,), **(devserver_args or {}))
        self.server_url = None
        self.pid = None
        self._boot = None
        self._netns = None
        self._cgroup = None

    # -- life cycle

    def __enter__(self):
        try:
            self.boot()
        except BaseException:
            self.poweroff()
            raise
        return self

    def __exit__(self, *exc):
        self.poweroff()

    def boot(self):
        self._seed()
        self._start_init()
        self._connect_server()
        self.wait_for(self._system_up, 60, lambda: "the machine to boot: " + self._boot_state())
        res = self.run(["update-ca-certificates"])
        assert res.returncode == 0, res.stdout + res.stderr

    def _seed(self):
        seed = self.workdir / "seed"
        (self.workdir / "layer").mkdir(exist_ok=True)
        self.journal_dir.mkdir(parents=True, exist_ok=True)
        (seed / "etc/systemd/system").mkdir(parents=True, exist_ok=True)
        (seed / "etc/machine-id").write_text(self.machine_id + "\n")
        (seed / "etc/hostname").write_text(self.hostname + "\n")
        (seed / "etc/hosts").write_text(
            f"127.0.0.1\tlocalhost\n127.0.1.1\t{self.hostname}\n::1\tlocalhost\n"
            f"{SERVER_ADDRESS}\t{SERVER_NAME}\n")
        for unit in self.masked:
            (seed / "etc/systemd/system" / unit).symlink_to("/dev/null")
        ca_dir = seed / "usr/local/share/ca-certificates"
        ca_dir.mkdir(parents=True, exist_ok=True)
        shutil.copy(self.server.ca_file, ca_dir / "quillmere-test-ca.crt")

    def _start_init(self):
        root = _cgroup2_root()
        self._cgroup = os.path.join(root, f"quillmere-machine-{self.tag}")
        os.mkdir(self._cgroup)
        # Into the machine's own cgroup first, so that the cgroup namespace's root is it.
        self._boot = subprocess.Popen(
            ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', self._cgroup,
             "unshare", "--pid", "--mount", "--uts", "--ipc", "--net", "--cgroup", "--fork",
             "--kill-child", "--", "sh", "-c", _BOOT, "boot", str(self.workdir), self.hostname,
             str(self.journal_dir)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(self.workdir / "boot.log", "wb"), start_new_session=True,
            preexec_fn=_die_with_parent)

        def init_pid():
            if self._boot.poll() is not None:
                raise RuntimeError("the machine did not boot: " + self._boot_log())
            try:
                kids = Path(f"/proc/{self._boot.pid}/task/{self._boot.pid}/children")
                pids = kids.read_text().split()
            except FileNotFoundError:
                return None
            if not pids:
                return None
            exe = os.path.realpath(f"/proc/{pids[0]}/exe") if pids else ""
            return int(pids[0]) if exe.endswith("/systemd") else None

        self.pid = self.wait_for(init_pid, 30, lambda: "systemd as PID 1: " + self._boot_log())

    def _boot_log(self):
        try:
            return (self.workdir / "boot.log").read_text(errors="replace")
        except OSError:
            return ""

    def _connect_server(self):
        self._netns = subprocess.Popen(["unshare", "--net", "--", "sleep", "infinity"],
                                       stdin=subprocess.DEVNULL, start_new_session=True,
                                       preexec_fn=_die_with_parent)
        wait_for(lambda: os.readlink(f"/proc/{self._netns.pid}/ns/net")
                 != os.readlink("/proc/self/ns/net"), 10, "the server's network namespace")
        # Both ends are made inside their namespaces, so no name is ever seen on the host.
        ip = ["ip", "link", "add", "name", "veth-srv", "netns", str(self.pid), "type", "veth",
              "peer", "name", "veth-srv", "netns", str(self._netns.pid)]
        subprocess.run(ip, check=True, capture_output=True, timeout=30)
        for pid, addr in ((self.pid, MACHINE_ADDRESS), (self._netns.pid, SERVER_ADDRESS)):
            script = (f"ip link set lo up && ip addr add {addr}/{PREFIX_LEN} dev veth-srv && "
                      "ip link set veth-srv up")
            subprocess.run(["nsenter", f"--net=/proc/{pid}/ns/net", "sh", "-c", script],
                           check=True, capture_output=True, timeout=30)
        self.server.start(netns_pid=self._netns.pid, host=SERVER_ADDRESS)
        self.server_url = f"https://{SERVER_NAME}:{self.server.port}/api/v1"

    def server_down(self):
        """An outage: the server's listener closes, so connections to it are refused."""
        self.server.stop()

    def server_up(self):
        """The server back on its old address and port, with its CA and its record."""
        self.server.start(netns_pid=self._netns.pid, host=SERVER_ADDRESS, port=self.server.port)

    def _system_up(self):
        return self._boot_state() in ("running", "degraded")

    def _boot_state(self):
        res = self.run(["systemctl", "is-system-running"], timeout=10)
        return res.stdout.strip() or res.stderr.strip()

    def poweroff(self, timeout=20):
        """Powers the machine off, kills what is left, removes its cgroup and stops the
        server. Safe to call more than once and after a failed boot. A shutdown that takes
        longer than `timeout` seconds (a service's stop waiting for a job that waits for
        the shutdown, say) ends by SIGKILL to PID 1."""
        try:
            if self._boot is not None and self._boot.poll() is None:
                if self.pid:
                    self.run(["systemctl", "--no-block", "poweroff"], timeout=10)
                try:
                    self._boot.wait(timeout)
                except subprocess.TimeoutExpired:
                    if self.pid:  # PID 1 of the namespace: every process inside goes with it
                        os.kill(self.pid, signal.SIGKILL)
                    self._boot.wait(30)
        finally:
            if self._netns is not None:
                self._netns.kill()
                self._netns.wait()
                self._netns = None
            self.server.stop()
            if self._cgroup:
                self._remove_cgroup_when_empty()
                self._cgroup = None
            self._boot = None

    def _remove_cgroup_when_empty(self):
        procs = os.path.join(self._cgroup, "cgroup.procs")
        try:
            wait_for(lambda: not Path(procs).read_text().strip(), 10, "the machine's cgroup")
        except (TimeoutError, OSError):
            pass
        _remove_cgroup(self._cgroup)

    # -- inside

    def run(self, args, input=None, timeout=60, check=False, env=None):
        environ = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                   "HOME": "/root", "LANG": "C.UTF-8", "SYSTEMD_PAGER": "", "TERM": "dumb"}
        environ.update(env or {})
        res = subprocess.run(["nsenter", "-t", str(self.pid), "-a", "--", *map(str, args)],
                             input=input, capture_output=True, text=True, timeout=timeout,
                             env=environ)
        if check and res.returncode != 0:
            raise AssertionError(f"{list(args)} exited {res.returncode}: "
                                 f"{res.stdout}{res.stderr}")
        return res

    def sh(self, script, **kwargs):
        return self.run(["sh", "-c", script], **kwargs)

    def path(self, p):
        return Path(f"/proc/{self.pid}/root") / str(p).lstrip("/")

    def read(self, p):
        return self.path(p).read_text()

    def write(self, p, text, mode=0o644):
        target = self.path(p)
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)
        os.chmod(target, mode)

    def systemctl(self, *args, check=True, timeout=120):
        return self.run(["systemctl", *args], check=check, timeout=timeout)

    def show(self, unit, prop):
        return self.run(["systemctl", "show", "-P", prop, unit], check=True).stdout.strip()

    def main_pid(self, unit=AGENT_UNIT):
        return int(self.show(unit, "MainPID") or 0)

    def journal(self, *args):
        return self.run(["journalctl", "--no-pager", "-q", *args], check=True).stdout

    def wait_for(self, cond, timeout, what, interval=0.05):
        return wait_for(cond, timeout, what, interval=interval)

    def wait_state(self, unit, *states, timeout=30):
        """Waits until the unit's "ActiveState/SubState" (or its ActiveState alone) is
        one of `states`; returns it."""
        def state():
            active, sub = self.show(unit, "ActiveState"), self.show(unit, "SubState")
            both = f"{active}/{sub}"
            return both if both in states or active in states else None

        return self.wait_for(state, timeout, lambda: f"{unit} in {states}: " + self.systemctl(
            "status", "--no-pager", unit, check=False).stdout)

    # -- the agent

    def install_deb(self, deb):
        name = Path(deb).name
        shutil.copy(deb, self.path(f"/root/{name}"))
        res = self.run(["apt-get", "install", "-y", f"/root/{name}"],
                       timeout=300,
                       env={"DEBIAN_FRONTEND": "noninteractive"})
        assert res.returncode == 0, res.stdout + res.stderr
        return res

    def install_agent(self, deb):
        """Installs the package, with a drop-in that makes the unit restart after
        `restart_sec` seconds instead of the packaged 30."""
        res = self.install_deb(deb)
        if self.restart_sec is not None:
            self.write(f"/etc/systemd/system/{AGENT_UNIT}.d/restart.conf",
                       f"[Service]\nRestartSec={self.restart_sec}s\n")
            self.systemctl("daemon-reload")
        return res

    def enroll(self, token=None, **extra):
        lines = [f"QUILLMERE_SERVER_URL={self.server_url}",
                 f"QUILLMERE_ENROLL_TOKEN={self.server.token if token is None else token}"]
        lines += [f"{k}={v}" for k, v in extra.items()]
        self.write("/etc/default/quillmere-agent", "\n".join(lines) + "\n", mode=0o600)

    def start_agent(self):
        """`systemctl enable --now` of the agent; returns the seconds from that call to the
        first heartbeat at the server, and returns once the first cycle has ended (its
        status file is written), so that no tool of that cycle is under way."""
        t0 = time.monotonic()
        self.systemctl("enable", "--now", AGENT_UNIT)
        beats = self.wait_for(lambda: self.server.requests("/heartbeat"), 30,
                              "the first heartbeat", interval=0.001)
        self.wait_for(lambda: self.path(STATUS_FILE).exists(), 60, "the end of the first cycle")
        return beats[0].time - t0

    def agent_pid(self):
        """The agent's MainPID as the host sees it (for /proc/PID/stat), or None."""
        return self.host_pid(self.main_pid())

    def host_pid(self, inner):
        """The host's PID of the machine's process `inner`, or None."""
        if not inner:
            return None
        pid_ns = os.readlink(f"/proc/{self.pid}/ns/pid")
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink(f"/proc/{pid}/ns/pid") != pid_ns:
                    continue
                status = Path(f"/proc/{pid}/status").read_text()
            except OSError:
                continue
            nspid = next((line.split()[1:] for line in status.splitlines()
                          if line.startswith("NSpid:")), [])
            if nspid and nspid[-1] == str(inner):
                return int(pid)
        return None
