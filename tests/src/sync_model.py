#!/usr/bin/python3
"""A randomized model test of the assembled velbox product.

Starts the local test service (tests/service/) with a fresh account and test
CA on 127.0.0.1, signs in with `velbox token` (the device code approved
through the control endpoint), starts the real daemon on a fresh folder and
applies a seeded random sequence of operations: local file and folder
changes, changes of another WebDAV client and changes behind the service's
back in the account's folder, and daemon actions (stop, start, SIGKILL,
sync, push refused for a while). After each round it waits for quiescence
(`velbox sync` returned and the status says idle) and checks both trees
against a model of what each side did:

- the two trees are equal (but for the names that stay local on purpose);
- an item that neither side's changes touch from both sides is exactly what
  the side that changed it made of it;
- every content written in the round is somewhere on both sides;
- nothing that a side deleted or moved away comes back, unless the other
  side changed something below it;
- a conflict copy ("name (2).ext") only for an item that both sides changed;
- "Directory synced" only when in step, and the command returned in time;
- no temporaries left beside the files, none piling up in ".sync".

The seed is printed first; the same seed replays the same sequence (as long
as the daemon's outcomes are the same). A failing sequence is shrunk by
dropping operations while the same check still fails, and written as a list
of concrete operations (--replay FILE runs it again).

Python 3 standard library only (the service needs Debian's python3-aiohttp).
"""

import argparse
import hashlib
import http.client
import json
import os
import random
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import traceback
import unicodedata
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SERVICE = os.path.join(SOURCE, "tests", "service", "run_service.py")
PYTHON = "/usr/bin/python3"

DIR = "/"  # the tree value of a folder; a file's is its content's SHA-256


def sha(data):
    return hashlib.sha256(data).hexdigest()


def parent(p):
    return p.rsplit("/", 1)[0] if "/" in p else ""


def base(p):
    return p.rsplit("/", 1)[-1]


def join(d, n):
    return d + "/" + n if d else n


def related(a, b):
    """One path is the other or below it."""
    return a == b or a.startswith(b + "/") or b.startswith(a + "/")


def below(p, top):
    return p == top or p.startswith(top + "/")


def rebase(p, src, dst):
    return dst + p[len(src):] if below(p, src) else p


NUMBERED_EXT = re.compile(r"^(.+) \((\d+)\)(\.[^.]*)$")
NUMBERED = re.compile(r"^(.+) \((\d+)\)$")


def unnumbered(name):
    """The names a numbered copy may stand for: "a (3).txt" for "a.txt",
    "a (2).txt" (a copy of a copy's name counts on from its number)."""
    out = []
    for pattern, ext in ((NUMBERED_EXT, True), (NUMBERED, False)):
        m = pattern.match(name)
        if m:
            tail = m.group(3) if ext else ""
            out.append(m.group(1) + tail)
            out += ["%s (%d)%s" % (m.group(1), k, tail) for k in range(2, int(m.group(2)))]
    return out


# Names of temporaries: the core's ("~<26 base32>.tmp"), the daemon's
# (".<name>.XXXXXX") and the log rotation's ("core-1.log.1.tmp").
TEMPORARY = re.compile(r"^(~[a-z0-9]{26}\.tmp|\.[^.].*\.[A-Za-z0-9]{6}|.*\.log\.\d+\.tmp)$")
CORE_WRITER_TEMPORARY = re.compile(r"^~[a-z0-9]{26}\.tmp$")


# --- names and contents ------------------------------------------------------

NFC_E = unicodedata.normalize("NFC", "\u00e9")
NFD_E = unicodedata.normalize("NFD", "\u00e9")
FILE_NAMES = ["a.txt", "b.txt", "notes.md", "report.txt", "x y.txt", "two  blanks.txt",
              "caf" + NFC_E + ".txt", "caf" + NFD_E + ".txt", "r" + NFC_E + "sum" + NFC_E,
              "r" + NFD_E + "sum" + NFD_E, "data.bin", ".hidden", "trail.", "Z.TXT", "z.txt",
              "long-" + "n" * 60 + ".txt", "p.q.r"]
DIR_NAMES = ["d1", "d2", "docs", "sub", "my dir", NFC_E + "t" + NFC_E, NFD_E + "t" + NFD_E,
             "deep", "photos 2020", "x.y"]
LARGE_SIZE = 3 << 20


