"""The first-sync benchmark of scripts/bench, shortened, so it cannot rot unnoticed: its
recording tools must leave the accounts in place for the next cycle (so the second cycle
creates none), and the server's record must give every figure of every cycle. How long the
log shipping waits is for scripts/bench to report, never asserted here."""

import os

import pytest

from bench_run import run_bench

USERS = 200


@pytest.mark.skipif(os.geteuid() != 0, reason="the benchmark's sandbox needs root")
def test_first_sync_benchmark_measures_what_it_says(tmp_path):
    r = run_bench("first_sync", tmp_path, "--users", str(USERS), "--interval", "5", "--cycles",
                  "2", "--floor-cycles", "1", "--give-up", "120", timeout=300)
    run, floor = r["run"], r["floor"]
    assert not run["gave_up"] and not floor["gave_up"]
    assert [c["users_reported"] for c in run["cycles"]] == [USERS, USERS]
    # Each account was created once: the second cycle found them all in place.
    assert run["accounts_created"] == USERS
    assert all(c["message"] == "" for c in run["cycles"])
    for c in run["cycles"] + floor["cycles"]:
        assert c["log_step_after_cycle_start_s"] >= 0
        assert c["log_step_after_previous_s"] >= c["log_step_after_cycle_start_s"]
    assert [c["users_reported"] for c in floor["cycles"]] == [0]
