"""Which files of an account's disk hold a given content (md5, sha256,
size), so that an upload's head or probe finds a copy without reading the
whole disk.

The index follows every change below the disk folder, the service's own and
those made behind its back, through inotify: the kernel queues an event the
moment a file changes, so the events read just before a look-up tell all
that changed before the request came. A changed path is forgotten with all
below it and learnt again from what the disk holds then, in whatever order
the events came. Files are hashed only when a look-up asks for their size.
Where inotify is not at hand, or its queue overflowed, the disk is walked
again (the hashes of unchanged files stay cached by the hash function).

Regular files count; links are neither indexed nor followed, and the
service's temporary upload files (".upload-…") are left out."""

import ctypes
import errno
import logging
import os
import stat
import struct
from typing import Callable, Dict, Optional, Set, Tuple

log = logging.getLogger("cloud.content_index")

IN_MODIFY = 0x2
IN_ATTRIB = 0x4
IN_CLOSE_WRITE = 0x8
IN_MOVED_FROM = 0x40
IN_MOVED_TO = 0x80
IN_CREATE = 0x100
IN_DELETE = 0x200
IN_DELETE_SELF = 0x400
IN_MOVE_SELF = 0x800
IN_Q_OVERFLOW = 0x4000
IN_IGNORED = 0x8000
IN_ONLYDIR = 0x01000000
IN_DONT_FOLLOW = 0x02000000
WATCHED = (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
           IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW)
EVENT = struct.Struct("iIII")

TEMPORARY_PREFIX = ".upload-"

Key = Tuple[str, str, int]        # md5 hex, sha256 hex, size
Signature = Tuple[int, int, int]  # inode, size, modification time (ns)


class Inotify:
    """The few inotify calls the index needs, through the C library."""

    def __init__(self):
        self._libc = ctypes.CDLL(None, use_errno=True)
        fd = self._libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self.fd = fd

    def watch(self, path: str) -> int:
        wd = self._libc.inotify_add_watch(self.fd, os.fsencode(path), WATCHED)
        if wd < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch", path)
        return wd

    def unwatch(self, wd: int) -> None:
        self._libc.inotify_rm_watch(self.fd, wd)  # fails only for a watch already gone

    def events(self):
        """(watch, mask, name) of every event queued so far."""
        while True:
            try:
                data = os.read(self.fd, 1 << 16)
            except BlockingIOError:
                return
            at = 0
            while at + EVENT.size <= len(data):
                wd, mask, _, length = EVENT.unpack_from(data, at)
                name = data[at + EVENT.size:at + EVENT.size + length].rstrip(b"\0")
                at += EVENT.size + length
                yield wd, mask, os.fsdecode(name)

    def close(self) -> None:
        os.close(self.fd)


