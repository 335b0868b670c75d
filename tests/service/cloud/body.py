"""Bodies that may be too large to hold in memory: a request body as it
arrives (in memory while small, in an unnamed temporary file beyond), and a
reply body of an open file's ranges, read piece by piece as it is sent."""

import hashlib
import os
import tempfile
from typing import BinaryIO, Iterator, List, Optional, Tuple, Union

# What one read or one write moves.
PIECE = 256 * 1024


class RequestBody:
    """A request body as it came (chunked framing removed, any content
    coding kept), with its length and sha256 for the record."""

    # Bodies beyond this go to a temporary file.
    IN_MEMORY = 4 * 1024 * 1024

    def __init__(self):
        self.length = 0
        self._sha = hashlib.sha256()
        self._memory = bytearray()
        self._file: Optional[BinaryIO] = None

    def add(self, data: bytes) -> None:
        self.length += len(data)
        self._sha.update(data)
        if self._file is None:
            self._memory += data
            if len(self._memory) > self.IN_MEMORY:
                self._file = tempfile.TemporaryFile()
                self._file.write(self._memory)
                self._memory = bytearray()
        else:
            self._file.write(data)

    @property
    def sha256(self) -> str:
        return self._sha.hexdigest()

    def pieces(self) -> Iterator[bytes]:
        if self._file is None:
            if self._memory:
                yield bytes(self._memory)
            return
        self._file.flush()
        for at in range(0, self.length, PIECE):
            yield os.pread(self._file.fileno(), min(PIECE, self.length - at), at)

    def read(self) -> bytes:
        return b"".join(self.pieces())

    def close(self) -> None:
        if self._file is not None:
            self._file.close()
            self._file = None
        self._memory = bytearray()


class FileBody:
    """A reply body made of literal bytes and (offset, length) ranges of an
    open file. The file stays open until the body is closed, so that the
    reply holds the content it was made from even when a later request
    replaces the file."""

    def __init__(self, f: BinaryIO, parts: List[Union[bytes, Tuple[int, int]]]):
        self._file = f
        self.parts = parts
        self.length = sum(len(p) if isinstance(p, bytes) else p[1] for p in parts)

    def pieces(self) -> Iterator[bytes]:
        fd = self._file.fileno()
        for part in self.parts:
            if isinstance(part, bytes):
                if part:
                    yield part
                continue
            at, left = part
            while left > 0:
                data = os.pread(fd, min(PIECE, left), at)
                if not data:
                    raise OSError("the file ended before its range")
                at += len(data)
                left -= len(data)
                yield data

    def read(self) -> bytes:
        return b"".join(self.pieces())

    def close(self) -> None:
        self._file.close()
