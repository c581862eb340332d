// Playbooks on the real back-end: storage, resolution, the delete cascade, the agent tools, and
// runs through the turn engine against the scripted model server, by hand and on a schedule.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { AppDatabase, DbContext, type SqlSession } from "../src/db/session";
import { runLegacyMigrations } from "../src/db/legacy";
import { createModelProvider } from "../src/models/providers";
import { PlaybookStore, playbooksRouter, savePlaybookFromConversation, type PlaybookToolDeps } from "../src/playbooks";
import { scheduledPlaybookRunner } from "../src/tasks/playbook-runs";
import { PlaybookSchedules } from "../src/tasks/playbook-schedules";
import { DeliveryStore, deliverToTaskDestinations } from "../src/tasks/delivery";
import { ScheduledRunProcessor, sqlRunConversations } from "../src/tasks/processor";
import { sessionTurnRunner } from "../src/tasks/turn-adapter";
import { createConversation, insertMessage, listMessages, setConversationFields } from "../src/turns/conversation-db";
import type { ProviderConfig } from "../src/models/types";
import { ToolRegistry } from "../src/turns/tools";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";
import { startModelServer, type ModelServer } from "../test/support/model-server";
import { realEnv } from "../test/support/real-env";

let bridge: BridgeProcess;
let server: ModelServer;
let db: SqlSession;
let config: ProviderConfig;
before(async () => {
  [bridge, server] = await Promise.all([startBridge(), startModelServer()]);
  db = await new AppDatabase(new DbContext(bridge.transport), (s) => runLegacyMigrations(s).then(() => {})).get();
  config = {
    id: "p1",
    name: "Scripted",
    type: "openai",
    apiKey: "sk-test",
    baseUrl: server.url,
    metadata: null,
    customModels: [],
  };
});
after(async () => {
  await Promise.all([bridge?.stop(), server?.stop()]);
});

// Background work of a run (a new conversation's title asks the model too) is kept here and let
// finish before the next scripted answers are queued, so it never takes one of them.
const background: Promise<unknown>[] = [];
const settleBackground = async () => {
  while (background.length) await Promise.allSettled(background.splice(0));
};
const control = async (body: unknown) => {
  await settleBackground();
  return fetch(`${server.url}/__control`, {
    method: "POST",
    body: JSON.stringify(body),
    headers: { "content-type": "application/json" },
  });
};
const requests = async () =>
  (await (await fetch(`${server.url}/__requests`)).json()) as Array<{
    path: string;
    body: { messages?: Array<{ role: string; content: unknown }>; tools?: unknown[] };
  }>;
const createProvider = (c: ProviderConfig) => createModelProvider(c, { transport: bridge.transport, env: realEnv() });

function shellTool(ran: string[]) {
  const tools = new ToolRegistry();
  tools.register({
    definition: {
      name: "shell",
      description: "Run a command",
      input_schema: { type: "object", properties: { command: { type: "string" } } },
    },
    run: async (input) => {
      ran.push(String(input.command));
      return { content: "ran" };
    },
  });
  tools.register({
    definition: {
      name: "write_file",
      description: "Write a file",
      input_schema: { type: "object", properties: { path: { type: "string" } } },
    },
    run: async (input) => {
      ran.push(`write ${String(input.path)}`);
      return { content: "written" };
    },
  });
  return tools;
}

const MANIFEST = {
  intentSummary: "Ship the release.",
  inputs: [
    { key: "Release Name!", label: "Release" },
    { key: "api_token", label: "Token", type: "secret", required: false },
  ],
  steps: [{ title: "Check", detail: "run the checks" }],
};

