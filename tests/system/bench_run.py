"""Runs one benchmark of bench/, shortened by the caller's arguments, for the system tests
that keep each benchmark from rotting unnoticed."""

import json
import os
import pathlib
import subprocess

SOURCE = pathlib.Path(os.environ["QUILLMERE_SOURCE_DIR"])


def run_bench(name, tmp_path, *args, timeout):
    """bench/NAME.py on the agent under test with ARGS, its figures written into tmp_path:
    the figures, once it has exited 0."""
    out = pathlib.Path(tmp_path) / f"{name}.json"
    res = subprocess.run(["/usr/bin/python3", str(SOURCE / "bench" / f"{name}.py"), "--agent",
                          os.environ["QUILLMERE_AGENT_BIN"], "--json", str(out), *args],
                         capture_output=True, text=True, timeout=timeout)
    assert res.returncode == 0, res.stdout + res.stderr
    return json.loads(out.read_text())
