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
import os

from .file_hashes import content_hashes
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


def snapshot(account, uid, issued: list) -> dict:
    """Every item below the account's folder: relative path -> (kind,
    content, id, inode, link mark), a file's content as (md5 hex, sha256
    hex, size), read once per version of the file (a snapshot holds no
    file's bytes); the mark (0x100 in the record's head) is set on an item
    that carries the client's `link` property. An item keeps its id while
    it stays at its path (also when a PUT replaced the file) and takes it
    along when it is moved or renamed on the disk (the same inode, kind and
    content, gone from its old path), so that the index shows the move; an
    inode that the file system hands out again gets an id never issued."""
    folder = account.folder
    last = issued[-1] if issued else {}
    walked = {}

    from .properties import CLIENT_META, dead_properties  # imported after the routes

    def mark(p: str) -> int:
        return 0x100 if (CLIENT_META, "link") in dead_properties(account, p) else 0

    for top, dirs, files in os.walk(folder):
        dirs.sort()
        rel_top = os.path.relpath(top, folder)
        rel_top = "" if rel_top == "." else rel_top
        for d in dirs:
            st = os.stat(os.path.join(top, d))
            walked[os.path.join(rel_top, d) if rel_top else d] = (
                2, None, st.st_ino, mark(os.path.join(top, d)))
        for f in sorted(files):
            p = os.path.join(top, f)
            if not os.path.isfile(p):
                continue
            try:
                st = os.stat(p)
                content = content_hashes(p) + (st.st_size,)
            except OSError:
                continue  # gone under the walk
            walked[os.path.join(rel_top, f) if rel_top else f] = (1, content, st.st_ino, mark(p))
    moved = {}
    for path, (kind, content, ident, ino, _) in last.items():
        if path not in walked or walked[path][0] != kind:
            moved.setdefault((ino, kind, content), ident)
    taken = {item[2] for old in issued for item in old.values()}
    items = {}
    for path, (kind, content, ino, link) in walked.items():
        old = last.get(path)
        if old and old[0] == kind:
            ident = old[2]
        elif (ino, kind, content) in moved:
            ident = moved.pop((ino, kind, content))
        else:
            ident, n = f"{uid}:{ino}", 1
            while ident in taken:
                ident, n = f"{uid}:{ino}.{n}", n + 1
        taken.add(ident)
        items[path] = (kind, content, ident, ino, link)
    return items


def record(path: str, item) -> bytes:
    kind, content, ident, _, link = item
    if kind == 2:
        return varint(2 | link) + text(ident) + text(path)
    md5, sha256, size = content
    return (varint(1 | link) + text(ident) + bytes.fromhex(md5) + bytes.fromhex(sha256) +
            varint(size) + text(path))


def version_text(n: int) -> str:
    return '"%010d"' % n


def forget_versions(account) -> None:
    """Drops the versions issued to the account, as a restarted service
    would: a version a client names is unknown (404) and the next index is
    counted from "0000000000" again."""
    _snapshots.pop(account.token, None)


@route("disk", "GET", pattern=r"/disk/?", query="index", auth=STORAGE)
async def disk_index(ctx):
    a = ctx.account
    if a.blocked:
        return Reply.text("Forbidden", 403)
    issued = _snapshots.setdefault(a.token, [])
    current = snapshot(a, a.uid, issued)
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
