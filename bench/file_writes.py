"""Files written under some directories, seen through inotify, for the footprint measurement.

Every whole file the agent writes is replaced atomically: a temporary file is written and
closed, then renamed over the old one. inotify shows both steps without slowing the writer
(no tracing): IN_CLOSE_WRITE for every file closed after being opened for writing, and
IN_MOVED_TO for every name a file was renamed to. A write is counted per file closed after
writing; the names it ends under are the rename targets (or the file itself when it was
written in place)."""

from __future__ import annotations

import collections
import ctypes
import os
import struct
from pathlib import Path

IN_CLOSE_WRITE = 0x00000008
IN_MOVED_TO = 0x00000080
IN_CREATE = 0x00000100
IN_Q_OVERFLOW = 0x00004000
IN_ISDIR = 0x40000000
_EVENT = struct.Struct("iIII")
_libc = ctypes.CDLL("libc.so.6", use_errno=True)


class WriteWatch:
    """Watches `roots`, each a (directory, recursive) pair; directories made later below a
    recursive root are watched from their creation on (see _watch_new)."""

    def __init__(self, roots):
        self._fd = _libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self._fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self._dirs = {}  # watch descriptor -> (directory, recursive)
        for root, recursive in roots:
            self._watch(Path(root), recursive)
            if recursive:
                for sub in sorted(p for p in Path(root).rglob("*") if p.is_dir()):
                    self._watch(sub, True)
        self.overflowed = False

    def _watch(self, directory, recursive):
        wd = _libc.inotify_add_watch(self._fd, str(directory).encode(),
                                     IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE)
        if wd < 0:
            raise OSError(ctypes.get_errno(), f"inotify_add_watch {directory}")
        self._dirs[wd] = (directory, recursive)

    def _watch_new(self, directory, written):
        """Watches a directory made after the watch began. Files already in it were written
        before its watch existed: each counts as one write."""
        self._watch(directory, True)
        for sub in sorted(directory.rglob("*")):
            if sub.is_dir():
                self._watch(sub, True)
            elif sub.is_file():
                written[str(sub)] += 1

    def drain(self):
        """The events since the last call: {"written": Counter of the paths of files closed
        after writing, "renamed_to": Counter of the paths files were renamed to}."""
        written, renamed_to = collections.Counter(), collections.Counter()
        while True:
            try:
                data = os.read(self._fd, 1 << 16)
            except BlockingIOError:
                break
            at = 0
            while at < len(data):
                wd, mask, _, length = _EVENT.unpack_from(data, at)
                name = data[at + _EVENT.size:at + _EVENT.size + length].rstrip(b"\0").decode(
                    errors="replace")
                at += _EVENT.size + length
                if mask & IN_Q_OVERFLOW:
                    self.overflowed = True
                    continue
                directory, recursive = self._dirs.get(wd, (None, False))
                if directory is None:
                    continue
                path = str(directory / name)
                if mask & IN_ISDIR:
                    if mask & IN_CREATE and recursive:
                        self._watch_new(directory / name, written)
                    continue
                if mask & IN_CLOSE_WRITE:
                    written[path] += 1
                if mask & IN_MOVED_TO:
                    renamed_to[path] += 1
        return {"written": written, "renamed_to": renamed_to}

    def close(self):
        os.close(self._fd)
