#!/usr/bin/env python3
"""Checks that each area under src/ includes only the areas it declares.

An area is a folder of src/ with a CMakeLists.txt. Its declared dependencies are the vf_* targets
named in the DEPS of its vf_area(...) call and in target_link_libraries(...) of the targets its
CMakeLists.txt defines, closed transitively. Every #include that names a header of another area
(`"<area>/..."`, `<<area>/...>`, or a relative path that leads into another area's folder) must
name a declared one.

Usage: check_layering.py <src folder>. Exit status 0 when every include is declared, 1 with the
list of offending includes otherwise, 2 when the CMake files cannot be read.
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


def declared_areas(src: Path) -> dict[str, set[str]]:
    """Each area mapped to the areas it may include (itself and its transitive dependencies)."""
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
    closed: dict[str, set[str]] = {}
    for area in areas:
        seen = {area}
        todo = [owner[t] for t in direct[area]]
        while todo:
            other = todo.pop()
            if other not in seen:
                seen.add(other)
                todo.extend(owner[t] for t in direct[other])
        closed[area] = seen
    return closed


def included_area(src: Path, area_names: set[str], source: Path, quote: str, name: str) -> str | None:
    """The area whose header an include names, or None for a header outside src/."""
    beside = Path(os.path.normpath(source.parent / name))
    target = beside if quote == '"' and beside.exists() else Path(os.path.normpath(src / name))
    try:
        parts = target.relative_to(src).parts
    except ValueError:
        return None
    return parts[0] if len(parts) > 1 and parts[0] in area_names else None


def violations(src: Path) -> list[str]:
    src = src.resolve()
    allowed = declared_areas(src)
    found = []
    for area in sorted(allowed):
        for source in sorted((src / area).rglob("*")):
            if source.suffix not in SOURCE_SUFFIXES or not source.is_file():
                continue
            text = source.read_text(encoding="utf-8", errors="replace")
            for match in INCLUDE_RE.finditer(text):
                quote, name = match.group(1), match.group(2)
                other = included_area(src, set(allowed), source, quote, name)
                if other is not None and other not in allowed[area]:
                    line = text.count("\n", 0, match.start()) + 1
                    found.append(f"{source.relative_to(src)}:{line}: area '{area}' includes "
                                 f"'{name}' of area '{other}', which it does not declare")
    return found


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print("usage: check_layering.py <src folder>", file=sys.stderr)
        return 2
    src = Path(argv[1])
    try:
        found = violations(src)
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
