"""The certificate-pin service: the pins that the client may learn.

Served now: GET "/api/v1/desktop_pins", answered from the configuration's
"pins" object ({"pins-sha256": [...], "blacklist": [...]}, base64 SHA-256
digests of SubjectPublicKeyInfo). The client sends no credentials here."""

from .routes import PUBLIC, Reply, route


@route("pins", "GET", "/api/v1/desktop_pins", auth=PUBLIC)
async def desktop_pins(ctx):
    return Reply.json(ctx.service.pins)
