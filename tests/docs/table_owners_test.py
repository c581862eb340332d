#!/usr/bin/env python3
"""The table-owner checker on small trees: a page write to a back-end table, a shared table with no owner."""

import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
CHECKER = ROOT / "scripts" / "check_table_owners.py"
OWNERS = """# Map

### Table owners

| table | owner | the other half |
|---|---|---|
| `outbox_rows` | back-end | asks by command |
| `notes` | page | repairs |

## Next
| `stray` | back-end | not in the section |
"""


class TableOwnersTest(unittest.TestCase):
    def setUp(self):
        self.repo = Path(tempfile.mkdtemp(prefix="vf-owners-"))
        self.addCleanup(shutil.rmtree, self.repo)
        self.write("docs/architecture.md", OWNERS)
        self.write("src/outbox/queue.cpp", 'auto s = "INSERT OR IGNORE INTO outbox_rows (id) VALUES (?1)";\n'
                                           'auto t = "UPDATE notes SET body = ?1";\n'
                                           'auto u = "DELETE FROM stray WHERE id = ?1";\n')

    def write(self, rel, text):
        path = self.repo / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")

    def run_checker(self):
        result = subprocess.run([sys.executable, str(CHECKER), str(self.repo)], capture_output=True, text=True,
                                timeout=60)
        return result.returncode, result.stdout + result.stderr

    def test_page_writes_to_page_tables_pass(self):
        self.write("frontend/src/notes/store.ts", "await db.execute(`UPDATE notes SET body = $1`, [b]);\n"
                                                  "// the update of outbox_rows is the back-end's\n"
                                                  "await db.select(\"SELECT * FROM outbox_rows\");\n")
        self.assertEqual(self.run_checker(), (0, ""))

    def test_refusals(self):
        cases = [
            ("frontend/src/agents/outbox.ts", "db.execute(`INSERT OR IGNORE INTO outbox_rows (id)\n VALUES ($1)`)",
             "frontend/src/agents/outbox.ts:1: the page writes `outbox_rows`, which the back-end owns"),
            ("frontend/src/tasks/x.tsx", "\n\ndb.execute(\"DELETE FROM outbox_rows WHERE id = $1\")",
             "frontend/src/tasks/x.tsx:3: the page writes `outbox_rows`, which the back-end owns"),
            ("frontend/src/ui/y.ts", "db.execute('UPDATE \"outbox_rows\" SET status = 1')",
             "the page writes `outbox_rows`"),
            # A row outside the section gives no owner: both halves write `stray`.
            ("frontend/src/z.ts", "db.execute(\"DELETE FROM stray\")",
             "`stray` is written by both halves (frontend/src/z.ts:1, src/outbox/queue.cpp:3) and has no owner"),
        ]
        for rel, text, want in cases:
            with self.subTest(rel=rel):
                self.write(rel, text)
                code, out = self.run_checker()
                self.assertEqual(code, 1, out)
                self.assertIn(want, out)
                (self.repo / rel).unlink()

    def test_legacy_steps_of_the_page_are_not_counted(self):
        self.write("frontend/src/db/legacy-sql.ts", "INSERT INTO outbox_rows SELECT * FROM old_rows;\n")
        self.assertEqual(self.run_checker(), (0, ""))

    def test_an_unknown_owner_is_a_read_error(self):
        self.write("docs/architecture.md", OWNERS.replace("| page |", "| nobody |"))
        code, out = self.run_checker()
        self.assertEqual(code, 2)
        self.assertIn("the owner of `notes` is 'nobody'", out)


if __name__ == "__main__":
    unittest.main()
