#!/usr/bin/env python3
"""Checks the levels of the page's code and that its imports form no circle.

The levels are declared in a JSON file (frontend/layers.json): an ordered list, lowest first, each
naming its units. A unit is a folder directly under src/ or a source file at the top of src/.
Every relative import (`import ... from`, `export ... from`, `import "..."`, `import("...")`, type
imports included) is resolved to a source file; the importing unit's level must be at or above the
imported unit's level. Besides, no two units and no two files may import each other in a circle.

Each folder offers one face, its index.ts: a file outside the folder imports the folder ("../agents"),
never a file inside it ("../agents/bot-prompt"), and a file inside the folder imports its siblings by
path, never its own face (which would load the folder in the wrong order, or in a circle). The views
(`ui/`) import nothing of the database (`db/`): their features' stores read and write for them.
A level marked `"apart": true` is one floor: its folders import none of each other, only lower
levels, so the order between them is the levels' order. Only source files count: JSON data files (the contract's texts shared with the back-end) are
imported by path.

Usage: check_frontend_layering.py <src folder> [--layers <json>] [--table]
--table prints the levels as a Markdown table and checks nothing. Exit status 0 when the imports
keep to the levels and no circle is found, 1 with the list of offences otherwise, 2 when the
levels file cannot be read or leaves a unit out.
"""

from __future__ import annotations

import argparse
import json
import re
import sys
from pathlib import Path

SOURCE_SUFFIXES = (".ts", ".tsx", ".mts", ".js", ".mjs", ".jsx")
SPEC_RE = re.compile(r"""(?:\bfrom|\bimport)\s*\(?\s*(["'])(\.{1,2}(?:/[^"'\n]*)?)\1""")
BLOCK_COMMENT_RE = re.compile(r"/\*.*?\*/", re.DOTALL)
LINE_COMMENT_RE = re.compile(r"(?m)^[ \t]*//[^\n]*")


class LayersError(Exception):
    pass


def read_levels(path: Path) -> list[dict]:
    try:
        data = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError) as e:
        raise LayersError(f"{path}: {e}") from e
    levels = data.get("levels") if isinstance(data, dict) else None
    if not isinstance(levels, list) or not levels:
        raise LayersError(f"{path}: no \"levels\" list")
    seen: dict[str, str] = {}
    for level in levels:
        name, units = level.get("name"), level.get("units")
        if not isinstance(name, str) or not isinstance(units, list) or not all(isinstance(u, str) for u in units):
            raise LayersError(f"{path}: each level needs a \"name\" and a list of \"units\"")
        for unit in units:
            if unit in seen:
                raise LayersError(f"{path}: '{unit}' is in level '{seen[unit]}' and in level '{name}'")
            seen[unit] = name
    return levels


def blank_comments(text: str) -> str:
    """The text with comments replaced by spaces of the same line structure, so offsets keep their lines."""
    keep_lines = lambda m: re.sub(r"[^\n]", " ", m.group(0))
    return LINE_COMMENT_RE.sub(keep_lines, BLOCK_COMMENT_RE.sub(keep_lines, text))


def resolve(source: Path, specifier: str) -> Path | None:
    base = (source.parent / specifier).resolve()
    stem = base.with_suffix("") if base.suffix in SOURCE_SUFFIXES else None
    candidates = [base, *(Path(f"{base}{s}") for s in SOURCE_SUFFIXES), *(base / f"index{s}" for s in SOURCE_SUFFIXES)]
    if stem is not None:  # "./x.js" naming "./x.ts"
        candidates += [Path(f"{stem}{s}") for s in SOURCE_SUFFIXES]
    for c in candidates:
        if c.is_file() and c.suffix in SOURCE_SUFFIXES:
            return c
    return None


def read_imports(src: Path) -> list[tuple[Path, int, str, Path]]:
    """Every relative import between source files under src: (file, line, specifier, imported file)."""
    found = []
    for source in sorted(p for p in src.rglob("*") if p.is_file() and p.suffix in SOURCE_SUFFIXES):
        text = blank_comments(source.read_text(encoding="utf-8"))
        for m in SPEC_RE.finditer(text):
            target = resolve(source, m.group(2))
            if target is not None and src in target.parents:
                found.append((source.resolve(), text.count("\n", 0, m.start()) + 1, m.group(2), target))
    return found


def unit_of(src: Path, path: Path) -> str:
    return path.relative_to(src).parts[0]


