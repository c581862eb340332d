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

The names between a face's `<faces>` marker lines are generated: every name a file of another
folder (or a file at the top of src/) imports from the face and the rest of the face does not
already export, one `export { }` and one `export type { }` line per file of the folder, files and
names in code-point order, laid out as the formatter lays them out. A name stays with the file the
block names while that file exports it; a new one comes from the file that declares it, else from
the file that passes it on. Two such files are an offence until the block names one of them.

Usage: check_frontend_layering.py <src folder> [--layers <json>] [--table | --check | --write]
--table prints the levels as a Markdown table and checks nothing. --check also fails when a face's
generated block differs from what other folders import (a stale or a missing name). --write
rewrites the blocks that differ (adding one at the end of a face that needs it) and then checks
the imports. Exit status 0 when the imports keep to the levels and no circle is found, 1 with the
list of offences otherwise, 2 when the levels file cannot be read or leaves a unit out.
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


# ---- the generated blocks of the faces ----

FACES_BEGIN = "// <faces> generated: the names other folders import from this folder's files\n"
FACES_END = "// </faces>\n"
PRINT_WIDTH = 120
IDENT = r"[A-Za-z_$][\w$]*"
# `import { a, type B } from "x"`, `import D, { a } from "x"`, `import type { B } from "x"`,
# `export { a } from "x"`, `export type { B } from "x"`.
NAMED_IMPORT_RE = re.compile(
    rf"""\b(?:import|export)\s+(?:type\s+)?(?:{IDENT}\s*,\s*)?\{{([^}}]*)\}}\s*from\s*(["'])([^"'\n]+)\2""")
DECL_RE = re.compile(
    rf"^export\s+(?:declare\s+)?(?:async\s+)?(?:abstract\s+)?"
    rf"(const\s+enum|function\s*\*?|class|const|let|var|interface|type|enum|namespace)\s+({IDENT})", re.M)
LIST_RE = re.compile(rf"""^export\s+(type\s+)?\{{([^}}]*)\}}(?:\s*from\s*(["'])([^"'\n]+)\3)?""", re.M)
STAR_RE = re.compile(r"""^export\s+(type\s+)?\*\s+from\s*(["'])([^"'\n]+)\2""", re.M)
STAR_AS_RE = re.compile(rf"""^export\s+\*\s+as\s+({IDENT})\s+from""", re.M)
LOCAL_TYPE_RE = re.compile(rf"^(?:declare\s+)?(?:interface|type)\s+({IDENT})\b", re.M)


def list_items(body: str) -> list[tuple[str, str, bool]]:
    """The items of `{ a, type B, c as d }`: (local name, exported name, marked as a type)."""
    items = []
    for raw in body.split(","):
        item = raw.strip()
        if not item:
            continue
        is_type = bool(re.match(r"type\s+", item))
        if is_type:
            item = re.sub(r"^type\s+", "", item)
        local, _, exported = (w.strip() for w in item.partition(" as "))
        items.append((local, exported or local, is_type))
    return items


class SourceExports:
    """What one file exports: names it declares (with whether each is only a type), names it passes on
    from other files, and the files it passes on whole (`export *`)."""

    def __init__(self, text: str):
        text = blank_comments(text)
        self.declared: dict[str, bool] = {}  # name -> is only a type
        self.passed: set[str] = set()
        self.stars: list[str] = []
        self.type_stars: set[str] = set()
        local_types = set(LOCAL_TYPE_RE.findall(text))
        for m in DECL_RE.finditer(text):
            self.add(m.group(2), m.group(1) in ("interface", "type"))
        for m in STAR_AS_RE.finditer(text):
            self.passed.add(m.group(1))
        for m in STAR_RE.finditer(text):
            self.stars.append(m.group(3))
            if m.group(1):
                self.type_stars.add(m.group(3))
        for m in LIST_RE.finditer(text):
            for local, exported, is_type in list_items(m.group(2)):
                if m.group(4):
                    self.passed.add(exported)
                else:
                    self.add(exported, bool(m.group(1)) or is_type or local in local_types)

    def add(self, name: str, is_type: bool) -> None:
        self.declared[name] = self.declared.get(name, True) and is_type


