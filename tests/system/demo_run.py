#!/usr/bin/python3
"""The agent's main job end to end, in a throwaway sandbox (run by scripts/demo).

A stand-in management server on the sandbox's loopback, a real sshd, real account tools and
real journal files; the real agent runs about three cycles at the shortest interval (5 s):
it enrolls with a token, sends heartbeats, installs the user CA for sshd, creates the
managed account from the access list and ships log events from a generated auth log and
journal entries. Then a certificate signed by the server's CA logs in through sshd, the
agent is stopped with SIGTERM, and a summary shows what the server received and what
changed on the sandboxed host. Exit status 0 only when every one of those things happened.
Nothing outside the sandbox changes and nothing is left running."""

from __future__ import annotations

import argparse
import json
import os
import re
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from agent_session import (STATE_DIR, AgentRun, demo_config, process_gone,  # noqa: E402
                           shipped_events, wait_for)
from sandbox import Sandbox  # noqa: E402

INTERVAL = 5
CYCLES = 3
USER = {"user_id": 42, "username": "Alice", "email": "alice@example.com",
        "system_username": "", "keys": []}
LOCAL_NAME = "alice_42"  # the default template {{username}}_{{user_id}}, cleaned
LOG_SOURCES = [
    {"source_id": "journal", "kind": "journal", "name": "system journal"},
    {"source_id": "auth-log", "kind": "file", "file_path": "/var/log/auth.log",
     "parser": "syslog", "category": "auth"},
]
MONTHS = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()


def syslog_line(message, ident, pid, when=None):
    t = time.localtime(when)
    return f"{MONTHS[t.tm_mon - 1]} {t.tm_mday:2d} {t.tm_hour:02d}:{t.tm_min:02d}:" \
           f"{t.tm_sec:02d} demo-host {ident}[{pid}]: {message}\n"


def auth_log_lines(round_no):
    return [
        syslog_line("Failed password for root from 198.51.100.7 port 53122 ssh2", "sshd",
                    700 + round_no),
        syslog_line("Invalid user admin from 198.51.100.7 port 53130", "sshd", 701 + round_no),
        syslog_line(f"pam_unix(sudo:session): session opened for user root(uid=0) by "
                    f"operator(uid=1000) round={round_no}", "sudo", 702 + round_no),
    ]


def journal_entries(round_no):
    common = {"_TRANSPORT": "syslog", "_UID": "0", "_GID": "0", "PRIORITY": "6",
              "_HOSTNAME": "demo-host"}
    return [
        dict(common, MESSAGE="Accepted publickey for deploy from 203.0.113.5 port 50022 ssh2",
             SYSLOG_IDENTIFIER="sshd", _PID=str(812 + round_no), _COMM="sshd",
             _EXE="/usr/sbin/sshd", _SYSTEMD_UNIT="ssh.service"),
        dict(common, MESSAGE="pam_unix(sshd:session): session opened for user deploy(uid=1001)"
             " by (uid=0)", SYSLOG_IDENTIFIER="sshd", _PID=str(812 + round_no), _COMM="sshd",
             _EXE="/usr/sbin/sshd", _SYSTEMD_UNIT="ssh.service"),
        dict(common, MESSAGE=f"Started Daily apt upgrade and clean activities (round "
             f"{round_no}).", SYSLOG_IDENTIFIER="systemd", _PID="1", _COMM="systemd",
             _EXE="/lib/systemd/systemd", _SYSTEMD_UNIT="init.scope"),
    ]


class Checks:
    def __init__(self):
        self.results = []

    def __call__(self, ok, what, detail=""):
        self.results.append((bool(ok), what, detail))
        return bool(ok)

    @property
    def passed(self):
        return all(ok for ok, _, _ in self.results)


def mode(path):
    return oct(path.stat().st_mode & 0o7777)[2:].rjust(4, "0")


