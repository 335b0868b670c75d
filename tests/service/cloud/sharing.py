"""Publishing the disk's items by public link: `public_url` in
"urn:orvenna:disk:meta".

PROPPATCH "/disk/<path>" that sets `public_url` publishes the item and
answers its link in the 200 propstat; one that removes it withdraws the link.
A PUT with "Content-Disposition: attachment; public=true" publishes the file
it stores (`publish_after_put`). A PROPFIND that names `public_url` (with
client properties or alone) answers each: a held one in a 200 propstat, the
others in a 404 propstat; any other PROPFIND or PROPPATCH is the disk's
(`cloud/webdav.py`, `cloud/properties.py`).

Links belong to the file system object (device and inode): they follow
moves on the disk, and a PUT that replaces the file drops them."""

import os
import secrets
import xml.etree.ElementTree as ET
from typing import Dict, List, Optional, Tuple
from xml.sax.saxutils import escape

from .routes import STORAGE, Reply, route

DAV = "DAV:"
META = "urn:orvenna:disk:meta"
CLIENT_META = "urn:orvenna:disk:client:meta"
ITEM = r"/(disk|downloads|photostream|screenshots)(/.*)?"

# (account token, device, inode) -> public link.
_links: Dict[Tuple[str, int, int], str] = {}


def _key(account, local: str) -> Tuple[str, int, int]:
    st = os.stat(local)
    return (account.token, st.st_dev, st.st_ino)


def public_link(account, local: str) -> Optional[str]:
    try:
        return _links.get(_key(account, local))
    except OSError:
        return None


def publish(ctx, local: str) -> str:
    key = _key(ctx.account, local)
    if key not in _links:
        _links[key] = ctx.base_url() + "/d/" + secrets.token_urlsafe(12)
    return _links[key]


def publish_after_put(ctx, local: str) -> None:
    value = ctx.request.headers.get("Content-Disposition", "")
    params = [p.strip().lower() for p in value.split(";")]
    if params and params[0] == "attachment" and "public=true" in params[1:]:
        publish(ctx, local)


def split(tag: str) -> Tuple[str, str]:
    if tag.startswith("{"):
        ns, _, name = tag[1:].partition("}")
        return ns, name
    return "", tag


def element(ns: str, name: str, text: Optional[str] = None) -> str:
    if text is None:
        return f'<{name} xmlns="{escape(ns)}"/>'
    return f'<{name} xmlns="{escape(ns)}">{escape(text)}</{name}>'


def propstat(status: str, props: List[str]) -> str:
    if not props:
        return ""
    return (f"<d:propstat><d:status>HTTP/1.1 {status}</d:status>"
            f"<d:prop>{''.join(props)}</d:prop></d:propstat>")


def answer(href: str, propstats: List[str]) -> Reply:
    return Reply.xml('<?xml version="1.0" encoding="utf-8"?><d:multistatus xmlns:d="DAV:">'
                     f"<d:response><d:href>{escape(href)}</d:href>{''.join(propstats)}"
                     "</d:response></d:multistatus>")


def parse(body: bytes) -> Optional[ET.Element]:
    try:
        return ET.fromstring(body) if body.strip() else None
    except ET.ParseError:
        return None


def target(ctx):
    """((href, local path), None) of the request's item, or (None, a refusal)."""
    from . import webdav as dav
    try:
        _, remote, local = dav.item_path(ctx)
    except dav.Refused as r:
        return None, r.reply
    if not os.path.exists(local) or os.path.islink(local):
        return None, dav.text(404, "Not found")
    return (dav.href_of(remote, os.path.isdir(local)), local), None


def named(root: Optional[ET.Element], outer: str, inner: str) -> List[Tuple[str, str, str]]:
    """(action, namespace, name) of every property below <outer><action><inner>
    (a propfind has no action level: its action is "")."""
    if root is None or split(root.tag) != (DAV, outer):
        return []
    out = []
    actions = [root] if not outer == "propertyupdate" else list(root)
    for action in actions:
        verb = "" if action is root else split(action.tag)[1]
        for prop in action.findall("{DAV:}" + inner):
            for p in prop:
                out.append((verb,) + split(p.tag))
    return out


@route("disk", "PROPPATCH", pattern=ITEM, auth=STORAGE)
async def proppatch(ctx):
    from . import properties
    updates = named(parse(ctx.body), "propertyupdate", "prop")
    if not updates or any((ns, name) != (META, "public_url") for _, ns, name in updates):
        return await properties.proppatch(ctx)
    found, refusal = target(ctx)
    if refusal:
        return refusal
    href, local = found
    done = []
    for verb, ns, name in updates:
        if verb == "set":
            done.append(element(ns, name, publish(ctx, local)))
        elif verb == "remove":
            _links.pop(_key(ctx.account, local), None)
            done.append(element(ns, name))
    return answer(href, [propstat("200 OK", done)])


@route("disk", "PROPFIND", pattern=ITEM, auth=STORAGE)
async def propfind(ctx):
    from . import properties, webdav
    wanted = [(ns, name) for _, ns, name in named(parse(ctx.body), "propfind", "prop")]
    if (META, "public_url") not in wanted:
        return await webdav.propfind(ctx)
    ours = [(ns, name) for ns, name in wanted if (ns, name) == (META, "public_url")
            or ns == CLIENT_META]
    if len(ours) < len(wanted):
        return await webdav.propfind(ctx)
    found, refusal = target(ctx)
    if refusal:
        return refusal
    href, local = found
    held = properties.dead_properties(ctx.account, local)
    ok, missing = [], []
    for ns, name in ours:
        value = public_link(ctx.account, local) if ns == META else held.get((ns, name))
        if value is None:
            missing.append(element(ns, name))
        else:
            ok.append(element(ns, name, value))
    return answer(href, [propstat("200 OK", ok), propstat("404 Not Found", missing)])
