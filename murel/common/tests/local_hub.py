#!/usr/bin/python3
"""A small model hub for the download tests, on 127.0.0.1 only.

usage: local_hub.py CONFIG PORTFILE LOGFILE LIFETIME

CONFIG is re-read on every request: {"routes": {path: route}}, the path
without its query. A route holds "status", "body" (text) or "json",
"headers", and optionally: "ranges" (honour Range), "bad_range_start" (answer
ranges from this byte instead), "range_from" (answer ranges from this byte
with as many bytes as were asked for), "head_no_length" (a HEAD answer
without Content-Length), "redirect" (Location of a 302) with
"fresh_links" (a new "?sig=N" query on each redirect, as signed links are),
"once" (each path with its query is answered once, then 403, as a used signed
link), "cut_after" with "cut_times" (close the connection after that many body
bytes, the first cut_times GETs of the route) and "then" (route fields that
take effect once those cuts are spent: a file changed on the server between a
cut and its resume), "first" (route fields the GETs take until then, HEAD
not: a version that differs between HEAD and the first GET), "head_status", "head_length" (the Content-Length a HEAD
announces, for a body longer than that), "delay" (seconds before the body),
"get_no_length" (a GET answer without Content-Length, its body ended by
closing the connection), "unknown_total" (a 206 whose Content-Range names
no total, "bytes A-B/*").
A ranged route honours If-Range (an ETag other than its own, a weak one, or
a date other than its Last-Modified header, gets the whole file) unless it
has "ignore_if_range".
Every request is appended to LOGFILE as a JSON line. The server stops after
LIFETIME seconds, when its parent process is gone or when PORTFILE is removed
(a test under wine cannot signal a host process).
"""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

config_path, port_path, log_path, lifetime = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
cuts = {}
links = {}
used = set()
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        entry = {"method": self.command, "path": self.path, "headers": {k: v for k, v in self.headers.items()}}
        with lock, open(log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def route(self):
        with open(config_path) as f:
            cfg = json.load(f)
        return cfg.get("routes", {}).get(self.path.split("?")[0])

    def answer(self, head):
        self.record()
        r = self.route()
        key = self.path.split("?")[0]
        if r is not None and "then" in r:
            with lock:
                spent = cuts.get(key, 0) >= r.get("cut_times", 1)
            if spent:
                r = dict(r, **r["then"])
                r.pop("cut_after", None)
        if r is not None and not head and "first" in r:
            with lock:
                early = cuts.get(key, 0) < r.get("cut_times", 1)
            if early:
                r = dict(r, **r["first"])
        if r is None:
            body = b'{"error":"not found"}'
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if not head:
                self.wfile.write(body)
            return
        if "redirect" in r:
            location = r["redirect"]
            if r.get("fresh_links"):
                with lock:
                    n = links.get(self.path, 0) + 1
                    links[self.path] = n
                location += "?sig=%d" % n
            self.send_response(r.get("status", 302))
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if r.get("once"):
            with lock:
                again = self.path in used
                used.add(self.path)
            if again:
                self.send_response(403)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
        body = json.dumps(r["json"]).encode() if "json" in r else r.get("body", "").encode("latin-1")
        status = r.get("status", 200)
        if head and "head_status" in r:
            status = r["head_status"]
        headers = dict(r.get("headers", {}))
        start = 0
        rng = self.headers.get("Range")
        if r.get("ranges"):
            headers["Accept-Ranges"] = "bytes"
            if_range = self.headers.get("If-Range")
            # If-Range compares strongly: a weak validator on either side never
            # matches, and the whole file is sent. A date is compared with the
            # route's Last-Modified.
            etag = headers.get("ETag")
            if if_range is not None and not if_range.startswith(("W/", '"')):
                matches = if_range == headers.get("Last-Modified")
            else:
                weak = if_range is not None and (if_range.startswith("W/") or (etag or "").startswith("W/"))
                matches = not weak and if_range == etag
            if if_range is not None and not r.get("ignore_if_range") and not matches:
                rng = None
            if rng and not head and rng.startswith("bytes=") and status == 200:
                start = int(rng[6:].split("-")[0])
                served = r.get("bad_range_start", start)
                end = len(body)
                if "range_from" in r:
                    served = r["range_from"]
                    end = served + len(body) - start
                total = "*" if r.get("unknown_total") else str(len(body))
                headers["Content-Range"] = "bytes %d-%d/%s" % (served, end - 1, total)
                body = body[served:end]
                status = 206
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        if head and "head_length" in r:
            self.send_header("Content-Length", str(r["head_length"]))
        elif not head and r.get("get_no_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        elif not (head and r.get("head_no_length")):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if head:
            return
        if r.get("delay"):
            time.sleep(r["delay"])
        with lock:
            n = cuts.get(key, 0)
            cut = "cut_after" in r and n < r.get("cut_times", 1)
            cuts[key] = n + 1
        if cut:
            self.wfile.write(body[: r["cut_after"]])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(body)

    def do_GET(self):
        self.answer(False)

    def do_HEAD(self):
        self.answer(True)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
tmp = port_path + ".tmp"
with open(tmp, "w") as f:
    f.write(str(server.server_address[1]))
os.rename(tmp, port_path)
# Let go of the test's standard streams: a test that reads its own child's
# output to the end (a death test on Windows) would otherwise wait for the
# server's end.
null = os.open(os.devnull, os.O_RDWR)
for fd in (0, 1, 2):
    os.dup2(null, fd)
threading.Thread(target=server.serve_forever, daemon=True).start()
parent = os.getppid()
deadline = time.time() + lifetime
while time.time() < deadline and os.getppid() == parent and os.path.exists(port_path):
    time.sleep(0.2)
server.shutdown()