test("storage: listing order, workspace scoping, same-name conflict, settings and use", async () => {
  const store = new PlaybookStore(db);
  const a = await store.save({
    name: "Weekly Plan",
    scopeType: "personal",
    manifest: { inputs: [{ key: "My Input!" }] },
    providerId: "p1",
    model: " ",
  });
  const b = await store.save({ name: "Repo Notes", scopeType: "workspace", workspacePath: "/ws/one", manifest: {} });
  assert.deepEqual([a.providerId, a.model], [null, null], "a model override is kept only as a pair");
  assert.equal(a.manifest.inputs[0].key, "my_input");
  assert.ok(a.bodyMarkdown.startsWith("# Weekly Plan\n"));

  const inOne = await store.list("/ws/one");
  assert.deepEqual(
    inOne.slice(0, 2).map((p) => p.name),
    ["Repo Notes", "Weekly Plan"],
    "newest update first",
  );
  assert.equal(inOne.length, 22);
  assert.equal(inOne.filter((p) => p.builtin).length, 20);
  assert.equal(inOne.find((p) => p.id === "builtin:pr-review")!.workspacePath, "/ws/one");
  assert.equal(
    (await store.list("/ws/two")).some((p) => p.id === b.id),
    false,
  );

  // A workspace playbook is found by id only with its own folder.
  assert.equal((await store.resolve({ playbookId: b.id, workspacePath: "/ws/one" }))?.id, b.id);
  assert.equal(await store.resolve({ playbookId: b.id, workspacePath: "/ws/two" }), null);
  assert.equal(await store.resolve({ playbookId: b.id }), null);
  assert.equal((await store.resolve({ playbookName: "  weekly PLANNER " }))?.id, "builtin:weekly-planner");

  await store.save({ name: "weekly plan", scopeType: "personal", manifest: {} });
  await assert.rejects(store.resolve({ playbookName: "Weekly Plan" }), {
    message: "Multiple playbooks share the name 'Weekly Plan'. Use playbook_id instead.",
  });

  const changed = await store.updateSettings(a.id, { providerId: "p1", model: "m1", dataProtectionEnabled: true });
  assert.deepEqual([changed.providerId, changed.model, changed.dataProtectionEnabled], ["p1", "m1", true]);
  // Saving again without run settings keeps them.
  const resaved = await store.save({ id: a.id, name: "Weekly Plan", scopeType: "personal", manifest: {} });
  assert.deepEqual([resaved.providerId, resaved.model, resaved.dataProtectionEnabled], ["p1", "m1", true]);
  await assert.rejects(store.updateSettings("missing", { name: "x" }), { message: "Playbook not found." });
  await store.recordUse(a.id, "dry_run");
  const used = (await store.getSaved(a.id))!;
  assert.ok(used.lastDryRunAt && !used.lastRunAt);
  for (const p of [a, b]) await store.delete(p.id);
  await db.execute("DELETE FROM playbooks");
});

test("deleting a playbook removes its schedules, their runs, revisions, candidates and mounts", async () => {
  const store = new PlaybookStore(db);
  const keep = await store.save({ name: "Keep", scopeType: "personal", manifest: {}, providerId: "p1", model: "m" });
  const gone = await store.save({ name: "Gone", scopeType: "personal", manifest: {}, providerId: "p1", model: "m" });
  const schedules = new PlaybookSchedules(db);
  const job = await schedules.save({ playbookId: gone.id, cron: "0 9 * * 1", runKind: "run" });
  const kept = await schedules.save({ playbookId: keep.id, cron: "0 9 * * 1" });
  assert.equal((await new DeliveryStore(db).list(job.id)).length, 1, "a new schedule delivers to the inbox");
  const processor = new ScheduledRunProcessor({
    store: { db },
    conversations: sqlRunConversations(db),
    models: { providerIds: () => [] },
    outcomes: { deliver: async () => [] },
  });
  await processor.dispatches.create({
    jobId: job.id,
    label: job.label,
    jobKind: "playbook",
    payload: job.payload,
    scheduledFor: new Date(Date.now() + 3_600_000).toISOString(),
  });
  await db.execute(
    `INSERT INTO playbook_schedules (id, playbook_id, label, run_kind, cadence, time_of_day, provider_id, model, next_run_at)
     VALUES ('ps1', $1, 'Old', 'run', 'daily', '09:00', 'p1', 'm', '2030-01-01T00:00:00Z')`,
    [gone.id],
  );
  await db.execute(
    `INSERT INTO playbook_schedule_dispatches (id, schedule_id, playbook_id, label, run_kind, provider_id, model, scheduled_for)
     VALUES ('psd1', 'ps1', $1, 'Old', 'run', 'p1', 'm', '2030-01-01T00:00:00Z')`,
    [gone.id],
  );
  await db.execute(
    `INSERT INTO playbook_refinement_candidates (id, playbook_id, status, origin_kind, reflection_json, candidate_draft_json, change_summary,
       base_playbook_signature, base_playbook_updated_at) VALUES ('c1', $1, 'pending', 'local', '{}', '{}', 'x', 's', 'u')`,
    [gone.id],
  );
  await db.execute(
    "INSERT INTO playbook_revisions (id, playbook_id, revision_number, snapshot_json, reason, source_candidate_id) VALUES ('r1', $1, 1, '{}', 'x', 'c1')",
    [gone.id],
  );
  await db.execute("INSERT INTO memory_packs (id, title) VALUES ('pack1', 'Pack')");
  await db.execute(
    "INSERT INTO memory_mounts (owner_type, owner_id, pack_id) VALUES ('playbook', $1, 'pack1'), ('playbook', $2, 'pack1')",
    [gone.id, keep.id],
  );

  assert.equal(await store.delete(gone.id), true);
  const count = async (sql: string, values: unknown[] = [gone.id]) =>
    Number((await db.select<{ n: number }>(sql, values))[0].n);
  assert.equal(await count("SELECT count(*) AS n FROM scheduled_jobs WHERE id = $1", [job.id]), 0);
  assert.equal(await count("SELECT count(*) AS n FROM scheduled_job_dispatches WHERE job_id = $1", [job.id]), 0);
  assert.equal(await count("SELECT count(*) AS n FROM scheduled_job_destinations WHERE job_id = $1", [job.id]), 0);
  for (const table of [
    "playbook_schedules",
    "playbook_schedule_dispatches",
    "playbook_revisions",
    "playbook_refinement_candidates",
  ]) {
    assert.equal(await count(`SELECT count(*) AS n FROM ${table} WHERE playbook_id = $1`), 0, table);
  }
  assert.equal(await count("SELECT count(*) AS n FROM memory_mounts WHERE owner_id = $1"), 0);
  // The other playbook keeps its schedule and mount.
  assert.equal((await schedules.list(keep.id)).map((s) => s.id).join(), kept.id);
  assert.equal(await count("SELECT count(*) AS n FROM memory_mounts WHERE owner_id = $1", [keep.id]), 1);
  await assert.rejects(store.delete("builtin:bug-triage"), {
    message: "Built-in Playbooks cannot be deleted. Save a copy first if you want to change one.",
  });
  await store.delete(keep.id);
});