def run_demo(agent_bin, workdir):
    os.environ["QUILLMERE_AGENT_BIN"] = agent_bin
    check = Checks()
    report = {"workdir": workdir}
    with Sandbox(Path(workdir) / "sandbox") as sb:
        server = sb.server
        server.set_accounts([USER])
        server.set_log_config(LOG_SOURCES)
        sb.start_sshd()
        sb.install_systemctl_reloader()
        sb.write("/var/log/auth.log", "".join(auth_log_lines(1)), mode=0o640)
        generated = 3 + sb.write_journal(journal_entries(1))
        sb.write_config(demo_config(server.url, INTERVAL))

        run = AgentRun(sb, Path(workdir) / "agent.log")
        run.wait_cycles(1)
        wait_for(lambda: server.log_batches(), 20, "the first log batch")
        # New log lines between cycles: the next cycle ships only those.
        with open(sb.path("/var/log/auth.log"), "a") as f:
            f.write("".join(auth_log_lines(2)))
        generated += 3 + sb.write_journal(journal_entries(2))
        run.wait_cycles(CYCLES - 1)

        key, pub = sb.new_user_key(LOCAL_NAME)
        cert = server.sign_user_cert(str(pub), LOCAL_NAME, identity="alice@example.com")
        login = sb.ssh(LOCAL_NAME, key, cert)
        # A key added by hand to the account: sshd ignores it for the managed group, and the
        # next cycle empties the file again.
        plain_key, plain_pub = sb.new_user_key("plain-key")
        auth_keys = sb.path(f"/home/{LOCAL_NAME}/.ssh/authorized_keys")
        with open(auth_keys, "w") as f:  # in place: the file keeps its owner
            f.write(plain_pub.read_text())
        refused = sb.ssh(LOCAL_NAME, plain_key)
        run.wait_cycles(CYCLES)

        run.wait_quiet()  # stop between cycles, as an operator's stop usually falls
        status = run.stop()
        log = run.log()

        # -- what the server received
        enroll = server.requests("/agent/enroll")
        cfg = json.loads(sb.read("/etc/quillmere/agent.json"))
        server_id = cfg.get("server_id", "")
        check(len(enroll) == 1 and server_id in server.enrolled,
              "enrolled once with the token", f"server_id={server_id}")
        heartbeats = server.heartbeats()
        check(len(heartbeats) >= CYCLES, f"{len(heartbeats)} heartbeats",
              json.dumps(heartbeats[-1], sort_keys=True) if heartbeats else "")
        reports = server.sync_reports()
        first_report = reports[0] if reports else {}
        check(first_report.get("applied_count") == 1 and not first_report.get("message"),
              "sync report: the managed account applied", json.dumps(first_report))
        events = [e for _, e in shipped_events(server)]
        distinct = {json.dumps(e, sort_keys=True) for e in events}
        check(len(events) == generated == len(distinct), f"{len(events)} log events shipped "
              f"(of {generated} generated, none twice)")

        # -- what changed on the sandboxed host
        passwd = [line for line in sb.read("/etc/passwd").splitlines()
                  if line.startswith(LOCAL_NAME + ":")]
        groups = sb.run(["id", "-nG", LOCAL_NAME]).stdout.split()
        check(passwd and "quillmere" in groups, f"account {LOCAL_NAME} in group quillmere",
              passwd[0] if passwd else "missing")
        drop_in = sb.path("/etc/ssh/sshd_config.d/quillmere.conf")
        ca_key = sb.path("/etc/ssh/quillmere_user_ca.pub")
        check(drop_in.exists() and ca_key.exists() and
              ca_key.read_text().strip() == server.user_ca_public_key,
              "sshd trusts the server's user CA for group quillmere")
        reloads = [c for c in (sb.root / "systemctl.calls").read_text().splitlines()
                   if "reload" in c] if (sb.root / "systemctl.calls").exists() else []
        check(reloads, "sshd reloaded", "; ".join(reloads))
        check(auth_keys.stat().st_size == 0, "authorized_keys emptied again by the next cycle")
        state = sorted((p.relative_to(sb.path(STATE_DIR)), mode(p))
                       for p in sb.path(STATE_DIR).rglob("*"))

        check(login.returncode == 0 and login.stdout.strip() == LOCAL_NAME,
              "certificate login through sshd", login.stdout.strip() or login.stderr.strip())
        check(refused.returncode != 0, "a plain key in authorized_keys is refused")
        check(status == 0 and "shutdown requested" in log, "SIGTERM: orderly stop",
              f"exit status {status}")

        report.update(batch_sizes=[len(b) for b in server.log_batches()],
                      server_id=server_id, heartbeat=heartbeats[-1] if heartbeats else {},
                      report=first_report, events=events, passwd=passwd, groups=groups,
                      drop_in=drop_in.read_text() if drop_in.exists() else "",
                      state=state, login=login, refused=refused, log=log, pids=(sb.pid1, run.pid),
                      client_subject=next((r.client_subject for r in
                                           server.requests("/heartbeat")), ""))
    # Closing the sandbox killed its PID 1 and with it every process inside; make sure.
    for pid in report["pids"]:
        wait_for(lambda: process_gone(pid), 10, f"process {pid} to end")
    return check, report


