#!/usr/bin/env python3
"""Sync soak: three engram devices of one account against a real engram-server, with skewed
clocks that are also set forward and back while the devices run, kill -9 of devices, server
restarts and an AI stand-in that answers late, badly or with errors. The work mixes captures,
images, edits, deletions, merges, links and their removal. Run by bench/sync_soak.sh (which
builds what it needs); not part of the test command.

At the end, with faults off, the devices sync until quiet and the soak counts:
  lost user writes   a field whose last user write (after the record's last deletion) is not
                     what every device shows, or a record kept alive by such a write that is gone
  deleted back       a record deleted by the user, with no user edit after, that a device shows
  stuck              a record still "pending" on a device
  missing files      a record with a stored file whose file a device cannot serve, or serves
                     with other bytes than another device (a file that a device holds back
                     because the account's storage on the server is full, --quota-mb, is
                     counted apart when that device serves it)
  devices differ     records whose synced fields differ between devices
  links lost         a link the user made (and never removed) between records that live, or whose
                     records went into merged ones that live, missing on a device
  dangling links     a live link with a record at an end that is gone, on a device or the server
  links differ       devices whose live links differ
A merged source counts as deleted by the merge, unless a user write to it that the merging device
had not received yet keeps it (beside the merged record); a merge during which that device synced
leaves its sources out of the count.
  crashes            a device or the server ending without the soak ending it
  sanitizer reports  AddressSanitizer/UBSan errors in the processes' standard error (when the
                     build is a sanitizer build: ENGRAM_BUILD_DIR=build-asan)
Lost writes are also counted by record, and the records showing a value no user wrote (the
AI's or the rules') in place of the user's last write are counted apart.
"""

import argparse
import hashlib
import http.client
import http.server
import json
import os
import random
import signal
import sqlite3
import socketserver
import subprocess
import sys
import threading
import time
import urllib.parse

PASSWORD = "soak password 1"


def log(*parts):
    print(time.strftime("%H:%M:%S"), *parts, flush=True)


# ---- The AI stand-in ---------------------------------------------------------------------


class AiMode:
    """How the stand-in answers: 'chaos' (late, no JSON, errors, hangs mixed in) or 'good'."""

    def __init__(self, seed):
        self.mode = "chaos"
        self.rng = random.Random(seed)
        self.lock = threading.Lock()
        self.counts = {}

    def pick(self):
        with self.lock:
            if self.mode == "good":
                kind = "good"
            else:
                r = self.rng.random()
                kind = ("good" if r < 0.45 else "late" if r < 0.65 else "nojson" if r < 0.78
                        else "error" if r < 0.90 else "broken" if r < 0.95 else "hang")
            self.counts[kind] = self.counts.get(kind, 0) + 1
            return kind, self.rng.randint(1, 10**6)


def make_ai_handler(mode):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, body):
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = json.loads(self.rfile.read(length) or b"{}")
            if self.path.endswith("/embeddings"):
                inputs = body.get("input", [])
                if isinstance(inputs, str):
                    inputs = [inputs]
                data = []
                for i, text in enumerate(inputs):
                    h = hashlib.sha256(str(text).encode()).digest()
                    v = [(b - 128) / 128.0 for b in h[:16]]
                    data.append({"object": "embedding", "index": i, "embedding": v})
                return self.reply(200, {"object": "list", "data": data, "model": "e"})
            if not self.path.endswith("/chat/completions"):
                return self.reply(404, {"error": {"message": "not found"}})
            kind, n = mode.pick()
            if kind == "hang":
                time.sleep(90)
            if kind == "late":
                time.sleep(3 + n % 20)
            if kind == "error":
                return self.reply(500 if n % 2 else 429, {"error": {"message": "stand-in error"}})
            if kind == "broken":
                data = b'{"choices": [{"message": {"content": "{\\"title\\": '
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                return
            content = ("Sorry, no JSON today." if kind == "nojson" else json.dumps({
                "title": "AI title %d" % n, "summary": "AI summary %d" % n,
                "tags": ["work"], "people": ["Ann"], "event_date": None, "todo": None}))
            self.reply(200, {"choices": [{"message": {"role": "assistant", "content": content}}]})

    return Handler


class ThreadingServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A device that gave up on a late answer closed its end: that is the point of "late".
        if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            return
        super().handle_error(request, client_address)


# ---- Processes ---------------------------------------------------------------------------


class Server:
    def __init__(self, exe, port, data_dir, env=None):
        self.exe, self.port, self.data_dir = exe, port, data_dir
        self.env = dict(os.environ, **(env or {}))
        self.proc = None
        self.stopped = False  # an exit the soak caused; any other is a crash
        self.out_lines = []
        self.lock = threading.Lock()

    def start(self):
        self.stopped = False
        self.proc = subprocess.Popen(
            [self.exe, "--listen", "127.0.0.1:%d" % self.port, "--data-dir", self.data_dir],
            stdout=subprocess.PIPE, stderr=open(os.path.join(self.data_dir, "..", "server.err"), "a"),
            text=True, env=self.env)
        threading.Thread(target=self._read, args=(self.proc,), daemon=True).start()
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=2)
                c.request("GET", "/api/server/info")
                c.getresponse().read()
                return
            except OSError:
                time.sleep(0.2)
        raise RuntimeError("engram-server did not start")

    def _read(self, proc):
        for line in proc.stdout:
            with self.lock:
                self.out_lines.append(line.strip())

    def stop(self, sig):
        self.stopped = True
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def code_for(self, email):
        prefix = "code for %s: " % email
        deadline = time.time() + 20
        while time.time() < deadline:
            with self.lock:
                for line in reversed(self.out_lines):
                    if line.startswith(prefix):
                        return line[len(prefix):]
            time.sleep(0.1)
        raise RuntimeError("no code for " + email)

    def post(self, path, body):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        c.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
        r = c.getresponse()
        return r.status, r.read()


class Device:
    def __init__(self, name, exe, port, data_dir, shift, shim, env, movable):
        self.name, self.exe, self.port, self.data_dir = name, exe, port, data_dir
        self.shift, self.shim, self.env = shift, shim, env
        # A clock the soak sets while the device runs: the shim reads its shift from this file.
        self.movable = movable
        self.shift_file = data_dir + ".clock"
        self.set_shift(shift)
        self.proc = None
        self.stopped = False  # an exit the soak caused; any other is a crash
        self.token = None

    def set_shift(self, seconds):
        self.shift_now = seconds
        with open(self.shift_file + ".tmp", "w") as f:
            f.write("%d\n" % seconds)
        os.replace(self.shift_file + ".tmp", self.shift_file)

    def start(self):
        self.stopped = False
        env = dict(os.environ, **self.env)
        if self.movable:
            env["LD_PRELOAD"] = self.shim
            env["ENGRAM_CLOCK_SHIFT_FILE"] = self.shift_file
        elif self.shift:
            env["LD_PRELOAD"] = self.shim
            env["ENGRAM_CLOCK_SHIFT"] = str(self.shift)
        self.proc = subprocess.Popen(
            [self.exe, "--headless", "--port", str(self.port), "--data-dir", self.data_dir],
            stdout=subprocess.PIPE, stderr=open(self.data_dir + ".err", "a"), text=True, env=env)
        deadline = time.time() + 60
        while time.time() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            if "token=" in line:
                self.token = urllib.parse.parse_qs(urllib.parse.urlparse(line.strip()).query)["token"][0]
                threading.Thread(target=lambda p=self.proc: [None for _ in p.stdout], daemon=True).start()
                return
        raise RuntimeError("engram %s did not start" % self.name)

    def kill(self):
        self.stopped = True
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()

    def stop(self):
        self.stopped = True
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.kill()

    def call(self, method, path, body=None, content_type="application/json", timeout=180):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        headers = {"X-Engram-Token": self.token, "Host": "127.0.0.1:%d" % self.port}
        if body is not None:
            headers["Content-Type"] = content_type
            if content_type == "application/json":
                body = json.dumps(body)
        c.request(method, path, body, headers)
        r = c.getresponse()
        data = r.read()
        return r.status, data

    def json(self, method, path, body=None):
        status, data = self.call(method, path, body)
        try:
            return status, json.loads(data or b"null")
        except ValueError:
            return status, None

    def live_links(self):
        """The live links in the device's database, as (from, to, type)."""
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.data_dir, "engram.db"), uri=True,
                             timeout=30)
        try:
            return {tuple(r) for r in db.execute(
                "SELECT from_record_id, to_record_id, relation_type FROM relations "
                "WHERE deleted_at IS NULL")}
        finally:
            db.close()

    def records(self):
        out, offset = {}, 0
        while True:
            status, page = self.json("GET", "/api/records?limit=200&offset=%d" % offset)
            if status != 200:
                raise RuntimeError("%s records: %s" % (self.name, status))
            for item in page["items"]:
                out[item["id"]] = item
            offset += len(page["items"])
            if not page["has_more"] or not page["items"]:
                return out


