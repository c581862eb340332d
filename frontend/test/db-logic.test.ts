import assert from "node:assert/strict";
import { test } from "node:test";
import { splitStatements } from "../src/db/statements";
import { normalizeTimestamp, parseTimestamp, PauseGate, prefixSuccessor, quoteIdent } from "../src/db/session";

test("statements split where SQLite ends them: triggers, quotes and comments stay whole", () => {
  const cases: Array<[string, string[]]> = [
    ["CREATE TABLE a (x); INSERT INTO a VALUES (1);", ["CREATE TABLE a (x)", "INSERT INTO a VALUES (1)"]],
    [
      "INSERT INTO a VALUES ('x;y'); SELECT \"q;\" FROM [b;c]",
      ["INSERT INTO a VALUES ('x;y')", 'SELECT "q;" FROM [b;c]'],
    ],
    ["SELECT 1; -- note; here\nSELECT 2 /* a;b */;", ["SELECT 1", "-- note; here\nSELECT 2 /* a;b */"]],
    [
      "CREATE TRIGGER t AFTER INSERT ON a BEGIN UPDATE a SET x = 1; DELETE FROM b; END; SELECT 3",
      ["CREATE TRIGGER t AFTER INSERT ON a BEGIN UPDATE a SET x = 1; DELETE FROM b; END", "SELECT 3"],
    ],
    [
      "CREATE TEMP TRIGGER t2 BEFORE DELETE ON a BEGIN SELECT 'END;'; END;",
      ["CREATE TEMP TRIGGER t2 BEFORE DELETE ON a BEGIN SELECT 'END;'; END"],
    ],
    ["SELECT 'it''s; fine';;  ;", ["SELECT 'it''s; fine'"]],
    ["CREATE TABLE trigger_log (end_at TEXT); SELECT 1", ["CREATE TABLE trigger_log (end_at TEXT)", "SELECT 1"]],
  ];
  for (const [sql, want] of cases) assert.deepEqual(splitStatements(sql), want, sql);
});

test("prefix successor and identifiers", () => {
  assert.equal(prefixSuccessor("abc"), "abd");
  assert.equal(prefixSuccessor("ab\u{10FFFF}"), "ac");
  assert.equal(prefixSuccessor("\u{10FFFF}\u{10FFFF}"), null);
  assert.equal(prefixSuccessor(""), null);
  assert.equal(prefixSuccessor("a\uD7FF"), "a\uE000");
  assert.equal(quoteIdent('we"ird'), '"we""ird"');
});

test("timestamps without a zone read as UTC; zoned ones stay as written", () => {
  const cases: Array<[string, string]> = [
    ["2024-01-02 03:04:05.678", "2024-01-02T03:04:05.678Z"],
    [" 2024-01-02T03:04:05 ", "2024-01-02T03:04:05Z"],
    ["2024-01-02T03:04:05+02:00", "2024-01-02T03:04:05+02:00"],
    ["2024-01-02T03:04:05-0500", "2024-01-02T03:04:05-0500"],
    ["2024-01-02T03:04:05z", "2024-01-02T03:04:05z"],
    ["", ""],
    ["yesterday", "yesterday"],
  ];
  for (const [input, want] of cases) assert.equal(normalizeTimestamp(input), want, input);
  assert.equal(parseTimestamp("2024-01-02 03:04:05.678"), Date.UTC(2024, 0, 2, 3, 4, 5, 678));
  assert.equal(parseTimestamp("nonsense"), 0);
});

test("a pause waits for the statements in flight; statements issued meanwhile start after the resume", async () => {
  const gate = new PauseGate();
  const releases = await Promise.all([gate.acquire(), gate.acquire(), gate.acquire()]);
  let paused = false;
  const pausing = gate.pause().then(() => (paused = true));
  let lateStarted = false;
  const late = gate.acquire().then((r) => {
    lateStarted = true;
    return r;
  });
  releases[0]();
  releases[0](); // a second release of one slot counts nothing
  releases[1]();
  await Promise.resolve();
  assert.equal(paused, false);
  releases[2]();
  await pausing;
  assert.equal(lateStarted, false);
  await gate.pause(); // nested pause: no wait
  gate.resume();
  await Promise.resolve();
  assert.equal(lateStarted, false);
  gate.resume();
  (await late)();
  assert.equal(lateStarted, true);
  assert.equal(gate.activeCount, 0);
  gate.resume();
  assert.equal(gate.pauseCount, 0);
});
