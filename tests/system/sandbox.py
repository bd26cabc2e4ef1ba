"""The throwaway host every system test that runs the agent uses.

A sandbox is a private mount, network and PID namespace (made by `unshare`, PID 1 a small
shell that sleeps) in which the host's files the agent touches are replaced by copies:

  /etc                       a copy of the whole host /etc (the account tools rewrite
                             passwd, group, shadow ... by rename, so single-file mounts fail)
  /etc/quillmere             empty at the start (in the /etc copy)
  /etc/ssl/certs/ca-certificates.crt  the copy's system bundle plus the devserver's test CA;
                             SSL_CERT_FILE points at it in the default environment
  /home, /var/mail           copies
  /var/log                   a copy without the host's journal, plus an empty
                             /var/log/journal/<machine-id> for journal fixtures
  /run                       a tmpfs with /run/sshd; /run/log is a private directory
  /var/lib/quillmere-agent   a private, empty state directory (the rest of /var/lib is the
                             host's, seen through bind mounts)

The devserver (tests/devserver/devserver.py) runs in the test process, but its listening
socket is made inside the sandbox's network namespace: only processes in the sandbox reach
it, on 127.0.0.1, and every sandbox may use the same ports (sshd on 2222). Nothing outside
the namespaces changes; when the test ends PID 1 is killed, which ends every process
inside, and the copies are removed.

Use (tests/system/conftest.py gives the `sandbox` fixture; mark a test with
@pytest.mark.devserver(agent_api_token="t", intermediate=True, ...) to pass arguments to
the DevServer):

  sb.server                  the DevServer (see its docstring): url, token, requests(), ...
  sb.root                    host directory holding the copies
  sb.path("/etc/passwd")     host path of a file inside the sandbox (works for any path,
                             through /proc/<pid1>/root)
  sb.read(path) / sb.write(path, text, mode=0o644)   files inside, by sandbox path
  sb.env(extra=None)         the default environment inside: PATH (sb.bin_dir first),
                             SSL_CERT_FILE, HOME=/root, LANG=C.UTF-8, TZ when set here
  sb.run(args, env=None, timeout=60, input=None, check=False)  runs a command inside and
                             returns subprocess.CompletedProcess (text stdout/stderr)
  sb.spawn(args, env=None, stdout=PIPE, stderr=PIPE)           Popen inside
  sb.put_on_path(name, text) an executable (script text) first on PATH inside
  sb.install_systemctl_reloader()  a fake `systemctl` (and `service`) whose reload/restart of
                             ssh/sshd checks the configuration and HUPs the test sshd, then
                             waits until it listens again; every call is appended to
                             sb.root/"systemctl.calls"
  sb.agent_bin               QUILLMERE_AGENT_BIN
  sb.write_config(dict)      /etc/quillmere/agent.json inside (mode 0600)
  sb.agent(*args, env=None, timeout=60)  runs the agent with args (e.g. "-config", path);
                             the default environment carries QUILLMERE_SERVER_URL and
                             QUILLMERE_ENROLL_TOKEN of the devserver unless env overrides
  sb.spawn_agent(*args, env=None)  the same, as a Popen of nsenter. A signal sent to that
                             Popen stops nsenter, not the agent: use agent_session.AgentRun
                             (its stop() sends SIGTERM to the agent's own PID), or
                             agent_session.find_child(proc, sb.agent_bin) for that PID
  sb.start_sshd(port=2222, options=())  a real sshd on 127.0.0.1:port, waited for
  sb.sshd_log()              its log text; sb.sshd_listen_count() "Server listening on" lines
  sb.new_user_key(name)      (key, pub) in a fresh directory of its own
  sb.ssh(user, key, cert=None, command="id -un", port=2222, timeout=30)  CompletedProcess
  sb.machine_id, sb.boot_id  the ids the journal uses (boot id without dashes)
  sb.write_journal(entries, name="system.journal", volatile=False, directory=None)
                             real journal files via systemd-journal-remote in
                             /var/log/journal/<machine-id>/ (or /run/log/journal/<id>/; or in
                             the host directory `directory`, to be moved in whole later);
                             entries are dicts of field -> str/bytes; missing
                             __REALTIME_TIMESTAMP, __MONOTONIC_TIMESTAMP and _BOOT_ID are
                             filled in increasing order. Returns the number written.
"""

