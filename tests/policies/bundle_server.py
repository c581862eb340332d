"""Loopback HTTP server for bundle download tests.

Prints its port on the first line of standard output, then serves:
  /valid    a valid bundle          /v2       schema_version 2
  /invalid  text that is not JSON   /503      status 503
  /stall    headers, then nothing for a minute
  /hang     nothing at all for a minute
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
from fakekit import QuietHandler, Server, exit_with_parent  # noqa: E402

BUNDLE = {
    "schema_version": 1,
    "metadata": {"revision": "served-rev", "updated_at": "2026-12-01T00:00:00.000Z", "source": "loopback"},
    "presets": {
        "recommended": {"suffix_groups": {"example": ["served"]}},
        "privacy": {"extends": "recommended"},
        "strict": {"extends": "privacy"},
        "extra": {"extends": "strict", "exact_hosts": ["Extra.Example."]},
    },
}


class Handler(QuietHandler):
    def reply(self, status, body, ctype="application/json"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/valid":
            self.reply(200, json.dumps(BUNDLE))
        elif self.path == "/v2":
            self.reply(200, json.dumps(dict(BUNDLE, schema_version=2)))
        elif self.path == "/invalid":
            self.reply(200, "{\"schema_version\": 1,")
        elif self.path == "/503":
            self.reply(503, "unavailable", "text/plain")
        elif self.path == "/hang":
            time.sleep(60)
        elif self.path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.flush()
            time.sleep(60)
        else:
            self.reply(404, "not found", "text/plain")


exit_with_parent()
server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
