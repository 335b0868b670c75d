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
