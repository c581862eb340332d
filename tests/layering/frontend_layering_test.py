#!/usr/bin/env python3
"""The page's layering checker on small source trees: what it accepts, what it reports, and how."""

import json
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECKER = Path(__file__).resolve().parents[2] / "scripts" / "check_frontend_layering.py"

LEVELS = {"levels": [
    {"name": "low", "about": "the bottom", "units": ["platform", "ids.ts"]},
    {"name": "mid", "units": ["engine", "memory"]},
    {"name": "top", "units": ["ui", "main.tsx"]},
]}

CLEAN = {
    "ids.ts": "export const id = () => 'x';\n",
    "platform/env.ts": "import { id } from '../ids';\nexport const env = id;\n",
    "platform/index.ts": "export { env } from './env';\n",
    "engine/run.ts": "import { env } from \"../platform\";\nimport type { Pack } from '../memory';\nexport const run = env;\n",
    "engine/index.ts": "export { run } from './run';\n",
    "memory/index.ts": "export * from './packs';\n",
    "memory/packs.ts": "// import { run } from '../engine/run';\n/* import '../ui/view'; */\nexport type Pack = string;\n",
    "ui/view.tsx": "import {\n  run,\n} from '../engine/index.js';\nimport 'preact';\nexport const View = run;\n",
    "ui/index.ts": "export { View } from './view';\n",
    "main.tsx": "import { View } from './ui';\nimport './style.css';\nvoid import('./ui');\n",
    "style.css": "body {}\n",
}

# name, changes to CLEAN (None removes a file), exit status, texts the output must hold
CASES = [
    ("imports down or level with, comments and packages aside, pass", {}, 0, ["keep to 3 levels"]),
    ("an upward import is listed with file, line and both levels", {
        "platform/env.ts": "import { id } from '../ids';\n\nimport type { Pack } from '../memory/packs';\nexport const env = id;\n",
    }, 1, ["platform/env.ts:3: 'platform' (level low) imports '../memory/packs' of 'memory', which is above it (level mid)"]),
    ("a lazy import upward counts", {
        "engine/late.ts": "export const later = () => import(\"../ui/view\");\n",
    }, 1, ["engine/late.ts:1: 'engine' (level mid) imports '../ui/view' of 'ui'"]),
    ("two folders of one level in a circle", {
        "memory/packs.ts": "import { run } from '../engine/run';\nexport type Pack = string;\nexport const again = run;\n",
    }, 1, ["folders import each other in a circle: engine -> memory -> engine"]),
    ("two files of one folder in a circle", {
        "engine/a.ts": "import { b } from './b';\nexport const a = b;\n",
        "engine/b.ts": "import type { a } from './a';\nexport const b = 1 as unknown as typeof a;\n",
    }, 1, ["files import each other in a circle: engine/a.ts -> engine/b.ts -> engine/a.ts"]),
    ("a folder in no level is an error", {"extra/x.ts": "export {};\n"}, 2, ["units in no level: extra"]),
    ("an import of a file inside another folder is refused, a type-only one and one from a top file too", {
        "engine/run.ts": "import { env } from \"../platform/env.js\";\nimport type { Pack } from '../memory/packs';\nexport const run = env;\n",
        "main.tsx": "import { View } from './ui/view';\nimport './style.css';\n",
    }, 1, [
        "engine/run.ts:1: imports '../platform/env.js', a file inside 'platform/'; other folders import 'platform' through its face, platform/index.ts",
        "engine/run.ts:2: imports '../memory/packs', a file inside 'memory/'",
        "main.tsx:1: imports './ui/view', a file inside 'ui/'",
        "3 layering problem(s)",
    ]),
    ("a file importing its own folder's face is refused, however the face is named", {
        "engine/more.ts": "import { run } from '.';\nexport const more = run;\n",
        "engine/most.ts": "import type { run } from './index';\nexport type Most = typeof run;\n",
    }, 1, [
        "engine/more.ts:1: imports its own folder's face '.'; inside 'engine/' files import each other by path",
        "engine/most.ts:1: imports its own folder's face './index'",
        "2 layering problem(s)",
    ]),
]


