"""Peers of the direct-sharing host, written apart from the application (python3-websockets), each
connecting from a loopback address of its own choosing. Usage: direct_peer.py <job JSON>; prints
one JSON line with what the peers saw.

Jobs (every peer gives up after `timeout` seconds):
- {"mode": "burst", "url", "local", "frames": [texts], "timeout"}: one connection writes the
  frames in one burst and reads until it is closed: {"received": [texts], "closed": bool, "seconds"}.
- {"mode": "flood", "url", "locals": [addresses], "frames": [texts], "seconds", "enough", "stdin",
  "per", "every_ms", "timeout"}: from each address `per` (1 unless given) connections at a time, each
  writing the frames in a burst and reading until closed, the next made as soon as one ends, for
  `seconds`, or for one more second once `enough` codes were refused: {"connections", "refused",
  "later", "paired", "received"} ("refused": codes compared and refused; "later": refusals that
  carry a reason, answered without comparing). With "every_ms" each address makes a connection every
  that many ms instead, whatever became of the earlier ones. With "stdin": true it runs until stdin
  ends instead, printing {"refused": n} once `enough` codes were refused.
- {"mode": "idle", "url", "local", "count", "timeout"}: `count` connections that never write; prints
  {"open": n} once they are up (n: those the host upgraded), then {"closed": n} when stdin ends.
- {"mode": "crowd", "url", "locals": [addresses], "upgrade", "timeout"}: from each address one socket
  that sends nothing (TCP only, or with "upgrade": true upgraded and then silent), made again as soon
  as the host ends it; prints {"open": n} once each address has tried once (n: sockets up), then runs
  until stdin ends: {"connects", "ended"} (sockets made; sockets the host ended).
- {"mode": "writer", "url", "local", "code", "rounds", "texts", "size", "timeout"}: the owner's device
  writing: each round one connection sends the pairing code, waits for the answer, writes `texts`
  texts of `size` characters (ASCII but for a few letters at the start, each numbered), then closes;
  a line per round: {"answer", "sent", "seconds"}.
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
    every = job.get("every_ms")
    end = [time.monotonic() + job["seconds"]]
    told = [False]
    if job.get("stdin"):
        loop = asyncio.get_running_loop()

        def until_stdin_ends():
            sys.stdin.read()
            loop.call_soon_threadsafe(end.__setitem__, 0, 0)
        threading.Thread(target=until_stdin_ends, daemon=True).start()

    def counted():
        if tally["refused"] >= job.get("enough", float("inf")) and not told[0]:
            told[0] = True
            if job.get("stdin"):
                print(json.dumps({"refused": tally["refused"]}), flush=True)
            else:
                end[0] = min(end[0], time.monotonic() + 1)

    async def one(local):
        while time.monotonic() < end[0]:
            await burst(job, local, tally)
            counted()

    async def paced(local):
        going = set()
        while time.monotonic() < end[0]:
            task = asyncio.ensure_future(burst(job, local, tally))
            going.add(task)
            task.add_done_callback(lambda t: (going.discard(t), counted()))
            await asyncio.sleep(every / 1000)
        if going:
            await asyncio.wait(going)
    if every:
        await asyncio.gather(*(paced(local) for local in job["locals"]))
    else:
        await asyncio.gather(*(one(local) for local in job["locals"] for _ in range(job.get("per", 1))))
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


async def crowd(job):
    host, port = job["url"].split("//", 1)[1].split("/", 1)[0].rsplit(":", 1)
    tally = {"connects": 0, "ended": 0}
    going = [True]
    tried = set()
    up = [0]

    async def one(local):
        while going[0]:
            ws = writer = None
            try:
                if job.get("upgrade"):
                    ws = await websockets.connect(job["url"], local_addr=(local, 0), open_timeout=job["timeout"],
                                                  ping_interval=None)
                    tally["connects"] += 1
                    if local not in tried:
                        up[0] += 1
                    tried.add(local)
                    await ws.wait_closed()
                else:
                    reader, writer = await asyncio.wait_for(
                        asyncio.open_connection(host, int(port), local_addr=(local, 0)), job["timeout"])
                    tally["connects"] += 1
                    if local not in tried:
                        up[0] += 1
                    tried.add(local)
                    await reader.read()
                if going[0]:
                    tally["ended"] += 1
            except (OSError, websockets.InvalidHandshake, websockets.ConnectionClosed, asyncio.TimeoutError):
                tried.add(local)
                if going[0]:
                    tally["ended"] += 1
                    await asyncio.sleep(0.01)
            finally:
                if writer:
                    writer.close()
                if ws:
                    await ws.close()
    tasks = [asyncio.ensure_future(one(local)) for local in job["locals"]]
    started = time.monotonic()
    while len(tried) < len(job["locals"]) and time.monotonic() - started < job["timeout"]:
        await asyncio.sleep(0.05)
    print(json.dumps({"open": up[0]}), flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    going[0] = False
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    return tally


def numbered(n, size):
    head = f"Grüße ✓ {n} "
    return head + "x" * (size - len(head))


async def writer(job):
    for _ in range(job["rounds"]):
        started = time.monotonic()
        answer, sent = None, 0
        try:
            # The close waits for the host to read every text before it (the page takes them at its pace).
            async with websockets.connect(job["url"], local_addr=(job["local"], 0), open_timeout=job["timeout"],
                                          close_timeout=job["timeout"], max_size=None, ping_interval=None) as ws:
                await ws.send(json.dumps({"type": "veldra-fenn.pair", "code": job["code"]}))
                answer = kind(await asyncio.wait_for(ws.recv(), job["timeout"]))
                if answer == PAIRED:
                    for n in range(job["texts"]):
                        await asyncio.wait_for(ws.send(numbered(n, job["size"])), job["timeout"])
                        sent += 1
        except (OSError, websockets.InvalidHandshake, websockets.ConnectionClosed, asyncio.TimeoutError) as e:
            answer = answer or f"{type(e).__name__}: {e}"
        print(json.dumps({"answer": answer, "sent": sent, "seconds": round(time.monotonic() - started, 3)}), flush=True)


async def main(job):
    modes = {"burst": lambda: burst(job, job["local"]), "flood": lambda: flood(job), "idle": lambda: idle(job),
             "crowd": lambda: crowd(job), "writer": lambda: writer(job)}
    return await modes[job["mode"]]()


if __name__ == "__main__":
    seen = asyncio.run(main(json.loads(sys.argv[1])))
    if seen is not None:  # the writer prints a line per round instead
        print(json.dumps(seen), flush=True)