function toolDeps(tools = new ToolRegistry(), extra: Partial<PlaybookToolDeps> = {}): PlaybookToolDeps {
  return {
    db: async () => db,
    turnDeps: {
      transport: bridge.transport,
      db: async () => db,
      tools,
      createProvider,
      background: (p: Promise<unknown>) => void background.push(p),
    },
    providers: () => [config],
    ...extra,
  };
}

async function callTool(
  deps: PlaybookToolDeps,
  name: string,
  input: Record<string, unknown>,
  ctx: Record<string, unknown> = {},
) {
  const r = await playbooksRouter(deps)({ id: "t", name, input }, ctx as never);
  assert.ok(r);
  return { ...r, json: r.isError && !r.content.startsWith("{") ? null : JSON.parse(r.content) };
}

test("agent tools: configure texts, list scopes and get", async () => {
  const deps = toolDeps();
  const texts: Array<[Record<string, unknown>, string]> = [
    [{ action: "rename" }, "configure_playbook requires action=create|update|delete|save_builtin."],
    [{ action: "create", manifest: {} }, "configure_playbook create requires name."],
    [{ action: "create", name: "X" }, "configure_playbook create requires manifest or body_markdown."],
    [
      { action: "update", playbook_id: "builtin:research-brief", name: "Y" },
      "Built-in Playbooks are read-only. Save a copy first if you want to edit one.",
    ],
    [
      { action: "delete", playbook_id: "builtin:research-brief" },
      "Built-in Playbooks cannot be deleted. Save a copy first if you want to change one.",
    ],
    [{ action: "update", playbook_id: "nope" }, "Could not find that Playbook."],
  ];
  for (const [input, text] of texts) {
    const r = await callTool(deps, "configure_playbook", input);
    assert.deepEqual([r.isError, r.content], [true, text]);
  }
  assert.equal(
    (await callTool(deps, "list_playbooks", { source: "saved" })).content,
    "No Playbooks matched that scope.",
  );

  // Without a scope, a known workspace makes a workspace playbook.
  const created = await callTool(
    deps,
    "configure_playbook",
    { action: "create", name: "Deploy", manifest: MANIFEST },
    { workspacePath: "/ws/a" },
  );
  assert.equal(created.json.saved, true);
  const pb = created.json.playbook;
  assert.deepEqual([pb.scope_type, pb.workspace_path, pb.input_count, pb.builtin], ["workspace", "/ws/a", 2, false]);
  const copy = await callTool(deps, "configure_playbook", {
    action: "save_builtin",
    playbook_id: "builtin:research-brief",
    scope: "personal",
  });
  assert.deepEqual(
    [copy.json.source, copy.json.playbook.name, copy.json.playbook.scope_type],
    ["builtin", "Research Brief", "personal"],
  );
  const notBuiltin = await callTool(
    deps,
    "configure_playbook",
    { action: "save_builtin", playbook_id: pb.id },
    { workspacePath: "/ws/a" },
  );
  assert.equal(notBuiltin.content, "save_builtin only works with built-in Playbooks.");
  // The copy and the built-in now share a name.
  const ambiguous = await callTool(deps, "get_playbook", { playbook_name: "research brief" });
  assert.equal(ambiguous.content, "Multiple playbooks share the name 'research brief'. Use playbook_id instead.");

  const updated = await callTool(
    deps,
    "configure_playbook",
    { action: "update", playbook_id: pb.id, description: "Ships it.", auto_refine_enabled: true },
    { workspacePath: "/ws/a" },
  );
  assert.deepEqual(
    [updated.json.playbook.description, updated.json.playbook.auto_refine_enabled, updated.json.playbook.body_markdown],
    ["Ships it.", true, pb.body_markdown],
  );
  const saved = await callTool(deps, "list_playbooks", { source: "saved" }, { workspacePath: "/ws/a" });
  assert.deepEqual(saved.json.playbooks.map((p: { name: string }) => p.name).sort(), ["Deploy", "Research Brief"]);
  assert.equal((await callTool(deps, "list_playbooks", { source: "builtin" })).json.count, 20);
  assert.equal(
    (await callTool(deps, "get_playbook", { playbook_id: pb.id }, { workspacePath: "/ws/b" })).content,
    "Could not find that Playbook.",
  );
  const del = await callTool(deps, "configure_playbook", { action: "delete", playbook_id: copy.json.playbook.id });
  assert.deepEqual(del.json, { id: copy.json.playbook.id, name: "Research Brief", deleted: true });
  await new PlaybookStore(db).delete(pb.id);
});

