"""The remote index of the account's disk: GET "/disk?index&v=1".

The body is a stream of varint-headed records (a removal, a file with its
id, md5, sha256 and size, or a collection with its id, each ending in the
path below the disk root), gzip-compressed when the client accepts it.
Without "If-Match" it holds the whole disk; with a version the service
issued it holds the changes since then; any other version is one the
service dropped (404). Versions are quoted, fixed-width counters; a new one
is issued whenever the disk differs from the last one issued.

The account's configuration key "index_item_count" replaces the
"Item-Count" value (a test's bad count)."""

import gzip
import hashlib
import os

from .routes import STORAGE, Reply, route

# Per account (by token): the snapshots issued, by version number.
_snapshots = {}


def varint(n: int) -> bytes:
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def text(s: str) -> bytes:
    b = s.encode()
    return varint(len(b)) + b


def snapshot(folder: str, uid, issued: list) -> dict:
    """Every item below the folder: relative path -> (kind, content, id,
    inode). An item keeps its id while it stays at its path (also when a PUT
    replaced the file) and takes it along when it is moved or renamed on the
    disk (the same inode, kind and content, gone from its old path), so that
    the index shows the move; an inode that the file system hands out again
    gets an id never issued."""
    last = issued[-1] if issued else {}
    walked = {}
    for top, dirs, files in os.walk(folder):
        dirs.sort()
        rel_top = os.path.relpath(top, folder)
        rel_top = "" if rel_top == "." else rel_top
        for d in dirs:
            st = os.stat(os.path.join(top, d))
            walked[os.path.join(rel_top, d) if rel_top else d] = (2, None, st.st_ino)
        for f in sorted(files):
            p = os.path.join(top, f)
            if not os.path.isfile(p):
                continue
            with open(p, "rb") as fh:
                data = fh.read()
                ino = os.fstat(fh.fileno()).st_ino
            walked[os.path.join(rel_top, f) if rel_top else f] = (1, data, ino)
    moved = {}
    for path, (kind, data, ident, ino) in last.items():
        if path not in walked or walked[path][0] != kind:
            moved.setdefault((ino, kind, data), ident)
    taken = {item[2] for old in issued for item in old.values()}
    items = {}
    for path, (kind, data, ino) in walked.items():
        old = last.get(path)
        if old and old[0] == kind:
            ident = old[2]
        elif (ino, kind, data) in moved:
            ident = moved.pop((ino, kind, data))
        else:
            ident, n = f"{uid}:{ino}", 1
            while ident in taken:
                ident, n = f"{uid}:{ino}.{n}", n + 1
        taken.add(ident)
        items[path] = (kind, data, ident, ino)
    return items


def record(path: str, item) -> bytes:
    kind, data, ident, _ = item
    if kind == 2:
        return varint(2) + text(ident) + text(path)
    return (varint(1) + text(ident) + hashlib.md5(data).digest() +
            hashlib.sha256(data).digest() + varint(len(data)) + text(path))


def version_text(n: int) -> str:
    return '"%010d"' % n


@route("disk", "GET", pattern=r"/disk/?", query="index", auth=STORAGE)
async def disk_index(ctx):
    a = ctx.account
    if a.blocked:
        return Reply.text("Forbidden", 403)
    issued = _snapshots.setdefault(a.token, [])
    current = snapshot(a.folder, a.uid, issued)
    if not issued or issued[-1] != current:
        issued.append(current)
    latest = len(issued) - 1
    since = ctx.request.headers.get("If-Match")
    records = []
    if since is None:
        records = [record(p, i) for p, i in sorted(current.items())]
    else:
        known = {version_text(n): n for n in range(len(issued))}
        if since not in known:
            return Reply.text("Not found", 404)
        old = issued[known[since]]
        records = [varint(0) + text(p) for p in sorted(old) if p not in current]
        records += [record(p, i) for p, i in sorted(current.items()) if old.get(p) != i]
    body = b"".join(records)
    headers = [("ETag", version_text(latest)),
               ("Item-Count", str(a.config.get("index_item_count", len(records))))]
    if "gzip" in ctx.request.headers.get("Accept-Encoding", ""):
        body = gzip.compress(body)
        headers.append(("Content-Encoding", "gzip"))
    return Reply(200, body, headers)