def write_tree(root: Path, files: dict) -> None:
    for name, text in files.items():
        path = root / "src" / name
        if text is None:
            path.unlink()
            continue
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    (root / "layers.json").write_text(json.dumps(LEVELS), encoding="utf-8")


def run(root: Path, *extra: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(CHECKER), str(root / "src"), *extra], capture_output=True, text=True)


class FrontendLayeringChecker(unittest.TestCase):
    def test_cases(self):
        for name, changes, status, texts in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                root = Path(tmp)
                write_tree(root, {**CLEAN, **changes})
                r = run(root)
                out = r.stdout + r.stderr
                self.assertEqual(r.returncode, status, out)
                for text in texts:
                    self.assertIn(text, out)

    def test_views_never_import_the_database(self):
        levels = {"levels": [{"name": "db", "units": ["db"]}, *LEVELS["levels"]]}
        for name, view, status, texts in [
            ("through its face, as a type only", "import type { Db } from '../db';\nexport const View = 1;\n", 1,
             ["ui/view.tsx:1: 'ui' imports '../db' of 'db': the views reach the database through their features' stores"]),
            ("through a store of a lower level", "import { rows } from '../engine';\nexport const View = rows;\n", 0, []),
        ]:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                root = Path(tmp)
                write_tree(root, {**CLEAN, "db/index.ts": "export type Db = string;\n",
                                  "engine/index.ts": "import type { Db } from '../db';\nexport const rows: Db = '';\n",
                                  "ui/view.tsx": view})
                (root / "layers.json").write_text(json.dumps(levels), encoding="utf-8")
                r = run(root)
                out = r.stdout + r.stderr
                self.assertEqual(r.returncode, status, out)
                for text in texts:
                    self.assertIn(text, out)

    def test_a_level_apart_refuses_imports_between_its_folders(self):
        for name, apart, status in [("apart", True, 1), ("not apart", False, 0)]:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                root = Path(tmp)
                write_tree(root, CLEAN)
                levels = json.loads(json.dumps(LEVELS))
                levels["levels"][1]["apart"] = apart
                (root / "layers.json").write_text(json.dumps(levels), encoding="utf-8")
                r = run(root)
                out = r.stdout + r.stderr
                self.assertEqual(r.returncode, status, out)
                if apart:
                    self.assertIn("engine/run.ts:2: 'engine' imports '../memory' of 'memory', a unit of its own level mid, "
                                  "whose units import none of each other", out)

    def test_table_lists_the_levels_in_order(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            write_tree(root, CLEAN)
            r = run(root, "--table")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.splitlines()[2:], [
                "| 1 | low | `platform/`, `ids.ts` | the bottom |",
                "| 2 | mid | `engine/`, `memory/` |  |",
                "| 3 | top | `ui/`, `main.tsx` |  |",
            ])

    def test_unreadable_levels_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            write_tree(root, CLEAN)
            (root / "layers.json").write_text('{"levels": [{"name": "a", "units": ["x"]}, {"name": "b", "units": ["x"]}]}')
            r = run(root)
            self.assertEqual(r.returncode, 2)
            self.assertIn("'x' is in level 'a' and in level 'b'", r.stderr)


BEGIN = "// <faces> generated: the names other folders import from this folder's files\n"
END = "// </faces>\n"
# engine/'s face lists its names in a generated block only.
FACED = {
    **CLEAN,
    "engine/index.ts": "// The engine.\n\n" + BEGIN + 'export { run } from "./run";\n' + END,
}

