"""The fleet benchmark of scripts/bench, shortened to a few agents, so it cannot rot
unnoticed: it must see every agent's converged cycles, count their bytes, see the tagging
server's 304s and bring every agent back after the outage. The figures themselves (bytes
per cycle, peaks over means) are for scripts/bench to report, never asserted here."""

import os

import pytest

from bench_run import run_bench

AGENTS = 3
CYCLES = 2
FETCHES = ("ssh-ca", "accounts", "log-config")


@pytest.mark.skipif(os.geteuid() != 0, reason="the benchmark's sandboxes need root")
def test_fleet_benchmark_measures_what_it_says(tmp_path):
    figures = run_bench("fleet", tmp_path, "--agents", str(AGENTS), "--users", "20",
                        "--interval", "5", "--cycles", str(CYCLES), "--outage", "3", timeout=300)
    runs = {r["run"]: r for r in figures["runs"]}
    assert list(runs) == ["today", "fleet"]
    for name, r in runs.items():
        c = r["converged"]
        assert c["cycles"] == AGENTS * CYCLES, name
        # Every agent's every cycle: a heartbeat, three fetches and a report, all answered.
        assert c["answers"].get("POST heartbeat 200") == AGENTS * CYCLES, (name, c["answers"])
        assert c["answers"].get("POST sync-report 200") == AGENTS * CYCLES, (name, c["answers"])
        assert c["bytes_per_cycle_received"] > 0 and c["bytes_per_cycle_sent"] > 0, name
        assert c["agent_cpu_per_cycle_ms"]["min"] > 0, name
        assert r["outage"]["all_back_after_s"] >= 0, name
        # Every agent's first heartbeat after the return is placed against its own ticks.
        assert r["outage"]["heartbeats"]["agents_back"] == AGENTS, name
        assert r["agent_log_errors"].get("sync accounts error") is None, name
    for fetch in FETCHES:
        assert runs["today"]["converged"]["answers"].get(f"GET {fetch} 200") == AGENTS * CYCLES
        assert runs["fleet"]["converged"]["answers"].get(f"GET {fetch} 304") == AGENTS * CYCLES
    assert runs["fleet"]["splay"] == 5 and runs["today"]["splay"] == 0
