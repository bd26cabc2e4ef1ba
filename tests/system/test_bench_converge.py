"""The converged-cycle benchmark of scripts/bench, shortened, so it cannot rot unnoticed: the
records of tool runs and of tasks must see the converging cycle's real work, and the drifted
cycle must repair the account the benchmark changed. How many tools a converged cycle runs
and what it costs are for scripts/bench to report, never asserted here."""

import os

import pytest

from bench_run import run_bench

USERS = 4


@pytest.mark.skipif(os.geteuid() != 0, reason="the benchmark's sandbox needs root")
def test_converge_benchmark_measures_what_it_says(tmp_path):
    r = run_bench("converge", tmp_path, "--users", str(USERS), "--added", timeout=150)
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