# name, changes to FACED, exit status of --check, texts the output must hold
FACE_CASES = [
    ("a block that lists what other folders import passes", {}, 0, ["keep to 3 levels"]),
    ("a name nobody imports any more is stale", {
        "engine/run.ts": "import { env } from \"../platform\";\nexport const run = env;\nexport const gone = 1;\n",
        "engine/index.ts": "// The engine.\n\n" + BEGIN + 'export { gone, run } from "./run";\n' + END,
    }, 1, ["engine/index.ts: the generated <faces> block is out of date (stale 'gone'); run check_frontend_layering.py --write"]),
    ("a name imported from the face but not in its block is missing", {
        "engine/late.ts": "export const late = 2;\n",
        "main.tsx": "import { View } from './ui';\nimport { late } from './engine';\nexport const x = [View, late];\n",
    }, 1, ["engine/index.ts: the generated <faces> block is out of date (missing 'late')"]),
    ("a name two files declare must be named in the block", {
        "engine/a.ts": "export const twin = 1;\n",
        "engine/b.ts": "export function twin() {}\n",
        "main.tsx": "import { twin } from './engine';\nexport const x = twin;\n",
    }, 1, ["engine/index.ts: 'twin' is exported by engine/a.ts, engine/b.ts; name the one other folders mean"]),
    ("a name two files declare keeps the file the block names", {
        "engine/a.ts": "export const twin = 1;\n",
        "engine/b.ts": "export function twin() {}\n",
        "main.tsx": "import { twin } from './engine';\nimport { run } from './engine';\nexport const x = [twin, run];\n",
        "engine/index.ts": "// The engine.\n\n" + BEGIN + 'export { twin } from "./b";\nexport { run } from "./run";\n' + END,
    }, 0, []),
    ("names the rest of the face exports need no block", {
        "engine/index.ts": "export * from './run';\n",
    }, 0, []),
]

LONG = [f"somewhatLongName{i:02}" for i in range(8)]


class FacesBlocks(unittest.TestCase):
    def test_check_reports_drift(self):
        for name, changes, status, texts in FACE_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                root = Path(tmp)
                write_tree(root, {**FACED, **changes})
                r = run(root, "--check")
                out = r.stdout + r.stderr
                self.assertEqual(r.returncode, status, out)
                for text in texts:
                    self.assertIn(text, out)

    def test_write_regenerates_the_blocks_and_check_then_passes(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            write_tree(root, {
                **FACED,
                # stale, missing, a type, a passed-on name, a list too long for one line, a face without a block
                "engine/run.ts": "import { env } from \"../platform\";\nexport const run = env;\nexport const gone = 1;\n"
                                 "export interface Plan { é: string }\nexport type { Pack as Bundle } from '../memory';\n"
                                 + "".join(f"export const {n} = 0;\n" for n in LONG),
                "engine/index.ts": "// The engine.\n\n" + BEGIN + 'export { gone, run } from "./run";\n' + END + "// after\n",
                "platform/env.ts": "import { id } from '../ids';\nexport const env = id;\nexport class Clock {}\n",
                "ui/view.tsx": "import { run, type Plan, type Bundle, " + ", ".join(reversed(LONG)) + " } from '../engine';\n"
                               "import { Clock as C } from '../platform';\nexport const View = [run, C];\n",
            })
            r = run(root, "--write")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("wrote the <faces> block of engine/index.ts", r.stdout)
            self.assertEqual((root / "src/engine/index.ts").read_text(encoding="utf-8"),
                             "// The engine.\n\n" + BEGIN + "export {\n"
                             + "".join(f"  {n},\n" for n in ["run", *LONG]) + '} from "./run";\n'
                             + 'export type { Bundle, Plan } from "./run";\n' + END + "// after\n")
            self.assertEqual((root / "src/platform/index.ts").read_text(encoding="utf-8"),
                             "export { env } from './env';\n\n" + BEGIN + 'export { Clock } from "./env";\n' + END)
            r = run(root, "--check")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            r = run(root, "--write")
            self.assertNotIn("wrote", r.stdout)


if __name__ == "__main__":
    unittest.main()
