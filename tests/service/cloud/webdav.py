"""WebDAV on the account's disk: the items below "/disk/" (and the special
folders "/downloads/", "/photostream/", "/screenshots/"), uploads with their
resume probe, downloads with ranges and block digests, folder creation,
moves, deletes into the trash, the trash clean, the pending-operations
collection and the two connectivity probes.

An upload names its content by hashes ("ETag" md5, "Sha256", "Size"; a delta
upload "If-Match" the base md5 and "Orvenna-Diff" the new md5). The bytes of
a body that ended early are kept per path and content, so that a HEAD probe
tells how many arrived and a PUT with "Content-Range" continues them."""

import email.utils
import hashlib
import math
import os
import re
import secrets
import shutil
import stat
import time
import zlib
from typing import Dict, List, Optional, Tuple
from urllib.parse import quote, unquote, urlsplit
from xml.sax.saxutils import escape

from .accounts import tree_size
from .routes import PUBLIC, STORAGE, Reply, route

DAV_META = "urn:orvenna:disk:meta"
SPECIAL_NAMES = {"downloads": "Downloads", "photostream": "Photostream",
                 "screenshots": "Screenshots"}
ITEM = r"/(disk|downloads|photostream|screenshots)(/.*)?"
OWNER_QUOTA_CODE = 234
EMPTY_MD5 = hashlib.md5(b"").hexdigest()

# Bytes of interrupted uploads: (account token, local path, content key) -> bytes.
_partials: Dict[Tuple[str, str, tuple], bytes] = {}
# Content hashes by (path, inode, size, mtime): (md5 hex, sha256 hex).
_hashes: Dict[tuple, Tuple[str, str]] = {}
# The regular files' sizes of a folder, by folder: (its mtime, {name: size}).
_sizes: Dict[str, Tuple[int, Dict[str, int]]] = {}


class Refused(Exception):
    def __init__(self, reply: Reply):
        super().__init__(reply.status)
        self.reply = reply


def text(status: int, message: str) -> Reply:
    return Reply.text(message, status)


def answers(handler):
    """A handler whose refusals are raised: `Refused` gives its reply, a
    file system failure on a hostile or racing request a 500, a value that
    does not parse a 400."""
    async def run(ctx):
        try:
            return await handler(ctx)
        except Refused as r:
            return r.reply
        except OSError as e:
            return text(500, "Storage error: " + (e.strerror or type(e).__name__))
        except ValueError as e:  # a header or URL that does not parse
            return text(400, "Bad request: " + type(e).__name__)
    run.__name__ = handler.__name__
    return run


# ---------------------------------------------------------------- paths

def split_item(ctx) -> Tuple[str, str]:
    """(root, rest) of the request path: root "disk" or a special folder."""
    m = re.fullmatch(ITEM, ctx.request.path)
    return m.group(1), (m.group(2) or "").strip("/")


def special_folder(account, kind: str) -> str:
    folders = account.config.setdefault("default_folders", {})
    return folders.get(kind, SPECIAL_NAMES[kind]).strip("/")


def remote_of(account, root: str, rest: str) -> str:
    """The path below the disk root that a request path names."""
    if root == "disk":
        return rest
    base = special_folder(account, root)
    return base + "/" + rest if rest else base


def local_of(account, remote: str) -> str:
    if "\0" in remote:
        raise Refused(text(400, "Bad path"))
    path = account.disk_path(remote)
    if path is None:
        raise Refused(text(400, "Bad path"))
    return path


def item_path(ctx) -> Tuple[str, str, str]:
    """(root, path below the disk root, local path) of the request."""
    if ctx.account.blocked:
        raise Refused(text(403, "Forbidden"))
    root, rest = split_item(ctx)
    remote = remote_of(ctx.account, root, rest)
    return root, remote, local_of(ctx.account, remote)


def href_of(remote: str, is_dir: bool) -> str:
    # Names that are not UTF-8 keep their bytes.
    h = "/disk/" + quote(remote, safe="/", errors="surrogateescape") if remote else "/disk/"
    return h + "/" if is_dir and not h.endswith("/") else h


def parent_exists(local: str) -> bool:
    return os.path.isdir(os.path.dirname(local))


def parent_missing() -> Reply:
    return text(409, "Parent not found")


# ---------------------------------------------------------------- content

