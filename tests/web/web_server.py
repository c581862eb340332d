# Loopback web server for the web tool tests: redirect chains, missing locations, content types,
# large and slow bodies. Usage: web_server.py <bind address> <port or 0>; prints the port first.
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HITS = []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", ctype="text/plain", headers=()):
        self.send_response(status)
        if ctype is not None:
            self.send_header("Content-Type", ctype)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path
        if path == "/hits":
            return self.send(200, ("\n".join(HITS)).encode())
        HITS.append(path)
        host = self.headers.get("Host", "")
        if path.startswith("/redir/"):
            n = int(path.split("/")[2])
            if n == 0:
                return self.send(200, b"done")
            return self.send(302, headers=[("Location", "/redir/%d" % (n - 1))])
        if path == "/relative":
            return self.send(301, headers=[("Location", "page?x=1")])
        if path.startswith("/to?"):
            return self.send(302, headers=[("Location", path[4:])])
        if path == "/noloc":
            return self.send(304, ctype=None)
        if path == "/preview":
            head = ('<html><HEAD><meta property="og:image" content="img/p.png"><meta property="og:image:alt" content="Alt">'
                    '<meta property="og:type" content="article"></HEAD><body>'
                    '<script type="application/ld+json">{"image":"/late.png"}</script></body></html>')
            return self.send(200, head.encode(), "text/html")
        if path.startswith("/page"):
            return self.send(200, b"<html><head><title>T</title></head><body>hi</body></html>", "text/html; charset=utf-8")
        if path == "/huge":
            return self.send(200, b"a" * 599999 + "\u00e9".encode()[:1], "text/plain")
        if path == "/exact":
            return self.send(200, b"b" * 524288, "text/plain")
        if path == "/png":
            return self.send(200, b"\x89PNG", "image/png")
        if path == "/notype":
            return self.send(200, b"x", None)
        if path == "/missing":
            return self.send(404, b"<h1>nope</h1>", "text/html; charset=utf-8")
        if path == "/badutf8":
            return self.send(200, b"ok \xff end", "TEXT/PLAIN")
        if path == "/ld":
            return self.send(200, b"{}", "application/ld+json")
        if path == "/xhtml":
            return self.send(200, b"<html/>", "application/xhtml+xml")
        if path.startswith("/slow"):
            time.sleep(1.0)
            return self.send(200, b"<html><head><meta property=\"og:title\" content=\"Slow\"></head></html>", "text/html")
        return self.send(404, b"unknown")


server = ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