test("a playbook made in a chat keeps its source chat and is listed where the Playbooks view looks", async () => {
  const deps = toolDeps();
  // A chat without a folder of its own works in the automatic folder the back-end makes for it.
  await createConversation(db, "chat-auto", { title: "Weekly report für Jürgen" });
  const automatic = await bridge.transport.invoke("ensure_managed_chat_workspace", { conversationId: "chat-auto" });
  await setConversationFields(db, "chat-auto", { workspacePath: automatic });
  await db.execute(
    "INSERT INTO sessions (id, kind, state_json, created_at, updated_at, last_used_at) VALUES ('session-auto', 'chat', '{}', '2026-01-01', '2026-01-01', '2026-01-01')",
  );
  const made = await callTool(
    deps,
    "configure_playbook",
    { action: "create", name: "Weekly report", manifest: MANIFEST },
    { conversationId: "chat-auto", sessionId: "session-auto", workspacePath: automatic },
  );
  const pb = made.json.playbook;
  assert.deepEqual(
    [pb.scope_type, pb.workspace_path, pb.source_conversation_id, pb.source_session_id],
    ["personal", null, "chat-auto", "session-auto"],
  );
  // The Playbooks view lists the personal playbooks and those of the last chosen folder.
  for (const folder of [null, "/ws/other"])
    assert.ok(
      (await new PlaybookStore(db).list(folder)).some((p) => p.id === pb.id),
      String(folder),
    );
  const builtinCopy = await callTool(
    deps,
    "configure_playbook",
    { action: "save_builtin", playbook_id: "builtin:bug-triage" },
    { conversationId: "chat-auto", workspacePath: automatic },
  );
  assert.deepEqual(
    [builtinCopy.json.playbook.scope_type, builtinCopy.json.playbook.source_conversation_id],
    ["personal", "chat-auto"],
  );
  // A chat in a folder the user chose still makes a playbook of that folder.
  await createConversation(db, "chat-folder", { workspacePath: "/ws/a" });
  const inFolder = await callTool(
    deps,
    "configure_playbook",
    { action: "create", name: "Folder report", body_markdown: "# Folder report" },
    { conversationId: "chat-folder", sessionId: "session-gone", workspacePath: "/ws/a" },
  );
  assert.deepEqual(
    [
      inFolder.json.playbook.scope_type,
      inFolder.json.playbook.workspace_path,
      inFolder.json.playbook.source_conversation_id,
      inFolder.json.playbook.source_session_id,
    ],
    ["workspace", "/ws/a", "chat-folder", null],
  );

  // The chat's own "Save as playbook": its request and tool steps, secrets masked.
  await insertMessage(db, {
    id: "m1",
    conversationId: "chat-auto",
    role: "user",
    content: "Build the weekly report für Jürgen with API_TOKEN=abc123secret",
  });
  await insertMessage(db, {
    id: "m2",
    conversationId: "chat-auto",
    role: "assistant",
    content: "Done.",
    toolCalls: [
      {
        id: "c1",
        name: "shell",
        input: { command: "curl -H 'Authorization: Bearer tok_live_1234567890' https://x.example/report" },
        status: "completed",
      },
      { id: "c2", name: "web_fetch", input: { url: "https://x.example/a", api_key: "k-99" }, status: "completed" },
      { id: "c3", name: "read_file", input: { path: "/nope" }, status: "failed", isError: true },
    ],
  });
  const synth = await savePlaybookFromConversation(db, "chat-auto");
  assert.deepEqual(
    [synth.name, synth.scopeType, synth.workspacePath, synth.sourceConversationId],
    ["Weekly report für Jürgen", "personal", null, "chat-auto"],
  );
  assert.deepEqual(
    synth.manifest.steps.map((s) => s.title),
    ["Run a command", "Open a web page"],
  );
  const all = JSON.stringify(synth);
  for (const secret of ["abc123secret", "tok_live_1234567890", "k-99"]) assert.ok(!all.includes(secret), secret);
  assert.match(synth.manifest.intentSummary, /^Build the weekly report für Jürgen with API_TOKEN=<redacted>$/);
  assert.ok((await new PlaybookStore(db).list(null)).some((p) => p.id === synth.id));
  await createConversation(db, "chat-empty");
  await assert.rejects(
    savePlaybookFromConversation(db, "chat-empty"),
    /This chat has no messages to make a playbook from\./,
  );
  for (const id of [pb.id, builtinCopy.json.playbook.id, inFolder.json.playbook.id, synth.id])
    await new PlaybookStore(db).delete(id);
});

