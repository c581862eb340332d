// The legacy migration runner on real SQLite files through the back-end's sessions: files made by
// the runner itself up to early versions, holding rows of their time, are opened as the page
// opens the application database (the back-end's preparation, the runner, the preparation again).
import assert from "node:assert/strict";
import { after, test } from "node:test";
import * as sql from "../src/db/legacy-sql";
import { BUILTIN_STEPS, LEGACY_VERSIONS, runLegacyMigrations, type LegacyStep } from "../src/db/legacy";
import { APP_DB_PATH, AppDatabase, DbContext, openDatabase, type SqlRunner, type SqlSession } from "../src/db/session";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";

const bridges: BridgeProcess[] = [];
after(async () => {
  await Promise.all(bridges.map((b) => b.stop()));
});

async function bridgeContext(): Promise<DbContext> {
  const bridge = await startBridge();
  bridges.push(bridge);
  return new DbContext(bridge.transport);
}

const open = (ctx: DbContext, steps?: LegacyStep[]) =>
  new AppDatabase(ctx, (db) => runLegacyMigrations(db, { steps }).then(() => {})).get();

// Rows of one release's tables, and what each must read as after the upgrade to the newest schema.
interface Seed {
  since: number;
  until?: number;
  rows: (v: number) => string[];
  check: string;
  expect: unknown[];
}
// Early releases wrote timestamps with a space and no zone; version 66 rewrites them.
const stamp = (v: number) => (v < 66 ? "'2024-01-02 03:04:05.678'" : "'2024-01-02T03:04:05.678Z'");
const SEEDS: Seed[] = [
  {
    since: 0,
    rows: () => [`INSERT INTO settings (key, value) VALUES ('theme', '"dark"')`],
    check: "SELECT value FROM settings WHERE key = 'theme'",
    expect: [{ value: '"dark"' }],
  },
  {
    since: 1,
    rows: (v) => [
      `INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('c1', 'Première ☕', ${stamp(v)}, ${stamp(v)})`,
      "INSERT INTO messages (id, conversation_id, role, content, sequence) VALUES ('m1', 'c1', 'user', 'bonjour', 1)",
      "INSERT INTO providers (id, name, type, api_key) VALUES ('p1', 'Local', 'ollama', NULL)",
      "INSERT INTO permissions (id, conversation_id, tool_name, action) VALUES ('perm1', 'c1', 'shell', 'allow')",
    ],
    check:
      "SELECT c.title, c.created_at, m.content, p.type, x.action FROM conversations c, messages m, providers p, permissions x " +
      "WHERE c.id = 'c1' AND m.id = 'm1' AND p.id = 'p1' AND x.id = 'perm1'",
    expect: [
      {
        title: "Première ☕",
        created_at: "2024-01-02T03:04:05.678Z",
        content: "bonjour",
        type: "ollama",
        action: "allow",
      },
    ],
  },
  // An agent with a folder of its own is a custom-workspace agent once agents have that mode (55).
  {
    since: 4,
    rows: (v) => [
      v < 55
        ? `INSERT INTO ${v < 13 ? "orlix_bots" : "bots"} (id, name, workspace_path) VALUES ('b1', 'Helper', '/srv/work')`
        : "INSERT INTO bots (id, name, workspace_path, workspace_mode) VALUES ('b1', 'Helper', '/srv/work', 'custom')",
    ],
    check: "SELECT name, workspace_mode FROM bots WHERE id = 'b1'",
    expect: [{ name: "Helper", workspace_mode: "custom" }],
  },
  {
    since: 6,
    rows: () => ["INSERT INTO channels (id, name, platform, token) VALUES ('ch1', 'Team', 'telegram', 't0k')"],
    check: "SELECT name, auto_connect_enabled FROM channels WHERE id = 'ch1'",
    expect: [{ name: "Team", auto_connect_enabled: 1 }],
  },
  {
    since: 7,
    rows: () => [
      "INSERT INTO outbound_channel_messages (id, bot_id, channel_id, chat_id, message_id) VALUES ('o1', 'b1', 'ch1', 'tg:1', 'msg-1')",
    ],
    check: "SELECT status, kind FROM outbound_channel_messages WHERE id = 'o1'",
    expect: [{ status: "pending", kind: "message" }],
  },
  {
    since: 8,
    rows: () => [
      "INSERT INTO sender_groups (id, name) VALUES ('g1', 'Équipe')",
      "INSERT INTO sender_group_members (group_id, sender_identity) VALUES ('g1', 'telegram:ch1:42')",
    ],
    check: "SELECT g.name, m.sender_identity FROM sender_groups g JOIN sender_group_members m ON m.group_id = g.id",
    expect: [{ name: "Équipe", sender_identity: "telegram:ch1:42" }],
  },
  // Two primary bindings of one agent (possible until version 56): the older one stays primary.
  {
    since: 9,
    rows: (v) => [
      "INSERT INTO bot_bindings (id, bot_id, channel_id, platform, external_chat_id) VALUES ('bb1', 'b1', 'ch1', 'telegram', 'tg:1')",
      `INSERT INTO bot_bindings (id, bot_id, channel_id, platform, external_chat_id, is_primary) VALUES ('bb2', 'b1', 'ch1', 'telegram', 'tg:2', ${v < 56 ? 1 : 0})`,
      "INSERT INTO bot_binding_sender_groups (binding_id, sender_group_id) VALUES ('bb1', 'g1')",
    ],
    check:
      "SELECT b.id, b.is_primary, b.channel_preset_id, s.sender_group_id FROM bot_bindings b LEFT JOIN bot_binding_sender_groups s ON s.binding_id = b.id ORDER BY b.id",
    expect: [
      { id: "bb1", is_primary: 1, channel_preset_id: null, sender_group_id: "g1" },
      { id: "bb2", is_primary: 0, channel_preset_id: null, sender_group_id: null },
    ],
  },
  // Targets with a channel become presets with their sender groups; one without is left behind.
  {
    since: 10,
    until: 35,
    rows: () => [
      "INSERT INTO channel_targets (id, name, source_channel_id, platform, address) VALUES ('t1', 'Ops room', 'ch1', 'telegram', 'tg:7')",
      "INSERT INTO channel_targets (id, name, source_channel_id, platform, address) VALUES ('t2', 'Orphan', NULL, 'telegram', 'tg:8')",
      "INSERT INTO channel_target_sender_groups (target_id, sender_group_id) VALUES ('t1', 'g1')",
    ],
    check:
      "SELECT p.id, p.channel_id, p.address, s.sender_group_id FROM channel_presets p LEFT JOIN channel_preset_sender_groups s ON s.preset_id = p.id",
    expect: [{ id: "t1", channel_id: "ch1", address: "tg:7", sender_group_id: "g1" }],
  },
  {
    since: 11,
    rows: () => ["INSERT INTO managed_services (id, kind, name) VALUES ('ms1', 'ollama', 'Ollama')"],
    check: "SELECT name, health_state, runtime_mode FROM managed_services",
    expect: [{ name: "Ollama", health_state: "unknown", runtime_mode: "host" }],
  },
  {
    since: 12,
    rows: () => [
      "INSERT INTO permission_rules (id, owner_type, owner_id, rule_key, action) VALUES ('pr1', 'bot', 'b1', 'web.access', 'deny')",
    ],
    check: "SELECT rule_key FROM permission_rules",
    expect: [{ rule_key: "web.access" }],
  },
  {
    since: 14,
    rows: () => [
      "INSERT INTO shortcuts (id, scope_type, name, description, prompt_template) VALUES ('sc1', 'global', 'Résumé', 'd', 'Summarise {{input}}')",
    ],
    check: "SELECT name, icon_key FROM shortcuts",
    expect: [{ name: "Résumé", icon_key: "slash_square" }],
  },
  // A call recorded twice (possible until version 58) keeps its first record.
  {
    since: 17,
    rows: (v) => [
      "INSERT INTO tool_call_usage_events (id, tool_call_id, tool_name, message_id) VALUES ('tu1', 'call-1', 'shell', 'm1')",
      ...(v < 58
        ? [
            "INSERT INTO tool_call_usage_events (id, tool_call_id, tool_name, message_id) VALUES ('tu2', 'call-1', 'shell', 'm1')",
          ]
        : []),
    ],
    check: "SELECT id FROM tool_call_usage_events",
    expect: [{ id: "tu1" }],
  },
  // Repeated hand-added models of one provider keep one row when the table gains its unique key.
  {
    since: 18,
    until: 36,
    rows: () => [
      "INSERT INTO provider_custom_models (id, provider_id, model_id) VALUES ('pcm1', 'p1', 'llama3')",
      "INSERT INTO provider_custom_models (id, provider_id, model_id) VALUES ('pcm2', 'p1', 'llama3')",
    ],
    check: "SELECT id, model_id FROM provider_custom_models",
    expect: [{ id: "pcm1", model_id: "llama3" }],
  },
  {
    since: 20,
    rows: () => [
      "INSERT INTO sessions (id, kind, bot_id, scope_key) VALUES ('s1', 'bot', 'b1', 'tg:1')",
      "INSERT INTO conversations (id, title, bot_id, session_id) VALUES ('c2', 'From Telegram', 'b1', 's1')",
    ],
    check: "SELECT c.session_id, s.bot_id FROM conversations c JOIN sessions s ON s.id = c.session_id",
    expect: [{ session_id: "s1", bot_id: "b1" }],
  },
  {
    since: 26,
    rows: () => [
      "INSERT INTO playbooks (id, name, description, scope_type, manifest_json, body_markdown, source_session_id) VALUES ('pb1', 'Weekly', 'd', 'personal', '{}', '# Steps', 's1')",
    ],
    check: "SELECT name, source_session_id FROM playbooks",
    expect: [{ name: "Weekly", source_session_id: "s1" }],
  },
  {
    since: 29,
    rows: (v) => [
      "INSERT INTO scheduled_jobs (id, label, job_kind, trigger_kind, cron_expression) VALUES ('j1', 'Morning', 'prompt', 'cron', '0 8 * * *')",
      `INSERT INTO scheduled_job_dispatches (id, job_id, label, job_kind, scheduled_for) VALUES ('d1', 'j1', 'Morning', 'prompt', ${stamp(v)})`,
    ],
    check:
      "SELECT j.cron_expression, j.trigger_json, d.origin_kind, d.scheduled_for FROM scheduled_jobs j JOIN scheduled_job_dispatches d ON d.job_id = j.id",
    expect: [
      {
        cron_expression: "0 8 * * *",
        trigger_json: null,
        origin_kind: "scheduled",
        scheduled_for: "2024-01-02T03:04:05.678Z",
      },
    ],
  },
  {
    since: 30,
    rows: () => [
      "INSERT INTO scheduled_job_destinations (id, job_id, kind) VALUES ('dest1', 'j1', 'in_app')",
      "INSERT INTO scheduled_job_delivery_attempts (id, dispatch_id, destination_id, destination_kind, status) VALUES ('a1', 'd1', 'dest1', 'in_app', 'delivered')",
    ],
    check:
      "SELECT t.kind, a.status FROM scheduled_job_destinations t JOIN scheduled_job_delivery_attempts a ON a.destination_id = t.id",
    expect: [{ kind: "in_app", status: "delivered" }],
  },
  {
    since: 40,
    rows: () => [
      "INSERT INTO playbook_refinement_candidates (id, playbook_id, status, origin_kind, reflection_json, candidate_draft_json, change_summary, base_playbook_signature, base_playbook_updated_at) " +
        "VALUES ('rc1', 'pb1', 'pending', 'local', '{}', '{}', 'Shorter steps', 'sig', '2024-01-01')",
      "INSERT INTO playbook_revisions (id, playbook_id, revision_number, snapshot_json, reason, source_candidate_id) VALUES ('pr1', 'pb1', 1, '{}', 'refined', 'rc1')",
    ],
    check: "SELECT source_candidate_id FROM playbook_revisions",
    expect: [{ source_candidate_id: "rc1" }],
  },
  // Two open jobs of one brief (possible until version 57): the newer one stays open.
  {
    since: 41,
    rows: (v) => [
      "INSERT INTO memory_packs (id, title, source_conversation_id) VALUES ('mp1', 'Projet', 'c1')",
      "INSERT INTO working_briefs (id, conversation_id, linked_pack_id) VALUES ('wb1', 'c1', 'mp1')",
      `INSERT INTO memory_reconciler_jobs (id, brief_id, status) VALUES ('rj1', 'wb1', '${v < 57 ? "pending" : "cancelled"}')`,
      "INSERT INTO memory_reconciler_jobs (id, brief_id, status) VALUES ('rj2', 'wb1', 'pending')",
    ],
    check: "SELECT id, status FROM memory_reconciler_jobs ORDER BY id",
    expect: [
      { id: "rj1", status: "cancelled" },
      { id: "rj2", status: "pending" },
    ],
  },
  {
    since: 45,
    rows: () => [
      "INSERT INTO chat_folders (id, name, default_pack_id) VALUES ('f1', 'Travaux', 'mp1')",
      "UPDATE conversations SET folder_id = 'f1' WHERE id = 'c1'",
    ],
    check: "SELECT c.folder_id, f.default_pack_id FROM conversations c JOIN chat_folders f ON f.id = c.folder_id",
    expect: [{ folder_id: "f1", default_pack_id: "mp1" }],
  },
  {
    since: 53,
    rows: () => [
      "INSERT INTO messages (id, conversation_id, role, content, sequence) VALUES ('m2', 'c1', 'tool', 'ok', 2)",
    ],
    check: "SELECT role FROM messages WHERE id = 'm2'",
    expect: [{ role: "tool" }],
  },
];

