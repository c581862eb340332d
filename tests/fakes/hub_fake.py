"""Loopback model hub: serves files from an asset table given as JSON on the command line.

Prints "PORT p" on its first line. The table maps a URL path to an entry:
  {"body": text, "repeat": n}   the file is text repeated n times (n defaults to 1)
  {"file": path}               the file is the bytes of a local file (for binary model files)
  "status": s                  answer status s with the body "failed s" instead
  "chunk": n, "delay": secs    send the body in pieces of n bytes with a pause after each
  "cut": n                     announce the whole length but close the connection after n bytes
  "stall": n                   send n bytes, then hold the connection open without sending more
  "fault_times": k             "cut" and "stall" apply to the first k requests of the path only
  "norange": true              ignore Range headers (always 200 with the whole file)
  "wrong_range": true          answer a Range request with 206 and the whole file ("bytes 0-")
A GET with "Range: bytes=N-" gets 206 with the tail (416 when N is past the end). Every request
path is appended to the log answered at /_requests (JSON list of {"path", "range"}).
"""
import json
import sys
import os
import time
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fakekit import QuietHandler, Server, exit_with_parent  # noqa: E402

TABLE = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
REQUESTS = []
SEEN = {}
LOCK = threading.Lock()


class Handler(QuietHandler):
    def send_body(self, status, data, extra=(), length=None):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data) if length is None else length))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        return data

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/_requests":
            with LOCK:
                data = json.dumps(REQUESTS).encode()
            self.wfile.write(self.send_body(200, data))
            return
        with LOCK:
            REQUESTS.append({"path": path, "range": self.headers.get("Range")})
            SEEN[path] = SEEN.get(path, 0) + 1
            nth = SEEN[path]
        entry = TABLE.get(path)
        if entry is None:
            self.wfile.write(self.send_body(404, b"failed 404"))
            return
        if "status" in entry:
            body = ("failed %d" % entry["status"]).encode()
            self.wfile.write(self.send_body(entry["status"], body))
            return
        if "file" in entry:
            with open(entry["file"], "rb") as f:
                data = f.read()
        else:
            data = entry.get("body", "").encode() * entry.get("repeat", 1)
        status, extra, start = 200, [], 0
        rng = self.headers.get("Range")
        if rng and entry.get("wrong_range"):
            status = 206
            extra = [("Content-Range", "bytes 0-%d/%d" % (len(data) - 1, len(data)))]
            rng = None
        if rng and not entry.get("norange") and rng.startswith("bytes=") and rng.endswith("-"):
            start = int(rng[6:-1])
            if start >= len(data):
                self.wfile.write(self.send_body(416, b"", [("Content-Range", "bytes */%d" % len(data))]))
                return
            status = 206
            extra = [("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))]
        body = data[start:]
        self.send_body(status, b"", extra, length=len(body))
        self.wfile.flush()
        faulty = nth <= entry.get("fault_times", nth)
        if "stall" in entry and faulty:
            self.wfile.write(body[:entry["stall"]])
            self.wfile.flush()
            time.sleep(30)
            self.close_connection = True
            return
        if "cut" in entry and faulty:
            self.wfile.write(body[:entry["cut"]])
            self.wfile.flush()
            self.close_connection = True
            return
        step = entry.get("chunk") or max(len(body), 1)
        for i in range(0, len(body), step):
            self.wfile.write(body[i:i + step])
            self.wfile.flush()
            if entry.get("delay"):
                time.sleep(entry["delay"])


exit_with_parent()
server = Server(("127.0.0.1", 0), Handler)
print("PORT", server.server_address[1], flush=True)
server.serve_forever()
