#!/usr/bin/env python3
"""Keeps each table that both halves write to the owner docs/architecture.md gives it.

  check_table_owners.py <repo>           the page's SQL writes no table whose owner is the
                                         back-end, and every table whose rows both halves write
                                         has an owner in the index
  check_table_owners.py --list <repo>    prints the tables each half writes

The owners are the rows of the table under "### Table owners" in docs/architecture.md:

  | table | owner | the other half |
  |---|---|---|
  | `outbound_channel_messages` | back-end | asks through `queue_channel_outbox_message` |

with the owner "back-end", "page" or "shared" (each half writes its part). A write is an INSERT/REPLACE INTO, an UPDATE ... SET or a
DELETE FROM in the source (the SQL keywords in capitals, as both halves write them). The page's
legacy steps (frontend/src/db/legacy*.ts) shape the schema of old files and are not counted.
Exit status 0 when the rules hold, 1 with the list of faults otherwise, 2 on a usage or read error.
"""

from __future__ import annotations

import re
import sys
from collections import defaultdict
from pathlib import Path

DOC = Path("docs/architecture.md")
HEADING = "### Table owners"
OWNERS = ("back-end", "page", "shared")

WRITE_RE = re.compile(
    r"\b(?:(?:INSERT|REPLACE)(?:\s+OR\s+[A-Z]+)?\s+INTO|DELETE\s+FROM)\s+[\"`]?([a-z_][a-z0-9_]*)"
    r"|\bUPDATE(?:\s+OR\s+[A-Z]+)?\s+[\"`]?([a-z_][a-z0-9_]*)[\"`]?\s+SET\b")
ROW_RE = re.compile(r"^\|\s*`([a-z_][a-z0-9_]*)`\s*\|\s*([^|]+?)\s*\|")

PAGE_SUFFIXES = (".ts", ".tsx")
BACK_END_SUFFIXES = (".cpp", ".hpp", ".inc", ".sql")


def page_skipped(rel: Path) -> bool:
    return rel.parts[:3] == ("frontend", "src", "db") and rel.name.startswith("legacy")


def writes(repo: Path, root: str, suffixes: tuple[str, ...], skip=lambda rel: False) -> dict[str, list[str]]:
    found: dict[str, list[str]] = defaultdict(list)
    for path in sorted((repo / root).rglob("*")):
        rel = path.relative_to(repo)
        if path.suffix not in suffixes or "node_modules" in rel.parts or skip(rel) or not path.is_file():
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for m in WRITE_RE.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            found[m.group(1) or m.group(2)].append(f"{rel}:{line}")
    return found


def owners(repo: Path) -> dict[str, str]:
    text = (repo / DOC).read_text(encoding="utf-8")
    start = text.find(HEADING + "\n")
    if start < 0:
        raise ValueError(f'{DOC} has no "{HEADING}" section')
    out: dict[str, str] = {}
    for line in text[start + len(HEADING) + 1:].splitlines():
        if line.startswith("#"):
            break
        m = ROW_RE.match(line)
        if m:
            if m.group(2) not in OWNERS:
                raise ValueError(f"{DOC}: the owner of `{m.group(1)}` is '{m.group(2)}', not one of {', '.join(OWNERS)}")
            out[m.group(1)] = m.group(2)
    return out


def check(repo: Path) -> list[str]:
    page = writes(repo, "frontend/src", PAGE_SUFFIXES, page_skipped)
    back_end = writes(repo, "src", BACK_END_SUFFIXES)
    owner = owners(repo)
    problems = []
    for table in sorted(page):
        if owner.get(table) == "back-end":
            for where in page[table]:
                problems.append(f"{where}: the page writes `{table}`, which the back-end owns")
    for table in sorted(set(page) & set(back_end)):
        if table not in owner:
            problems.append(f"`{table}` is written by both halves ({page[table][0]}, {back_end[table][0]}) "
                            f"and has no owner under \"{HEADING}\" in {DOC}")
    return problems


def main(argv: list[str]) -> int:
    args = argv[1:]
    listing = bool(args) and args[0] == "--list"
    if listing:
        args = args[1:]
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    repo = Path(args[0])
    try:
        if listing:
            for name, root, suffixes, skip in (("page", "frontend/src", PAGE_SUFFIXES, page_skipped),
                                               ("back-end", "src", BACK_END_SUFFIXES, lambda rel: False)):
                print(f"{name}: {' '.join(sorted(writes(repo, root, suffixes, skip)))}")
            return 0
        problems = check(repo)
    except (OSError, ValueError) as err:
        print(err, file=sys.stderr)
        return 2
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
