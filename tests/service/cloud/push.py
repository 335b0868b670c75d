"""The push service: the subscription websocket "GET /v1/subscribe", its
token in the "oauth_token" query parameter.

Each subscription is a session. It first plays its greeting (the next one
that the control endpoint queued, else one ping), then the actions that a
test posts to it, and records every message the client sends. Like the real
service it keeps pinging at the interval of its greeting's last ping, and
it tells every open session of an account about each change on that
account's disk (made through the service or behind its back) with a
"disk-json" "diff" notification, unless the account's configuration says
"push_changes": false. An action is one JSON object:

    {"ping": 60}                           the ping envelope with its interval
    {"ping": null}                         a ping envelope without one
    {"service": "disk-json", "message": {...} or "text"}
                                           a notification envelope; an object
                                           message is sent as its JSON text
    {"frame": "text"}                      a text frame as given
    {"binary": "text"}                     the same bytes as a binary frame
    {"close": 4001, "reason": "..."}       a close frame with that code
    {"drop": true}                         the TCP connection ends, no close frame
    {"delay_ms": 50}                       a pause

Control endpoint (see ../README.md): POST /push/greetings, POST /push/actions,
GET /push/sessions."""

import asyncio
import itertools
import json
import logging
from typing import Dict, List, Optional

from aiohttp import WSMsgType, web

from .control import CONTROL_ROUTES, ScriptError
from .disk_changes import DiskWatcher
from .routes import PUBLIC, Reply, route
from .server import server_name_of

ACTION_KEYS = {"ping", "service", "message", "operation", "frame", "binary", "close", "reason",
               "drop", "delay_ms"}
DEFAULT_GREETING = [{"ping": 60}]

log = logging.getLogger("cloud.push")


def check_actions(actions) -> List[dict]:
    if not isinstance(actions, list) or not all(isinstance(a, dict) for a in actions):
        raise ScriptError("actions are an array of objects")
    for a in actions:
        unknown = set(a) - ACTION_KEYS
        if unknown:
            raise ScriptError("unknown action keys: " + ", ".join(sorted(unknown)))
        if "service" in a and "message" not in a:
            raise ScriptError("a notification needs 'message'")
    return actions


def envelope(action: dict) -> str:
    if "ping" in action:
        frame = {"operation": "ping"}
        if action["ping"] is not None:
            frame["server-interval-sec"] = action["ping"]
        return json.dumps(frame)
    message = action["message"]
    if not isinstance(message, str):
        message = json.dumps(message)
    return json.dumps({"operation": action.get("operation", "notification"),
                       "service": action["service"], "message": message})


def ping_interval(actions: List[dict]) -> Optional[int]:
    """The interval of the last ping among the actions, or None."""
    interval = None
    for a in actions:
        if "ping" in a:
            interval = a["ping"]
    return int(interval) if interval else None


def diff_notification(revision: int, login: str, changes) -> dict:
    message = {"root": {"tag": "diff",
                        "parameters": {"new": revision, "old": revision - 1,
                                       "committer_username": login}},
               "values": [{"tag": "op",
                           "parameters": {"type": kind, "key": key, "fid": fid,
                                          "resource_type": resource}}
                          for kind, key, fid, resource in changes]}
    return {"service": "disk-json", "message": message}


class Session:
    def __init__(self, sid: int, hub: "Hub", request, ws, account, sni: Optional[str]):
        self.id = sid
        self.hub = hub
        self.request = request
        self.ws = ws
        self.account = account
        self.login = account.login
        self.query = dict(request.query)
        self.sni = sni
        self.open = True
        self.sent = 0
        self.received: List[str] = []
        self.close_code: Optional[int] = None
        self.dropped = False
        self.client_close_code: Optional[int] = None
        # Set while a scripted close waits for the client's answer.
        self.closing: Optional[asyncio.Future] = None
        self.lock = asyncio.Lock()

    def describe(self) -> dict:
        return {"id": self.id, "login": self.login, "query": self.query, "sni": self.sni,
                "open": self.open, "sent": self.sent, "received": self.received,
                "close_code": self.close_code, "dropped": self.dropped,
                "client_close_code": self.client_close_code}

    async def play(self, actions: List[dict]) -> None:
        """Runs the actions in order; one list at a time per session. A
        connection that ends meanwhile ends the list."""
        async with self.lock:
            try:
                await self._play(actions)
            except (ConnectionError, RuntimeError) as e:
                log.info("push session %d ended while playing: %r", self.id, e)

    async def _play(self, actions: List[dict]) -> None:
        for a in actions:
            if not self.open:
                return
            if "delay_ms" in a:
                await asyncio.sleep(int(a["delay_ms"]) / 1000)
            elif a.get("drop"):
                self.dropped = True
                if self.request.transport is not None:
                    self.request.transport.abort()
                return
            elif "close" in a:
                self.close_code = int(a["close"])
                self.closing = asyncio.get_running_loop().create_future()
                try:
                    await self.ws.close(code=self.close_code,
                                        message=str(a.get("reason", "")).encode())
                finally:
                    self.closing.set_result(None)
                return
            elif "binary" in a:
                await self.ws.send_bytes(str(a["binary"]).encode())
                self.sent += 1
            elif "frame" in a:
                await self.ws.send_str(str(a["frame"]))
                self.sent += 1
            else:
                await self.ws.send_str(envelope(a))
                self.sent += 1