test("run_playbook: a run is a turn showing masked inputs; a dry run stores nothing; bad inputs and no model", async () => {
  const ran: string[] = [];
  const deps = toolDeps(shellTool(ran));
  const store = new PlaybookStore(db);
  const pb = await store.save({ name: "Release", scopeType: "personal", manifest: MANIFEST });

  assert.equal(
    (await callTool(deps, "run_playbook", { playbook_id: pb.id, input_values: { release_name: "2.0" } })).content,
    "Choose a model before running a Playbook.",
  );
  const bad = await callTool(deps, "run_playbook", {
    playbook_id: pb.id,
    provider_id: "p1",
    model: "scripted-model",
    input_values: { api_token: "a\nb" },
  });
  assert.equal(bad.isError, true);
  assert.deepEqual(bad.json, {
    error: "Playbook inputs are invalid.",
    errors_by_key: { release_name: "Release is required.", api_token: "Token must stay on one line." },
    missing_required_keys: ["release_name"],
  });
  assert.equal(
    (await callTool(deps, "run_playbook", { playbook_name: "Nothing like it" })).content,
    "Could not find that Playbook.",
  );

  // The caller's conversation supplies the model; the run goes to a conversation of its own.
  const caller = "conv-caller";
  await createConversation(db, caller, { providerId: "p1", model: "scripted-model" });
  await control({ mode: "ok", queue: [{ text: "Done: shipped 2.0." }], script: { text: "Release run" } });
  const before = (await requests()).length;
  const run = await callTool(
    deps,
    "run_playbook",
    { playbook_id: pb.id, input_values: { release_name: " 2.0 ", api_token: "hunter2" } },
    { conversationId: caller },
  );
  assert.equal(run.isError, false, run.content);
  assert.deepEqual(
    { ...run.json, conversation_id: "" },
    { playbook_id: pb.id, playbook_name: "Release", mode: "run", conversation_id: "", started: true },
  );
  assert.notEqual(run.json.conversation_id, caller);
  const rows = await listMessages(db, run.json.conversation_id);
  assert.equal(rows[0].role, "user");
  assert.equal(
    rows[0].content,
    "Run Playbook: Release\n\nGoal: Ship the release.\n\nInputs:\n- release_name: 2.0\n- api_token: <secret>",
  );
  assert.equal(rows.at(-1)!.content, "Done: shipped 2.0.");
  const sent = (await requests())
    .slice(before)
    .find((r) => r.path.endsWith("/chat/completions") && r.body.tools?.length);
  const userText = JSON.stringify(sent!.body.messages!.filter((m) => m.role === "user"));
  assert.ok(userText.includes('Execute the private Playbook \\"Release\\".'), userText);
  assert.ok(userText.includes("- api_token: hunter2"));
  assert.ok((await store.getSaved(pb.id))!.lastRunAt);

  // Dry run: the preview comes back and the conversation gains nothing.
  await control({ queue: [{ text: "## Goal\nShip 2.0" }] });
  const count = rows.length;
  const dry = await callTool(deps, "run_playbook", {
    playbook_id: pb.id,
    mode: "dry_run",
    conversation_id: run.json.conversation_id,
    input_values: { release_name: "2.0" },
  });
  assert.equal(dry.json.mode, "dry_run");
  assert.equal(dry.json.preview, "## Goal\nShip 2.0");
  assert.equal(dry.json.playbook.id, pb.id);
  assert.equal((await listMessages(db, run.json.conversation_id)).length, count);
  assert.ok((await store.getSaved(pb.id))!.lastDryRunAt);
  assert.deepEqual(ran, []);

  // A playbook that asks for data protection sends nothing when the prompt cannot be checked.
  await store.updateSettings(pb.id, { dataProtectionEnabled: true });
  const sentBefore = (await requests()).length;
  const guarded = await callTool(deps, "run_playbook", {
    playbook_id: pb.id,
    conversation_id: run.json.conversation_id,
    input_values: { release_name: "2.1" },
  });
  assert.deepEqual(
    [guarded.isError, guarded.content],
    [true, "Data Protection could not check this prompt. Nothing was sent."],
  );
  assert.equal((await requests()).length, sentBefore);
  assert.equal((await listMessages(db, run.json.conversation_id)).length, count);
  await store.delete(pb.id);
});

test("run_playbook: a tool call that would ask is refused unless the chat's approval answers; hard blocks stand", async () => {
  const ran: string[] = [];
  const store = new PlaybookStore(db);
  const pb = await store.save({
    name: "Clean",
    scopeType: "personal",
    manifest: {},
    providerId: "p1",
    model: "scripted-model",
  });
  const shellCall = { toolCall: { id: "sh1", name: "shell", arguments: { command: "rm -rf build" } }, text: "" };
  await control({ queue: [shellCall, { text: "Could not clean." }], script: { text: "Clean" } });
  const refused = await callTool(toolDeps(shellTool(ran)), "run_playbook", { playbook_id: pb.id });
  assert.equal(refused.isError, false, refused.content);
  assert.deepEqual(ran, []);
  assert.ok(
    JSON.stringify(await listMessages(db, refused.json.conversation_id)).includes(
      "This tool needs approval, which this Playbook run cannot ask for.",
    ),
  );
  // With the chat's approval card answering yes, it runs; a private file stays blocked all the same.
  const envWrite = {
    toolCall: { id: "w1", name: "write_file", arguments: { path: "/tmp/vf-playbook/.env" } },
    text: "",
  };
  await control({ queue: [shellCall, envWrite, { text: "Cleaned." }] });
  const allowed = await callTool(
    toolDeps(shellTool(ran), { requestPermission: () => async () => "allow" }),
    "run_playbook",
    { playbook_id: pb.id },
  );
  assert.deepEqual(ran, ["rm -rf build"]);
  assert.ok(
    JSON.stringify(await listMessages(db, allowed.json.conversation_id)).includes("Private file names stay blocked."),
  );
  await store.delete(pb.id);
});

