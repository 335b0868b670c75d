"""The client distributions: PROPFIND "/dist/<name>" names the version and
entity tag of a published distribution, GET "/dist/<name>" serves it with
byte ranges. No credentials. A distribution is the file "dist/<name>" of the
first account's disk; its version is the text of "dist/<name>.version" and
its entity tag its md5, quoted.

The query picks the reply's form, so that a test names it in the URL:
- PROPFIND `form`: "plain" (default: prefixes "d:" and "v:"), "mixed" (other
  prefixes and letter cases: "D:GetETag", "ns1:VERSION"), "default_ns" (no
  prefixes), "versions" (an element "versions" in place of "version"),
  "no_etag", "not_ok" (both in a 404 propstat), "two" (two responses in
  reverse href order, each with both), "two_partial" (the first in href
  order with the version alone), "bad_xml".
- GET `fault`: "ignore_range" (200 whole despite "Range"), "wrong_range" (206
  from byte 0 whatever was asked), "encoded_range" (206 marked gzip),
  "other_size" (416 naming a size other than the file's).
- GET `redirect` (301, 302, 303 or 307) with `hops` (default 1): that many
  redirects to the same address with one hop less, on this origin unless `to`
  gives the last target; `to` alone: one redirect there. The "Location" is
  absolute, or the bare path with `relative=1`.
Statuses such as 401, 403, silence, gzip and stalls come from scripts."""

import os
from urllib.parse import urlencode

from .file_hashes import content_hashes
from .routes import PUBLIC, Reply, route
from .webdav import serve_file

DIST = r"/dist/([^/]+)"
VERSION_NS = "urn:orvenna:disk:dist"


def local_of(ctx, name: str):
    if name in (".", "..") or "\0" in name:
        return None
    return os.path.join(ctx.service.accounts.all[0].folder, "dist", name)


def read_version(local: str) -> str:
    try:
        with open(local + ".version", encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


def response(href: str, props: str, status: str = "HTTP/1.1 200 OK") -> str:
    return (f"<d:response><d:href>{href}</d:href><d:propstat><d:prop>{props}</d:prop>"
            f"<d:status>{status}</d:status></d:propstat></d:response>")


def multistatus(body: str) -> Reply:
    return Reply.xml('<?xml version="1.0" encoding="utf-8"?>'
                     f'<d:multistatus xmlns:d="DAV:" xmlns:v="{VERSION_NS}">{body}'
                     "</d:multistatus>")


def both(version: str, etag: str) -> str:
    return f"<d:getetag>{etag}</d:getetag><v:version>{version}</v:version>"


@route("distrib", "PROPFIND", pattern=DIST, auth=PUBLIC)
async def propfind(ctx):
    name = ctx.match.group(1)
    local = local_of(ctx, name)
    if local is None or not os.path.isfile(local):
        return Reply.text("Not found", 404)
    href = f"/dist/{name}"
    version = read_version(local)
    etag = '"' + content_hashes(local)[0] + '"'
    form = ctx.query.get("form", "plain")
    if form == "plain":
        return multistatus(response(href, both(version, etag)))
    if form == "mixed":
        return Reply.xml('<?xml version="1.0"?>'
                         f'<D:multistatus xmlns:D="DAV:" xmlns:ns1="{VERSION_NS}">'
                         f"<D:response><D:HREF>{href}</D:HREF><D:PropStat><D:Prop>"
                         f"<ns1:VERSION>{version}</ns1:VERSION><D:GetETag>{etag}</D:GetETag>"
                         "</D:Prop><D:Status>HTTP/1.1 200 OK</D:Status></D:PropStat>"
                         "</D:response></D:multistatus>")
    if form == "default_ns":
        return Reply.xml('<?xml version="1.0"?><multistatus xmlns="DAV:"><response>'
                         f"<href>{href}</href><propstat><prop><getetag>{etag}</getetag>"
                         f'<version xmlns="{VERSION_NS}">{version}</version></prop>'
                         "<status>HTTP/1.1 200 OK</status></propstat></response></multistatus>")
    if form == "versions":
        return multistatus(response(href, f"<d:getetag>{etag}</d:getetag>"
                                          f"<v:versions>{version}</v:versions>"))
    if form == "no_etag":
        return multistatus(response(href, f"<v:version>{version}</v:version>"))
    if form == "not_ok":
        return multistatus(response(href, both(version, etag), "HTTP/1.1 404 Not Found"))
    if form == "two":
        return multistatus(response(href + "/z", both("z-" + version, "z-" + etag)) +
                           response(href + "/a", both("a-" + version, "a-" + etag)))
    if form == "two_partial":
        return multistatus(response(href + "/z", both("z-" + version, "z-" + etag)) +
                           response(href + "/a", f"<v:version>a-{version}</v:version>"))
    if form == "bad_xml":
        return Reply.xml('<?xml version="1.0"?><d:multistatus xmlns:d="DAV:"><d:response>'
                         f"<d:href>{href}</d:href><d:propstat>")
    return Reply.text("Unknown form", 400)


@route("distrib", "GET", pattern=DIST, auth=PUBLIC)
async def get(ctx):
    name = ctx.match.group(1)
    query = dict(ctx.query)
    redirect = query.pop("redirect", None)
    if redirect or "to" in query:
        hops = int(query.pop("hops", "1"))
        to = query.pop("to", None)
        status = int(redirect or 302)
        base = "" if query.pop("relative", None) == "1" else ctx.origin.url()
        if hops > 1:
            rest = dict(query, redirect=str(status), hops=str(hops - 1))
            if to:
                rest["to"] = to
            location = f"{base}/dist/{name}?" + urlencode(rest)
        elif to:
            location = to
        else:
            location = f"{base}/dist/{name}" + ("?" + urlencode(query) if query else "")
        return Reply(status, b"", [("Location", location)])
    local = local_of(ctx, name)
    if local is None or not os.path.isfile(local):
        return Reply.text("Not found", 404)
    fault = query.get("fault")
    size = os.path.getsize(local)
    if fault == "other_size" and "Range" in ctx.request.headers:
        return Reply(416, b"", [("Content-Range", f"bytes */{size + 7}")])
    with open(local, "rb") as f:
        data = f.read()
    if fault == "ignore_range":
        return Reply(200, data, [("Content-Type", "application/octet-stream")])
    if fault == "wrong_range" and "Range" in ctx.request.headers:
        return Reply(206, data, [("Content-Range", f"bytes 0-{size - 1}/{size}")])
    if fault == "encoded_range" and "Range" in ctx.request.headers:
        first = int(ctx.request.headers["Range"][6:].split("-")[0])
        return Reply(206, data[first:], [("Content-Range", f"bytes {first}-{size - 1}/{size}"),
                                         ("Content-Encoding", "gzip")])
    return serve_file(ctx, local)