from __future__ import annotations

import json
import os
import shutil
import struct
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "devserver"))

from devserver import DevServer  # noqa: E402

TRUST_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
STATE_DIR = "/var/lib/quillmere-agent"
CONFIG_PATH = "/etc/quillmere/agent.json"
JOURNAL_REMOTE = "/lib/systemd/systemd-journal-remote"
SSHD = "/usr/sbin/sshd"

# PID 1 of the sandbox. $0 is the sandbox root on the host. The private /var/lib keeps the
# host's entries visible through bind mounts so that only the state directory is new.
_INIT = r"""
set -eu
R=$0
mount --bind "$R/etc" /etc
mount --bind "$R/home" /home
mount --bind "$R/log" /var/log
[ -d /var/mail ] && mount --bind "$R/mail" /var/mail
mount --bind /var/lib "$R/host-var-lib"
mount -t tmpfs -o mode=0755,size=64m tmpfs /var/lib
for e in "$R"/host-var-lib/* "$R"/host-var-lib/.[!.]*; do
  [ -e "$e" ] || [ -L "$e" ] || continue
  n=${e##*/}
  [ "$n" = quillmere-agent ] && continue
  if [ -L "$e" ]; then cp -a "$e" "/var/lib/$n"
  elif [ -d "$e" ]; then mkdir "/var/lib/$n"; mount --rbind "$e" "/var/lib/$n"
  else : > "/var/lib/$n"; mount --bind "$e" "/var/lib/$n"; fi
done
mkdir -m 0700 /var/lib/quillmere-agent
mount --bind "$R/state" /var/lib/quillmere-agent
mount -t tmpfs -o mode=0755,size=64m tmpfs /run
mkdir -m 0755 /run/sshd /run/log
mount --bind "$R/runlog" /run/log
ip link set lo up
trap 'exit 143' TERM INT HUP
: > "$R/ready"
while :; do sleep 3600 & wait $! || true; done
"""


def wait_for(cond, timeout, what, interval=0.02):
    """Polls `cond` until it returns a true value, which is returned; after `timeout`
    seconds raises TimeoutError naming `what` (a text, or a callable giving one)."""
    deadline = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > deadline:
            what = what() if callable(what) else what  # late: a log read at the timeout
            raise TimeoutError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