test("scheduled playbook runs: restricted dry run refuses the shell, full run allows it, texts and results", async () => {
  const ran: string[] = [];
  const runTurn = sessionTurnRunner(
    {
      transport: bridge.transport,
      db: async () => db,
      tools: shellTool(ran),
      createProvider,
      background: (p: Promise<unknown>) => void background.push(p),
    },
    () => [config],
  );
  const processor = new ScheduledRunProcessor({
    store: { db },
    conversations: sqlRunConversations(db),
    models: { providerIds: () => ["p1"], runTurn },
    features: {
      runPlaybook: scheduledPlaybookRunner({
        db,
        providerIds: () => ["p1"],
        runTurn,
        conversations: sqlRunConversations(db),
      }),
    },
    outcomes: { deliver: deliverToTaskDestinations(new DeliveryStore(db), {}) },
  });
  const store = new PlaybookStore(db);
  const pb = await store.save({ name: "Nightly", scopeType: "personal", manifest: MANIFEST });
  const schedules = new PlaybookSchedules(db);
  const dry = await schedules.save({
    playbookId: pb.id,
    cron: "0 3 * * *",
    label: "Nightly check",
    providerId: "p1",
    model: "scripted-model",
    inputValues: { release_name: "3.1" },
  });
  const shellCall = { toolCall: { id: "sh1", name: "shell", arguments: { command: "make release" } }, text: "" };

  async function runOnce(jobId: string, payload: Record<string, unknown>) {
    const d = await processor.dispatches.create({
      jobId,
      label: "Nightly check",
      jobKind: "playbook",
      payload,
      originKind: "manual",
      triggerEvent: { kind: "manual" },
    });
    await processor.process();
    await processor.idle();
    return (await processor.dispatches.get(d.id))!;
  }

  // A restricted run may not write files, though the tool is offered.
  const writeCall = { toolCall: { id: "w1", name: "write_file", arguments: { path: "/tmp/notes.md" } }, text: "" };
  await control({ queue: [shellCall, writeCall, { text: "Blocked the shell step." }], script: { text: "Nightly" } });
  const first = await runOnce(dry.id, dry.payload);
  assert.equal(first.status, "completed", first.error ?? "");
  assert.deepEqual(ran, []);
  assert.equal(first.result!.title, "Restricted Run · Nightly");
  assert.equal(first.result!.conversation_title, "Scheduled: Nightly");
  const rows = await listMessages(db, String(first.result!.conversation_id));
  assert.ok(rows[0].content.startsWith("Run Playbook: Nightly\n\nMode: Restricted Run\n"));
  assert.ok(rows[0].content.endsWith("- release_name: 3.1\nSchedule: Nightly check"), rows[0].content);
  assert.ok((await store.getSaved(pb.id))!.lastDryRunAt);

  const full = await schedules.save({ id: dry.id, playbookId: pb.id, cron: "0 3 * * *", runKind: "run" });
  const before = (await requests()).length;
  // A full run allows every tool, except what the hard blocks refuse.
  const envWrite = {
    toolCall: { id: "w2", name: "write_file", arguments: { path: "/tmp/vf-playbook/.env" } },
    text: "",
  };
  await control({ queue: [shellCall, envWrite, { text: "Released." }] });
  const second = await runOnce(full.id, full.payload);
  assert.equal(second.status, "completed", second.error ?? "");
  assert.deepEqual(ran, ["make release"]);
  assert.ok(
    JSON.stringify(await listMessages(db, String(second.result!.conversation_id))).includes(
      "Private file names stay blocked.",
    ),
  );
  assert.equal(second.result!.title, "Unattended Run · Nightly");
  const sent = (await requests())
    .slice(before)
    .find((r) => r.path.endsWith("/chat/completions") && r.body.tools?.length);
  const prompt = String(sent!.body.messages!.find((m) => m.role === "user")!.content);
  assert.ok(
    prompt.startsWith(
      "Task: Nightly check\nEvent: Started manually.\nThis playbook execution was triggered by an unattended saved schedule.\n",
    ),
    prompt,
  );
  const shown = (await listMessages(db, String(second.result!.conversation_id)))[0].content;
  assert.ok(shown.endsWith("Mode: Unattended Run\nSchedule: Nightly check"), shown);

  // A missing required input and a missing playbook fail with their texts.
  const noInput = await runOnce(full.id, { ...full.payload, inputValues: {} });
  assert.deepEqual([noInput.status, noInput.error], ["failed", "Release is required."]);
  const gone = await runOnce(full.id, { ...full.payload, playbookId: "missing" });
  assert.deepEqual([gone.status, gone.error], ["failed", "The scheduled playbook could not be resolved."]);
  const orphan = await runOnce(full.id, { ...full.payload, providerId: "", model: "" });
  assert.deepEqual(
    [orphan.status, orphan.error],
    ["failed", "No provider or model is configured for this scheduled playbook."],
  );
  // Data protection that cannot check the prompt stops the run before anything reaches the model.
  await store.updateSettings(pb.id, { dataProtectionEnabled: true });
  const sentBefore = (await requests()).length;
  const guarded = await runOnce(full.id, full.payload);
  assert.deepEqual(
    [guarded.status, guarded.error],
    ["failed", "Data Protection could not check this prompt. Nothing was sent."],
  );
  assert.equal((await requests()).length, sentBefore);
  await store.updateSettings(pb.id, { providerId: "gone", model: "m" });
  const lost = await runOnce(full.id, full.payload);
  assert.deepEqual(
    [lost.status, lost.error],
    ["failed", "The scheduled run failed because its Playbook model is no longer available."],
  );
  await store.delete(pb.id);
});

