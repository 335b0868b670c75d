"""The data-sync (Tablecast) API: an account's databases, in the application
("app") or user ("user") context.

Served now: GET "/v1/data/<context>/databases/<id>" (information),
".../snapshot" and ".../deltas?base_revision=N", each with or without a
trailing "/"; PUT (create) and DELETE of a database; POST ".../deltas" with
"If-Match", which applies a delta at the database's revision and keeps it
in the database's deltas, so that later deltas requests serve it."""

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


def field_list(r: dict) -> list:
    fields = r.get("fields", {})
    if isinstance(fields, dict):
        fields = [{"field_id": k, "value": field_value(v)} for k, v in fields.items()]
    return fields


def record_json(db: dict, r: dict) -> dict:
    fields = field_list(r)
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


def created(database_id: str, db: dict) -> Reply:
    return Reply.json(info(database_id, db, [record_json(db, r) for r in db.get("records", [])]),
                      201)


@route("datasync", "PUT", pattern=DATABASE + "/?")
async def create_database(ctx):
    """200 with the information when the database exists, else 201."""
    context, database_id = ctx.match.group(1), ctx.match.group(2)
    databases = ctx.account.config.setdefault("databases", {})
    db = databases.get(database_id)
    if db is not None:
        if db.get("context", "app") != context:
            return error(409, "ConflictError", "The database exists in another context")
        return Reply.json(info(database_id, db, [record_json(db, r) for r in db.get("records", [])]))
    db = {"context": context, "revision": 0, "records": []}
    databases[database_id] = db
    return created(database_id, db)


@route("datasync", "DELETE", pattern=DATABASE + "/?")
async def delete_database(ctx):
    database_id, db = find(ctx)
    if db is None:
        return not_found()
    del ctx.account.config["databases"][database_id]
    return Reply(204)


class Conflict(Exception):
    pass


def stored_value(v: dict) -> dict:
    """A value object of a delta (every scalar sent as text) as the database
    keeps it."""
    if not isinstance(v, dict) or not isinstance(v.get("type"), str):
        raise ValueError("a value needs a type")
    t = v["type"]
    if t in ("nan", "ninf", "inf", "null"):
        return {"type": t}
    if t not in v:
        raise ValueError("a value needs its member")
    x = v[t]
    if t == "integer":
        x = int(x)
    elif t == "double":
        x = float(x)
    elif t == "boolean":
        if x not in ("true", "false", True, False):
            raise ValueError("a boolean is true or false")
        x = x in ("true", True)
    elif not isinstance(x, str):
        raise ValueError("a text value")
    return {"type": t, t: x}


def apply_field_changes(fields: list, changes) -> list:
    out = []
    if changes in ("", None):
        changes = []
    if not isinstance(changes, list):
        raise ValueError("changes is an array")
    for fc in changes:
        kind, field_id = fc.get("change_type"), fc.get("field_id")
        if not isinstance(field_id, str) or not field_id:
            raise ValueError("a field change needs a field_id")
        present = [f for f in fields if f["field_id"] == field_id]
        if kind == "set":
            value = stored_value(fc.get("value"))
            fields = [f for f in fields if f["field_id"] != field_id]
            fields.append({"field_id": field_id, "value": value})
            out.append({"change_type": "set", "field_id": field_id, "value": value})
        elif kind == "delete":
            if not present:
                raise Conflict("no such field")
            fields = [f for f in fields if f["field_id"] != field_id]
            out.append({"change_type": "delete", "field_id": field_id})
        else:
            raise ValueError("unknown field change")
    return fields, out


def apply_changes(db: dict, changes, revision: int) -> list:
    """Applies a delta's record changes to a copy of the records; a conflict
    (insert of an existing record, change of a missing one) refuses all."""
    records = [dict(r, fields=field_list(r)) for r in db.get("records", [])]
    if changes in ("", None):
        changes = []
    if not isinstance(changes, list):
        raise ValueError("changes is an array")
    applied = []
    for rc in changes:
        kind = rc.get("change_type")
        key = (rc.get("collection_id"), rc.get("record_id"))
        if not all(isinstance(k, str) and k for k in key):
            raise ValueError("a record change needs its ids")
        at = [i for i, r in enumerate(records) if (r["collection_id"], r["record_id"]) == key]
        entry = {"change_type": kind, "collection_id": key[0], "record_id": key[1]}
        if kind in ("insert", "set"):
            if kind == "insert" and at:
                raise Conflict("the record exists")
            fields, entry["changes"] = apply_field_changes([], rc.get("changes"))
            records = [r for i, r in enumerate(records) if i not in at]
            records.append({"collection_id": key[0], "record_id": key[1], "revision": revision,
                            "fields": fields})
        elif kind == "update":
            if not at:
                raise Conflict("no such record")
            r = records[at[0]]
            r["fields"], entry["changes"] = apply_field_changes(r["fields"], rc.get("changes"))
            r["revision"] = revision
        elif kind == "delete":
            if not at:
                raise Conflict("no such record")
            del records[at[0]]
        else:
            raise ValueError("unknown record change")
        applied.append(entry)
    return records, applied


def reaches(db: dict, base: int) -> bool:
    """Whether the kept deltas lead from `base` to the database's revision."""
    reached = base
    for d in db.get("deltas", []):
        if d.get("base_revision") == reached:
            reached = d.get("revision")
    return reached == db.get("revision", 0)


@route("datasync", "POST", pattern=DATABASE + "/deltas/?")
async def post_delta(ctx):
    """Applies the body's delta when "If-Match" names the database's
    revision: 201 with the new revision in "ETag". Another revision: 409
    (410 when the deltas from it are gone), "ETag" the current one."""
    database_id, db = find(ctx)
    if db is None:
        return not_found()
    revision = db.get("revision", 0)
    current = [("ETag", str(revision))]
    try:
        base = int(ctx.request.headers.get("If-Match", ""))
    except ValueError:
        return error(400, "FieldValidationError", "If-Match is required")
    if base != revision:
        if base < revision and not reaches(db, base):
            reply = error(410, "GoneError", "The revision is gone")
        else:
            reply = error(409, "ConflictError", "The revision is not the database's")
        reply.headers += current
        return reply
    try:
        delta = json.loads(ctx.body)
        if not isinstance(delta, dict):
            raise ValueError("a delta is an object")
        records, applied = apply_changes(db, delta.get("changes"), revision + 1)
    except Conflict as e:
        reply = error(409, "ConflictError", str(e))
        reply.headers += current
        return reply
    except (ValueError, TypeError, AttributeError):
        return error(400, "FieldValidationError", "Bad delta")
    db["records"] = records
    db["revision"] = revision + 1
    db.setdefault("deltas", []).append(
        {"base_revision": revision, "revision": revision + 1, "changes": applied,
         "delta_id": delta.get("delta_id", "")})
    reply = Reply.json({"revision": revision + 1}, 201)
    reply.headers.append(("ETag", str(revision + 1)))
    return reply
