"""WebDAV on the account's disk: the items below "/disk/" (and the special
folders "/downloads/", "/photostream/", "/screenshots/"), uploads with their
resume probe, downloads with ranges and block digests, folder creation,
moves, deletes into the trash, the trash clean, the pending-operations
collection and the two connectivity probes.

An upload names its content by hashes ("ETag" md5, "Sha256", "Size"; a delta
upload "If-Match" the base md5 and "Orvenna-Diff" the new md5). The bytes of
a body that ended early are kept per path and content, so that a HEAD probe
tells how many arrived and a PUT with "Content-Range" continues them."""

import atexit
import email.utils
import hashlib
import math
import os
import re
import secrets
import shutil
import tempfile
import zlib
from typing import Dict, List, Optional, Tuple
from urllib.parse import quote, unquote, urlsplit
from xml.sax.saxutils import escape

from .accounts import tree_size
from .body import PIECE, FileBody
from .content_index import TEMPORARY_PREFIX, ContentIndex
from .file_hashes import content_hashes, remember
from .routes import PUBLIC, STORAGE, Reply, route

DAV_META = "urn:orvenna:disk:meta"
SPECIAL_NAMES = {"downloads": "Downloads", "photostream": "Photostream",
                 "screenshots": "Screenshots"}
ITEM = r"/(disk|downloads|photostream|screenshots)(/.*)?"
OWNER_QUOTA_CODE = 234
EMPTY_MD5 = hashlib.md5(b"").hexdigest()

# Bytes of interrupted uploads: (account token, local path, content key) ->
# the file that holds them, in a folder of the service's own (`held_folder`).
_partials: Dict[Tuple[str, str, tuple], str] = {}
# The content index of each account's disk, by its folder.
_indexes: Dict[str, ContentIndex] = {}
# Where the bytes of interrupted uploads are kept: outside every disk, so
# that no listing, index or quota sees them.
_held_folder: Optional[str] = None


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

def find_content(account, md5: str, sha256: str, size: int) -> Optional[str]:
    """A file of the account's disk that holds this content."""
    index = _indexes.get(account.folder)
    if index is None:
        index = _indexes[account.folder] = ContentIndex(account.folder, content_hashes)
    return index.find(md5, sha256, size)


def temporary_path(local: str) -> str:
    """A new name beside `local` for a file that replaces it once whole."""
    return os.path.join(os.path.dirname(local), TEMPORARY_PREFIX + secrets.token_hex(8))


def remove_quietly(path: Optional[str]) -> None:
    if path:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


def held_folder() -> str:
    global _held_folder
    if _held_folder is None:
        _held_folder = tempfile.mkdtemp(prefix="velbox-service-held-")
        atexit.register(shutil.rmtree, _held_folder, True)
    return _held_folder


def held_size(key: tuple) -> Optional[int]:
    """How many bytes of a cut upload are held; None when none is."""
    path = _partials.get(key)
    return None if path is None else os.path.getsize(path)


def drop_held(key: tuple) -> None:
    remove_quietly(_partials.pop(key, None))


def varint(n: int) -> bytes:
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | 0x80 if n else b)
        if not n:
            return bytes(out)


def read_varint(f, first: bytes = b"") -> int:
    """A LEB128 varint of a stream; `first` is its first byte when read already."""
    value, shift, b = 0, 0, first
    while True:
        if not b:
            b = f.read(1)
        if not b or shift > 63:
            raise ValueError("cut varint")
        value |= (b[0] & 0x7F) << shift
        shift += 7
        if not b[0] & 0x80:
            return value
        b = b""


