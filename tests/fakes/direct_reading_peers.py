"""Peers of the application's direct connections that write at once or read late, written apart from
the application (python3-websockets). Usage: direct_reading_peers.py <job JSON>; JSON lines on stdout.

Jobs (every wait gives up after `timeout` seconds):
- {"mode": "host", "plans": [plan, ...], "timeout"}: a host for the desktop as client, on 127.0.0.1
  at a port the system picks; prints {"port": n}, then serves until stdin ends. The n-th connection
  follows the n-th plan (the last one again past them): {"send": [texts]} writes the texts right
  after the upgrade, before anything else (a text given as [text, n] is that text n times over); {"read": false} then reads nothing until stdin has a
  line. Each connection then reads until it is closed and prints {"connection": n, "received":
  [texts], "code": the close code}.
- {"mode": "device", "url", "local", "code", "timeout"}: the owner's device that stops reading: it
  sends the pairing code from `local`, prints {"answer": the host's answer's type}, reads nothing
  until stdin has a line, then reads until the host closes: {"received": [texts], "closed": bool}.
"""

import asyncio
import json
import sys
import threading

import websockets


def on_stdin_lines(loop, line, ended):
    """Calls `line` in the loop for each line of stdin and `ended` once it ends."""

    def read():
        for _ in sys.stdin:
            loop.call_soon_threadsafe(line)
        loop.call_soon_threadsafe(ended)
    threading.Thread(target=read, daemon=True).start()


async def read_all(ws, timeout):
    received = []
    try:
        while True:
            received.append(await asyncio.wait_for(ws.recv(), timeout))
    except (websockets.ConnectionClosed, asyncio.TimeoutError):
        pass
    return received


async def host(job):
    loop = asyncio.get_running_loop()
    go_on, ended = asyncio.Event(), asyncio.Event()
    on_stdin_lines(loop, go_on.set, lambda: (go_on.set(), ended.set()))
    count = [0]

    async def serve(ws, _path=None):
        n = count[0]
        count[0] += 1
        plan = job["plans"][min(n, len(job["plans"]) - 1)]
        try:
            for text in plan.get("send", []):
                await ws.send(text if isinstance(text, str) else text[0] * text[1])
            if plan.get("read", True) is False:
                await go_on.wait()
        except websockets.ConnectionClosed:
            pass
        received = await read_all(ws, job["timeout"])
        print(json.dumps({"connection": n, "received": received, "code": ws.close_code}), flush=True)

    # One queued message at most: a connection that reads nothing takes no more than its socket does.
    async with websockets.serve(serve, "127.0.0.1", 0, max_size=None, max_queue=1, ping_interval=None) as server:
        print(json.dumps({"port": server.sockets[0].getsockname()[1]}), flush=True)
        await ended.wait()


async def device(job):
    loop = asyncio.get_running_loop()
    go_on = asyncio.Event()
    on_stdin_lines(loop, go_on.set, go_on.set)
    async with websockets.connect(job["url"], local_addr=(job["local"], 0), open_timeout=job["timeout"],
                                  max_size=None, max_queue=1, ping_interval=None) as ws:
        await ws.send(json.dumps({"type": "veldra-fenn.pair", "code": job["code"]}))
        answer = json.loads(await asyncio.wait_for(ws.recv(), job["timeout"])).get("type")
        print(json.dumps({"answer": answer}), flush=True)
        await go_on.wait()
        received = await read_all(ws, job["timeout"])
        print(json.dumps({"received": received, "closed": ws.closed}), flush=True)


if __name__ == "__main__":
    job = json.loads(sys.argv[1])
    asyncio.run({"host": host, "device": device}[job["mode"]](job))
