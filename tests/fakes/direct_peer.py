"""Peers of the direct-sharing host, written apart from the application (python3-websockets), each
connecting from a loopback address of its own choosing. Usage: direct_peer.py <job JSON>; prints
one JSON line with what the peers saw.

Jobs (every peer gives up after `timeout` seconds):
- {"mode": "burst", "url", "local", "frames": [texts], "timeout"}: one connection writes the
  frames in one burst and reads until it is closed: {"received": [texts], "closed": bool, "seconds"}.
- {"mode": "flood", "url", "locals": [addresses], "frames": [texts], "seconds", "enough", "stdin",
  "timeout"}: from each address, connections one after the other, each writing the frames in a burst
  and reading until closed, for `seconds`, or for one more second once `enough` codes were refused:
  {"connections", "refused", "later", "paired", "received"} ("refused": codes compared and refused;
  "later": refusals that carry a reason, answered without comparing). With "stdin": true it runs
  until stdin ends instead, printing {"refused": n} once `enough` codes were refused.
- {"mode": "idle", "url", "local", "count", "timeout"}: `count` connections that never write; prints
  {"open": n} once they are up (n: those the host upgraded), then {"closed": n} when stdin ends.
"""

import asyncio
import json
import sys
import threading
import time

import websockets

REFUSED = "veldra-fenn.pair-refused"
PAIRED = "veldra-fenn.paired"


def member(text, name):
    try:
        return json.loads(text).get(name)
    except (ValueError, AttributeError):
        return None


def kind(text):
    return member(text, "type")


def reason(text):
    return member(text, "reason")


async def burst(job, local, tally=None):
    started = time.monotonic()
    received, closed = [], False
    try:
        async with websockets.connect(job["url"], local_addr=(local, 0), open_timeout=job["timeout"],
                                      max_queue=None, ping_interval=None) as ws:
            try:
                for frame in job["frames"]:
                    await ws.send(frame)
            except websockets.ConnectionClosed:
                pass  # what arrived before the close is still read below
            try:
                while True:
                    received.append(await asyncio.wait_for(ws.recv(), job["timeout"]))
            except websockets.ConnectionClosed:
                closed = True
            except asyncio.TimeoutError:
                pass
    except (OSError, websockets.InvalidHandshake, websockets.ConnectionClosed, asyncio.TimeoutError):
        closed = True
    if tally is not None:
        tally["connections"] += 1
        tally["refused"] += sum(kind(t) == REFUSED and not reason(t) for t in received)
        tally["later"] += sum(kind(t) == REFUSED and bool(reason(t)) for t in received)
        tally["paired"] += sum(kind(t) == PAIRED for t in received)
        tally["received"] += len(received)
    return {"received": received, "closed": closed, "seconds": round(time.monotonic() - started, 3)}


async def flood(job):
    tally = {"connections": 0, "refused": 0, "later": 0, "paired": 0, "received": 0}
    end = [time.monotonic() + job["seconds"]]
    told = [False]
    if job.get("stdin"):
        loop = asyncio.get_running_loop()

        def until_stdin_ends():
            sys.stdin.read()
            loop.call_soon_threadsafe(end.__setitem__, 0, 0)
        threading.Thread(target=until_stdin_ends, daemon=True).start()

    async def one(local):
        while time.monotonic() < end[0]:
            await burst(job, local, tally)
            if tally["refused"] >= job.get("enough", float("inf")) and not told[0]:
                told[0] = True
                if job.get("stdin"):
                    print(json.dumps({"refused": tally["refused"]}), flush=True)
                else:
                    end[0] = min(end[0], time.monotonic() + 1)
    await asyncio.gather(*(one(local) for local in job["locals"]))
    return tally


async def idle(job):
    sockets = []

    async def connect():
        try:
            ws = await websockets.connect(job["url"], local_addr=(job["local"], 0), open_timeout=job["timeout"],
                                          ping_interval=None)
            sockets.append(ws)
        except (OSError, websockets.InvalidHandshake, asyncio.TimeoutError):
            pass
    for _ in range(job["count"]):
        await connect()
    print(json.dumps({"open": len(sockets)}), flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    gone = sum(ws.closed for ws in sockets)
    for ws in sockets:
        await ws.close()
    return {"closed": gone}


async def main(job):
    if job["mode"] == "burst":
        return await burst(job, job["local"])
    if job["mode"] == "flood":
        return await flood(job)
    return await idle(job)


if __name__ == "__main__":
    print(json.dumps(asyncio.run(main(json.loads(sys.argv[1])))), flush=True)