async function run(db: SqlRunner, statements: string[]) {
  for (const s of statements) await db.execute(s);
}

// A file as the runner leaves it after version `version`, with rows of that time, in the data
// folder the application database lives in. Version 0 is a file of the releases before the first
// step: a settings table and an empty history.
async function legacyFile(ctx: DbContext, version: number): Promise<void> {
  const db = await openDatabase(ctx, APP_DB_PATH);
  await db.execute("PRAGMA foreign_keys=ON");
  if (version === 0) await db.execute("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  await runLegacyMigrations(db, { upTo: version });
  for (const seed of SEEDS)
    if (seed.since <= version && version <= (seed.until ?? Infinity)) await run(db, seed.rows(version));
  await db.close();
}

// Tables, columns and indexes as sqlite_schema and table_info show them. The statement texts are
// compared without quotes and layout: a renamed table's text quotes its name, and a column added
// later sits behind the others with the same definition.
const layout = (s: string | null) =>
  s === null
    ? null
    : s
        .replace(/"/g, "")
        .replace(/\s+/g, " ")
        .replace(/\s*([(),])\s*/g, "$1")
        .trim();
async function schemaOf(db: SqlRunner) {
  const objects = await db.select<{ type: string; name: string; tbl_name: string; sql: string | null }>(
    "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name",
  );
  const out = [];
  for (const o of objects) {
    const columns =
      o.type === "table"
        ? await db.select('SELECT cid, name, type, "notnull", dflt_value, pk FROM pragma_table_info($1)', [o.name])
        : undefined;
    out.push({ ...o, sql: layout(o.sql), ...(columns ? { columns } : {}) });
  }
  return out;
}
const versions = async (db: SqlRunner) =>
  (await db.select<{ version: number }>("SELECT version FROM _migrations ORDER BY version")).map((r) => r.version);
const NEWEST = [...LEGACY_VERSIONS, ...Array.from({ length: 11 }, (_, i) => 69 + i)];

test("the built-in list has a step for every version from 1 to 68 but 27 and 51", () => {
  assert.deepEqual(
    BUILTIN_STEPS.map((s) => s.version),
    LEGACY_VERSIONS,
  );
  for (const s of BUILTIN_STEPS) assert.ok(s.run || s.sql?.trim(), `step ${s.version}`);
});

test("files of early releases reach the newest schema with their rows, equal to a fresh database", async () => {
  const fresh = await open(await bridgeContext());
  assert.deepEqual(await versions(fresh), NEWEST);
  const expected = await schemaOf(fresh);

  await Promise.all(
    [0, 12, 20, 30, 33, 40, 53, 60, 67].map(async (version) => {
      const ctx = await bridgeContext();
      await legacyFile(ctx, version);
      const db = await open(ctx);
      assert.deepEqual(await versions(db), NEWEST, `history of a file at ${version}`);
      for (const seed of SEEDS) {
        if (seed.since > version || version > (seed.until ?? Infinity)) continue;
        assert.deepEqual(
          await db.select(seed.check),
          seed.expect,
          `rows of version ${seed.since} in a file at ${version}: ${seed.check}`,
        );
      }
      assert.deepEqual(await db.select("PRAGMA foreign_key_check"), [], `foreign keys of a file at ${version}`);
      assert.deepEqual(await db.select("PRAGMA integrity_check"), [{ integrity_check: "ok" }]);
      assert.deepEqual(await schemaOf(db), expected, `schema of a file at ${version}`);
    }),
  );
});

test("a history that stops at 40 gets the repairs for 20 and 38, then versions 41 to 68", async () => {
  const ctx = await bridgeContext();
  await legacyFile(ctx, 40);
  // A release that recorded those versions without all of their objects.
  const db = await openDatabase(ctx, APP_DB_PATH);
  await run(db, [
    "DROP INDEX idx_sessions_bot_status",
    "DROP INDEX idx_sessions_one_active_scope",
    "ALTER TABLE outbound_channel_messages DROP COLUMN content",
  ]);
  const applied = await runLegacyMigrations(db, { now: () => "2025-01-01T00:00:00.000Z" });
  assert.deepEqual(
    applied,
    LEGACY_VERSIONS.filter((v) => v > 40),
  );
  const indexes = await db.select(
    "SELECT name FROM sqlite_schema WHERE type = 'index' AND tbl_name = 'sessions' AND sql IS NOT NULL ORDER BY name",
  );
  assert.deepEqual(indexes, [{ name: "idx_sessions_bot_status" }, { name: "idx_sessions_one_active_scope" }]);
  const outbound = await db.select<{ name: string }>("SELECT name FROM pragma_table_info('outbound_channel_messages')");
  assert.ok(outbound.some((c) => c.name === "content"));
  assert.deepEqual(await db.select("SELECT applied_at FROM _migrations WHERE version IN (41, 68)"), [
    { applied_at: "2025-01-01T00:00:00.000Z" },
    { applied_at: "2025-01-01T00:00:00.000Z" },
  ]);
  assert.deepEqual(await db.select("PRAGMA foreign_keys"), [{ foreign_keys: 1 }]);
  assert.deepEqual(await runLegacyMigrations(db), [], "a second run finds nothing to do");
});

// A table with an `_old` copy beside it (empty, or left with rows by a run that stopped half-way)
// keeps the rows of both through the rebuilds of 33 and 37 and the repair of 43; a row in both
// keeps the live table's values.
test("a stray _old copy beside a rebuilt table loses neither table's rows", async () => {
  // `before` runs on the file first; then the empty copy is made and `stray` runs.
  const cases: { at: number; table: string; before?: string[]; stray: string[]; check: string; expect: unknown[] }[] = [
    {
      at: 36,
      table: "providers",
      stray: ["INSERT INTO providers (id, name, type) VALUES ('p2', 'Zweiter ☁', 'openai')"],
      check: "SELECT id, name FROM providers ORDER BY id",
      expect: [
        { id: "p1", name: "Local" },
        { id: "p2", name: "Zweiter ☁" },
      ],
    },
    {
      at: 32,
      table: "scheduled_job_destinations",
      stray: [
        "INSERT INTO scheduled_job_destinations_old SELECT * FROM scheduled_job_destinations",
        "UPDATE scheduled_job_destinations_old SET id = 'dest0'",
        "INSERT INTO scheduled_job_destinations_old SELECT * FROM scheduled_job_destinations",
        "UPDATE scheduled_job_destinations_old SET kind = 'desktop_notification' WHERE id = 'dest1'",
      ],
      check: "SELECT id, kind FROM scheduled_job_destinations ORDER BY id",
      expect: [
        { id: "dest0", kind: "in_app" },
        { id: "dest1", kind: "in_app" },
      ],
    },
    {
      // Recorded as 44 with the attempts table of before 43: the repair rebuilds it.
      at: 44,
      table: "scheduled_job_delivery_attempts",
      before: [
        "DROP TABLE scheduled_job_delivery_attempts",
        sql.ATTEMPTS_V33,
        "INSERT INTO scheduled_job_delivery_attempts (id, dispatch_id, destination_id, destination_kind, status) VALUES ('a1', 'd1', 'dest1', 'in_app', 'delivered')",
      ],
      stray: [],
      check: "SELECT id, status FROM scheduled_job_delivery_attempts",
      expect: [{ id: "a1", status: "delivered" }],
    },
  ];
  const outcomes = await Promise.allSettled(
    cases.map(async (c) => {
      const ctx = await bridgeContext();
      await legacyFile(ctx, c.at);
      const file = await openDatabase(ctx, APP_DB_PATH);
      await run(file, [
        ...(c.before ?? []),
        `CREATE TABLE ${c.table}_old AS SELECT * FROM ${c.table} WHERE 0`,
        ...c.stray,
      ]);
      await file.close();
      const db = await open(ctx);
      assert.deepEqual(await db.select(c.check), c.expect, `${c.table} in a file at ${c.at}`);
      assert.deepEqual(
        await db.select("SELECT name FROM sqlite_schema WHERE name GLOB '*_old' OR name GLOB '*_live'"),
        [],
      );
      assert.deepEqual(await versions(db), NEWEST);
    }),
  );
  const failed = outcomes.flatMap((o) => (o.status === "rejected" ? [String(o.reason)] : []));
  assert.deepEqual(failed, []);
});

test("a failing step leaves its version unrecorded and fails the opening; the next start repeats it", async () => {
  const ctx = await bridgeContext();
  await legacyFile(ctx, 60);
  const failing = BUILTIN_STEPS.map((s) =>
    s.version === 62
      ? { version: 62, foreignKeysOff: true, sql: "CREATE TABLE half (x); INSERT INTO nowhere VALUES (1);" }
      : s,
  );
  await assert.rejects(open(ctx, failing), /no such table: nowhere/);
  const probe = await openDatabase(ctx, APP_DB_PATH);
  assert.equal(Math.max(...(await versions(probe))), 61);
  assert.deepEqual(await probe.select("SELECT name FROM sqlite_schema WHERE name = 'half'"), []);
  assert.deepEqual(await probe.select("PRAGMA foreign_keys"), [{ foreign_keys: 1 }]);
  const db = await open(ctx);
  assert.deepEqual(await versions(db), NEWEST);
});

test("a step that turns foreign keys off has them off inside and on again after", async () => {
  const ctx = await bridgeContext();
  const db: SqlSession = await openDatabase(ctx, "sqlite:legacy-fk.db");
  await db.execute("PRAGMA foreign_keys=ON");
  await runLegacyMigrations(db, { upTo: 67 });
  const seen: number[] = [];
  const probe = (version: number, foreignKeysOff: boolean): LegacyStep => ({
    version,
    foreignKeysOff,
    run: async (tx) => {
      seen.push(Number((await tx.select<{ foreign_keys: number }>("PRAGMA foreign_keys"))[0].foreign_keys));
    },
  });
  await runLegacyMigrations(db, { steps: [...BUILTIN_STEPS.filter((s) => s.version !== 68), probe(68, true)] });
  assert.deepEqual(seen, [0]);
  assert.deepEqual(await db.select("PRAGMA foreign_keys"), [{ foreign_keys: 1 }]);
});
