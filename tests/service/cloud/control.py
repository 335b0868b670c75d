"""What tests steer and read: scripted replies, the record of every request
received, the connections seen; and the control endpoint that serves them
(plain HTTP on a port of its own, see README.md)."""

import asyncio
import base64
import hashlib
import hmac
import itertools
import json
from typing import Dict, List, Optional

from aiohttp import web

REPLY_KEYS = {
    "pass", "status", "reason", "headers", "body", "body_base64", "delay_ms", "drip",
    "cut_after", "silence", "drop", "chunked", "close", "endless",
    # Faults of the storage's WebDAV disk (see README.md).
    "before_body", "cut_body_after", "gzip",
    # A body that goes on and on (bounded, see README.md).
    "endless",
}
SCRIPT_KEYS = {"method", "path", "target", "query", "origin", "reply", "replies", "repeat"}


class ScriptError(ValueError):
    pass


def _check_reply(r) -> dict:
    if not isinstance(r, dict):
        raise ScriptError("a reply is a JSON object")
    unknown = set(r) - REPLY_KEYS
    if unknown:
        raise ScriptError("unknown reply keys: " + ", ".join(sorted(unknown)))
    if "body" in r and "body_base64" in r:
        raise ScriptError("a reply has body or body_base64, not both")
    drip = r.get("drip")
    if drip is not None and (not isinstance(drip, dict) or int(drip.get("bytes", 0)) <= 0):
        raise ScriptError("drip needs a positive 'bytes' count")
    endless = r.get("endless")
    if endless is not None and endless is not True:
        if not isinstance(endless, dict) or not base64.b64decode(endless.get("piece_base64", "")):
            raise ScriptError("endless needs a non-empty 'piece_base64'")
        if int(endless.get("limit", 1)) <= 0:
            raise ScriptError("endless needs a positive 'limit'")
    if "headers" in r:
        r = dict(r, headers=normalise_headers(r["headers"]))
    return r


def normalise_headers(h) -> List[List[str]]:
    """Headers as [name, value] pairs, from a list of pairs or an object."""
    if isinstance(h, dict):
        return [[str(k), str(v)] for k, v in h.items()]
    if isinstance(h, list) and all(isinstance(p, list) and len(p) == 2 for p in h):
        return [[str(k), str(v)] for k, v in h]
    raise ScriptError("headers are an object or a list of [name, value] pairs")


def reply_body(r: dict) -> bytes:
    if "body_base64" in r:
        return base64.b64decode(r["body_base64"])
    return str(r.get("body", "")).encode()


class Script:
    """Replies for the requests that match, consumed in order."""

    def __init__(self, sid: int, desc: dict):
        if not isinstance(desc, dict):
            raise ScriptError("a script is a JSON object")
        unknown = set(desc) - SCRIPT_KEYS
        if unknown:
            raise ScriptError("unknown script keys: " + ", ".join(sorted(unknown)))
        replies = desc.get("replies")
        if replies is None:
            replies = [desc["reply"]] if "reply" in desc else []
        if not isinstance(replies, list) or not replies:
            raise ScriptError("a script needs 'reply' or a non-empty 'replies' array")
        self.id = sid
        self.method = str(desc.get("method", "*")).upper()
        self.path: Optional[str] = desc.get("path")
        self.target: Optional[str] = desc.get("target")
        self.query: Optional[str] = desc.get("query")
        self.origin: Optional[str] = desc.get("origin")
        self.repeat = bool(desc.get("repeat", False))
        self.replies = [_check_reply(r) for r in replies]
        self.used = 0

    def matches(self, origin: str, method: str, path: str, target: str, query: str) -> bool:
        return ((self.method == "*" or self.method == method)
                and (self.origin is None or self.origin == origin)
                and (self.path is None or self.path == path)
                and (self.target is None or self.target == target)
                and (self.query is None or self.query == query))

    def describe(self) -> dict:
        d = {"id": self.id, "method": self.method, "repeat": self.repeat, "used": self.used,
             "replies": self.replies}
        for k in ("path", "target", "query", "origin"):
            if getattr(self, k) is not None:
                d[k] = getattr(self, k)
        return d


class Connection:
    def __init__(self, cid: int, origin: str, peer):
        self.id = cid
        self.origin = origin
        self.peer_port = peer[1] if peer else 0
        self.requests = 0
        self.open = True

    def describe(self) -> dict:
        return {"id": self.id, "origin": self.origin, "peer_port": self.peer_port,
                "requests": self.requests, "open": self.open}


