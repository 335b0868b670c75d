"""The OAuth server: the password grant on POST "/token" with its captcha,
the captcha images, and POST "/revoke_token".

Both POSTs take a form: a body without a "Content-Type" is read as one, as
is one of "application/x-www-form-urlencoded"; a body of another type, or
one that names a field twice, is refused as an invalid request. The OAuth client is checked against the configuration's
`oauth` object (`client_id`, `client_secret`) when it gives one."""

import base64
import hmac
from urllib.parse import parse_qsl

from .accounts import device_approve, device_code_grant, device_token_grant
from .routes import OAUTH, PUBLIC, Reply, route

FORM = "application/x-www-form-urlencoded"
# A few bytes that stand for a picture.
DEFAULT_IMAGE = b"\x89PNG\r\n\x1a\n captcha"


def oauth_error(error: str, description: str, status: int) -> Reply:
    return Reply.json({"error": error, "error_description": description}, status)


def read_form(ctx):
    """The form's fields, or None when the body is no form."""
    ctype = ctx.request.headers.get("Content-Type")
    if ctype is not None and ctype.split(";")[0].strip().lower() != FORM:
        return None
    try:
        text = ctx.body.decode("ascii")
    except UnicodeDecodeError:
        return None
    fields = {}
    for name, value in parse_qsl(text, keep_blank_values=True):
        if name in fields:
            return None
        fields[name] = value
    return fields


def client_ok(ctx, fields) -> bool:
    config = ctx.service.config.get("oauth", {})
    for key in ("client_id", "client_secret"):
        want = config.get(key)
        if want is not None and not hmac.compare_digest(str(want).encode(),
                                                        fields.get(key, "").encode()):
            return False
    return True


def captcha_url(ctx, captcha) -> str:
    return captcha.get("url") or f"{ctx.base_url()}/captcha/{captcha['key']}.png"


@route("oauth", "POST", "/token", auth=PUBLIC)
async def token(ctx):
    fields = read_form(ctx)
    if fields is None:
        return oauth_error("invalid_request", "a form is expected", 400)
    if fields.get("grant_type") == "device_code":
        return device_token_grant(ctx.service, fields)
    if fields.get("grant_type") != "password":
        return oauth_error("unsupported_grant_type", "only the password and device-code grants", 400)
    if not client_ok(ctx, fields):
        return oauth_error("invalid_client", "client authentication failed", 401)
    account = ctx.service.accounts.by_password(fields.get("username", ""),
                                               fields.get("password", ""))
    if account is None:
        return oauth_error("invalid_grant", "login or password is invalid", 400)
    captcha = account.captcha
    if captcha and (fields.get("x_captcha_key") != captcha["key"]
                    or fields.get("x_captcha_answer") != captcha["answer"]):
        return Reply.json({"error": "captcha_required", "x_captcha_key": captcha["key"],
                           "x_captcha_url": captcha_url(ctx, captcha)},
                          int(captcha.get("status", 403)))
    return Reply.json({"access_token": account.token, "expires_in": 31536000,
                       "token_type": "bearer"})


@route("oauth", "GET", pattern=r"/captcha/([^/]+)\.png", auth=PUBLIC)
async def captcha_image(ctx):
    key = ctx.match.group(1)
    for a in ctx.service.accounts.all:
        if a.captcha and a.captcha["key"] == key:
            image = a.captcha.get("image_base64")
            body = base64.b64decode(image) if image is not None else DEFAULT_IMAGE
            return Reply(200, body, [("Content-Type", "image/png")])
    return Reply.text("Not found", 404)


@route("oauth", "POST", "/revoke_token", auth=PUBLIC)
async def revoke_token(ctx):
    fields = read_form(ctx)
    if fields is None or "access_token" not in fields:
        return oauth_error("invalid_request", "access_token is missing", 400)
    if not client_ok(ctx, fields):
        return oauth_error("invalid_client", "client authentication failed", 401)
    # An unknown token is answered like a known one; a known one stops working.
    for a in ctx.service.accounts.all:
        if a.token and hmac.compare_digest(a.token.encode(), fields["access_token"].encode()):
            a.token = ""
    return Reply()


@route("oauth", "POST", "/device/code", auth=PUBLIC)
async def device_code(ctx):
    fields = read_form(ctx)
    if fields is None:
        return oauth_error("invalid_request", "a form is expected", 400)
    return device_code_grant(ctx.service, fields, ctx.base_url())


@route("oauth", "GET", "/device", auth=PUBLIC)
async def verification_page(ctx):
    return Reply(200, b"<html><body><form method=\"post\">"
                      b"<input name=\"user_code\"></form></body></html>",
                 [("Content-Type", "text/html; charset=utf-8")])


@route("oauth", "POST", "/device", auth=OAUTH)
async def approve(ctx):
    fields = read_form(ctx)
    if fields is None or not fields.get("user_code"):
        return oauth_error("invalid_request", "user_code is missing", 400)
    return device_approve(ctx.service, ctx.account, fields["user_code"])
