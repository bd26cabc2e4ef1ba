"""The footprint measurement of scripts/bench, shortened, so it cannot rot unnoticed: it
must still measure what it says (full batches in the busy run, nothing shipped in the idle
one, figures from a live process). The goals themselves are for scripts/bench to report,
never asserted here."""

import os

import pytest

from bench_run import run_bench


@pytest.mark.skipif(os.geteuid() != 0, reason="the measurement's sandbox needs root")
def test_footprint_measurement_measures_what_it_says(tmp_path):
    r = run_bench("footprint", tmp_path, "--busy-cycles", "3", "--idle-cycles", "3",
                  "--ceiling-users", "10", timeout=180)
    busy, idle, curl, size = r["busy"], r["idle"], r["busy"]["curl"], r["size"]
    assert busy["cycles"] >= 3 and busy["batch_sizes"][:3] == [500, 500, 500]
    assert 0 < busy["peak_rss_anon_kib"] <= busy["vm_hwm_kib"]
    assert busy["max_threads"] >= 1 and busy["samples"] > 100
    assert 0 < curl["peak_rss_anon_kib"] <= curl["vm_hwm_kib"]
    assert idle["cycles"] >= 2 and idle["events_shipped"] == 0
    assert idle["cpu_ms_per_cycle_schedstat"] > 0
    # One reading per idle cycle, of the CPU and of the files written in it.
    assert len(idle["cpu_ms_cycles"]) == len(idle["writes_per_cycle"]) == idle["cycles"]
    assert all(ms > 0 for ms in idle["cpu_ms_cycles"])
    assert sum(idle["writes_per_cycle"]) >= sum(idle["files_renamed_to"].values())
    assert 0 < size["stripped"] < size["unstripped"]
    # The ceilings run sees the tools beside the agent and reads the unit's figures.
    ceilings = r["ceilings"]
    assert ceilings["applied"] == 10 and ceilings["revoked"] == 5
    assert ceilings["batch_sizes"][:2] == [5000, 5000]
    assert ceilings["peak_processes"] >= 2 and ceilings["peak_tasks"] >= 2
    assert ceilings["peak_tree_rss_kib"] > 0 and ceilings["agent_vm_hwm_kib"] > 0
    assert set(ceilings["unit"]) == {"MemoryMax", "TasksMax"}
