// Standing goals against the real back-end: the goal in the session state, the agent prompt queue
// (goal prompts with their marker, the pending-user-prompt check, purges), the chat turn queue,
// and the judge as a model call to the scripted model server.
import assert from "node:assert/strict";
import { dirname, join } from "node:path";
import { pathToFileURL } from "node:url";
import { after, before, test } from "node:test";
import {
  continueAgentGoal,
  continueChatGoal,
  goalPromptIsStale,
  runGoalCommand,
  type GoalCommandContext,
} from "../src/turns/goals";
import { evaluateGoalAfterTurn, JUDGE_SYSTEM_PROMPT } from "../src/turns/goal-judge";
import { GoalStore, markerMatchesGoal } from "../src/turns/goal-store";
import { AppDatabase, DbContext, type SqlSession } from "../src/db/session";
import { runLegacyMigrations } from "../src/db/legacy";
import { createModelProvider } from "../src/models/providers";
import type { ProviderConfig } from "../src/models/types";
import { Registry } from "../src/registry/store";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";
import { realEnv } from "../test/support/real-env";

let bridge: BridgeProcess;
let server: any;
let db: SqlSession;
let agentId: string;
let otherAgentId: string;
let provider: ProviderConfig;
const env = realEnv();

before(async () => {
  const mod = await import(pathToFileURL(join(dirname(process.cwd()), "tests", "fakes", "model_server.mjs")).href);
  [bridge, server] = await Promise.all([startBridge(), mod.startModelServer()]);
  const appDb = new AppDatabase(new DbContext(bridge.transport), (d) => runLegacyMigrations(d).then(() => {}));
  db = await appDb.get();
  const registry = new Registry(bridge.transport, () => appDb.get(), { error: () => {} });
  agentId = (await registry.agents.create("Goal keeper", {})).id;
  await registry.agents.start(agentId);
  otherAgentId = (await registry.agents.create("Bystander", {})).id;
  await registry.agents.start(otherAgentId);
  provider = { id: "p", name: "Scripted", type: "openai", apiKey: "", baseUrl: server.url };
});
after(async () => {
  await Promise.all([bridge?.stop(), server?.close()]);
});

const deps = () => ({ transport: bridge.transport, env, db: async () => db });
const judgeRequests = () =>
  server.requests.filter((r: any) => r.method === "POST" && r.path.includes("chat/completions")).length;
const judgeSays = (done: boolean, reason: string) => {
  server.mode = "ok";
  server.script = {
    model: "scripted-model",
    text: JSON.stringify({ done, reason }),
    chunkChars: 7,
    toolCall: null,
    usage: { input: 9, output: 4 },
  };
};

let seq = 0;
async function conversation(botId: string | null = agentId): Promise<string> {
  const id = `goal-conv-${++seq}`;
  await db.execute(
    "INSERT INTO conversations (id, title, provider_id, model, bot_id) VALUES ($1, 'Goal', 'p', 'scripted-model', $2)",
    [id, botId],
  );
  return id;
}
async function sessionOf(conversationId: string): Promise<string> {
  const rows = await db.select<{ session_id: string }>("SELECT session_id FROM conversations WHERE id = $1", [
    conversationId,
  ]);
  return rows[0].session_id;
}
async function drainAgentQueue(): Promise<Array<{ prompt: string; metadata?: any; conversation_id?: string | null }>> {
  const out = [];
  for (;;) {
    const next = await bridge.transport.invoke("dequeue_bot_prompt", { botId: agentId });
    if (!next || !next.prompt) break;
    out.push(next);
    await bridge.transport.invoke("complete_bot_processing", { botId: agentId });
  }
  return out;
}

function command(conversationId: string | null, args: string, extra: Partial<GoalCommandContext> = {}) {
  return runGoalCommand(
    {
      args,
      origin: "channel",
      agentId,
      conversationId,
      selection: { providerId: "p", model: "scripted-model" },
      sender: "u1",
      senderName: "Ana",
      channelId: "ch",
      chatId: "chat-9",
      ...extra,
    },
    deps(),
  );
}
const turn = (conversationId: string, sessionId: string, reply: string) =>
  continueAgentGoal(
    {
      agentId,
      sessionId,
      conversationId,
      reply,
      sender: "u1",
      senderName: "Ana",
      channelId: "ch",
      chatId: "chat-9",
      providerConfig: provider,
      model: "scripted-model",
    },
    deps(),
  );

