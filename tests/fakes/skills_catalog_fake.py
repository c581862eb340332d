"""Loopback stand-in for the skills catalog service: the keyed and the public search.

Answers are scripted by POST /_script with {"api": {"status": N, "body": ...}, "public": {...}};
GET /_requests lists what was asked (path, query, authorization header)."""

import json
import sys
import threading
from urllib.parse import urlsplit, parse_qsl

sys.path.insert(0, __import__("os").path.dirname(__file__))
from fakekit import QuietHandler, Server, exit_with_parent  # noqa: E402

lock = threading.Lock()
script = {"api": {"status": 200, "body": {"skills": []}}, "public": {"status": 200, "body": {"skills": []}}}
seen = []


class Handler(QuietHandler):
    def answer(self, status, body):
        data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        data = json.loads(self.rfile.read(length) or b"{}")
        with lock:
            script.update(data)
            seen.clear()
        self.answer(200, {})

    def do_GET(self):
        parts = urlsplit(self.path)
        if parts.path == "/_requests":
            with lock:
                return self.answer(200, list(seen))
        kind = {"/api/v1/skills/search": "api", "/api/search": "public"}.get(parts.path)
        if kind is None:
            return self.answer(404, {"error": "not found"})
        with lock:
            seen.append({"path": parts.path, "query": parse_qsl(parts.query, keep_blank_values=True),
                         "authorization": self.headers.get("Authorization"),
                         "agent": self.headers.get("User-Agent")})
            step = script[kind]
        body = step.get("raw") if "raw" in step else step.get("body")
        self.answer(step.get("status", 200), body)


if __name__ == "__main__":
    exit_with_parent()
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()