class Content:
    """Contents made for the run: each new write is unique."""

    def __init__(self):
        self.counter = 0
        self.store = {}

    def keep(self, data):
        h = sha(data)
        self.store[h] = data
        return h

    def new(self, rng, tag, size=None):
        self.counter += 1
        if size is None:
            size = rng.choice([0, 1, 20, 100, 700, 3000, 20000]) if rng.random() < 0.9 else 200000
        head = ("%s #%d\n" % (tag, self.counter)).encode()
        if size <= len(head):
            data = head if size else b""
            if not size:
                self.counter += 0
        else:
            r = random.Random(self.counter * 7919 + size)
            data = head + bytes(r.getrandbits(8) for _ in range(min(size - len(head), 4096)))
            while len(data) < size:
                data += data[: size - len(data)]
        return data

    def large(self, n):
        r = random.Random(n)
        block = bytes(r.getrandbits(8) for _ in range(65536))
        return (block * (LARGE_SIZE // len(block)))[:LARGE_SIZE]


# --- a side: the model of one side's changes in a round ----------------------

class Side:
    def __init__(self, name, tree):
        self.name = name
        self.tree = dict(tree)  # path -> DIR or sha
        self.origin = {p: p for p in tree}  # path -> the path it had at the round's start
        self.footprint = {}  # path -> epoch: paths this side changed (old and new)
        self.direct = set()  # start paths of items changed themselves (content, removal, move)
        self.created = set()  # paths of items this side made in the round
        self.moves = []  # (src, dst) in order
        self.written = {}  # path -> sha written this round, still held by this side

    def exists(self, p):
        return p in self.tree

    def is_dir(self, p):
        return self.tree.get(p) == DIR

    def files(self):
        return sorted(p for p, v in self.tree.items() if v != DIR)

    def dirs(self):
        return sorted(p for p, v in self.tree.items() if v == DIR)

    def under(self, p):
        return sorted(q for q in self.tree if below(q, p))

    def touch(self, p, epoch):
        self.footprint[p] = epoch

    def write(self, p, h, epoch):
        new = p not in self.tree
        self.tree[p] = h
        if new:
            self.origin[p] = None
            self.created.add(p)
        elif self.origin.get(p):
            self.direct.add(self.origin[p])
        self.written[p] = h
        self.touch(p, epoch)

    def mkdir(self, p, epoch):
        self.tree[p] = DIR
        self.origin[p] = None
        self.created.add(p)
        self.touch(p, epoch)

    def remove(self, p, epoch):
        for q in self.under(p):
            if self.origin.get(q):
                self.direct.add(self.origin[q])
            self.touch(q, epoch)
            self.written.pop(q, None)
            del self.tree[q]
            self.origin.pop(q, None)

    def move(self, src, dst, epoch):
        if self.origin.get(src):
            self.direct.add(self.origin[src])
        self.moves.append((src, dst))
        moved = {}
        for q in self.under(src):
            nq = rebase(q, src, dst)
            moved[nq] = (self.tree.pop(q), self.origin.pop(q, None), self.written.pop(q, None))
            self.touch(q, epoch)
            self.touch(nq, epoch)
        for nq, (v, o, w) in moved.items():
            self.tree[nq] = v
            self.origin[nq] = o
            if w is not None:
                self.written[nq] = w
            if o is None:
                self.created.add(nq)

    def translate(self, p):
        """Where this side's moves took a path of the round's start."""
        for src, dst in self.moves:
            p = rebase(p, src, dst)
        return p

    def translate_folder(self, p):
        """Where this side's moves of the folders above it took a path."""
        for src, dst in self.moves:
            if p.startswith(src + "/"):
                p = rebase(p, src, dst)
        return p


# --- the test service, the account and the daemon ----------------------------

class Failure(Exception):
    def __init__(self, kind, text):
        super().__init__(kind + ": " + text)
        self.kind = kind
        self.text = text


# Kills the daemons of a run whose driver ended without stopping them (a
# time-out's SIGKILL): reads their pids, one a line, until its input ends.
WATCHDOG = r"""
import os, signal, sys
root = sys.argv[1]
pids = [int(l) for l in sys.stdin if l.strip().isdigit()]
for pid in pids:
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            if root.encode() in f.read():
                os.kill(pid, signal.SIGKILL)
    except OSError:
        pass
"""


class World:
    """A fresh service, account, folder and daemon below a scratch root."""

    def __init__(self, velbox, root, log, sync_limit):
        self.velbox = velbox
        self.root = root
        self.log = log
        self.sync_limit = sync_limit
        self.local = os.path.join(root, "Velbox")
        self.disk = os.path.join(root, "account", "disk")
        self.service = None
        self.daemon_pid = None
        self.push_refused = False
        os.makedirs(self.local)
        os.makedirs(self.disk)
        os.makedirs(os.path.join(root, "account", "trash"))
        os.makedirs(os.path.join(root, "home"))
        # The daemon's socket name lives in TMPDIR, which must stay short
        # wherever the run's folder is.
        self.tmp = tempfile.mkdtemp(prefix="vbm-", dir="/tmp")
        self.watchdog = subprocess.Popen([PYTHON, "-I", "-c", WATCHDOG, root],
                                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, start_new_session=True)
        self._certificates()
        self._start_service()
        self._environment()
        self._sign_in()

    def _run(self, args, **kw):
        return subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, check=True, **kw)

    def _certificates(self):
        r = self.root
        self._run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
                   "-subj", "/CN=velbox model test CA", "-keyout", r + "/ca.key", "-out",
                   r + "/ca.pem"])
        self._run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                   "-keyout", r + "/server.key", "-out", r + "/server.csr"])
        with open(r + "/server.ext", "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                    "extendedKeyUsage=serverAuth\n")
        self._run(["openssl", "x509", "-req", "-in", r + "/server.csr", "-CA", r + "/ca.pem",
                   "-CAkey", r + "/ca.key", "-CAcreateserial", "-days", "30", "-extfile",
                   r + "/server.ext", "-out", r + "/server.pem"])

    def _start_service(self):
        self.control_token = os.urandom(16).hex()
        self.token = os.urandom(16).hex()
        config = {
            "control_token": self.control_token,
            "origins": [{"name": "storage"}, {"name": "rest"}, {"name": "oauth"},
                        {"name": "push"}, {"name": "click"},
                        {"name": "probe", "scheme": "http"},
                        {"name": "outside", "areas": ["probe"], "scheme": "http"}],
            "oauth": {"device_interval": 1},
            "record_body_limit": 0,
            "accounts": [{"token": self.token, "login": "model", "password": os.urandom(8).hex(),
                          "uid": "1001", "folder": self.disk,
                          "trash": os.path.join(self.root, "account", "trash")}],
        }
        fd = os.open(self.root + "/service.json", os.O_WRONLY | os.O_CREAT, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(config, f)
        ready = self.root + "/ready.json"
        # The service ends with the read end of this pipe: a driver that dies
        # takes its service with it.
        self._parent_r, self._parent_w = os.pipe()
        self.service = subprocess.Popen(
            [PYTHON, "-I", "-B", SERVICE, "--config", self.root + "/service.json", "--cert",
             self.root + "/server.pem", "--key", self.root + "/server.key", "--ready-file", ready,
             "--parent-fd", str(self._parent_r)],
            stdin=subprocess.DEVNULL, stdout=open(self.root + "/service.log", "w"),
            stderr=subprocess.STDOUT, pass_fds=(self._parent_r,))
        os.close(self._parent_r)
        until = time.monotonic() + 60
        while not os.path.exists(ready):
            if self.service.poll() is not None or time.monotonic() > until:
                raise RuntimeError("the test service did not start:\n" +
                                   open(self.root + "/service.log").read())
            time.sleep(0.05)
        time.sleep(0.05)
        with open(ready) as f:
            self.ready = json.load(f)
        self.url = {n: o["url"] for n, o in self.ready["origins"].items()}
        self.storage_port = self.ready["origins"]["storage"]["port"]
        self.control = self.ready["control"]["url"]
        self.tls = ssl.create_default_context(cafile=self.root + "/ca.pem")

    def _environment(self):
        env = dict(os.environ)
        for k in list(env):
            if k.startswith("VELBOX_") or k == "XDG_CONFIG_HOME":
                del env[k]
        url = self.url
        env.update({
            "HOME": self.root + "/home", "TMPDIR": self.tmp,
            "VELBOX_STORAGE_URL": url["storage"], "VELBOX_PIN_SERVICE_URL": url["storage"],
            "VELBOX_REST_API_URL": url["rest"], "VELBOX_DATA_SYNC_URL": url["rest"],
            "VELBOX_TUNNEL_HOST": "", "VELBOX_OAUTH_URL": url["oauth"],
            "VELBOX_PUSH_URL": url["push"] + "/v1/subscribe",
            "VELBOX_CLICK_HOST": url["click"].split("://", 1)[1],
            "VELBOX_SERVICE_PROBE_URL": url["probe"] + "/generate_204",
            "VELBOX_OUTSIDE_PROBE_URL": url["outside"] + "/generate_204",
            "VELBOX_CA_FILE": self.root + "/ca.pem",
            # Remote changes come through push or `velbox sync` alone.
            "VELBOX_INDEX_POLL_MS": "3600000",
        })
        self.env = env
        self.options = ["--dir=" + self.local, "--auth=" + self.root + "/token", "--proxy=no"]

    def control_call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.control + path, data=data, method=method,
                                     headers={"X-Control-Token": self.control_token,
                                              "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read() or b"{}")

    def _sign_in(self):
        out = open(self.root + "/token.out", "w+")
        p = subprocess.Popen([self.velbox, "token", self.root + "/token", "--proxy=no"],
                             stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                             env=self.env)
        until = time.monotonic() + 120
        while time.monotonic() < until and p.poll() is None:
            with open(self.root + "/token.out") as f:
                if "seconds. Make sure" in f.read():
                    break
            time.sleep(0.1)
        self.control_call("POST", "/device/approve", {"account": 0})
        if p.wait(timeout=120) != 0:
            raise RuntimeError("velbox token failed:\n" + open(self.root + "/token.out").read())

    def close(self):
        try:
            self.kill_daemon()
        except Exception:
            pass
        if self.service:
            self.service.terminate()
            try:
                self.service.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.service.kill()
                self.service.wait()
            os.close(self._parent_w)
            self.service = None
        if self.watchdog:
            self.watchdog.stdin.close()
            self.watchdog.wait()
            self.watchdog = None
        shutil.rmtree(self.tmp, ignore_errors=True)

    # --- the velbox program ---

    def command(self, args, limit):
        t0 = time.monotonic()
        p = subprocess.Popen([self.velbox] + args + self.options, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self.env,
                             start_new_session=True)
        try:
            out, _ = p.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            out, _ = p.communicate()
            return None, out.decode(errors="replace"), time.monotonic() - t0
        return p.returncode, out.decode(errors="replace"), time.monotonic() - t0

    def status_file(self):
        try:
            with open(os.path.join(self.local, ".sync", "status")) as f:
                return f.read().split("\n")
        except OSError:
            return []

    def running(self):
        return self.daemon_pid is not None

    def start(self):
        status, out, _ = self.command(["start"], 120)
        if status != 0:
            raise Failure("start", "velbox start failed (%s): %s" % (status, out))
        until = time.monotonic() + 60
        while time.monotonic() < until:
            lines = self.status_file()
            if lines and lines[0].isdigit() and os.path.exists("/proc/" + lines[0]):
                self.daemon_pid = int(lines[0])
                self.watchdog.stdin.write(("%d\n" % self.daemon_pid).encode())
                self.watchdog.stdin.flush()
                return
            time.sleep(0.05)
        raise Failure("start", "no daemon pid in .sync/status after velbox start")

    def stop(self):
        status, out, _ = self.command(["stop"], 120)
        pid, self.daemon_pid = self.daemon_pid, None
        if status != 0:
            raise Failure("stop", "velbox stop failed (%s): %s" % (status, out))
        self._wait_gone(pid)

    def kill_daemon(self):
        pid, self.daemon_pid = self.daemon_pid, None
        if pid:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self._wait_gone(pid)

    def _wait_gone(self, pid):
        until = time.monotonic() + 60
        while pid and os.path.exists("/proc/%d" % pid) and time.monotonic() < until:
            try:
                with open("/proc/%d/stat" % pid) as f:
                    if f.read().split(") ", 1)[1].startswith("Z"):
                        return
            except OSError:
                return
            time.sleep(0.02)

    def sync(self):
        """`velbox sync`: (status, output, seconds); status None when it
        did not return within the bound."""
        return self.command(["sync"], self.sync_limit)

    # --- push refused for a while ---

    def refuse_push(self, on):
        if on == self.push_refused:
            return
        if on:
            self.control_call("POST", "/scripts", {"origin": "push", "path": "/v1/subscribe",
                                                   "reply": {"status": 503}, "repeat": True})
            try:
                self.control_call("POST", "/push/actions",
                                  {"actions": [{"drop": True}], "timeout_ms": 200})
            except Exception:
                pass  # no open session
        else:
            self.control_call("DELETE", "/scripts")
        self.push_refused = on

    # --- another client of the disk, over WebDAV ---

    def dav_url(self, p):
        return "/disk/" + "/".join(urllib.parse.quote(c, safe="") for c in p.split("/"))

    def dav(self, method, p, body=None, headers=None):
        c = http.client.HTTPSConnection("127.0.0.1", self.storage_port, context=self.tls,
                                        timeout=60)
        h = {"Authorization": "OAuth " + self.token}
        h.update(headers or {})
        try:
            c.request(method, self.dav_url(p), body=body, headers=h)
            r = c.getresponse()
            r.read()
            return r.status
        finally:
            c.close()

    def dav_move(self, src, dst, overwrite=False):
        dest = "https://127.0.0.1:%d%s" % (self.storage_port, self.dav_url(dst))
        return self.dav("MOVE", src, headers={"Destination": dest,
                                              "Overwrite": "T" if overwrite else "F"})


# --- reading the trees ---------------------------------------------------------

def merged_paths(L, R, T):
    """Every path an item may have when each side's moves are merged: an
    item, and each folder above it, stands where either side put it. A file
    renamed on one side inside a folder the other side moved ends at the
    folder's new place under its new name."""
    ROOT = ("root",)

    def ident(s, p):
        if p == "":
            return ROOT
        o = s.origin.get(p)
        return o if o else (s.name, p)

    where = {}  # identity -> [(parent identity, name)] over the sides that hold it
    for s in (L, R):
        for p in s.tree:
            where.setdefault(ident(s, p), []).append((ident(s, parent(p)), base(p)))
    for p in T:
        if p not in where:
            where[p] = [(parent(p) or ROOT, base(p))]
    memo = {ROOT: {""}}

    def paths(i, depth=0):
        if i in memo:
            return memo[i]
        memo[i] = set()  # a cycle of moves ends here
        out = set()
        for pi, name in where.get(i, []):
            if depth < 32:
                for q in paths(pi, depth + 1):
                    out.add(join(q, name))
        memo[i] = out
        return out

    carried = set()
    for i in list(where):
        carried |= paths(i)
    return carried


def read_tree(root, skip):
    """path -> DIR or sha of every item below root; `skip(rel, name)` leaves
    an item (and what is below it) out."""
    out = {}

    def walk(d, rel):
        try:
            entries = sorted(os.listdir(d))
        except OSError:
            return
        for name in entries:
            r = join(rel, name)
            full = os.path.join(d, name)
            if skip(r, name):
                continue
            if os.path.islink(full):
                out[r] = "link"
            elif os.path.isdir(full):
                out[r] = DIR
                walk(full, r)
            else:
                try:
                    with open(full, "rb") as f:
                        out[r] = sha(f.read())
                except OSError:
                    pass
    walk(root, "")
    return out


# Names that stay on one side on purpose: the daemon's own folder and the
# ignore pattern's top-level ".directory" locally; the service's upload
# temporaries on the disk.
LOCAL_ONLY = {".sync", ".directory"}


def local_skip(rel, name):
    return rel in LOCAL_ONLY


def remote_skip(rel, name):
    return name.startswith(".upload-")


def describe(tree, limit=400):
    lines = ["  %s %s" % (p, v[:8] if v != DIR else "/") for p, v in sorted(tree.items())]
    if len(lines) > limit:
        lines = lines[:limit] + ["  ... %d more" % (len(lines) - limit)]
    return "\n".join(lines)


# --- operations ----------------------------------------------------------------

class Driver:
    """Carries out operations on the world and keeps the model; checks at
    each quiescence point."""

    def __init__(self, world, content, out):
        self.w = world
        self.content = content
        self.out = out
        self.agreed = {}  # the tree both sides held at the last check
        self.local_only = {}  # excluded items that live locally only
        self.epoch = 0
        self.new_round()
        self.done = []  # concrete operations carried out
        self.temporaries_seen = set()
        self.checks = 0

    def say(self, text):
        self.out.write(text + "\n")
        self.out.flush()

    def new_round(self):
        self.L = Side("local", self.agreed)
        self.R = Side("remote", self.agreed)

    def cur_epoch(self):
        return ("live" if self.w.running() else "down", self.epoch)

    # Whether an operation of `side` on these paths may run now: it must not
    # meet what the other side changed, unless both happen while the daemon
    # is down in the same stop (then the daemon sees both changes at once,
    # and no race decides the outcome).
    def may_touch(self, side, paths):
        other = self.R if side is self.L else self.L
        for p in paths:
            for q, e in other.footprint.items():
                if related(p, q) and not (not self.w.running() and e == self.cur_epoch()):
                    return False
        return True

    def side(self, name):
        return self.L if name == "L" else self.R

    # --- doing one operation (dict) ---

    def run(self, op):
        """Carries out `op` when it still applies; returns True when done."""
        kind = op["op"]
        fn = getattr(self, "op_" + kind)
        ok = fn(op)
        if ok is not False:
            self.done.append(op)
            self.say("  %s" % json.dumps(op, ensure_ascii=False))
            return True
        return False

    def real(self, sidename, p):
        return os.path.join(self.w.local if sidename == "L" else self.w.disk, p)

    def _paths_ok(self, s, need, free, touched):
        for p in need:
            if not s.exists(p):
                return False
        for p in free:
            if s.exists(p) or (parent(p) and not s.is_dir(parent(p))):
                return False
        return self.may_touch(s, touched)

    # A file written on one side: local through the file system, remote as
    # PUT (or behind the service's back).
    def op_write(self, op):
        s = self.side(op["side"])
        p = op["path"]
        how = op["how"]  # new, inplace, editor, append, truncate, large, middle, same
        if how in ("new", "large"):
            if not self._paths_ok(s, [], [p], [p]):
                return False
        else:
            if not (s.exists(p) and not s.is_dir(p)) or not self.may_touch(s, [p]):
                return False
        real = self.real(op["side"], p)
        if how == "large":
            data = self.content.large(op["n"])
        elif how == "middle":
            data = bytearray(self.current(op["side"], p))
            if len(data) < 64:
                return False
            at = len(data) // 2 + op["n"] % 1000
            data[at:at + 16] = ("middle edit %04d" % (op["n"] % 10000)).encode()
            data = bytes(data)
        elif how == "append":
            data = self.current(op["side"], p) + self.content.new(random.Random(op["n"]), "+", 50)
        elif how == "truncate":
            old = self.current(op["side"], p)
            data = old[: op["n"] % (len(old) + 1)]
            if len(data) == len(old):
                data = old[: len(old) // 2]
        else:
            data = self.content.new(random.Random(op["n"]), p, op.get("size"))
        h = self.content.keep(data)
        if op["side"] == "L":
            if how in ("new", "large"):
                with open(real, "wb") as f:
                    f.write(data)
            elif how == "editor":
                tmp = os.path.join(os.path.dirname(real), "." + base(p) + ".swp")
                with open(tmp, "wb") as f:
                    f.write(data)
                    f.flush()
                    os.fsync(f.fileno())
                os.rename(tmp, real)
            elif how in ("inplace", "same", "truncate", "middle", "append"):
                with open(real, "r+b") as f:
                    if how == "append":
                        f.seek(0, 2)
                        f.write(data[os.path.getsize(real):])
                    elif how == "middle":
                        at = len(data) // 2 + op["n"] % 1000
                        f.seek(at)
                        f.write(data[at:at + 16])
                    else:
                        f.write(data)
                        f.truncate(len(data))
        elif op.get("behind"):
            if how == "editor":
                tmp = os.path.join(os.path.dirname(real), "." + base(p) + ".part")
                with open(tmp, "wb") as f:
                    f.write(data)
                os.rename(tmp, real)
            else:
                with open(real, "wb") as f:
                    f.write(data)
        else:
            if how == "editor":
                tmp = join(parent(p), "." + base(p) + ".upload")
                st = self.w.dav("PUT", tmp, body=data)
                if st not in (200, 201, 204):
                    raise Failure("webdav", "PUT %s: %d" % (tmp, st))
                st = self.w.dav_move(tmp, p, overwrite=True)
            else:
                st = self.w.dav("PUT", p, body=data)
            if st not in (200, 201, 204):
                raise Failure("webdav", "PUT %s: %d" % (p, st))
        s.write(p, h, self.cur_epoch())
        return True

    def current(self, sidename, p):
        h = self.side(sidename).tree[p]
        if h in self.content.store:
            return self.content.store[h]
        with open(self.real(sidename, p), "rb") as f:
            return f.read()

    # The same new content on both sides (daemon down): no conflict copy.
    def op_both_same(self, op):
        p = op["path"]
        if self.w.running():
            return False
        if not all(s.exists(p) and not s.is_dir(p) for s in (self.L, self.R)):
            return False
        if not (self.may_touch(self.L, [p]) and self.may_touch(self.R, [p])):
            return False
        data = self.content.new(random.Random(op["n"]), "same " + p)
        h = self.content.keep(data)
        with open(self.real("L", p), "wb") as f:
            f.write(data)
        st = self.w.dav("PUT", p, body=data)
        if st not in (200, 201, 204):
            raise Failure("webdav", "PUT %s: %d" % (p, st))
        self.L.write(p, h, self.cur_epoch())
        self.R.write(p, h, self.cur_epoch())
        return True

    def op_mkdir(self, op):
        s = self.side(op["side"])
        p = op["path"]
        if not self._paths_ok(s, [], [p], [p]):
            return False
        if op["side"] == "L" or op.get("behind"):
            os.mkdir(self.real(op["side"], p))
        else:
            st = self.w.dav("MKCOL", p)
            if st != 201:
                raise Failure("webdav", "MKCOL %s: %d" % (p, st))
        s.mkdir(p, self.cur_epoch())
        return True

    def op_delete(self, op):
        s = self.side(op["side"])
        p = op["path"]
        if not s.exists(p) or not self.may_touch(s, s.under(p)):
            return False
        real = self.real(op["side"], p)
        if op["side"] == "L" or op.get("behind"):
            if s.is_dir(p):
                shutil.rmtree(real)
            else:
                os.unlink(real)
        else:
            st = self.w.dav("DELETE", p)
            if st not in (200, 204):
                raise Failure("webdav", "DELETE %s: %d" % (p, st))
        s.remove(p, self.cur_epoch())
        return True

    def _move(self, s, sidename, src, dst, behind):
        if sidename == "L" or behind:
            os.rename(self.real(sidename, src), self.real(sidename, dst))
        else:
            st = self.w.dav_move(src, dst)
            if st not in (201, 204):
                raise Failure("webdav", "MOVE %s -> %s: %d" % (src, dst, st))
        s.move(src, dst, self.cur_epoch())

    def _move_ok(self, s, src, dst):
        if not s.exists(src) or below(dst, src):
            return False
        moved = s.under(src)
        return self._paths_ok(s, [], [dst], moved + [rebase(q, src, dst) for q in moved])

    # Renames and moves: one (a rename or a move into another folder), two in
    # a row ("twice"), into a folder made for it ("newdir"), or two names
    # swapped through a third ("swap").
    def op_move(self, op):
        s = self.side(op["side"])
        src, dst = op["src"], op["dst"]
        how = op.get("how", "one")
        behind = op.get("behind")
        if how == "swap":
            other, via = dst, op["via"]
            if not (s.exists(src) and s.exists(other)) or related(src, other):
                return False
            if not self._paths_ok(s, [], [via], s.under(src) + s.under(other) +
                                  [rebase(q, src, via) for q in s.under(src)] + [via]):
                return False
            self._move(s, op["side"], src, via, behind)
            self._move(s, op["side"], other, src, behind)
            self._move(s, op["side"], via, other, behind)
            return True
        if how == "newdir":
            folder = op["folder"]
            if not s.exists(src) or not self._paths_ok(s, [], [folder], [folder]) \
                    or parent(folder) == src or below(folder, src):
                return False
            dst = join(folder, base(src))
            moved = s.under(src)
            if not self.may_touch(s, moved + [rebase(q, src, dst) for q in moved]):
                return False
            self.op_mkdir({"op": "mkdir", "side": op["side"], "path": folder, "behind": behind})
            self._move(s, op["side"], src, dst, behind)
            return True
        if not self._move_ok(s, src, dst):
            return False
        if how == "twice":
            mid = op["mid"]
            if not self._move_ok(s, src, mid):
                return False
            self._move(s, op["side"], src, mid, behind)
            if not self._move_ok(s, mid, dst):
                return True
            self._move(s, op["side"], mid, dst, behind)
            return True
        self._move(s, op["side"], src, dst, behind)
        return True

    def op_excluded(self, op):
        p = ".directory"
        if p in self.local_only or self.L.exists(p):
            return False
        data = self.content.new(random.Random(op["n"]), p, 30)
        with open(self.real("L", p), "wb") as f:
            f.write(data)
        self.local_only[p] = self.content.keep(data)
        return True

    # --- daemon actions ---

    def op_stop(self, op):
        if not self.w.running():
            return False
        self.w.stop()
        self.epoch += 1
        return True

    def op_kill(self, op):
        if not self.w.running():
            return False
        time.sleep(op.get("after_ms", 0) / 1000.0)
        self.w.kill_daemon()
        self.epoch += 1
        return True

    def op_start(self, op):
        if self.w.running():
            return False
        self.w.start()
        self.epoch += 1
        return True

    def op_sync(self, op):
        if not self.w.running():
            return False
        status, out, took = self.w.sync()
        if status is None:
            raise Failure("sync-hang", "velbox sync (mid-round) did not return in %d s"
                          % self.w.sync_limit)
        return True

    def op_push(self, op):
        if op["refuse"] == self.w.push_refused:
            return False
        self.w.refuse_push(op["refuse"])
        return True

    def op_pause(self, op):
        time.sleep(op["ms"] / 1000.0)
        return True

    def op_check(self, op):
        if not self.w.running():
            self.w.start()
            self.epoch += 1
        self.check()
        return True

    # --- the check at a quiescence point ---

    def check(self):
        self.checks += 1
        w = self.w
        status, out, took = w.sync()
        if status is None:
            raise Failure("sync-hang", "velbox sync did not return within %d s" % w.sync_limit)
        said_synced = status == 0 and "Directory synced" in out
        # The status says idle once sync returned.
        idle = False
        until = time.monotonic() + 10
        while time.monotonic() < until:
            lines = w.status_file()
            if len(lines) > 1 and lines[1].strip() == "idle":
                idle = True
                break
            time.sleep(0.05)
        local = read_tree(w.local, local_skip)
        remote = read_tree(w.disk, remote_skip)
        problems = []
        if local != remote:
            problems.append(("trees-differ", self.tree_diff(local, remote)))
        if status != 0 or not said_synced:
            problems.append(("sync-failed", "velbox sync exit %s: %s" % (status, out.strip())))
        if said_synced and local != remote:
            problems.append(("synced-out-of-step", "\"Directory synced\" with the trees apart"))
        if said_synced and not idle:
            problems.append(("not-idle", "status after sync: %r" % w.status_file()))
        problems += self.model_problems(local)
        problems += self.local_only_problems(remote)
        problems += self.temporary_problems()
        if problems:
            text = "\n".join("[%s] %s" % p for p in problems)
            # Whether it comes right later, for the diagnosis.
            later = []
            for _ in range(2):
                s2, o2, t2 = w.sync()
                l2, r2 = read_tree(w.local, local_skip), read_tree(w.disk, remote_skip)
                later.append("sync again: exit %s in %.1f s, trees %s" %
                             (s2, t2, "equal" if l2 == r2 else "differ"))
                if s2 is None:
                    break
            raise Failure(problems[0][0], text + "\n" + "\n".join(later) +
                          "\nlocal tree:\n" + describe(local) + "\nremote tree:\n" +
                          describe(remote))
        self.say("  check %d: in step, %d items, sync %.1f s" % (self.checks, len(local), took))
        self.agreed = local
        self.new_round()

    def tree_diff(self, a, b):
        lines = []
        for p in sorted(set(a) | set(b)):
            if a.get(p) != b.get(p):
                lines.append("  %s: local %s remote %s" % (
                    p, (a.get(p) or "-")[:8], (b.get(p) or "-")[:8]))
        return "\n" + "\n".join(lines[:100])

    def model_problems(self, final):
        L, R, T = self.L, self.R, self.agreed
        out = []

        def meets(side_a, p, origin, carry=None):
            for q in side_a.footprint:
                if related(p, q) or (origin and related(origin, q)):
                    return True
                # A change of the other side that this side's moves carried
                # to p (a folder moved here with the server's new file in it).
                if carry and related(p, carry(q)):
                    return True
            return False

        def crossed(p):
            """The item at p meets changes of both sides."""
            for s, o in ((L, R), (R, L)):
                if p in s.tree and meets(o, p, s.origin.get(p), s.translate):
                    return True
            if p in T and (meets(L, p, p) and meets(R, p, p)):
                return True
            return False

        known = set(T) | set(L.tree) | set(R.tree)
        # Exactly what the changing side made of it, where the sides do not meet.
        exact = []
        for p in sorted(known):
            if crossed(p):
                continue
            if p in L.footprint:
                want = L.tree.get(p)
            elif p in R.footprint:
                want = R.tree.get(p)
            else:
                want = T.get(p)
            if final.get(p) != want:
                why = "lost" if want and not final.get(p) else (
                    "came back" if not want else "other content")
                exact.append((p, ("model-" + why.replace(" ", "-"),
                                  "%s: want %s, have %s" % (p, (want or "absent")[:8],
                                                            (final.get(p) or "absent")[:8]))))
        # Every content written in the round is on both sides, somewhere.
        have = set(final.values())
        for s in (L, R):
            for p, h in s.written.items():
                # A write of the content the item already held (an empty
                # file emptied again) changed nothing: the other side's edit
                # rightly wins without a copy.
                if s.origin.get(p) and T.get(s.origin[p]) == h:
                    continue
                if h not in have:
                    out.append(("lost-write", "%s side's write of %s (%s) is nowhere"
                                % (s.name, p, h[:8])))
        # Every other item is explained: a path of either side, a path that
        # the other side's moves carried, or a conflict copy of an item both
        # sides changed.
        carried = set()
        for p in L.tree:
            carried.add(R.translate(L.origin.get(p) or p) if L.origin.get(p) else R.translate(p))
        for p in R.tree:
            carried.add(L.translate(R.origin.get(p) or p) if R.origin.get(p) else L.translate(p))
        for s, o in ((L, R), (R, L)):
            for p in s.tree:
                carried.add(o.translate(p))
                carried.add(o.translate_folder(p))
                if s.origin.get(p):
                    carried.add(o.translate_folder(s.origin[p]))
        carried |= merged_paths(L, R, T)
        both = set()
        for p in known:
            lo = L.origin.get(p, p if p in T else None)
            ro = R.origin.get(p, p if p in T else None)
            if (lo and lo in L.direct and lo in R.direct) or \
                    (p in L.created and p in R.created) or \
                    (p in L.created and any(L.translate(q) == p for q in R.created)) or \
                    (p in R.created and any(R.translate(q) == p for q in L.created)) or \
                    (lo and lo in L.direct and ro and ro in R.direct):
                if not (L.tree.get(p) == R.tree.get(p) and L.tree.get(p) not in (None, DIR)):
                    both.add(p)
                    both.add(L.translate(p))
                    both.add(R.translate(p))
        # Changes to an item whose folder the other side removed: the item
        # may come back with its folder, or as a copy.
        for s, o in ((L, R), (R, L)):
            for p in s.written:
                if meets(o, p, s.origin.get(p)):
                    both.add(p)
                    both.add(o.translate(s.origin.get(p) or p))
        def copy_of_both(p):
            """A conflict copy's name: a copy deleted before may be made again
            at the same free name by a later conflict."""
            return any(join(parent(p), c) in both for c in unnumbered(base(p)))

        # A conflict copy at a name that a copy deleted in the round had is
        # the new conflict's, not the old copy back.
        out += [e for p, e in exact if not (e[0] == "model-came-back" and copy_of_both(p))]
        # What a side removed or moved away does not come back, unless the
        # other side put something new below it.
        for p in sorted(T):
            for s, o in ((L, R), (R, L)):
                if p in s.tree or p not in final or copy_of_both(p):
                    continue
                o_items = {q: o.tree[q] for q in o.under(p)}
                t_items = {q: T[q] for q in T if below(q, p)}
                if all(t_items.get(q) == v for q, v in o_items.items()):
                    out.append(("came-back", "%s removed or moved away on the %s side is back"
                                % (p, s.name)))
                    break
        for p in sorted(final):
            if p in known or p in carried:
                continue
            parts = p.split("/")
            ok = False
            for i in range(len(parts)):
                for cand in unnumbered(parts[i]):
                    q = "/".join(parts[:i] + [cand])
                    if q in both:
                        ok = True
            if not ok:
                kind = "temporary" if TEMPORARY.match(base(p)) else "unexplained"
                if any(unnumbered(c) for c in parts):
                    kind = "needless-conflict-copy"
                out.append((kind, "%s (%s)" % (p, final[p][:8])))
        return out

    def local_only_problems(self, remote):
        out = []
        for p, h in self.local_only.items():
            real = self.real("L", p)
            if not os.path.isfile(real):
                out.append(("excluded-lost", "%s is gone locally" % p))
            if p in remote or os.path.exists(os.path.join(self.w.disk, p)):
                out.append(("excluded-uploaded", "%s reached the service" % p))
        return out

    def temporary_problems(self):
        out = []
        meta = os.path.join(self.w.local, ".sync")
        found = set()
        for d, _, names in os.walk(meta):
            for n in names:
                # A kill during one of the core's small writes leaves its
                # temporary as it was: no start sweeps those.
                if TEMPORARY.match(n) and not CORE_WRITER_TEMPORARY.match(n):
                    found.add(os.path.relpath(os.path.join(d, n), meta))
        stale = found & self.temporaries_seen
        if len(found) > 4 or len(stale) > 2:
            out.append(("temporaries", "in .sync: %s (still there from the last check: %s)"
                        % (sorted(found), sorted(stale))))
        self.temporaries_seen = found
        return out


# --- the generator: a seeded random sequence of operations ---------------------

class Generator:
    def __init__(self, rng, driver, without=(), round_ops=10):
        self.round_ops = round_ops
        self.rng = rng
        self.d = driver
        self.n = 0
        # Kinds of operations left out, to look past a known fault:
        # "restart" (no stop, kill or start within the run, so no rounds
        # with the daemon down either), "dirmove" (folders are not moved or
        # renamed), "conflict" (no changes of the same item on both sides).
        self.without = set(without)

    def pick(self, seq):
        return self.rng.choice(seq) if seq else None

    def fresh_name(self, s, folder, dir_=False):
        names = DIR_NAMES if dir_ else FILE_NAMES
        for _ in range(10):
            n = self.rng.choice(names)
            if self.rng.random() < 0.3:
                n = ("%s%d" % (n, self.rng.randrange(100))) if dir_ else (
                    "%d %s" % (self.rng.randrange(100), n))
            p = join(folder, n)
            if not s.exists(p):
                return p
        return None

    def folder(self, s):
        return self.pick([""] * 2 + s.dirs())

    def next_n(self):
        self.n += 1
        return self.rng.randrange(1 << 30)

    def large_files(self, s):
        store = self.d.content.store
        return [f for f in s.files() if len(store.get(s.tree[f], b"")) >= LARGE_SIZE]

    def side_op(self, side):
        """One change of a side (L or R), or None when none fits."""
        s = self.d.side(side)
        rng = self.rng
        behind = side == "R" and rng.random() < 0.3
        k = rng.random()
        files, dirs = s.files(), s.dirs()
        n = self.next_n()
        if k < 0.22 or not files:
            d = self.folder(s)
            p = self.fresh_name(s, d)
            if p is None:
                return None
            if rng.random() < 0.05 and not self.large_files(s):
                return {"op": "write", "side": side, "path": p, "how": "large", "n": n,
                        "behind": behind}
            return {"op": "write", "side": side, "path": p, "how": "new", "n": n,
                    "behind": behind}
        if k < 0.45:
            p = self.pick(files)
            large = self.large_files(s)
            if large and rng.random() < 0.3:
                return {"op": "write", "side": side, "path": self.pick(large), "how": "middle",
                        "n": n, "behind": behind}
            how = rng.choice(["inplace", "editor", "editor", "append", "truncate"])
            if side == "R" and not behind and how in ("inplace", "append", "truncate"):
                pass  # through WebDAV every write is a whole PUT
            return {"op": "write", "side": side, "path": p, "how": how, "n": n, "behind": behind}
        if k < 0.55:
            d = self.folder(s)
            p = self.fresh_name(s, d, dir_=True)
            return p and {"op": "mkdir", "side": side, "path": p, "behind": behind}
        if k < 0.65:
            p = self.pick(files if rng.random() < 0.6 or not dirs else dirs)
            return {"op": "delete", "side": side, "path": p, "behind": behind}
        # moves and renames
        items = sorted(s.tree)
        if "dirmove" in self.without:
            items, dirs = files, []
        src = self.pick(dirs if dirs and rng.random() < 0.5 else items)
        if src is None:
            return None
        isdir = s.is_dir(src)
        how = rng.choice(["rename", "move", "sibling", "twice", "newdir", "swap"])
        if how == "rename":
            dst = self.fresh_name(s, parent(src), isdir)
        elif how == "move":
            dst = self.fresh_name(s, self.folder(s), isdir)
            if dst and base(dst) != base(src) and rng.random() < 0.6:
                dst = join(parent(dst), base(src))
        elif how == "sibling":
            sib = [x for x in dirs if parent(x) == parent(src) and x != src]
            if not sib:
                return None
            dst = join(self.pick(sib), base(src))
        elif how == "twice":
            mid = self.fresh_name(s, parent(src), isdir)
            dst = self.fresh_name(s, parent(src), isdir)
            if not mid or not dst or mid == dst:
                return None
            return {"op": "move", "side": side, "how": "twice", "src": src, "mid": mid,
                    "dst": dst, "behind": behind}
        elif how == "newdir":
            if "dirmove" in self.without and isdir:
                return None
            folder = self.fresh_name(s, parent(src), True)
            return folder and {"op": "move", "side": side, "how": "newdir", "src": src,
                               "dst": "", "folder": folder, "behind": behind}
        else:
            same = [x for x in items if parent(x) == parent(src) and x != src and
                    s.is_dir(x) == isdir]
            if "dirmove" in self.without and isdir:
                return None
            if not same:
                return None
            via = self.fresh_name(s, parent(src), isdir)
            return via and {"op": "move", "side": side, "how": "swap", "src": src,
                            "dst": self.pick(same), "via": via, "behind": behind}
        return dst and {"op": "move", "side": side, "how": "one", "src": src, "dst": dst,
                        "behind": behind}

    def conflict_op(self):
        """Both sides change the same item (the daemon is down)."""
        L, R = self.d.L, self.d.R
        common = sorted(p for p in L.tree if R.tree.get(p) == L.tree.get(p))
        files = [p for p in common if L.tree[p] != DIR]
        dirs = [p for p in common if L.tree[p] == DIR]
        rng = self.rng
        kind = rng.choice(["edit-edit", "edit-edit", "same", "delete-edit", "edit-delete",
                           "move-move", "move-edit", "delete-delete", "new-new"])
        ops = []
        if kind == "new-new":
            d = self.folder(L)
            p = self.fresh_name(L, d)
            if not p or R.exists(p) or (d and not R.is_dir(d)):
                return []
            for side in "LR":
                ops.append({"op": "write", "side": side, "path": p, "how": "new",
                            "n": self.next_n()})
            return ops
        if not files:
            return []
        p = self.pick(files)
        if kind == "same":
            return [{"op": "both_same", "path": p, "n": self.next_n()}]
        edit = lambda side: {"op": "write", "side": side, "path": p,
                             "how": rng.choice(["inplace", "editor", "append"]),
                             "n": self.next_n()}
        if kind == "edit-edit":
            return [edit("L"), edit("R")]
        if kind == "delete-edit":
            return [{"op": "delete", "side": "L", "path": p}, edit("R")]
        if kind == "edit-delete":
            return [edit("L"), {"op": "delete", "side": "R", "path": p}]
        if kind == "delete-delete":
            t = self.pick(dirs) if dirs and rng.random() < 0.5 else p
            return [{"op": "delete", "side": "L", "path": t},
                    {"op": "delete", "side": "R", "path": t}]
        if kind == "move-move":
            t = self.pick(dirs) if dirs and rng.random() < 0.5 else p
            a = self.fresh_name(L, parent(t), L.is_dir(t))
            b = self.fresh_name(R, parent(t), L.is_dir(t))
            if not a or not b:
                return []
            return [{"op": "move", "side": "L", "how": "one", "src": t, "dst": a},
                    {"op": "move", "side": "R", "how": "one", "src": t, "dst": b}]
        # move-edit: one side moves the folder or file, the other edits it
        t = parent(p) if parent(p) and rng.random() < 0.6 else p
        mover = rng.choice("LR")
        s = self.d.side(mover)
        dst = self.fresh_name(s, parent(t), s.is_dir(t))
        if not dst:
            return []
        return [{"op": "move", "side": mover, "how": "one", "src": t, "dst": dst},
                edit("R" if mover == "L" else "L")]

    def round(self):
        """The operations of one round, to its check, each made once the
        one before it has been carried out."""
        rng = self.rng
        d = self.d
        offline = rng.random() < 0.3 and "restart" not in self.without
        if offline:
            yield ({"op": "kill", "after_ms": rng.choice([0, 0, 50, 200, 600])}
                   if rng.random() < 0.5 else {"op": "stop"})
        for _ in range(rng.randint(2, self.round_ops)):
            r = rng.random()
            if offline and r < 0.35 and "conflict" not in self.without:
                for op in self.conflict_op():
                    yield op
                continue
            if not offline and r < 0.05 and "restart" not in self.without:
                yield {"op": "kill", "after_ms": rng.choice([0, 30, 100, 400, 1000])}
                yield {"op": "pause", "ms": rng.choice([0, 100, 500])}
                yield {"op": "start"}
                continue
            if not offline and r < 0.08:
                yield {"op": "sync"}
                continue
            if r < 0.10:
                yield {"op": "push", "refuse": not d.w.push_refused}
                continue
            if r < 0.12 and d.w.running():
                yield {"op": "pause", "ms": rng.choice([50, 300, 1000])}
                continue
            if r < 0.13:
                yield {"op": "excluded", "n": self.next_n()}
                continue
            op = self.side_op("L" if rng.random() < 0.55 else "R")
            if op:
                yield op
        yield {"op": "check"}


# --- running a seed, replaying a list, shrinking ----------------------------------

def make_world(args, tag):
    root = tempfile.mkdtemp(prefix="vbmodel-%s-" % tag, dir=args.work)
    return root, World(args.velbox, root, None, args.sync_limit)


def run_ops(args, ops_source, tag, log):
    """Runs operations (a generator function or a list); returns (failure or
    None, the operations done, the root)."""
    root, world = make_world(args, tag)
    content = Content()
    d = Driver(world, content, log)
    failure = None
    try:
        world.start()
        d.check()
        if callable(ops_source):
            gen = Generator(random.Random(args.seed), d,
                            [w for w in args.without.split(",") if w], args.round_ops)
            while len([o for o in d.done if o["op"] not in ("check", "pause")]) < args.ops:
                for op in gen.round():
                    d.run(op)
            d.run({"op": "check"})
        else:
            for op in ops_source:
                d.run(op)
            d.run({"op": "check"})
    except Failure as f:
        failure = f
    except Exception as e:
        failure = Failure("driver-error", traceback.format_exc())
    finally:
        world.close()
    return failure, d.done, root


def print_log_lines(root, failure, done):
    """The core.log lines that name the paths of the failure (or of the last
    operations), and the log's last lines."""
    try:
        with open(os.path.join(root, "Velbox", ".sync", "core.log"), errors="replace") as f:
            lines = f.readlines()
    except OSError:
        return
    paths = set()
    for line in failure.text.split("\n")[:40]:
        m = re.match(r"^\s*(?:\[[a-z-]+\] )?([^:]+?)(?: \(|: | removed| is | reached)", line)
        if m and "/" not in m.group(1)[:1] and len(m.group(1)) < 200:
            paths.add(m.group(1).strip())
    for op in done[-6:]:
        for k in ("path", "src", "dst"):
            if op.get(k):
                paths.add(op[k])
    named = [l for l in lines if any('"%s' % p in l for p in paths if p)]
    print("core.log lines naming %s (%d, the last 80):" % (sorted(paths), len(named)))
    print("".join(named[-80:]))
    print("core.log, the last 30 lines:")
    print("".join(lines[-30:]))


def keep_logs(root, dest):
    os.makedirs(dest, exist_ok=True)
    meta = os.path.join(root, "Velbox", ".sync")
    for n in ("core.log", "cli.log", "push.log"):
        if os.path.exists(os.path.join(meta, n)):
            shutil.copy(os.path.join(meta, n), dest)
    for n in ("service.log",):
        if os.path.exists(os.path.join(root, n)):
            shutil.copy(os.path.join(root, n), dest)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--velbox", required=True, help="the built velbox program")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--ops", type=int, default=200, help="operations of the sequence")
    ap.add_argument("--sync-limit", type=int, default=int(os.environ.get("VELBOX_MODEL_SYNC_LIMIT", 120)),
                    help="seconds within which `velbox sync` must return")
    ap.add_argument("--work", default=None, help="where the runs' folders go")
    ap.add_argument("--keep", default=None, help="keep trees and logs of a failing run here")
    ap.add_argument("--round-ops", type=int, default=10,
                    help="at most this many operations between two checks")
    ap.add_argument("--without", default="",
                    help="kinds of operations to leave out: restart, dirmove, conflict")
    ap.add_argument("--keep-all", action="store_true", help="keep the run's folder also when it passes")
    ap.add_argument("--replay", default=None, help="run the operations of this JSON file")
    ap.add_argument("--shrink-minutes", type=float, default=0,
                    help="shrink a failing sequence for at most this long")
    args = ap.parse_args()
    # A time-out's SIGTERM still stops the daemon and the service.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1 << 31)
    if not args.replay:
        print("seed %d" % args.seed, flush=True)
    args.velbox = os.path.abspath(args.velbox)
    log = sys.stdout
    t0 = time.monotonic()
    if args.replay:
        with open(args.replay) as f:
            ops = json.load(f)["operations"]
        failure, done, root = run_ops(args, ops, "replay", log)
    else:
        failure, done, root = run_ops(args, lambda: None, "seed%d" % args.seed, log)
    took = time.monotonic() - t0
    if not failure:
        print("seed %d: %d operations, in step at every check (%.0f s)" %
              (args.seed, len(done), took))
        if args.keep_all:
            print("kept: %s" % root)
        else:
            shutil.rmtree(root, ignore_errors=True)
        print("1 passed, 0 failed")
        return 0
    print("FAILED seed %d after %d operations (%.0f s): %s" %
          (args.seed, len(done), took, failure.kind))
    print(failure.text)
    print_log_lines(root, failure, done)
    keep = args.keep
    if keep:
        dest = os.path.join(keep, "seed-%d" % args.seed)
        if os.path.exists(dest):
            shutil.rmtree(dest)
        shutil.move(root, dest)
        root = dest
        with open(os.path.join(dest, "operations.json"), "w") as f:
            json.dump({"seed": args.seed, "failure": failure.kind, "text": failure.text,
                       "operations": done}, f, ensure_ascii=False, indent=1)
        print("kept: %s (operations.json replays with --replay)" % dest)
    else:
        shutil.rmtree(root, ignore_errors=True)
    if args.shrink_minutes > 0:
        shrink(args, done, failure, keep)
    print("0 passed, 1 failed")
    return 1


GENERIC_KINDS = {"trees-differ", "synced-out-of-step", "unexplained", "sync-failed"}


def failure_kinds(f):
    return set(re.findall(r"^\[([a-z-]+)\]", f.text, re.M)) | {f.kind}


def shrink(args, ops, failure, keep):
    """Drops chunks of operations while the same check still fails: the
    trial must show the failure's particular kinds (a lost write, a hang),
    not only trees that differ."""
    wanted = failure_kinds(failure) - GENERIC_KINDS or {failure.kind}
    until = time.monotonic() + args.shrink_minutes * 60
    null = open(os.devnull, "w")
    best = [o for o in ops if o["op"] != "pause"] + []
    chunk = max(1, len(best) // 2)
    while chunk >= 1 and time.monotonic() < until:
        i = 0
        changed = False
        while i < len(best) and time.monotonic() < until:
            trial = best[:i] + best[i + chunk:]
            f, done, root = run_ops(args, trial, "shrink", null)
            shutil.rmtree(root, ignore_errors=True)
            if f and wanted <= failure_kinds(f):
                best = [o for o in done]
                changed = True
                print("shrink: %d operations still fail (%s)" % (len(best), f.kind), flush=True)
            else:
                i += chunk
        if not changed:
            chunk //= 2
    print("shrunk sequence (%d operations):" % len(best))
    for o in best:
        print("  " + json.dumps(o, ensure_ascii=False))
    if keep:
        with open(os.path.join(keep, "seed-%d" % args.seed, "shrunk.json"), "w") as f:
            json.dump({"seed": args.seed, "failure": failure.kind, "operations": best}, f,
                      ensure_ascii=False, indent=1)


if __name__ == "__main__":
    sys.exit(main())