class Hub:
    """The sessions and the greetings waiting for the next ones."""

    def __init__(self, control):
        self.control = control
        self.sessions: List[Session] = []
        self.greetings: List[List[dict]] = []
        self.repeat = False
        self._ids = itertools.count(1)
        self._watchers: Dict[str, DiskWatcher] = {}
        self._revisions = itertools.count(1)

    def watch(self, account) -> None:
        """Starts following the account's disk, once."""
        if account.token in self._watchers or not account.config.get("push_changes", True):
            return
        self._watchers[account.token] = DiskWatcher(
            account.folder, lambda changes: self._announce(account, changes))

    def _announce(self, account, changes) -> None:
        action = diff_notification(next(self._revisions), account.login, changes)
        for s in self.sessions:
            if s.open and s.account is account:
                asyncio.get_running_loop().create_task(s.play([action]))

    def next_greeting(self) -> List[dict]:
        if not self.greetings:
            return DEFAULT_GREETING
        g = self.greetings[0]
        if len(self.greetings) > 1 or not self.repeat:
            self.greetings.pop(0)
        return g

    def newest_open(self) -> Optional[Session]:
        for s in reversed(self.sessions):
            if s.open:
                return s
        return None

    def reset(self) -> None:
        self.greetings.clear()
        self.repeat = False
        self.sessions = [s for s in self.sessions if s.open]


def hub_of(control) -> Hub:
    hub = control.areas.get("push")
    if hub is None:
        hub = control.areas["push"] = Hub(control)
        control.on_reset.append(hub.reset)
    return hub


@route("push", "GET", "/v1/subscribe", auth=PUBLIC)
async def subscribe(ctx):
    token = ctx.query.get("oauth_token", "")
    account = ctx.service.accounts.by_authorization("OAuth " + token, allow_basic=False)
    if not token or account is None:
        return Reply.text("Unauthorized", 401)
    if ctx.request.headers.get("Upgrade", "").lower() != "websocket":
        return Reply.text("Upgrade Required", 426)
    hub = hub_of(ctx.service.control)

    async def run(request):
        ws = web.WebSocketResponse(autoping=True)
        await ws.prepare(request)
        session = Session(next(hub._ids), hub, request, ws, account, server_name_of(request))
        hub.sessions.append(session)
        hub.watch(account)
        await hub.control._notify()
        actions = hub.next_greeting()

        async def greet_and_ping():
            await session.play(actions)
            interval = ping_interval(actions)
            while interval and session.open:
                await asyncio.sleep(interval)
                await session.play([{"ping": interval}])
        greeting = asyncio.get_running_loop().create_task(greet_and_ping())
        try:
            async for msg in ws:
                if msg.type == WSMsgType.TEXT:
                    session.received.append(msg.data)
                elif msg.type == WSMsgType.BINARY:
                    session.received.append(msg.data.decode("utf-8", "replace"))
            if session.closing is not None:
                # The close started elsewhere: returning now would let the
                # server's own close (code 1000) go first.
                await session.closing
        finally:
            session.open = False
            session.client_close_code = ws.close_code if session.close_code is None else None
            greeting.cancel()
            await hub.control._notify()
        return ws

    return Reply(status=101, takeover=run)


def add_control_routes(app: web.Application, control) -> None:
    async def post_greetings(request):
        desc = json.loads(await request.read())
        greetings = desc.get("greetings")
        if not isinstance(greetings, list):
            raise ScriptError("'greetings' is an array of action arrays")
        hub = hub_of(control)
        hub.greetings = [check_actions(g) for g in greetings]
        hub.repeat = bool(desc.get("repeat", False))
        return web.json_response({})

    async def post_actions(request):
        desc = json.loads(await request.read())
        actions = check_actions(desc.get("actions"))
        timeout_ms = int(desc.get("timeout_ms", 10000))
        wanted = desc.get("session")
        hub = hub_of(control)

        def target():
            if wanted is None:
                return hub.newest_open()
            return next((s for s in hub.sessions if s.id == int(wanted) and s.open), None)
        await control.wait_for(lambda: target() is not None, timeout_ms)
        session = target()
        if session is None:
            return web.json_response({"error": "no open push session"}, status=409)
        await session.play(actions)
        return web.json_response({"session": session.id})

    async def get_sessions(request):
        hub = hub_of(control)
        timeout_ms = int(request.query.get("timeout_ms", "10000"))
        if "wait" in request.query:
            n = int(request.query["wait"])
            await control.wait_for(lambda: len(hub.sessions) >= n, timeout_ms)
        if "wait_closed" in request.query:
            sid = int(request.query["wait_closed"])
            await control.wait_for(
                lambda: any(s.id == sid and not s.open for s in hub.sessions), timeout_ms)
        return web.json_response({"sessions": [s.describe() for s in hub.sessions]})

    app.router.add_post("/push/greetings", post_greetings)
    app.router.add_post("/push/actions", post_actions)
    app.router.add_get("/push/sessions", get_sessions)


CONTROL_ROUTES.append(add_control_routes)
