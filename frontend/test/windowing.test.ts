// Where the rows of a windowed list lie: measured heights kept by key, estimates scaled by how the
// measured rows compared with theirs, and which rows a viewport reaches.
import assert from "node:assert/strict";
import { test } from "node:test";
import { RowBlocks, WindowLayout } from "../src/ui/windowing";

const keys = (n: number, p = "r") => Array.from({ length: n }, (_, i) => `${p}${i}`);

test("rows a viewport reaches, with estimates scaled by the measured rows", () => {
  const l = new WindowLayout();
  l.setRows(keys(100), Array(100).fill(10));
  assert.equal(l.total(), 1000);
  assert.deepEqual(l.range(0, 50, 0), { first: 0, last: 5 });
  assert.deepEqual(l.range(500, 50, 20), { first: 48, last: 57 });
  assert.deepEqual(l.range(5000, 50, 0), { first: 99, last: 99 }, "past the end: the last row");
  assert.deepEqual(l.range(-100, 50, 0), { first: 0, last: 0 });
  // Two rows measured at twice their estimate: the others are taken as twice theirs too.
  assert.equal(l.measure("r0", 20), true);
  assert.equal(l.measure("r1", 20), false, "at the height the layout already gave it: no change");
  assert.equal(l.measure("r1", 20.2), false, "a change under half a pixel is no change");
  assert.equal(l.total(), 2000);
  assert.equal(l.start(3), 60);
  assert.equal(l.indexAt(59), 2);
});

test("a measured row keeps its height by key when rows are added, removed or reordered", () => {
  const l = new WindowLayout();
  l.setRows(["a", "b", "c"], [10, 10, 10]);
  l.measure("b", 30);
  l.setRows(["new", "c", "b"], [10, 10, 10]);
  assert.equal(l.isMeasured("b"), true);
  assert.equal(l.size(2), 30);
  assert.equal(l.indexOf("b"), 2);
  assert.equal(l.start(2), 60, "the unmeasured rows scaled by b's 3×");
  // Heights of rows gone from the list are forgotten only beyond the limit.
  l.setRows(["x"], [10]);
  l.prune(5);
  assert.equal(l.isMeasured("b"), true);
  l.prune(0);
  assert.equal(l.isMeasured("b"), false);
  assert.equal(l.indexAt(0), 0);
  l.setRows([], []);
  assert.equal(l.range(0, 100, 0), null);
  assert.equal(l.indexAt(0), -1);
});

test("estimates follow the measured rows within bounds, and each measured row counts once", () => {
  // Four rows estimated at 10, 20, 10, 20 (in order), then measured; the total and where row 3 starts.
  const cases: { name: string; measure: [string, number][]; rows?: string[]; total: number; start3: number }[] = [
    { name: "none measured: the estimates", measure: [], total: 60, start3: 40 },
    { name: "one measured at 3×: the rest at 3× theirs", measure: [["r0", 30]], total: 180, start3: 120 },
    {
      name: "measured at 10×: the others at most 4×",
      measure: [["r0", 100]],
      total: 100 + 4 * 50,
      start3: 100 + 4 * 30,
    },
    {
      name: "measured at a tenth: the others at least a quarter",
      measure: [["r1", 2]],
      total: 2 + 0.25 * 40,
      start3: 2 + 0.25 * 20,
    },
    {
      name: "measured again: the later height alone",
      measure: [
        ["r0", 30],
        ["r0", 10],
      ],
      total: 60,
      start3: 40,
    },
    {
      name: "two measured at 2×, a third for a row not listed",
      measure: [
        ["r0", 20],
        ["r3", 40],
        ["x", 500],
      ],
      total: 120,
      start3: 80,
    },
    // A row measured and then gone no longer scales the others; one measured before it was listed does.
    { name: "a measured row gone", measure: [["r0", 50]], rows: ["r1", "r2", "r3"], total: 50, start3: 50 },
    {
      name: "a row listed after it was measured",
      measure: [["r9", 80]],
      rows: ["r9", "r1", "r2", "r3"],
      total: 80 + 4 * 50,
      start3: 80 + 4 * 30,
    },
  ];
  const est = (k: string) => (Number(k.slice(1)) % 2 ? 20 : 10);
  for (const c of cases) {
    const l = new WindowLayout();
    l.setRows(keys(4), keys(4).map(est));
    for (const [k, h] of c.measure) l.measure(k, h);
    if (c.rows) l.setRows(c.rows, c.rows.map(est));
    assert.equal(l.total(), c.total, `${c.name}: total`);
    assert.equal(l.start(3), c.start3, `${c.name}: start of row 3`);
    // Where a row starts it is the row at that offset; the offset before is the row above.
    const n = l.count;
    for (let i = 1; i < n; i++) {
      assert.equal(l.indexAt(l.start(i)), i, `${c.name}: row ${i} at its start`);
      assert.equal(l.indexAt(l.start(i) - 0.01), i - 1, `${c.name}: row ${i - 1} just above`);
    }
    assert.deepEqual(
      l.range(l.total() / 2, 1, 1e6),
      { first: 0, last: n - 1 },
      `${c.name}: overscan clamped to the rows`,
    );
  }
});

