"""The two counters the benchmarks' "nothing happened" goals rest on (no file written in an
idle cycle, no process spawned in a converged one) must count what happens: a counter that
always read zero would meet both goals."""

import os
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "bench"))

from converge import TaskCounter  # noqa: E402
from file_writes import WriteWatch  # noqa: E402


def test_write_watch_counts_replacements_and_writes_in_place(tmp_path):
    (tmp_path / "etc").mkdir()
    watch = WriteWatch([(tmp_path / "etc", True), (tmp_path, False)])
    (tmp_path / "etc" / "state.json.tmp").write_text("{}")
    os.rename(tmp_path / "etc" / "state.json.tmp", tmp_path / "etc" / "state.json")
    (tmp_path / "etc" / "later").mkdir()  # watched from its creation on
    (tmp_path / "etc" / "later" / "drop-in.conf").write_text("x")
    (tmp_path / "top.txt").write_text("x")
    (tmp_path / "top.txt").read_text()  # a read is no write
    seen = watch.drain()
    assert sum(seen["written"].values()) == 3
    assert seen["written"][str(tmp_path / "etc" / "later" / "drop-in.conf")] == 1
    assert dict(seen["renamed_to"]) == {str(tmp_path / "etc" / "state.json"): 1}
    assert watch.drain() == {"written": {}, "renamed_to": {}}
    watch.close()


def test_task_counter_counts_every_process_of_the_sandbox(sandbox):
    tasks = TaskCounter(sandbox)
    try:
        before = tasks.count()
        for _ in range(3):
            sandbox.run(["true"], check=True)  # one process each inside: nsenter's child
        assert tasks.count() - before == 3
        assert tasks.count() - before == 3  # and nothing when nothing runs
    finally:
        tasks.stop()
