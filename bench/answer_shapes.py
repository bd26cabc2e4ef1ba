#!/usr/bin/python3
"""The agent's peak RSS after one cycle that gets an answer of a costly shape within its
ceiling, measured on the real binary against the devserver (run by scripts/bench, as root:
it uses the system tests' sandbox).

Each shape runs in a fresh sandbox on an enrolled host, one agent each, one after the other:
  floor:           an ordinary server with three users, the same single cycle;
  empty entries:   the access list is 31 MiB of `[{},{},...]`;
  small list:      the access list is 8 MiB of `[{},{},...]`;
  refused names:   the access list is 29 MiB of entries with distinct user IDs whose
                   system_username is all digits, which the sync refuses;
  empty sources:   the log configuration is 1 MiB of `[{},{},...]` (refused past its 1024th
                   source);
  most sources:    the most the log configuration may hold: 1024 sources whose names fill
                   1 MiB;
  deep sources:    1 MiB of sources each with an unknown member nested 9000 levels deep (the
                   reader refuses more than 10 000);
  unknown members: one source of 1 MiB of distinct members nothing reads;
  long name:       one source whose name is a string of 1 MiB;
  match values:    one source whose include_matches list 1 MiB of empty strings (refused
                   past the 65 536th value);
  most values:     the most values the log configuration may hold: one source whose
                   include_matches list 65 533 empty strings;
  CA objects, CA members, enrollment objects: the user CA and the enrollment answers (whose
                   ceiling is 64 KiB) filled with an unknown member of `[{},{},...]` or with
                   distinct unknown members.
The figure is VmHWM (the kernel's peak RSS) once the cycle has ended and the agent waits for
its next tick. Goal: for every shape at most 4 times the body plus 16 MiB above the floor
(what the answer costs: the floor alone is more than 16 MiB)."""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "system"))

from agent_cycles import print_and_save, waiting_for_tick  # noqa: E402
from agent_session import AgentRun, wait_for  # noqa: E402
from footprint_proc import status_kib  # noqa: E402
from sandbox import Sandbox  # noqa: E402
from test_enroll import SERVER_ID, enroll_host  # noqa: E402

MIB = 1 << 20
KIB = 1 << 10
ACCOUNTS_ROUTE = f"/agent/servers/{SERVER_ID}/accounts"
LOG_CONFIG_ROUTE = f"/agent/servers/{SERVER_ID}/log-config"
USER_CA_ROUTE = f"/agent/servers/{SERVER_ID}/ssh-ca"
ENROLL_ROUTE = "/agent/enroll"
MAX_ANSWER = 64 * KIB
# Room an enrollment answer's own members take beside the filler (two certificates).
ENROLL_ROOM = 8 * KIB
DEPTH = 9000
MAX_SOURCES = 1024
MAX_VALUES = 65536  # of all sources: each source, map and list counts as one
USERS = [{"user_id": i, "username": f"bench{i}", "system_username": f"bench{i}"}
         for i in range(1, 4)]


def empty_objects(size):
    """`[{},{},...,{}]` of exactly `size` bytes or a byte or two less."""
    count = (size - 4) // 3
    return {"stream": {"head": "[", "repeat": "{},", "count": count, "tail": "{}]",
                       "chunked": False}}, 1 + 3 * count + 3


def refused_names(size):
    entries, total, i = [], 1, 0
    while True:
        i += 1
        entry = f'{{"user_id":{i},"system_username":"{i}"}}'
        if total + len(entry) + 1 > size:
            break
        entries.append(entry)
        total += len(entry) + 1
    body = ("[" + ",".join(entries) + "]").encode()
    return {"status": 200, "body": body}, \
        len(body)


def deep_sources(size):
    """`[{"x":[[[...]]]},...]`: each source holds an unknown member DEPTH levels deep."""
    source = '{"x":' + "[" * DEPTH + "]" * DEPTH + "},"
    count = (size - 4) // len(source)
    return {"stream": {"head": "[", "repeat": source, "count": count, "tail": "{}]",
                       "chunked": False}}, 1 + len(source) * count + 3


def distinct_members(size, head="{", tail="}"):
    """An object of members "m0":0, "m1":0, ... of at most `size` bytes with its head and
    tail."""
    members, total, i = [], len(head) + len(tail), 0
    while total + len(f'"m{i}":0,') <= size:
        members.append(f'"m{i}":0')
        total += len(members[-1]) + 1
        i += 1
    body = (head + ",".join(members) + tail).encode()
    return {"status": 200, "body": body}, len(body)


def one_string_member(size, head, tail):
    """`head` + a string of blanks + `tail`, `size` bytes in all."""
    body = (head + '"' + " " * (size - len(head) - len(tail) - 2) + '"' + tail).encode()
    return {"status": 200, "body": body}, len(body)


def empty_strings(size, count=None):
    """One source whose include_matches list `count` empty strings, or as many as `size`
    bytes hold."""
    head, tail = '[{"include_matches":{"K":[', '""]}}]'
    if count is None:
        count = (size - len(head) - len(tail)) // 3
    else:
        count -= 1  # the tail's
    return {"stream": {"head": head, "repeat": '"",', "count": count, "tail": tail,
                       "chunked": False}}, len(head) + 3 * count + len(tail)


