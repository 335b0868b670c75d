"""The listeners: one HTTPS (or plain HTTP) server per origin and the control
endpoint; every request is recorded, answered from a script when one matches,
otherwise by the route that serves its path, and sent with the script's
faults."""

import asyncio
import base64
import gzip
import json
import logging
import socket
import ssl
import zlib
from typing import Dict, List, Optional, Tuple

from aiohttp import web
from aiohttp.web_request import BaseRequest

from . import control as control_mod
from . import disk_index
from .accounts import Accounts, device_approve, device_grants
from .body import PIECE, RequestBody
from .routes import PUBLIC, STORAGE, Context, Reply, registry

log = logging.getLogger("cloud.server")

# Largest request body read into memory.
MAX_BODY = 1024 ** 3

# The areas an origin serves when the configuration names none.
DEFAULT_AREAS = {
    "storage": ["disk", "pins"],
    "rest": ["rest", "datasync"],
    "probe": ["probe"],
    "push": ["push"],
    "oauth": ["oauth"],
    "click": ["click"],
    "dist": ["distrib"],
}

# Areas served only by origins that name them: the probe answers every path.
EXPLICIT_AREAS = {"probe"}


class Origin:
    def __init__(self, config: dict, default_cert: Optional[str], default_key: Optional[str]):
        self.name: str = config["name"]
        self.scheme: str = config.get("scheme", "https")
        if self.scheme not in ("https", "http"):
            raise ValueError(f"origin {self.name}: scheme is https or http")
        self.areas: List[str] = config.get("areas") or DEFAULT_AREAS.get(
            self.name, [a for a in registry.areas() if a not in EXPLICIT_AREAS])
        self.cert = config.get("cert", default_cert)
        self.key = config.get("key", default_key)
        self.wanted_port = int(config.get("port", 0))
        self.port = 0

    def tls_context(self) -> Optional[ssl.SSLContext]:
        if self.scheme != "https":
            return None
        if not self.cert or not self.key:
            raise ValueError(f"origin {self.name}: https needs a certificate and a key")
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(self.cert, self.key)
        ctx.sni_callback = remember_server_name
        return ctx

    def url(self) -> str:
        return f"{self.scheme}://127.0.0.1:{self.port}"


def remember_server_name(ssl_object, server_name, context):
    """Keeps the name the client sent (SNI) with its TLS connection."""
    ssl_object.velbox_server_name = server_name
    return None


def server_name_of(request: BaseRequest) -> Optional[str]:
    """The SNI name of the request's TLS connection; None without one."""
    if request.transport is None:
        return None
    ssl_object = request.transport.get_extra_info("ssl_object")
    return getattr(ssl_object, "velbox_server_name", None) if ssl_object else None


class Service:
    """Everything the handlers may read: configuration, accounts, origins."""

    def __init__(self, config: dict, cert: Optional[str], key: Optional[str]):
        self.config = config
        self.accounts = Accounts(config.get("accounts", []))
        self.pins = config.get("pins", {"pins-sha256": [], "blacklist": []})
        self.origins = [Origin(o, cert, key) for o in config.get("origins", [])]
        if not self.origins:
            raise ValueError("the configuration names no origin")
        names = [o.name for o in self.origins]
        if len(set(names)) != len(names):
            raise ValueError("origin names must differ")
        self.control = control_mod.Control(
            int(config.get("record_body_limit", control_mod.Control.RECORDED_BODY_LIMIT)))


