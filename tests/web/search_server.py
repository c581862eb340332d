# Fake search engines for the web search tests.
#   search_server.py managed <port> [<health file>]
#                                            plain HTTP on <port> (0: one the system picks): /healthz,
#                                            /search?q=..&format=json&language=all
#   search_server.py hosted <cert> <key>     HTTPS on a free port: POST / with a bearer key
# The managed fake answers by query: "none" gives no results, "status201" answers 201, anything
# else gives 12 results. /last returns the last request line and body seen.
import json
import os
import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

LAST = {"line": "", "body": "", "auth": ""}


def results(n):
    return [{"url": "https://www.Example%d.com/page" % i, "title": "Result %d" % i, "content": "snippet %d" % i}
            for i in range(1, n + 1)]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, value):
        body = value if isinstance(value, bytes) else json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        parts = urlsplit(self.path)
        if parts.path == "/healthz":
            down = HEALTH_FILE and os.path.exists(HEALTH_FILE) and open(HEALTH_FILE).read().strip() == "down"
            return self.reply(503 if down else 200, b"OK")
        if parts.path == "/last":
            return self.reply(200, LAST)
        LAST["line"] = self.path
        query = dict(parse_qsl(parts.query)).get("q", "")
        if query == "none":
            return self.reply(200, {"results": []})
        if query == "status201":
            return self.reply(201, {"results": results(1)})
        if query == "broken":
            return self.reply(500, b"  engine down \n")
        return self.reply(200, {"results": results(12)})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        LAST["body"] = self.rfile.read(length).decode()
        LAST["auth"] = self.headers.get("Authorization", "")
        if LAST["auth"] != "Bearer good-key":
            return self.reply(401, b"bad key")
        request = json.loads(LAST["body"])
        return self.reply(201, {"data": results(request["num"])})


mode = sys.argv[1]
HEALTH_FILE = sys.argv[3] if mode == "managed" and len(sys.argv) > 3 else None
if mode == "managed":
    server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[2])), Handler)
else:
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