test("the built-in Pulse refresh task rebuilds the brief, announces it and records the time", async () => {
  const { startTaskRuntime, setTaskModelRuns } = await import("../src/tasks/runtime");
  const { PULSE_SNAPSHOT_EVENT, pulseSnapshot } = await import("../src/pulse/brief");
  const { ScheduledJobStore } = await import("../src/tasks/jobs");
  const events: Array<{ name: string; detail: unknown }> = [];
  setTaskModelRuns({ providerIds: () => [], runTurn: async () => ({ content: "" }) });
  const rt = await startTaskRuntime({
    transport: bridge.transport,
    db,
    env: { dispatch: (name, detail) => void events.push({ name, detail }) },
  });
  try {
    const upcoming = await new ScheduledJobStore(db).saveScheduledJob({
      label: "Later",
      jobKind: "prompt",
      trigger: { kind: "cron", expression: "0 0 1 1 *" },
      payload: { taskType: "prompt", prompt: "x" },
    });
    const job = await new ScheduledJobStore(db).saveScheduledJob({
      id: "system:pulse-refresh",
      label: "Pulse refresh",
      jobKind: "prompt",
      resourceKind: "pulse",
      resourceId: "refresh",
      trigger: { kind: "manual" },
    });
    const d = await rt.dispatches.create({
      jobId: job.id,
      label: job.label,
      jobKind: "prompt",
      resourceKind: "pulse",
      resourceId: "refresh",
      originKind: "manual",
      triggerEvent: { kind: "manual" },
    });
    await rt.processor.process();
    await rt.processor.idle();
    const done = (await rt.dispatches.get(d.id))!;
    assert.equal(done.status, "completed", done.error ?? "");
    const state = (await rt.jobs.getScheduledJob(job.id))!.state;
    assert.ok(typeof state.lastPulseRefreshAt === "string");
    const announced = events.find((e) => e.name === PULSE_SNAPSHOT_EVENT)?.detail as {
      snapshot: { upcoming: Array<{ jobId: string }> };
    };
    assert.ok(announced, JSON.stringify(events));
    assert.deepEqual(
      announced.snapshot.upcoming.map((u) => u.jobId),
      [upcoming.id],
      "the refresh task itself is not listed",
    );
    assert.equal(
      pulseSnapshot.value?.generatedAt,
      (announced.snapshot as unknown as { generatedAt: string }).generatedAt,
    );
  } finally {
    rt.stop();
  }
});