def content_hashes(path: str) -> Tuple[str, str]:
    st = os.stat(path)
    key = (path, st.st_ino, st.st_size, st.st_mtime_ns)
    if key not in _hashes:
        md5, sha = hashlib.md5(), hashlib.sha256()
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                md5.update(block)
                sha.update(block)
        _hashes[key] = (md5.hexdigest(), sha.hexdigest())
    return _hashes[key]


def find_content(folder: str, md5: str, sha256: str, size: int) -> Optional[str]:
    """A file of the disk that holds this content. Only files of the right
    size are hashed; the sizes of a folder's files are read again when the
    folder has changed (a file rewritten in place behind the service's back
    keeps the size of when its folder last changed)."""
    for top, dirs, files in os.walk(folder):
        for name, known in folder_sizes(top, files).items():
            p = os.path.join(top, name)
            try:
                if known == size and os.path.getsize(p) == size and \
                        content_hashes(p) == (md5, sha256):
                    return p
            except OSError:
                continue
    return None


def folder_sizes(top: str, names: List[str]) -> Dict[str, int]:
    try:
        mtime = os.stat(top).st_mtime_ns
    except OSError:
        return {}
    known = _sizes.get(top)
    if known and known[0] == mtime:
        return known[1]
    sizes = {}
    for name in names:
        try:
            st = os.lstat(os.path.join(top, name))
        except OSError:
            continue
        if stat.S_ISREG(st.st_mode):
            sizes[name] = st.st_size
    # A change within the clock's coarse tick may leave the time as it was:
    # keep only what a later change must show.
    if time.time_ns() - mtime > 100_000_000:
        _sizes[top] = (mtime, sizes)
    return sizes


def write_file(local: str, data: bytes) -> None:
    tmp = os.path.join(os.path.dirname(local), ".upload-" + secrets.token_hex(8))
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, local)


def varint(n: int) -> bytes:
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | 0x80 if n else b)
        if not n:
            return bytes(out)


def read_varint(data: bytes, pos: int) -> Tuple[int, int]:
    value, shift = 0, 0
    while True:
        if pos >= len(data) or shift > 63:
            raise ValueError("cut varint")
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, pos


def apply_patch(base: bytes, patch: bytes) -> bytes:
    """The file that a delta stream describes: copy records (0, length,
    offset into the base) and data records (1, length, bytes)."""
    out = bytearray()
    pos = 0
    while pos < len(patch):
        kind, pos = read_varint(patch, pos)
        length, pos = read_varint(patch, pos)
        if kind == 0:
            offset, pos = read_varint(patch, pos)
            if offset + length > len(base):
                raise ValueError("copy record beyond the base")
            out += base[offset:offset + length]
        elif kind == 1:
            if pos + length > len(patch):
                raise ValueError("data record cut short")
            out += patch[pos:pos + length]
            pos += length
        else:
            raise ValueError("unknown record kind")
    return bytes(out)


