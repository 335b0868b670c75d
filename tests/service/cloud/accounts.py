"""Test accounts: credentials, the account's disk as a plain folder, and the
account's records that the endpoints serve. Each account is one object of the
configuration's "accounts" array; see README.md for its keys."""

import base64
import binascii
import hmac
import os
from typing import List, Optional

GIB = 1024 ** 3


class Account:
    def __init__(self, index: int, config: dict):
        self.config = config
        self.token: str = config.get("token", "")
        self.login: str = config.get("login", "")
        self.password: str = config.get("password", "")
        self.uid: str = str(config.get("uid", 1000 + index))
        self.folder: str = os.path.abspath(config["folder"])
        trash = config.get("trash")
        self.trash: Optional[str] = os.path.abspath(trash) if trash else None
        self.blocked: bool = bool(config.get("blocked", False))
        self.quota_total: int = int(config.get("quota_total", 10 * GIB))
        self.max_file_size: int = int(config.get("max_file_size", 10 * GIB))
        # The user-state properties: [name, value] pairs, in order.
        self.user_state: List[list] = list(config.get("user_state", []))
        # A captcha the password grant asks for until it is answered:
        # {"key", "answer", "status" (200 or 403), "url" (default the OAuth
        # origin's "/captcha/<key>.png"), "image_base64"}.
        self.captcha: Optional[dict] = config.get("captcha")
        os.makedirs(self.folder, exist_ok=True)
        if self.trash:
            os.makedirs(self.trash, exist_ok=True)

    def disk_path(self, remote: str) -> Optional[str]:
        """The local path of a path below the account's disk root ("a/b",
        "/a/b"), or None when it would leave the folder."""
        parts = [p for p in remote.split("/") if p]
        if any(p in (".", "..") or "\0" in p for p in parts):
            return None
        path = os.path.join(self.folder, *parts)
        real = os.path.realpath(path)
        root = os.path.realpath(self.folder)
        if real != root and not real.startswith(root + os.sep):
            return None
        return path


def tree_size(folder: Optional[str]) -> int:
    """Bytes held by the regular files below a folder (links not followed)."""
    if not folder or not os.path.isdir(folder):
        return 0
    total = 0
    for parent, dirs, files in os.walk(folder):
        for name in files:
            try:
                st = os.lstat(os.path.join(parent, name))
            except OSError:
                continue
            if not os.path.islink(os.path.join(parent, name)):
                total += st.st_size
    return total


class Accounts:
    def __init__(self, configs: List[dict]):
        self.all = [Account(i, c) for i, c in enumerate(configs)]

    def by_password(self, login: str, password: str) -> Optional[Account]:
        """The account with this login and password, or None."""
        for a in self.all:
            if a.login and a.login == login and hmac.compare_digest(a.password.encode(),
                                                                    password.encode()):
                return a
        return None

    def by_authorization(self, header: Optional[str], allow_basic: bool) -> Optional[Account]:
        """The account that an Authorization header names, or None."""
        if not header:
            return None
        scheme, _, value = header.partition(" ")
        if scheme == "OAuth" and value:
            for a in self.all:
                if a.token and hmac.compare_digest(a.token, value):
                    return a
            return None
        if scheme == "Basic" and allow_basic:
            try:
                login, sep, password = base64.b64decode(value, validate=True).decode().partition(":")
            except (binascii.Error, UnicodeDecodeError):
                return None
            if not sep:
                return None
            for a in self.all:
                if a.login and a.login == login and hmac.compare_digest(a.password, password):
                    return a
        return None


# --- device-code grant ---
# The OAuth server's device flow: "/device/code" issues a device code and a
# user code, the user approves the user code with the account's credentials
# on the verification page, and "/token" with grant_type=device_code answers
# 400 "authorization_pending" until then, 400 "expired_token" after
# `device_expires_in`, and the account's token once approved (once). The
# configuration's `oauth` object may give `client_id`, `client_secret`,
# `device_interval` (default 5) and `device_expires_in` (default 300).

import json as _json
import secrets as _secrets
import time as _time

_USER_CODE_LETTERS = "BCDFGHJKLMNPQRSTVWXZ23456789"


class DeviceGrant:
    def __init__(self, fields: dict, interval: int, expires_in: int):
        self.device_code = _secrets.token_hex(16)
        self.user_code = "".join(_secrets.choice(_USER_CODE_LETTERS) for _ in range(8))
        self.fields = dict(fields)
        self.interval = interval
        self.expires_in = expires_in
        self.issued = _time.monotonic()
        self.account: Optional[Account] = None
        self.polls = 0

    def expired(self) -> bool:
        return _time.monotonic() - self.issued >= self.expires_in


def device_grants(service) -> dict:
    """The service's device grants by device code."""
    return service.__dict__.setdefault("device_grants", {})


def _oauth_reply(value: dict, status: int):
    from .routes import Reply
    return Reply(status, _json.dumps(value).encode(),
                 [("Content-Type", "application/json; charset=utf-8")])


def _device_error(error: str, description: str, status: int = 400):
    return _oauth_reply({"error": error, "error_description": description}, status)


def _client_matches(service, fields: dict, keys) -> bool:
    config = service.config.get("oauth", {})
    for key in keys:
        want = config.get(key)
        if want is not None and not hmac.compare_digest(str(want), fields.get(key, "")):
            return False
    return True


def device_code_grant(service, fields: dict, verification_base: str):
    """POST "/device/code": a new device code for the client."""
    if not fields.get("client_id"):
        return _device_error("invalid_request", "client_id is missing")
    if not _client_matches(service, fields, ("client_id",)):
        return _device_error("invalid_client", "client is unknown", 401)
    config = service.config.get("oauth", {})
    grant = DeviceGrant(fields, int(config.get("device_interval", 5)),
                        int(config.get("device_expires_in", 300)))
    device_grants(service)[grant.device_code] = grant
    return _oauth_reply({"device_code": grant.device_code, "user_code": grant.user_code,
                         "verification_url": verification_base + "/device",
                         "interval": grant.interval, "expires_in": grant.expires_in}, 200)


def device_token_grant(service, fields: dict):
    """POST "/token" with grant_type=device_code."""
    if not fields.get("client_id") or not _client_matches(
            service, fields, ("client_id", "client_secret")):
        return _device_error("invalid_client", "client authentication failed", 401)
    grant = device_grants(service).get(fields.get("code", ""))
    if grant is None:
        return _device_error("invalid_grant", "the device code is unknown")
    grant.polls += 1
    if grant.expired():
        return _device_error("expired_token", "the device code has expired")
    if grant.account is None:
        return _device_error("authorization_pending", "the user has not approved the code yet")
    del device_grants(service)[grant.device_code]
    return _oauth_reply({"access_token": grant.account.token, "expires_in": 31536000,
                         "token_type": "bearer"}, 200)


def device_approve(service, account: Account, user_code: str):
    """The verification page's POST: the signed-in user approves a user code."""
    for grant in device_grants(service).values():
        if grant.user_code == user_code.strip().upper() and not grant.expired():
            grant.account = account
            return _oauth_reply({"approved": True}, 200)
    return _device_error("invalid_grant", "the user code is unknown or expired", 404)
# --- end of device-code grant ---