test("configure_playbook_schedule through the schedules tools: save, list, change, delete and refusals", async () => {
  const { ScheduledTaskTools } = await import("../src/tasks/agent-tools");
  const t = new ScheduledTaskTools({ store: { db } });
  const call = async (name: string, input: Record<string, unknown>) => {
    const r = await t.call(name, input);
    return { error: r.isError === true ? r.content : null, json: r.isError ? null : JSON.parse(r.content) };
  };
  const pb = await new PlaybookStore(db).save({
    name: "Weekly review",
    scopeType: "personal",
    manifest: { inputs: [{ key: "topic" }, { key: "api_key", type: "secret", required: false }] },
  });
  const refusals: Array<[Record<string, unknown>, string]> = [
    [{}, "configure_playbook_schedule requires playbook_id or schedule_id."],
    [{ playbook_id: pb.id }, "A Playbook schedule needs a cron expression."],
    [
      { playbook_id: "builtin:weekly-planner", cron: "0 9 * * 1" },
      "Save a copy of this built-in Playbook before scheduling it.",
    ],
    [{ playbook_id: "missing", cron: "0 9 * * 1" }, "Playbook not found."],
    [{ playbook_id: pb.id, cron: "0 9 * * 1" }, "No provider or model is configured for this scheduled playbook."],
    [{ action: "delete" }, "configure_playbook_schedule delete requires schedule_id."],
  ];
  for (const [input, text] of refusals)
    assert.equal((await call("configure_playbook_schedule", input)).error, text, text);

  const saved = await call("configure_playbook_schedule", {
    playbook_id: pb.id,
    cron: "0 9 * * 1",
    provider_id: "p1",
    model: "m",
    run_kind: "run",
    input_values: { topic: " q3 ", blank: " ", api_key: "sk-live-1" },
  });
  const s = saved.json.schedule;
  // A secret value is not written into the stored schedule.
  assert.deepEqual(saved.json.secret_inputs_not_saved, ["api_key"]);
  const stored = await db.select<{ payload_json: string }>("SELECT payload_json FROM scheduled_jobs WHERE id = $1", [
    s.id,
  ]);
  assert.ok(!stored[0].payload_json.includes("sk-live-1"));
  assert.deepEqual(
    [s.label, s.run_kind, s.cron_expression, s.enabled, s.input_values],
    ["Weekly review", "run", "0 9 * * 1", true, { topic: "q3" }],
  );
  const listed = await call("list_scheduled_tasks", { scope: "playbook_schedules" });
  assert.deepEqual(
    [listed.json.counts, listed.json.playbook_schedules.map((x: { id: string }) => x.id)],
    [{ tasks: 0, playbook_schedules: 1 }, [s.id]],
  );
  const paused = await call("configure_playbook_schedule", { schedule_id: s.id, enabled: false });
  assert.deepEqual(
    [paused.json.schedule.enabled, paused.json.schedule.run_kind, paused.json.schedule.model],
    [false, "run", "m"],
  );
  assert.deepEqual((await call("configure_playbook_schedule", { action: "delete", schedule_id: s.id })).json, {
    id: s.id,
    deleted: true,
  });
  assert.equal(
    (await call("configure_playbook_schedule", { action: "delete", schedule_id: s.id })).error,
    `Playbook schedule ${s.id} not found.`,
  );
  await new PlaybookStore(db).delete(pb.id);
});

test("a due playbook schedule queued by the back-end scheduler runs through the window's task runtime", async () => {
  const { startTaskRuntime, setTaskModelRuns } = await import("../src/tasks/runtime");
  await bridge.transport.invoke("sync_set_database_ready", { ready: true });
  await bridge.transport.invoke("sync_set_background_work_enabled", { enabled: true });
  const ran: string[] = [];
  setTaskModelRuns({
    providerIds: () => ["p1"],
    runTurn: sessionTurnRunner(
      {
        transport: bridge.transport,
        db: async () => db,
        tools: shellTool(ran),
        createProvider,
        background: (p: Promise<unknown>) => void background.push(p),
      },
      () => [config],
    ),
  });
  const pb = await new PlaybookStore(db).save({
    name: "Morning sweep",
    scopeType: "personal",
    manifest: {},
    providerId: "p1",
    model: "scripted-model",
  });
  const job = await new PlaybookSchedules(db).save({ playbookId: pb.id, cron: "0 0 1 1 *", runKind: "run" });
  const rt = await startTaskRuntime({ transport: bridge.transport, db });
  try {
    await control({
      queue: [{ toolCall: { id: "s1", name: "shell", arguments: { command: "sweep" } }, text: "" }, { text: "Swept." }],
      script: { text: "Sweep" },
    });
    const ready = new Promise<void>(
      (resolve) => void bridge.transport.listen("scheduled-jobs:dispatch-ready", () => resolve()),
    );
    await db.execute("UPDATE scheduled_jobs SET next_run_at = $2 WHERE id = $1", [
      job.id,
      new Date(Date.now() - 1000).toISOString(),
    ]);
    await bridge.transport.invoke("scheduled_jobs_refresh");
    await ready;
    await rt.processor.process();
    await rt.processor.idle();
    const [d] = await rt.dispatches.listRecent({ limit: 5, jobKind: "playbook" });
    assert.equal(d.status, "completed", d.error ?? "");
    assert.equal(d.result!.title, "Unattended Run · Morning sweep");
    assert.equal(d.result!.body_markdown, "Swept.");
    // A scheduled full run has the shell; the policy's blanket allow applies to a scheduled origin.
    assert.deepEqual(ran, ["sweep"]);
    const attempts = await new DeliveryStore(db).attempts(d.id);
    assert.deepEqual(
      attempts.map((a) => [a.destination_kind, a.status]),
      [["in_app", "delivered"]],
    );
    const after = (await rt.jobs.getScheduledJob(job.id))!;
    assert.ok(after.nextRunAt! > new Date().toISOString() && after.lastError === null);
    assert.ok((await new PlaybookStore(db).getSaved(pb.id))!.lastRunAt);
  } finally {
    rt.stop();
    await new PlaybookStore(db).delete(pb.id);
  }
});