class Control:
    """Scripts, the request record and the connection table, with one
    condition that wakes the control endpoint's waiters on every change."""

    RECORDED_BODY_LIMIT = 1024 * 1024

    def __init__(self, recorded_body_limit: int = RECORDED_BODY_LIMIT):
        # Bodies up to this length are kept in the record as they came.
        self.recorded_body_limit = recorded_body_limit
        self.scripts: List[Script] = []
        self.record: List[dict] = []
        self.connections: Dict[int, Connection] = {}
        self._script_ids = itertools.count(1)
        self._connection_ids = itertools.count(1)
        self._seq = itertools.count(1)
        self.changed = asyncio.Condition()
        self._pending = set()
        # What the service areas keep for the control endpoint: their state
        # by name, and what a reset drops of it.
        self.areas: Dict[str, object] = {}
        self.on_reset: List = []

    async def _notify(self) -> None:
        async with self.changed:
            self.changed.notify_all()

    def _notify_soon(self) -> None:
        # Called from the transport's callbacks, which cannot await.
        task = asyncio.get_running_loop().create_task(self._notify())
        self._pending.add(task)
        task.add_done_callback(self._pending.discard)

    def add_script(self, desc: dict) -> int:
        s = Script(next(self._script_ids), desc)
        self.scripts.append(s)
        return s.id

    def take_reply(self, origin: str, method: str, path: str, target: str,
                   query: str) -> Optional[dict]:
        """The next scripted reply for a request, consuming it."""
        for s in self.scripts:
            if not s.matches(origin, method, path, target, query):
                continue
            s.used += 1
            reply = s.replies[0]
            if len(s.replies) > 1 or not s.repeat:
                s.replies.pop(0)
            if not s.replies:
                self.scripts.remove(s)
            return reply
        return None

    def open_connection(self, origin: str, peer) -> Connection:
        c = Connection(next(self._connection_ids), origin, peer)
        self.connections[c.id] = c
        self._notify_soon()
        return c

    def close_connection(self, c: Connection) -> None:
        c.open = False
        self._notify_soon()

    async def add_entry(self, entry: dict, body) -> dict:
        """Records a request; `body` is bytes or a `body.RequestBody`."""
        if isinstance(body, (bytes, bytearray)):
            length, sha256 = len(body), hashlib.sha256(body).hexdigest()
        else:
            length, sha256 = body.length, body.sha256
        entry["seq"] = next(self._seq)
        entry["body_length"] = length
        entry["body_sha256"] = sha256
        if length <= self.recorded_body_limit:
            data = bytes(body) if isinstance(body, (bytes, bytearray)) else body.read()
            try:
                entry["body"] = data.decode("utf-8")
            except UnicodeDecodeError:
                entry["body_base64"] = base64.b64encode(data).decode()
        entry["status"] = None
        self.record.append(entry)
        await self._notify()
        return entry

    async def wait_for(self, predicate, timeout_ms: int) -> bool:
        async with self.changed:
            try:
                await asyncio.wait_for(self.changed.wait_for(predicate), timeout_ms / 1000)
                return True
            except asyncio.TimeoutError:
                return predicate()

    def reset(self) -> None:
        self.scripts.clear()
        self.record.clear()
        for cid in [c.id for c in self.connections.values() if not c.open]:
            del self.connections[cid]
        for drop in self.on_reset:
            drop()


# Functions (app, control) that add the control routes of a service area.
CONTROL_ROUTES: List = []


def make_control_app(control: Control, token: Optional[str]) -> web.Application:
    @web.middleware
    async def check_token(request, handler):
        if token and not hmac.compare_digest(request.headers.get("X-Control-Token", ""), token):
            return web.json_response({"error": "control token missing or wrong"}, status=403)
        try:
            return await handler(request)
        except (ScriptError, KeyError, TypeError, ValueError) as e:
            return web.json_response({"error": str(e)}, status=400)

    async def post_scripts(request):
        try:
            desc = json.loads(await request.read())
        except ValueError as e:
            raise ScriptError("not JSON: " + str(e))
        specs = desc if isinstance(desc, list) else [desc]
        # Check them all before adding any, so that a bad one adds nothing.
        for s in specs:
            Script(0, s)
        return web.json_response({"ids": [control.add_script(s) for s in specs]})

    async def get_scripts(request):
        return web.json_response({"scripts": [s.describe() for s in control.scripts]})

    async def delete_scripts(request):
        control.scripts.clear()
        return web.json_response({})

    async def get_requests(request):
        wait = int(request.query.get("wait", "0"))
        timeout_ms = int(request.query.get("timeout_ms", "10000"))
        if wait:
            await control.wait_for(lambda: len(control.record) >= wait, timeout_ms)
        entries = list(control.record)
        if request.query.get("clear") == "1":
            control.record.clear()
        return web.json_response({"requests": entries})

    async def delete_requests(request):
        control.record.clear()
        return web.json_response({})

    async def get_connections(request):
        closed = request.query.get("wait_closed")
        timeout_ms = int(request.query.get("timeout_ms", "10000"))
        if closed:
            cid = int(closed)
            await control.wait_for(
                lambda: cid in control.connections and not control.connections[cid].open,
                timeout_ms)
        return web.json_response(
            {"connections": [c.describe() for c in control.connections.values()]})

    async def post_reset(request):
        control.reset()
        return web.json_response({})

    # A script may carry a large body (a benchmark's full index of a million records).
    app = web.Application(middlewares=[check_token], client_max_size=1024 ** 3)
    app.router.add_post("/scripts", post_scripts)
    app.router.add_get("/scripts", get_scripts)
    app.router.add_delete("/scripts", delete_scripts)
    app.router.add_get("/requests", get_requests)
    app.router.add_delete("/requests", delete_requests)
    app.router.add_get("/connections", get_connections)
    app.router.add_post("/reset", post_reset)
    for add in CONTROL_ROUTES:
        add(app, control)
    return app
