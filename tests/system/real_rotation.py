"""Log rotation under load on a machine of real_init.py: rsyslog writes /var/log/auth.log
from `logger`, logrotate rotates it, the installed agent follows it, and the lines are
counted at the stand-in server. Shared by the system test and bench/real_host.py."""

from __future__ import annotations

import json
import re
import threading
import time

# The units a rotation machine keeps besides the agent's.
ROTATION_UNITS = ("rsyslog.service", "syslog.socket")
INTERVAL = 5

ROTATE_CONF = """/var/log/auth.log {{
    rotate 1000
    missingok
    {mode}
{post}}}
"""
POSTROTATE = """    postrotate
        /usr/lib/rsyslog/rsyslog-rotate
    endscript
"""
TAG = "qmrot"
# One per event: the message (the raw line beside it holds the number too).
SHIPPED = re.compile(rb'"message":"[^"]*qmrot (\d{6})"')


def rotation_run(m, start_agent, mode, rate, seconds, every):
    """rsyslog writes `rate` numbered lines a second to /var/log/auth.log for `seconds`, from
    `logger -p auth.info`, while logrotate rotates it every `every` seconds with the directives
    of `mode` (joined by "+"); `start_agent()` starts the agent, which follows the file at a
    5 s interval. Once three cycles brought nothing new: the lines in the files, the lines
    the server received, the lost and the duplicated ones."""
    m.server.set_log_config([{"source_id": "auth", "kind": "file", "name": "auth",
                              "file_path": "/var/log/auth.log", "parser": "syslog"}])
    m.write("/etc/quillmere/agent.json",
            json.dumps({"server_url": m.server_url, "sync_interval_seconds": INTERVAL,
                        "log_batch_size": 20000}), mode=0o600)
    m.wait_state("rsyslog.service", "active/running")
    directives = mode.split("+")
    m.write("/root/rotate.conf", ROTATE_CONF.format(
        mode="\n    ".join(directives),
        post="" if "copytruncate" in directives else POSTROTATE))
    m.sh("logger -p auth.info 'qmrot-start'", check=True)
    m.wait_for(lambda: m.path("/var/log/auth.log").exists(), 10, "auth.log")
    start_agent()
    gen = (f"import sys,time\nt=time.monotonic()\nfor i in range({rate * seconds}):\n"
           f"    d=t+i/{rate}-time.monotonic()\n    d>0 and time.sleep(d)\n"
           f"    print('{TAG} %06d' % i, flush=True)\n")
    writer = threading.Thread(target=m.run, args=(
        ["sh", "-c", 'python3 -c "$0" | logger -p auth.info -t bench', gen],),
        kwargs={"timeout": seconds + 60})
    writer.start()
    rotations = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(every)
        m.run(["logrotate", "-f", "-s", "/root/logrotate.state", "/root/rotate.conf"],
              check=True)
        rotations += 1
    writer.join()
    # Until the agent has read everything: three cycles that brought nothing new.
    last, quiet = -1, 0
    while quiet < 3:
        n = len(m.server.requests("/heartbeat"))
        m.wait_for(lambda n=n: len(m.server.requests("/heartbeat")) > n, 3 * INTERVAL,
                   "the next cycle")
        got = sum(len(SHIPPED.findall(r.body)) for r in m.server.requests("/logs"))
        quiet = quiet + 1 if got == last else 0
        last = got
    written = m.sh("zcat -f /var/log/auth.log*", check=True).stdout
    in_files = [int(x) for x in re.findall(rf"{TAG} (\d{{6}})", written)]
    shipped = [int(x) for r in m.server.requests("/logs")
               for x in SHIPPED.findall(r.body)]
    counts = {}
    for s in shipped:
        counts[s] = counts.get(s, 0) + 1
    lost = sorted(set(in_files) - set(counts))
    return {"mode": mode, "rotations": rotations, "sent": rate * seconds,
            "in_files": len(set(in_files)), "shipped_unique": len(counts),
            "lost": len(lost), "duplicated": sum(c - 1 for c in counts.values()),
            "lost_sample": lost[:20]}
