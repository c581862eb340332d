#!/usr/bin/env python3
"""Finds loopback ports picked by binding a probe socket and closing it again.

Such a port is anyone's until the program meant for it binds it: a parallel test's listener or a
connection's own port may land there first. A test holds the port instead (tests/testkit/
ports_testkit.hpp, tests/fakes/portkit.py, tests/fakes/portkit.mjs), or lets its server bind port 0
and report the port it got. What is reported, by file and line:

  with-block   Python: `with socket.socket() as s:` binding port 0 and reading its port, the socket
               used for nothing else: it closes as the block ends.
  one-liner    any file: one line (a `python3 -c` program in a shell script or a C++ string, say)
               that binds port 0 and prints the port without listening or waiting on it: the
               program ends, and the socket with it, once the port is printed.
  closed       C and C++, Python, JavaScript and TypeScript: a socket bound to port 0 (a Node
               server listening on 0) whose port is read and which is closed by the very next
               statement.
  scope        C and C++: a block that makes an object and ends right after reading its port: the
               object, and whatever it listened on, ends with the block.

A socket held bound while it is in use is fine: one that listens, serves or waits after its port is
read is not reported.

    check_ports.py ROOT [FOLDER...]   folders below ROOT (default: those of tests, bench and
                                      frontend/test* that it has)
"""

import os
import re
import sys
from pathlib import Path