def cycles(graph: dict[str, set[str]]) -> list[list[str]]:
    """One circle through each strongly connected group of more than one node (Tarjan, iterative)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    groups: list[list[str]] = []
    for root in sorted(graph):
        if root in index:
            continue
        work = [(root, iter(sorted(graph.get(root, ()))))]
        index[root] = low[root] = len(index)
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = len(index)
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph.get(child, ())))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    n = stack.pop()
                    on_stack.discard(n)
                    group.append(n)
                    if n == node:
                        break
                if len(group) > 1:
                    groups.append(group)
    return [circle_in(graph, set(g)) for g in groups]


def circle_in(graph: dict[str, set[str]], group: set[str]) -> list[str]:
    """A shortest circle from the group's first node back to itself, staying inside the group."""
    start = min(group)
    paths = {start: [start]}
    todo = [start]
    while todo:
        nxt = []
        for node in todo:
            for child in sorted(graph.get(node, ())):
                if child == start:
                    return paths[node] + [start]
                if child in group and child not in paths:
                    paths[child] = paths[node] + [child]
                    nxt.append(child)
        todo = nxt
    return [start, start]


FACE_NAMES = {f"index{s}" for s in SOURCE_SUFFIXES}
# Units that must not import another unit at all, whatever their levels.
FORBIDDEN: dict[tuple[str, str], str] = {("ui", "db"): "the views reach the database through their features' stores"}


def is_face(src: Path, path: Path) -> bool:
    parts = path.relative_to(src).parts
    return len(parts) == 2 and parts[1] in FACE_NAMES


def face_problem(src: Path, source: Path, specifier: str, target: Path) -> str | None:
    a, b = unit_of(src, source), unit_of(src, target)
    if a != b and len(target.relative_to(src).parts) > 1 and not is_face(src, target):
        return (f"imports '{specifier}', a file inside '{b}/'; other folders import '{b}' "
                f"through its face, {b}/index.ts")
    if a == b and is_face(src, target) and not is_face(src, source):
        return (f"imports its own folder's face '{specifier}'; inside '{a}/' files import "
                f"each other by path")
    return None


def check(src: Path, levels: list[dict]) -> list[str]:
    level_of = {unit: i for i, level in enumerate(levels) for unit in level["units"]}
    units = sorted({unit_of(src, p) for p in src.rglob("*") if p.suffix in SOURCE_SUFFIXES and p.is_file()})
    missing = [u for u in units if u not in level_of]
    if missing:
        raise LayersError("units in no level: " + ", ".join(missing))
    imports = read_imports(src)
    problems = []
    unit_graph: dict[str, set[str]] = {}
    file_graph: dict[str, set[str]] = {}
    for source, line, specifier, target in imports:
        a, b = unit_of(src, source), unit_of(src, target)
        rel_a, rel_b = str(source.relative_to(src)), str(target.relative_to(src))
        file_graph.setdefault(rel_a, set()).add(rel_b)
        face = face_problem(src, source, specifier, target)
        if face:
            problems.append(f"{rel_a}:{line}: {face}")
        if a == b:
            continue
        if (a, b) in FORBIDDEN:
            problems.append(f"{rel_a}:{line}: '{a}' imports '{specifier}' of '{b}': {FORBIDDEN[(a, b)]}")
        unit_graph.setdefault(a, set()).add(b)
        if level_of[b] == level_of[a] and levels[level_of[a]].get("apart"):
            problems.append(f"{rel_a}:{line}: '{a}' imports '{specifier}' of '{b}', a unit of its own level "
                            f"{levels[level_of[a]]['name']}, whose units import none of each other")
        if level_of[b] > level_of[a]:
            problems.append(f"{rel_a}:{line}: '{a}' (level {levels[level_of[a]]['name']}) imports '{specifier}' of '{b}', "
                            f"which is above it (level {levels[level_of[b]]['name']})")
    for circle in cycles(unit_graph):
        problems.append("folders import each other in a circle: " + " -> ".join(circle))
    for circle in cycles(file_graph):
        problems.append("files import each other in a circle: " + " -> ".join(circle))
    return problems


def table(levels: list[dict]) -> str:
    rows = ["| Level | Name | Folders and files | What |", "|---|---|---|---|"]
    for i, level in enumerate(levels, 1):
        units = ", ".join(f"`{u}`" if "." in u else f"`{u}/`" for u in level["units"])
        rows.append(f"| {i} | {level['name']} | {units} | {level.get('about', '')} |")
    return "\n".join(rows)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("src", type=Path)
    parser.add_argument("--layers", type=Path, help="the levels file (default: layers.json beside the src folder)")
    parser.add_argument("--table", action="store_true", help="print the levels as a Markdown table")
    args = parser.parse_args(argv)
    src = args.src.resolve()
    try:
        levels = read_levels(args.layers or src.parent / "layers.json")
        if args.table:
            print(table(levels))
            return 0
        if not src.is_dir():
            raise LayersError(f"{src}: not a folder")
        problems = check(src, levels)
    except LayersError as e:
        print(f"check_frontend_layering: {e}", file=sys.stderr)
        return 2
    if problems:
        print(f"{len(problems)} layering problem(s) under {src}:")
        for p in problems:
            print(f"  {p}")
        return 1
    print(f"the imports under {src} keep to {len(levels)} levels, without a circle")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
