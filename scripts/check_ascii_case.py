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

import bisect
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


# Comments, string literals (raw ones too) and character literals, in the order a compiler meets
# them; a quote after a digit or letter separates digits (1'000) and opens nothing.
TOKEN_RE = re.compile(
    r"""(?=[/"'uULR])(?:(?P<comment>//[^\n]*|/\*.*?(?:\*/|\Z))"""
    r"""|(?P<raw>(?<![\w])(?:u8|u|U|L)?R"(?P<delim>[^()\\\s"]{0,16})\(.*?(?:\)(?P=delim)"|\Z))"""
    r"""|(?P<string>(?<![\w])(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*"?)"""
    r"""|(?P<char>(?<![\w'])(?:u8|u|U|L)?'(?:\\.|[^'\\\n])*'?))""",
    re.DOTALL,
)
# Files without any of these cannot hold a finding.
CANDIDATE_RE = re.compile(r"tolower|toupper|casecmp|'[aA]'|32|0x20|0x[dD][fF]|223")


def code_only(text: str) -> str:
    """The text with comments dropped and string literals emptied (their newlines kept, so lines
    keep their numbers); character literals stay."""

    def replace(m: re.Match) -> str:
        if m.group("char") is not None:
            return m.group(0)
        newlines = "\n" * m.group(0).count("\n")
        return newlines if m.group("comment") is not None else '""' + newlines

    return TOKEN_RE.sub(replace, text)


def findings_in(text: str) -> list[tuple[int, str]]:
    code = code_only(text)
    lines = code.split("\n")
    # Only the lines that hold a candidate are read closely.
    starts = [0] + [m.end() for m in re.finditer("\n", code)]
    candidates = sorted({bisect.bisect_right(starts, m.start()) - 1 for m in CANDIDATE_RE.finditer(code)})
    found: list[tuple[int, str]] = []
    for k in candidates:
        line = lines[k]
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
        if not CANDIDATE_RE.search(text):
            continue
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