class ContentIndex:
    def __init__(self, root: str, hash_of: Callable[[str], Tuple[str, str]]):
        # Its real path: the root itself may be a link; nothing below it is followed.
        self.root = os.path.realpath(root)
        self._hash_of = hash_of
        self._files: Dict[str, Tuple[Signature, Optional[Key]]] = {}
        self._dirs: Dict[str, Set[str]] = {}      # folder -> names of its known entries
        self._by_content: Dict[Key, Set[str]] = {}
        self._unhashed: Dict[int, Set[str]] = {}  # size -> files not hashed yet
        self._watch_dir: Dict[int, str] = {}
        self._dir_watch: Dict[str, int] = {}
        self._dirty: Set[str] = {self.root}
        try:
            self._inotify: Optional[Inotify] = Inotify()
        except (OSError, AttributeError) as e:
            log.info("no inotify (%s): the disk is walked for each look-up", e)
            self._inotify = None

    def find(self, md5: str, sha256: str, size: int) -> Optional[str]:
        """A file that holds this content now, or None."""
        self.catch_up()
        key = (md5, sha256, size)
        for path in sorted(self._unhashed.pop(size, ())):
            self._hash(path)
        for path in sorted(self._by_content.get(key, ())):
            if self._unchanged(path):
                return path
            # Changed without an event (written through a link from outside
            # the disk): learnt again.
            self._forget(path)
            self._learn(path)
            if path in self._unhashed.get(size, ()):
                self._unhashed[size].discard(path)
                if self._hash(path) == key:
                    return path
        return None

    def catch_up(self) -> None:
        """Reads the queued events and learns again what they name."""
        if self._inotify is None:
            self._dirty.add(self.root)
        else:
            for wd, mask, name in self._inotify.events():
                if mask & IN_Q_OVERFLOW:
                    self._dirty.add(self.root)
                    continue
                folder = self._watch_dir.get(wd)
                if folder is None:
                    continue
                if mask & IN_IGNORED:
                    self._watch_dir.pop(wd, None)
                    if self._dir_watch.get(folder) == wd:
                        del self._dir_watch[folder]
                    continue
                self._dirty.add(os.path.join(folder, name) if name else folder)
        if not self._dirty:
            return
        dirty, self._dirty = self._dirty, set()
        # Everything first forgets, then learns: a path moved away and one
        # moved in come out right whichever event came first.
        for path in dirty:
            self._forget(path)
        for path in sorted(dirty):
            self._learn(path)

    # -- the index's own state

    def _forget(self, path: str) -> None:
        entry = self._files.pop(path, None)
        if entry is not None:
            (_, size, _), key = entry
            if key is None:
                self._unhashed.get(size, set()).discard(path)
            else:
                self._by_content[key].discard(path)
                if not self._by_content[key]:
                    del self._by_content[key]
        names = self._dirs.pop(path, None)
        if names is not None:
            for name in names:
                self._forget(os.path.join(path, name))
            wd = self._dir_watch.pop(path, None)
            if wd is not None:
                self._watch_dir.pop(wd, None)
                self._inotify.unwatch(wd)
        parent = self._dirs.get(os.path.dirname(path))
        if parent is not None:
            parent.discard(os.path.basename(path))

    def _learn(self, path: str) -> None:
        if path in self._files or path in self._dirs:
            return  # learnt with its folder in this round
        parent = os.path.dirname(path)
        if path != self.root and (parent not in self._dirs or
                                  os.path.basename(path).startswith(TEMPORARY_PREFIX)):
            return
        try:
            st = os.stat(path) if path == self.root else os.lstat(path)
        except OSError:
            return
        if stat.S_ISREG(st.st_mode):
            self._files[path] = ((st.st_ino, st.st_size, st.st_mtime_ns), None)
            self._unhashed.setdefault(st.st_size, set()).add(path)
        elif not stat.S_ISDIR(st.st_mode) or not self._learn_folder(path):
            return
        if path != self.root:
            self._dirs[parent].add(os.path.basename(path))

    def _learn_folder(self, path: str) -> bool:
        # The watch comes before the listing: nothing changes unseen between.
        if self._inotify is not None:
            try:
                wd = self._inotify.watch(path)
                self._watch_dir[wd] = path
                self._dir_watch[path] = wd
            except OSError as e:
                if e.errno in (errno.ENOENT, errno.ENOTDIR):
                    return False  # gone since its status was read
                log.info("cannot watch %s (%s): the disk is walked for each look-up", path, e)
                self._inotify.close()
                self._inotify = None
                self._watch_dir.clear()
                self._dir_watch.clear()
        self._dirs[path] = set()
        try:
            names = os.listdir(path)
        except OSError:
            return True
        for name in names:
            self._learn(os.path.join(path, name))
        return True

    def _hash(self, path: str) -> Optional[Key]:
        sig, _ = self._files[path]
        try:
            md5, sha256 = self._hash_of(path)
        except OSError:
            self._forget(path)
            return None
        key = (md5, sha256, sig[1])
        self._files[path] = (sig, key)
        self._by_content.setdefault(key, set()).add(path)
        return key

    def _unchanged(self, path: str) -> bool:
        try:
            st = os.lstat(path)
        except OSError:
            return False
        return stat.S_ISREG(st.st_mode) and \
            self._files[path][0] == (st.st_ino, st.st_size, st.st_mtime_ns)
