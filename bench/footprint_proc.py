"""Reading a process's memory and CPU figures from /proc, for the footprint measurement.

The kernel keeps the peak RSS (VmHWM) itself; there is no peak of the anonymous part, so
RssAnon is sampled by a thread every few milliseconds while the process runs."""

import os
import pathlib
import threading
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def status_kib(pid, *names):
    """Values in KiB of the named lines of /proc/<pid>/status (None when the process is
    gone)."""
    try:
        text = pathlib.Path(f"/proc/{pid}/status").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return None
    values = {}
    for line in text.splitlines():
        key, _, rest = line.partition(":")
        if key in names:
            values[key] = int(rest.split()[0])
    return values


def cpu_seconds(pid):
    """The process's own user plus system CPU time, the figure getrusage(RUSAGE_SELF)
    reports: utime+stime of /proc/<pid>/stat (clock-tick resolution, threads that ended
    included) and the sum of the threads' scheduler run times (nanosecond resolution)."""
    stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    fields = stat[stat.rindex(")") + 2:].split()
    ticks = (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
    run_ns = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            run_ns += int((task / "schedstat").read_text().split()[0])
        except FileNotFoundError:
            pass
    return ticks, run_ns / 1e9


class _Sampler:
    """A thread that calls sample() every `interval` seconds until sample() says the process
    is gone (False) or stop() is called; subclasses keep the peaks."""

    def __init__(self, pid, interval):
        self.pid = pid
        self.interval = interval
        self.samples = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.is_set():
            if not self.sample():
                return
            self.samples += 1
            time.sleep(self.interval)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self


class PeakSampler(_Sampler):
    """Samples RssAnon, VmHWM and the thread count of one process until it ends or stop()
    is called."""

    def __init__(self, pid, interval=0.002):
        super().__init__(pid, interval)
        self.peak_rss_anon_kib = 0
        self.vm_hwm_kib = 0
        self.max_threads = 0

    def sample(self):
        values = status_kib(self.pid, "RssAnon", "VmHWM", "Threads")
        if values is None:
            return False
        self.peak_rss_anon_kib = max(self.peak_rss_anon_kib, values.get("RssAnon", 0))
        self.vm_hwm_kib = max(self.vm_hwm_kib, values.get("VmHWM", 0))
        self.max_threads = max(self.max_threads, values.get("Threads", 0))
        return True


def descendants(pid):
    """`pid` and every process below it, found through the children lists of its threads."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        try:
            for task in pathlib.Path(f"/proc/{p}/task").iterdir():
                todo.extend(int(c) for c in (task / "children").read_text().split())
        except (FileNotFoundError, ProcessLookupError):
            pass
    return found


class TreeSampler(_Sampler):
    """Samples a process and everything it runs, as a cgroup holding them would count them:
    the sum of their resident memory (VmRSS, which counts shared library pages in every
    process and so errs high) and the number of their tasks (threads), until stop()."""

    def __init__(self, pid, interval=0.001):
        super().__init__(pid, interval)
        self.peak_rss_kib = 0
        self.peak_tasks = 0
        self.peak_processes = 0

    def sample(self):
        rss = tasks = processes = 0
        for p in descendants(self.pid):
            values = status_kib(p, "VmRSS", "Threads")
            if values is None:
                continue
            processes += 1
            rss += values.get("VmRSS", 0)
            tasks += values.get("Threads", 0)
        if processes == 0:
            return False
        self.peak_rss_kib = max(self.peak_rss_kib, rss)
        self.peak_tasks = max(self.peak_tasks, tasks)
        self.peak_processes = max(self.peak_processes, processes)
        return True
