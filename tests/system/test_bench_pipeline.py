"""The whole-agent file pipeline benchmark of scripts/bench, shortened, so it cannot rot
unnoticed: every cycle must still ship exactly its lines, and every figure must come from
the live agent and from the floors over the same bytes. Speed and memory goals are for
scripts/bench to report, never asserted here."""

import os
import pathlib
import shutil

import pytest

from bench_run import run_bench

BUILD = pathlib.Path(os.environ["QUILLMERE_BUILD_DIR"])


@pytest.mark.skipif(os.geteuid() != 0, reason="the benchmark's sandbox needs root")
def test_pipeline_benchmark_measures_what_it_says(tmp_path):
    # The optional profile rides along where perf is installed (it is no dependency).
    profile = ["--perf", str(tmp_path / "perf.data")] if shutil.which("perf") else []
    r = run_bench("pipeline", tmp_path, "--build-dir", str(BUILD), "--lines", "3000",
                  "--cycle-lines", "1500", "--repeats", "1", *profile, timeout=120)
    assert [c["lines"] for c in r["cycles"]] == [1500, 1500]
    for c in r["cycles"]:
        assert c["events"] == c["lines"]
        assert 0 < c["post_cpu_s"] < c["cycle_cpu_s"]
        assert c["moved_after_idle_s"] == 0
        assert 0 < c["peak_rss_anon_kib"] <= c["vm_hwm_kib"]
        assert c["json_bytes"] > 100 * c["lines"]
        floors = c["floors_us_per_line"]
        assert 0 < floors["split"] and 0 < floors["dfa"] and 0 < floors["groups"]
        assert 0 < floors["work"]
    # Every appended byte was read, and nothing twice.
    assert r["final_offset"] == r["file_bytes"]
    assert any("Fluent Bit" in line for line in r["summary"])
    # Each measured cycle's ratio against its own floor, in order.
    (per_cycle,) = [line for line in r["summary"] if line.strip().startswith("per cycle:")]
    assert len(per_cycle.split(":")[1].split()) == len(r["cycles"])
    if profile:  # a short run has few samples: that there are rows is what can be asked
        assert r["profile"] and all(row.split()[0].endswith("%") for row in r["profile"])
