"""Loopback HTTP server for the HTTP client tests.

Listens on two ports (two origins) and prints "PORT a b" on its first line, then serves:
  /ok                 200 "hello"
  /status/<n>         status n with the body "failed <n>"
  /chunks             1000 bytes announced, sent as 400, 400 and 200 with pauses
  /nolength           a body of 300 bytes without Content-Length (the connection closes)
  /big                200, 100000 bytes announced and sent
  /stall              headers, then nothing for a minute
  /drip               one byte every 100 ms, 30 bytes
  /hang               nothing at all for a minute
  /echo               JSON of the method, the body and the headers received
  /redirect?code=c&to=u   status c with Location u (u is the rest of the query)
  /ranged             1000 bytes (byte i is "0123456789"[i % 10]); honours "Range: bytes=N-" with
                      206, or 416 when N is past the end; X-Seen-Range echoes the Range received
  /norange            the same 1000 bytes, always 200, Range ignored
  /peer               the client's port of the connection the request came on
"""
import json
import os
import sys
import threading
import time
from urllib.parse import parse_qs, urlparse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
from fakekit import QuietHandler, Server, exit_with_parent  # noqa: E402


class Handler(QuietHandler):
    def reply(self, status, data, ctype="text/plain", extra=()):
        if isinstance(data, str):
            data = data.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode() if n else ""

    def handle_any(self):
        url = urlparse(self.path)
        q = {k: v[0] for k, v in parse_qs(url.query).items()}
        path = url.path
        if path == "/ok":
            self.reply(200, "hello")
        elif path.startswith("/status/"):
            n = int(path.rsplit("/", 1)[1])
            self.reply(n, "failed %d" % n)
        elif path == "/chunks":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.flush()
            for size in (400, 400, 200):
                self.wfile.write(b"x" * size)
                self.wfile.flush()
                time.sleep(0.05)
        elif path == "/nolength":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"n" * 300)
            self.wfile.flush()
            self.close_connection = True
        elif path == "/big":
            self.reply(200, b"b" * 100000)
        elif path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.flush()
            time.sleep(60)
        elif path == "/drip":
            self.send_response(200)
            self.send_header("Content-Length", "30")
            self.end_headers()
            self.wfile.flush()
            for _ in range(30):
                time.sleep(0.1)
                self.wfile.write(b"d")
                self.wfile.flush()
        elif path in ("/ranged", "/norange"):
            data = bytes(b"0123456789"[i % 10] for i in range(1000))
            seen = [("X-Seen-Range", self.headers.get("Range", "none"))]
            rng = self.headers.get("Range")
            if path == "/ranged" and rng and rng.startswith("bytes=") and rng.endswith("-"):
                start = int(rng[6:-1])
                if start >= len(data):
                    self.reply(416, "", extra=seen + [("Content-Range", "bytes */%d" % len(data))])
                else:
                    self.reply(206, data[start:], "application/octet-stream",
                               seen + [("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))])
            else:
                self.reply(200, data, "application/octet-stream", seen)
        elif path == "/peer":
            self.body()
            self.reply(200, str(self.client_address[1]))
        elif path == "/hang":
            time.sleep(60)
        elif path == "/echo":
            seen = {"method": self.command, "body": self.body(),
                    "headers": {k.lower(): v for k, v in self.headers.items()}}
            self.reply(200, json.dumps(seen), "application/json")
        elif path == "/redirect":
            self.body()
            # Everything after "to=" is the target, so that targets may carry their own query.
            self.reply(int(q.get("code", "302")), "", extra=[("Location", url.query.split("to=", 1)[1])])
        else:
            self.reply(404, "not found")

    do_GET = do_POST = do_PUT = do_HEAD = handle_any


exit_with_parent()
servers = [Server(("127.0.0.1", 0), Handler) for _ in range(2)]
for s in servers[1:]:
    threading.Thread(target=s.serve_forever, daemon=True).start()
print("PORT", *[s.server_address[1] for s in servers], flush=True)
servers[0].serve_forever()
