#!/usr/bin/env python3
"""A scripted HTTP host on loopback: answers are read from a JSON routes file on every request, so a
test can change them between calls. Prints "PORT <n>" and serves until killed (or until the test
that started it is gone).

    scripted_http_fake.py ROUTES.json

ROUTES.json maps a request path (query included) to an answer:
    {"status": 200, "headers": {"Content-Type": "..."}, "body": "text",
     "file": "/path/served/as/body", "chunks": ["400 bytes", "..."], "chunk_delay_ms": 50,
     "no_length": false, "hang": false, "echo_headers": false, "require_headers": {"Name": "value"}}
"chunks" are sent one by one with a pause between them; "no_length" leaves Content-Length out and
ends the body by closing; "hang" accepts the request and never answers; "echo_headers" answers the
request's headers as a JSON object; "require_headers" answers 412 unless the request carries each
header with that exact value. Unknown paths answer 404 with a JSON error."""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fakekit import QuietHandler, Server, exit_with_parent  # noqa: E402

ROUTES = os.path.abspath(sys.argv[1])


class Handler(QuietHandler):
    def do_GET(self):
        try:
            with open(ROUTES, encoding="utf-8") as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        route = routes.get(self.path)
        if route is None:
            route = {"status": 404, "body": json.dumps({"error": "not found"}),
                     "headers": {"Content-Type": "application/json"}}
        for name, value in route.get("require_headers", {}).items():
            if self.headers.get(name) != value:
                route = {"status": 412, "body": "missing header " + name}
        if route.get("hang"):
            time.sleep(3600)
            return
        if route.get("echo_headers"):
            route = {"status": 200, "body": json.dumps({k.lower(): v for k, v in self.headers.items()})}
        if "file" in route:
            with open(route["file"], "rb") as f:
                chunks = [f.read()]
        elif "chunks" in route:
            chunks = [c.encode("utf-8") for c in route["chunks"]]
        else:
            chunks = [route.get("body", "").encode("utf-8")]
        self.send_response(route.get("status", 200))
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        if route.get("no_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(sum(len(c) for c in chunks)))
        self.end_headers()
        self.wfile.flush()
        delay = route.get("chunk_delay_ms", 0) / 1000.0
        for i, chunk in enumerate(chunks):
            if i and delay:
                time.sleep(delay)
            self.wfile.write(chunk)
            self.wfile.flush()


def main():
    exit_with_parent()
    server = Server(("127.0.0.1", 0), Handler)
    print("PORT", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