test("an agent's goal: first prompt, judged continuation with its marker, user prompts first, limit, resume and the completion shortcut", async () => {
  const conv = await conversation();
  const set = await command(conv, "Write the release notes");
  assert.equal(
    set.content,
    "Goal set (42-turn budget): Write the release notes\nVeldra Fenn will keep working after each turn until the goal is done, paused, cleared, blocked, or the budget runs out.",
  );
  const session = await sessionOf(conv);
  const goal = await new GoalStore(deps().db, env).read(session);
  const marker = { kind: "goal", sessionId: session, goalCreatedAt: goal!.createdAt, goal: "Write the release notes" };
  const [first] = await drainAgentQueue();
  assert.equal(first.prompt, "Write the release notes");
  assert.deepEqual(first.metadata, marker);
  assert.equal(await goalPromptIsStale(first.metadata, deps()), false);

  // A user prompt waiting in the queue goes first: no judge, nothing queued.
  const before = judgeRequests();
  await bridge.transport.invoke("enqueue_bot_prompt", { botId: agentId, prompt: "what time is it?", sender: "u1" });
  assert.equal(await turn(conv, session, "Started on the notes."), null);
  assert.equal(judgeRequests(), before);
  assert.deepEqual(
    (await drainAgentQueue()).map((p) => p.prompt),
    ["what time is it?"],
  );

  judgeSays(false, "only the intro is written");
  const evaluation = await turn(conv, session, "The goal is not complete yet: I wrote the intro.");
  assert.equal(judgeRequests(), before + 1);
  const sent = server.requests.filter((r: any) => r.path.includes("chat/completions")).at(-1).body;
  assert.equal(sent.messages[0].content, JUDGE_SYSTEM_PROMPT);
  assert.match(
    sent.messages[1].content,
    /^Goal:\nWrite the release notes\n\nAssistant response:\nThe goal is not complete yet/,
  );
  assert.equal(evaluation?.message, "Continuing toward goal (1/42): only the intro is written");
  assert.equal(evaluation?.queued, true);
  // Another agent's waiting prompt does not hold this agent's goal back.
  await bridge.transport.invoke("enqueue_bot_prompt", { botId: otherAgentId, prompt: "unrelated", sender: "u2" });
  assert.equal(await goalPromptIsStale(marker, deps(), { agentId }), false);
  assert.equal((await bridge.transport.invoke("dequeue_bot_prompt", { botId: otherAgentId }))!.prompt, "unrelated");
  await bridge.transport.invoke("complete_bot_processing", { botId: otherAgentId });
  // A user prompt that arrives behind a queued continuation runs first: the continuation yields.
  await bridge.transport.invoke("enqueue_bot_prompt", { botId: agentId, prompt: "one more thing", sender: "u1" });
  const queued = (await bridge.transport.invoke("dequeue_bot_prompt", { botId: agentId }))!;
  assert.equal(await goalPromptIsStale(queued.metadata, deps()), false);
  assert.equal(await goalPromptIsStale(queued.metadata, deps(), { agentId }), true);
  await bridge.transport.invoke("complete_bot_processing", { botId: agentId });
  assert.deepEqual(
    (await drainAgentQueue()).map((p) => p.prompt),
    ["one more thing"],
  );
  assert.equal((await turn(conv, session, "Noted. The goal is not done yet."))?.queued, true);
  const [cont] = await drainAgentQueue();
  assert.match(cont.prompt, /^\[Continuing toward your standing goal\]\nGoal: Write the release notes\n/);
  assert.deepEqual(cont.metadata, marker);
  assert.equal(cont.conversation_id, conv);
  const usage = await db.select<{ task: string }>("SELECT task FROM model_usage_events WHERE session_id = $1", [
    session,
  ]);
  assert.deepEqual(
    usage.map((u) => u.task),
    ["goal_judge", "goal_judge"],
  );

  // A lower budget pauses the goal and purges its queued prompts; the old marker is stale.
  await turn(conv, session, "Still working, more work remains.");
  assert.equal((await command(conv, "limit 3")).content, "Goal paused: 3/3 turns - Write the release notes");
  assert.deepEqual(await drainAgentQueue(), []);
  assert.equal(await goalPromptIsStale(marker, deps()), true);
  assert.equal(
    (await command(conv, "status")).content,
    "Write the release notes\n3/3 turns - turn budget exhausted (3/3)",
  );

  assert.equal(
    (await command(conv, "resume")).content,
    "Goal resumed: Write the release notes\nSend a prompt to continue the loop.",
  );
  const requests = judgeRequests();
  const done = await turn(conv, session, "All sections are written. The goal is complete.");
  assert.equal(judgeRequests(), requests);
  assert.equal(done?.status, "done");
  assert.equal(done?.message, "Goal achieved: Assistant explicitly stated that the goal is complete.");
  assert.equal(await new GoalStore(deps().db, env).read(session), null);
  assert.deepEqual(await drainAgentQueue(), []);
  const status = await command(conv, "");
  assert.deepEqual([status.title, status.content], ["No active goal", "Set one with /goal <text>."]);
});

