#!/usr/bin/env python3
"""The ASCII case-mapping checker on small source trees: what it reports, where, and what it leaves."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECKER = Path(__file__).resolve().parents[2] / "scripts" / "check_ascii_case.py"

# Lines that map ASCII case by hand, each reported at its own line of a file outside core/.
MAPPINGS = [
    ("std::tolower", "c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));"),
    ("toupper", "out.push_back(toupper(u));"),
    ("::tolower", "std::transform(a.begin(), a.end(), a.begin(), ::tolower);"),
    ("strncasecmp", "return ::strncasecmp(a, b, n) == 0;"),
    ("minus 'A' plus 'a'", "if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');"),
    ("minus 'a' plus 'A'", "var += static_cast<char>(*c - 'a' + 'A');"),
    ("plus ('a' - 'A')", "c = c + ('a' - 'A');"),
    ("'a' plus (c - 'A')", "c = 'a' + (c - 'A');"),
    ("plus 32 on a code point", "if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c + 32 : c;"),
    ("or 0x20", "const char l = (c >= 'A' && c <= 'Z') ? (c | 0x20) : c;"),
    ("and ~0x20 in a compound", "if (c >= 'a' && c <= 'z') c &= ~0x20;"),
    ("plus 32 on the line after the test", "if (c >= 'A' && c <= 'Z')\n  c += 32;"),
]

# Lines that are no ASCII case mapping, or where it is not code.
CLEAN = """\
#include "core/text.hpp"
// std::tolower(c) would follow the locale; c - 'A' + 'a' is what text::ascii_lower does.
/* c += 32 for 'A' */
const char* note = "tolower(c) and c - 'A' + 'a'";
const char* raw = R"x(toupper(c) "quoted" c - 'a' + 'A')x";
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char32_t lower(char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); }
wint_t w = towlower_l(c, loc);
std::string s = text::ascii_lower(name) + text::ascii_upper(key);
out.reserve(result.size() + id.size() + 32);
return 44 + 32 * weight;
constexpr int kMillion = 1'000'000 + 32;
bool quoted = c == '\\'' && n + 32 > 0;
"""


def run_checker(files: dict[str, str]) -> subprocess.CompletedProcess:
    with tempfile.TemporaryDirectory(prefix="vf-ascii-case-") as tmp:
        src = Path(tmp) / "src"
        for name, text in files.items():
            path = src / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
        return subprocess.run([sys.executable, str(CHECKER), str(src)], capture_output=True, text=True, timeout=60)


class AsciiCaseCheckerTest(unittest.TestCase):
    def test_each_hand_mapping_is_reported_at_its_line(self):
        for name, code in MAPPINGS:
            with self.subTest(name):
                result = run_checker({"area/a.cpp": "int x;\n" + code + "\n"})
                output = result.stdout + result.stderr
                self.assertEqual(result.returncode, 1, output)
                line = 2 + code.count("\n")
                self.assertIn(f"area/a.cpp:{line}: hand-written ASCII case mapping", output)
                self.assertIn("1 hand-written ASCII case mapping(s)", output)

    def test_comments_strings_classification_and_unicode_mapping_pass(self):
        result = run_checker({"area/clean.cpp": CLEAN})
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("1 file(s) outside core/", result.stdout)

    def test_core_is_the_one_home(self):
        mapping = "char lower(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }\n"
        result = run_checker({"core/text.cpp": mapping, "core/url/url.cpp": "c = std::tolower(c);\n",
                              "deep/core/copy.hpp": mapping, "area/notes.txt": mapping})
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, 1, output)
        self.assertIn("deep/core/copy.hpp:1:", output)
        self.assertNotIn("core/text.cpp", output)
        self.assertNotIn("url.cpp", output)
        self.assertNotIn("notes.txt", output)

    def test_usage_and_missing_folder(self):
        for args in ([], ["/nonexistent/vf-ascii-case"]):
            with self.subTest(args):
                result = subprocess.run([sys.executable, str(CHECKER), *args], capture_output=True, text=True,
                                        timeout=60)
                self.assertEqual(result.returncode, 2)


if __name__ == "__main__":
    unittest.main()
