// Subagents end to end: the spawn tool opens a card, the child turn runs against the scripted model
// through the real back-end and database, its permission requests wait in Mission Control's queue,
// and the handoff comes back as the tool result.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { runLegacyMigrations } from "../src/db/legacy";
import { AppDatabase, DbContext, type SqlSession } from "../src/db/session";
import type { VNode } from "preact";
import { MissionControl, missionControl, subagentsRouter } from "../src/mission";
import { createModelProvider } from "../src/models/providers";
import { SessionApprovals } from "../src/permissions/session";
import { sqlPermissionSources } from "../src/permissions/store";
import { createConversation, getConversation, listMessages } from "../src/turns/conversation-db";
import { newId } from "../src/turns/ids";
import type { ProviderConfig } from "../src/models/types";
import { ToolRegistry } from "../src/turns/tools";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";
import { startModelServer, type ModelServer } from "../test/support/model-server";
import { realEnv } from "../test/support/real-env";
import { SubagentWait, ToolCard } from "../src/ui/views/chat/parts";

let bridge: BridgeProcess;
let server: ModelServer;
let db: SqlSession;
before(async () => {
  [bridge, server] = await Promise.all([startBridge(), startModelServer()]);
  db = await new AppDatabase(new DbContext(bridge.transport), (d) => runLegacyMigrations(d).then(() => {})).get();
});
after(async () => {
  await server?.stop();
  await bridge?.stop();
});

const control = (body: unknown) =>
  fetch(`${server.url}/__control`, {
    method: "POST",
    body: JSON.stringify(body),
    headers: { "content-type": "application/json" },
  });
const requests = async () =>
  (await (await fetch(`${server.url}/__requests`)).json()) as Array<{
    path: string;
    body: { tools?: Array<{ function: { name: string } }> };
  }>;
const until = async (cond: () => boolean, what: string, ms = 5000) => {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
};

function setup() {
  const env = realEnv();
  const ran: string[] = [];
  const tools = new ToolRegistry();
  for (const name of ["shell", "read_file", "write_file", "spawn_subagent"]) {
    tools.register({
      definition: { name, description: name, input_schema: { type: "object" } },
      run: async (i) => (ran.push(`${name} ${JSON.stringify(i)}`), { content: "3 passing" }),
    });
  }
  const provider: ProviderConfig = {
    id: "p",
    name: "Scripted",
    type: "openai",
    apiKey: "sk-test",
    baseUrl: server.url,
    metadata: null,
    customModels: [],
  };
  const mc = new MissionControl({ env, db: async () => db });
  let reloaded = 0;
  const router = subagentsRouter({
    control: mc,
    env,
    turnOf: () => ({ providerConfig: provider, model: "scripted-model", workspacePath: "/tmp" }),
    spawn: {
      turn: {
        transport: bridge.transport,
        db: async () => db,
        tools,
        createProvider: (c) => createModelProvider(c, { transport: bridge.transport, env }),
      },
      permissions: {
        sources: sqlPermissionSources(db, bridge.transport, new SessionApprovals()),
        context: (id) => ({ owner: { type: "conversation", id } }),
      },
    },
    onConversationsChanged: () => void reloaded++,
  });
  return { mc, ran, router, reloaded: () => reloaded };
}

async function chat() {
  const id = newId();
  await createConversation(db, id, { providerId: "p", model: "scripted-model" });
  return id;
}

test("a Test Runner asks through Mission Control before its command, then hands off; the board survives a restart", async () => {
  const { mc, ran, router, reloaded } = setup();
  const source = await chat();
  await control({
    mode: "ok",
    queue: [
      { text: "", toolCall: { id: "call_1", name: "shell", arguments: { command: "npm test" } } },
      { text: "Ran npm test: 3 passing. No failures." },
    ],
  });
  const before = (await requests()).length;
  const pending = router(
    {
      id: "spawn-1",
      name: "spawn_subagent",
      input: { task: "Run the tests", preset_id: "test runner", objective: "Green CI" },
    },
    { transport: bridge.transport, flags: {}, conversationId: source },
  );
  await until(() => mc.board.pendingDecisions().length === 1, "the approval request");
  const [decision] = mc.board.pendingDecisions();
  const mission = mc.board.state.value.runs[0];
  const card = mission.cards[0];
  assert.deepEqual(
    [decision.requestedTool, decision.presetName, card.status, mission.status],
    ["Run command: npm test", "Test Runner", "waiting_on_approval", "blocked"],
  );
  assert.deepEqual(ran, [], "nothing runs before the user decides");
  // The main chat's tool card says that the helper waits, and offers the way to the board.
  missionControl.value = mc;
  const spawnCall = {
    id: "spawn-1",
    name: "spawn_subagent",
    input: { task: "Run the tests" },
    status: "executing" as const,
  };
  const shown = () => {
    const card = ToolCard({ call: spawnCall }) as VNode<{ children: unknown[]; "data-status": string }>;
    const [summary, wait] = card.props.children as [
      VNode<{ children: Array<VNode<{ children: string }>> }>,
      VNode<{ waiting: string }> | false,
    ];
    return {
      status: card.props["data-status"],
      label: summary.props.children[1].props.children,
      wait: wait && wait.type === SubagentWait ? wait.props.waiting : null,
    };
  };
  assert.deepEqual(shown(), {
    status: "waiting_on_approval",
    label: "Waiting for approval",
    wait: "Waiting for approval: Run command: npm test",
  });
  mc.approvals.decide(decision.id, "approve");
  assert.deepEqual(shown(), { status: "executing", label: "Running", wait: null });
  const result = (await pending)!;
  assert.equal(result.isError, false);
  assert.deepEqual(ran, ['shell {"command":"npm test"}']);
  const child = card.childConversationId!;
  assert.equal(
    result.content,
    [
      "Test Runner finished the subagent task.",
      `Mission Control mission: ${mission.id}`,
      "Mission Control card: Run the tests",
      `Child conversation: ${child}`,
      "",
      "Ran npm test: 3 passing. No failures.",
    ].join("\n"),
  );
  assert.deepEqual(
    [card.status, card.column, card.nextAction, mission.status],
    ["review", "review", "Review handoff", "review"],
  );
  assert.ok(card.evidence.includes("Tool result captured"));
  assert.ok(card.evidence.includes("Handoff: Ran npm test: 3 passing. No failures."));
  assert.ok(card.tokens.input > 0);
  assert.equal(reloaded(), 1);
  assert.equal((await getConversation(db, child))?.title, "Test Runner: Run the tests");
  const rows = await listMessages(db, child);
  assert.match(rows[0].content, /^You are a focused subagent spawned by Mission Control\./);
  assert.match(rows[0].content, /Mission objective:\nGreen CI\n/);
  // The child was offered the command tool but neither file edits nor more subagents.
  const sent = (await requests()).slice(before).filter((r) => r.path.endsWith("/chat/completions"));
  assert.deepEqual(sent[0].body.tools?.map((t) => t.function.name).sort(), ["read_file", "shell"]);

  missionControl.value = null;
  await mc.board.flush();
  const restarted = new MissionControl({ env: realEnv(), db: async () => db });
  await restarted.board.load();
  assert.equal(restarted.board.mission(mission.id)?.cards[0].status, "review");
});

