// Brings a database of the releases that predate the back-end's migrations up to the back-end's
// baseline (version 68): idempotent repairs by recorded version, then each missing step in its own
// transaction that records the version.
import * as sql from "./legacy-sql";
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
export const LEGACY_VERSIONS: number[] = Array.from({ length: 68 }, (_, i) => i + 1).filter(
  (v) => v !== 27 && v !== 51,
);
export const LEGACY_BASELINE = 68;

async function tableExists(db: SqlRunner, name: string): Promise<boolean> {
  const rows = await db.select("SELECT 1 AS present FROM sqlite_schema WHERE type = 'table' AND name = $1", [name]);
  return rows.length > 0;
}

async function columnNames(db: SqlRunner, table: string): Promise<string[]> {
  const rows = await db.select<{ name: string }>(`SELECT name FROM pragma_table_info($1)`, [table]);
  return rows.map((r) => r.name);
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

// Copies the rows of `from` into `to` through the columns the two have in common.
async function copyRows(db: SqlRunner, from: string, to: string, orIgnore = false): Promise<void> {
  const target = new Set(await columnNames(db, to));
  const list = (await columnNames(db, from))
    .filter((c) => target.has(c))
    .map(quoteIdent)
    .join(", ");
  await db.execute(
    `INSERT ${orIgnore ? "OR IGNORE " : ""}INTO ${quoteIdent(to)} (${list}) SELECT ${list} FROM ${quoteIdent(from)}`,
  );
}

interface RebuiltTable {
  name: string;
  create: string;
  indexes: string[];
  orIgnore?: boolean;
}

// A rebuild through `_old` copies: the indexes go; each table moves to its `_old` copy; the new
// tables and indexes are made, the rows copied back and the copies dropped. A table whose `_old`
// copy is already there (left by a half-done earlier run, or by anything else) loses neither: the
// table moves aside under a second name, and the new table takes its rows first, then the copy's
// where they do not collide. Only for tables no other table refers to but each other: a rename
// rewrites the references that point at the renamed table.
async function rebuildThroughOldCopies(db: SqlRunner, indexes: string[], tables: RebuiltTable[]): Promise<void> {
  for (const index of indexes) await db.execute(`DROP INDEX IF EXISTS ${quoteIdent(index)}`);
  const aside = (t: RebuiltTable) => `${t.name}_live`;
  for (const t of tables) {
    if (!(await tableExists(db, t.name))) continue;
    const old = (await tableExists(db, `${t.name}_old`)) ? aside(t) : `${t.name}_old`;
    await db.execute(`DROP TABLE IF EXISTS ${quoteIdent(aside(t))}`);
    await db.execute(`ALTER TABLE ${quoteIdent(t.name)} RENAME TO ${quoteIdent(old)}`);
  }
  for (const t of tables) {
    await db.execute(t.create);
    for (const index of t.indexes) await db.execute(index);
  }
  for (const t of tables) {
    const live = await tableExists(db, aside(t));
    if (live) await copyRows(db, aside(t), t.name, t.orIgnore);
    if (await tableExists(db, `${t.name}_old`)) await copyRows(db, `${t.name}_old`, t.name, t.orIgnore || live);
  }
  for (const t of tables)
    for (const copy of [aside(t), `${t.name}_old`]) await db.execute(`DROP TABLE IF EXISTS ${quoteIdent(copy)}`);
}

// A rebuild under a temporary name: the new table is filled, the old one dropped and the new one
// renamed into place, so the references other tables hold keep pointing at the name.
async function rebuildInPlace(db: SqlRunner, name: string, create: (name: string) => string): Promise<void> {
  const temp = `${name}_rebuilt`;
  await db.execute(`DROP TABLE IF EXISTS ${quoteIdent(temp)}`);
  await db.execute(create(temp));
  if (await tableExists(db, name)) {
    await copyRows(db, name, temp);
    await db.execute(`DROP TABLE ${quoteIdent(name)}`);
  }
  await db.execute(`ALTER TABLE ${quoteIdent(temp)} RENAME TO ${quoteIdent(name)}`);
}

// ---- repairs by recorded version (also the steps of 38, 42 to 44) ----

async function repair20(db: SqlRunner, recorded: number) {
  if (!(await tableExists(db, "conversations"))) return;
  await db.execute(sql.SESSIONS_TABLE);
  await db.execute(sql.SESSIONS_BOT_STATUS_INDEX);
  await addColumn(db, "conversations", "session_id", sql.CONVERSATIONS_SESSION_COLUMN);
  await db.execute(sql.CONVERSATIONS_SESSION_INDEX);
  if (recorded >= 21) await db.execute(sql.SESSIONS_ONE_ACTIVE_SCOPE_INDEX);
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
async function repair43(db: SqlRunner) {
  const attempts = await db.select<{ sql: string }>(
    "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = 'scheduled_job_delivery_attempts'",
  );
  if (attempts.length > 0 && !attempts[0].sql.includes("'queued'")) {
    await rebuildThroughOldCopies(
      db,
      ["idx_scheduled_job_delivery_attempts_dispatch", "idx_scheduled_job_delivery_attempts_destination"],
      [{ name: "scheduled_job_delivery_attempts", create: sql.ATTEMPTS_V43, indexes: sql.ATTEMPTS_INDEXES }],
    );
  }
  await addColumn(db, "outbound_channel_messages", "delivery_attempt_id", "TEXT");
}
async function repair44(db: SqlRunner) {
  await addColumn(db, "outbound_channel_messages", "context_conversation_id", "TEXT");
}

// ---- steps of their own ----

async function renameOrlixBots(tx: SqlRunner) {
  if ((await tableExists(tx, "orlix_bots")) && !(await tableExists(tx, "bots")))
    await tx.execute("ALTER TABLE orlix_bots RENAME TO bots");
}

// Deliveries to channels and MCP tools, and skipped deliveries.
async function rebuildDeliveries(tx: SqlRunner) {
  await rebuildThroughOldCopies(
    tx,
    [
      "idx_scheduled_job_destinations_job",
      "idx_scheduled_job_delivery_attempts_dispatch",
      "idx_scheduled_job_delivery_attempts_destination",
    ],
    [
      { name: "scheduled_job_destinations", create: sql.DESTINATIONS_V33, indexes: [sql.DESTINATIONS_JOB_INDEX] },
      { name: "scheduled_job_delivery_attempts", create: sql.ATTEMPTS_V33, indexes: sql.ATTEMPTS_INDEXES },
    ],
  );
}

// Channel targets become channel presets, which agent bindings name.
async function channelPresets(tx: SqlRunner) {
  await tx.execute(sql.CHANNEL_PRESETS_TABLE);
  for (const index of sql.CHANNEL_PRESETS_INDEXES) await tx.execute(index);
  await tx.execute(sql.CHANNEL_PRESET_SENDER_GROUPS_TABLE);
  if (await tableExists(tx, "channel_targets")) {
    await tx.execute(
      "INSERT OR IGNORE INTO channel_presets (id, name, channel_id, platform, address, trigger_word, created_at, updated_at) " +
        "SELECT id, name, source_channel_id, platform, address, trigger_word, created_at, updated_at FROM channel_targets WHERE source_channel_id IS NOT NULL",
    );
    if (await tableExists(tx, "channel_target_sender_groups")) {
      await tx.execute(
        "INSERT OR IGNORE INTO channel_preset_sender_groups (preset_id, sender_group_id, created_at) " +
          "SELECT target_id, sender_group_id, created_at FROM channel_target_sender_groups " +
          "WHERE target_id IN (SELECT id FROM channel_targets WHERE source_channel_id IS NOT NULL)",
      );
      await tx.execute("DROP TABLE channel_target_sender_groups");
    }
    await tx.execute("DROP TABLE channel_targets");
  }
  if ((await tableExists(tx, "bot_bindings")) && !(await columnNames(tx, "bot_bindings")).includes("channel_preset_id"))
    await tx.execute(
      "ALTER TABLE bot_bindings ADD COLUMN channel_preset_id TEXT REFERENCES channel_presets(id) ON DELETE SET NULL",
    );
}

// MLX providers, and one hand-added row per provider and model (a repeated one is dropped).
async function rebuildProviders(tx: SqlRunner) {
  await rebuildThroughOldCopies(
    tx,
    [],
    [
      { name: "providers", create: sql.PROVIDERS_V37, indexes: [] },
      { name: "provider_custom_models", create: sql.PROVIDER_CUSTOM_MODELS_V37, indexes: [], orIgnore: true },
    ],
  );
}

// Every timestamp column of the schema: the columns named `*_at` and `scheduled_for`.
const isTimestampColumn = (name: string) => name.endsWith("_at") || name === "scheduled_for";

// Timestamps written as "YYYY-MM-DD HH:MM:SS..." become the UTC form the rest of the app writes,
// and queued sync upserts drop their row copies (they are read from the table again).
async function normalizeLegacyTimestamps(tx: SqlRunner) {
  const tables = await tx.select<{ name: string }>(
    "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name",
  );
  for (const { name } of tables) {
    for (const column of await columnNames(tx, name)) {
      if (!isTimestampColumn(column)) continue;
      const c = quoteIdent(column);
      await tx.execute(
        `UPDATE ${quoteIdent(name)} SET ${c} = strftime('%Y-%m-%dT%H:%M:%fZ', ${c}) ` +
          `WHERE typeof(${c}) = 'text' AND ${c} GLOB '????-??-?? ??:??:??*' AND strftime('%Y-%m-%dT%H:%M:%fZ', ${c}) IS NOT NULL`,
      );
    }
  }
  if (await tableExists(tx, "sync_change_queue")) {
    const cols = await columnNames(tx, "sync_change_queue");
    if (cols.includes("row_json") && cols.includes("op"))
      await tx.execute("UPDATE sync_change_queue SET row_json = NULL WHERE op = 'upsert'");
  }
}

// Scheduled jobs with the trigger platform: folder triggers, the trigger's own settings, and
// dispatches that say where they came from.
async function triggerPlatform(tx: SqlRunner) {
  await rebuildInPlace(tx, "scheduled_jobs", sql.SCHEDULED_JOBS_V68);
  await rebuildInPlace(tx, "scheduled_job_dispatches", sql.SCHEDULED_JOB_DISPATCHES_V68);
  for (const index of [...sql.SCHEDULED_JOBS_INDEXES, ...sql.SCHEDULED_JOB_DISPATCHES_INDEXES]) await tx.execute(index);
}

const OWN_STEPS: LegacyStep[] = [
  { version: 13, foreignKeysOff: false, run: renameOrlixBots },
  { version: 33, foreignKeysOff: true, run: rebuildDeliveries },
  { version: 36, foreignKeysOff: true, run: channelPresets },
  { version: 37, foreignKeysOff: true, run: rebuildProviders },
  { version: 38, foreignKeysOff: true, run: repair38 },
  { version: 42, foreignKeysOff: false, run: repair42 },
  { version: 43, foreignKeysOff: true, run: repair43 },
  { version: 44, foreignKeysOff: false, run: repair44 },
  { version: 53, foreignKeysOff: true, sql: sql.PLAIN_LEGACY_SQL[53] },
  { version: 66, foreignKeysOff: false, run: normalizeLegacyTimestamps },
  { version: 68, foreignKeysOff: true, run: triggerPlatform },
];

// The steps of this build, one per version of the list.
export const BUILTIN_STEPS: LegacyStep[] = LEGACY_VERSIONS.map(
  (version) =>
    OWN_STEPS.find((s) => s.version === version) ?? {
      version,
      foreignKeysOff: false,
      sql: sql.PLAIN_LEGACY_SQL[version],
    },
);

export interface LegacyOptions {
  steps?: LegacyStep[];
  now?: () => string;
  // The last version to apply (the baseline when not given).
  upTo?: number;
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

// One transaction, with foreign keys off around it when asked (also when it fails).
async function inTransaction(
  db: SqlSession,
  foreignKeysOff: boolean,
  body: (tx: SqlRunner) => Promise<void>,
): Promise<void> {
  if (foreignKeysOff) await db.execute("PRAGMA foreign_keys=OFF");
  try {
    await db.transaction(body);
  } finally {
    if (foreignKeysOff) await db.execute("PRAGMA foreign_keys=ON");
  }
}

export async function runLegacyMigrations(db: SqlSession, options: LegacyOptions = {}): Promise<number[]> {
  const steps = new Map((options.steps ?? BUILTIN_STEPS).map((s) => [s.version, s]));
  const now = options.now ?? (() => new Date().toISOString());
  const upTo = options.upTo ?? LEGACY_BASELINE;
  const recorded = await recordedVersion(db);
  const pending = LEGACY_VERSIONS.filter((v) => v > recorded && v <= upTo);
  const missing = pending.filter((v) => !steps.has(v));
  if (missing.length > 0)
    throw new Error(
      `This database was made by an early release (version ${recorded}); upgrading it needs step ${missing[0]}, which this build does not carry. Nothing was changed.`,
    );

  if (recorded >= 20) await inTransaction(db, false, (tx) => repair20(tx, recorded));
  if (recorded >= 38) await inTransaction(db, false, repair38);
  if (recorded >= 42) await inTransaction(db, false, repair42);
  if (recorded >= 43) await inTransaction(db, true, repair43);
  if (recorded >= 44) await inTransaction(db, false, repair44);
  if (recorded >= 67) await db.execute("DROP TABLE IF EXISTS task_folder_grants");

  const applied: number[] = [];
  for (const version of pending) {
    const step = steps.get(version) as LegacyStep;
    await inTransaction(db, step.foreignKeysOff, async (tx) => {
      if (step.run) await step.run(tx);
      else for (const statement of statementsOf(step)) await tx.execute(statement);
      await tx.execute("INSERT INTO _migrations (version, applied_at) VALUES ($1, $2)", [version, now()]);
    });
    applied.push(version);
  }
  return applied;
}
