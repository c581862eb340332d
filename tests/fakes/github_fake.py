#!/usr/bin/env python3
"""The code-hosting fake: release lookups, release downloads and repository archives on loopback.
Prints "PORT <n>" and serves until killed (or until the test that started it is gone).

    github_fake.py FOLDER

FOLDER holds what the test built: asset files and, optionally, `github.json` (re-read on every
request, so a test may change it between calls):

    {
      "releases": {"owner/repo": [
          {"tag_name": "v1.2.0", "draft": false, "prerelease": false, "assets": ["a.tgz", ...]},
          {"tag_name": "b5000"}                  # no "assets" key: the answer has none either
      ]},
      "forbidden": false,                        # every /repos/ route answers 403 (rate limit)
      "status": {"/some/path": 500},             # a fixed status for one exact path
      "delay": {"/owner/repo/zip/": 1.5},        # seconds to wait before answering paths with this prefix
      "zipball_base": "http://127.0.0.1:PORT"    # zipballs redirect to this archive host (another fake)
    }

An asset given by name becomes {"name", "size", "browser_download_url", "content_type"}, its URL
on this fake; an asset given as an object is passed through with "{base}" replaced by this fake's
address. Routes:

GET /repos/O/R/releases                 the releases, newest first as listed
GET /repos/O/R/releases/latest          the first release neither draft nor prerelease (404 when none)
GET /repos/O/R/releases/tags/T          the release with that tag (404 when none)
GET /repos/O/R/zipball                  302 to /codeload/O/R.zip (on `zipball_base` when set),
                                        served from FOLDER/repos/O/R.zip
GET /repos/O/R                          repository facts: FOLDER/repos/O/R.json (404 when missing)
GET /O/R/zip/REF...                     the archive service's form: FOLDER/repos/O/R.zip (any ref, HEAD too)
GET /O/R/releases/download/T/NAME       302 to /files/NAME, as release downloads answer
GET /O/R/releases/latest/download/NAME  302 to /files/NAME (the newest release's asset)
GET /files/NAME                         the file FOLDER/NAME (404 when missing)
GET /redirect/NAME                      302 to /files/NAME
GET /unsized/NAME                       the file without a declared length (chunked)
GET /huge                               declares 104,857,601 bytes, sends a little and closes
GET /_fake/requests                     what was asked so far: [{"method", "path", "headers"}]

More routes: decorate a handler with @route(METHOD, REGEX); it gets the handler and the match."""

import json
import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fakekit import QuietHandler, Server, exit_with_parent  # noqa: E402

FOLDER = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.getcwd()
ROUTES = []
REQUESTS = []
LOCK = threading.Lock()


def route(method, pattern):
    def register(fn):
        ROUTES.append((method, re.compile(pattern), fn))
        return fn
    return register


def state():
    path = os.path.join(FOLDER, "github.json")
    if not os.path.isfile(path):
        return {}
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def send(h, status, body=b"", content_type="application/json", headers=()):
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode()
    elif isinstance(body, str):
        body = body.encode()
    h.send_response(status)
    h.send_header("Content-Type", content_type)
    h.send_header("Content-Length", str(len(body)))
    for name, value in headers:
        h.send_header(name, value)
    h.end_headers()
    if h.command != "HEAD":
        h.wfile.write(body)


def not_found(h):
    send(h, 404, {"message": "Not Found", "documentation_url": "https://docs.example/rest"})


def redirect(h, location):
    send(h, 302, b"", headers=[("Location", location)])


def base(h):
    return f"http://127.0.0.1:{h.server.server_address[1]}"


def release_json(h, owner, repo, release):
    out = {k: v for k, v in release.items() if k != "assets"}
    out.setdefault("draft", False)
    out.setdefault("prerelease", False)
    out.setdefault("name", release.get("tag_name", ""))
    if "assets" in release:
        assets = []
        for asset in release["assets"]:
            if isinstance(asset, str):
                path = os.path.join(FOLDER, asset)
                assets.append({
                    "name": asset,
                    "size": os.path.getsize(path) if os.path.isfile(path) else 0,
                    "content_type": "application/octet-stream",
                    "browser_download_url":
                        f"{base(h)}/{owner}/{repo}/releases/download/{release.get('tag_name', '')}/{asset}",
                })
            else:
                assets.append(json.loads(json.dumps(asset).replace("{base}", base(h))))
        out["assets"] = assets
    return out


def releases_of(owner, repo):
    return state().get("releases", {}).get(f"{owner}/{repo}")


@route("GET", r"^/repos/([^/]+)/([^/]+)/releases$")
def list_releases(h, m):
    releases = releases_of(m[1], m[2])
    if releases is None:
        return not_found(h)
    send(h, 200, [release_json(h, m[1], m[2], r) for r in releases])