test("a helper without shell cannot run a command; a stopped card ends its run and its request", async () => {
  const { mc, ran, router } = setup();
  const source = await chat();
  await control({
    mode: "ok",
    queue: [
      { text: "", toolCall: { id: "call_2", name: "shell", arguments: { command: "rm -rf /" } } },
      { text: "I could not run commands." },
    ],
  });
  const skeptic = await router(
    { id: "s", name: "spawn_subagent", input: { task: "Critique the plan", preset_id: "skeptic" } },
    { transport: bridge.transport, flags: {}, conversationId: source },
  );
  assert.equal(skeptic!.isError, false);
  assert.deepEqual(ran, []);
  assert.deepEqual(mc.board.pendingDecisions(), []);

  await control({
    mode: "ok",
    queue: [{ text: "", toolCall: { id: "call_3", name: "shell", arguments: { command: "make test" } } }],
  });
  const stopped = router(
    {
      id: "t",
      name: "spawn_subagent",
      input: { task: "Run make", preset_id: "test-runner", objective: "Another goal" },
    },
    { transport: bridge.transport, flags: {}, conversationId: source },
  );
  await until(() => mc.board.pendingDecisions().length === 1, "the approval request");
  const card = mc.board.findCard(mc.board.pendingDecisions()[0].cardId)!.card;
  assert.equal(mc.board.state.value.runs.length, 2, "a different objective opens a new mission");
  mc.stopCard(card.id);
  const r = (await stopped)!;
  assert.deepEqual([r.isError, r.content], [true, "Subagent failed: Cancelled"]);
  assert.deepEqual([card.status, card.nextAction], ["blocked", "You stopped this one"]);
  assert.deepEqual(ran, []);
});

test("a child turn's prompt lists the chat's skills and says subagents are off", async () => {
  const env = realEnv();
  const provider: ProviderConfig = {
    id: "p",
    name: "Scripted",
    type: "openai",
    apiKey: "sk-test",
    baseUrl: server.url,
    metadata: null,
    customModels: [],
  };
  const prompts: Array<{
    offer: { skills: Array<{ name: string }> };
    switches: { allowSubagents: boolean };
    customInstructions: string;
  }> = [];
  const router = subagentsRouter({
    control: new MissionControl({ env, db: async () => db }),
    env,
    turnOf: () => ({
      providerConfig: provider,
      model: "scripted-model",
      workspacePath: "/tmp",
      skills: [{ name: "deploy", description: "Ship the site" }],
    }),
    spawn: {
      turn: {
        transport: bridge.transport,
        db: async () => db,
        tools: new ToolRegistry(),
        createProvider: (c) => createModelProvider(c, { transport: bridge.transport, env }),
      },
      systemPrompt: (i) => (prompts.push(i), "child prompt"),
      permissions: {
        sources: sqlPermissionSources(db, bridge.transport, new SessionApprovals()),
        context: (id) => ({ owner: { type: "conversation", id } }),
      },
    },
  });
  await control({ mode: "ok", queue: [{ text: "Mapped the repo." }] });
  const result = await router(
    { id: "spawn-2", name: "spawn_subagent", input: { task: "Map the repo", preset_id: "codebase-cartographer" } },
    { transport: bridge.transport, flags: {}, conversationId: await chat() },
  );
  assert.equal(result?.isError, false);
  assert.deepEqual(
    prompts.map((p) => [p.offer.skills.map((s) => s.name), p.switches.allowSubagents]),
    [[["deploy"], false]],
  );
  assert.match(prompts[0].customInstructions, /^You are Codebase Cartographer, a Mission Control subagent\./);
});
