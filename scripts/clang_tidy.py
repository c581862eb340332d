#!/usr/bin/env python3
"""Runs clang-tidy (Debian 12's clang-tidy-16, checks in .clang-tidy) over the C++ under src/.

Usage: scripts/clang_tidy.py [--build DIR] [--jobs N] [--root DIR] [--cache DIR]
                             [--write-database | --read-database] [--outside] [--area NAME...]
                             [--part K/N] [FILE...]

Reads DIR/compile_commands.json (default: build), runs one clang-tidy per translation unit in
parallel and prints each finding once as `path:line:col: check: message`, paths relative to the
tree, sorted; then a count per check. Exits 1 when there is any finding or a file does not parse.
There is no list of tolerated findings: each one is mended, or suppressed in place with its reason
(`// NOLINT(check): why`).
--area NAME limits the run to src/NAME/ (repeatable), --part K/N to the K-th of every N of those
files in the order of their paths, FILE to those translation units (paths relative to the tree or
absolute); --root names another tree (its src/ and .clang-tidy), for the
runner's own test.

The adapted compile database (below) lives in DIR/clang-tidy/ and replaces the old one in one
rename. A plain run writes it and then reads it; the build writes it (--write-database: write it
and stop) and CTest's lint.cpp.* entries only read it, side by side (--read-database). --outside
checks no file: it names each translation unit outside the areas given and fails when there is
one, so a file the entries' split misses is not silently left unchecked.

A file found clean is remembered in a cache outside the tree (--cache, default
${XDG_CACHE_HOME:-~/.cache}/veldra-fenn/clang-tidy) and not checked again while nothing it was
checked with changes: its own text and that of every file it includes (comments too, so a removed
NOLINT counts; the list comes from clang++-16's -M over the same command), the adapted command,
the .clang-tidy files that apply, the clang-tidy version and this script's own text. A file with
a finding, or one that does not parse, is never remembered. Each record is written to a temporary
file and renamed into place, so parallel runs share the cache; records unused for 30 days are
removed.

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
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
TIDY = "clang-tidy-16"
# Lists what a translation unit includes, as clang sees it (clang-tidy strips -M options).
CLANG = "clang++-16"
FINDING = re.compile(r"^(?P<path>/[^:]+):(?P<line>\d+):(?P<col>\d+): (?P<kind>warning|error): (?P<msg>.*?) \[(?P<check>[^\]]+)\]$")
# Flags g++ knows and clang does not; clang would warn about them, which -Werror turns into errors.
GCC_ONLY = {"-Wno-mismatched-new-delete", "-fno-coroutines-ts"}
# Left out: the one -fopenmp file includes g++'s omp.h, which clang cannot parse (`__malloc__`
# with arguments) and cannot use in place of its own.
SKIPPED = {"src/pdf/engine/engine.cpp"}
# Options of the build's command that name or ask for outputs; the include listing sets its own.
OUTPUT_WITH_VALUE = {"-o", "-MF", "-MT", "-MQ"}
OUTPUT_FLAGS = {"-c", "-M", "-MM", "-MD", "-MMD", "-MP", "-MG"}
CACHE_DAYS = 30


def database_dir(build_dir):
    return os.path.join(build_dir, "clang-tidy")


def adapted_database(build_dir):
    """Writes DIR/clang-tidy/compile_commands.json in one rename and returns its entries."""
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
    tidy_dir = database_dir(build_dir)
    os.makedirs(tidy_dir, exist_ok=True)
    write_atomically(os.path.join(tidy_dir, "compile_commands.json"), json.dumps(out).encode())
    return out


def read_database(build_dir):
    path = os.path.join(database_dir(build_dir), "compile_commands.json")
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        sys.exit(f"{path} is missing: the build writes it (or run without --read-database)")


def write_atomically(path, data):
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".tmp-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            os.fchmod(f.fileno(), 0o644)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise


def area_of(path):
    rel = os.path.relpath(path, os.path.join(ROOT, "src"))
    return rel.split(os.sep)[0] if os.sep in rel else None


class Cache:
    """Records of files found clean, keyed as the module text says."""

    def __init__(self, folder):
        self.folder = folder
        self.digests = {}
        with open(os.path.abspath(__file__), "rb") as f:
            runner = f.read()
        version = subprocess.run([TIDY, "--version"], capture_output=True, check=True).stdout
        self.base = self.digest_of(runner, version, ROOT.encode())

    @staticmethod
    def digest_of(*parts):
        h = hashlib.sha256()
        for p in parts:
            h.update(len(p).to_bytes(8, "little"))
            h.update(p)
        return h.hexdigest()

    def file_digest(self, path):
        st = os.stat(path)
        key = (path, st.st_ino, st.st_size, st.st_mtime_ns)
        d = self.digests.get(key)
        if d is None:
            with open(path, "rb") as f:
                d = hashlib.blake2b(f.read(), digest_size=16).hexdigest()
            self.digests[key] = d
        return d

    def configs(self, path):
        """The .clang-tidy files from the file's folder up to the tree's top."""
        found = []
        d = os.path.dirname(path)
        while True:
            cfg = os.path.join(d, ".clang-tidy")
            if os.path.isfile(cfg):
                with open(cfg, "rb") as f:
                    found.append(cfg.encode() + b"\0" + f.read())
            if d == ROOT or os.path.dirname(d) == d:
                return b"\0".join(found)
            d = os.path.dirname(d)

    def record_path(self, entry):
        with open(entry["file"], "rb") as f:
            text = f.read()
        command = json.dumps([entry["directory"], entry["arguments"]]).encode()
        key = self.digest_of(self.base.encode(), self.configs(entry["file"]), command, entry["file"].encode(), text)
        return os.path.join(self.folder, key[:2], key)

    def deps_unchanged(self, deps):
        try:
            return all(self.file_digest(p) == d for p, d in deps.items())
        except OSError:
            return False

    def is_clean(self, record):
        try:
            with open(record, "rb") as f:
                deps = json.loads(zlib.decompress(f.read()))
        except (OSError, ValueError, zlib.error):
            return False
        if not self.deps_unchanged(deps):
            return False
        try:
            os.utime(record)
        except OSError:
            pass
        return True

    def includes(self, entry):
        """The files the unit reads, with their digests, or None when clang cannot list them."""
        args, skip = [CLANG], False
        for a in entry["arguments"][1:]:
            if skip:
                skip = False
            elif a in OUTPUT_WITH_VALUE:
                skip = True
            elif a not in OUTPUT_FLAGS and not (a.startswith("-MF") or a.startswith("-MT") or a.startswith("-MQ")):
                args.append(a)
        proc = subprocess.run(args + ["-M", "-MT", "unit"], cwd=entry["directory"], capture_output=True,
                              text=True, errors="surrogateescape")
        if proc.returncode != 0:
            print(f"{os.path.relpath(entry['file'], ROOT)}: not remembered, {CLANG} -M failed: {proc.stderr[-400:]}",
                  file=sys.stderr)
            return None
        text = proc.stdout.replace("\\\n", " ")
        _, _, files = text.partition(":")
        paths = [p.replace("\\ ", " ") for p in re.findall(r"(?:\\ |[^\s])+", files)]
        try:
            return {p: self.file_digest(p) for p in
                    (os.path.normpath(os.path.join(entry["directory"], p)) for p in paths)}
        except OSError:
            return None

    def remember(self, record, deps):
        os.makedirs(os.path.dirname(record), exist_ok=True)
        write_atomically(record, zlib.compress(json.dumps(deps).encode()))

    def prune(self):
        cutoff = time.time() - CACHE_DAYS * 86400
        for sub in os.scandir(self.folder) if os.path.isdir(self.folder) else ():
            if not sub.is_dir():
                continue
            for rec in os.scandir(sub.path):
                try:
                    if rec.stat().st_mtime < cutoff:
                        os.unlink(rec.path)
                except OSError:
                    pass


def ignored(finding):
    path, _, _, check, msg = finding
    # clang 16 finds Boost.Beast's TLS teardown overloads ambiguous (boost 1.81's websocket close
    # and read over an SSL stream) in the three files that use it; g++ does not. The rest of each
    # file is still checked.
    return check == "clang-diagnostic-error" and "/boost/beast/websocket/impl/" in path and "async_teardown" in msg


def run_one(tidy_dir, entry, cache):
    """Returns (path, findings, failed, stderr, cached)."""
    path = entry["file"]
    record = cache.record_path(entry)
    if cache.is_clean(record):
        return path, [], False, "", True
    # What the unit reads is listed (and its digests taken) before the check, so an edit made
    # while it runs is not recorded as checked.
    deps = cache.includes(entry)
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
    findings = [f for f in findings if not ignored(f)]
    if deps is not None and not findings and not failed and cache.deps_unchanged(deps):
        cache.remember(record, deps)
    return path, findings, failed, proc.stderr, False


def part_of(text):
    k, _, n = text.partition("/")
    if not (k.isdigit() and n.isdigit() and 1 <= int(k) <= int(n)):
        raise argparse.ArgumentTypeError(f"{text!r}: want K/N with 1 <= K <= N")
    return int(k), int(n)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build")
    ap.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    ap.add_argument("--root")
    ap.add_argument("--cache")
    ap.add_argument("--area", action="append", default=[])
    mode = ap.add_mutually_exclusive_group()
    mode.add_argument("--write-database", action="store_true")
    mode.add_argument("--read-database", action="store_true")
    ap.add_argument("--outside", action="store_true")
    ap.add_argument("--part", type=part_of, default=(1, 1), metavar="K/N")
    ap.add_argument("files", nargs="*")
    args = ap.parse_args()
    global ROOT
    if args.root:
        ROOT = os.path.realpath(args.root)
    build_dir = os.path.abspath(args.build or os.path.join(ROOT, "build"))
    tidy_dir = database_dir(build_dir)
    entries = read_database(build_dir) if args.read_database else adapted_database(build_dir)
    if args.write_database:
        return 0
    areas = set(args.area)
    if args.outside:
        left = sorted(os.path.relpath(e["file"], ROOT) for e in entries if area_of(e["file"]) not in areas)
        for path in left:
            print(f"{path}: in no lint.cpp entry (tests/lint/CMakeLists.txt)")
        print(f"clang-tidy: {len(entries)} files, {len(left)} outside the areas given")
        return 1 if left else 0
    for tool in (TIDY, CLANG):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing: install clang-tidy-16 with scripts/install-deps.sh")
    if areas:
        entries = [e for e in entries if area_of(e["file"]) in areas]
    k, n = args.part
    entries = sorted(entries, key=lambda e: e["file"])[k - 1::n]
    if args.files:
        wanted = {os.path.realpath(os.path.join(ROOT, f)) if not os.path.isabs(f) else os.path.realpath(f)
                  for f in args.files}
        entries = [e for e in entries if e["file"] in wanted]
    cache_home = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    cache = Cache(args.cache or os.path.join(cache_home, "veldra-fenn", "clang-tidy"))
    started = time.monotonic()
    seen = set()
    broken = []
    from_cache = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for path, findings, failed, stderr, cached in pool.map(lambda e: run_one(tidy_dir, e, cache), entries):
            seen.update(findings)
            from_cache += cached
            if failed:
                broken.append((path, stderr.strip()))
    cache.prune()
    per_check = collections.Counter()
    for path, line, col, check, msg in sorted(seen):
        print(f"{path}:{line}:{col}: {check}: {msg}")
        per_check[check] += 1
    for path, err in broken:
        print(f"{os.path.relpath(path, ROOT)}: clang-tidy failed: {err[-400:]}")
    elapsed = time.monotonic() - started
    if per_check:
        print("findings per check: " + ", ".join(f"{c} {n}" for c, n in per_check.most_common()))
    print(f"clang-tidy: {len(entries)} files ({from_cache} clean in the cache), {sum(per_check.values())} findings, "
          f"{len(broken)} failures, {elapsed:.0f} s with {args.jobs} jobs")
    return 1 if per_check or broken else 0


if __name__ == "__main__":
    sys.exit(main())