def block_size_for(n: int) -> int:
    if n <= 2000:
        return n
    if n <= 4000000:
        k = -(-n // 2000)
        return -(-n // k)
    return -(-n // int(math.sqrt(n)))


def rolling_crc(block: bytes) -> int:
    n = len(block)
    s1 = (sum(block) + 37 * n) & 0xFFFF
    # s2 sums the running s1 after each byte.
    weighted = sum((n - i) * b for i, b in enumerate(block))
    s2 = (weighted + 37 * n * (n + 1) // 2) & 0xFFFF
    return (s2 << 16) | s1


def block_digest(data: bytes) -> bytes:
    """The short byte form of a file's block digest: the block size as a
    varint, per block its md5 and weak checksum (little-endian), then the
    md5 of the whole file."""
    bs = block_size_for(len(data))
    out = bytearray(varint(bs))
    blocks = [data[i:i + bs] for i in range(0, len(data), bs)] if bs else [b""]
    for b in blocks:
        out += hashlib.md5(b).digest() + rolling_crc(b).to_bytes(4, "little")
    out += hashlib.md5(data).digest()
    return bytes(out)


# ---------------------------------------------------------------- uploads

def header(ctx, name: str) -> str:
    return ctx.request.headers.get(name, "").strip()


def content_range(ctx) -> Optional[Tuple[int, int, int]]:
    """(first, last, total) of "Content-Range: bytes a-b/t", None without one."""
    value = header(ctx, "Content-Range")
    if not value:
        return None
    m = re.fullmatch(r"bytes (\d+)-(\d+)/(\d+)", value)
    if not m or int(m.group(1)) > int(m.group(2)) or int(m.group(2)) >= int(m.group(3)):
        raise Refused(text(400, "Bad Content-Range"))
    return int(m.group(1)), int(m.group(2)), int(m.group(3))


def upload_key(ctx) -> tuple:
    """What names the content of an upload (PUT) or a probe (HEAD)."""
    diff = header(ctx, "Orvenna-Diff").lower()
    if diff:
        base = header(ctx, "If-Match") if ctx.request.method == "PUT" else header(ctx, "ETag")
        return ("delta", base.strip('"').lower(), diff)
    return ("plain", header(ctx, "ETag").strip('"').lower(), header(ctx, "Sha256").lower())


def current_md5(local: str) -> Optional[str]:
    return content_hashes(local)[0] if os.path.isfile(local) else None


def check_put(ctx) -> Tuple[str, str, str, Optional[int]]:
    """The checks of an upload that its head decides; returns the root, the
    remote and local paths and the size of the file when the head tells it."""
    root, remote, local = item_path(ctx)
    a = ctx.account
    if not remote or os.path.isdir(local):
        raise Refused(text(405, "Method not allowed"))
    if not parent_exists(local):
        raise Refused(text(404, "Not found") if root == "photostream" else parent_missing())
    if_match = header(ctx, "If-Match").strip('"').lower()
    exists = os.path.isfile(local)
    if header(ctx, "If-None-Match") == "*" and exists:
        if root == "photostream":
            raise Refused(text(409, "Resource already exists"))
        raise Refused(text(412, "Precondition failed"))
    if if_match and current_md5(local) != if_match:
        raise Refused(text(412, "Precondition failed"))
    size = None
    cr = content_range(ctx)
    if not header(ctx, "Orvenna-Diff"):
        if cr:
            size = cr[2]
        elif header(ctx, "Content-Encoding") == "" and header(ctx, "Content-Length").isdigit():
            size = int(header(ctx, "Content-Length"))
    if size is not None:
        check_space(a, local, size)
    return root, remote, local, size


def check_space(a, local: str, size: int) -> None:
    if size > a.max_file_size:
        raise Refused(text(413, "File too large"))
    if size > a.quota_total:
        used = 0
    elif "quota_total" not in a.config:
        return  # the default quota: not worth a walk of the disk per upload
    else:
        used = tree_size(a.folder) - (os.path.getsize(local) if os.path.isfile(local) else 0)
    if used + size > a.quota_total:
        body = {"error": "Insufficient storage"}
        if a.config.get("owner_quota"):
            body["code"] = OWNER_QUOTA_CODE
        raise Refused(Reply.json(body, 507))


def hardlink(ctx, local: str) -> Optional[Reply]:
    """201 when the disk already holds the content the head names: the file
    is made from it and no body is needed."""
    kind, md5, sha256 = upload_key(ctx)
    size_text = header(ctx, "Size")
    if kind != "plain" or not md5 or not sha256:
        return None
    size = int(size_text) if size_text.isdigit() else None
    if size is None:
        cr = content_range(ctx)
        size = cr[2] if cr else None
    if size is None and header(ctx, "Content-Length").isdigit() and \
            not header(ctx, "Content-Encoding"):
        size = int(header(ctx, "Content-Length"))
    if size is None:
        return None
    if os.path.isfile(local) and content_hashes(local) == (md5, sha256):
        return Reply(201, headers=[("ETag", md5)])
    if not parent_exists(local):
        raise Refused(parent_missing())
    if size == 0 and md5 == EMPTY_MD5:
        source = None
    else:
        source = find_content(ctx.account.folder, md5, sha256, size)
        if source is None:
            return None
    check_space(ctx.account, local, size)
    tmp = os.path.join(os.path.dirname(local), ".upload-" + secrets.token_hex(8))
    if source:
        shutil.copyfile(source, tmp)
    else:
        open(tmp, "wb").close()
    os.replace(tmp, local)
    _partials.pop((ctx.account.token, local, upload_key(ctx)), None)
    return Reply(201, headers=[("ETag", md5)])


async def put_head(ctx) -> Optional[Reply]:
    _, _, local, _ = check_put(ctx)
    return hardlink(ctx, local)


def decoded(ctx, body: bytes, complete: bool) -> bytes:
    coding = header(ctx, "Content-Encoding").lower()
    if not coding or coding == "identity":
        return body
    if coding != "gzip":
        raise Refused(text(415, "Unsupported content coding"))
    d = zlib.decompressobj(wbits=31)
    try:
        out = d.decompress(body)
    except zlib.error:
        if complete:
            raise Refused(text(400, "Bad gzip body"))
        return b""
    if complete and not d.eof:
        raise Refused(text(400, "Bad gzip body"))
    return out


@route("disk", "PUT", pattern=ITEM, auth=STORAGE, before_body=answers(put_head))
@answers
async def put(ctx):
    a = ctx.account
    root, remote, local, size = check_put(ctx)
    key = (a.token, local, upload_key(ctx))
    cr = content_range(ctx)
    offset = cr[0] if cr else 0
    held = _partials.get(key, b"")
    if offset > len(held):
        if ctx.body_complete:
            return text(416, "Range not satisfiable")
        return Reply()
    data = held[:offset] + decoded(ctx, ctx.body, ctx.body_complete)
    if not ctx.body_complete:
        # A cut body: keep what arrived for a probe and a continuation.
        _partials[key] = data
        return Reply()
    if cr and len(data) != cr[2]:
        return text(400, "Body does not fill the range")
    kind, want_md5, want_sha = upload_key(ctx)
    if kind == "delta":
        with open(local, "rb") as f:
            base = f.read()
        try:
            data = apply_patch(base, data)
        except ValueError as e:
            return text(400, "Bad delta: " + str(e))
        # The key held the base md5 and the new md5.
        want_md5, want_sha = want_sha, header(ctx, "Sha256").lower()
        check_space(a, local, len(data))
    if want_md5 and hashlib.md5(data).hexdigest() != want_md5:
        _partials.pop(key, None)
        return text(409, "MD5 mismatch")
    if want_sha and hashlib.sha256(data).hexdigest() != want_sha:
        _partials.pop(key, None)
        return text(409, "SHA-256 mismatch")
    existed = os.path.isfile(local)
    write_file(local, data)
    _partials.pop(key, None)
    return Reply(200 if existed else 201, headers=[("ETag", hashlib.md5(data).hexdigest())])


@route("disk", "HEAD", pattern=ITEM, auth=STORAGE)
@answers
async def head(ctx):
    _, remote, local = item_path(ctx)
    kind, md5, other = upload_key(ctx)
    if not md5:
        # A plain HEAD: the item's head.
        if not os.path.exists(local):
            return text(404, "Not found")
        return Reply(200, headers=item_headers(local))
    if not remote or os.path.isdir(local):
        return text(405, "Method not allowed")
    if header(ctx, "Size").isdigit() and kind == "plain":
        check_space(ctx.account, local, int(header(ctx, "Size")))
    held = _partials.get((ctx.account.token, local, (kind, md5, other)))
    if kind == "delta":
        if current_md5(local) == other:
            return Reply(201)
    elif held is None:
        made = hardlink(ctx, local)
        if made is not None:
            return made
    if held is not None:
        return Reply(200, headers=[("Content-Length", str(len(held)))])
    return text(404, "Not found")


# ---------------------------------------------------------------- downloads

def item_headers(local: str) -> List[Tuple[str, str]]:
    if os.path.isdir(local):
        return [("Content-Length", "0")]
    st = os.stat(local)
    return [("Content-Length", str(st.st_size)), ("ETag", content_hashes(local)[0]),
            ("Last-Modified", email.utils.formatdate(st.st_mtime, usegmt=True)),
            ("Accept-Ranges", "bytes"), ("Content-Type", "application/octet-stream")]


def parse_ranges(value: str, size: int) -> Optional[List[Tuple[int, int]]]:
    """The satisfiable ranges (first, last) of a "bytes=" Range value; an
    empty list when none is; None when the value is not a byte range."""
    if not value.startswith("bytes="):
        return None
    out = []
    for wanted in value[6:].split(","):
        m = re.fullmatch(r"\s*(\d*)-(\d*)\s*", wanted)
        if not m or (not m.group(1) and not m.group(2)):
            return None
        if m.group(1):
            first = int(m.group(1))
            last = int(m.group(2)) if m.group(2) else size - 1
            if m.group(2) and last < first:
                return None
            last = min(last, size - 1)
        else:
            first, last = max(size - int(m.group(2)), 0), size - 1
            if int(m.group(2)) == 0:
                continue
        if first < size:
            out.append((first, last))
    return out


@route("disk", "GET", pattern=ITEM, auth=STORAGE)
@answers
async def get(ctx):
    _, remote, local = item_path(ctx)
    if not os.path.isfile(local):
        return text(404, "Not found")
    with open(local, "rb") as f:
        data = f.read()
    if "digest" in ctx.query:
        return Reply(200, block_digest(data), [("Content-Type", "application/octet-stream")])
    headers = [h for h in item_headers(local) if h[0] != "Content-Length"]
    value = header(ctx, "Range")
    ranges = parse_ranges(value, len(data)) if value else None
    if ranges is None:
        return Reply(200, data, headers)
    if not ranges:
        return Reply(416, b"", [("Content-Range", f"bytes */{len(data)}")])
    if len(ranges) == 1:
        first, last = ranges[0]
        return Reply(206, data[first:last + 1],
                     headers + [("Content-Range", f"bytes {first}-{last}/{len(data)}")])
    boundary = "velbox-" + secrets.token_hex(12)
    parts = bytearray()
    for first, last in ranges:
        parts += (f"--{boundary}\r\nContent-Type: application/octet-stream\r\n"
                  f"Content-Range: bytes {first}-{last}/{len(data)}\r\n\r\n").encode()
        parts += data[first:last + 1] + b"\r\n"
    parts += f"--{boundary}--\r\n".encode()
    headers = [h for h in headers if h[0] != "Content-Type"]
    return Reply(206, bytes(parts),
                 headers + [("Content-Type", f"multipart/byteranges; boundary={boundary}")])


# ---------------------------------------------------------------- PROPFIND

def quarn_id(account, st) -> str:
    return f"{account.uid}:{st.st_ino}"


def item_props(account, local: str) -> str:
    st = os.stat(local)
    modified = email.utils.formatdate(st.st_mtime, usegmt=True)
    props = [f"<d:getlastmodified>{modified}</d:getlastmodified>",
             f"<o:quarn_file_id>{quarn_id(account, st)}</o:quarn_file_id>"]
    if os.path.isdir(local):
        props.insert(0, "<d:resourcetype><d:collection/></d:resourcetype>")
    else:
        md5, sha = content_hashes(local)
        props = ["<d:resourcetype/>",
                 f"<d:getcontentlength>{st.st_size}</d:getcontentlength>",
                 f"<d:getetag>{md5}</d:getetag>", f"<o:sha256>{sha}</o:sha256>",
                 "<d:getcontenttype>application/octet-stream</d:getcontenttype>"] + props
    return "".join(props)


def response(href: str, props: str) -> str:
    """One response whose status comes before its properties: the client
    reads a property only after a success status."""
    return (f"<d:response><d:href>{escape(href)}</d:href>"
            "<d:propstat><d:status>HTTP/1.1 200 OK</d:status>"
            f"<d:prop>{props}</d:prop></d:propstat></d:response>")


def multistatus(responses: List[str]) -> Reply:
    return Reply.xml('<?xml version="1.0" encoding="utf-8"?>'
                     f'<d:multistatus xmlns:d="DAV:" xmlns:o="{DAV_META}">'
                     + "".join(responses) + "</d:multistatus>")


def listing(account, remote: str, local: str, depth: str, own_props: str = "") -> Reply:
    is_dir = os.path.isdir(local)
    out = [response(href_of(remote, is_dir), own_props + item_props(account, local))]
    if is_dir and depth != "0":
        for name in sorted(os.listdir(local)):
            child = os.path.join(local, name)
            if os.path.islink(child) or name.startswith(".upload-"):
                continue
            sub = remote + "/" + name if remote else name
            out.append(response(href_of(sub, os.path.isdir(child)), item_props(account, child)))
    return multistatus(out)


@route("disk", "PROPFIND", pattern=ITEM, auth=STORAGE)
@answers
async def propfind(ctx):
    _, remote, local = item_path(ctx)
    if not os.path.exists(local) or os.path.islink(local):
        return text(404, "Not found")
    return listing(ctx.account, remote, local, header(ctx, "Depth") or "1")


@route("disk", "PROPFIND", pattern=r"/operations/?", auth=STORAGE)
async def operations(ctx):
    if ctx.account.blocked:
        return text(403, "Forbidden")
    methods = {"move": "MOVE", "copy": "COPY", "delete": "DELETE", "upload": "PUT",
               "trash": "DELETE"}
    out = [response("/operations/", "<d:resourcetype><d:collection/></d:resourcetype>")]
    for op in ctx.account.config.get("operations", []):
        if not op.get("listed", True) or op.get("status", "in-progress") != "in-progress":
            continue
        source = op.get("from")
        props = f"<o:method>{methods.get(op.get('type'), 'PUT')}</o:method>"
        props += f"<o:path>{escape(href_of(source or op.get('path', ''), False))}</o:path>"
        if source:
            props += f"<o:destination>{escape(href_of(op.get('path', ''), False))}</o:destination>"
        out.append(response("/operations/" + quote(str(op.get("id", ""))), props))
    return multistatus(out)


# ---------------------------------------------------------------- structure

@route("disk", "MKCOL", pattern=ITEM, auth=STORAGE)
@answers
async def mkcol(ctx):
    root, remote, local = item_path(ctx)
    if ctx.body:
        return text(415, "MKCOL takes no body")
    special = root != "disk" and "default" in ctx.query and not split_item(ctx)[1]
    if not remote or os.path.exists(local):
        return text(405, "Method not allowed")
    if special:
        os.makedirs(local)
        return Reply(201, headers=[("Location", href_of(remote, True))])
    if not parent_exists(local):
        return parent_missing()
    os.mkdir(local)
    return Reply(201)


def destination_of(ctx) -> str:
    value = header(ctx, "Destination")
    if not value:
        raise Refused(text(400, "No Destination"))
    parts = urlsplit(value)
    if parts.netloc and parts.netloc != ctx.request.headers.get("Host", parts.netloc):
        raise Refused(text(502, "Destination on another server"))
    m = re.fullmatch(ITEM, unquote(parts.path))
    if not m:
        raise Refused(text(403, "Destination outside the disk"))
    return local_of(ctx.account, remote_of(ctx.account, m.group(1),
                                           (m.group(2) or "").strip("/")))


@route("disk", "MOVE", pattern=ITEM, auth=STORAGE)
@answers
async def move(ctx):
    _, remote, local = item_path(ctx)
    target = destination_of(ctx)
    if not remote:
        return text(403, "Forbidden")
    if not os.path.lexists(local):
        return text(404, "Not found")
    root = os.path.realpath(ctx.account.folder)
    if target == root or target == local or target.startswith(local + os.sep):
        return text(403, "Forbidden")
    if not parent_exists(target):
        return parent_missing()
    replaced = os.path.lexists(target)
    if replaced:
        if header(ctx, "Overwrite").upper() == "F":
            return text(412, "Precondition failed")
        remove(target)
    os.rename(local, target)
    return Reply(204 if replaced else 201)


def remove(local: str) -> None:
    if os.path.isdir(local) and not os.path.islink(local):
        shutil.rmtree(local)
    else:
        os.unlink(local)


def into_trash(account, local: str) -> None:
    if not account.trash:
        remove(local)
        return
    name = os.path.basename(local)
    target = os.path.join(account.trash, name)
    n = 1
    while os.path.lexists(target):
        target = os.path.join(account.trash, f"{name}_{n}")
        n += 1
    shutil.move(local, target)


@route("disk", "DELETE", pattern=ITEM, auth=STORAGE)
@answers
async def delete(ctx):
    _, remote, local = item_path(ctx)
    if not os.path.lexists(local):
        return text(404, "Not found")
    if not remote:
        # The disk itself: everything below it goes for good.
        for name in os.listdir(local):
            remove(os.path.join(local, name))
        return Reply(200)
    into_trash(ctx.account, local)
    return Reply(200)


@route("disk", "POST", pattern=r"(/disk)?/trash/?", query="clean", auth=STORAGE)
async def trash_clean(ctx):
    a = ctx.account
    if a.blocked:
        return text(403, "Forbidden")
    if a.trash and os.path.isdir(a.trash):
        for name in os.listdir(a.trash):
            remove(os.path.join(a.trash, name))
    return Reply(200)


@route("rest", "POST", pattern=r"/v1/disk/restore/report/([a-z0-9_]+)")
async def problem_report(ctx):
    # Recorded like every request; nothing else to keep.
    return Reply.json({}, 201)


@route("probe", "GET", pattern=r"/.*", auth=PUBLIC)
async def probe(ctx):
    return Reply(204)
