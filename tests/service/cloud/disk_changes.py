"""What changes on an account's disk, as it happens: the service's own
writes and those made behind its back, through inotify on every folder of
the disk. The push service tells its sessions about them as a "diff"
notification, the way the real service announces a new index version.

Changes are gathered for a short while and handed on together: one
(type, key, fid, resource_type) entry per path, type "new", "deleted" or
"changed", key "/disk/<path>", fid the item's inode while it was known (so
that a rename shows as the same fid deleted and new). The service's
temporary upload files are left out; links are not followed."""

import asyncio
import logging
import os
from typing import Callable, Dict, List, Optional, Tuple

from .content_index import (IN_ATTRIB, IN_CLOSE_WRITE, IN_CREATE, IN_DELETE, IN_DELETE_SELF,
                            IN_IGNORED, IN_MODIFY, IN_MOVED_FROM, IN_MOVED_TO, IN_Q_OVERFLOW,
                            TEMPORARY_PREFIX, Inotify)

log = logging.getLogger("cloud.disk_changes")

IN_ISDIR = 0x40000000
# Changes closer together than this go out in one notification.
GATHER_SECONDS = 0.1

Change = Tuple[str, str, str, str]  # type, key, fid, resource_type


class DiskWatcher:
    def __init__(self, folder: str, on_changes: Callable[[List[Change]], None]):
        self.root = os.path.realpath(folder)
        self._on_changes = on_changes
        self._watch_dir: Dict[int, str] = {}
        self._known: Dict[str, Tuple[str, bool]] = {}  # relative path -> (fid, is dir)
        self._pending: Dict[str, Change] = {}
        self._flush: Optional[asyncio.TimerHandle] = None
        self._loop = asyncio.get_running_loop()
        try:
            self._inotify: Optional[Inotify] = Inotify()
        except (OSError, AttributeError) as e:
            log.info("no inotify (%s): disk changes are not announced", e)
            self._inotify = None
            return
        self._add_tree(self.root, announce=False)
        self._loop.add_reader(self._inotify.fd, self._read)

    def close(self) -> None:
        if self._inotify is not None:
            self._loop.remove_reader(self._inotify.fd)
            self._inotify.close()
            self._inotify = None
        if self._flush is not None:
            self._flush.cancel()

    def _relative(self, path: str) -> str:
        rel = os.path.relpath(path, self.root)
        return "" if rel == "." else rel

    def _add_tree(self, top: str, announce: bool) -> None:
        """Watches a folder and every folder below it; with `announce`, what
        it holds is new (a folder made or moved in with content)."""
        for folder, dirs, files in os.walk(top):
            dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(folder, d))]
            try:
                wd = self._inotify.watch(folder)
            except OSError:
                dirs[:] = []
                continue
            self._watch_dir[wd] = folder
            if not announce:
                for name in dirs + files:
                    self._remember(os.path.join(folder, name))
            elif folder != top:
                self._note("new", os.path.join(folder))
            if announce:
                for name in files:
                    self._note("new", os.path.join(folder, name))

    def _remember(self, path: str) -> Optional[Tuple[str, bool]]:
        try:
            st = os.lstat(path)
        except OSError:
            return None
        entry = (str(st.st_ino), os.path.isdir(path) and not os.path.islink(path))
        self._known[self._relative(path)] = entry
        return entry

    def _note(self, kind: str, path: str) -> None:
        rel = self._relative(path)
        if not rel or os.path.basename(rel).startswith(TEMPORARY_PREFIX):
            return
        if kind == "deleted":
            fid, is_dir = self._known.pop(rel, ("", False))
            for other in [p for p in self._known if p.startswith(rel + os.sep)]:
                del self._known[other]
        else:
            known = self._remember(path)
            if known is None:
                return
            fid, is_dir = known
        earlier = self._pending.get(rel)
        if earlier is not None and earlier[0] == "new" and kind == "changed":
            kind = "new"
        self._pending[rel] = (kind, "/disk/" + rel, fid, "dir" if is_dir else "file")
        if self._flush is None:
            self._flush = self._loop.call_later(GATHER_SECONDS, self._hand_on)

    def _hand_on(self) -> None:
        self._flush = None
        changes = list(self._pending.values())
        self._pending.clear()
        if changes:
            self._on_changes(changes)

    def _read(self) -> None:
        if self._inotify is None:
            return
        for wd, mask, name in self._inotify.events():
            if mask & IN_Q_OVERFLOW:
                # Some changes went unseen: the root stands for all of them.
                self._pending["."] = ("changed", "/disk/", "", "dir")
                if self._flush is None:
                    self._flush = self._loop.call_later(GATHER_SECONDS, self._hand_on)
                continue
            folder = self._watch_dir.get(wd)
            if folder is None:
                continue
            if mask & IN_IGNORED or mask & IN_DELETE_SELF:
                self._watch_dir.pop(wd, None)
                continue
            if not name:
                continue
            path = os.path.join(folder, name)
            if mask & (IN_DELETE | IN_MOVED_FROM):
                self._note("deleted", path)
            elif mask & (IN_CREATE | IN_MOVED_TO):
                self._note("new", path)
                if mask & IN_ISDIR and not os.path.islink(path):
                    self._add_tree(path, announce=True)
            elif mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB):
                self._note("changed", path)
