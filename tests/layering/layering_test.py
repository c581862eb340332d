#!/usr/bin/env python3
"""The layering checker on small source trees: what it accepts, what it reports, and how."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECKER = Path(__file__).resolve().parents[2] / "scripts" / "check_layering.py"

CORE = {"core/CMakeLists.txt": "vf_area(core SOURCES a.cpp DEPS fmt::fmt)\n", "core/a.hpp": "#pragma once\n"}

# name, files (beside CORE), exit status, texts the output must hold
CASES = [
    ("declared and transitive includes pass", {
        "low/CMakeLists.txt": "vf_area(low SOURCES l.cpp DEPS vf_core)\n",
        "low/l.hpp": '#include "core/a.hpp"\n',
        "top/CMakeLists.txt": "vf_area(top\n  SOURCES t.cpp\n  DEPS vf_low Threads::Threads)\n",
        "top/t.cpp": '#include "top/t.hpp"\n#include "t.hpp"\n#include "low/l.hpp"\n#include "core/a.hpp"\n'
                     '#include <vector>\n#include <fmt/core.h>\n',
        "top/t.hpp": "#pragma once\n",
    }, 0, ["stays within"]),
    ("an undeclared area is listed with file and line", {
        "low/CMakeLists.txt": "vf_area(low SOURCES l.cpp DEPS vf_core)\n",
        "low/l.cpp": '#include "core/a.hpp"\n\n#include "top/t.hpp"\n',
        "top/CMakeLists.txt": "vf_area(top SOURCES t.cpp DEPS vf_low)\n",
        "top/t.hpp": "#pragma once\n",
        "core/b.cpp": '#include <low/l.hpp>\n',
    }, 1, ["2 include(s)",
           "core/b.cpp:1: area 'core' includes 'low/l.hpp' of area 'low', which it does not declare",
           "low/l.cpp:3: area 'low' includes 'top/t.hpp' of area 'top', which it does not declare"]),
    ("a relative path into another area counts", {
        "low/CMakeLists.txt": "vf_area(low SOURCES l.cpp DEPS vf_core)\n",
        "low/sub/l.cpp": '#include "../../side/s.hpp"\n',
        "side/CMakeLists.txt": "vf_area(side SOURCES s.cpp DEPS vf_core)\n",
        "side/s.hpp": "#pragma once\n",
    }, 1, ["low/sub/l.cpp:1: area 'low' includes '../../side/s.hpp' of area 'side'"]),
    ("a commented-out dependency is not declared", {
        "low/CMakeLists.txt": "vf_area(low SOURCES l.cpp DEPS vf_core) # vf_side\n",
        "low/l.cpp": '#include "side/s.hpp"\n',
        "side/CMakeLists.txt": "vf_area(side SOURCES s.cpp DEPS vf_core)\n",
    }, 1, ["low/l.cpp:1: area 'low' includes 'side/s.hpp' of area 'side'"]),
    ("helper libraries of an area carry their links", {
        "ui/CMakeLists.txt": "add_library(vf_ui_pack STATIC p.cpp)\n"
                             "target_link_libraries(vf_ui_pack PUBLIC vf_core)\n"
                             "vf_area(ui SOURCES u.cpp DEPS vf_ui_pack)\n",
        "ui/u.cpp": '#include "core/a.hpp"\n',
    }, 0, ["stays within"]),
    ("a dependency no area defines is an error", {
        "low/CMakeLists.txt": "vf_area(low SOURCES l.cpp DEPS vf_core vf_nowhere)\n",
    }, 2, ["low: vf_nowhere"]),
    ("a cycle between declared dependencies fails even when the includes are declared", {
        "low/CMakeLists.txt": "vf_area(low SOURCES l.cpp DEPS vf_core vf_top_extra)\n",
        "low/l.cpp": '#include "top/t.hpp"\n',
        "top/CMakeLists.txt": "add_library(vf_top_extra STATIC e.cpp)\n"
                              "target_link_libraries(vf_top_extra PUBLIC vf_mid)\n"
                              "vf_area(top SOURCES t.cpp DEPS vf_top_extra)\n",
        "mid/CMakeLists.txt": "vf_area(mid SOURCES m.cpp DEPS vf_low)\n",
    }, 1, ["cycle: low -> top -> mid -> low"]),
    ("an area linking its own helper library is no cycle", {
        "ui/CMakeLists.txt": "add_library(vf_ui_pack STATIC p.cpp)\n"
                             "target_link_libraries(vf_ui_pack PUBLIC vf_core)\n"
                             "vf_area(ui SOURCES u.cpp DEPS vf_ui_pack vf_ui_pack)\n"
                             "target_link_libraries(vf_ui PRIVATE vf_ui)\n",
    }, 0, ["stays within"]),
    ("an internal header is refused to every other area, declared or not; its own area includes it", {
        "low/CMakeLists.txt": "vf_area(low SOURCES l.cpp DEPS vf_core)\n",
        "low/internal/cache.hpp": "#pragma once\n",
        "low/store/internal/rows.hpp": "#pragma once\n",
        "low/l.hpp": "#pragma once\n",
        "low/l.cpp": '#include "low/internal/cache.hpp"\n#include "internal/cache.hpp"\n#include "store/internal/rows.hpp"\n',
        "top/CMakeLists.txt": "vf_area(top SOURCES t.cpp DEPS vf_low)\n",
        "top/t.cpp": '#include "low/l.hpp"\n#include "low/internal/cache.hpp"\n\n#include <low/store/internal/rows.hpp>\n',
        "top/sub/u.cpp": '#include "../../low/internal/cache.hpp"\n',
        "core/c.cpp": '#include "low/internal/cache.hpp"\n',
    }, 1, ["4 include(s)",
           "top/t.cpp:2: area 'top' includes 'low/internal/cache.hpp', an internal header of area 'low'",
           "top/t.cpp:4: area 'top' includes 'low/store/internal/rows.hpp', an internal header of area 'low'",
           "top/sub/u.cpp:1: area 'top' includes '../../low/internal/cache.hpp', an internal header of area 'low'",
           "core/c.cpp:1: area 'core' includes 'low/internal/cache.hpp', an internal header of area 'low'"]),
    ("a folder named internal directly under src/ is an area like any other", {
        "internal/CMakeLists.txt": "vf_area(internal SOURCES i.cpp DEPS vf_core)\n",
        "internal/i.hpp": "#pragma once\n",
        "low/CMakeLists.txt": "vf_area(low SOURCES l.cpp DEPS vf_internal)\n",
        "low/l.cpp": '#include "internal/i.hpp"\n',
    }, 0, ["stays within"]),
    ("folders without a CMakeLists.txt are not areas", {
        "notes/readme.hpp": '#include "low/l.hpp"\n',
        "low/CMakeLists.txt": "vf_area(low SOURCES l.cpp DEPS vf_core)\n",
        "low/l.cpp": '#include "notes/readme.hpp"\n',
    }, 0, ["stays within"]),
]


def run_checker(files: dict[str, str], *options: str) -> subprocess.CompletedProcess:
    with tempfile.TemporaryDirectory(prefix="vf-layering-") as tmp:
        src = Path(tmp) / "src"
        for name, text in {**CORE, **files}.items():
            path = src / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
        return subprocess.run([sys.executable, str(CHECKER), *options, str(src)], capture_output=True, text=True,
                              timeout=60)


class LayeringCheckerTest(unittest.TestCase):
    def test_cases(self):
        for name, files, status, texts in CASES:
            with self.subTest(name):
                result = run_checker(files)
                output = result.stdout + result.stderr
                self.assertEqual(result.returncode, status, output)
                for text in texts:
                    self.assertIn(text, output)

    def test_levels_table(self):
        result = run_checker({
            "low/CMakeLists.txt": "vf_area(low SOURCES l.cpp DEPS vf_core)\n",
            "side/CMakeLists.txt": "vf_area(side SOURCES s.cpp DEPS vf_core)\n",
            "top/CMakeLists.txt": "vf_area(top SOURCES t.cpp DEPS vf_core vf_side vf_low)\n",
            "zed/CMakeLists.txt": "vf_area(zed SOURCES z.cpp DEPS vf_top)\n",
        }, "--table")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "| level | area | depends directly on |\n|---|---|---|\n"
                                        "| 0 | `core` | — |\n| 1 | `low` | `core` |\n| 1 | `side` | `core` |\n"
                                        "| 2 | `top` | `low`, `side`, `core` |\n| 3 | `zed` | `top` |\n")
        cycle = run_checker({"a/CMakeLists.txt": "vf_area(a SOURCES a.cpp DEPS vf_b)\n",
                             "b/CMakeLists.txt": "vf_area(b SOURCES b.cpp DEPS vf_a)\n"}, "--table")
        self.assertEqual(cycle.returncode, 1)
        self.assertIn("cycle: a -> b -> a", cycle.stderr)
        self.assertEqual(cycle.stdout, "")

    def test_usage(self):
        result = subprocess.run([sys.executable, str(CHECKER)], capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 2)
        self.assertIn("usage", result.stderr)


if __name__ == "__main__":
    unittest.main()
