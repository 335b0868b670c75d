"""The data-sync (Tablecast) API: an account's databases, in the application
("app") or user ("user") context.

Served now: GET "/v1/data/<context>/databases/<id>" (information),
".../snapshot" and ".../deltas?base_revision=N", each with or without a
trailing "/"."""

import json

from .rest import error
from .routes import Reply, registry, route

DEFAULT_TIME = "2024-01-01T00:00:00.000Z"

registry.set_refusal("datasync", lambda area: error(401, "UnauthorizedError", "Unauthorized"))


def field_value(v) -> dict:
    """A value object from its short form in the configuration: a JSON text,
    number or boolean, or a value object given whole (it has "type")."""
    if isinstance(v, dict) and "type" in v:
        return v
    if isinstance(v, bool):
        return {"type": "boolean", "boolean": v}
    if isinstance(v, int):
        return {"type": "integer", "integer": v}
    if isinstance(v, float):
        return {"type": "double", "double": v}
    return {"type": "string", "string": str(v)}


def record_json(db: dict, r: dict) -> dict:
    fields = r.get("fields", {})
    if isinstance(fields, dict):
        fields = [{"field_id": k, "value": field_value(v)} for k, v in fields.items()]
    return {"collection_id": r["collection_id"], "record_id": r["record_id"],
            "revision": r.get("revision", db.get("revision", 0)), "fields": fields}


def find(ctx):
    context, database_id = ctx.match.group(1), ctx.match.group(2)
    db = ctx.account.config.get("databases", {}).get(database_id)
    if db is None or db.get("context", "app") != context:
        return database_id, None
    return database_id, db


def info(database_id: str, db: dict, records) -> dict:
    return {
        "records_count": len(records),
        "created": db.get("created", DEFAULT_TIME),
        "modified": db.get("modified", DEFAULT_TIME),
        "database_id": database_id,
        "title": db.get("title", ""),
        "revision": db.get("revision", 0),
        "size": len(json.dumps(records)),
    }


def not_found() -> Reply:
    return error(404, "NotFoundError", "Database not found")


DATABASE = r"/v1/data/(app|user)/databases/([^/]+)"


@route("datasync", "GET", pattern=DATABASE + "/?")
async def database_info(ctx):
    database_id, db = find(ctx)
    if db is None:
        return not_found()
    return Reply.json(info(database_id, db, [record_json(db, r) for r in db.get("records", [])]))


@route("datasync", "GET", pattern=DATABASE + "/snapshot/?")
async def snapshot(ctx):
    database_id, db = find(ctx)
    if db is None:
        return not_found()
    records = [record_json(db, r) for r in db.get("records", [])]
    body = info(database_id, db, records)
    body["records"] = {"items": records}
    return Reply.json(body)


@route("datasync", "GET", pattern=DATABASE + "/deltas/?")
async def deltas(ctx):
    """The deltas from the base revision to the database's revision, at most
    "deltas_page" of them in one reply; 410 when the configured deltas do not
    reach from that base."""
    database_id, db = find(ctx)
    if db is None:
        return not_found()
    try:
        base = int(ctx.query["base_revision"])
    except (KeyError, ValueError):
        return error(400, "FieldValidationError", "base_revision is required")
    revision = db.get("revision", 0)
    chain, reached = [], base
    for d in db.get("deltas", []):
        if d.get("base_revision") == reached:
            chain.append(d)
            reached = d.get("revision")
    if base > revision or reached != revision:
        return error(410, "GoneError", "Deltas are gone, read a snapshot")
    page = db.get("deltas_page")
    if page:
        chain = chain[:int(page)]
    return Reply.json({"base_revision": base, "revision": revision, "items": chain})
