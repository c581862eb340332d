#!/usr/bin/env python3
"""scripts/clang_tidy.py on a small tree of its own, compiled as the build compiles (g++'s C++23
flags, std::expected): a use after move is reported as `path:line:col: check: message` and fails
the run, once even though two files include it; the same line with its NOLINT and reason passes,
and a second run takes both files from the cache; the header losing its NOLINT (a comment) fails
the run again, and so does the same run once more, a finding being never remembered as clean; a
file that does not parse fails the run instead of passing silently; the database written once is
read by a run for one area or one part, and a file outside every entry's areas is named and fails
its check."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUNNER = os.path.join(ROOT, "scripts", "clang_tidy.py")

HEADER = """#pragma once
#include <expected>
#include <string>
#include <utility>

inline std::expected<std::size_t, std::string> moved_twice(std::string s) {
  std::string kept = std::move(s);
  return s.size() + kept.size();{nolint}
}
"""
USER = '#include "moved.hpp"\nstd::size_t {name}() {{ return *moved_twice("x"); }}\n'


def run(tree, files, *flags):
    units = []
    for name, text in files.items():
        path = os.path.join(tree, "src", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        if name.endswith(".cpp"):
            units.append({"directory": os.path.join(tree, "build"), "file": path,
                          "command": f"/usr/bin/c++ -I{tree}/src -O2 -Wall -Werror -Wno-mismatched-new-delete "
                                     f"-std=c++23 -o x.o -c {path}"})
    with open(os.path.join(tree, "build", "compile_commands.json"), "w", encoding="utf-8") as f:
        json.dump(units, f)
    p = subprocess.run([sys.executable, RUNNER, "--root", tree, "--jobs", "2", "--cache", os.path.join(tree, "cache"),
                        *flags], capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


def from_cache(out):
    m = re.search(r"\((\d+) clean in the cache\)", out)
    return int(m[1]) if m else None


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tree:
        os.makedirs(os.path.join(tree, "src"))
        os.makedirs(os.path.join(tree, "build"))
        shutil.copy(os.path.join(ROOT, ".clang-tidy"), tree)
        users = {"one/a.cpp": USER.format(name="a"), "two/b.cpp": USER.format(name="b")}

        def finds_use_after_move(what, files):
            rc, out = run(tree, files)
            hits = [l for l in out.splitlines()
                    if l.startswith("src/moved.hpp:8:") and ": bugprone-use-after-move: " in l]
            if rc != 1 or len(hits) != 1 or from_cache(out) != 0:
                failures.append(f"{what}: exit {rc}, {len(hits)} report lines, {from_cache(out)} files from the "
                                f"cache (want 1, 1 and 0):\n{out}")

        unsuppressed = {"moved.hpp": HEADER.replace("{nolint}", ""), **users}
        finds_use_after_move("a use after move", unsuppressed)

        suppressed = HEADER.replace("{nolint}", "  // NOLINT(bugprone-use-after-move): the test's own finding")
        for attempt, cached in (("first", 0), ("second", 2)):
            rc, out = run(tree, {"moved.hpp": suppressed, **users})
            if rc != 0 or from_cache(out) != cached:
                failures.append(f"the finding with its NOLINT, {attempt} run: exit {rc}, {from_cache(out)} files "
                                f"from the cache (want 0 and {cached}):\n{out}")

        finds_use_after_move("the cached header without its NOLINT", unsuppressed)
        finds_use_after_move("the same once more", unsuppressed)

        rc, out = run(tree, {"moved.hpp": suppressed, **users, "c.cpp": "int broken( {\n"})
        if rc != 1 or "src/c.cpp" not in out:
            failures.append(f"a file that does not parse: exit {rc}, want 1 naming it:\n{out}")

        # CTest's split: the build writes the database, each entry reads it for its own areas, and
        # a check fails for a file outside every entry's areas.
        rc, out = run(tree, {"moved.hpp": suppressed, **users}, "--write-database")
        if rc != 0 or not os.path.exists(os.path.join(tree, "build", "clang-tidy", "compile_commands.json")):
            failures.append(f"writing the database: exit {rc}, want 0 and the file:\n{out}")
        # (run() now leaves the build's own database empty: the entries read only the adapted one.)
        for areas, want_rc, want in ((["one"], 1, "src/two/b.cpp: in no lint.cpp entry"),
                                     (["one", "two"], 0, "2 files, 0 outside the areas given")):
            rc, out = run(tree, {}, "--read-database", "--outside", *(f"--area={a}" for a in areas))
            if rc != want_rc or want not in out:
                failures.append(f"files outside the areas {areas}: exit {rc}, want {want_rc} and {want!r}:\n{out}")
        for selection in (["--area=two"], ["--part=1/2"], ["--part=2/2"]):
            rc, out = run(tree, {}, "--read-database", *selection)
            if rc != 0 or "clang-tidy: 1 files (1 clean in the cache)" not in out:
                failures.append(f"{selection} from the written database: exit {rc}, want 0 and 1 file:\n{out}")

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
