// Brings a database of the releases that predate the back-end's migrations up to the back-end's
// baseline (version 68): idempotent repairs by recorded version, then each missing step in its own
// transaction that records the version.
import { quoteIdent, type SqlRunner, type SqlSession } from "./session";
import { splitStatements } from "./statements";

export interface LegacyStep {
  version: number;
  foreignKeysOff: boolean;
  // Plain SQL, split into statements as SQLite would see them, or a step of its own.
  sql?: string;
  run?: (tx: SqlRunner) => Promise<void>;
}

// The versions of the built-in list: 1 to 68 without 27 and 51.
export const LEGACY_VERSIONS: number[] = Array.from({ length: 68 }, (_, i) => i + 1).filter((v) => v !== 27 && v !== 51);

async function tableExists(db: SqlRunner, name: string): Promise<boolean> {
  const rows = await db.select("SELECT 1 AS present FROM sqlite_schema WHERE type = 'table' AND name = $1", [name]);
  return rows.length > 0;
}

async function columnNames(db: SqlRunner, table: string): Promise<Set<string>> {
  const rows = await db.select<{ name: string }>(`SELECT name FROM pragma_table_info($1)`, [table]);
  return new Set(rows.map((r) => r.name));
}

// ADD COLUMN that counts as done when the column is already there.
export async function addColumn(db: SqlRunner, table: string, column: string, definition: string): Promise<void> {
  if (!(await tableExists(db, table))) return;
  try {
    await db.execute(`ALTER TABLE ${quoteIdent(table)} ADD COLUMN ${quoteIdent(column)} ${definition}`);
  } catch (err) {
    if (!String(err).includes(`duplicate column name: ${column}`)) throw err;
  }
}

async function repair38(db: SqlRunner) {
  await addColumn(db, "playbooks", "provider_id", "TEXT");
  await addColumn(db, "playbooks", "model", "TEXT");
  await addColumn(db, "outbound_channel_messages", "content", "TEXT");
}
async function repair42(db: SqlRunner) {
  await addColumn(db, "outbound_channel_messages", "kind", "TEXT NOT NULL DEFAULT 'message'");
  await addColumn(db, "outbound_channel_messages", "payload_json", "TEXT");
}
async function repair44(db: SqlRunner) {
  await addColumn(db, "outbound_channel_messages", "context_conversation_id", "TEXT");
}

// Timestamps written as "YYYY-MM-DD HH:MM:SS..." become the UTC form the rest of the app writes.
// Every column named like a timestamp (`*_at`) of every table is normalised.
async function normalizeLegacyTimestamps(db: SqlRunner) {
  const tables = await db.select<{ name: string }>(
    "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name",
  );
  for (const { name } of tables) {
    for (const column of await columnNames(db, name)) {
      if (!column.endsWith("_at")) continue;
      const c = quoteIdent(column);
      await db.execute(
        `UPDATE ${quoteIdent(name)} SET ${c} = strftime('%Y-%m-%dT%H:%M:%fZ', ${c}) ` +
          `WHERE typeof(${c}) = 'text' AND ${c} GLOB '????-??-?? ??:??:??*' AND strftime('%Y-%m-%dT%H:%M:%fZ', ${c}) IS NOT NULL`,
      );
    }
  }
  if (await tableExists(db, "sync_change_queue")) {
    const cols = await columnNames(db, "sync_change_queue");
    if (cols.has("row_json") && cols.has("op"))
      await db.execute("UPDATE sync_change_queue SET row_json = NULL WHERE op = 'upsert'");
  }
}

// The steps of this build. Versions missing here are refused before anything is changed.
export const BUILTIN_STEPS: LegacyStep[] = [
  {
    version: 13,
    foreignKeysOff: false,
    run: async (tx) => {
      if ((await tableExists(tx, "orlix_bots")) && !(await tableExists(tx, "bots")))
        await tx.execute("ALTER TABLE orlix_bots RENAME TO bots");
    },
  },
  { version: 38, foreignKeysOff: true, run: repair38 },
  { version: 42, foreignKeysOff: false, run: repair42 },
  {
    version: 43,
    foreignKeysOff: true,
    run: (tx) => addColumn(tx, "outbound_channel_messages", "delivery_attempt_id", "TEXT"),
  },
  { version: 44, foreignKeysOff: false, run: repair44 },
  { version: 66, foreignKeysOff: false, run: normalizeLegacyTimestamps },
];

export interface LegacyOptions {
  steps?: LegacyStep[];
  now?: () => string;
}

async function recordedVersion(db: SqlRunner): Promise<number> {
  await db.execute(
    "CREATE TABLE IF NOT EXISTS _migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')))",
  );
  const rows = await db.select<{ v: number | null }>("SELECT MAX(version) AS v FROM _migrations");
  return Number(rows[0]?.v ?? 0);
}

// Version 53 turns foreign keys off between its second and third statement.
function statementsOf(step: LegacyStep): string[] {
  const all = splitStatements(step.sql ?? "");
  if (step.version !== 53) return all;
  return [...all.slice(0, 2), "PRAGMA foreign_keys=OFF", ...all.slice(2), "PRAGMA foreign_keys=ON"];
}

export async function runLegacyMigrations(db: SqlSession, options: LegacyOptions = {}): Promise<number[]> {
  const steps = new Map((options.steps ?? BUILTIN_STEPS).map((s) => [s.version, s]));
  const now = options.now ?? (() => new Date().toISOString());
  const recorded = await recordedVersion(db);
  const pending = LEGACY_VERSIONS.filter((v) => v > recorded);
  const missing = pending.filter((v) => !steps.has(v));
  if (missing.length > 0)
    throw new Error(
      `This database was made by an early release (version ${recorded}); upgrading it needs step ${missing[0]}, which this build does not carry. Nothing was changed.`,
    );

  if (recorded >= 38) await repair38(db);
  if (recorded >= 42) await repair42(db);
  if (recorded >= 43) await addColumn(db, "outbound_channel_messages", "delivery_attempt_id", "TEXT");
  if (recorded >= 44) await repair44(db);
  if (recorded >= 67) await db.execute("DROP TABLE IF EXISTS task_folder_grants");

  const applied: number[] = [];
  for (const version of pending) {
    const step = steps.get(version) as LegacyStep;
    if (step.foreignKeysOff) await db.execute("PRAGMA foreign_keys=OFF");
    try {
      await db.transaction(async (tx) => {
        if (step.run) await step.run(tx);
        else for (const statement of statementsOf(step)) await tx.execute(statement);
        await tx.execute("INSERT INTO _migrations (version, applied_at) VALUES ($1, $2)", [version, now()]);
      });
    } finally {
      if (step.foreignKeysOff) await db.execute("PRAGMA foreign_keys=ON");
    }
    applied.push(version);
  }
  return applied;
}
