"""Properties of the disk's items: PROPPATCH sets and removes them, and the
item PROPFIND (cloud/webdav.py) lists them.

A property outside the "DAV:" namespace is a dead property of the item unless
a module has registered a handler for its name (`HANDLERS`), which then
decides what setting or removing it does. Dead properties are kept in memory
per account and item, by the item's inode, so that they follow a move or
rename on the disk and go with the item. Properties of "DAV:" are the
server's own: a PROPPATCH that names one changes nothing (403 for it, 424
for the others), as does a handler that refuses."""

import os
import xml.etree.ElementTree as ET
from typing import Callable, Dict, List, Optional, Tuple
from xml.sax.saxutils import escape, quoteattr

from .routes import STORAGE, Reply, route
from .webdav import ITEM, Refused, answers, href_of, item_path, multistatus, text

DAV = "DAV:"
CLIENT_META = "urn:orvenna:disk:client:meta"

# (account token, device, inode) -> {(namespace, name): value}
_dead: Dict[Tuple[str, int, int], Dict[Tuple[str, str], str]] = {}

# (namespace, name) -> handler(ctx, local, remote, value): a property that is
# not dead. `value` is None for a removal. The handler returns the status of
# that property ("HTTP/1.1 <status>"), 200 when it is done.
Handler = Callable[[object, str, str, Optional[str]], int]
HANDLERS: Dict[Tuple[str, str], Handler] = {}

REASONS = {200: "OK", 403: "Forbidden", 409: "Conflict", 424: "Failed Dependency"}


def _key(account, local: str) -> Tuple[str, int, int]:
    st = os.stat(local)
    return account.token, st.st_dev, st.st_ino


def dead_properties(account, local: str) -> Dict[Tuple[str, str], str]:
    """The dead properties of the item at the local path (a copy)."""
    try:
        return dict(_dead.get(_key(account, local), {}))
    except OSError:
        return {}


def _element(ns: str, name: str, value: Optional[str] = None) -> str:
    """One property element with its namespace declared on itself."""
    tag, declaration = (f"x:{name}", f" xmlns:x={quoteattr(ns)}") if ns else (name, "")
    if value is None:
        return f"<{tag}{declaration}/>"
    return f"<{tag}{declaration}>{escape(value)}</{tag}>"


def properties_xml(account, local: str) -> str:
    """The item's dead properties as PROPFIND "prop" children."""
    return "".join(_element(ns, name, value)
                   for (ns, name), value in sorted(dead_properties(account, local).items()))


def _split(tag: str) -> Tuple[str, str]:
    if tag.startswith("{"):
        ns, _, name = tag[1:].partition("}")
        return ns, name
    return "", tag


def _updates(body: bytes) -> List[Tuple[str, str, Optional[str]]]:
    """(namespace, name, value or None for a removal) in document order."""
    try:
        root = ET.fromstring(body)
    except ET.ParseError:
        raise Refused(text(400, "Bad request: not XML"))
    if root.tag != "{DAV:}propertyupdate":
        raise Refused(text(400, "Bad request: not a propertyupdate"))
    out = []
    for action in root:
        if action.tag not in ("{DAV:}set", "{DAV:}remove"):
            continue
        for prop in action:
            if prop.tag != "{DAV:}prop":
                continue
            for p in prop:
                ns, name = _split(p.tag)
                value = (p.text or "") if action.tag == "{DAV:}set" else None
                out.append((ns, name, value))
    if not out:
        raise Refused(text(400, "Bad request: no property"))
    return out


def _propstat(props: List[Tuple[str, str]], status: int) -> str:
    elements = "".join(_element(ns, name) for ns, name in props)
    return ("<d:propstat>"
            f"<d:status>HTTP/1.1 {status} {REASONS.get(status, '')}</d:status>"
            f"<d:prop>{elements}</d:prop></d:propstat>")


@route("disk", "PROPPATCH", pattern=ITEM, auth=STORAGE)
@answers
async def proppatch(ctx):
    _, remote, local = item_path(ctx)
    if not os.path.exists(local) or os.path.islink(local):
        return text(404, "Not found")
    updates = _updates(ctx.body)
    # The server's own properties are not the client's to change: nothing
    # of the request is applied then.
    refused = [(ns, n) for ns, n, _ in updates if ns == DAV]
    statuses: Dict[Tuple[str, str], int] = {}
    if not refused:
        for ns, name, value in updates:
            handler = HANDLERS.get((ns, name))
            if handler:
                statuses[(ns, name)] = handler(ctx, local, remote, value)
                continue
            props = _dead.setdefault(_key(ctx.account, local), {})
            if value is None:
                props.pop((ns, name), None)
            else:
                props[(ns, name)] = value
            statuses[(ns, name)] = 200
    else:
        for ns, name, _ in updates:
            statuses[(ns, name)] = 403 if ns == DAV else 424
    by_status: Dict[int, List[Tuple[str, str]]] = {}
    for prop, status in statuses.items():
        by_status.setdefault(status, []).append(prop)
    href = href_of(remote, os.path.isdir(local))
    stats = "".join(_propstat(props, status) for status, props in sorted(by_status.items()))
    return multistatus([f"<d:response><d:href>{escape(href)}</d:href>{stats}</d:response>"])
