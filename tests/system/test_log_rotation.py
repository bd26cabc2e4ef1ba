"""Log files rotated by hand under a running agent: whatever the rotation did with the file it
followed, each line reaches the server once. The agent runs on for several cycles, as on a
host, so that it holds the files it read from one cycle to the next."""

from __future__ import annotations

import collections
import gzip
import json
import os
import shutil

from agent_session import AgentRun, wait_for
from test_logs import STATE_FILE, SERVER_ID, file_source, host, messages  # noqa: F401 (host: a fixture)

INTERVAL = 5


def rename_create(p):
    os.rename(p, p + ".1")
    open(p, "a").close()


def copy_truncate(p):
    shutil.copyfile(p, p + ".1")
    os.truncate(p, 0)


def unlink_create(p):
    os.unlink(p)
    open(p, "a").close()


def rename_twice(p):
    rename_create(p)
    os.rename(p + ".1", p + ".2")
    rename_create(p)


def copy_truncate_twice(p):
    copy_truncate(p)
    os.rename(p + ".1", p + ".2")
    copy_truncate(p)


def compress(p):
    """As logrotate's `compress` without `delaycompress`: P.gz at once, P removed."""
    with open(p, "rb") as src, gzip.open(p + ".gz", "wb") as dst:
        shutil.copyfileobj(src, dst)
    os.unlink(p)


def copy_truncate_compress(p):
    copy_truncate(p)
    compress(p + ".1")


ROTATIONS = {"rename": rename_create, "copy": copy_truncate, "unlink": unlink_create,
             "rename2": rename_twice, "copy2": copy_truncate_twice,
             "copygz": copy_truncate_compress}


def rename_compress_twice(p, between):
    """Two rotations by rename, each rotated file compressed at once, with lines written to
    the file between them by `between(p)` once the agent holds it."""
    rename_create(p)
    compress(p + ".1")
    between(p)
    os.rename(p + ".1.gz", p + ".2.gz")
    rename_create(p)
    compress(p + ".1")


# Rotations within one cycle that put a file at the path and take it away again.
BETWEEN = {"renamegz2": rename_compress_twice}


def lines(name, what, count):
    return [f"{name} {what} {i}" for i in range(count)]


def append(sb, path, text_lines):
    with open(sb.path(path), "a") as f:
        f.write("".join(line + "\n" for line in text_lines))


def test_every_line_arrives_once_through_each_kind_of_rotation(host, tmp_path):
    paths = {name: f"/var/log/rot-{name}.log" for name in [*ROTATIONS, *BETWEEN]}
    host.server.set_log_config([file_source(p, name) for name, p in paths.items()])
    host.write_config({"server_url": host.server.url, "server_id": SERVER_ID,
                       "sync_interval_seconds": INTERVAL, "log_batch_size": 5000})
    want = []
    for name, p in paths.items():
        host.write(p, "")
        append(host, p, lines(name, "first", 10))
        want += lines(name, "first", 10)

    run = AgentRun(host, tmp_path / "agent.log")

    def shipped():
        return [m for r in run.requests("/logs") if r.method == "POST" for m in messages(r)]

    def arrived(expected):
        return lambda: run.check_alive() and collections.Counter(shipped()) >= expected

    wait_for(arrived(collections.Counter(want)), 60, lambda: f"the first lines:\n{run.log()}")
    run.wait_quiet()
    def held_by_agent(path):
        inode = os.stat(path).st_ino
        fds = f"/proc/{run.pid}/fd"

        def held():
            for fd in os.listdir(fds):
                try:
                    if os.stat(os.path.join(fds, fd)).st_ino == inode:
                        return True
                except OSError:
                    pass
            return False
        return held

    for name, p in paths.items():
        # Written before the rotation and not read yet: the rest of the file it leaves behind.
        append(host, p, lines(name, "tail", 5))
        if name in BETWEEN:
            def between(path, name=name):
                wait_for(held_by_agent(path), 10, f"the agent holding the new {path}")
                with open(path, "a") as f:
                    f.write("".join(line + "\n" for line in lines(name, "between", 5)))
            BETWEEN[name](str(host.path(p)), between)
            want += lines(name, "between", 5)
        else:
            ROTATIONS[name](str(host.path(p)))
        append(host, p, lines(name, "new", 5))
        want += lines(name, "tail", 5) + lines(name, "new", 5)
    wait_for(arrived(collections.Counter(want)), 60, lambda: f"the rotated lines:\n{run.log()}")
    cycles = run.cycles_done()
    run.wait_cycles(cycles + 1)
    assert run.stop() == 0, run.log()

    got = collections.Counter(shipped())
    assert got == collections.Counter(want)
    assert "was not found" not in run.log()
    stored = json.loads(host.read(STATE_FILE))
    for name, p in paths.items():
        assert stored[name]["inode"] == host.path(p).stat().st_ino, name
