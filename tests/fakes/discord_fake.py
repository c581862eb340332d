#!/usr/bin/env python3
"""A fake Discord REST API and gateway on loopback. Prints "PORT <rest> <gateway>".

The hello asks for heartbeats every VF_FAKE_HEARTBEAT_MS milliseconds (default 45000).
REST: GET /users/@me (token "good" only), GET /gateway/bot, POST /channels/<id>/messages,
PATCH /channels/<id>/messages/<id>, POST /channels/<id>/typing, POST /interactions/<id>/<token>/callback.
Control: POST /_control/dispatch ({"t", "d"}: a dispatch to every open gateway connection),
POST /_control/reconnect (op 7 to every connection), POST /_control/close ({"code": n}: every
connection closed with that code), POST /_control/ratelimit ({"count": n}: the next n message posts answer 429),
GET /_control/state (identify payloads, close codes, REST calls).
"""
import asyncio
import json
import os
import threading

import websockets

from fakekit import QuietHandler, Server, exit_with_parent

state = {"identify": [], "resume": [], "closes": [], "calls": [], "ready": 0, "heartbeats": []}
lock = threading.Lock()
loop = asyncio.new_event_loop()
sockets = set()
seq = {"n": 0}
ratelimit = {"count": 0}
ports = {}


async def send_dispatch(ws, name, data):
    seq["n"] += 1
    await ws.send(json.dumps({"op": 0, "s": seq["n"], "t": name, "d": data}))


async def gateway(ws, path=None):
    sockets.add(ws)
    try:
        interval = int(os.environ.get("VF_FAKE_HEARTBEAT_MS", "45000"))
        await ws.send(json.dumps({"op": 10, "d": {"heartbeat_interval": interval}}))
        async for raw in ws:
            frame = json.loads(raw)
            if frame.get("op") == 2:
                with lock:
                    state["identify"].append(frame["d"])
                await send_dispatch(ws, "READY", {
                    "session_id": "s1",
                    "resume_gateway_url": "ws://127.0.0.1:%d" % ports["ws"],
                    "user": {"id": "999", "username": "vfbot", "bot": True}})
                with lock:
                    state["ready"] += 1
            elif frame.get("op") == 6:
                with lock:
                    state["resume"].append(frame["d"])
                await send_dispatch(ws, "RESUMED", {})
            elif frame.get("op") == 1:
                with lock:
                    state["heartbeats"].append(frame["d"])
                await ws.send(json.dumps({"op": 11}))
    except websockets.ConnectionClosed:
        pass
    finally:
        sockets.discard(ws)
        with lock:
            state["closes"].append(ws.close_code)


class Handler(QuietHandler):
    def reply(self, status, body=None, headers=None):
        data = b"" if body is None else json.dumps(body).encode()
        self.send_response(status)
        if body is not None:
            self.send_header("Content-Type", "application/json")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")

    def do_PATCH(self):
        self.route("PATCH")

    def route(self, method):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        body = json.loads(raw) if raw else None
        path = self.path
        if path == "/_control/state":
            with lock:
                return self.reply(200, state)
        if path == "/_control/ratelimit":
            with lock:
                ratelimit["count"] = body["count"]
            return self.reply(200, {})
        if path == "/_control/reconnect":
            async def ask():
                for ws in list(sockets):
                    await ws.send(json.dumps({"op": 7, "d": None}))
            asyncio.run_coroutine_threadsafe(ask(), loop).result(5)
            return self.reply(200, {})
        if path == "/_control/close":
            async def close():
                for ws in list(sockets):
                    await ws.close(code=body["code"])
            asyncio.run_coroutine_threadsafe(close(), loop).result(5)
            return self.reply(200, {})
        if path == "/_control/dispatch":
            async def push():
                for ws in list(sockets):
                    await send_dispatch(ws, body["t"], body["d"])
            asyncio.run_coroutine_threadsafe(push(), loop).result(5)
            return self.reply(200, {})
        auth = self.headers.get("Authorization", "")
        with lock:
            state["calls"].append({"method": method, "path": path, "auth_ok": auth == "Bot good", "body": body})
        if auth != "Bot good":
            return self.reply(401, {"message": "401: Unauthorized", "code": 0})
        if path == "/users/@me":
            return self.reply(200, {"id": "999", "username": "vfbot", "global_name": "Fenn Bot", "bot": True})
        if path == "/gateway/bot":
            return self.reply(200, {"url": "ws://127.0.0.1:%d" % ports["ws"], "shards": 1})
        if path.startswith("/channels/") and path.endswith("/messages"):
            with lock:
                limited = ratelimit["count"] > 0
                if limited:
                    ratelimit["count"] -= 1
            if limited:
                return self.reply(429, {"message": "You are being rate limited.", "retry_after": 0.05, "global": False})
            return self.reply(200, {"id": "1", "channel_id": path.split("/")[2]})
        if method == "PATCH" and path.startswith("/channels/") and "/messages/" in path:
            parts = path.split("/")
            return self.reply(200, {"id": parts[4], "channel_id": parts[2], **(body or {})})
        if path.startswith("/channels/") and path.endswith("/typing"):
            return self.reply(204)
        if path.startswith("/interactions/"):
            return self.reply(204)
        return self.reply(404, {"message": "404: Not Found", "code": 0})



exit_with_parent()

async def main():
    server = await websockets.serve(gateway, "127.0.0.1", 0)
    ports["ws"] = server.sockets[0].getsockname()[1]
    http = Server(("127.0.0.1", 0), Handler)
    http.daemon_threads = True
    threading.Thread(target=http.serve_forever, daemon=True).start()
    print("PORT", http.server_address[1], ports["ws"], flush=True)
    await asyncio.Future()


asyncio.set_event_loop(loop)
loop.run_until_complete(main())