class TrackingServer(web.Server):
    """aiohttp's low-level server that numbers its connections."""

    def __init__(self, service: Service, origin: Origin):
        self.service = service
        self.origin = origin
        self.by_handler: Dict[object, control_mod.Connection] = {}
        # Request bodies reach the endpoints with their content coding, as sent.
        super().__init__(self.handle, request_factory=self.make_request, auto_decompress=False)

    def make_request(self, message, payload, protocol, writer, task):
        return BaseRequest(message, payload, protocol, writer, task, self._loop,
                           client_max_size=MAX_BODY)

    def connection_made(self, handler, transport) -> None:
        super().connection_made(handler, transport)
        self.by_handler[handler] = self.service.control.open_connection(
            self.origin.name, transport.get_extra_info("peername"))

    def connection_lost(self, handler, exc=None) -> None:
        super().connection_lost(handler, exc)
        c = self.by_handler.pop(handler, None)
        if c:
            self.service.control.close_connection(c)

    async def handle(self, request: BaseRequest) -> web.StreamResponse:
        ctl = self.service.control
        conn = self.by_handler.get(request.protocol)
        if conn:
            conn.requests += 1
        target = request.raw_path
        raw_query = target.split("?", 1)[1] if "?" in target else ""
        scripted = ctl.take_reply(self.origin.name, request.method, request.path, target,
                                  raw_query)
        faults = scripted or {}
        answers = scripted is not None and not scripted.get("pass")
        resolved = self.resolve(request)

        early = None
        if request.headers.get("Expect", "").lower() == "100-continue":
            # A final status instead of "100 Continue": the script's, or the
            # endpoint's own check of the head (an upload it can refuse or
            # complete from content it already holds).
            if answers and scripted.get("before_body"):
                early = scripted_reply(scripted)
            elif not answers and isinstance(resolved, tuple) and resolved[0].before_body:
                early = await resolved[0].before_body(resolved[1])
            if early is None:
                await request.writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        if early is None:
            body, complete = await read_body(request, faults.get("cut_body_after"))
        else:
            body, complete = RequestBody(), True
        try:
            return await self.answer(request, conn, target, raw_query, scripted, faults,
                                     answers, resolved, early, body, complete)
        finally:
            body.close()

    async def answer(self, request, conn, target, raw_query, scripted, faults, answers,
                     resolved, early, body, complete) -> web.StreamResponse:
        ctl = self.service.control
        entry = await ctl.add_entry({
            "origin": self.origin.name,
            "port": self.origin.port,
            "connection": conn.id if conn else 0,
            "connection_request": conn.requests if conn else 0,
            "method": request.method,
            "target": target,
            "path": request.path,
            "query": raw_query,
            "version": f"{request.version.major}.{request.version.minor}",
            "sni": server_name_of(request),
            "headers": [[k.decode("latin-1"), v.decode("latin-1")]
                        for k, v in request.raw_headers],
        }, body)
        entry["scripted"] = scripted is not None
        entry["body_complete"] = complete

        if not complete:
            # The client is gone (or the script cut it off): the endpoint
            # may keep what arrived, nobody hears an answer.
            entry["status"] = None
            if not answers and isinstance(resolved, tuple):
                resolved[1].body = body
                resolved[1].body_complete = False
                await resolved[0].handler(resolved[1])
            if request.transport is not None:
                request.transport.close()
            return web.Response()

        if early is not None:
            reply = early
            # The body was never asked for: the connection cannot carry on.
            faults = dict(faults, close=True)
        elif answers:
            reply = scripted_reply(scripted)
        elif isinstance(resolved, tuple):
            resolved[1].body = body
            reply = await resolved[0].handler(resolved[1])
        else:
            reply = resolved
        reply.headers = reply.headers + [tuple(h) for h in faults.get("headers", [])]
        entry["status"] = None if faults.get("silence") or faults.get("drop") else reply.status
        if reply.takeover is not None:
            return await reply.takeover(request)
        resp = await send(request, reply, faults)
        if early is not None and request.transport is not None:
            # Ends the connection once the reply is out, instead of waiting
            # for a body that the client will not send.
            request.transport.close()
        return resp

    def resolve(self, request: BaseRequest):
        """The route and its context for a request, or the reply that refuses
        it (404 when no route serves it, the area's refusal for credentials)."""
        r, match = registry.find(self.origin.areas, request.method, request.path,
                                 set(request.query.keys()))
        if r is None:
            return Reply.text("Not found", 404)
        ctx = Context(request, self.origin, self.service, b"", match=match)
        if r.auth != PUBLIC:
            ctx.account = self.service.accounts.by_authorization(
                request.headers.get("Authorization"), allow_basic=(r.auth == STORAGE))
            if ctx.account is None:
                return registry.refusal(r.area)
        return r, ctx


