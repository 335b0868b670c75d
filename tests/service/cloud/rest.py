"""The cloud REST API: disk information, the server's pending operations with
their status links, and resource metadata.

Served now: GET "/v1/disk", GET "/v1/disk/operations", GET
"/v1/disk/operations/<id>" (the status link), GET "/v1/disk/resources", and
the restore upload: PUT "/v1/disk/restore/upload" hands out an upload link,
whose HEAD tells the bytes held and whose PUT appends to them."""

import hashlib
import os

from .accounts import tree_size
from .routes import PUBLIC, Reply, registry, route


def error(status: int, name: str, message: str) -> Reply:
    return Reply.json({"message": message, "description": message, "error": name}, status)


registry.set_refusal("rest", lambda area: error(401, "UnauthorizedError", "Unauthorized"))


def disk_path(path: str) -> str:
    return "disk:/" + path.strip("/")


def from_disk_path(path: str) -> str:
    return path[len("disk:/"):] if path.startswith("disk:/") else path


@route("rest", "GET", "/v1/disk")
async def disk_info(ctx):
    a = ctx.account
    folders = a.config.get("default_folders", {})
    info = {
        "login": a.login,
        "uid": a.uid,
        "trash_size": tree_size(a.trash),
        "total_space": a.quota_total,
        "used_space": tree_size(a.folder),
        "max_file_size": a.max_file_size,
        "is_paid": False,
        "system_folders": {k: disk_path(v) for k, v in folders.items()},
    }
    info.update(a.config.get("disk_info", {}))
    return Reply.json(info)


def operation_item(ctx, op: dict) -> dict:
    data = {}
    if op.get("from") is not None:
        data["from"] = disk_path(op["from"])
    if op.get("path") is not None:
        data["path"] = disk_path(op["path"])
    return {
        "operation_id": op["id"],
        "type": op["type"],
        "data": data,
        "link": {"href": f"{ctx.base_url()}/v1/disk/operations/{op['id']}",
                 "method": op.get("method", "GET")},
    }


@route("rest", "GET", "/v1/disk/operations")
async def operations(ctx):
    ops = ctx.account.config.get("operations", [])
    return Reply.json({"items": [operation_item(ctx, op) for op in ops
                                 if op.get("listed", True)]})


@route("rest", "*", pattern=r"/v1/disk/operations/([^/]+)")
async def operation_status(ctx):
    wanted = ctx.match.group(1)
    for op in ctx.account.config.get("operations", []):
        if op["id"] == wanted:
            if ctx.request.method != op.get("method", "GET"):
                return error(405, "MethodNotAllowedError", "Method not allowed")
            return Reply.json({"status": op.get("status", "in-progress")})
    return error(404, "NotFoundError", "Operation not found")


@route("rest", "GET", "/v1/disk/resources")
async def resource(ctx):
    path = ctx.query.get("path")
    if path is None:
        return error(400, "FieldValidationError", "path is required")
    local = ctx.account.disk_path(from_disk_path(path))
    if local is None:
        return error(400, "FieldValidationError", "bad path")
    if not os.path.lexists(local):
        return error(404, "DiskNotFoundError", "Resource not found")
    name = os.path.basename(local.rstrip("/")) or "disk"
    is_dir = os.path.isdir(local) and not os.path.islink(local)
    body = {
        "type": "dir" if is_dir else "file",
        "name": name,
        "path": disk_path(from_disk_path(path)),
        "resource_id": f"{ctx.account.uid}:{os.lstat(local).st_ino}",
    }
    if not is_dir:
        with open(local, "rb") as f:
            data = f.read()
        body.update(size=len(data), md5=hashlib.md5(data).hexdigest(),
                    sha256=hashlib.sha256(data).hexdigest())
    # The account's "resources" may change members of a path's reply.
    body.update(ctx.account.config.get("resources", {}).get(from_disk_path(path).strip("/"), {}))
    return Reply.json(body)


# --- restore upload ---
# The account's "restore_upload" configures the links: "origin" (the name of
# the origin the href points to; default the one asked), "host" (default
# "127.0.0.1"), "method" (default "PUT"). An upload is held in the account's
# runtime state by its SHA-256 until its bytes are all there and match.

def restore_state(account) -> dict:
    return account.config.setdefault("_restore_uploads", {})


def disk_holds(account, sha256: str) -> bool:
    for parent, _, files in os.walk(account.folder):
        for name in files:
            p = os.path.join(parent, name)
            if os.path.islink(p):
                continue
            with open(p, "rb") as f:
                if hashlib.sha256(f.read()).hexdigest() == sha256:
                    return True
    return False


@route("rest", "PUT", "/v1/disk/restore/upload")
async def restore_upload_link(ctx):
    q = ctx.query
    try:
        md5, sha256, size = q["md5"], q["sha256"], int(q["size"])
    except (KeyError, ValueError):
        return error(400, "FieldValidationError", "md5, sha256 and size are required")
    state = restore_state(ctx.account)
    held = state.get(sha256)
    if (held and held["done"]) or disk_holds(ctx.account, sha256):
        return Reply.json({}, 201)
    if not held:
        held = state[sha256] = {"md5": md5, "sha256": sha256, "size": size, "bytes": b"",
                                "done": False}
    conf = ctx.account.config.get("restore_upload", {})
    origin = ctx.origin
    for o in ctx.service.origins:
        if o.name == conf.get("origin"):
            origin = o
    host = conf.get("host", "127.0.0.1")
    href = f"{origin.scheme}://{host}:{origin.port}/restore-upload/{sha256}"
    return Reply.json({"upload_link": {"method": conf.get("method", "PUT"), "href": href}})


def held_upload(ctx):
    for account in ctx.service.accounts.all:
        held = restore_state(account).get(ctx.match.group(1))
        if held:
            return held
    return None


@route("rest", "HEAD", pattern=r"/restore-upload/([0-9a-f]+)", auth=PUBLIC)
async def restore_upload_head(ctx):
    held = held_upload(ctx)
    if held is None:
        return Reply(404)
    return Reply(200, headers=[("Content-Length", str(len(held["bytes"])))])


@route("rest", "PUT", pattern=r"/restore-upload/([0-9a-f]+)", auth=PUBLIC)
async def restore_upload_put(ctx):
    """Appends the body to the bytes held; 201 once they are all there and
    match, 409 (and nothing held) when they do not, 400 while some lack."""
    held = held_upload(ctx)
    if held is None:
        return Reply(404)
    if held["done"]:
        return Reply.json({}, 201)
    data = held["bytes"] + ctx.body
    if len(data) > held["size"]:
        held["bytes"] = b""
        return error(413, "RequestEntityTooLargeError", "More bytes than announced")
    held["bytes"] = data
    if len(data) < held["size"]:
        return error(400, "IncompleteUploadError", "Bytes are missing")
    if (hashlib.md5(data).hexdigest() != held["md5"] or
            hashlib.sha256(data).hexdigest() != held["sha256"]):
        held["bytes"] = b""
        return error(409, "HashMismatchError", "The bytes do not match")
    held["done"] = True
    held["bytes"] = b""
    return Reply.json({}, 201)
