#!/usr/bin/env python3
"""A scripted Telegram Bot API on loopback. Prints "PORT <n>" and serves until killed.

Tokens pick the getMe answer: "unauthorized" (ok false, 401), "noresult" (ok true without
result), "html" (an HTML page), "firstonly" (no username); any other token is a bot "vf_bot".
Control: POST /_control/updates (a JSON list of updates for a token: {"token", "updates"}),
POST /_control/config ({"fail_send": bool, "send_script": [...]}: the next sendMessage calls
answer with these statuses in turn, 200 answering as usual, "drop" closing the connection
without an answer; "answer_sends": n, the next n sendMessage calls answer and each later one is
recorded and then held without an answer until the config changes, null answering all),
GET /_control/calls (every Bot API call so far), GET /_control/sends?after=N&timeout=S (waits
until more than N sendMessage calls arrived, at most S seconds, and answers their texts).

A sendMessage with parse_mode "Markdown" whose text has an entity without its end (an unescaped
`*`, `_`, backtick, triple backtick or `[` not closed) is refused as the Bot API refuses it: 400
"Bad Request: can't parse entities: ..." (the call is recorded all the same).
"""
import json
import threading
import time
from urllib.parse import urlsplit, parse_qs

from fakekit import QuietHandler, Server, exit_with_parent

lock = threading.Condition()
calls = []
updates = {}  # token -> list of updates
config = {"fail_send": False, "send_script": [], "answer_sends": None}
config_changes = 0  # counts the config posts: a held send waits for the next one
refusals = {
    400: "Bad Request: chat not found",
    403: "Forbidden: bot was blocked by the user",
    404: "Not Found",
    429: "Too Many Requests: retry after 1",
    500: "Internal Server Error",
    502: "Bad Gateway",
    503: "Service Unavailable",
}


def unparsable_entity(text):
    """The byte offset of the first Markdown entity in text that has no end, or None."""
    data = text.encode()
    i = 0
    while i < len(data):
        c = data[i:i + 1]
        if c == b"\\" and data[i + 1:i + 2] in (b"_", b"*", b"`", b"["):
            i += 2
            continue
        if data.startswith(b"```", i):
            end = data.find(b"```", i + 3)
            if end < 0:
                return i
            i = end + 3
            continue
        if c in (b"*", b"_", b"`"):
            end = data.find(c, i + 1)
            if end < 0:
                return i
            i = end + 1
            continue
        if c == b"[":
            close = data.find(b"]", i + 1)
            if close < 0:
                return i
            i = close + 1
            if data[i:i + 1] == b"(":
                end = data.find(b")", i)
                if end < 0:
                    return i
                i = end + 1
            continue
        i += 1
    return None


class Handler(QuietHandler):
    def reply(self, status, body, content_type="application/json"):
        data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        return json.loads(raw) if raw else None

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")

    def route(self, method):
        global config_changes
        parts = urlsplit(self.path)
        body = self.body() if method == "POST" else None
        if parts.path == "/_control/calls":
            with lock:
                return self.reply(200, calls)
        if parts.path == "/_control/updates":
            with lock:
                updates.setdefault(body["token"], []).extend(body["updates"])
                lock.notify_all()
            return self.reply(200, {"ok": True})
        if parts.path == "/_control/sends":
            query = {k: v[0] for k, v in parse_qs(parts.query).items()}
            after = int(query.get("after", "0"))
            deadline = time.time() + float(query.get("timeout", "0"))
            with lock:
                while True:
                    texts = [c["body"]["text"] for c in calls if c["method"] == "sendMessage"]
                    if len(texts) > after or time.time() >= deadline:
                        break
                    lock.wait(deadline - time.time())
            return self.reply(200, texts)
        if parts.path == "/_control/config":
            with lock:
                config.update(body)
                config_changes += 1
                lock.notify_all()
            return self.reply(200, {"ok": True})
        segs = parts.path.split("/")
        if len(segs) != 3 or not segs[1].startswith("bot"):
            return self.reply(404, {"ok": False, "description": "Not Found"})
        token, name = segs[1][3:], segs[2]
        query = {k: v[0] for k, v in parse_qs(parts.query).items()}
        with lock:
            calls.append({"method": name, "token": token, "query": query, "body": body})
            lock.notify_all()
        if name == "getMe":
            if token == "unauthorized":
                return self.reply(401, {"ok": False, "error_code": 401, "description": "Unauthorized"})
            if token == "noresult":
                return self.reply(200, {"ok": True})
            if token == "html":
                return self.reply(502, "<html><body>Bad Gateway</body></html>", "text/html")
            if token == "firstonly":
                return self.reply(200, {"ok": True, "result": {"id": 1, "is_bot": True, "first_name": "Fenn"}})
            return self.reply(200, {"ok": True, "result": {"id": 1, "is_bot": True, "first_name": "Fenn",
                                                           "username": "vf_bot"}})
        if name == "getUpdates":
            offset = int(query.get("offset", "0"))
            deadline = time.time() + min(float(query.get("timeout", "0")), 0.3)
            with lock:
                while True:
                    pending = [u for u in updates.get(token, []) if u["update_id"] >= offset]
                    if pending or time.time() >= deadline:
                        break
                    lock.wait(deadline - time.time())
            return self.reply(200, {"ok": True, "result": pending})
        if name == "sendMessage":
            with lock:
                if config["answer_sends"] is not None:
                    if config["answer_sends"] == 0:
                        held = config_changes
                        while config_changes == held:
                            lock.wait()
                        self.close_connection = True
                        return
                    config["answer_sends"] -= 1
                failing = config["fail_send"]
                scripted = config["send_script"].pop(0) if config["send_script"] else None
            if scripted == "drop":
                self.close_connection = True
                self.connection.shutdown(2)
                return
            if scripted not in (None, 200):
                return self.reply(scripted, {"ok": False, "error_code": scripted, "description": refusals[scripted]})
            if failing:
                return self.reply(400, {"ok": False, "error_code": 400, "description": "Bad Request: chat not found"})
            if (body or {}).get("parse_mode") == "Markdown":
                offset = unparsable_entity(body.get("text", ""))
                if offset is not None:
                    why = "Bad Request: can't parse entities: Can't find end of the entity starting at byte offset %d"
                    return self.reply(400, {"ok": False, "error_code": 400, "description": why % offset})
            return self.reply(200, {"ok": True, "result": {"message_id": len(calls)}})
        if name == "sendChatAction":
            return self.reply(200, {"ok": True, "result": True})
        return self.reply(404, {"ok": False, "description": "Not Found"})



exit_with_parent()

server = Server(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print("PORT", server.server_address[1], flush=True)
server.serve_forever()