def without_block(text: str) -> str:
    start = text.find(FACES_BEGIN)
    end = text.find(FACES_END, start)
    return text if start < 0 or end < 0 else text[:start] + text[end + len(FACES_END):]


def block_names(text: str, face: Path) -> dict[str, Path]:
    """The names the face's block gives now, with the file each comes from."""
    start = text.find(FACES_BEGIN)
    end = text.find(FACES_END, start)
    if start < 0 or end < 0:
        return {}
    named = {}
    for m in LIST_RE.finditer(text[start:end]):
        target = resolve(face, m.group(4)) if m.group(4) else None
        if target is not None:
            for _, exported, _ in list_items(m.group(2)):
                named[exported] = target
    return named


def spec_of(face: Path, file: Path) -> str:
    rel = file.relative_to(face.parent).with_suffix("")
    if rel.name == "index" and len(rel.parts) > 1:
        rel = rel.parent
    return "./" + rel.as_posix()


def export_line(names: list[str], spec: str, is_type: bool) -> str:
    head = "export type {" if is_type else "export {"
    one = f"{head} {', '.join(names)} }} from \"{spec}\";\n"
    if len(one) - 1 <= PRINT_WIDTH:
        return one
    return head + "\n" + "".join(f"  {n},\n" for n in names) + f"}} from \"{spec}\";\n"


def render_block(entries: dict[Path, dict[str, bool]], face: Path) -> str:
    lines = [FACES_BEGIN]
    for file in sorted(entries, key=lambda f: spec_of(face, f)):
        spec = spec_of(face, file)
        values = sorted(n for n, t in entries[file].items() if not t)
        types = sorted(n for n, t in entries[file].items() if t)
        if values:
            lines.append(export_line(values, spec, False))
        if types:
            lines.append(export_line(types, spec, True))
    lines.append(FACES_END)
    return "".join(lines)