@route("GET", r"^/repos/([^/]+)/([^/]+)/releases/latest$")
def latest_release(h, m):
    for r in releases_of(m[1], m[2]) or []:
        if not r.get("draft") and not r.get("prerelease"):
            return send(h, 200, release_json(h, m[1], m[2], r))
    not_found(h)


@route("GET", r"^/repos/([^/]+)/([^/]+)/releases/tags/([^/]+)$")
def release_by_tag(h, m):
    for r in releases_of(m[1], m[2]) or []:
        if r.get("tag_name") == m[3]:
            return send(h, 200, release_json(h, m[1], m[2], r))
    not_found(h)


@route("GET", r"^/repos/([^/]+)/([^/]+)/zipball$")
def zipball(h, m):
    if not os.path.isfile(os.path.join(FOLDER, "repos", m[1], m[2] + ".zip")):
        return not_found(h)
    redirect(h, state().get("zipball_base", "") + f"/codeload/{m[1]}/{m[2]}.zip")


@route("GET", r"^/codeload/([^/]+)/([^/]+)\.zip$")
def codeload(h, m):
    serve_file(h, os.path.join(FOLDER, "repos", m[1], m[2] + ".zip"), "application/zip")


@route("GET", r"^/repos/([^/]+)/([^/]+)$")
def repository_facts(h, m):
    serve_file(h, os.path.join(FOLDER, "repos", m[1], m[2] + ".json"), "application/json")


@route("GET", r"^/([^/]+)/([^/]+)/zip/(.+)$")
def archive_service(h, m):
    serve_file(h, os.path.join(FOLDER, "repos", m[1], m[2] + ".zip"), "application/zip")


@route("GET", r"^/([^/]+)/([^/]+)/releases/download/([^/]+)/([^/]+)$")
def release_download(h, m):
    redirect(h, "/files/" + m[4])


@route("GET", r"^/([^/]+)/([^/]+)/releases/latest/download/([^/]+)$")
def latest_release_download(h, m):
    redirect(h, "/files/" + m[3])


@route("GET", r"^/files/([^/]+)$")
def files(h, m):
    serve_file(h, os.path.join(FOLDER, m[1]))


@route("GET", r"^/redirect/([^/]+)$")
def redirect_to_file(h, m):
    redirect(h, "/files/" + m[1])


@route("GET", r"^/unsized/([^/]+)$")
def unsized(h, m):
    path = os.path.join(FOLDER, m[1])
    if not os.path.isfile(path):
        return not_found(h)
    h.send_response(200)
    h.send_header("Content-Type", "application/octet-stream")
    h.send_header("Transfer-Encoding", "chunked")
    h.end_headers()
    with open(path, "rb") as f:
        while chunk := f.read(65536):
            h.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
    h.wfile.write(b"0\r\n\r\n")


@route("GET", r"^/huge$")
def huge(h, m):
    h.send_response(200)
    h.send_header("Content-Length", "104857601")
    h.end_headers()
    h.wfile.write(b"x" * 1024)
    h.close_connection = True


@route("GET", r"^/_fake/requests$")
def requests(h, m):
    with LOCK:
        send(h, 200, list(REQUESTS))


def serve_file(h, path, content_type="application/octet-stream"):
    if not os.path.isfile(path):
        return not_found(h)
    with open(path, "rb") as f:
        data = f.read()
    send(h, 200, data, content_type)


class Handler(QuietHandler):
    def handle_any(self):
        path = self.path.split("?", 1)[0]
        if not path.startswith("/_fake/"):
            with LOCK:
                REQUESTS.append({"method": self.command, "path": self.path, "headers": dict(self.headers.items())})
        current = state()
        for prefix, seconds in current.get("delay", {}).items():
            if path.startswith(prefix):
                time.sleep(float(seconds))
                break
        if path in current.get("status", {}):
            return send(self, int(current["status"][path]), {"message": "scripted status"})
        if current.get("forbidden") and path.startswith("/repos/"):
            return send(self, 403, {"message": "API rate limit exceeded for 127.0.0.1.",
                                    "documentation_url": "https://docs.example/rate-limit"},
                        headers=[("X-RateLimit-Remaining", "0")])
        for method, pattern, fn in ROUTES:
            m = pattern.match(path)
            if m and (method == self.command or (self.command == "HEAD" and method == "GET")):
                return fn(self, m)
        not_found(self)

    def do_GET(self):
        self.handle_any()

    def do_HEAD(self):
        self.handle_any()

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.request_body = self.rfile.read(length) if length else b""
        self.handle_any()


def main():
    exit_with_parent()
    server = Server(("127.0.0.1", 0), Handler)
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
