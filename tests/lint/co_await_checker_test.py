#!/usr/bin/env python3
"""The co_await temporaries checker against the compiler: every case of co_await_cases.cpp.in is
judged as its comment says, and every case the compiler destroys an object of twice is one the
checker reports (the cases are compiled and run with the project's compiler)."""

import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
CHECKER = HERE.parents[1] / "scripts" / "check_co_await_temporaries.py"
CASES = HERE / "co_await_cases.cpp.in"
CASE_RE = re.compile(r"^Task (c_\w+)\(\) \{.*// (flagged|clean)$")
COMPILER = os.environ.get("VF_CXX", "g++")


def read_cases() -> tuple[str, dict[str, tuple[int, bool]]]:
    text = CASES.read_text(encoding="utf-8")
    cases = {}
    for number, line in enumerate(text.splitlines(), start=1):
        m = CASE_RE.match(line)
        if m:
            cases[m.group(1)] = (number, m.group(2) == "flagged")
    table = "\n".join(f'      {{"{name}", {name}}},' for name in cases)
    return text.replace("@CASES@", table), cases


def run_checker(*folders: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(CHECKER), *map(str, folders)], capture_output=True, text=True,
                          timeout=120)


class CheckerTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = Path(self.tmp.name)
        self.source, self.cases = read_cases()
        (self.root / "src").mkdir()
        (self.root / "src" / "cases.cpp").write_text(self.source, encoding="utf-8")

    def tearDown(self):
        self.tmp.cleanup()

    def flagged_lines(self, out: str) -> dict[int, list[str]]:
        found: dict[int, list[str]] = {}
        for line in out.splitlines():
            m = re.match(r".*cases\.cpp:(\d+): (.*)$", line)
            if m:
                found.setdefault(int(m.group(1)), []).append(m.group(2))
        return found

    def test_cases_are_judged_as_marked(self):
        self.assertGreater(len(self.cases), 20)
        result = run_checker(self.root / "src")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        found = self.flagged_lines(result.stdout)
        wrong = [f"{name} (line {line}): expected {'flagged' if flag else 'clean'}, got {found.get(line)}"
                 for name, (line, flag) in self.cases.items() if flag != (line in found)]
        self.assertEqual(wrong, [])
        self.assertEqual(set(found) - {line for line, _ in self.cases.values()}, set())
        # The finding says what to look at.
        by_name = {name: found.get(line, []) for name, (line, _) in self.cases.items()}
        self.assertIn("a call leaves out the defaulted `Opts` argument of take_default()",
                      by_name["c_default_left_out"])
        self.assertIn("a lambda captures `a` by value", by_name["c_capture_by_value"])
        self.assertIn("a braced temporary of aggregate `Opts`", by_name["c_typed_braces"])

    def test_every_case_the_compiler_mishandles_is_flagged(self):
        exe = self.root / "cases"
        build = subprocess.run([COMPILER, "-std=c++23", "-O1", "-w", "-o", str(exe), str(self.root / "src" / "cases.cpp")],
                               capture_output=True, text=True, timeout=300)
        self.assertEqual(build.returncode, 0, build.stderr)
        run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        mishandled = []
        for line in run.stdout.splitlines():
            name, made, live = line.split()
            if int(live) != 0:
                mishandled.append(name)
        self.assertEqual(len(run.stdout.splitlines()), len(self.cases))
        print(f"{COMPILER} destroys an object twice in: {', '.join(mishandled) or 'no case'}")
        missed = [name for name in mishandled if not self.cases[name][1]]
        self.assertEqual(missed, [], "mishandled by the compiler but not flagged")

    def test_waiver_skipped_folders_and_a_clean_tree(self):
        (self.root / "src" / "cases.cpp").unlink()
        (self.root / "src" / "node_modules").mkdir()
        (self.root / "src" / "node_modules" / "dep.cpp").write_text(self.source, encoding="utf-8")
        waived = ("struct Opts { std::string s; };\n"
                  "Task f(Opts o);\n"
                  "Task g() {\n"
                  "  co_await f(Opts{});  // co_await-temporaries: ok (checked by hand)\n"
                  "  co_await f(Opts{\n"
                  "    \"x\"});\n"
                  "}\n")
        (self.root / "src" / "w.cpp").write_text(waived, encoding="utf-8")
        result = run_checker(self.root / "src")
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertEqual(self.flagged_lines(result.stdout.replace("w.cpp", "cases.cpp")),
                         {5: ["a braced temporary of aggregate `Opts`"]})
        (self.root / "src" / "w.cpp").write_text(waived.replace("  co_await f(Opts{\n    \"x\"});\n", ""),
                                                 encoding="utf-8")
        result = run_checker(self.root / "src")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("1 statement(s) with a co_await hold no aggregate temporary", result.stdout)
        self.assertEqual(run_checker(self.root / "missing").returncode, 2)


if __name__ == "__main__":
    unittest.main()
