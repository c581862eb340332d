#!/usr/bin/env python3
"""Finds ASCII case mapping written by hand outside core/.

ASCII letters change case in one place, core/text.hpp (`text::ascii_lower`, `text::ascii_upper`,
`text::iequals_ascii`, `text::iequals_ascii_at`): the C library's `tolower` and `toupper` follow
the process locale (which the window toolkit sets from the environment) and are undefined for a
negative `char`, and each hand-written copy is one more place to get the range wrong. This check
reads every source file of the given folder, except those of its `core/` area, and reports:
  - a call of (or a reference to) `tolower`, `toupper` (bare, `std::` or `::`), `strcasecmp` or
    `strncasecmp`;
  - arithmetic between the letter ranges: `c - 'A' + 'a'`, `c + ('a' - 'A')`, `'a' + (c - 'A')`;
  - the 32 apart, `+ 32`, `- 32`, `| 0x20`, `^ 0x20`, `& 0xDF`, `& ~0x20` and their compound
    forms, on a line that names a letter ('A', 'z', ...) or just after one.
Comments and string literals are left out; Unicode case mapping (ICU's `u_tolower`, `towlower_l`)
is not ASCII case mapping and is not reported.

Usage: check_ascii_case.py <src folder>. Exit status 0 when nothing is found, 1 with the list of
findings (file:line: what), 2 when the folder cannot be read.
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

SOURCE_SUFFIXES = {".cpp", ".cc", ".cxx", ".hpp", ".hh", ".h", ".hxx", ".inc", ".ipp"}
EXEMPT_AREA = "core"

ADVICE = "use text::ascii_lower/ascii_upper/iequals_ascii (core/text.hpp)"

CALL_RE = re.compile(r"(?<![\w.>:])(?:std\s*::\s*|::\s*)?(tolower|toupper|strn?casecmp)\b")
RANGE_ARITHMETIC_RES = [
    re.compile(r"'[aA]'\s*[-+]\s*'[aA]'"),
    re.compile(r"'[aA]'\s*\+\s*\([^;]*?-\s*'[aA]'\s*\)"),
]
OFFSET_RE = re.compile(r"(?:[-+|^]=?\s*(?:32|0x20)|&=?\s*(?:~\s*(?:32|0x20)|0x[dD][fF]|223))(?![\w.])")
LETTER_RE = re.compile(r"'[A-Za-z]'")


def word_char(c: str) -> bool:
    return c.isalnum() or c == "_"


def is_char_literal_start(text: str, i: int) -> bool:
    """Whether the quote at i opens a character literal rather than separating digits (1'000)."""
    before = text[max(0, i - 3):i]
    for prefix in ("u8", "u", "U", "L"):
        if before.endswith(prefix) and not (len(before) > len(prefix) and word_char(before[-len(prefix) - 1])):
            return True
    return not (before and word_char(before[-1]))


def code_only(text: str) -> str:
    """The text with comments and string literals blanked (newlines kept); character literals stay."""
    out: list[str] = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delim = text[i + 2:open_paren] if open_paren >= 0 else ""
            close = text.find(")" + delim + '"', open_paren + 1) if open_paren >= 0 else -1
            j = n if close < 0 else close + len(delim) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
            i = j
        elif c == '"':
            j = i + 1
            while j < n and text[j] != '"' and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append('"' + " " * max(0, j - i - 2) + '"')
            i = j
        elif c == "'" and is_char_literal_start(text, i):
            # A character literal, kept as it is ('A', U'A', '\'', '\\').
            j = i + 1
            while j < n and text[j] != "'" and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def findings_in(text: str) -> list[tuple[int, str]]:
    lines = code_only(text).split("\n")
    found: list[tuple[int, str]] = []
    for k, line in enumerate(lines):
        what = None
        if m := CALL_RE.search(line):
            what = f"{m.group(1)}()"
        elif any(r.search(line) for r in RANGE_ARITHMETIC_RES):
            what = "arithmetic between 'A' and 'a'"
        elif (m := OFFSET_RE.search(line)) and (LETTER_RE.search(line) or (k > 0 and LETTER_RE.search(lines[k - 1]))):
            what = f"'{' '.join(m.group(0).split())}' on a letter"
        if what:
            found.append((k + 1, what))
    return found


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print("usage: check_ascii_case.py <src folder>", file=sys.stderr)
        return 2
    root = Path(argv[1])
    if not root.is_dir():
        print(f"{root}: not a folder", file=sys.stderr)
        return 2
    findings: list[str] = []
    files = 0
    for path in sorted(root.rglob("*")):
        rel = path.relative_to(root)
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file() or rel.parts[0] == EXEMPT_AREA:
            continue
        files += 1
        try:
            text = path.read_text(encoding="utf-8", errors="replace")
        except OSError as e:
            print(f"{rel}: {e}", file=sys.stderr)
            return 2
        findings += [f"{rel.as_posix()}:{line}: hand-written ASCII case mapping ({what}); {ADVICE}"
                     for line, what in findings_in(text)]
    if findings:
        print(f"{len(findings)} hand-written ASCII case mapping(s) outside {EXEMPT_AREA}/:")
        for f in findings:
            print(f"  {f}")
        return 1
    print(f"{files} file(s) outside {EXEMPT_AREA}/ leave ASCII case mapping to core/text.hpp")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
