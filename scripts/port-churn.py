#!/usr/bin/env python3
"""Keeps loopback ports busy the way a machine full of parallel tests does.

Holds about --listeners listening sockets on ports the system picks (127.0.0.1:0 and [::1]:0, half
each) and closes and opens --churn of them every --every milliseconds, so a port that a test frees
for itself is soon taken by someone else. Stops by itself after --seconds (default 600).

    python3 scripts/port-churn.py --seconds 900 &
"""

import argparse
import random
import resource
import socket
import sys
import time


def open_listener(family):
    s = socket.socket(family, socket.SOCK_STREAM)
    try:
        s.bind(("127.0.0.1" if family == socket.AF_INET else "::1", 0))
        s.listen(1)
    except OSError:
        s.close()
        return None
    return s


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listeners", type=int, default=2000)
    parser.add_argument("--churn", type=int, default=200)
    parser.add_argument("--every", type=float, default=50, help="milliseconds between replacements")
    parser.add_argument("--seconds", type=float, default=600)
    args = parser.parse_args()
    if not (0 < args.listeners <= 20000 and 0 <= args.churn <= args.listeners and args.every > 0 and 0 < args.seconds <= 86400):
        parser.error("--listeners 1..20000, --churn 0..listeners, --every > 0, --seconds 1..86400")

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = args.listeners + 64
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))

    families = [socket.AF_INET, socket.AF_INET6]
    held = [s for s in (open_listener(families[i % 2]) for i in range(args.listeners)) if s]
    print(f"port-churn: {len(held)} listeners, {args.churn} replaced every {args.every:g} ms for {args.seconds:g} s",
          file=sys.stderr, flush=True)
    end = time.monotonic() + args.seconds
    tick = args.every / 1000
    due = time.monotonic()
    replaced = 0
    while time.monotonic() < end:
        for _ in range(min(args.churn, len(held))):
            i = random.randrange(len(held))
            family = held[i].family
            held[i].close()
            fresh = open_listener(family)
            if fresh:
                held[i] = fresh
                replaced += 1
            else:
                held.pop(i)
        due += tick
        time.sleep(max(0.0, due - time.monotonic()))
    for s in held:
        s.close()
    print(f"port-churn: done, {replaced} replaced", file=sys.stderr, flush=True)


if __name__ == "__main__":
    main()
