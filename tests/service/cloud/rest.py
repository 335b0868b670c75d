"""The cloud REST API: disk information, the server's pending operations with
their status links, and resource metadata.

Served now: GET "/v1/disk", GET "/v1/disk/operations", GET
"/v1/disk/operations/<id>" (the status link) and GET "/v1/disk/resources"."""

import os

from .accounts import tree_size
from .routes import Reply, registry, route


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
    return Reply.json({
        "type": "dir" if os.path.isdir(local) and not os.path.islink(local) else "file",
        "name": name,
        "path": disk_path(from_disk_path(path)),
    })
