#!/usr/bin/env python3
"""A release download host on loopback for the e-mail tool's installer. Prints "PORT <n>" and serves
until killed (or until the test that started it is gone).

    release_fake.py FOLDER

GET /files/NAME     the file FOLDER/NAME (404 when missing)
GET /redirect/NAME  302 to /files/NAME, as release downloads answer
GET /huge           declares a length of 104,857,601 bytes, sends a little and closes"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fakekit import QuietHandler, Server, exit_with_parent  # noqa: E402

FOLDER = os.path.abspath(sys.argv[1])


class Handler(QuietHandler):
    def do_GET(self):
        if self.path == "/huge":
            self.send_response(200)
            self.send_header("Content-Length", "104857601")
            self.end_headers()
            self.wfile.write(b"x" * 1024)
            self.close_connection = True
            return
        if self.path.startswith("/redirect/"):
            self.send_response(302)
            self.send_header("Location", "/files/" + self.path[len("/redirect/"):])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        name = os.path.basename(self.path[len("/files/"):]) if self.path.startswith("/files/") else ""
        path = os.path.join(FOLDER, name)
        if not name or not os.path.isfile(path):
            body = b"Not Found"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        with open(path, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/gzip")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def main():
    exit_with_parent()
    server = Server(("127.0.0.1", 0), Handler)
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
