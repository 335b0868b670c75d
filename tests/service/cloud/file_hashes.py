"""The md5 and sha256 of the disks' files, read once per version of a file:
cached by path, inode, size and modification time.

A file rewritten in place within the file system's clock tick keeps its
modification time, so hashes read within a moment of the file's last change
are not trusted again: the next call reads the file once more. The hashes of
a file the service has just written itself are those of the bytes it wrote,
and are kept as they are (`remember`), as a real service keeps what it
computed while an upload arrived: the first GET of a large upload does not
stop the service for the seconds a reading would take."""

import hashlib
import os
import time
from typing import Dict, Tuple

from .body import PIECE

# Longer than any coarse file-time tick.
SETTLED_NS = 100_000_000

# (path, inode, size, mtime) -> (md5 hex, sha256 hex, whether it may be reused).
_hashes: Dict[tuple, Tuple[str, str, bool]] = {}


def content_hashes(path: str) -> Tuple[str, str]:
    """(md5 hex, sha256 hex) of a file."""
    st = os.stat(path)
    key = (path, st.st_ino, st.st_size, st.st_mtime_ns)
    known = _hashes.get(key)
    if known and known[2]:
        return known[0], known[1]
    settled = time.time_ns() - st.st_mtime_ns > SETTLED_NS
    md5, sha = hashlib.md5(), hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(4 * PIECE), b""):
            md5.update(block)
            sha.update(block)
    _hashes[key] = (md5.hexdigest(), sha.hexdigest(), settled)
    return md5.hexdigest(), sha.hexdigest()


def remember(path: str, md5_hex: str, sha256_hex: str) -> None:
    """Keeps the hashes of the bytes the service has just written to `path`."""
    st = os.stat(path)
    _hashes[(path, st.st_ino, st.st_size, st.st_mtime_ns)] = (md5_hex, sha256_hex, True)
