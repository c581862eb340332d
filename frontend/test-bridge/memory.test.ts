// Conversation memory on the application database (real FTS5) with the scripted model server.
import assert from "node:assert/strict";
import { dirname, join } from "node:path";
import { pathToFileURL } from "node:url";
import { after, before, test } from "node:test";
import { AppDatabase, DbContext, type SqlSession } from "../src/db/session";
import { runLegacyMigrations } from "../src/db/legacy";
import { createModelProvider } from "../src/models/providers";
import type { ProviderConfig } from "../src/models/types";
import {
  drainMemoryReconcilerQueue,
  getWorkingBrief,
  listPendingMemoryReconcilerJobsCount,
  loadConversationMemoryContext,
  maybeCreateOrUpdateWorkingBriefForTurn,
  saveConversationToMemory,
} from "../src/memory/memory";
import {
  archiveMemoryPackById,
  attachPackToOwner,
  getMemoryPackById,
  listMountOwnerChoices,
  createMemoryPack,
  runMemoryBankSearch,
} from "../src/memory/packs";
import { type MemoryDeps } from "../src/memory/records";
import { normalizePack } from "../src/memory/state";
import {
  acceptFolderMemoryCandidate,
  dismissFolderMemoryCandidate,
  listFolderMemoryInbox,
  setFolderLearningEnabled,
} from "../src/memory/folders";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";
import { realEnv } from "../test/support/real-env";

let bridge: BridgeProcess;
let server: any;
let db: SqlSession;
let deps: MemoryDeps;
let provider: ProviderConfig;
before(async () => {
  const mod = await import(pathToFileURL(join(dirname(process.cwd()), "tests", "fakes", "model_server.mjs")).href);
  [bridge, server] = await Promise.all([startBridge(), mod.startModelServer()]);
  db = await new AppDatabase(new DbContext(bridge.transport), (d) => runLegacyMigrations(d).then(() => {})).get();
  provider = { id: "p1", name: "Scripted", type: "openai", apiKey: "", baseUrl: server.url };
  const env = realEnv();
  deps = {
    db,
    env,
    transport: bridge.transport,
    clientFor: (p) => createModelProvider(p, { transport: bridge.transport, env }),
  };
});
after(async () => {
  await Promise.all([bridge?.stop(), server?.close()]);
});

let n = 0;
async function conversation(extra: { botId?: string; folderId?: string } = {}) {
  const id = `conv${++n}`;
  await db.execute("INSERT INTO sessions (id, kind, state_json) VALUES ($1, 'chat', '{}')", [`s-${id}`]);
  await db.execute(
    "INSERT INTO conversations (id, title, session_id, provider_id, model, bot_id, folder_id) VALUES ($1, $2, $3, 'p1', 'scripted-model', $4, $5)",
    [id, `Chat ${n}`, `s-${id}`, extra.botId ?? null, extra.folderId ?? null],
  );
  return id;
}
let seqs = 0;
async function message(conv: string, role: "user" | "assistant", content: string) {
  const seq = ++seqs;
  await db.execute("INSERT INTO messages (id, conversation_id, role, content, sequence) VALUES ($1, $2, $3, $4, $5)", [
    `${conv}-m${seq}`,
    conv,
    role,
    content,
    seq,
  ]);
  return seq;
}
async function turn(conv: string, user: string, tools = 0) {
  await message(conv, "user", user);
  const seq = await message(conv, "assistant", "ok");
  return maybeCreateOrUpdateWorkingBriefForTurn(deps, {
    conversationId: conv,
    userContent: user,
    toolCallCount: tools,
    assistantSequence: seq,
  });
}
const jobs = (briefId: string) =>
  db.select<any>(
    "SELECT status, priority, reason_json, available_at, error FROM memory_reconciler_jobs WHERE brief_id = $1 ORDER BY created_at",
    [briefId],
  );
