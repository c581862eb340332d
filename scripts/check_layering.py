#!/usr/bin/env python3
"""Checks that each area under src/ includes only the areas it declares.

An area is a folder of src/ with a CMakeLists.txt. Its declared dependencies are the vf_* targets
named in the DEPS of its vf_area(...) call and in target_link_libraries(...) of the targets its
CMakeLists.txt defines, closed transitively. Every #include that names a header of another area
(`"<area>/..."`, `<<area>/...>`, or a relative path that leads into another area's folder) must
name a declared one.

A header under an `internal/` folder of an area (`src/<area>/internal/...`, at any depth inside the
area) is that area's own: no other area may include it, declared or not. The other headers are the
area's interface.

The declared dependencies between areas must not form a cycle: a cycle would let each area of it
include the others, so the levels below would mean nothing.

Usage: check_layering.py [--table] <src folder>. Exit status 0 when every include is declared and
the dependencies form no cycle, 1 with the list of offending includes or the cycle otherwise, 2 when
the CMake files cannot be read. With --table, prints the areas level by level as a Markdown table
(level = 1 + the highest level among an area's direct dependencies; an area without any is level 0)
instead of checking the includes; a cycle still fails.
"""

from __future__ import annotations

import os
import re
import sys
from pathlib import Path

SOURCE_SUFFIXES = {".cpp", ".cc", ".cxx", ".hpp", ".hh", ".h", ".hxx", ".inc", ".ipp"}
INCLUDE_RE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"]+)[>"]', re.MULTILINE)
COMMENT_RE = re.compile(r"#[^\n]*")
CALL_RE = re.compile(r"\b(vf_area|add_library|add_executable|target_link_libraries)\s*\(([^)]*)\)", re.DOTALL)
KEYWORDS = {"SOURCES", "DEPS", "PUBLIC", "PRIVATE", "INTERFACE", "STATIC", "SHARED", "OBJECT"}


class LayeringError(Exception):
    pass


class CycleError(Exception):
    pass


def read_targets(area_dir: Path) -> tuple[set[str], set[str]]:
    """The vf_* targets defined in an area's CMakeLists.txt, and the vf_* targets they link."""
    text = COMMENT_RE.sub("", (area_dir / "CMakeLists.txt").read_text(encoding="utf-8"))
    defined: set[str] = set()
    links: set[str] = set()
    for command, body in CALL_RE.findall(text):
        words = body.split()
        if not words:
            raise LayeringError(f"{area_dir.name}/CMakeLists.txt: {command}() without arguments")
        if command == "vf_area":
            defined.add(f"vf_{words[0]}")
            if "DEPS" in words:
                deps = words[words.index("DEPS") + 1:]
                links.update(w for w in deps if w.startswith("vf_") and w not in KEYWORDS)
        elif command in ("add_library", "add_executable"):
            defined.add(words[0])
        else:
            links.update(w for w in words[1:] if w.startswith("vf_"))
    return defined, links


def direct_areas(src: Path) -> dict[str, set[str]]:
    """Each area mapped to the other areas its CMakeLists.txt links directly."""
    areas = sorted(p.name for p in src.iterdir() if p.is_dir() and (p / "CMakeLists.txt").is_file())
    owner: dict[str, str] = {}
    direct: dict[str, set[str]] = {}
    for area in areas:
        defined, links = read_targets(src / area)
        for target in defined:
            owner[target] = area
        direct[area] = links
    unknown = sorted(
        f"{area}: {target}" for area in areas for target in direct[area] if target not in owner)
    if unknown:
        raise LayeringError("dependencies on targets no area defines:\n  " + "\n  ".join(unknown))
    return {area: {owner[t] for t in direct[area]} - {area} for area in areas}


def find_cycle(direct: dict[str, set[str]]) -> list[str] | None:
    """One cycle of the dependency graph as the list of its areas (first one repeated), or None."""
    state: dict[str, int] = {}  # 1: on the current path, 2: done
    path: list[str] = []

    def visit(area: str) -> list[str] | None:
        state[area] = 1
        path.append(area)
        for other in sorted(direct[area]):
            if state.get(other) == 1:
                return path[path.index(other):] + [other]
            if other not in state:
                found = visit(other)
                if found:
                    return found
        path.pop()
        state[area] = 2
        return None

    for area in sorted(direct):
        if area not in state:
            found = visit(area)
            if found:
                return found
    return None


