#!/usr/bin/env python3
"""Keeps docs/architecture.md true to the tree.

  check_docs.py tables [--write] <repo>   the generated sections between their markers equal what
                                          their generators print now (--write rewrites them)
  check_docs.py paths <repo>              every backticked path in the map sections (the feature
                                          index and the journeys) exists, and every name given in
                                          parentheses after a file, as in `src/a/b.cpp` (`f`, `T.g`),
                                          occurs in that file

A generated section is written as

  <!-- generated: NAME -->
  ...
  <!-- end generated: NAME -->

and NAME must be one of GENERATORS. Exit status 0 when the document is true, 1 with the list of
differences otherwise, 2 on a usage or read error.
"""

from __future__ import annotations

import glob
import re
import subprocess
import sys
from pathlib import Path

DOC = Path("docs/architecture.md")

# name -> command run in the repository root; its standard output is the section's text.
GENERATORS: dict[str, list[str]] = {
    "cpp-levels": [sys.executable, "scripts/check_layering.py", "--table", "src"],
    "frontend-levels": [sys.executable, "scripts/check_frontend_layering.py", "frontend/src", "--table"],
}

SECTION_RE = re.compile(r"<!-- generated: ([\w-]+) -->\n(.*?)<!-- end generated: \1 -->", re.DOTALL)
MARKER_RE = re.compile(r"<!-- (?:end )?generated: ([\w-]+) -->")
MAP_HEADINGS = ("## Feature index", "## Journeys")
TICK_RE = re.compile(r"`([^`\n]+)`")
NAMED_RE = re.compile(r"`([^`\s]+)` \(((?:`[^`\n]+`(?:, )?)+)\)")
PATH_SUFFIXES = (".cpp", ".hpp", ".h", ".inc", ".py", ".ts", ".tsx", ".mjs", ".js", ".json", ".md",
                 ".txt", ".html", ".css", ".sh", ".sql", ".cmake", ".supp")


def generated(repo: Path, name: str) -> str:
    result = subprocess.run(GENERATORS[name], cwd=repo, capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        raise RuntimeError(f"generator {name} failed ({result.returncode}): {result.stderr.strip()}")
    return result.stdout


def check_tables(repo: Path, write: bool) -> list[str]:
    path = repo / DOC
    text = path.read_text(encoding="utf-8")
    problems = []
    found = SECTION_RE.findall(text)
    names = [name for name, _ in found]
    for name in sorted(set(MARKER_RE.findall(text)) - set(names)):
        problems.append(f"{DOC}: the markers of section '{name}' do not pair")
    for name in names:
        if name not in GENERATORS:
            problems.append(f"{DOC}: no generator for section '{name}'")
    for name in GENERATORS:
        if name not in names:
            problems.append(f"{DOC}: section '{name}' is missing")
    if problems:
        return problems

    def replace(match: re.Match) -> str:
        name, body = match.group(1), match.group(2)
        fresh = generated(repo, name)
        if body != fresh:
            problems.append(f"{DOC}: section '{name}' differs from what its generator prints now")
        return f"<!-- generated: {name} -->\n{fresh}<!-- end generated: {name} -->"

    updated = SECTION_RE.sub(replace, text)
    if write and updated != text:
        path.write_text(updated, encoding="utf-8")
        return []
    return problems


def map_text(text: str) -> list[tuple[int, str]]:
    """The lines of the map sections, numbered."""
    lines, inside = [], False
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith("## "):
            inside = line.startswith(MAP_HEADINGS)
        if inside:
            lines.append((number, line))
    return lines


def looks_like_path(token: str) -> bool:
    if " " in token or "<" in token or "{" in token or token.startswith(("http", "-", ".")):
        return False
    return "/" in token or token.endswith(PATH_SUFFIXES)


def exists(repo: Path, token: str) -> bool:
    if "*" in token:
        return bool(glob.glob(str(repo / token)))
    return (repo / token).exists()


def names_in(name: str) -> list[str]:
    return [part for part in re.split(r"\.|::|\(\)", name) if part]


def check_paths(repo: Path) -> list[str]:
    text = (repo / DOC).read_text(encoding="utf-8")
    lines = map_text(text)
    problems = []
    if not lines:
        return [f"{DOC}: no map sections ({', '.join(MAP_HEADINGS)})"]
    for number, line in lines:
        for token in TICK_RE.findall(line):
            if looks_like_path(token) and not exists(repo, token):
                problems.append(f"{DOC}:{number}: `{token}` does not exist")
        for path, names in NAMED_RE.findall(line):
            file = repo / path
            if not looks_like_path(path) or not file.is_file():
                continue
            body = file.read_text(encoding="utf-8", errors="replace")
            for name in TICK_RE.findall(names):
                for part in names_in(name):
                    if not re.search(rf"(?<![\w]){re.escape(part)}(?![\w])", body):
                        problems.append(f"{DOC}:{number}: `{part}` does not occur in `{path}`")
    return problems


def main(argv: list[str]) -> int:
    args = argv[1:]
    write = "--write" in args
    args = [a for a in args if a != "--write"]
    if len(args) != 2 or args[0] not in ("tables", "paths") or (write and args[0] != "tables"):
        print("usage: check_docs.py tables [--write] <repo> | check_docs.py paths <repo>", file=sys.stderr)
        return 2
    repo = Path(args[1]).resolve()
    try:
        problems = check_tables(repo, write) if args[0] == "tables" else check_paths(repo)
    except (OSError, RuntimeError, subprocess.SubprocessError) as error:
        print(f"docs: {error}", file=sys.stderr)
        return 2
    if problems:
        print(f"docs: {len(problems)} problem(s):")
        for item in problems:
            print(f"  {item}")
        if args[0] == "tables":
            print("  (run: python3 scripts/check_docs.py tables --write .)")
        return 1
    print(f"docs: {DOC} is true to the tree ({args[0]})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
