#!/usr/bin/env python3
"""Runs clang-tidy (Debian 12's clang-tidy-16, checks in .clang-tidy) over the C++ under src/.

Usage: scripts/clang_tidy.py [--build DIR] [--jobs N] [--root DIR] [FILE...]

Reads DIR/compile_commands.json (default: build), runs one clang-tidy per translation unit in
parallel and prints each finding once as `path:line:col: check: message`, paths relative to the
tree, sorted; then a count per check. Exits 1 when there is any finding or a file does not parse.
There is no list of tolerated findings: each one is mended, or suppressed in place with its reason
(`// NOLINT(check): why`).
FILE limits the run to those translation units (paths relative to the tree or absolute); --root
names another tree (its src/ and .clang-tidy), for the runner's own test.

Debian 12's default clang-tidy (14) cannot parse g++ 12's <expected>: it lacks conditionally
trivial special members, so every std::expected<void, E> (vf::Status) has its constructors deleted.
clang-tidy-16 has them, but knows C++23 only as `-std=c++2b` and still reports `__cpp_concepts`
as 201907, for which libstdc++ hides <expected> altogether. The runner therefore reads a copy of
the compile database with the standard renamed, the macro raised to what g++ 12 reports (202002,
which clang 16 does honour for <expected>) and g++-only warning flags dropped.
"""
import argparse
import collections
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TIDY = "clang-tidy-16"
FINDING = re.compile(r"^(?P<path>/[^:]+):(?P<line>\d+):(?P<col>\d+): (?P<kind>warning|error): (?P<msg>.*?) \[(?P<check>[^\]]+)\]$")
# Flags g++ knows and clang does not; clang would warn about them, which -Werror turns into errors.
GCC_ONLY = {"-Wno-mismatched-new-delete", "-fno-coroutines-ts"}
# Left out: the one -fopenmp file includes g++'s omp.h, which clang cannot parse (`__malloc__`
# with arguments) and cannot use in place of its own.
SKIPPED = {"src/pdf/engine/engine.cpp"}


def adapted_database(build_dir):
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    out = []
    for e in entries:
        src = os.path.realpath(e["file"])
        if not src.startswith(os.path.join(ROOT, "src") + os.sep) or os.path.relpath(src, ROOT) in SKIPPED:
            continue
        cmd = shlex.split(e["command"]) if "command" in e else list(e["arguments"])
        cmd = [("-std=c++2b" if a == "-std=c++23" else a) for a in cmd if a not in GCC_ONLY]
        cmd[1:1] = ["-U__cpp_concepts", "-D__cpp_concepts=202002L", "-Wno-unknown-warning-option"]
        out.append({"directory": e["directory"], "file": src, "arguments": cmd})
    tidy_dir = os.path.join(build_dir, "clang-tidy")
    os.makedirs(tidy_dir, exist_ok=True)
    with open(os.path.join(tidy_dir, "compile_commands.json"), "w", encoding="utf-8") as f:
        json.dump(out, f)
    return tidy_dir, [e["file"] for e in out]


def run_one(tidy_dir, path):
    header_filter = "^" + re.escape(os.path.join(ROOT, "src")) + "/"
    proc = subprocess.run(
        [TIDY, "-p", tidy_dir, "--quiet", "--header-filter=" + header_filter, path],
        capture_output=True, text=True, errors="replace")
    findings = []
    for line in proc.stdout.splitlines():
        m = FINDING.match(line)
        if m:
            findings.append((os.path.relpath(m["path"], ROOT), int(m["line"]), int(m["col"]), m["check"], m["msg"]))
    failed = proc.returncode != 0 and not findings
    return path, findings, failed, proc.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build")
    ap.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    ap.add_argument("--root")
    ap.add_argument("files", nargs="*")
    args = ap.parse_args()
    global ROOT
    if args.root:
        ROOT = os.path.realpath(args.root)
    if shutil.which(TIDY) is None:
        sys.exit(f"{TIDY} is missing: install it with scripts/install-deps.sh")
    tidy_dir, units = adapted_database(os.path.abspath(args.build or os.path.join(ROOT, "build")))
    if args.files:
        wanted = {os.path.realpath(os.path.join(ROOT, f)) if not os.path.isabs(f) else os.path.realpath(f)
                  for f in args.files}
        units = [u for u in units if u in wanted]
    started = time.monotonic()
    seen = set()
    broken = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for path, findings, failed, stderr in pool.map(lambda u: run_one(tidy_dir, u), units):
            seen.update(findings)
            if failed:
                broken.append((path, stderr.strip()))
    per_check = collections.Counter()
    for path, line, col, check, msg in sorted(seen):
        # clang 16 finds Boost.Beast's TLS teardown overloads ambiguous (boost 1.81's websocket
        # close and read over an SSL stream) in the three files that use it; g++ does not. The rest
        # of each file is still checked.
        if check == "clang-diagnostic-error" and "/boost/beast/websocket/impl/" in path and "async_teardown" in msg:
            continue
        print(f"{path}:{line}:{col}: {check}: {msg}")
        per_check[check] += 1
    for path, err in broken:
        print(f"{os.path.relpath(path, ROOT)}: clang-tidy failed: {err[-400:]}")
    elapsed = time.monotonic() - started
    if per_check:
        print("findings per check: " + ", ".join(f"{c} {n}" for c, n in per_check.most_common()))
    print(f"clang-tidy: {len(units)} files, {sum(per_check.values())} findings, "
          f"{len(broken)} failures, {elapsed:.0f} s with {args.jobs} jobs")
    return 1 if per_check or broken else 0


if __name__ == "__main__":
    sys.exit(main())
