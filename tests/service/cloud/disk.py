"""The storage endpoint: WebDAV on the account's disk, the user information
and the install report.

Served here: the quota PROPFIND on "/disk/" (with "Depth: 1" also the
listing of the root; either names the account in "Orvenna-Uid"), the trash PROPFIND on "/trash/", GET "/?userinfo" and
GET "/?install&desktop=0|1". The items of the disk: cloud/webdav.py."""

import os
from urllib.parse import quote
from xml.sax.saxutils import escape

from .accounts import tree_size
from .routes import STORAGE, Reply, route

DAV_META = "urn:orvenna:disk:meta"
SPECIAL_FOLDERS = ("downloads", "photostream", "screenshots")


def multistatus(href: str, props: str) -> Reply:
    """A 207 reply with one response whose 200 propstat holds `props`
    (already XML). Written without white space between elements: the client
    keeps element text as sent."""
    return Reply.xml(
        '<?xml version="1.0" encoding="utf-8"?>'
        f'<d:multistatus xmlns:d="DAV:" xmlns:o="{DAV_META}">'
        f"<d:response><d:href>{escape(href)}</d:href>"
        "<d:propstat><d:status>HTTP/1.1 200 OK</d:status>"
        f"<d:prop>{props}</d:prop></d:propstat></d:response></d:multistatus>")


def blocked(ctx) -> Reply:
    return Reply.text("Forbidden", 403)


@route("disk", "PROPFIND", pattern=r"/disk/?", auth=STORAGE)
async def quota(ctx):
    a = ctx.account
    if a.blocked:
        return blocked(ctx)
    used = tree_size(a.folder)
    folders = a.config.get("default_folders", {})
    defaults = "".join(
        f"<o:{k}>{escape('/disk/' + quote(folders[k].strip('/')) + '/')}</o:{k}>"
        for k in SPECIAL_FOLDERS if k in folders)
    props = (
        f"<d:quota-available-bytes>{max(a.quota_total - used, 0)}</d:quota-available-bytes>"
        f"<d:quota-used-bytes>{used}</d:quota-used-bytes>"
        f"<o:max-file-size>{a.max_file_size}</o:max-file-size>"
        f"<o:trash-used-bytes>{tree_size(a.trash)}</o:trash-used-bytes>"
        f"<o:default-folders>{defaults}</o:default-folders>")
    if ctx.request.headers.get("Depth", "0").strip() == "1":
        # A listing of the disk root: the root with its quota, then its items.
        from .webdav import listing
        reply = listing(a, "", a.folder, "1", props)
    else:
        reply = multistatus("/disk/",
                            props + "<d:resourcetype><d:collection/></d:resourcetype>")
    # The storage names the account it served.
    reply.headers.append(("Orvenna-Uid", a.uid))
    return reply


@route("disk", "PROPFIND", pattern=r"/trash/?", auth=STORAGE)
async def trash_state(ctx):
    a = ctx.account
    if a.blocked:
        return blocked(ctx)
    empty = not (a.trash and os.path.isdir(a.trash) and os.listdir(a.trash))
    return multistatus("/trash/", f"<o:empty>{1 if empty else 0}</o:empty>")


@route("disk", "GET", "/", query="userinfo", auth=STORAGE)
async def userinfo(ctx):
    a = ctx.account
    if a.blocked:
        # The user information says "forbidden" with this exact 401 body.
        return Reply.text("Access forbidden", 401)
    lines = [("uid", a.uid), ("login", a.login)]
    lines += [(str(k), str(v)) for k, v in a.config.get("userinfo", {}).items()]
    return Reply.text("".join(f"{k}: {v}\n" for k, v in lines))


@route("disk", "GET", "/", query="install", auth=STORAGE)
async def install(ctx):
    if ctx.account.blocked:
        return blocked(ctx)
    if ctx.query.get("desktop") not in ("0", "1"):
        return Reply.text("Bad request", 400)
    return Reply()
