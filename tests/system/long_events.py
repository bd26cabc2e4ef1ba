"""Logs of very long events, shipped by the real binary in a sandbox: 64 lines of 1 MiB of "<"
in a followed file, or 500 journal entries whose MESSAGE is 1 MiB of random bytes, each
followed by one ordinary line. Shared by the system test (what reaches the server, and that
the agent lives within its memory bound) and bench/long_events.py (the memory figures).

The agent's encoding rules are restated here for the check of the cut events byte for byte:
a text is cut to at most the bound without splitting a UTF-8 character, and written as a JSON
string with every invalid byte as \\ufffd."""

from __future__ import annotations

import json
import random
import time
from pathlib import Path

from agent_session import STATE_DIR, AgentRun, wait_for

MIB = 1024 * 1024
MAX_EVENT_BYTES = 65536
SERVER_ID = "7070"
LOGS_ROUTE = f"/agent/servers/{SERVER_ID}/logs"
APP_LOG = "/var/log/app.log"
AFTER = "the line after the long ones"
FILE_LINES = 64
JOURNAL_ENTRIES = 500
INTERVAL = 5


def rune_size(data: bytes, i: int) -> int:
    """The bytes of the character at `i`, 1 for an invalid byte (the agent's decoding)."""
    b0 = data[i]
    if b0 < 0x80:
        return 1
    if 0xC2 <= b0 <= 0xDF:
        need, value, low = 1, b0 & 0x1F, 0x80
    elif 0xE0 <= b0 <= 0xEF:
        need, value, low = 2, b0 & 0x0F, 0x800
    elif 0xF0 <= b0 <= 0xF4:
        need, value, low = 3, b0 & 0x07, 0x10000
    else:
        return 1
    if len(data) - i <= need:
        return 1
    for b in data[i + 1:i + 1 + need]:
        if b & 0xC0 != 0x80:
            return 1
        value = (value << 6) | (b & 0x3F)
    if value < low or value > 0x10FFFF or 0xD800 <= value <= 0xDFFF:
        return 1
    return need + 1


def cut(data: bytes, limit: int) -> bytes:
    """`data` cut to at most `limit` bytes, never inside a valid UTF-8 character."""
    if len(data) <= limit:
        return data
    for back in range(1, min(3, limit) + 1):
        start = limit - back
        if data[start] < 0x80:
            break
        if data[start] < 0xC0:
            continue
        n = rune_size(data, start)
        return data[:start] if n > back else data[:limit]
    return data[:limit]


SHORT = {0x22: b'\\"', 0x5C: b"\\\\", 0x0A: b"\\n", 0x0D: b"\\r", 0x09: b"\\t", 0x08: b"\\b",
         0x0C: b"\\f"}


def quoted(data: bytes) -> bytes:
    """`data` as the agent writes a JSON string."""
    out = bytearray(b'"')
    i = 0
    while i < len(data):
        b = data[i]
        if b < 0x80:
            if b in SHORT:
                out += SHORT[b]
            elif b < 0x20 or b in b"<>&":
                out += b"\\u%04x" % b
            else:
                out.append(b)
            i += 1
            continue
        n = rune_size(data, i)
        ch = data[i:i + n]
        if n == 1:
            out += b"\\ufffd"
        elif ch in (b"\xe2\x80\xa8", b"\xe2\x80\xa9"):
            out += b"\\u2028" if ch.endswith(b"\xa8") else b"\\u2029"
        else:
            out += ch
        i += n
    return bytes(out + b'"')


def vm_hwm_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def enroll(sb, **config):
    sb.server.issue_client_cert(str(sb.path(STATE_DIR)), server_id=SERVER_ID)
    sb.write(f"{STATE_DIR}/ca.crt", sb.server.ca_cert_pem, mode=0o600)
    sb.write_config({"server_url": sb.server.url, "server_id": SERVER_ID,
                     "sync_interval_seconds": INTERVAL, **config})
    sb.install_systemctl_reloader()


def posted(sb):
    return [r for r in sb.server.requests(LOGS_ROUTE) if r.method == "POST"]


def events_of(requests):
    return [e for r in requests for e in json.loads(r.body)]


def run_file_case(sb, log_path, timeout=240):
    """64 lines of 1 MiB of "<" and one line after them, appended to a followed file. Returns
    the run's figures and the requests that carried the long lines."""
    enroll(sb)
    sb.server.set_log_config([{"source_id": "app", "kind": "file", "file_path": APP_LOG,
                               "name": "app"}])
    sb.write(APP_LOG, "seed\n", mode=0o640)
    return _run(sb, log_path, lambda: _append_long_lines(sb), timeout)


def _append_long_lines(sb):
    with open(sb.path(APP_LOG), "ab") as f:
        for _ in range(FILE_LINES):
            f.write(b"<" * MIB + b"\n")
        f.write(AFTER.encode() + b"\n")


def journal_messages(count=JOURNAL_ENTRIES, seed=24):
    """Random messages of 1 MiB whose first and last bytes are no white space, so that the
    trimmed message is the message."""
    rng = random.Random(seed)
    return [b"x" + rng.randbytes(MIB - 2) + b"x" for _ in range(count)]


def run_journal_case(sb, log_path, timeout=240):
    """500 journal entries of 1 MiB of random bytes and one entry after them."""
    enroll(sb)
    sb.server.set_log_config([{"source_id": "journal", "kind": "journal", "name": "journal"}])
    sb.write_journal([{"MESSAGE": "seed", "SYSLOG_IDENTIFIER": "probe", "_PID": "77"}],
                     name="seed.journal")

    def write():
        entries = [{"MESSAGE": m, "SYSLOG_IDENTIFIER": "probe", "_PID": "77"}
                   for m in journal_messages()]
        entries.append({"MESSAGE": AFTER, "SYSLOG_IDENTIFIER": "probe", "_PID": "77"})
        sb.write_journal(entries, name="long.journal")

    return _run(sb, log_path, write, timeout)


def _run(sb, log_path, write_long, timeout):
    run = AgentRun(sb, log_path)
    try:
        wait_for(lambda: run._check_alive() and posted(sb), 60, "the seed's batch")
        # The agent's own peak after a cycle with a small batch: the floor of the figure.
        seed_hwm = vm_hwm_kib(run.pid)
        seeded = len(posted(sb))
        write_long()
        start = time.monotonic()

        def after_arrived():
            run._check_alive()
            return any(e.get("message", "").endswith(AFTER) for e in events_of(posted(sb)))

        wait_for(after_arrived, timeout, f"the line after the long ones; log:\n{run.log()}")
        figures = {"vm_hwm_kib": vm_hwm_kib(run.pid), "seed_vm_hwm_kib": seed_hwm,
                   "seconds": time.monotonic() - start, "alive": run.proc.poll() is None}
        requests = posted(sb)[seeded:]
    finally:
        code = run.stop()
    figures["exit"] = code
    figures["batches"] = len(requests)
    figures["batch_bytes"] = [len(r.body) for r in requests]
    return figures, requests
