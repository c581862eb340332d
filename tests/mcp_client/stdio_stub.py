"""A stdio MCP server for tests. Modes:
  version <v>   answers initialize with protocol version <v>, after a banner line and a notification;
                tools/call echoes the `message` argument, or with an `env` argument answers the value
                of that environment variable ("<unset>" when it is not set)
  silent        reads requests and never answers
  deep <n>      as version, with the tool's input schema in tools/list nested <n> arrays deep
  stuck         as version, but never answers tools/call
With $STUB_LOG set, every line read is appended to that file.
"""
import json
import os
import sys

mode = sys.argv[1]
version = sys.argv[2] if len(sys.argv) > 2 and mode == "version" else "2025-11-25"


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


log = os.environ.get("STUB_LOG")

for line in sys.stdin:
    if log:
        with open(log, "a") as f:
            f.write(line)
    if mode == "silent":
        continue
    msg = json.loads(line)
    if "id" not in msg:
        continue
    print("stub log line: not json", flush=True)
    send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info"}})
    if msg["method"] == "initialize":
        result = {"protocolVersion": version, "capabilities": {}, "serverInfo": {"name": "stub", "version": "1"}}
    elif msg["method"] == "tools/list" and mode == "deep":
        # Written as text: the serializer recurses once per level.
        depth = int(sys.argv[2])
        schema = "[" * depth + "]" * depth
        sys.stdout.write('{"jsonrpc":"2.0","id":%d,"result":{"tools":[{"name":"deep","inputSchema":%s}]}}\n'
                         % (msg["id"], schema))
        sys.stdout.flush()
        continue
    elif msg["method"] == "tools/list":
        result = {"tools": [{"name": "echo", "inputSchema": {"type": "object"}}]}
    elif mode == "stuck":
        continue
    elif "env" in msg["params"]["arguments"]:
        value = os.environ.get(msg["params"]["arguments"]["env"], "<unset>")
        result = {"content": [{"type": "text", "text": value}]}
    else:
        result = {"content": [{"type": "text", "text": "Echo: " + str(msg["params"]["arguments"].get("message"))}]}
    send({"jsonrpc": "2.0", "id": msg["id"], "result": result})