# ---- The run -----------------------------------------------------------------------------


SYNCED = ["title", "content", "summary", "tags", "people", "event_date", "todo", "file_name",
          "stored_name", "mime_type", "status", "created_at", "updated_at", "edited_fields"]


class Soak:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.root = args.dir
        os.makedirs(self.root, exist_ok=True)
        server_env = {}
        if args.quota_mb:
            server_env["ENGRAM_SERVER_SYNC_QUOTA_MB"] = str(args.quota_mb)
        self.server = Server(args.server, args.base_port, os.path.join(self.root, "server"),
                             server_env)
        os.makedirs(self.server.data_dir, exist_ok=True)
        self.ai_mode = AiMode(args.seed)
        env = {}
        shifts = [0, 0, 0] if args.true_clocks else [0, 600, -300]
        self.devices = []
        for i, name in enumerate(["a", "b", "c"]):
            d = os.path.join(self.root, name)
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "settings.json"), "w") as f:
                json.dump({"AuthServerUrl": "http://127.0.0.1:%d" % args.base_port,
                           "BaseUrl": "http://127.0.0.1:%d" % (args.base_port + 1),
                           "ApiKey": "sk-soak", "AiUseProxy": False, "Model": "soak-model",
                           "EmbeddingModel": "soak-embed",
                           "VisionModel": "", "SyncIntervalMinutes": 1, "AutoCollect": False,
                           "ReminderEnabled": False}, f)
            self.devices.append(Device(name, args.engram, args.base_port + 10 + i, d, shifts[i],
                                       args.shim, env, movable=not args.true_clocks))
        # What the user did: per record, its user writes and deletions in the order made.
        self.writes = {}     # (id, field) -> [(t, value, device)]
        self.deletes = {}    # id -> [t]
        self.created = {}    # id -> device
        self.last_touch = {}  # id -> (t, device): spaces writes of two devices on one record
        self.ops = {}
        self.n = 0
        self.uncertain = set()  # records a write or deletion of which was cut off
        self.crashes = []
        self.images = set()       # records with a file, which a merge refuses
        self.merged_into = {}     # a source the merge deleted -> the merged record
        self.kept_beside = set()  # sources a write the merge had not seen keeps
        self.merge_seen = {}      # (id, field) -> time: writes a merge took, not kept on the source
        self.links = {}           # (from, to) -> [(t, "add" or "remove")]
        self.link_ids = {}        # (from, to) -> relation id

    def count(self, what):
        self.ops[what] = self.ops.get(what, 0) + 1

    # -- set-up --
    def start(self):
        ai = ThreadingServer(("127.0.0.1", self.args.base_port + 1), make_ai_handler(self.ai_mode))
        threading.Thread(target=ai.serve_forever, daemon=True).start()
        self.server.start()
        email = "soak@example.com"
        self.server.post("/api/auth/send-code", {"email": email})
        status, body = self.server.post("/api/auth/register", {
            "email": email, "username": "soak", "password": PASSWORD,
            "code": self.server.code_for(email)})
        if status != 200:
            raise RuntimeError("register: %s %s" % (status, body))
        for d in self.devices:
            d.start()
            status, body = d.json("POST", "/api/auth/login",
                                  {"account": "soak", "password": PASSWORD, "keep_logged_in": True})
            if status != 200:
                raise RuntimeError("login %s: %s %s" % (d.name, status, body))

    # -- operations --
    def space(self, rid, device):
        """Two devices' writes to one record are at least a second apart, well past the error of
        the devices' clock offsets; one device's writes may follow each other at once."""
        last = self.last_touch.get(rid)
        if last and last[1] != device.name:
            wait = last[0] + 1.0 - time.time()
            if wait > 0:
                time.sleep(wait)

    def capture(self, d, image):
        self.n += 1
        boundary = "soakboundary%d" % self.n
        size = self.rng.choice([40, 400, 4000, 40000, 200000])
        text = ("note %d " % self.n) + "".join(
            self.rng.choice("abcdefghij klmnop") for _ in range(size))
        parts = [b"--" + boundary.encode() + b"\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\n" +
                 text.encode() + b"\r\n"]
        if image:
            data = b"\x89PNG\r\n\x1a\n" + os.urandom(self.rng.choice([100, 5000, 60000]))
            parts.append(b"--" + boundary.encode() +
                         b"\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.png\"\r\n"
                         b"Content-Type: image/png\r\n\r\n" + data + b"\r\n")
        body = b"".join(parts) + b"--" + boundary.encode() + b"--\r\n"
        status, data = d.call("POST", "/api/capture", body,
                              "multipart/form-data; boundary=" + boundary)
        if status == 202:
            rid = json.loads(data)["id"]
            self.created[rid] = d.name
            self.last_touch[rid] = (time.time(), d.name)
            self.count("capture image" if image else "capture")
            if image:
                self.images.add(rid)
            return rid
        self.count("capture refused %d" % status)
        return None

    def edit(self, d, rid, field=None):
        field = field or self.rng.choice(["title", "summary", "tags", "todo"])
        self.space(rid, d)
        self.n += 1
        value = "u%d %s" % (self.n, d.name)
        body = {field: [value] if field == "tags" else value}
        try:
            status, _ = d.json("PATCH", "/api/records/" + rid, body)
        except (OSError, http.client.HTTPException):
            # Cut off (the device was killed): the write may or may not have been stored.
            self.uncertain.add(rid)
            raise
        if status == 200:
            t = time.time()
            self.writes.setdefault((rid, field), []).append((t, value, d.name))
            self.last_touch[rid] = (t, d.name)
            self.count("edit")
        else:
            self.count("edit %d" % status)

    def delete(self, d, rid):
        self.space(rid, d)
        try:
            status, _ = d.json("DELETE", "/api/records/" + rid)
        except (OSError, http.client.HTTPException):
            self.uncertain.add(rid)
            raise
        if status == 200:
            t = time.time()
            self.deletes.setdefault(rid, []).append(t)
            self.last_touch[rid] = (t, d.name)
            self.count("delete")
        else:
            self.count("delete %d" % status)

    def sync(self, d):
        status, _ = d.json("POST", "/api/sync/now", {})
        self.count("sync ok" if status == 200 else "sync failed")

    def sync_mark(self, d):
        """When the device last synced and whether it syncs now."""
        status, body = d.json("GET", "/api/sync/status")
        body = body or {}
        body = body.get("status", body) if isinstance(body.get("status"), dict) else body
        return status, body.get("last_sync"), body.get("syncing")

    def last_write(self, rid, field):
        """The last user write of the field after the record's last deletion, or None."""
        last_delete = max(self.deletes.get(rid, [0]))
        after = [w for w in self.writes.get((rid, field), []) if w[0] > last_delete]
        return max(after) if after else None

    def merge(self, d):
        """Two records merged on one device. A write to a source that the device has not received
        yet keeps that source beside the merged record; the others go."""
        ids = [i for i in list(self.created)[-60:] if i not in self.images]
        if len(ids) < 2:
            return
        pick = self.rng.sample(ids, 2)
        others = [x for x in self.live_devices() if x is not d]
        if others and self.rng.random() < 0.5:
            # Another device edits a source, or links a record to one, just before the merge:
            # the merging device has not received that yet.
            e = self.rng.choice(others)
            if self.rng.random() < 0.5:
                self.edit(e, pick[0])
                self.count("edit racing a merge")
            else:
                before_links = self.ops.get("link", 0)
                self.link(e, to=pick[0])
                if self.ops.get("link", 0) > before_links:
                    self.count("link racing a merge")
        for rid in pick:
            self.space(rid, d)
        before = self.sync_mark(d)
        copies = {}
        for rid in pick:
            status, item = d.json("GET", "/api/records/" + rid)
            if status != 200:
                self.count("merge skipped")
                return
            copies[rid] = item
        try:
            status, merged = d.json("POST", "/api/merge", {"ids": pick})
        except (OSError, http.client.HTTPException):
            self.uncertain.update(pick)
            raise
        if status != 200:
            self.count("merge %d" % status)
            return
        after = self.sync_mark(d)
        t = time.time()
        mid = merged["id"]
        self.created[mid] = d.name
        self.last_touch[mid] = (t, d.name)
        # A write the copies do not show may have reached the merging device between reading
        # them and merging when it synced meanwhile: such a source is left out of the count.
        # Nothing newer than the last writes exists (the soak alone writes, one step at a time).
        synced = before != after or before[2]
        for rid in pick:
            self.last_touch[rid] = (t, d.name)
            unseen = []
            for field in ("title", "summary", "tags", "todo"):
                w = self.last_write(rid, field)
                shown = copies[rid][field]
                if field == "tags":
                    shown = shown[0] if shown else None
                if w and w[1] != shown:
                    unseen.append(field)
            if unseen and synced:
                self.uncertain.add(rid)
            elif unseen:
                self.kept_beside.add(rid)
                for field in ("title", "summary", "tags", "todo"):
                    if field not in unseen:
                        self.merge_seen[(rid, field)] = t
            else:
                self.deletes.setdefault(rid, []).append(t)
                self.merged_into[rid] = mid
        self.count("merge")

    def link(self, d, to=None):
        ids = list(self.created)[-60:]
        if len(ids) < 2:
            return
        a, b = self.rng.sample(ids, 2)
        if to is not None:
            a, b = (a if a != to else b), to
        status, reply = d.json("POST", "/api/records/%s/relations" % a,
                               {"to_record_id": b, "relation_type": "related"})
        if status == 200:
            self.links.setdefault((a, b), []).append((time.time(), "add"))
            self.link_ids[(a, b)] = reply["relation_id"]
            self.count("link")
        else:
            self.count("link %d" % status)

    def unlink(self, d):
        if not self.link_ids:
            return
        (a, b), relation_id = self.rng.choice(sorted(self.link_ids.items()))
        status, _ = d.json("DELETE", "/api/relations/" + relation_id)
        if status == 200:
            self.links[(a, b)].append((time.time(), "remove"))
            self.count("unlink")
        else:
            self.count("unlink %d" % status)

    def live_devices(self):
        return [d for d in self.devices if d.proc and d.proc.poll() is None]

    def step(self):
        live = self.live_devices()
        if not live or not self.server.proc or self.server.proc.poll() is not None:
            time.sleep(0.2)
            return
        d = self.rng.choice(live)
        ids = list(self.created)
        r = self.rng.random()
        try:
            if r < 0.22 or not ids:
                rid = self.capture(d, image=False)
                if rid and self.rng.random() < 0.3:
                    self.edit(d, rid)  # while the AI is still at it
            elif r < 0.27:
                self.capture(d, image=True)
            elif r < 0.50:
                self.edit(d, self.rng.choice(ids[-60:]))
            elif r < 0.57 and len(live) > 1:
                # The same record edited on two devices, perhaps the same field.
                rid = self.rng.choice(ids[-60:])
                field = self.rng.choice(["title", "summary"])
                others = [x for x in live if x is not d]
                self.edit(d, rid, field)
                self.edit(self.rng.choice(others), rid,
                          field if self.rng.random() < 0.5 else "todo")
            elif r < 0.62:
                self.delete(d, self.rng.choice(ids[-80:]))
            elif r < 0.68:
                self.merge(d)
            elif r < 0.74:
                self.link(d)
            elif r < 0.77:
                self.unlink(d)
            else:
                self.sync(d)
        except (OSError, http.client.HTTPException) as e:
            self.count("request failed")

    def chaos(self):
        """Kills a device now and then, restarts the server now and then, from another thread."""
        next_kill = time.time() + self.rng.uniform(60, 150)
        next_server = time.time() + self.rng.uniform(120, 240)
        next_jump = time.time() + self.rng.uniform(30, 90)
        while not self.stop_chaos.is_set():
            self.restart_crashed()
            now = time.time()
            if now >= next_jump and not self.args.true_clocks:
                # A clock set one to two hours away, or back to where it started, while the
                # device runs: as a person or a time service sets it.
                d = self.rng.choice(self.devices)
                if d.shift_now != d.shift:
                    shift = d.shift
                else:
                    shift = d.shift + self.rng.choice([-1, 1]) * self.rng.randint(3600, 7200)
                log("clock of", d.name, "set to", shift, "s")
                d.set_shift(shift)
                self.count("clock set")
                next_jump = time.time() + self.rng.uniform(45, 120)
            if now >= next_kill:
                d = self.rng.choice(self.devices)
                log("kill -9", d.name)
                d.kill()
                self.count("device killed")
                time.sleep(self.rng.uniform(1, 5))
                d.start()
                next_kill = time.time() + self.rng.uniform(90, 180)
            if now >= next_server:
                sig = signal.SIGKILL if self.rng.random() < 0.5 else signal.SIGTERM
                log("server restart", sig.name)
                self.server.stop(sig)
                self.count("server restarted")
                time.sleep(self.rng.uniform(1, 4))
                self.server.start()
                next_server = time.time() + self.rng.uniform(180, 300)
            self.stop_chaos.wait(1)

    def restart_crashed(self):
        """A process that ended without the soak ending it crashed: count it, start it again."""
        for p in [self.server] + self.devices:
            code = p.proc.poll() if p.proc else None
            if code is not None and not p.stopped:
                self.crashes.append((getattr(p, "name", "server"), code))
                log("crash:", getattr(p, "name", "server"), "exit status", code)
                p.start()

    def run(self):
        self.start()
        log("running for", self.args.minutes, "minutes")
        self.stop_chaos = threading.Event()
        chaos = threading.Thread(target=self.chaos, daemon=True)
        chaos.start()
        end = time.time() + self.args.minutes * 60
        next_report = time.time() + 60
        while time.time() < end:
            self.step()
            time.sleep(self.rng.uniform(0.05, 0.3))
            if time.time() >= next_report:
                log("ops so far", json.dumps(self.ops, sort_keys=True))
                next_report += 60
        self.stop_chaos.set()
        chaos.join()
        self.restart_crashed()
        for d in self.devices:
            if not d.proc or d.proc.poll() is not None:
                d.start()
        self.ai_mode.mode = "good"
        return self.settle_and_check()

    # -- the end --
    def settle_and_check(self):
        log("settling: faults off, syncing until quiet")
        previous = None
        states = None
        for rnd in range(40):
            for d in self.devices:
                try:
                    d.json("POST", "/api/sync/now", {})
                except (OSError, http.client.HTTPException):
                    pass
            states = [d.records() for d in self.devices]
            pending = sum(1 for s in states for i in s.values() if i["status"] == "pending")
            view = [{k: {f: i[f] for f in SYNCED} for k, i in s.items()} for s in states]
            same = view[0] == view[1] == view[2]
            if same and pending == 0 and view == previous:
                break
            previous = view
            time.sleep(5)
        return self.check(states)

    def log_history(self, rid):
        """What the user did to one record, in the order done, for reading a failure."""
        done = [(t, "%s %s=%r" % (dev, f, v)) for (r, f), ws in self.writes.items() if r == rid
                for (t, v, dev) in ws]
        done += [(t, "delete") for t in self.deletes.get(rid, [])]
        for t, what in sorted(done):
            log("   ", "%.3f" % t, what)

    def check(self, states):
        a = states[0]
        figures = {}
        # Lost user writes: the last write of each field after the record's last deletion.
        lost = 0
        lost_records = set()
        over_by_background = set()  # records showing a value no user wrote in place of one
        user_values = {v for ws in self.writes.values() for (_, v, _) in ws}
        writes_checked = 0
        expected_alive = set()
        expected_dead = set()
        for rid in self.created:
            if rid in self.uncertain:
                continue
            last_delete = max(self.deletes.get(rid, [0]))
            edits_after = [w for (r, f), ws in self.writes.items() if r == rid
                           for w in ws if w[0] > last_delete]
            if rid in self.deletes and not edits_after:
                expected_dead.add(rid)
            else:
                expected_alive.add(rid)
        for (rid, field), ws in self.writes.items():
            if rid in self.uncertain:
                continue
            # A write a merge took lives in the merged record; a source kept beside it keeps the
            # writes the merge had not seen.
            last_delete = max(max(self.deletes.get(rid, [0])), self.merge_seen.get((rid, field), 0))
            after = [w for w in ws if w[0] > last_delete]
            if not after:
                continue
            t, value, device = max(after)
            writes_checked += 1
            for s in states:
                item = s.get(rid)
                shown = None if item is None else item[field]
                if field == "tags":
                    shown = shown[0] if shown else None
                if shown != value:
                    lost += 1
                    lost_records.add(rid)
                    if shown is not None and shown not in user_values:
                        over_by_background.add(rid)
                    if lost <= 10:
                        log("lost write", rid, field, repr(value), "shows", repr(shown))
                        self.log_history(rid)
                    break
        figures["user writes checked"] = writes_checked
        figures["records left out (a write cut off by a kill)"] = len(self.uncertain)
        figures["lost user writes"] = lost
        figures["records with a lost write"] = len(lost_records)
        figures["records showing an AI or rules value over the user's"] = len(over_by_background)
        back = sorted(rid for rid in expected_dead if any(rid in s for s in states))
        figures["deleted records"] = len(expected_dead)
        figures["deleted back"] = len(back)
        figures["stuck"] = sum(1 for s in states for i in s.values() if i["status"] == "pending")
        # Files a device holds back for want of room on the server, and what else it holds back.
        held_for_room = {}  # record id -> the devices holding its file back
        held_other = 0
        storage = None
        for d in self.devices:
            status, sync = d.json("GET", "/api/sync/status")
            for h in (sync or {}).get("held_back", []) if status == 200 else []:
                if h.get("kind") == "file" and h.get("reason") == "quota":
                    held_for_room.setdefault(h["id"], set()).add(d.name)
                    storage = h.get("message")
                else:
                    held_other += 1
        missing = 0
        files = 0
        held_files = 0
        for rid, item in a.items():
            if not item.get("stored_name"):
                continue
            files += 1
            digests = {}
            for d in self.devices:
                status, data = d.call("GET", "/api/records/%s/file" % rid)
                digests[d.name] = hashlib.sha256(data).hexdigest() if status == 200 else "missing"
            values = set(digests.values())
            if rid in held_for_room:
                # Served by a device that holds it back, missing on the ones it never reached.
                holders = held_for_room[rid]
                if all(digests[n] != "missing" for n in holders):
                    held_files += 1
                    continue
            if "missing" in values or len(values) != 1:
                missing += 1
        figures["files checked"] = files
        figures["missing files"] = missing
        figures["files held back for want of room on the server"] = held_files
        figures["other entries held back"] = held_other
        if storage:
            figures["storage as the status says"] = storage
        view = [{k: {f: i[f] for f in SYNCED} for k, i in s.items()} for s in states]
        differ = set()
        for k in set(view[0]) | set(view[1]) | set(view[2]):
            if not (view[0].get(k) == view[1].get(k) == view[2].get(k)):
                differ.add(k)
        figures["records"] = [len(s) for s in states]
        figures["records that differ between devices"] = len(differ)
        figures.update(self.check_links(states))
        figures["merged sources kept beside (an edit the merge had not seen)"] = len(self.kept_beside)
        figures["crashes"] = len(self.crashes)
        reports = 0
        for err in [os.path.join(self.root, n) for n in ("server.err", "a.err", "b.err", "c.err")]:
            if os.path.exists(err):
                with open(err, errors="replace") as f:
                    reports += sum(1 for line in f if "Sanitizer" in line and "ERROR" in line
                                   or "runtime error:" in line)
        figures["sanitizer reports"] = reports
        figures["ops"] = self.ops
        figures["ai answers"] = self.ai_mode.counts
        return figures