C_LIKE = {".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".inl"}
PYTHON = {".py"}
SCRIPT = {".js", ".mjs", ".cjs", ".ts", ".mts", ".cts", ".tsx"}
SHELL = {".sh", ".bash"}
SKIP_DIRS = {"node_modules", ".git", "__pycache__"}

# A Python address on port 0, ("127.0.0.1", 0), ('', 0), (HOST,0), and a bind to one.
PY_ZERO_ADDRESS = r"\(\s*(?:\"[^\"]*\"|'[^']*'|\w+)\s*,\s*0\s*\)"
PY_BIND_ZERO = re.compile(r"\.bind\(" + PY_ZERO_ADDRESS + r"\)")
# A Node server asked to listen on port 0.
JS_LISTEN_ZERO = re.compile(r"\.listen\(\s*(?:0\s*[,)]|\{\s*port\s*:\s*0\b)")
# What keeps a socket in use after its port is read.
IN_USE = re.compile(r"\b(?:listen|accept|serve_forever|serve|recv|sendall|connect|sleep|pause|select|input)\s*\(|"
                    r"\.read\(|\bwait\(")


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def next_statement(text, offset):
    """The text of the statement that starts after `offset` (the end of the one before), with
    blank lines and comments skipped."""
    rest = text[offset:]
    while True:
        stripped = rest.lstrip(" \t\r\n;")
        if stripped.startswith("//") or stripped.startswith("#"):
            rest = stripped.split("\n", 1)[1] if "\n" in stripped else ""
            continue
        return stripped


def statement_end(text, offset):
    """Where the statement holding `offset` ends: its `;`, or the end of its line, outside the
    brackets that open after `offset` (those it is already inside of close on the way)."""
    depth = 0
    for i in range(offset, len(text)):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth = max(0, depth - 1)
        elif depth == 0 and c in ";\n":
            return i
    return len(text)


def closes(statement, name):
    name = re.escape(name)
    return re.match(rf"(?:::)?close\(\s*{name}\s*\)|{name}\s*\.\s*(?:close|server_close|destroy)\s*\(",
                    statement) is not None


def find_with_blocks(text):
    lines = text.split("\n")
    for i, line in enumerate(lines):
        m = re.match(r"(\s*)with\s+socket\.socket\([^)]*\)\s+as\s+(\w+)\s*:(.*)$", line)
        if not m:
            continue
        indent, name, inline = len(m.group(1)), m.group(2), m.group(3)
        body = [inline] if inline.strip() else []
        for later in lines[i + 1:]:
            if later.strip() and len(later) - len(later.lstrip()) <= indent:
                break
            body.append(later)
        block = "\n".join(body)
        if (re.search(rf"\b{name}\.bind\(" + PY_ZERO_ADDRESS, block) and f"{name}.getsockname()" in block
                and not IN_USE.search(block)):
            yield i + 1, "with-block", f"the socket `{name}` closes as the block ends, freeing the port it read"


def find_one_liners(text):
    for i, line in enumerate(text.split("\n")):
        if PY_BIND_ZERO.search(line) and "getsockname()" in line and "print(" in line and not IN_USE.search(line):
            yield i + 1, "one-liner", "a program that binds port 0, prints the port and ends frees it at once"


# Reading the port of `name`, per kind of file.
C_PORT_READ = re.compile(r"(?:::)?getsockname\(\s*(?:::)?(\w+)\s*,|(\w+)\s*\.\s*local_endpoint\(\)")
PY_PORT_READ = re.compile(r"\b(\w+)\s*\.\s*(?:getsockname\(\)|server_address\b)")
JS_PORT_READ = re.compile(r"\b(\w+)\s*\.\s*address\(\)")


def find_closed(text, suffix):
    if suffix in C_LIKE:
        reads, zero = C_PORT_READ, re.compile(r"\bbind\(|\b0\s*\}")
    elif suffix in PYTHON:
        reads, zero = PY_PORT_READ, re.compile(PY_ZERO_ADDRESS)
    else:
        reads, zero = JS_PORT_READ, JS_LISTEN_ZERO
    for m in reads.finditer(text):
        name = m.group(1) or (m.group(2) if m.lastindex and m.lastindex >= 2 else None)
        if not name:
            continue
        start = text.rfind("\n", 0, max(0, m.start() - 1))
        for _ in range(8):  # the bind a few lines before
            start = text.rfind("\n", 0, max(0, start))
            if start < 0:
                break
        if not zero.search(text, max(0, start), m.start() + 1):
            continue
        if closes(next_statement(text, statement_end(text, m.end())), name):
            yield line_of(text, m.start()), "closed", f"`{name}` is closed right after its port is read, freeing it"


SCOPE = re.compile(r"\{[ \t]*(?://[^\n]*)?\n"                        # a block opens
                   r"(?:[ \t]*//[^\n]*\n)*"                          # comments
                   r"[ \t]*[A-Za-z_][\w:<>]*[ \t]+(\w+)\b[^;\n]*;[^\n]*\n"  # declares `name`
                   r"[ \t]*[\w.\->\[\]]+[ \t]*=[ \t]*\1\s*(?:\.|->)\s*port\(\s*\d*\s*\)\s*;[^\n]*\n"
                   r"[ \t]*\}")


def find_scopes(text):
    for m in SCOPE.finditer(text):
        yield line_of(text, m.start()), "scope", f"`{m.group(1)}` ends with the block right after its port is read"


def check_file(path):
    try:
        text = path.read_text(encoding="utf-8", errors="replace")
    except OSError:
        return []
    suffix = path.suffix
    found = list(find_one_liners(text))
    if suffix in PYTHON:
        found += find_with_blocks(text)
    if suffix in C_LIKE | PYTHON | SCRIPT:
        found += find_closed(text, suffix)
    if suffix in C_LIKE:
        found += find_scopes(text)
    return sorted(set(found))


def files_below(folder):
    for top, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS)
        for name in sorted(files):
            path = Path(top) / name
            if path.suffix in C_LIKE | PYTHON | SCRIPT | SHELL:
                yield path


def main(argv):
    if not argv or argv[0] in ("-h", "--help"):
        print(__doc__)
        return 2
    root = Path(argv[0]).resolve()
    if argv[1:]:
        folders = [root / f for f in argv[1:]]
        missing = [str(f) for f in folders if not f.is_dir()]
        if missing:
            print("no such folder: " + ", ".join(missing))
            return 2
    else:
        folders = [f for f in (root / "tests", root / "bench", *sorted(root.glob("frontend/test*"))) if f.is_dir()]
        if not folders:
            print(f"no tests, bench or frontend/test* folder in {root}")
            return 2
    findings = []
    count = 0
    for folder in folders:
        for path in files_below(folder):
            count += 1
            for line, kind, why in check_file(path):
                findings.append(f"{path.relative_to(root)}:{line}: {kind}: {why}")
    for f in findings:
        print(f)
    if findings:
        print(f"{len(findings)} port(s) picked by a probe socket that is freed again; hold the port instead "
              "(tests/testkit/ports_testkit.hpp, tests/fakes/portkit.py, tests/fakes/portkit.mjs)")
        return 1
    print(f"no port picked by a freed probe socket in {count} files")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