const reply = (obj: unknown) => {
  server.mode = "ok";
  server.script = {
    model: "scripted-model",
    text: "Here it is:\n```json\n" + JSON.stringify(obj) + "\n```",
    chunkChars: 40,
    toolCall: null,
    usage: { input: 20, output: 10 },
  };
};
const choice = () => ({ providers: [provider] });

test("briefs after turns: small talk makes none; a memory request queues at 80 and a second request merges into it", async () => {
  const conv = await conversation();
  assert.equal(await turn(conv, "hi there"), null);
  assert.equal(await getWorkingBrief(db, conv), null);
  const brief = (await turn(conv, "please remember that we deploy on weekdays only"))!;
  assert.deepEqual(brief.dirtyReasons, ["explicit-memory-signal"]);
  let open = await jobs(brief.id);
  assert.deepEqual(
    open.map((j: any) => [j.status, j.priority, JSON.parse(j.reason_json)]),
    [["pending", 80, ["explicit-memory-signal"]]],
  );
  const firstAvailable = open[0].available_at;
  await turn(conv, "and the staging database lives on host beta for now");
  open = await jobs(brief.id);
  assert.deepEqual(
    open.map((j: any) => [j.status, j.priority, JSON.parse(j.reason_json)]),
    [["pending", 80, ["explicit-memory-signal", "meaningful-turn"]]],
  );
  assert.equal(open[0].available_at, firstAvailable);
  const again = (await getWorkingBrief(db, conv))!;
  assert.deepEqual(again.dirtyReasons, ["explicit-memory-signal", "meaningful-turn"]);

  // Two meaningful messages start a brief whose job waits 45 seconds at priority 10; a tool call raises it to 40.
  const other = await conversation();
  assert.equal(await turn(other, "what is the capital city of Portugal today"), null);
  const b2 = (await turn(other, "and how many people live in that city right now"))!;
  assert.deepEqual(
    (await jobs(b2.id)).map((j: any) => j.priority),
    [10],
  );
  assert.ok(Date.parse((await jobs(b2.id))[0].available_at) - Date.now() > 40_000);
  await turn(other, "check the population table file", 1);
  assert.deepEqual(
    (await jobs(b2.id)).map((j: any) => j.priority),
    [40],
  );
});

test("the drain reconciles with the model, reads fenced JSON, and fails a job on transcript text", async () => {
  const conv = await conversation();
  const brief = (await turn(conv, "remember this: deploys happen on weekdays only"))!;
  // Not due yet: the drain runs nothing and answers when the earliest job falls due.
  const later = new Date(Date.now() + 3_600_000).toISOString();
  await db.execute("UPDATE memory_reconciler_jobs SET available_at = $1 WHERE status = 'pending'", [later]);
  assert.deepEqual(await drainMemoryReconcilerQueue(deps, choice()), { ran: 0, nextDueAt: later });
  const pending = await listPendingMemoryReconcilerJobsCount(db);
  await db.execute(
    "UPDATE memory_reconciler_jobs SET available_at = '2000-01-01T00:00:00.000Z' WHERE status = 'pending'",
  );
  reply({
    summary: "Deploy policy agreed.",
    constraints: [{ key: "deploys", value: "weekdays only" }],
    evidence_refs: [],
  });
  const before = server.requests.length;
  assert.deepEqual(await drainMemoryReconcilerQueue(deps, choice()), { ran: pending, nextDueAt: null });
  const sent = server.requests.slice(before).map((r: any) => r.body);
  const mine = sent.find((b: any) => b.messages[1].content.includes("remember this: deploys"));
  assert.ok(mine, "the recent turns reach the model");
  assert.match(mine.messages[0].content, /^You reconcile live working state/);
  assert.match(
    mine.messages[1].content,
    /Return a JSON object with exactly these top-level keys:\nsummary, facts, constraints/,
  );
  const after = (await getWorkingBrief(db, conv))!;
  assert.equal(after.state.summary, "Deploy policy agreed.");
  assert.equal(after.dirty, false);
  assert.equal(after.lastReconciledMessageSequence, seqs);
  assert.deepEqual(
    (await jobs(brief.id)).map((j: any) => j.status),
    ["completed"],
  );
  assert.equal(await listPendingMemoryReconcilerJobsCount(db), 0);
  const usage = await db.select<any>("SELECT task FROM model_usage_events WHERE conversation_id = $1", [conv]);
  assert.deepEqual(
    usage.map((u) => u.task),
    ["memory_reconcile"],
  );

  await turn(conv, "please remember the second rule about releases");
  await db.execute(
    "UPDATE memory_reconciler_jobs SET available_at = '2000-01-01T00:00:00.000Z' WHERE status = 'pending'",
  );
  reply({ summary: "User: asked again about rules" });
  await drainMemoryReconcilerQueue(deps, choice());
  const failed = (await jobs(brief.id)).at(-1);
  assert.deepEqual(
    [failed.status, failed.error],
    ["failed", "Memory content must be distilled state, not transcript text."],
  );
  // A code fact saying "return 1" passes.
  await turn(conv, "please remember the helper contract for errors");
  await db.execute(
    "UPDATE memory_reconciler_jobs SET available_at = '2000-01-01T00:00:00.000Z' WHERE status = 'pending'",
  );
  reply({ summary: "Helper contract.", facts: [{ key: "helper", value: "must return 1 on error" }] });
  await drainMemoryReconcilerQueue(deps, choice());
  assert.equal((await jobs(brief.id)).at(-1).status, "completed");
});

