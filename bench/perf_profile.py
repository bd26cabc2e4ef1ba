"""An optional flat profile of the agent over a benchmark's measured cycles (--perf), with
Debian's linux-perf when it is installed: where the CPU of the whole agent goes, by function,
beside the figures. Sampling costs the agent a little CPU of its own, so the figures of a
profiled run are not the ones to quote."""

from __future__ import annotations

import shutil
import signal
import subprocess
from pathlib import Path


class Profile:
    """perf record of one process from start() to stop(); report() lists the top entries."""

    def __init__(self, path, frequency=999):
        self.path = Path(path)
        self.frequency = frequency
        self._proc = None

    @staticmethod
    def available():
        return shutil.which("perf") is not None

    def start(self, pid):
        self._proc = subprocess.Popen(
            ["perf", "record", "-q", "-F", str(self.frequency), "-p", str(pid), "-o",
             str(self.path)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        return self

    def stop(self):
        if self._proc is None:
            return
        self._proc.send_signal(signal.SIGINT)
        _, err = self._proc.communicate(timeout=60)
        if self._proc.returncode not in (0, -signal.SIGINT):
            raise RuntimeError(f"perf record failed: {err.decode(errors='replace')[-1000:]}")
        self._proc = None

    def report(self, top=20):
        """The `top` entries by self time: "percent  shared object  symbol"."""
        out = subprocess.run(["perf", "report", "--stdio", "-q", "-i", str(self.path),
                              "-F", "overhead,dso,sym", "--percent-limit", "0.5"],
                             capture_output=True, text=True, timeout=300)
        if out.returncode != 0:
            raise RuntimeError(f"perf report failed: {out.stderr[-1000:]}")
        rows = [" ".join(line.split()) for line in out.stdout.splitlines()
                if line.strip() and not line.lstrip().startswith("#")]
        return rows[:top]