def scripted_reply(scripted: dict) -> Reply:
    return Reply(int(scripted.get("status", 200)), control_mod.reply_body(scripted), [],
                 scripted.get("reason"))


async def read_body(request: BaseRequest, cut_after) -> Tuple[RequestBody, bool]:
    """The request body as it came (chunked framing removed, any content
    coding kept), and whether it came whole: a client that goes away, or a
    script's cut after n bytes, leaves it short. A large body goes to a
    temporary file as it arrives."""
    body = RequestBody()
    cut = None if cut_after is None else int(cut_after)
    try:
        while True:
            chunk = await request.content.readany()
            if not chunk:
                break
            if cut is not None and body.length + len(chunk) >= cut:
                body.add(chunk[:cut - body.length])
                return body, False
            if body.length + len(chunk) > MAX_BODY:
                body.add(chunk[:MAX_BODY - body.length])
                return body, False
            body.add(chunk)
    except Exception as e:  # a lost connection or a bad framing; aiohttp's have no common base
        log.info("request body ended early: %r", e)
        return body, False
    return body, True


async def send(request: BaseRequest, reply: Reply, faults: dict) -> web.StreamResponse:
    """Writes the reply with the scripted faults: a delay before the head,
    silence, a connection close, chunked framing, a drip of the body and a
    cut after some bytes. A body read from a file goes out piece by piece."""
    try:
        return await send_reply(request, reply, faults)
    finally:
        if reply.stream is not None:
            reply.stream.close()


# The faults that work on the body as a whole.
WHOLE_BODY_FAULTS = ("gzip", "drip", "cut_after", "endless")