def apply_patch(base, base_size: int, patch, emit) -> None:
    """Gives `emit` the file that a delta stream describes, piece by piece:
    copy records (0, length, offset into the base) and data records (1,
    length, bytes). `base` and `patch` are open files."""
    while True:
        first = patch.read(1)
        if not first:
            return
        kind = read_varint(patch, first)
        length = read_varint(patch)
        if kind == 0:
            offset = read_varint(patch)
            if offset + length > base_size:
                raise ValueError("copy record beyond the base")
            while length:
                data = os.pread(base.fileno(), min(PIECE, length), offset)
                if not data:
                    raise ValueError("copy record beyond the base")
                emit(data)
                offset += len(data)
                length -= len(data)
        elif kind == 1:
            while length:
                data = patch.read(min(PIECE, length))
                if not data:
                    raise ValueError("data record cut short")
                emit(data)
                length -= len(data)
        else:
            raise ValueError("unknown record kind")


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
    from .sharing import publish_after_put
    if os.path.isfile(local) and content_hashes(local) == (md5, sha256):
        publish_after_put(ctx, local)
        return Reply(201, headers=[("ETag", md5)])
    if not parent_exists(local):
        raise Refused(parent_missing())
    if size == 0 and md5 == EMPTY_MD5:
        source = None
    else:
        source = find_content(ctx.account, md5, sha256, size)
        if source is None:
            return None
    check_space(ctx.account, local, size)
    tmp = temporary_path(local)
    if source:
        shutil.copyfile(source, tmp)
    else:
        open(tmp, "wb").close()
    os.replace(tmp, local)
    drop_held((ctx.account.token, local, upload_key(ctx)))
    publish_after_put(ctx, local)
    return Reply(201, headers=[("ETag", md5)])


async def put_head(ctx) -> Optional[Reply]:
    _, _, local, _ = check_put(ctx)
    return hardlink(ctx, local)


def writer(out, digests):
    """Writes to `out` and feeds each of `digests` the same bytes."""
    def emit(data: bytes) -> None:
        out.write(data)
        for d in digests:
            d.update(data)
    return emit


def receive(ctx, held: Optional[str], offset: int, out, digests) -> None:
    """Writes to `out` the first `offset` bytes held of a cut upload, then
    the body decoded, piece by piece; each of `digests` sees every byte. A
    gzip body that ended early keeps nothing of its own when its bytes do
    not decode."""
    emit = writer(out, digests)
    if offset:
        with open(held, "rb") as f:
            for at in range(0, offset, PIECE):
                emit(os.pread(f.fileno(), min(PIECE, offset - at), at))
    coding = header(ctx, "Content-Encoding").lower()
    if not coding or coding == "identity":
        for piece in ctx.body_pieces():
            emit(piece)
        return
    if coding != "gzip":
        raise Refused(text(415, "Unsupported content coding"))
    d = zlib.decompressobj(wbits=31)
    try:
        for piece in ctx.body_pieces():
            emit(d.decompress(piece))
    except zlib.error:
        if ctx.body_complete:
            raise Refused(text(400, "Bad gzip body"))
        out.truncate(offset)
        return
    if ctx.body_complete and not d.eof:
        raise Refused(text(400, "Bad gzip body"))


def keep_cut_upload(ctx, key: tuple, held: Optional[str], offset: int) -> None:
    """A cut body: what arrived is kept for a probe and a continuation."""
    fd, kept = tempfile.mkstemp(dir=held_folder())
    try:
        with os.fdopen(fd, "wb") as out:
            receive(ctx, held, offset, out, ())
    except BaseException:
        remove_quietly(kept)
        raise
    remove_quietly(_partials.get(key))
    _partials[key] = kept


@route("disk", "PUT", pattern=ITEM, auth=STORAGE, before_body=answers(put_head))
@answers
async def put(ctx):
    a = ctx.account
    root, remote, local, size = check_put(ctx)
    key = (a.token, local, upload_key(ctx))
    cr = content_range(ctx)
    offset = cr[0] if cr else 0
    held = _partials.get(key)
    if offset > (held_size(key) or 0):
        if ctx.body_complete:
            return text(416, "Range not satisfiable")
        return Reply()
    if not ctx.body_complete:
        keep_cut_upload(ctx, key, held, offset)
        return Reply()
    kind, want_md5, want_sha = upload_key(ctx)
    md5, sha = hashlib.md5(), hashlib.sha256()
    tmp = temporary_path(local)
    try:
        # The body lands beside the file and replaces it once checked.
        with open(tmp, "wb") as out:
            receive(ctx, held, offset, out, (md5, sha) if kind == "plain" else ())
            length = out.tell()
        if cr and length != cr[2]:
            return text(400, "Body does not fill the range")
        if kind == "delta":
            patch, tmp = tmp, temporary_path(local)
            try:
                length = patched(local, patch, tmp, (md5, sha))
            except ValueError as e:
                return text(400, "Bad delta: " + str(e))
            finally:
                remove_quietly(patch)
            # The key held the base md5 and the new md5.
            want_md5, want_sha = want_sha, header(ctx, "Sha256").lower()
            check_space(a, local, length)
        if want_md5 and md5.hexdigest() != want_md5:
            drop_held(key)
            return text(409, "MD5 mismatch")
        if want_sha and sha.hexdigest() != want_sha:
            drop_held(key)
            return text(409, "SHA-256 mismatch")
        existed = os.path.isfile(local)
        os.replace(tmp, local)
        tmp = None
        # Both digests saw every byte of the file, whatever its kind.
        remember(local, md5.hexdigest(), sha.hexdigest())
    finally:
        remove_quietly(tmp)
    drop_held(key)
    from .sharing import publish_after_put
    publish_after_put(ctx, local)
    return Reply(200 if existed else 201, headers=[("ETag", md5.hexdigest())])