test("a budget of 2 pauses after the second judged turn; clear and pause purge the queued goal prompts", async () => {
  const conv = await conversation();
  await command(conv, "Tidy the repo");
  await command(conv, "limit 2");
  const session = await sessionOf(conv);
  judgeSays(false, "not yet");
  await drainAgentQueue();
  assert.equal((await turn(conv, session, "step one"))?.status, "active");
  const second = await turn(conv, session, "step two");
  assert.equal(second?.status, "paused");
  assert.equal(second?.queued, false);
  assert.equal(second?.goal?.pausedReason, "turn budget exhausted (2/2)");
  assert.equal((await drainAgentQueue()).length, 1); // only the first continuation

  await command(conv, "resume");
  assert.equal((await turn(conv, session, "step three"))?.queued, true);
  assert.equal((await command(conv, "clear")).content, "Goal cleared.");
  assert.deepEqual(await drainAgentQueue(), []);
  assert.equal((await command(conv, "clear")).content, "No active goal.");
  assert.equal((await command(conv, "pause")).content, "No goal set.");
  assert.equal((await command(null, "pause")).content, "No active conversation is available for /goal yet.");
  assert.equal(
    (await command(null, "Do it", { selection: null })).content,
    "This agent does not have a model yet. Use /model use <model_id> or /model list first.",
  );
});

test("clearing the goal while the judge runs: the evaluation says so and queues nothing", async () => {
  const conv = await conversation();
  await command(conv, "Answer every issue");
  await drainAgentQueue();
  const session = await sessionOf(conv);
  const store = new GoalStore(deps().db, env);
  judgeSays(false, "keep going");
  const clearing = {
    ...deps(),
    createProvider: (c: ProviderConfig) => {
      const real = createModelProvider(c, { transport: bridge.transport, env });
      return {
        ...real,
        stream: async (req: any) => {
          await store.clear(session);
          return real.stream(req);
        },
      };
    },
  };
  const res = await evaluateGoalAfterTurn(
    { sessionId: session, lastResponse: "Answered two of them.", providerConfig: provider, model: "scripted-model" },
    clearing,
  );
  assert.equal(res.status, "inactive");
  assert.equal(res.message, "Goal changed before the judge finished.");
  assert.equal(res.shouldContinue, false);
  assert.deepEqual(await drainAgentQueue(), []);
});

test("the chat's goal loop runs through the conversation's turn queue", async () => {
  const conv = await conversation(null);
  const local = (args: string, extra: Partial<GoalCommandContext> = {}) =>
    runGoalCommand(
      {
        args,
        origin: "local",
        conversationId: conv,
        selection: { providerId: "p", model: "scripted-model" },
        ...extra,
      },
      deps(),
    );
  assert.equal(
    (await local("Fix the flaky test", { turnRunning: true })).content,
    "Veldra Fenn is already running. Stop the current turn before setting a new goal.",
  );
  const set = await local("Fix the flaky test");
  assert.deepEqual(set.localReply, {
    title: "Goal set",
    content:
      "Fix the flaky test\n42-turn budget. Veldra Fenn will keep working after each turn until the goal is done, paused, cleared, blocked, or the budget runs out.",
  });
  const session = await sessionOf(conv);
  const snapshot = () => bridge.transport.invoke("turn_queue_snapshot", { conversationId: conv });
  const [item] = (await snapshot()).queued;
  assert.equal(item.content, "Fix the flaky test");
  assert.equal(markerMatchesGoal(item.metadata, await new GoalStore(deps().db, env).read(session), session), true);
  await bridge.transport.invoke("turn_queue_delete", { conversationId: conv, itemId: item.id });

  judgeSays(false, "test still flaky");
  const next = await continueChatGoal(
    {
      conversationId: conv,
      sessionId: session,
      reply: "I added a retry.",
      providerConfig: provider,
      model: "scripted-model",
    },
    deps(),
  );
  assert.equal(next?.queued, true);
  assert.equal((await snapshot()).queued.length, 1);
  const paused = await local("pause");
  assert.deepEqual([paused.title, paused.content], ["Goal paused", "Goal paused: Fix the flaky test"]);
  assert.deepEqual((await snapshot()).queued, []);
  assert.equal((await local("clear")).content, "Goal cleared.");
  assert.deepEqual((await local("clear")).localReply, { title: "No active goal", content: "Nothing to clear." });
});
