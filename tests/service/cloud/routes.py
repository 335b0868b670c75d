"""The route registry: every endpoint of the service, found by area, method,
path and the first query key.

An area module registers its handlers with the `route` decorator:

    @route("rest", "GET", "/v1/disk")
    async def disk_info(ctx):
        return Reply.json({...})

A handler receives a `Context` and returns a `Reply`. The dispatcher checks
the credentials that the route asks for before calling it, so a handler with
`auth` set always gets `ctx.account`.
"""

import json
import re
from dataclasses import dataclass, field
from typing import Awaitable, Callable, Dict, List, Optional, Tuple

# What a route accepts as credentials.
PUBLIC = "public"    # nothing is checked
OAUTH = "oauth"      # "Authorization: OAuth <token>"
STORAGE = "storage"  # OAuth, or "Authorization: Basic" with login and password


@dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    headers: List[Tuple[str, str]] = field(default_factory=list)
    reason: Optional[str] = None
    # Takes the connection over instead of a reply (a websocket): called with
    # the request, it returns the response it prepared.
    takeover: Optional[Callable[[object], Awaitable[object]]] = None
    # A body read from a file as it is sent (`body.FileBody`), in place of `body`.
    stream: Optional[object] = None

    @staticmethod
    def json(value, status: int = 200) -> "Reply":
        return Reply(status, json.dumps(value).encode(),
                     [("Content-Type", "application/json; charset=utf-8")])

    @staticmethod
    def text(value: str, status: int = 200) -> "Reply":
        return Reply(status, value.encode(), [("Content-Type", "text/plain; charset=utf-8")])

    @staticmethod
    def xml(value: str, status: int = 207) -> "Reply":
        reason = "Multi-Status" if status == 207 else None
        return Reply(status, value.encode(),
                     [("Content-Type", "application/xml; charset=utf-8")], reason)


@dataclass
class Context:
    """One request as a handler sees it."""
    request: object            # aiohttp BaseRequest
    origin: object             # server.Origin that received it
    service: object            # server.Service: accounts, pins, configuration
    # The request body: bytes, or a `body.RequestBody`; `body` reads it whole on
    # demand, `body_pieces` piece by piece.
    spool: object
    account: Optional[object] = None
    match: Optional[re.Match] = None
    # False when the connection ended (or a script cut it) inside the body:
    # `body` then holds what arrived and no reply reaches the client.
    body_complete: bool = True
    _body: Optional[bytes] = field(default=None, repr=False)

    @property
    def body(self) -> bytes:
        if self._body is None:
            self._body = self.spool if isinstance(self.spool, bytes) else self.spool.read()
        return self._body

    @body.setter
    def body(self, value) -> None:
        self.spool = value
        self._body = None

    def body_pieces(self):
        """The request body in pieces, without holding it whole."""
        if isinstance(self.spool, bytes):
            return iter([self.spool] if self.spool else [])
        return self.spool.pieces()

    @property
    def query(self):
        return self.request.query

    def base_url(self) -> str:
        """Scheme and authority as the client addressed this origin."""
        host = self.request.headers.get("Host") or f"127.0.0.1:{self.origin.port}"
        return f"{self.origin.scheme}://{host}"


Handler = Callable[[Context], Awaitable[Reply]]


@dataclass
class Route:
    area: str
    method: str
    handler: Handler
    path: Optional[str] = None
    pattern: Optional[re.Pattern] = None
    query: Optional[str] = None
    auth: str = OAUTH
    # Answers a request with "Expect: 100-continue" before its body, or
    # returns None to let the body come.
    before_body: Optional[Handler] = None

    def matches(self, method: str, path: str, query_keys):
        if self.method != "*" and self.method != method:
            return None
        if self.query is not None and self.query not in query_keys:
            return None
        if self.path is not None:
            return path == self.path or None
        return self.pattern.fullmatch(path)


def unauthorized(area: str) -> Reply:
    return Reply.text("Unauthorized", 401)


class Registry:
    def __init__(self):
        self._routes: List[Route] = []
        self._refusals: Dict[str, Callable[[str], Reply]] = {}

    def add(self, r: Route) -> None:
        self._routes.append(r)

    def set_refusal(self, area: str, make: Callable[[str], Reply]) -> None:
        """How an area answers a request without valid credentials."""
        self._refusals[area] = make

    def refusal(self, area: str) -> Reply:
        return self._refusals.get(area, unauthorized)(area)

    def areas(self) -> List[str]:
        return sorted({r.area for r in self._routes})

    def find(self, areas, method: str, path: str, query_keys):
        """The first route of the given areas that matches, with its match."""
        for r in self._routes:
            if r.area not in areas:
                continue
            m = r.matches(method, path, query_keys)
            if m:
                return r, (m if isinstance(m, re.Match) else None)
        return None, None


registry = Registry()


def route(area: str, method: str, path: Optional[str] = None, *, pattern: Optional[str] = None,
          query: Optional[str] = None, auth: str = OAUTH, before_body: Optional[Handler] = None):
    """Registers the decorated handler. `path` matches the decoded path
    exactly, `pattern` as a whole regular expression (its groups land in
    `ctx.match`); `query` names a query parameter that must be present, so
    that "/?userinfo" and "/?install&desktop=1" are two routes (parameters
    may come in any order: the HTTP client sorts them by name).
    `before_body` may answer a head with "Expect: 100-continue" before its
    body is read (it returns None to let the body come)."""
    if (path is None) == (pattern is None):
        raise ValueError("a route has either a path or a pattern")

    def register(handler: Handler) -> Handler:
        registry.add(Route(area, method, handler, path,
                           re.compile(pattern) if pattern else None, query, auth,
                           before_body))
        return handler
    return register
