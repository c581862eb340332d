# Loopback web server for the web tool tests: redirect chains, missing locations, content types,
# large and slow bodies. Usage: web_server.py <bind address> <port or 0>; prints the port first.
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HITS = []

# Pages in the encodings they declare (or do not), for the decoding tests.
LATIN1 = "Caf\u00e9, \u00fcber, se\u00f1or, \u00c5ngstr\u00f6m".encode("iso-8859-1")
ENCODED = {
    "/enc/header": (LATIN1 + b" \x80", "text/html; charset=ISO-8859-1"),
    "/enc/meta": (b"<!doctype html><html><head><meta charset='latin1'><title>" + LATIN1 + b"</title>", "text/html"),
    # A comment's declaration is not one; a Content-Type pragma is, in any case and quoting.
    "/enc/pragma": (b"<html><!-- <meta charset=koi8-r> --><head><link rel=x title='<meta charset=koi8-r>'>"
                    b"<META HTTP-EQUIV=Content-Type CONTENT='text/html; Charset=\"windows-1252\"'>" + LATIN1,
                    "text/html"),
    "/enc/header-wins": (b"<meta charset=iso-8859-1>" + "\u00e9".encode(), "text/html; charset=utf-8"),
    "/enc/meta-utf16": (b"<meta charset=utf-16>" + "\u00e9".encode(), "text/html"),
    "/enc/text-meta": (b"<meta charset=iso-8859-1>" + "\u00e9".encode(), "text/plain"),
    "/enc/sjis": ("\u65e5\u672c\u8a9e".encode("shift_jis") + b" \x82", 'text/plain; charset="Shift_JIS"'),
    "/enc/koi8": ("\u041f\u0440\u0438\u0432\u0435\u0442".encode("koi8-r"), "text/plain;charset=KOI8-R"),
    "/enc/unknown": (b"ok \xe9", "text/plain; charset=x-no-such-thing"),
    "/enc/bom": (b"\xff\xfe" + "h\u00e9".encode("utf-16-le"), "text/plain; charset=iso-8859-1"),
    "/enc/big": (b"\xe9" * 600000, "text/html; charset=iso-8859-1"),
    # Encodings whose iconv output is not valid UTF-8 by itself: a UCS-4 value past U+10FFFF, and
    # iconv's own names of UTF-8 passing such a sequence (and a five-byte one) through.
    "/enc/ucs4": (b"\x00\x00\x00A\x00\x11\x00\x00\x00\x00\x00B", "text/plain; charset=ucs-4"),
    "/enc/iso-ir-193": (b"A\xf4\x90\x80\x80B", "text/plain; charset=iso-ir-193"),
    "/enc/osf05010001": (b"A\xf8\x88\x80\x80\x80B", "text/plain; charset=OSF05010001"),
}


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
        if path in ENCODED:
            body, ctype = ENCODED[path]
            return self.send(200, body, ctype)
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