def faces(src: Path) -> tuple[dict[Path, tuple[str, str]], list[str]]:
    """Each face's text now and as generated, and the names it cannot place in a file of its folder."""
    exports: dict[Path, SourceExports] = {}

    def exports_of(path: Path) -> SourceExports:
        if path not in exports:
            exports[path] = SourceExports(path.read_text(encoding="utf-8"))
        return exports[path]

    def all_names(path: Path, seen: set[Path]) -> set[str]:
        if path in seen:
            return set()
        seen.add(path)
        e = exports_of(path)
        names = set(e.declared) | e.passed
        for spec in e.stars:
            target = resolve(path, spec)
            if target is not None:
                names |= all_names(target, seen)
        return names

    def is_type_only(path: Path, name: str, seen: frozenset[Path] = frozenset()) -> bool:
        """Whether the name the file exports is only a type, followed through the files it passes on."""
        e = exports_of(path)
        if name in e.declared:
            return e.declared[name]
        text = blank_comments(path.read_text(encoding="utf-8"))
        for m in LIST_RE.finditer(text):
            for local, exported, marked in list_items(m.group(2)):
                if exported == name and m.group(4):
                    if m.group(1) or marked:
                        return True
                    target = resolve(path, m.group(4))
                    return target is None or target in seen or is_type_only(target, local, seen | {path})
        for spec in e.stars:
            target = resolve(path, spec)
            if target is not None and target not in seen and name in all_names(target, set()):
                return spec in e.type_stars or is_type_only(target, name, seen | {path})
        return False

    wanted: dict[Path, set[str]] = {}
    for source in sorted(p for p in src.rglob("*") if p.is_file() and p.suffix in SOURCE_SUFFIXES):
        text = blank_comments(source.read_text(encoding="utf-8"))
        for m in NAMED_IMPORT_RE.finditer(text):
            target = resolve(source, m.group(3))
            if target is None or src not in target.parents or not is_face(src, target):
                continue
            if unit_of(src, source) == unit_of(src, target):
                continue
            # In `{ a as b }` the face's name is the first.
            wanted.setdefault(target, set()).update(name for name, _, _ in list_items(m.group(1)))
    out: dict[Path, tuple[str, str]] = {}
    problems: list[str] = []
    for face in sorted(p for p in src.glob("*/index.*") if is_face(src, p)):
        text = face.read_text(encoding="utf-8")
        by_hand = SourceExports(without_block(text))
        given = set(by_hand.declared) | by_hand.passed
        for spec in by_hand.stars:
            target = resolve(face, spec)
            if target is not None:
                given |= all_names(target, {face})
        named_now = block_names(text, face)
        files = sorted(p for p in face.parent.rglob("*") if p.is_file() and p.suffix in SOURCE_SUFFIXES and p != face)
        entries: dict[Path, dict[str, bool]] = {}
        for name in sorted(wanted.get(face, set()) - given):
            # The file the block names keeps the name while it exports it; else the one file that
            # declares it, else the one file that passes it on.
            now = named_now.get(name)
            if now is not None and now in files and name in all_names(now, set()):
                candidates = [now]
            else:
                candidates = [f for f in files if name in exports_of(f).declared] or [
                    f for f in files if name in exports_of(f).passed]
            rel_face = face.relative_to(src)
            if not candidates:
                problems.append(f"{rel_face}: other folders import '{name}', which no file of the folder exports")
                continue
            if len(candidates) > 1:
                problems.append(f"{rel_face}: '{name}' is exported by "
                                + ", ".join(str(f.relative_to(src)) for f in candidates)
                                + "; name the one other folders mean in the face's block")
                continue
            entries.setdefault(candidates[0], {})[name] = is_type_only(candidates[0], name)
        start, end = text.find(FACES_BEGIN), text.find(FACES_END)
        block = render_block(entries, face) if entries or start >= 0 else ""
        if start >= 0 and end > start:
            new = text[:start] + block + text[end + len(FACES_END):]
        elif block:
            new = text + ("" if text.endswith("\n\n") or not text else "\n" if text.endswith("\n") else "\n\n") + block
        else:
            new = text
        out[face] = (text, new)
    return out, problems


def face_drift(src: Path, generated: dict[Path, tuple[str, str]]) -> list[str]:
    problems = []
    for face, (now, new) in generated.items():
        if now == new:
            continue
        before, after = set(block_names(now, face)), set(block_names(new, face))
        what = []
        if before - after:
            what.append("stale " + ", ".join(f"'{n}'" for n in sorted(before - after)))
        if after - before:
            what.append("missing " + ", ".join(f"'{n}'" for n in sorted(after - before)))
        problems.append(f"{face.relative_to(src)}: the generated <faces> block is out of date ("
                        + ("; ".join(what) or "files or layout") + "); run check_frontend_layering.py --write")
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
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--table", action="store_true", help="print the levels as a Markdown table")
    mode.add_argument("--check", action="store_true", help="also fail when a face's generated block is out of date")
    mode.add_argument("--write", action="store_true", help="rewrite the faces' generated blocks, then check")
    args = parser.parse_args(argv)
    src = args.src.resolve()
    try:
        levels = read_levels(args.layers or src.parent / "layers.json")
        if args.table:
            print(table(levels))
            return 0
        if not src.is_dir():
            raise LayersError(f"{src}: not a folder")
        problems = []
        if args.check or args.write:
            generated, problems = faces(src)
            if args.write:
                for face, (now, new) in generated.items():
                    if new != now:
                        face.write_text(new, encoding="utf-8")
                        print(f"wrote the <faces> block of {face.relative_to(src)}")
            else:
                problems += face_drift(src, generated)
        problems += check(src, levels)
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
