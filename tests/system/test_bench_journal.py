"""The whole-agent journal benchmark of scripts/bench, shortened, so it cannot rot unnoticed:
each cycle must ship exactly the entries of the journal file moved in for it, and the floors
must walk the same entries. Speed and memory goals are for scripts/bench to report, never
asserted here."""

import os
import pathlib

import pytest

from bench_run import run_bench

BUILD = pathlib.Path(os.environ["QUILLMERE_BUILD_DIR"])
ENTRIES = 1500


@pytest.mark.skipif(os.geteuid() != 0, reason="the benchmark's sandbox needs root")
def test_journal_benchmark_measures_what_it_says(tmp_path):
    r = run_bench("journal", tmp_path, "--build-dir", str(BUILD), "--entries", str(ENTRIES),
                  "--repeats", "2", timeout=120)
    assert len(r["cycles"]) == 2
    for c in r["cycles"]:
        assert c["events"] == ENTRIES
        assert 0 < c["post_cpu_s"] < c["cycle_cpu_s"]
        assert 0 < c["peak_rss_anon_kib"] <= c["vm_hwm_kib"]
        assert c["walks"]["next"]["entries"] == c["walks"]["previous"]["entries"] == ENTRIES
        assert c["walks"]["next"]["cpu_s"] > 0 and c["journalctl_export_cpu_s"] > 0
    assert any("journalctl -o export" in line for line in r["summary"])
    # Each measured cycle's ratio against its own floor, in order.
    (per_cycle,) = [line for line in r["summary"] if line.strip().startswith("per cycle:")]
    assert len(per_cycle.split(":")[1].split()) == len(r["cycles"])