def levels(direct: dict[str, set[str]]) -> dict[str, int]:
    """Each area's level; the graph must be free of cycles."""
    level: dict[str, int] = {}

    def of(area: str) -> int:
        if area not in level:
            level[area] = 1 + max((of(other) for other in direct[area]), default=-1)
        return level[area]

    for area in direct:
        of(area)
    return level


def checked_graph(src: Path) -> dict[str, set[str]]:
    direct = direct_areas(src)
    cycle = find_cycle(direct)
    if cycle:
        raise CycleError("the declared dependencies form a cycle: " + " -> ".join(cycle))
    return direct


def declared_areas(direct: dict[str, set[str]]) -> dict[str, set[str]]:
    """Each area mapped to the areas it may include (itself and its transitive dependencies)."""
    closed: dict[str, set[str]] = {}
    for area in direct:
        seen = {area}
        todo = list(direct[area])
        while todo:
            other = todo.pop()
            if other not in seen:
                seen.add(other)
                todo.extend(direct[other])
        closed[area] = seen
    return closed


def levels_table(src: Path) -> str:
    """The areas level by level as a Markdown table with each area's direct dependencies."""
    direct = checked_graph(src.resolve())
    level = levels(direct)
    rows = ["| level | area | depends directly on |", "|---|---|---|"]
    for area in sorted(direct, key=lambda a: (level[a], a)):
        deps = ", ".join(f"`{d}`" for d in sorted(direct[area], key=lambda d: (-level[d], d))) or "—"
        rows.append(f"| {level[area]} | `{area}` | {deps} |")
    return "\n".join(rows) + "\n"


def included_header(src: Path, area_names: set[str], source: Path, quote: str, name: str) -> tuple[str, bool] | None:
    """The area whose header an include names and whether the header is internal, or None for a
    header outside src/."""
    beside = Path(os.path.normpath(source.parent / name))
    target = beside if quote == '"' and beside.exists() else Path(os.path.normpath(src / name))
    try:
        parts = target.relative_to(src).parts
    except ValueError:
        return None
    if len(parts) > 1 and parts[0] in area_names:
        return parts[0], "internal" in parts[1:-1]
    return None


def violations(src: Path) -> list[str]:
    src = src.resolve()
    allowed = declared_areas(checked_graph(src))
    found = []
    for area in sorted(allowed):
        for source in sorted((src / area).rglob("*")):
            if source.suffix not in SOURCE_SUFFIXES or not source.is_file():
                continue
            text = source.read_text(encoding="utf-8", errors="replace")
            for match in INCLUDE_RE.finditer(text):
                quote, name = match.group(1), match.group(2)
                hit = included_header(src, set(allowed), source, quote, name)
                if hit is None or hit[0] == area:
                    continue
                other, internal = hit
                line = text.count("\n", 0, match.start()) + 1
                if internal:
                    found.append(f"{source.relative_to(src)}:{line}: area '{area}' includes "
                                 f"'{name}', an internal header of area '{other}'")
                elif other not in allowed[area]:
                    found.append(f"{source.relative_to(src)}:{line}: area '{area}' includes "
                                 f"'{name}' of area '{other}', which it does not declare")
    return found


def main(argv: list[str]) -> int:
    args = argv[1:]
    table = args[:1] == ["--table"]
    if table:
        args = args[1:]
    if len(args) != 1 or args[0].startswith("--"):
        print("usage: check_layering.py [--table] <src folder>", file=sys.stderr)
        return 2
    src = Path(args[0])
    try:
        if table:
            sys.stdout.write(levels_table(src))
            return 0
        found = violations(src)
    except CycleError as error:
        print(f"layering: {error}", file=sys.stderr)
        return 1
    except (LayeringError, OSError) as error:
        print(f"layering: {error}", file=sys.stderr)
        return 2
    if found:
        print(f"layering: {len(found)} include(s) outside the declared dependencies:")
        for item in found:
            print(f"  {item}")
        return 1
    print(f"layering: every include in {src} stays within its area's declared dependencies")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
