// Agents' scoped conversations in the real application database: get-or-create, reset with
// pruning, and handing a chat to an agent.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { AppDatabase, DbContext, type SqlSession } from "../src/db/session";
import { runLegacyMigrations } from "../src/db/legacy";
import {
  buildLocalBotSessionScopeKey,
  getActiveScopedConversation,
  getOrCreateScopedBotConversation,
  handoffConversationToBot,
  listRecentAgentConversations,
  resetScopedBotConversation,
} from "../src/agents/scoped";
import { expandShortcut } from "../src/agents/bot-common";
import { createConversation, insertMessage } from "../src/turns/conversation-db";
import { newId } from "../src/turns/ids";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";

let bridge: BridgeProcess;
let db: SqlSession;
before(async () => {
  bridge = await startBridge();
  db = await new AppDatabase(new DbContext(bridge.transport), (s) => runLegacyMigrations(s).then(() => {})).get();
  await db.execute("INSERT INTO bots (id, name) VALUES ('b1', 'Helper'), ('b2', 'Other')");
});
after(async () => {
  await bridge?.stop();
});

const sessionOf = async (id: string) =>
  (
    await db.select<{ status: string; scope_key: string; bot_id: string; kind: string; archived_at: string | null }>(
      "SELECT s.status, s.scope_key, s.bot_id, s.kind, s.archived_at FROM sessions s JOIN conversations c ON c.session_id = s.id WHERE c.id = $1",
      [id],
    )
  )[0];

test("get-or-create keeps one active conversation per scope; reset archives it and prunes empty drafts of that scope only", async () => {
  const scope = "tg1::tg:42";
  const first = await getOrCreateScopedBotConversation(db, {
    botId: "b1",
    scopeKey: scope,
    titleSeed: "  what is\n the weather   like today in the city of Lisbon?",
    providerId: "p1",
    model: "m",
  });
  assert.equal(first.title, "Agent: what is the weather like today in the ci…");
  assert.deepEqual(
    [first.bot_id, first.session_id, first.provider_id, first.search_lens_enabled],
    ["b1", first.id, "p1", 1],
  );
  assert.equal((await getOrCreateScopedBotConversation(db, { botId: "b1", scopeKey: scope })).id, first.id);
  const otherScope = await getOrCreateScopedBotConversation(db, { botId: "b1", scopeKey: "tg1::tg:99", titleSeed: "" });
  assert.equal(otherScope.title, "Agent Conversation");

  const second = await resetScopedBotConversation(db, { botId: "b1", scopeKey: scope, titleSeed: "again" });
  await insertMessage(db, { id: newId(), conversationId: second.id, role: "user", content: "kept" });
  assert.deepEqual(await sessionOf(second.id).then((s) => s.status), "active");
  const third = await resetScopedBotConversation(db, {
    botId: "b1",
    scopeKey: scope,
    titleSeed: "fresh",
    pruneEmptyDrafts: true,
  });
  const rows = await db.select<{ id: string }>("SELECT id FROM conversations WHERE bot_id = 'b1' ORDER BY created_at");
  assert.deepEqual(
    rows.map((r) => r.id).sort(),
    [second.id, third.id, otherScope.id].sort(),
    "the empty first one is gone, the other scope stays",
  );
  assert.equal((await sessionOf(second.id)).status, "archived");
  assert.ok((await sessionOf(second.id)).archived_at);
  assert.equal((await getActiveScopedConversation(db, "b1", scope))?.id, third.id);
  assert.deepEqual(
    (await listRecentAgentConversations(db, "b1")).map((r) => r.id),
    [second.id],
  );
});

test("handing a chat to an agent makes it the agent's local conversation and archives the one before", async () => {
  const scope = buildLocalBotSessionScopeKey("b2");
  const before = await getOrCreateScopedBotConversation(db, { botId: "b2", scopeKey: scope, titleSeed: "Other" });
  const chat = newId();
  await createConversation(db, chat, { title: "Trip plans", providerId: "p1", model: "m" });
  await insertMessage(db, { id: newId(), conversationId: chat, role: "user", content: "plan a trip" });
  const handed = await handoffConversationToBot(db, {
    conversationId: chat,
    botId: "b2",
    scopeKey: scope,
    titleSeed: "Other",
    workspacePath: "/tmp/w",
    directoryAccess: [{ path: "/data", access: "read_only" }],
    providerId: "p2",
    model: "m2",
  });
  assert.deepEqual(
    [handed.title, handed.bot_id, handed.workspace_path, handed.provider_id, handed.model],
    ["Agent: Other", "b2", "/tmp/w", "p2", "m2"],
  );
  assert.deepEqual(JSON.parse(handed.directory_access_json!), [{ path: "/data", access: "read_only" }]);
  assert.deepEqual(await sessionOf(chat), {
    status: "active",
    scope_key: scope,
    bot_id: "b2",
    kind: "bot",
    archived_at: null,
  });
  assert.equal((await sessionOf(before.id)).status, "archived");
  assert.equal((await getActiveScopedConversation(db, "b2", scope))?.id, chat);
  await assert.rejects(
    handoffConversationToBot(db, { conversationId: "missing", botId: "b2", scopeKey: scope }),
    /Conversation missing not found/,
  );
});

test("a saved shortcut expands an agent's slash prompt; the agent's own wins over a global one", async () => {
  await db.execute(`INSERT INTO shortcuts (id, scope_type, bot_id, name, description, prompt_template) VALUES
    ('s1', 'global', NULL, 'weekly-report', 'd', '  Write the weekly report.  '),
    ('s2', 'global', NULL, 'standup', 'd', 'Global standup.'),
    ('s3', 'bot', 'b1', 'standup', 'd', 'Agent standup.')`);
  assert.equal(await expandShortcut(db, "b1", "/Weekly-Report"), "Write the weekly report.");
  assert.equal(
    await expandShortcut(db, "b1", "/weekly-report  for the ops team "),
    "Write the weekly report.\n\nExtra context from me:\nfor the ops team",
  );
  assert.equal(await expandShortcut(db, "b1", "/standup"), "Agent standup.");
  assert.equal(await expandShortcut(db, "b2", "/standup"), "Global standup.");
  assert.equal(await expandShortcut(db, "b1", "/unknown"), null);
  assert.equal(await expandShortcut(db, "b1", "not a command"), null);
});