def patched(local: str, patch: str, out_path: str, digests) -> int:
    """Writes the file that the delta stream in `patch` makes of `local`;
    returns its length."""
    with open(local, "rb") as base, open(patch, "rb") as p, open(out_path, "wb") as out:
        apply_patch(base, os.fstat(base.fileno()).st_size, p, writer(out, digests))
        return out.tell()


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
    held = held_size((ctx.account.token, local, (kind, md5, other)))
    if kind == "delta":
        if current_md5(local) == other:
            return Reply(201)
    elif held is None:
        made = hardlink(ctx, local)
        if made is not None:
            return made
    if held is not None:
        return Reply(200, headers=[("Content-Length", str(held))])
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
    if "digest" in ctx.query:
        with open(local, "rb") as f:
            data = f.read()
        return Reply(200, block_digest(data), [("Content-Type", "application/octet-stream")])
    return serve_file(ctx, local)


def serve_file(ctx, local: str) -> Reply:
    """`file_reply` from the file opened here; it stays open while the reply reads it."""
    f = open(local, "rb")
    reply = None
    try:
        reply = file_reply(ctx, local, f)
    finally:
        if reply is None or reply.stream is None:
            f.close()
    return reply


def file_reply(ctx, local: str, f) -> Reply:
    """The whole file or the ranges asked for, read from `f` as it is sent."""
    size = os.fstat(f.fileno()).st_size
    headers = [h for h in item_headers(local) if h[0] != "Content-Length"]
    value = header(ctx, "Range")
    ranges = parse_ranges(value, size) if value else None
    if ranges is None:
        return Reply(200, headers=headers, stream=FileBody(f, [(0, size)]))
    if not ranges:
        return Reply(416, b"", [("Content-Range", f"bytes */{size}")])
    if len(ranges) == 1:
        first, last = ranges[0]
        return Reply(206, headers=headers + [("Content-Range", f"bytes {first}-{last}/{size}")],
                     stream=FileBody(f, [(first, last + 1 - first)]))
    boundary = "velbox-" + secrets.token_hex(12)
    parts = []
    for first, last in ranges:
        parts.append((f"--{boundary}\r\nContent-Type: application/octet-stream\r\n"
                      f"Content-Range: bytes {first}-{last}/{size}\r\n\r\n").encode())
        parts += [(first, last + 1 - first), b"\r\n"]
    parts.append(f"--{boundary}--\r\n".encode())
    headers = [h for h in headers if h[0] != "Content-Type"]
    return Reply(206, headers=headers + [("Content-Type",
                                          f"multipart/byteranges; boundary={boundary}")],
                 stream=FileBody(f, parts))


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
    from .properties import properties_xml  # the item's dead properties
    return "".join(props) + properties_xml(account, local)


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
        # With "uid_form" the paths name the account: "<uid>:/disk/...".
        owner = f"{ctx.account.uid}:" if op.get("uid_form") else ""
        props = f"<o:method>{methods.get(op.get('type'), 'PUT')}</o:method>"
        props += f"<o:path>{escape(owner + href_of(source or op.get('path', ''), False))}</o:path>"
        if source:
            props += ("<o:destination>"
                      f"{escape(owner + href_of(op.get('path', ''), False))}</o:destination>")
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