def resolve(soak, rid):
    """Where a link to the record stands at the end: the record, the merged record it went into
    (through later merges), None when it is gone, "?" when the soak cannot tell."""
    for _ in range(20):
        if rid in soak.uncertain or rid in soak.kept_beside:
            return "?"
        if rid not in soak.deletes:
            return rid
        if any(w[0] > max(soak.deletes[rid]) for (r, f), ws in soak.writes.items() if r == rid
               for w in ws):
            return "?"  # a write after the deletion brought it back; its links may have gone
        if rid not in soak.merged_into:
            return None
        rid = soak.merged_into[rid]
    return "?"


def server_dangling_links(root):
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(root, "server", "server.db"), uri=True,
                         timeout=30)
    try:
        return db.execute(
            "SELECT COUNT(*) FROM sync_entries AS r WHERE r.stream = 4 AND r.deleted = 0 AND "
            "EXISTS (SELECT 1 FROM sync_entries AS i WHERE i.account_id = r.account_id AND "
            "i.stream = 0 AND i.deleted = 1 AND i.key IN (json_extract(r.body, '$.FromRecordId'), "
            "json_extract(r.body, '$.ToRecordId')))").fetchone()[0]
    finally:
        db.close()


def check_links(soak, states):
    figures = {}
    links = [d.live_links() for d in soak.devices]
    plain = [{(f, t) for (f, t, _) in l} for l in links]
    expected = set()
    removed = {k for k, ops in soak.links.items() if any(op == "remove" for _, op in ops)}
    for (a, b), ops in soak.links.items():
        if (a, b) in removed:
            continue
        ra, rb = resolve(soak, a), resolve(soak, b)
        if "?" in (ra, rb) or ra is None or rb is None or ra == rb or (ra, rb) in removed:
            continue
        expected.add((ra, rb))
    lost = set()
    for pair in expected:
        if not all(pair in p for p in plain):
            lost.add(pair)
            if len(lost) <= 10:
                log("lost link", pair, "on", [d.name for d, p in zip(soak.devices, plain)
                                              if pair not in p])
    dangling = 0
    for state, l in zip(states, links):
        dangling += sum(1 for (f, t, _) in l if f not in state or t not in state)
    figures["links checked"] = len(expected)
    figures["links lost"] = len(lost)
    figures["dangling links on devices"] = dangling
    figures["dangling links on the server"] = server_dangling_links(soak.root)
    figures["live links"] = [len(l) for l in links]
    figures["links that differ between devices"] = len(
        (links[0] | links[1] | links[2]) - (links[0] & links[1] & links[2]))
    return figures


Soak.check_links = check_links


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--engram", required=True)
    p.add_argument("--server", required=True)
    p.add_argument("--shim", required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("--minutes", type=float, default=20)
    p.add_argument("--base-port", type=int, default=6100)
    p.add_argument("--seed", type=int, default=38)
    p.add_argument("--true-clocks", action="store_true", help="no device's clock is moved")
    p.add_argument("--quota-mb", type=int, default=0,
                   help="the account server's storage quota per account, in MiB (0: its default)")
    args = p.parse_args()
    soak = Soak(args)
    try:
        figures = soak.run()
    finally:
        for d in soak.devices:
            d.stop()
        soak.server.stop(signal.SIGTERM)
    print(json.dumps(figures, indent=2, sort_keys=True))
    # A soak whose AI stand-in was never asked tested no processing.
    bad = (not figures["ai answers"] or figures["lost user writes"] or figures["deleted back"] or figures["stuck"]
           or figures["missing files"] or figures["records that differ between devices"]
           or figures["crashes"] or figures["sanitizer reports"] or figures["links lost"]
           or figures["dangling links on devices"] or figures["dangling links on the server"]
           or figures["links that differ between devices"])
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