test("a long chat's reconciliation sends the newest turns within the memory model's budget; a failed job stays failed", async () => {
  // A model with a 32,000-token window: its prompt budget is the window less 4,096 for the answer.
  const small: ProviderConfig = {
    ...provider,
    id: "p-small",
    metadata: { promptBudget: { contextWindowTokens: 32_000 } },
  };
  const budget = 32_000 - 4_096;
  const conv = await conversation();
  const count = 5_000;
  await db.execute(
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $2)
     INSERT INTO messages (id, conversation_id, role, content, metadata, sequence)
     SELECT $1 || '-long-' || i, $1, CASE i % 2 WHEN 1 THEN 'user' ELSE 'assistant' END,
       'Шаг ' || i || ': ' || replace(hex(zeroblob(40)), '00', 'a note on the deploy steps '),
       CASE i WHEN 3 THEN '{"keepInMemoryPending":true}' ELSE NULL END, i FROM n`,
    [conv, count],
  );
  const brief = (await maybeCreateOrUpdateWorkingBriefForTurn(deps, {
    conversationId: conv,
    userContent: "please remember the deploy steps of this long chat",
    toolCallCount: 0,
    assistantSequence: count,
  }))!;
  await db.execute("UPDATE memory_reconciler_jobs SET available_at = '2000-01-01T00:00:00.000Z' WHERE brief_id = $1", [
    brief.id,
  ]);
  // The model answers prose: the job fails, as the user met it ("Model did not return JSON.").
  const script = server.script;
  server.script = { ...script, text: "I could not do that.", chunkChars: 40 };
  const before = server.requests.length;
  await drainMemoryReconcilerQueue(deps, {
    providers: [small],
    assignment: { providerId: small.id, model: "scripted-model" },
  });
  // Jobs other tests left may run in the same drain: this chat's requests name its messages.
  const mine = () =>
    server.requests
      .slice(before)
      .map((r: any) => r.body)
      .filter((b: any) => JSON.stringify(b.messages ?? "").includes(`${conv}-long-`));
  const sent = mine();
  assert.equal(sent.length, 1);
  const [system, user] = sent[0].messages.map((m: any) => String(m.content));
  assert.ok(
    Math.ceil((system.length + user.length) / 3) <= budget,
    `prompt of ${system.length + user.length} characters`,
  );
  const turns: Array<{ message_id: string; sequence: number }> = JSON.parse(
    user.slice(user.indexOf("Recent turns:\n") + 14, user.indexOf("\n\nReturn a JSON object")),
  );
  const seqsSent = turns.map((t) => t.sequence);
  assert.ok(turns.length > 50 && turns.length < count, `${turns.length} turns sent`);
  assert.equal(seqsSent.at(-1), count, "the newest turn goes");
  assert.equal(seqsSent[0], 3, "the kept message goes first");
  assert.deepEqual(
    seqsSent.slice(1),
    [...seqsSent.slice(1)].sort((a, b) => a - b),
  );
  assert.equal(seqsSent[1], count - turns.length + 2, "then the newest turns without a gap");
  assert.deepEqual(
    (await jobs(brief.id)).map((j: any) => [j.status, j.error]),
    [["failed", "Model did not return JSON."]],
  );
  // A failed job is not tried again by later drains.
  await drainMemoryReconcilerQueue(deps, {
    providers: [small],
    assignment: { providerId: small.id, model: "scripted-model" },
  });
  assert.equal(mine().length, 1);
  server.script = script;
});

test("a job left running by a page that reloaded mid-job runs again at the next page's first drain", async () => {
  const conv = await conversation();
  const brief = (await turn(conv, "remember this: the release train leaves on Thursdays"))!;
  await db.execute(
    "UPDATE memory_reconciler_jobs SET status = 'running', attempt_count = 1, started_at = $1, available_at = '2000-01-01T00:00:00.000Z' WHERE brief_id = $2",
    [new Date().toISOString(), brief.id],
  );
  // A later request merges into the open job, as it always has.
  await turn(conv, "please remember the Thursday train — für alle Teams");
  assert.deepEqual(
    (await jobs(brief.id)).map((j: any) => j.status),
    ["running"],
  );
  // The reloaded page opens its own session (the old one closes), as the window does.
  db = await new AppDatabase(new DbContext(bridge.transport), (d) => runLegacyMigrations(d).then(() => {})).get();
  deps = { ...deps, db };
  reply({ summary: "Release train on Thursdays.", evidence_refs: [] });
  const report = await drainMemoryReconcilerQueue(deps, choice());
  assert.ok(report.ran >= 1, JSON.stringify(report));
  assert.deepEqual(
    (await jobs(brief.id)).map((j: any) => j.status),
    ["completed"],
  );
  assert.equal((await getWorkingBrief(db, conv))!.state.summary, "Release train on Thursdays.");
});

test("the reconciler uses the model assigned to memory, and the conversation's model when that provider is gone", async () => {
  const { setSetting } = await import("../src/db/session");
  const second: ProviderConfig = { ...provider, id: "p2", name: "Memory" };
  await setSetting(db, undefined, "model_assignments", {
    memory: { providerId: "p2", model: "memory-model" },
    side_reply: { providerId: "p1", model: "x" },
  });
  const models: string[] = [];
  for (const providers of [[provider, second], [provider]]) {
    const conv = await conversation();
    await turn(conv, "please remember that releases are cut on Mondays");
    await db.execute(
      "UPDATE memory_reconciler_jobs SET available_at = '2000-01-01T00:00:00.000Z' WHERE status = 'pending'",
    );
    reply({ summary: "Release day agreed." });
    const before = server.requests.length;
    await drainMemoryReconcilerQueue(deps, { providers });
    models.push(
      ...server.requests
        .slice(before)
        .map((r: any) => r.body?.model)
        .filter(Boolean),
    );
    assert.equal((await getWorkingBrief(db, conv))!.state.summary, "Release day agreed.");
  }
  await setSetting(db, undefined, "model_assignments", null);
  assert.deepEqual(models, ["memory-model", "scripted-model"]);
});

test("saving into a pack twice: changed facts are superseded, unchanged keep their id, dropped tasks resolve", async () => {
  const conv = await conversation();
  await turn(conv, "please remember the database is postgres on port 5432");
  reply({ summary: "DB facts.", facts: [{ key: "db", value: "postgres" }] });
  const first = await (async () => {
    server.script.text = "```json\n" + JSON.stringify({ summary: "DB facts." }) + "\n```";
    const r1 = await saveConversationToMemory(deps, { conversationId: conv, ...choice() });
    return r1;
  })();
  assert.equal(first.pack.title, `Chat ${n}`);
  assert.equal(first.brief.linkedPackId, first.pack.id);
  // The saved pack takes the model's durable revision.
  reply({
    durable_summary: "Database.",
    facts: [
      { key: "db", value: "postgres" },
      { key: "port", value: "5432" },
    ],
    open_tasks: [{ title: "Migrate" }],
    tags: ["Infra"],
  });
  await message(conv, "user", "the port is now 6543");
  const second = await saveConversationToMemory(deps, { conversationId: conv, ...choice() });
  assert.equal(second.pack.id, first.pack.id);
  const ids = Object.fromEntries(second.pack.state.facts.map((f) => [`${f.key}=${f.value}`, f]));
  reply({
    durable_summary: "Database.",
    facts: [
      { key: "db", value: "postgres" },
      { key: "port", value: "6543" },
    ],
    open_tasks: [],
    tags: ["infra"],
  });
  await message(conv, "user", "done with the migration");
  const third = await saveConversationToMemory(deps, { conversationId: conv, ...choice() });
  const facts = third.pack.state.facts.map((f) => [f.key, f.value, f.status]);
  assert.deepEqual(facts, [
    ["db", "postgres", "current"],
    ["port", "5432", "superseded"],
    ["port", "6543", "current"],
  ]);
  assert.equal(third.pack.state.facts[0].id, ids["db=postgres"].id);
  assert.deepEqual(
    third.pack.state.open_tasks.map((t) => [t.title, t.status]),
    [["Migrate", "resolved"]],
  );
  const revs = await db.select<any>(
    "SELECT revision_number, revision_reason FROM memory_pack_revisions WHERE pack_id = $1 ORDER BY revision_number",
    [third.pack.id],
  );
  assert.deepEqual(
    revs.map((r) => [r.revision_number, r.revision_reason]),
    [
      [1, "save-to-memory"],
      [2, "update-memory"],
      [3, "update-memory"],
    ],
  );
  const mounts = await db.select("SELECT owner_type, owner_id FROM memory_mounts WHERE pack_id = $1", [third.pack.id]);
  assert.deepEqual(mounts, [{ owner_type: "conversation", owner_id: conv }]);
});

test("search: FTS5 prefix words ranked by title, the word fallback, archived packs apart", async () => {
  const a = await createMemoryPack(
    deps,
    "Deploy rules",
    normalizePack({ durable_summary: "How we ship", constraints: [{ key: "deploys", value: "weekdays only" }] }),
    "save-to-memory",
  );
  const b = await createMemoryPack(
    deps,
    "Kitchen notes",
    normalizePack({ durable_summary: "Cooking", facts: [{ key: "oven", value: "rules of deployment do not apply" }] }),
    "save-to-memory",
  );
  const hits = await runMemoryBankSearch(deps, "deploy-rules");
  assert.deepEqual(
    hits.slice(0, 2).map((h) => h.pack.id),
    [a.id, b.id],
  );
  assert.ok(hits[0].rank < hits[1].rank);
  const mid = await runMemoryBankSearch(deps, "ship");
  assert.deepEqual(
    mid.map((h) => h.pack.id),
    [a.id],
  );
  // "eekday" is no word prefix: the fallback finds it inside a word.
  const fallback = await runMemoryBankSearch(deps, "eekday");
  assert.deepEqual(
    fallback.map((h) => [h.pack.id, h.rank]),
    [[a.id, 1000]],
  );
  assert.deepEqual(await runMemoryBankSearch(deps, "!!"), []);
  await archiveMemoryPackById(deps, a.id);
  assert.deepEqual(
    (await runMemoryBankSearch(deps, "deploy rules")).map((h) => h.pack.id),
    [b.id],
  );
  assert.deepEqual(
    (await runMemoryBankSearch(deps, "deploy rules", { archived: true })).map((h) => h.pack.id),
    [a.id],
  );
});

test("mounts: a pack on the agent and on the conversation is attached once; owner and archive checks", async () => {
  await db.execute("INSERT INTO bots (id, name) VALUES ('bot1', 'Helper')");
  await db.execute("INSERT INTO chat_folders (id, name) VALUES ('outer', 'Outer')");
  await db.execute("INSERT INTO chat_folders (id, name, parent_id) VALUES ('inner', 'Inner', 'outer')");
  const conv = await conversation({ botId: "bot1", folderId: "inner" });
  const shared = await createMemoryPack(deps, "Shared", normalizePack({ durable_summary: "Both" }), "save-to-memory");
  const outer = await createMemoryPack(
    deps,
    "Outer pack",
    normalizePack({ durable_summary: "Outer" }),
    "save-to-memory",
  );
  await attachPackToOwner(deps, { ownerType: "conversation", ownerId: conv, packId: shared.id });
  await attachPackToOwner(deps, { ownerType: "bot", ownerId: "bot1", packId: shared.id });
  await attachPackToOwner(deps, { ownerType: "bot", ownerId: "bot1", packId: shared.id });
  await attachPackToOwner(deps, { ownerType: "folder", ownerId: "outer", packId: outer.id });
  const ctx = await loadConversationMemoryContext(deps, { conversationId: conv });
  assert.deepEqual(
    ctx.attachedPacks.map((p) => p.pack.title),
    ["Shared", "Outer pack"],
  );
  assert.equal(ctx.attachedPacks[0].text, "Shared\nSummary: Both");
  await assert.rejects(
    attachPackToOwner(deps, { ownerType: "folder", ownerId: "nope", packId: shared.id }),
    /^Error: Folder nope was not found\.$/,
  );
  await assert.rejects(
    attachPackToOwner(deps, { ownerType: "bot", ownerId: " ", packId: shared.id }),
    /Memory mounts need an owner id\./,
  );
  await archiveMemoryPackById(deps, outer.id);
  await assert.rejects(
    attachPackToOwner(deps, { ownerType: "conversation", ownerId: conv, packId: outer.id }),
    /Restore the memory pack before attaching it\./,
  );
  assert.deepEqual(
    (await loadConversationMemoryContext(deps, { conversationId: conv })).attachedPacks.map((p) => p.pack.title),
    ["Shared"],
  );
});

test("mount owners are offered by name; repeated titles carry their last update", async () => {
  await db.execute(
    "INSERT INTO conversations (id, title, updated_at) VALUES ('oc1', 'Wochenplanung – Köln', '2026-03-01T10:00:00.000Z'), ('oc2', 'Wochenplanung – Köln', '2026-03-02T11:30:00.000Z'), ('oc3', 'Solo', '2026-01-01T00:00:00.000Z')",
  );
  const chats = (await listMountOwnerChoices(db, "conversation")).filter((c) => c.id.startsWith("oc"));
  assert.deepEqual(chats, [
    { id: "oc2", label: "Wochenplanung – Köln · 2026-03-02 11:30" },
    { id: "oc1", label: "Wochenplanung – Köln · 2026-03-01 10:00" },
    { id: "oc3", label: "Solo" },
  ]);
  await db.execute("INSERT INTO bots (id, name) VALUES ('ob1', NULL)");
  assert.ok((await listMountOwnerChoices(db, "bot")).some((c) => c.id === "ob1" && c.label === "ob1"));
  await db.execute("INSERT INTO assistant_working_styles (id, name) VALUES ('ows', 'Terse')");
  const styles = await listMountOwnerChoices(db, "working_style");
  assert.deepEqual(styles[0], { id: "balanced", label: "Balanced" });
  assert.deepEqual(styles.at(-1), { id: "ows", label: "Terse" });
  // Every offered owner can be mounted on.
  const pack = await createMemoryPack(deps, "Offered", normalizePack({ durable_summary: "x" }), "save-to-memory");
  for (const c of [chats[0], styles[0], styles.at(-1)!])
    await attachPackToOwner(deps, {
      ownerType: c === chats[0] ? "conversation" : "working_style",
      ownerId: c.id,
      packId: pack.id,
    });
});

test("folder learning: statements and brief items become inbox candidates once; accepting fills the folder's pack", async () => {
  await db.execute("INSERT INTO chat_folders (id, name) VALUES ('ops', 'Ops')");
  await setFolderLearningEnabled(deps, { folderId: "ops", enabled: true });
  const conv = await conversation({ folderId: "ops" });
  const brief = (await turn(
    conv,
    "Durable rules: for this Ops folder: deploys must happen on weekdays only; we use blue-green releases everywhere.",
  ))!;
  assert.deepEqual(brief.dirtyReasons, ["folder-learning"]);
  assert.deepEqual(
    (await jobs(brief.id)).map((j: any) => j.priority),
    [40],
  );
  await db.execute(
    "UPDATE memory_reconciler_jobs SET available_at = '2000-01-01T00:00:00.000Z' WHERE status = 'pending'",
  );
  reply({
    summary: "Ops rules.",
    decisions: [
      { key: "release style", value: "blue-green for every service" },
      { key: "x", value: "short" },
    ],
    facts: [{ key: "this chat", value: "the user asked about deploys" }],
  });
  await drainMemoryReconcilerQueue(deps, choice());
  const inbox = await listFolderMemoryInbox(deps, "ops");
  assert.deepEqual(
    inbox.map((c) => [c.kind, c.key, c.value]),
    [
      ["constraint", null, "deploys must happen on weekdays only"],
      ["decision", null, "we use blue-green releases everywhere."],
      ["decision", "release style", "blue-green for every service"],
    ],
  );
  assert.equal(inbox[0].rationale, "Keeps future chats inside a known boundary.");
  assert.match(inbox[0].sourceExcerpt!, /^Durable rules: for this Ops folder/);
  // Reconciling again adds nothing new.
  await turn(conv, "please remember: nothing else changed for the ops folder today");
  await db.execute(
    "UPDATE memory_reconciler_jobs SET available_at = '2000-01-01T00:00:00.000Z' WHERE status = 'pending'",
  );
  await drainMemoryReconcilerQueue(deps, choice());
  assert.equal((await listFolderMemoryInbox(deps, "ops")).length, 3);

  const pack = await acceptFolderMemoryCandidate(deps, inbox[0].id);
  await acceptFolderMemoryCandidate(deps, inbox[2].id);
  await dismissFolderMemoryCandidate(deps, inbox[1].id);
  await assert.rejects(acceptFolderMemoryCandidate(deps, inbox[1].id), /That memory is no longer available\./);
  const saved = (await getMemoryPackById(db, pack.id))!;
  assert.equal(saved.title, "Ops Folder Memory");
  assert.equal(saved.state.durable_summary, "Shared context collected for the Ops folder.");
  assert.ok(saved.state.tags.includes("folder-memory"));
  assert.deepEqual(
    saved.state.constraints.map((c) => [c.key, c.value, c.note]),
    [["Constraint", "deploys must happen on weekdays only", `Collected from Chat ${n}.`]],
  );
  assert.deepEqual(
    saved.state.decisions.map((c) => c.key),
    ["release style"],
  );
  const ctx = await loadConversationMemoryContext(deps, { conversationId: conv });
  assert.deepEqual(
    ctx.attachedPacks.map((p) => p.pack.title),
    ["Ops Folder Memory"],
  );
  assert.deepEqual(await listFolderMemoryInbox(deps, "ops"), []);
});
