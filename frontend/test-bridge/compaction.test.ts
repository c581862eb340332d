// Compaction against the application database and the scripted model server, with failures
// injected into the session update and the exclusion step.
import assert from "node:assert/strict";
import { dirname, join } from "node:path";
import { pathToFileURL } from "node:url";
import { after, before, test } from "node:test";
import { AppDatabase, DbContext, type SqlSession } from "../src/db/session";
import { runLegacyMigrations } from "../src/db/legacy";
import { finishBudget } from "../src/context/budget";
import {
  compactConversationContext,
  providerSummarizer,
  runManualContextCompaction,
  sqlCompactionStore,
  SUMMARY_SYSTEM_PROMPT,
  type CompactionStore,
} from "../src/context/compaction";
import { createModelProvider } from "../src/models/providers";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";
import { realEnv } from "../test/support/real-env";

let bridge: BridgeProcess;
let server: any;
let db: SqlSession;
before(async () => {
  const mod = await import(pathToFileURL(join(dirname(process.cwd()), "tests", "fakes", "model_server.mjs")).href);
  [bridge, server] = await Promise.all([startBridge(), mod.startModelServer()]);
  db = await new AppDatabase(new DbContext(bridge.transport), (d) => runLegacyMigrations(d).then(() => {})).get();
});
after(async () => {
  await Promise.all([bridge?.stop(), server?.close()]);
});

const env = realEnv();
let seq = 0;
async function conversation(turns: number): Promise<{ conv: string; session: string }> {
  const n = ++seq;
  const conv = `c${n}`;
  const session = `s${n}`;
  await db.execute("INSERT INTO sessions (id, kind, state_json) VALUES ($1, 'chat', $2)", [
    session,
    JSON.stringify({ keep: "me", contextSummary: "older summary" }),
  ]);
  await db.execute("INSERT INTO conversations (id, session_id) VALUES ($1, $2)", [conv, session]);
  let s = 0;
  for (let i = 0; i < turns; i++) {
    await db.execute(
      "INSERT INTO messages (id, conversation_id, role, content, sequence) VALUES ($1, $2, 'user', $3, $4)",
      [`${conv}-u${i}`, conv, `request ${i}: ${"words ".repeat(400)}`, ++s],
    );
    const calls = [
      { id: `t${i}`, name: "read_file", input: { path: `src/f${i}.ts` }, status: "completed", result: "contents" },
    ];
    await db.execute(
      "INSERT INTO messages (id, conversation_id, role, content, tool_calls, metadata, sequence) VALUES ($1, $2, 'assistant', $3, $4, $5, $6)",
      [`${conv}-a${i}`, conv, `answer ${i}`, JSON.stringify(calls), JSON.stringify({ note: i }), ++s],
    );
  }
  return { conv, session };
}

const budget = finishBudget({ source: "fallback", detail: "", window: 8_000, reserved: 2_000 }, {});
const client = () =>
  createModelProvider(
    { id: "p", name: "P", type: "openai", apiKey: "", baseUrl: server.url },
    { transport: bridge.transport, env },
  );

async function state(session: string) {
  return JSON.parse(
    ((await db.select("SELECT state_json FROM sessions WHERE id = $1", [session]))[0] as any).state_json,
  );
}
async function liveIds(conv: string) {
  const rows = await db.select<{ id: string; metadata: string | null }>(
    "SELECT id, metadata FROM messages WHERE conversation_id = $1 ORDER BY sequence",
    [conv],
  );
  return rows.filter((r) => !(r.metadata && JSON.parse(r.metadata).excludeFromContext)).map((r) => r.id);
}

