"""The converged-cycle benchmark of scripts/bench, shortened, so it cannot rot unnoticed: the
records of tool runs and of tasks must see the converging cycle's real work, and the drifted
cycle must repair the account the benchmark changed. How many tools a converged cycle runs
and what it costs are for scripts/bench to report, never asserted here."""

import json
import os
import pathlib
import subprocess

import pytest

SOURCE = pathlib.Path(os.environ["QUILLMERE_SOURCE_DIR"])
USERS = 4


@pytest.mark.skipif(os.geteuid() != 0, reason="the benchmark's sandbox needs root")
def test_converge_benchmark_measures_what_it_says(tmp_path):
    out = tmp_path / "converge.json"
    res = subprocess.run(["/usr/bin/python3", str(SOURCE / "bench/converge.py"), "--agent",
                          os.environ["QUILLMERE_AGENT_BIN"], "--json", str(out), "--users",
                          str(USERS), "--added"],
                         capture_output=True, text=True, timeout=150)
    assert res.returncode == 0, res.stdout + res.stderr
    r = json.loads(out.read_text())
    cycles = {c["cycle"]: c for c in r["cycles"]}
    assert list(cycles) == ["converging", "converged", "drifted", "added"]
    assert cycles["converging"]["by_tool"]["useradd -U"] == USERS
    assert cycles["converging"]["accounts_named"] >= USERS
    assert cycles["added"]["by_tool"]["useradd -U"] == 1
    for c in r["cycles"]:
        # Each tool run is one task of the sandbox's own, and the agent did work every cycle.
        assert c["tasks"] >= c["tool_runs"]
        assert c["agent_cpu_s"] > 0
    drifted = cycles["drifted"]
    assert "usermod -s" in drifted["by_tool"] and drifted["drifted"] in drifted["named_sample"]
    assert r["drifted_shell_after"] == "/bin/bash"