def most_sources(size):
    """MAX_SOURCES sources, each a name of blanks, `size` bytes or a few less in all."""
    name_bytes = (size - 1) // MAX_SOURCES - len('{"name":"","')
    source = '{"name":"' + " " * name_bytes + '"},'
    return {"stream": {"head": "[", "repeat": source, "count": MAX_SOURCES - 1,
                       "tail": source[:-1] + "]", "chunked": False}}, \
        1 + len(source) * MAX_SOURCES


def user_ca_with(filler, public_key):
    """A valid user CA answer of 64 KiB with `filler` ("objects" or "members") beside its
    key."""
    head = f'{{"public_key":{json.dumps(public_key)},'
    if filler == "members":
        return distinct_members(MAX_ANSWER, head, "}")
    count = (MAX_ANSWER - len(head) - len('"x":[{}]}')) // 3
    body = (head + '"x":[' + "{}," * count + "{}]}").encode()
    return {"status": 200, "body": body}, len(body)


def enrollment_with_objects():
    """The enrollment's own answer with an unknown member of `[{},...]` filling it to its
    ceiling; the devserver writes the list with a blank after each comma."""
    count = (MAX_ANSWER - ENROLL_ROOM) // 4
    return {"enroll": {"x": [{}] * count}}, MAX_ANSWER


def shapes():
    yield "floor", None, None
    yield "empty entries", ACCOUNTS_ROUTE, empty_objects(31 * MIB)
    yield "small list", ACCOUNTS_ROUTE, empty_objects(8 * MIB)
    yield "refused names", ACCOUNTS_ROUTE, refused_names(29 * MIB)
    yield "empty sources", LOG_CONFIG_ROUTE, empty_objects(MIB)
    yield "most sources", LOG_CONFIG_ROUTE, most_sources(MIB)
    yield "deep sources", LOG_CONFIG_ROUTE, deep_sources(MIB)
    yield "unknown members", LOG_CONFIG_ROUTE, distinct_members(MIB, "[{", "}]")
    yield "long name", LOG_CONFIG_ROUTE, one_string_member(MIB, '[{"name":', "}]")
    yield "match values", LOG_CONFIG_ROUTE, empty_strings(MIB)
    yield "most values", LOG_CONFIG_ROUTE, empty_strings(MIB, MAX_VALUES - 3)
    yield "CA objects", USER_CA_ROUTE, "objects"
    yield "CA members", USER_CA_ROUTE, "members"
    yield "enrollment objects", ENROLL_ROUTE, enrollment_with_objects()


def measure(workdir, name, route, answer):
    with Sandbox(Path(workdir) / name.replace(" ", "-")) as sb:
        if route == ENROLL_ROUTE:  # a first boot
            sb.write_config({"server_url": sb.server.url, "sync_interval_seconds": 3600})
        else:
            enroll_host(sb, sync_interval_seconds=3600)
        sb.server.set_accounts(USERS)
        sb.install_systemctl_reloader()
        if route == USER_CA_ROUTE:
            answer = user_ca_with(answer, sb.server.user_ca_public_key)
        step, body_bytes = answer if answer else (None, 0)
        if step:
            sb.server.script(route, step)
        run = AgentRun(sb, Path(workdir) / f"{name.replace(' ', '-')}.log")
        # The first cycle has ended once the agent waits for its next tick.
        wait_for(lambda: run.check_alive() and run.requests("/log-config")
                 and waiting_for_tick(run.pid), 900, lambda: f"the first cycle:\n{run.log()}",
                 interval=0.05)
        hwm = status_kib(run.pid, "VmHWM")["VmHWM"]
        run.stop(timeout=120)
        return {"shape": name, "body_bytes": body_bytes, "vm_hwm_kib": hwm,
                "goal_kib": (4 * body_bytes + 16 * MIB) // 1024 if body_bytes else None}


def summarise(rows):
    floor = rows[0]["vm_hwm_kib"]
    lines = [f"floor (an ordinary cycle): peak RSS (VmHWM) {floor} KiB"]
    met = True
    for r in rows[1:]:
        ok = r["vm_hwm_kib"] - floor <= r["goal_kib"]
        met = met and ok
        lines.append(f"{r['shape']}: {r['body_bytes'] / MIB:.1f} MiB answer: peak RSS (VmHWM) "
                     f"{r['vm_hwm_kib']} KiB, {r['vm_hwm_kib'] - floor} KiB above the floor "
                     f"(goal <= {r['goal_kib']} KiB above it: {'met' if ok else 'MISSED'})")
    return lines, met


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", required=True)
    parser.add_argument("--json", help="write the figures here")
    parser.add_argument("--shape", action="append", default=[],
                        help="measure only this shape beside the floor (repeatable)")
    args = parser.parse_args(argv)
    if os.geteuid() != 0:
        print("answer shapes: needs root (sandbox)", file=sys.stderr)
        return 1
    os.environ["QUILLMERE_AGENT_BIN"] = os.path.abspath(args.agent)
    with tempfile.TemporaryDirectory(prefix="quillmere-answer-shapes-") as workdir:
        rows = [measure(workdir, *shape) for shape in shapes()
                if shape[0] == "floor" or not args.shape or shape[0] in args.shape]
    lines, met = summarise(rows)
    print_and_save({"rows": rows, "summary": lines}, args.json)
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