test("automatic compaction summarises the oldest rows with the model and excludes them", async () => {
  server.mode = "ok";
  server.script = {
    model: "scripted-model",
    text: "## Current Progress\n- Files read.",
    chunkChars: 5,
    toolCall: null,
    usage: { input: 10, output: 5 },
  };
  const { conv, session } = await conversation(6);
  const store = sqlCompactionStore(db);
  const below = await compactConversationContext(
    {
      conversationId: conv,
      sessionId: session,
      budget: { ...budget, compactAtTokens: 1_000_000 },
      fixedPromptTokens: 500,
      trigger: "auto",
      placement: "before_assistant",
      model: "scripted-model",
    },
    { store, summarize: providerSummarizer(client(), "scripted-model"), env },
  );
  assert.equal(below.skippedReason, "below_threshold");

  const r = await compactConversationContext(
    {
      conversationId: conv,
      sessionId: session,
      budget,
      fixedPromptTokens: 500,
      trigger: "auto",
      placement: "after_assistant",
      model: "scripted-model",
    },
    { store, summarize: providerSummarizer(client(), "scripted-model"), env },
  );
  assert.equal(r.summary, "## Current Progress\n- Files read.");
  const sent = server.requests.at(-1).body;
  assert.equal(sent.messages[0].content, SUMMARY_SYSTEM_PROMPT);
  assert.match(
    sent.messages[1].content,
    /Existing handoff summary to preserve when still relevant:\nolder summary\n\nEarlier conversation excerpt:\nUser: request 0/,
  );
  assert.match(
    sent.messages[1].content,
    /- read_file \(completed\); input: \{"path":"src\/f0\.ts"\}; result: contents/,
  );
  const live = await liveIds(conv);
  assert.ok(live.includes(`${conv}-u4`) && live.includes(`${conv}-a5`), "the last two user turns stay live");
  assert.equal(live.includes(`${conv}-u0`), false);
  assert.equal(live.includes(r.inlineMessage!.id), false);
  const s = await state(session);
  assert.equal(s.keep, "me");
  assert.equal(s.contextSummary, r.summary);
  assert.equal(s.compactionHistory.length, 1);
  assert.equal(s.compactedContext.compactionCount, 1);
  assert.equal(s.compactedContext.compactedMessageCount, r.historyEntry!.compactedMessageCount);
  assert.ok(s.compactedContext.filesTouched.includes("src/f0.ts"));
  // The excluded rows keep their own metadata.
  const a0 = (await db.select<{ metadata: string }>("SELECT metadata FROM messages WHERE id = $1", [`${conv}-a0`]))[0];
  assert.deepEqual(JSON.parse(a0.metadata), { note: 0, excludeFromContext: true });
});

test("forced compaction with too few turns has nothing to do; an empty summary is retried, then fails", async () => {
  const { conv, session } = await conversation(3);
  const store = sqlCompactionStore(db);
  let asked = 0;
  const none = await runManualContextCompaction(
    { conversationId: "nobody", sessionId: session, budget, fixedPromptTokens: 0, model: "m" },
    { store, summarize: async () => "x", env },
  );
  assert.equal(none.skippedReason, "no_eligible_messages");
  await assert.rejects(
    runManualContextCompaction(
      { conversationId: conv, sessionId: session, budget, fixedPromptTokens: 0, model: "m" },
      { store, summarize: async () => (asked++, "  "), env },
    ),
    /Context compaction produced an empty summary\./,
  );
  assert.equal(asked, 3);
  assert.equal((await liveIds(conv)).length, 6);
});

test("a failed session update or exclusion rolls everything back", async () => {
  for (const failAt of ["session", "exclude"] as const) {
    const { conv, session } = await conversation(6);
    const real = sqlCompactionStore(db);
    let marks = 0;
    const store: CompactionStore = {
      ...real,
      async writeSessionState(id, st) {
        if (failAt === "session") throw new Error("disk full");
        return real.writeSessionState(id, st);
      },
      async setMessageMetadata(id, meta) {
        if (failAt === "exclude" && meta?.excludeFromContext && ++marks === 3) throw new Error("locked");
        return real.setMessageMetadata(id, meta);
      },
    };
    const before = await state(session);
    const beforeRows = await db.select(
      "SELECT id, metadata FROM messages WHERE conversation_id = $1 ORDER BY sequence",
      [conv],
    );
    await assert.rejects(
      runManualContextCompaction(
        { conversationId: conv, sessionId: session, budget, fixedPromptTokens: 0, model: "m" },
        { store, summarize: async () => "## Open Work\n- x", env },
      ),
      failAt === "session" ? /disk full/ : /locked/,
    );
    assert.deepEqual(
      await db.select("SELECT id, metadata FROM messages WHERE conversation_id = $1 ORDER BY sequence", [conv]),
      beforeRows,
      failAt,
    );
    assert.deepEqual(await state(session), before, failAt);
  }
});