def print_summary(check, r):
    out = []
    say = out.append
    say("== What the server received")
    say(f"  enrollment   server_id {r['server_id']}; the agent now presents the client "
        f"certificate {r.get('client_subject') or '?'}")
    say(f"  heartbeat    {json.dumps(r['heartbeat'], sort_keys=True)}")
    say(f"  sync report  {json.dumps(r['report'])}")
    events = r["events"]
    by_type = {}
    for e in events:
        by_type[e.get("event_type", "")] = by_type.get(e.get("event_type", ""), 0) + 1
    say(f"  log events   {len(events)} in all: " +
        ", ".join(f"{n} {t}" for t, n in sorted(by_type.items())))
    say(f"               batches of {', '.join(str(n) for n in r['batch_sizes'])} events "
        "(one per cycle that found something new)")
    for e in pick_examples(events):
        who = f" user={e['username']}" if e.get("username") else ""
        src = f" from={e['source_ip']}" if e.get("source_ip") else ""
        say(f"    [{e.get('source_kind', '?')}/{e.get('event_type')}]{who}{src} "
            f"{e.get('message', '')}")
    say("== What changed on the sandboxed host")
    say(f"  account      {r['passwd'][0] if r['passwd'] else '(none)'}")
    say(f"               groups: {' '.join(r['groups'])}")
    say("  sshd drop-in /etc/ssh/sshd_config.d/quillmere.conf:")
    for line in r["drop_in"].splitlines():
        say(f"                 {line}")
    say(f"  state dir    {STATE_DIR}:")
    for path, m in r["state"]:
        say(f"                 {m} {path}")
    say("== Certificate login")
    login = r["login"]
    say(f"  ssh {LOCAL_NAME}@127.0.0.1 -p 2222 with a certificate from the server's CA: "
        f"exit {login.returncode}, `id -un` printed {login.stdout.strip()!r}")
    refused = r["refused"]
    why = (refused.stderr.strip().splitlines() or ["-"])[-1]
    say(f"  the same with a plain key put into its authorized_keys: exit "
        f"{refused.returncode} ({why})")
    say("== Who can log in here: the agent's access-change lines")
    for line in access_changes(r["log"]):
        say(f"  {line}")
    say("== The agent's log")
    for line in r["log"].splitlines()[:12]:
        say(f"  {line}")
    say(f"== Sandbox: PID namespace init {r['pids'][0]}, agent {r['pids'][1]} (host PIDs; "
        f"both ended); work directory {r['workdir']} (removed)")
    say("== Checks")
    for ok, what, detail in check.results:
        say(f"  {'ok  ' if ok else 'FAIL'} {what}" + (f": {detail}" if detail and not ok
                                                     else ""))
    print("\n".join(out))


# The lines the account step logs for each change of who can log in (and only then).
ACCESS_CHANGE = re.compile(r"(account \S+ (created for user|added to group|expiry cleared|revoked)"
                           r"|user CA key installed: |sshd configuration updated )")


def access_changes(log):
    return [line for line in log.splitlines() if ACCESS_CHANGE.search(line)]


def pick_examples(events):
    """A journal login, a session and a line of the auth log, when they are there."""
    tests = [lambda e: e.get("event_type") == "ssh.login.success",
             lambda e: e.get("event_type") == "ssh.session.open",
             lambda e: e.get("source_kind") == "file"]
    chosen = [next((e for e in events if t(e)), None) for t in tests]
    return [e for e in chosen if e is not None] or events[:3]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", required=True, help="the quillmere-agent binary")
    args = parser.parse_args(argv)
    if os.geteuid() != 0:
        print("demo: needs root (namespaces, mounts, account tools)", file=sys.stderr)
        return 1
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="quillmere-demo-") as workdir:
        try:
            check, report = run_demo(os.path.abspath(args.agent), workdir)
        except (TimeoutError, RuntimeError) as err:
            print(f"demo: FAILED: {err}", file=sys.stderr)
            return 1
    print_summary(check, report)
    print(f"== {'PASSED' if check.passed else 'FAILED'} in {time.monotonic() - started:.1f} s")
    return 0 if check.passed else 1


if __name__ == "__main__":
    sys.exit(main())