class Sandbox:
    def __init__(self, root, **devserver_args):
        self.root = Path(root)
        self.root.mkdir(parents=True, exist_ok=True)
        os.chmod(self.root, 0o700)
        self.bin_dir = self.root / "bin"
        self.agent_bin = os.environ.get("QUILLMERE_AGENT_BIN", "")
        self.server = DevServer(workdir=str(self.root / "devserver"), **devserver_args)
        self._proc = None
        self.pid1 = None
        self._sshd = None

    # -- life cycle

    def __enter__(self):
        try:
            self._prepare()
            self._start()
            self.server.start(netns_pid=self.pid1)
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _prepare(self):
        r = self.root
        for d in ("home", "mail", "state", "runlog", "host-var-lib", "bin", "keys"):
            (r / d).mkdir(exist_ok=True)
        os.chmod(r / "state", 0o700)
        subprocess.run(["cp", "-a", "/etc/.", str(r / "etc")], check=True)
        shutil.rmtree(r / "etc" / "quillmere", ignore_errors=True)
        (r / "etc" / "quillmere").mkdir(mode=0o755)
        for src, dst in (("/home", "home"), ("/var/mail", "mail")):
            if os.path.isdir(src):
                subprocess.run(["cp", "-a", src + "/.", str(r / dst)], check=True)
        (r / "log").mkdir(exist_ok=True)
        for entry in os.listdir("/var/log"):
            if entry != "journal":
                subprocess.run(["cp", "-a", "/var/log/" + entry, str(r / "log")], check=True)
        self.machine_id = (r / "etc" / "machine-id").read_text().strip()
        (r / "log" / "journal" / self.machine_id).mkdir(parents=True)
        with open("/proc/sys/kernel/random/boot_id") as f:
            self.boot_id = f.read().strip().replace("-", "")
        bundle = r / TRUST_BUNDLE.lstrip("/")
        if bundle.is_symlink():  # keep the host's file untouched: make a real copy
            text = bundle.read_bytes()
            bundle.unlink()
            bundle.write_bytes(text)
        with open(bundle, "ab") as f:
            f.write(b"\n" + self.server.ca_cert_pem.encode())

    def _start(self):
        self._proc = subprocess.Popen(
            ["unshare", "--mount", "--net", "--pid", "--fork", "--kill-child", "--mount-proc",
             "--propagation", "private", "--", "/bin/sh", "-c", _INIT, str(self.root)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        def ready():
            if self._proc.poll() is not None:
                raise RuntimeError("sandbox did not start: " + self._proc.stderr.read().decode())
            return (self.root / "ready").exists()

        wait_for(ready, 30, "the sandbox")
        children = Path(f"/proc/{self._proc.pid}/task/{self._proc.pid}/children").read_text()
        self.pid1 = int(children.split()[0])

    def close(self):
        self.server.stop()
        if self._proc is not None and self._proc.poll() is None:
            self._proc.kill()  # --kill-child takes PID 1 and with it the namespaces
            self._proc.wait(timeout=30)
        if self._proc is not None and self._proc.stderr:
            self._proc.stderr.close()
        self._proc = None
        # The copies hold /etc/shadow: do not leave them behind.
        shutil.rmtree(self.root, ignore_errors=True)

    # -- files

    def path(self, inside: str) -> Path:
        return Path(f"/proc/{self.pid1}/root") / inside.lstrip("/")

    def read(self, inside: str) -> str:
        return self.path(inside).read_text()

    def write(self, inside: str, text, mode=0o644):
        p = self.path(inside)
        data = text.encode() if isinstance(text, str) else text
        fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(p, mode)
        return p

    # -- processes

    def env(self, extra=None):
        env = {
            "PATH": f"{self.bin_dir}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "SSL_CERT_FILE": TRUST_BUNDLE,
            "HOME": "/root",
            "LANG": "C.UTF-8",
        }
        if "TZ" in os.environ:
            env["TZ"] = os.environ["TZ"]
        env.update(extra or {})
        return env

    def _command(self, args):
        return ["nsenter", "-t", str(self.pid1), "-m", "-n", "-p", "--wd=/", "--",
                *[str(a) for a in args]]

    def run(self, args, env=None, timeout=60, input=None, check=False):
        return subprocess.run(self._command(args), env=self.env(env), timeout=timeout,
                              input=input, check=check, capture_output=True, text=True)

    def spawn(self, args, env=None, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw):
        return subprocess.Popen(self._command(args), env=self.env(env), stdout=stdout,
                                stderr=stderr, stdin=subprocess.DEVNULL, **kw)

    def put_on_path(self, name, text):
        p = self.bin_dir / name
        p.write_text(text)
        p.chmod(0o755)
        return p

    def install_systemctl_reloader(self):
        calls = self.root / "systemctl.calls"
        log = self.root / "sshd" / "log"
        script = f"""#!/bin/sh
echo "$*" >> {calls}
case "$*" in
  *reload*ssh*|*restart*ssh*|*ssh*reload*|*ssh*restart*) ;;
  *) exit 0 ;;
esac
[ -f /run/sshd.pid ] || exit 0
{SSHD} -t -p 2222 -o ListenAddress=127.0.0.1 -h {self.root}/sshd/hostkey || exit 1
before=$(grep -c 'Server listening on' {log})
kill -HUP "$(cat /run/sshd.pid)"
i=0
while [ "$(grep -c 'Server listening on' {log})" -le "$before" ]; do
  i=$((i+1)); [ $i -gt 500 ] && exit 1; sleep 0.02
done
exit 0
"""
        self.put_on_path("systemctl", script)
        self.put_on_path("service", script)

    # -- the agent

    def write_config(self, cfg: dict):
        return self.write(CONFIG_PATH, json.dumps(cfg, indent=2), mode=0o600)

    def _agent_env(self, env):
        base = {"QUILLMERE_SERVER_URL": self.server.url,
                "QUILLMERE_ENROLL_TOKEN": self.server.token}
        base.update(env or {})
        return base

    def agent(self, *args, env=None, timeout=60):
        if not self.agent_bin:
            raise RuntimeError("QUILLMERE_AGENT_BIN is not set")
        return self.run([self.agent_bin, *args], env=self._agent_env(env), timeout=timeout)

    def spawn_agent(self, *args, env=None, **kw):
        if not self.agent_bin:
            raise RuntimeError("QUILLMERE_AGENT_BIN is not set")
        return self.spawn([self.agent_bin, *args], env=self._agent_env(env), **kw)

    # -- sshd and ssh

    def start_sshd(self, port=2222, options=()):
        d = self.root / "sshd"
        d.mkdir(exist_ok=True)
        key = d / "hostkey"
        if not key.exists():
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)],
                           check=True, stdin=subprocess.DEVNULL)
        log = open(d / "log", "ab")
        opts = [x for o in options for x in ("-o", o)]
        self._sshd = self.spawn([SSHD, "-D", "-e", "-p", str(port), "-o",
                                 "ListenAddress=127.0.0.1", "-h", str(key), *opts],
                                stdout=subprocess.DEVNULL, stderr=log)
        log.close()

        def listening():
            if self._sshd.poll() is not None:
                raise RuntimeError("sshd exited: " + self.sshd_log())
            return self.sshd_listen_count() > 0

        wait_for(listening, 30, "sshd")
        return self._sshd

    def sshd_log(self):
        p = self.root / "sshd" / "log"
        return p.read_text(errors="replace") if p.exists() else ""

    def sshd_listen_count(self):
        return self.sshd_log().count("Server listening on")

    def new_user_key(self, name):
        d = self.root / "keys" / name
        d.mkdir(parents=True)
        key = d / "id"
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f",
                        str(key)], check=True, stdin=subprocess.DEVNULL)
        return key, Path(str(key) + ".pub")

    def ssh(self, user, key, cert=None, command="id -un", port=2222, timeout=30):
        args = ["ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
                "-o", "IdentityAgent=none", "-o", "StrictHostKeyChecking=no", "-o",
                "UserKnownHostsFile=/dev/null", "-o", "ConnectTimeout=10", "-p", str(port),
                "-i", str(key)]
        if cert is not None:
            args += ["-o", f"CertificateFile={cert}"]
        return self.run([*args, f"{user}@127.0.0.1", command], timeout=timeout)

    # -- journal fixtures

    def write_journal(self, entries, name="system.journal", volatile=False, directory=None):
        if directory is not None:
            directory = Path(directory)
        elif volatile:
            directory = self.root / "runlog" / "journal" / self.machine_id
        else:
            directory = self.root / "log" / "journal" / self.machine_id
        directory.mkdir(parents=True, exist_ok=True)
        realtime = int(time.time() * 1_000_000)
        monotonic = int(time.monotonic() * 1_000_000)
        stream = bytearray()
        for i, entry in enumerate(entries):
            fields = {"__REALTIME_TIMESTAMP": str(realtime + i),
                      "__MONOTONIC_TIMESTAMP": str(monotonic + i), "_BOOT_ID": self.boot_id}
            fields.update(entry)
            for key, value in fields.items():
                data = value if isinstance(value, bytes) else str(value).encode()
                if b"\n" in data:
                    stream += key.encode() + b"\n" + struct.pack("<Q", len(data)) + data + b"\n"
                else:
                    stream += key.encode() + b"=" + data + b"\n"
            stream += b"\n"
        out = subprocess.run([JOURNAL_REMOTE, f"--output={directory / name}", "-"],
                             input=bytes(stream), capture_output=True, timeout=60)
        text = out.stderr.decode(errors="replace")
        written = [int(w) for line in text.splitlines() if "Finishing after writing" in line
                   for w in line.split() if w.isdigit()]
        if out.returncode != 0 or not written or written[0] != len(entries):
            raise RuntimeError(f"journal-remote wrote {written} of {len(entries)}: {text}")
        return written[0]
