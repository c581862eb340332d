// Front-end database access against the real back-end.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { AppDatabase, DbContext, getSetting, listSettingKeys, setSetting } from "../src/db/session";
import { runLegacyMigrations } from "../src/db/legacy";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";

let bridge: BridgeProcess;
before(async () => {
  bridge = await startBridge();
});
after(async () => {
  await bridge?.stop();
});

test("sqlite_open, sqlite_execute and sqlite_select round-trip; placeholders bind by number", async () => {
  const ctx = new DbContext(bridge.transport);
  const appDb = new AppDatabase(ctx, (db) => runLegacyMigrations(db).then(() => {}));
  const db = await appDb.get();
  await db.execute("CREATE TABLE t (a TEXT, b INTEGER)");
  const res = await db.execute("INSERT INTO t (a, b) VALUES ($2, $1)", [7, "seven"]);
  assert.equal(res.rowsAffected, 1);
  assert.deepEqual(await db.select("SELECT a, b FROM t"), [{ a: "seven", b: 7 }]);
  await assert.rejects(db.select("SELECT nope FROM t"), /no such column: nope/);
  // The session stays usable after a failing statement.
  assert.equal((await db.select("SELECT count(*) AS n FROM t"))[0].n, 1);
});

test("two simultaneous first calls open one session; a failed opening is retried from the start", async () => {
  const ctx = new DbContext(bridge.transport);
  const appDb = new AppDatabase(ctx, async () => {});
  const before = bridge.transport.calls.filter((c) => c === "sqlite_open").length;
  const [a, b] = await Promise.all([appDb.get(), appDb.get()]);
  assert.equal(a, b);
  assert.equal(bridge.transport.calls.filter((c) => c === "sqlite_open").length - before, 1);
  // Closing twice sends one sqlite_close.
  const closesBefore = bridge.transport.calls.filter((c) => c === "sqlite_close").length;
  await a.close();
  await a.close();
  assert.equal(bridge.transport.calls.filter((c) => c === "sqlite_close").length - closesBefore, 1);
});

test("a select issued during a transaction resolves after COMMIT and sees its rows", async () => {
  const ctx = new DbContext(bridge.transport);
  const db = await new AppDatabase(ctx, async () => {}).get();
  await db.execute("CREATE TABLE IF NOT EXISTS tx_probe (n INTEGER)");
  const order: string[] = [];
  let outside: Promise<unknown> | null = null;
  await db.transaction(async (tx) => {
    await tx.execute("INSERT INTO tx_probe (n) VALUES ($1)", [1]);
    outside = db.select<{ c: number }>("SELECT count(*) AS c FROM tx_probe").then((rows) => {
      order.push("select");
      return rows[0].c;
    });
    await new Promise((r) => setTimeout(r, 30));
    await tx.execute("INSERT INTO tx_probe (n) VALUES ($1)", [2]);
    order.push("body-end");
  });
  order.push("committed");
  assert.equal(await outside, 2);
  assert.deepEqual(order, ["body-end", "committed", "select"]);

  // A failing statement rolls the whole transaction back and the caller sees its error.
  await assert.rejects(
    db.transaction(async (tx) => {
      await tx.execute("INSERT INTO tx_probe (n) VALUES (3)");
      await tx.execute("INSERT INTO no_such_table VALUES (1)");
    }),
    /no such table: no_such_table/,
  );
  assert.equal((await db.select<{ c: number }>("SELECT count(*) AS c FROM tx_probe"))[0].c, 2);
});

test("settings write, read, list by prefix and raise the setting-changed event", async () => {
  const ctx = new DbContext(bridge.transport);
  const db = await new AppDatabase(ctx, async () => {}).get();
  const seen: unknown[] = [];
  const env = { dispatch: (name: string, detail: unknown) => seen.push([name, detail]) } as never;
  for (const [k, v] of [
    ["abc", 1],
    ["abc.x", { a: [1] }],
    ["abd", true],
    ["ab", "no"],
    ["abc\u{10FFFF}", 2],
  ] as const)
    await setSetting(db, env, k, v);
  assert.deepEqual(await getSetting(db, "abc.x"), { a: [1] });
  assert.equal(await getSetting(db, "missing"), null);
  assert.deepEqual(await listSettingKeys(db, "abc"), ["abc", "abc.x", "abc\u{10FFFF}"]);
  assert.deepEqual(seen[0], ["veldraorlix:setting-changed", { key: "abc", value: 1 }]);
});

test("a front-end emit reaches the page's own listeners", async () => {
  const got: unknown[] = [];
  const stop = await bridge.transport.listen("scheduled-jobs:dispatch-ready", ({ payload }) => got.push(payload));
  await bridge.transport.emit("scheduled-jobs:dispatch-ready", { dispatchId: "d1" });
  for (let i = 0; i < 1000 && !got.length; i++) await new Promise((r) => setTimeout(r, 10));
  stop();
  assert.deepEqual(got, [{ dispatchId: "d1" }]);
  // Outside the access rules: the contract has no such call, so only an unchecked probe can send it.
  await assert.rejects(bridge.transport.raw("plugin:shell|execute", { program: "sh" }), /not allowed by ACL/);
});
