// Where the rows of a windowed list lie: measured heights kept by key, estimates scaled by how the
// measured rows compared with theirs, and which rows a viewport reaches.
import assert from "node:assert/strict";
import { test } from "node:test";
import { WindowLayout } from "../src/ui/windowing";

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
  assert.equal(l.measure("r1", 20), true);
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
