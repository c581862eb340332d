#!/usr/bin/env python3
"""The documentation checker on small trees: stale and broken generated sections, missing paths and names."""

import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
CHECKER = ROOT / "scripts" / "check_docs.py"
TABLE = "| level | area | depends directly on |\n|---|---|---|\n| 0 | `core` | — |\n| 1 | `läufer` | `core` |\n"


class DocsCheckerTest(unittest.TestCase):
    def setUp(self):
        self.repo = Path(tempfile.mkdtemp(prefix="vf-docs-"))
        self.addCleanup(shutil.rmtree, self.repo)
        (self.repo / "scripts").mkdir()
        shutil.copy(ROOT / "scripts" / "check_layering.py", self.repo / "scripts")
        for area, deps in (("core", ""), ("läufer", " DEPS vf_core")):
            (self.repo / "src" / area).mkdir(parents=True)
            (self.repo / "src" / area / "CMakeLists.txt").write_text(f"vf_area({area} SOURCES a.cpp{deps})\n",
                                                                      encoding="utf-8")
        (self.repo / "src" / "läufer" / "zähler.cpp").write_text("int zähle_wörter() { return 1; }\n",
                                                                  encoding="utf-8")
        (self.repo / "docs").mkdir()
        # The page's levels come from their own script; a stand-in prints a fixed table.
        (self.repo / "scripts" / "check_frontend_layering.py").write_text(
            "import sys\nassert sys.argv[1:] == ['frontend/src', '--table']\nprint('| 1 | base | contract/ |')\n",
            encoding="utf-8")

    def run_checker(self, *args, doc):
        (self.repo / "docs" / "architecture.md").write_text(doc, encoding="utf-8")
        result = subprocess.run([sys.executable, str(CHECKER), *args, str(self.repo)], capture_output=True,
                                text=True, timeout=60)
        return result.returncode, result.stdout + result.stderr

    def test_tables(self):
        section = "<!-- generated: cpp-levels -->\n{}<!-- end generated: cpp-levels -->\n"
        page = "<!-- generated: frontend-levels -->\n| 1 | base | contract/ |\n<!-- end generated: frontend-levels -->\n"
        cases = [  # name, document, exit status, text the output must hold
            ("fresh", "# A\n\n" + section.format(TABLE) + page, 0, "true to the tree"),
            ("stale", "# A\n\n" + section.format(TABLE.replace("1 |", "2 |")) + page, 1, "differs"),
            ("missing", "# A\n" + page, 1, "section 'cpp-levels' is missing"),
            ("unpaired", "<!-- generated: cpp-levels -->\n" + TABLE + page, 1, "do not pair"),
            ("unknown", section.format(TABLE) + page + "<!-- generated: x -->\n<!-- end generated: x -->\n", 1,
             "no generator for section 'x'"),
        ]
        for name, doc, status, text in cases:
            with self.subTest(name):
                code, output = self.run_checker("tables", doc=doc)
                self.assertEqual(code, status, output)
                self.assertIn(text, output)
        code, output = self.run_checker("tables", "--write", doc="# A\n\n" + section.format("old\n") + page + "tail\n")
        self.assertEqual(code, 0, output)
        self.assertEqual((self.repo / "docs" / "architecture.md").read_text(encoding="utf-8"),
                         "# A\n\n" + section.format(TABLE) + page + "tail\n")

    def test_paths(self):
        cases = [
            ("present", "## Feature index\n- `src/läufer/zähler.cpp` (`zähle_wörter`), `src/*/CMakeLists.txt`\n",
             0, ["true to the tree"]),
            ("missing file and name", "## Feature index\n- `src/läufer/fehlt.cpp`\n"
             "## Journeys\n1. `src/läufer/zähler.cpp` (`zähle`, `Zähler.zähle_wörter`)\n",
             1, ["3 problem(s)", ":2: `src/läufer/fehlt.cpp` does not exist",
                 ":4: `zähle` does not occur", ":4: `Zähler` does not occur"]),
            ("outside the map is not checked", "## Feature index\n- `src/läufer/`\n## Other\n- `src/nowhere.cpp`\n",
             0, ["true to the tree"]),
            ("no map", "# A\n", 1, ["no map sections"]),
        ]
        for name, doc, status, texts in cases:
            with self.subTest(name):
                code, output = self.run_checker("paths", doc=doc)
                self.assertEqual(code, status, output)
                for text in texts:
                    self.assertIn(text, output)


if __name__ == "__main__":
    unittest.main()