test("rows grouped in blocks stay in their blocks as rows are added, moved and taken out", () => {
  const b = new RowBlocks(4);
  // Each row's block, as the groups of rows that share one.
  const groups = (rows: string[]) => {
    b.group(rows);
    return b.starts.map((s, j) => rows.slice(s, b.starts[j + 1] ?? rows.length).join(" "));
  };
  const blockOf = (rows: string[], key: string) => b.keys[b.blockAt(rows.indexOf(key))];
  let rows = keys(10);
  assert.deepEqual(groups(rows), ["r0 r1 r2 r3", "r4 r5 r6 r7", "r8 r9"]);
  const first = blockOf(rows, "r0");
  const cases: { name: string; rows: (r: string[]) => string[]; want: string[] }[] = [
    {
      name: "added at the end: into the last block while it has room",
      rows: (r) => [...r, "a", "b", "c"],
      want: ["r0 r1 r2 r3", "r4 r5 r6 r7", "r8 r9 a b", "c"],
    },
    {
      name: "added at the start of a full block: a block of its own",
      rows: (r) => ["n0", ...r],
      want: ["n0", "r0 r1 r2 r3", "r4 r5 r6 r7", "r8 r9 a b", "c"],
    },
    {
      name: "added at the start again: into that block",
      rows: (r) => ["n1", ...r],
      want: ["n1 n0", "r0 r1 r2 r3", "r4 r5 r6 r7", "r8 r9 a b", "c"],
    },
    {
      name: "added in the middle: into the block before it while it has room",
      rows: (r) => ["n1", "n0", "m", ...r.slice(2)],
      want: ["n1 n0 m", "r0 r1 r2 r3", "r4 r5 r6 r7", "r8 r9 a b", "c"],
    },
    {
      name: "moved to the start: out of its block, into the first",
      rows: (r) => ["r5", ...r.filter((k) => k !== "r5")],
      want: ["r5 n1 n0 m", "r0 r1 r2 r3", "r4 r6 r7", "r8 r9 a b", "c"],
    },
    {
      name: "taken out: the blocks shrink",
      rows: (r) => r.filter((k) => !["r1", "r2", "r3", "r0"].includes(k)),
      want: ["r5 n1 n0 m", "r4 r6 r7", "r8 r9 a b", "c"],
    },
    {
      name: "moved into a block: the longer part keeps the block, the rest is placed again",
      rows: () => ["r5", "n1", "n0", "m", "r4", "r8", "r6", "r7", "r9", "a", "b", "c"],
      want: ["r5 n1 n0 m", "r4 r8", "r6 r7", "r9 a b", "c"],
    },
  ];
  for (const c of cases) {
    const before = new Map(rows.map((k) => [k, blockOf(rows, k)]));
    rows = c.rows(rows);
    assert.deepEqual(groups(rows), c.want, c.name);
    // Rows that kept their neighbours kept their block.
    for (const k of ["r6", "r9", "a", "c"])
      if (before.has(k)) assert.equal(blockOf(rows, k), before.get(k), `${c.name}: ${k}`);
  }
  assert.notEqual(blockOf(rows, "r5"), first, "a moved row left its block");
});
