"""A stdio MCP server for tests. Modes:
  version <v>   answers initialize with protocol version <v>, after a banner line and a notification;
                tools/call echoes the `message` argument, or with an `env` argument answers the value
                of that environment variable ("<unset>" when it is not set)
  silent        reads requests and never answers
"""
import json
import os
import sys

mode = sys.argv[1]
version = sys.argv[2] if len(sys.argv) > 2 else "2025-11-25"


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


for line in sys.stdin:
    if mode == "silent":
        continue
    msg = json.loads(line)
    if "id" not in msg:
        continue
    print("stub log line: not json", flush=True)
    send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info"}})
    if msg["method"] == "initialize":
        result = {"protocolVersion": version, "capabilities": {}, "serverInfo": {"name": "stub", "version": "1"}}
    elif msg["method"] == "tools/list":
        result = {"tools": [{"name": "echo", "inputSchema": {"type": "object"}}]}
    elif "env" in msg["params"]["arguments"]:
        value = os.environ.get(msg["params"]["arguments"]["env"], "<unset>")
        result = {"content": [{"type": "text", "text": value}]}
    else:
        result = {"content": [{"type": "text", "text": "Echo: " + str(msg["params"]["arguments"].get("message"))}]}
    send({"jsonrpc": "2.0", "id": msg["id"], "result": result})
