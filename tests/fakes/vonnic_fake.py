#!/usr/bin/python3
"""A stand-in for the local companion application on a loopback port.

  GET  /version               the version record (or a status, or a slow answer), per /control
  POST /v1/pairing-requests   answers per /control, then posts the configured callbacks to the
                              request's callbackUrl, one after the other, recording their statuses
  POST /control               replaces behaviour fields (JSON object)
  GET  /seen                  {"pairingRequests": [...bodies], "callbackStatuses": [...]}

Behaviour fields: version (object), versionStatus, versionDelay (seconds), pairingStatus,
pairingBody (object or text), callbacks (list of objects; "state": "$STATE" is replaced by the
request's state), callbackDelay (seconds before the first callback).
"""
import json
import os
import sys
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fakekit import QuietHandler, Server, exit_with_parent  # noqa: E402

STATE = {
    "version": {"object": "veldra.vonnic.version", "name": "veldra-vonnic", "version": "1.4.2", "commit": "abc",
                "buildDate": "2026-01-01", "goVersion": "go1.22", "platform": "linux/amd64", "extra": 1},
    "versionStatus": 200,
    "versionDelay": 0,
    "pairingStatus": 201,
    "pairingBody": {"id": "req-1", "code": "ABCD-1234", "expiresAt": "2026-12-18T05:00:00Z"},
    "callbacks": [],
    "callbackDelay": 0.1,
}
SEEN = {"pairingRequests": [], "callbackStatuses": []}
LOCK = threading.Lock()


def post_callbacks(url, state, callbacks, delay):
    time.sleep(delay)
    for cb in callbacks:
        body = json.dumps({k: (state if v == "$STATE" else v) for k, v in cb.items()}).encode()
        req = urllib.request.Request(url, data=body, method="POST", headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=5) as res:
                status = res.status
        except urllib.error.HTTPError as e:
            status = e.code
        except Exception as e:  # the listener is gone
            status = str(e)
        with LOCK:
            SEEN["callbackStatuses"].append(status)


class Handler(QuietHandler):
    def send(self, status, body):
        data = body if isinstance(body, bytes) else (body if isinstance(body, str) else json.dumps(body)).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/version":
            time.sleep(STATE["versionDelay"])
            return self.send(STATE["versionStatus"], STATE["version"])
        if self.path == "/seen":
            with LOCK:
                return self.send(200, SEEN)
        self.send(404, {"error": "not found"})

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
        if self.path == "/control":
            STATE.update(json.loads(body))
            return self.send(200, {"ok": True})
        if self.path == "/v1/pairing-requests":
            request = json.loads(body)
            request["contentType"] = self.headers.get("Content-Type")
            with LOCK:
                SEEN["pairingRequests"].append(request)
            self.send(STATE["pairingStatus"], STATE["pairingBody"])
            if STATE["callbacks"]:
                threading.Thread(target=post_callbacks, daemon=True,
                                 args=(request["callbackUrl"], request["state"], list(STATE["callbacks"]),
                                       STATE["callbackDelay"])).start()
            return None
        self.send(404, {"error": "not found"})


def main():
    exit_with_parent()
    server = Server(("127.0.0.1", 0), Handler)
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