async def send_endless(request: BaseRequest, resp: web.StreamResponse, body: bytes,
                       endless, gzipped: bool) -> web.StreamResponse:
    """The body, then its piece (true: the body itself) again and again until
    the client closes the connection or `limit` bytes (default 256 MiB) have
    gone out; the connection is then closed, since the body never ended."""
    if endless is True:
        endless = {"piece_base64": base64.b64encode(body).decode()}
    piece = base64.b64decode(endless["piece_base64"])
    run = piece * max(1, PIECE // len(piece))
    limit = int(endless.get("limit", 256 << 20))
    packer = zlib.compressobj(wbits=31) if gzipped else None
    await resp.prepare(request)
    sent, data = 0, body
    try:
        while sent < limit:
            out = packer.compress(data) if packer is not None else data
            if out:
                await resp.write(out)
            sent += len(data)
            data = run
    except (ConnectionError, RuntimeError):
        pass  # the client went away, as it should
    if request.transport is not None:
        request.transport.close()
    return resp


async def send_reply(request: BaseRequest, reply: Reply, faults: dict) -> web.StreamResponse:
    if faults.get("delay_ms"):
        await asyncio.sleep(int(faults["delay_ms"]) / 1000)
    if faults.get("silence"):
        # Never answer; the client's own time-out or close ends the exchange.
        await asyncio.Event().wait()
    if faults.get("drop"):
        # Close the connection without a byte of reply.
        if request.transport is not None:
            request.transport.close()
        await asyncio.Event().wait()
    resp = web.StreamResponse(status=reply.status, reason=reply.reason)
    close = bool(faults.get("close"))
    explicit_length = False
    for name, value in reply.headers:
        if name.lower() == "connection" and value.lower() == "close":
            close = True  # aiohttp writes the header itself when it closes
            continue
        if name.lower() == "content-length":
            explicit_length = True
        resp.headers.add(name, value)
    if close:
        resp.force_close()
    stream = reply.stream
    body = reply.body
    endless = faults.get("endless")
    if endless is not None:
        if stream is not None:
            body, stream = stream.read(), None
        gzipped = bool(faults.get("gzip")) and "gzip" in request.headers.get("Accept-Encoding", "")
        if gzipped:
            resp.headers["Content-Encoding"] = "gzip"
        if not explicit_length:
            resp.enable_chunked_encoding()
        return await send_endless(request, resp, body, endless, gzipped)
    if stream is not None and any(faults.get(k) is not None for k in WHOLE_BODY_FAULTS):
        body, stream = stream.read(), None
    if faults.get("gzip") and "gzip" in request.headers.get("Accept-Encoding", ""):
        body = gzip.compress(body)
        resp.headers["Content-Encoding"] = "gzip"
        if explicit_length:
            del resp.headers["Content-Length"]
            explicit_length = False
    if faults.get("chunked"):
        resp.enable_chunked_encoding()
    elif not explicit_length:
        resp.content_length = stream.length if stream is not None else len(body)
    await resp.prepare(request)

    cut = faults.get("cut_after")
    data = body if cut is None else body[:int(cut)]
    if request.method == "HEAD":
        # The head tells the length a GET would get; no body follows it, or
        # the client would read it as the start of the next reply.
        data, stream = b"", None
    drip = faults.get("drip")
    if stream is not None:
        for piece in stream.pieces():
            await resp.write(piece)
    elif drip:
        step = int(drip["bytes"])
        pause = int(drip.get("delay_ms", 0)) / 1000
        for i in range(0, len(data), step):
            if i:
                await asyncio.sleep(pause)
            await resp.write(data[i:i + step])
    else:
        view = memoryview(data)
        for i in range(0, len(view), PIECE):
            await resp.write(view[i:i + PIECE])
    if cut is not None:
        # The head promised more: the client sees the connection end early.
        request.transport.close()
        return resp
    await resp.write_eof()
    return resp


def bind(port: int) -> socket.socket:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(128)
    s.setblocking(False)
    return s


async def serve(service: Service, control_port: int, ready):
    """Starts every listener and reports the ports through `ready`; returns
    what `stop` takes."""
    loop = asyncio.get_running_loop()
    servers = []
    for origin in service.origins:
        sock = bind(origin.wanted_port)
        origin.port = sock.getsockname()[1]
        handler = TrackingServer(service, origin)
        servers.append((await loop.create_server(handler, sock=sock, ssl=origin.tls_context()),
                        handler))

    runner = web.AppRunner(make_control(service), handle_signals=False, access_log=None)
    await runner.setup()
    csock = bind(control_port)
    site = web.SockSite(runner, csock)
    await site.start()

    ready({
        "control": {"port": csock.getsockname()[1],
                    "url": f"http://127.0.0.1:{csock.getsockname()[1]}"},
        "origins": {o.name: {"port": o.port, "url": o.url(), "areas": o.areas}
                    for o in service.origins},
    })
    return servers, runner


async def stop(servers, runner) -> None:
    for listener, handler in servers:
        listener.close()
        await handler.shutdown(0.05)
    await runner.cleanup()


def make_control(service: Service) -> web.Application:
    app = control_mod.make_control_app(service.control, service.config.get("control_token"))

    # The user's approval of a device-code login without a browser: the user
    # code given, or every pending one, for the account at "account" (0).
    async def post_device_approve(request):
        raw = await request.read()
        desc = json.loads(raw) if raw else {}
        account = service.accounts.all[int(desc.get("account", 0))]
        codes = [desc["user_code"]] if desc.get("user_code") else [
            g.user_code for g in device_grants(service).values() if g.account is None]
        approved = 0
        for code in codes:
            if device_approve(service, account, code).status == 200:
                approved += 1
        return web.json_response({"approved": approved})

    app.router.add_post("/device/approve", post_device_approve)

    # The index versions issued to the account at "account" (0) go back, as
    # when the service restarts.
    async def post_index_forget(request):
        raw = await request.read()
        desc = json.loads(raw) if raw else {}
        disk_index.forget_versions(service.accounts.all[int(desc.get("account", 0))])
        return web.json_response({})

    app.router.add_post("/index/forget", post_index_forget)
    return app
