// The legacy migration runner on real SQLite files through the back-end's sessions.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { BUILTIN_STEPS, LEGACY_VERSIONS, runLegacyMigrations, type LegacyStep } from "../src/db/legacy";
import { DbContext, openDatabase, type SqlSession } from "../src/db/session";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";

let bridge: BridgeProcess;
before(async () => {
  bridge = await startBridge();
});
after(async () => {
  await bridge?.stop();
});

async function legacyDb(name: string, recorded: number): Promise<SqlSession> {
  const db = await openDatabase(new DbContext(bridge.transport), `sqlite:${name}.db`);
  await db.execute("CREATE TABLE _migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)");
  for (const v of LEGACY_VERSIONS.filter((v) => v <= recorded))
    await db.execute("INSERT INTO _migrations (version, applied_at) VALUES ($1, '2024-01-01 10:00:00')", [v]);
  await db.execute("CREATE TABLE playbooks (id TEXT PRIMARY KEY, created_at TEXT)");
  await db.execute("CREATE TABLE outbound_channel_messages (id TEXT PRIMARY KEY)");
  await db.execute("INSERT INTO playbooks (id, created_at) VALUES ('p1', '2024-01-02 03:04:05.678')");
  return db;
}

const recorded = async (db: SqlSession) =>
  (await db.select<{ version: number }>("SELECT version FROM _migrations ORDER BY version")).map((r) => r.version);
const columns = async (db: SqlSession, table: string) =>
  (await db.select<{ name: string }>("SELECT name FROM pragma_table_info($1)", [table])).map((r) => r.name);

// Plain steps for every version above 40 except the ones with their own step.
function plainSteps(from: number, special: LegacyStep[]): LegacyStep[] {
  const own = new Set(special.map((s) => s.version));
  const plain = LEGACY_VERSIONS.filter((v) => v > from && !own.has(v)).map<LegacyStep>((v) => ({
    version: v,
    foreignKeysOff: v === 53,
    sql: `CREATE TABLE step_${v} (id INTEGER PRIMARY KEY, note TEXT);
          CREATE TRIGGER step_${v}_note AFTER INSERT ON step_${v} BEGIN UPDATE step_${v} SET note = 'a;b' WHERE id = new.id; END;
          INSERT INTO step_${v} (id) VALUES (1);`,
  }));
  return [...special, ...plain];
}

test("a history that stops at 40 gets the repairs, then every later step in order, each recorded", async () => {
  const db = await legacyDb("legacy-40", 40);
  const fkSeen: number[] = [];
  const special = BUILTIN_STEPS.filter((s) => s.version > 40);
  const probe: LegacyStep = {
    version: 68,
    foreignKeysOff: true,
    run: async (tx) => {
      fkSeen.push(Number((await tx.select<{ foreign_keys: number }>("PRAGMA foreign_keys"))[0].foreign_keys));
    },
  };
  const steps = plainSteps(40, [...special, probe]);
  const applied = await runLegacyMigrations(db, { steps, now: () => "2025-01-01T00:00:00.000Z" });
  assert.deepEqual(applied, LEGACY_VERSIONS.filter((v) => v > 40));
  assert.deepEqual(await recorded(db), LEGACY_VERSIONS);
  // Repairs of 38 and the added columns of 42-44.
  for (const c of ["provider_id", "model"]) assert.ok((await columns(db, "playbooks")).includes(c), c);
  for (const c of ["content", "kind", "payload_json", "delivery_attempt_id", "context_conversation_id"])
    assert.ok((await columns(db, "outbound_channel_messages")).includes(c), c);
  // Trigger bodies with semicolons stayed whole.
  assert.deepEqual(await db.select("SELECT note FROM step_53"), [{ note: "a;b" }]);
  // Version 66 normalised the old timestamps.
  assert.deepEqual(await db.select("SELECT created_at FROM playbooks"), [{ created_at: "2024-01-02T03:04:05.678Z" }]);
  assert.deepEqual(fkSeen, [0]);
  assert.deepEqual(await db.select("PRAGMA foreign_keys"), [{ foreign_keys: 1 }]);
  // A second run finds nothing to do.
  assert.deepEqual(await runLegacyMigrations(db, { steps }), []);
});

test("a failing step leaves its version unrecorded and the earlier ones in place", async () => {
  const db = await legacyDb("legacy-60", 60);
  const steps = plainSteps(60, [{ version: 62, foreignKeysOff: true, sql: "CREATE TABLE half (x); INSERT INTO nowhere VALUES (1);" }]);
  await assert.rejects(runLegacyMigrations(db, { steps }), /no such table: nowhere/);
  assert.deepEqual((await recorded(db)).filter((v) => v > 60), [61]);
  assert.deepEqual(await db.select("SELECT name FROM sqlite_schema WHERE name = 'half'"), []);
  assert.deepEqual(await db.select("PRAGMA foreign_keys"), [{ foreign_keys: 1 }]);
});

test("a step this build lacks is refused before anything changes", async () => {
  const db = await legacyDb("legacy-10", 10);
  await assert.rejects(runLegacyMigrations(db), /needs step 11, which this build does not carry\. Nothing was changed\./);
  assert.deepEqual((await recorded(db)).at(-1), 10);
  assert.ok(!(await columns(db, "playbooks")).includes("provider_id"));
});
