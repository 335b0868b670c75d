"""The account's user-state properties: PROPFIND "/" with an allprop of the
user-state namespace answers the account's `user_state` pairs for the
storage root."""

import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

from .routes import STORAGE, Reply, route

USER_STATE = "urn:orvenna:user:state"


def asks_user_state(body: bytes) -> bool:
    """A propfind whose allprop is of the user-state namespace."""
    try:
        root = ET.fromstring(body)
    except ET.ParseError:
        return False
    return root.tag == "{DAV:}propfind" and root.find(f"{{{USER_STATE}}}allprop") is not None


@route("disk", "PROPFIND", "/", auth=STORAGE)
async def user_state(ctx):
    a = ctx.account
    if a.blocked:
        return Reply.text("Forbidden", 403)
    if not asks_user_state(ctx.body):
        return Reply.text("Bad request", 400)
    props = "".join(f"<u:{name}>{escape(str(value))}</u:{name}>" for name, value in a.user_state)
    return Reply.xml(
        '<?xml version="1.0" encoding="utf-8"?>'
        f'<d:multistatus xmlns:d="DAV:" xmlns:u="{USER_STATE}">'
        "<d:response><d:href>/</d:href>"
        "<d:propstat><d:status>HTTP/1.1 200 OK</d:status>"
        f"<d:prop>{props}</d:prop></d:propstat></d:response></d:multistatus>")
