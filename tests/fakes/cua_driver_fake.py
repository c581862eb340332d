#!/usr/bin/env python3
"""A stand-in for the computer-use driver, installed as `cua-driver` by the tests.

    cua-driver --version                 prints "cua-driver 0.3.1" (or FAKE_DRIVER_VERSION_EXIT's status)
    cua-driver config telemetry disable  notes the call in FAKE_DRIVER_LOG
    cua-driver serve --socket PATH       listens on PATH until told to stop (FAKE_DRIVER_MODE=dead: never listens)
    cua-driver stop --socket PATH        tells the daemon to stop; exits 0 (FAKE_DRIVER_STOP_EXIT: that status)
    cua-driver mcp --socket PATH         answers one line and exits

Every call is appended to FAKE_DRIVER_LOG (one line, the arguments joined by spaces). The daemon ends
on its own once the process named by VF_FAKE_OWNER_PID is gone."""

import os
import socket
import sys
import threading
import time

args = sys.argv[1:]
log = os.environ.get("FAKE_DRIVER_LOG")
if log:
    with open(log, "a") as f:
        f.write(" ".join(args) + "\n")


def watch_owner():
    owner = int(os.environ.get("VF_FAKE_OWNER_PID", "0") or 0)
    while owner:
        time.sleep(0.2)
        try:
            os.kill(owner, 0)
        except OSError:
            os._exit(0)


if args == ["--version"]:
    status = int(os.environ.get("FAKE_DRIVER_VERSION_EXIT", "0"))
    if status == 0:
        print("cua-driver 0.3.1")
    sys.exit(status)
if args[:1] == ["config"]:
    sys.exit(0)
if args[:1] == ["serve"] and len(args) == 3:
    threading.Thread(target=watch_owner, daemon=True).start()
    if os.environ.get("FAKE_DRIVER_MODE") == "dead":
        time.sleep(30)
        sys.exit(0)
    path = args[2]
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(8)
    while True:
        conn, _ = server.accept()
        data = conn.recv(64)
        conn.close()
        if data.startswith(b"stop"):
            server.close()
            os.unlink(path)
            sys.exit(0)
if args[:1] == ["stop"] and len(args) == 3:
    status = int(os.environ.get("FAKE_DRIVER_STOP_EXIT", "0"))
    if status == 0:
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.connect(args[2])
        c.sendall(b"stop")
        c.close()
        time.sleep(0.1)
    sys.exit(status)
if args[:1] == ["mcp"]:
    print("{}")
    sys.exit(0)
sys.exit(2)
