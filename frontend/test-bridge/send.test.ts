// The send pipeline against the real back-end: shortcuts and skills from the database and the
// skills library, the turn queue while a turn runs, knowledge providers, pre-send hooks and routers.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { runLegacyMigrations } from "../src/db/legacy";
import { AppDatabase, DbContext, setSetting, type SqlSession } from "../src/db/session";
import type { Clock, ExtensionPlatform, KnowledgeProvider, PreSendHook, RouterEntry } from "../src/send/extensions";
import { LocalCommands } from "../src/commands/local";
import { SendPipeline } from "../src/send/handle-send";
import {
  GRANTS_SETTING,
  type ChooserRequest,
  type ChooserResult,
  type PipelineSendOptions,
  type ScoutReview,
} from "../src/send/send-types";
import {
  createConversation,
  listConversations,
  listMessages,
  type ConversationRow,
} from "../src/turns/conversation-db";
import { IMAGE_REFUSAL } from "../src/turns/image-capability";
import { newId } from "../src/turns/ids";
import type { ModelStreamRequest } from "../src/models/types";
import type { ProviderWithModels } from "../src/turns/providers";
import { AssistantStore } from "../src/turns/store";
import { ChatController } from "../src/ui/views/chat/controller";
import { PREFLIGHT_INSTRUCTIONS } from "../src/scout";
import { ToolRegistry } from "../src/turns/tools";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";
import { realEnv } from "../test/support/real-env";
import { NO_AGENTS, sendPipelineDeps } from "../test/support/records";
import { ScriptedProvider, text, type Reply } from "../test/support/scripted-provider";

let bridge: BridgeProcess;
let db: SqlSession;
let home: string;
before(async () => {
  bridge = await startBridge();
  home = bridge.home;
  db = await new AppDatabase(new DbContext(bridge.transport), (s) => runLegacyMigrations(s).then(() => {})).get();
  const dir = join(home, ".agents", "skills", "deploy-skill");
  mkdirSync(dir, { recursive: true });
  writeFileSync(
    join(dir, "SKILL.md"),
    "---\nname: Deploy\ndescription: Ships it\nargument-hint: <target>\n---\nDeploy $0 to $1.\n",
  );
});
after(async () => {
  await bridge?.stop();
});

const provider: ProviderWithModels = {
  id: "p1",
  name: "Scripted",
  type: "openai",
  apiKey: "",
  baseUrl: "http://127.0.0.1:9",
  metadata: null,
  customModels: [],
};

interface Rig {
  pipeline: SendPipeline;
  store: AssistantStore;
  model: ScriptedProvider;
  errors: Array<string | null>;
  replies: Array<{ title: string; content: string }>;
  sent: PipelineSendOptions[];
  composer: { providerId: string | null; model: string; workspacePath: string | null };
  composerText: string[];
  chooser: ChooserRequest[];
  commands: LocalCommands;
  // The scout's review requests, summaries and how often its switch was turned off.
  reviews: ScoutReview[];
  summaries: string[];
  scoutUsed: number;
}

function rig(
  opts: {
    replies?: Reply[];
    extensions?: ExtensionPlatform;
    choose?: (r: ChooserRequest) => ChooserResult | null;
    model?: string;
    busyGoal?: (args: string) => void;
    clock?: Clock;
    commands?: boolean;
    fallback?: Reply;
    agent?: (id: string) => { status: string } | null;
    submit?: (input: { botId: string; prompt: string; conversationId: string }) => Promise<boolean>;
    scout?: boolean;
    scoutConfirm?: boolean;
    folder?: string;
  } = {},
): Rig {
  const model = new ScriptedProvider(opts.replies ?? [], opts.fallback ?? text('"Title"'));
  const store = new AssistantStore(
    {
      transport: bridge.transport,
      env: realEnv(),
      db: async () => db,
      tools: new ToolRegistry(),
      createProvider: () => model,
      buildSystemPrompt: (i) =>
        `System. Sources: ${JSON.stringify(i.knowledge.activeKnowledgeSources.map((k) => `${k.providerLabel}/${k.label}`))}`,
    },
    (id, item, background) => r.pipeline.sendQueued(id, item, background),
  );
  let conversations: ConversationRow[] = [];
  const r: Rig = {
    store,
    model,
    errors: [],
    replies: [],
    sent: [],
    composerText: [],
    chooser: [],
    reviews: [],
    summaries: [],
    scoutUsed: 0,
    composer: { providerId: "p1", model: opts.model ?? "m", workspacePath: null },
  } as unknown as Rig;
  const reload = async () => {
    conversations = await listConversations(db);
  };
  r.commands = new LocalCommands({
    transport: bridge.transport,
    env: realEnv(),
    db: async () => db,
    store,
    composer: () => r.composer,
    providers: () => [provider],
    modelCatalog: () => [],
    conversations: () => conversations,
    reloadConversations: reload,
    chooseModel: () => {},
  });
  // Every turn the send starts is kept, with the options it was started with.
  const start = store.starter.start.bind(store.starter);
  store.starter.start = (o) => {
    r.sent.push(o as PipelineSendOptions);
    return start(o);
  };
  r.pipeline = new SendPipeline(
    sendPipelineDeps({
      services: {
        transport: bridge.transport,
        env: realEnv(),
        db: async () => db,
        store,
        extensions: opts.extensions,
        clock: opts.clock,
      },
      chat: {
        composer: () => r.composer,
        providers: () => [provider],
        conversations: () => conversations,
        reloadConversations: async () => {
          conversations = await listConversations(db);
        },
        selectedFolderId: opts.folder ? () => opts.folder! : undefined,
      },
      display: {
        setError: (_id, m) => r.errors.push(m),
        setCommandReply: (x) => r.replies.push({ title: x.title, content: x.content }),
        setComposerText: (t) => r.composerText.push(t),
        requestKnowledgeScopeGrant: async (req) => {
          r.chooser.push(req);
          return opts.choose ? opts.choose(req) : null;
        },
      },
      handlers: {
        busyGoal: opts.busyGoal ? ({ args }) => opts.busyGoal!(args) : undefined,
        agent: opts.agent,
        submitBotPrompt: opts.submit,
        builtinCommand: opts.commands ? (input) => r.commands.handleBuiltin(input) : undefined,
      },
      scouting: {
        scout: opts.scout
          ? () => ({ enabled: true, intent: "fix", depth: "lean", languages: [], confirmBeforeSend: opts.scoutConfirm })
          : undefined,
        onScoutReview: (review) => r.reviews.push(review),
        onScoutSummary: (_id, summary) => r.summaries.push(summary),
        onScoutUsed: () => r.scoutUsed++,
      },
    }),
  );
  return r;
}

async function openConversation(r: Rig): Promise<string> {
  const id = newId();
  await createConversation(db, id, { providerId: "p1", model: "m" });
  r.store.activateEmptyConversation(id);
  return id;
}

const lastUserText = (req: ModelStreamRequest) => {
  const m = req.messages.at(-1)!;
  return typeof m.content === "string" ? m.content : JSON.stringify(m.content);
};

test("a saved shortcut wins over a skill of the same name; without it the skill runs with its arguments; multi-line slash text is plain", async () => {
  const id = newId();
  await db.execute(
    "INSERT INTO shortcuts (id, scope_type, name, description, prompt_template) VALUES ($1, 'global', 'deploy', 'Ship', '  Ship the build.  ')",
    [id],
  );
  try {
    const a = rig({ replies: [text("Shipping."), text("Plain.")] });
    const conv = await openConversation(a);
    assert.equal(await a.pipeline.handleSend("/Deploy now", {}), true);
    assert.equal(lastUserText(a.model.requests[0]), "Ship the build.\n\nExtra context from me:\nnow");
    // The chat shows and stores what was typed.
    assert.deepEqual(
      (await listMessages(db, conv)).filter((m) => m.role === "user").map((m) => m.content),
      ["/Deploy now"],
    );
    const session = await db.select<{ state_json: string }>(
      "SELECT s.state_json FROM sessions s JOIN conversations c ON c.session_id = s.id WHERE c.id = $1",
      [conv],
    );
    const activity = JSON.parse(session[0].state_json).activity;
    assert.deepEqual(
      activity.map((e: { title: string; detail: string }) => [e.title, e.detail]),
      [["Ran shortcut /deploy", "now"]],
    );

    // A slash text running over two lines is sent exactly as typed.
    assert.equal(await a.pipeline.handleSend("/deploy now\nand then more", {}), true);
    assert.equal(lastUserText(a.model.requests.at(-1)!), "/deploy now\nand then more");
  } finally {
    await db.execute("DELETE FROM shortcuts WHERE id = $1", [id]);
  }
  const b = rig({ replies: [text("Deploying.")] });
  await openConversation(b);
  assert.equal(await b.pipeline.handleSend("/Deploy web prod", {}), true);
  const sent = lastUserText(b.model.requests[0]);
  assert.match(
    sent,
    /^Deploy web to prod\.\n\n---\n\nSkill runtime context:\n- Active skill: \/Deploy\n- Source: personal\n- Skill root: .*deploy-skill\n/,
  );
  assert.deepEqual(b.sent[0].inputs.initialLoadedToolNames, ["list_skill_files", "read_skill_file"]);
  // A lower-case name is not the skill "Deploy": sent as typed.
  const c = rig({ replies: [text("Hm.")] });
  await openConversation(c);
  await c.pipeline.handleSend("/deploy web", {});
  assert.equal(lastUserText(c.model.requests[0]), "/deploy web");
});

test("an image goes only to a model that may read it", async () => {
  for (const [model, refused] of [
    ["text-embedding-3-small", true],
    ["house-model-7", false],
  ] as const) {
    const r = rig({ model, replies: [text("Seen.")] });
    await openConversation(r);
    const got = await r.pipeline.handleSend("What is this?", { attachments: [{ kind: "image", name: "a.png" }] });
    assert.equal(got, !refused, model);
    assert.equal(r.errors.includes(IMAGE_REFUSAL), refused, model);
    assert.equal(r.sent.length, refused ? 0 : 1, model);
  }
});

const waitFor = async (cond: () => boolean | Promise<boolean>, what: string) => {
  const end = Date.now() + 5000;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((res) => setTimeout(res, 10));
  }
};

test("/goal, /btw, /recap and /compact work in a local chat", async () => {
  const r = rig({ commands: true, replies: [text("Report drafted."), text('"Report Chat"'), text("Side answer.")] });
  await r.store.start();
  const conv = await openConversation(r);
  const reply = () => r.commands.reply.value;

  // A goal is set and its prompt runs as the conversation's next turn.
  assert.equal(await r.pipeline.handleSend("/goal finish the report", {}), undefined);
  assert.equal(reply()?.title, "Goal set");
  await waitFor(
    async () => (await listMessages(db, conv)).some((m) => m.content === "Report drafted."),
    "the goal's turn",
  );
  assert.equal(lastUserText(r.model.requests[0]), "finish the report");
  await waitFor(() => r.store.conversations.view(conv).assistantState === "idle", "the goal turn's end");
  await Promise.all(r.store.background);
  assert.equal(await r.pipeline.handleSend("/goal status", {}), undefined);
  assert.deepEqual([reply()?.title, reply()?.content], ["Active goal", "finish the report\n0/42 turns"]);

  // A side question streams into the reply and stores no message.
  const before = (await listMessages(db, conv)).length;
  await r.pipeline.handleSend("/btw what was the goal?", {});
  assert.deepEqual(
    [reply()?.title, reply()?.content, reply()?.prompt, reply()?.isStreaming],
    ["By the way", "Side answer.", "what was the goal?", false],
  );
  assert.equal((await listMessages(db, conv)).length, before);
  assert.deepEqual(reply()?.modelAssignments, {
    id: "side_reply",
    providerId: "p1",
    providerName: "Scripted",
    model: "m",
    source: "default",
  });

  // The recap reads the session's activity.
  await r.pipeline.handleSend("/recap", {});
  assert.equal(reply()?.title, "Recap");
  assert.ok(
    reply()!.content.startsWith("Recap\nDone\n- Did answered a side question: what was the goal?"),
    reply()!.content,
  );

  // A forced compaction holds the conversation busy while it runs.
  const states: string[] = [];
  const stop = r.store.views.subscribe((v) => states.push(v[conv]?.assistantState ?? "idle"));
  await r.pipeline.handleSend("/compact", {});
  stop();
  assert.ok(states.includes("streaming"));
  assert.equal(r.store.conversations.view(conv).assistantState, "idle");
  // One exchange leaves nothing old enough to summarize.
  assert.deepEqual(
    [reply()?.title, reply()?.error, reply()?.content],
    [
      "Context unchanged",
      null,
      "Nothing needed summarizing yet. Veldra Fenn waits until there is enough older history to summarize.",
    ],
  );
  r.store.stop();
});

test("a prompt typed while a turn runs is queued and sent after it; /goal goes to the goal handler", async () => {
  let release!: () => void;
  const gate = new Promise<void>((res) => {
    release = res;
  });
  const goals: string[] = [];
  const r = rig({
    busyGoal: (args) => goals.push(args),
    replies: [
      async (req) => {
        req.onEvent({ type: "text_delta", delta: "Working" });
        await gate;
        return text(" done.");
      },
    ],
    // The title request and the queued prompt may come in either order.
    fallback: (req) => (lastUserText(req) === "second" ? text("Second answer.") : text('"Title"')),
  });
  await r.store.start();
  const conv = await openConversation(r);
  const first = r.pipeline.handleSend("first", {});
  const until = async (cond: () => boolean | Promise<boolean>, what: string) => {
    const end = Date.now() + 5000;
    while (!(await cond())) {
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await new Promise((res) => setTimeout(res, 10));
    }
  };
  await until(() => r.store.conversations.view(conv).assistantState !== "idle", "the first turn");
  const accepted: string[] = [];
  assert.equal(
    await r.pipeline.handleSend("second", { onAccepted: ({ conversationId }) => accepted.push(conversationId) }),
    true,
  );
  assert.deepEqual(accepted, [conv]);
  assert.deepEqual(
    r.store.conversations.view(conv).queue?.queued.map((q) => q.content),
    ["second"],
  );
  assert.equal(await r.pipeline.handleSend("/goal finish the report", {}), true);
  assert.deepEqual(goals, ["finish the report"]);
  release();
  assert.equal(await first, true);
  await until(
    async () => (await listMessages(db, conv)).some((m) => m.content === "Second answer."),
    "the queued prompt's answer",
  );
  const rows = await listMessages(db, conv);
  assert.deepEqual(
    rows.map((m) => m.content),
    ["first", "Working done.", "second", "Second answer."],
  );
  await until(() => (r.store.conversations.view(conv).queue?.queued.length ?? 0) === 0, "an empty queue");
  r.store.stop();
});

test("an agent's conversation hands the prompt to the agent, or says why it cannot", async () => {
  const submitted: Array<{ botId: string; prompt: string; conversationId: string }> = [];
  const cases: Array<[string, { status: string } | null, boolean, boolean | undefined, string[]]> = [
    ["accepted", { status: "running" }, true, true, []],
    ["not ready", { status: "running" }, false, false, ["This agent is not ready to take a new prompt yet."]],
    ["stopped", { status: "stopped" }, true, false, ["Start this agent from Agents before chatting with it."]],
    ["gone", null, true, false, ["This agent is no longer available. Start a new chat to continue."]],
  ];
  for (const [name, agent, accept, want, errors] of cases) {
    submitted.length = 0;
    const r = rig({
      agent: () => agent,
      submit: async (x) => {
        submitted.push(x);
        return accept;
      },
    });
    const conv = await openConversation(r);
    await db.execute("UPDATE conversations SET bot_id = 'bot-1', title = 'Helper' WHERE id = $1", [conv]);
    r.composer = { providerId: "p1", model: "m2", workspacePath: null };
    assert.equal(await r.pipeline.handleSend("/status", {}), want, name);
    assert.deepEqual(r.errors, errors, name);
    assert.deepEqual(
      submitted.map((x) => [x.botId, x.prompt, x.conversationId]),
      want === undefined || errors.length === 0 || name === "not ready" ? [["bot-1", "/status", conv]] : [],
      name,
    );
    assert.equal(r.model.requests.length, 0, name);
    // The composer's model choice moved to the agent's conversation before the hand-over.
    if (name === "accepted") assert.equal((await listConversations(db)).find((c) => c.id === conv)?.model, "m2");
  }
});

test("a queued prompt for a chat that no longer exists stays queued and the drain reports why", async () => {
  const r = rig({ replies: [text("never")] });
  const gone = newId();
  await bridge.transport.invoke("turn_queue_submit", {
    conversationId: gone,
    content: "still there?",
    mode: "queue",
    metadata: null,
  });
  r.store.current.value = gone;
  assert.equal(await r.store.drainer.drain(gone), "send_rejected");
  assert.equal(
    r.store.conversations.view(gone).error,
    "[app] failed to run queued prompt: This queued chat no longer exists.",
  );
  assert.equal(r.model.requests.length, 0);
  const left = await bridge.transport.invoke("turn_queue_snapshot", { conversationId: gone });
  assert.deepEqual(
    left.queued.map((q) => q.content),
    ["still there?"],
  );
});

function knowledge(
  n: number,
  opts: Partial<KnowledgeProvider> = {},
  seen: Array<Record<string, unknown>> = [],
): KnowledgeProvider[] {
  return Array.from({ length: n }, (_, i) => ({
    id: `ext:chatContextProvider:k${i}`,
    extensionId: "ext",
    extensionName: "Wiki",
    contributionId: `k${i}`,
    label: `Source ${String(i).padStart(2, "0")}`,
    title: `Source ${i}`,
    mode: "manual" as const,
    priority: 0,
    run: async (req: Record<string, unknown>) => {
      seen.push(req);
      return { content: "x".repeat(20_000), citations: ["a", " ", 3] };
    },
    ...opts,
  }));
}

test("each knowledge provider's context is cut to its share: 5,000 for two, 600 for twenty", async () => {
  for (const [count, limit] of [
    [2, 5000],
    [20, 600],
  ]) {
    const seen: Array<Record<string, unknown>> = [];
    const providers = knowledge(count, {}, seen);
    const r = rig({ extensions: { knowledgeProviders: () => providers }, replies: [text("ok")] });
    await openConversation(r);
    for (const p of providers) r.pipeline.toggleKnowledgeProvider(p.id, true);
    assert.equal(await r.pipeline.handleSend("what do the docs say?", {}), true);
    assert.equal(seen.length, count);
    assert.ok(seen.every((s) => s.maxCharacters === limit));
    const sent = lastUserText(r.model.requests[0]);
    assert.ok(sent.startsWith("Use the following knowledge context"));
    assert.ok(sent.endsWith("# User request\n\nwhat do the docs say?"));
    // The first context arrives cut to its share.
    const first = sent.split(/\n## \d+\. /)[1];
    assert.ok(first.includes(`\n${"x".repeat(limit - 80)}\n\n[Context shortened.]`));
    assert.ok(!first.includes("x".repeat(limit - 79)));
    // The chat shows the typed text; the metadata names the providers with their cleaned citations.
    const user = (await listMessages(db, r.store.current.value!)).find((m) => m.role === "user")!;
    assert.equal(user.content, "what do the docs say?");
    const meta = JSON.parse(user.metadata!);
    assert.equal(meta.extensionChatContext.providers.length, count);
    assert.deepEqual(meta.extensionChatContext.providers[0].citations, ["a"]);
  }
});

test("automatic providers alone add no context, but their required source choice still applies; 'Send without sources' sends bare", async () => {
  const seen: Array<Record<string, unknown>> = [];
  const [auto] = knowledge(
    1,
    {
      mode: "automatic",
      scopeSelection: { required: true, allowOnce: true, allowChat: true },
      listScopes: async () => [
        { id: "wiki", label: "Team wiki" },
        { id: "old", label: "Old", status: "unavailable" },
      ],
    },
    seen,
  );
  const r = rig({
    extensions: { knowledgeProviders: () => [auto] },
    replies: [text("plain")],
    choose: (req) => ({ grant: req.defaultGrant, selectedScopesByProviderId: {} }),
  });
  await openConversation(r);
  assert.equal(await r.pipeline.handleSend("hello", {}), true);
  assert.equal(r.chooser.length, 1);
  assert.deepEqual(
    r.chooser[0].providers[0].scopes.map((s) => s.id),
    ["wiki", "old"],
  );
  assert.equal(r.chooser[0].defaultGrant, "once");
  assert.equal(seen.length, 0);
  assert.deepEqual(r.sent[0].inputs.activeKnowledgeSources, []);
  assert.equal(lastUserText(r.model.requests[0]), "hello");

  // Cancelling the chooser ends the send quietly.
  const c = rig({ extensions: { knowledgeProviders: () => [auto] } });
  await openConversation(c);
  assert.equal(await c.pipeline.handleSend("hello", {}), false);
  assert.deepEqual([c.errors, c.sent.length], [[], 0]);

  // A chat grant is stored and used by the next send without asking again.
  const g = rig({
    extensions: { knowledgeProviders: () => [auto] },
    replies: [text("a"), text("b")],
    choose: () => ({ grant: "chat", selectedScopesByProviderId: { [auto.id]: [{ id: "wiki", label: "Team wiki" }] } }),
  });
  const conv = await openConversation(g);
  await g.pipeline.handleSend("first", {});
  await g.pipeline.handleSend("second", {});
  assert.equal(g.chooser.length, 1);
  assert.deepEqual(
    g.sent.map((s) => s.inputs.activeKnowledgeSources?.map((k) => [k.id, k.label])),
    [[[`${auto.id}:wiki`, "Team wiki"]], [[`${auto.id}:wiki`, "Team wiki"]]],
  );
  // The model's system prompt names the chosen source.
  assert.equal(g.model.requests[0].systemPrompt, 'System. Sources: ["Source 00/Team wiki"]');
  const grants = await db.select<{ value: string }>("SELECT value FROM settings WHERE key = $1", [GRANTS_SETTING]);
  assert.deepEqual(
    JSON.parse(grants[0].value).map((x: { owner: { id: string }; scopeId: string; grant: string }) => [
      x.owner.id,
      x.scopeId,
      x.grant,
    ]),
    [[conv, "wiki", "chat"]],
  );
  await setSetting(db, undefined, GRANTS_SETTING, []);

  // Nothing usable to choose from refuses the send.
  const none = { ...auto, listScopes: async () => [{ id: "old", label: "Old", disabled: true }] };
  const n = rig({ extensions: { knowledgeProviders: () => [none] } });
  await openConversation(n);
  assert.equal(await n.pipeline.handleSend("hello", {}), false);
  assert.deepEqual(n.errors, ["Choose a knowledge source before sending."]);
});

test("with the scout on, the model gets the scouted workspace context and the chat keeps the typed text", async () => {
  const ws = join(home, "scout-ws");
  mkdirSync(join(ws, "src"), { recursive: true });
  writeFileSync(
    join(ws, "src", "login.ts"),
    "export function loginUser(name: string) {\n  return name.length > 0;\n}\n",
  );
  const r = rig({ scout: true, replies: [text("Fixed.")] });
  const conv = await openConversation(r);
  await db.execute("UPDATE conversations SET workspace_path = $2 WHERE id = $1", [conv, ws]);
  assert.equal(await r.pipeline.handleSend("fix the loginUser check", {}), true);
  const sent = lastUserText(r.model.requests[0]);
  assert.notEqual(sent, "fix the loginUser check");
  assert.match(sent, /login\.ts/);
  const user = (await listMessages(db, conv)).find((m) => m.role === "user")!;
  assert.equal(user.content, "fix the loginUser check");
  assert.deepEqual(JSON.parse(user.metadata!).contextScout.paths, ["src/login.ts"]);
  // The scout runs once: its switch turns off.
  assert.equal(r.scoutUsed, 1);
  // A slash text is never scouted.
  const plain = rig({ scout: true, replies: [text("ok")] });
  const c2 = await openConversation(plain);
  await db.execute("UPDATE conversations SET workspace_path = $2 WHERE id = $1", [c2, ws]);
  await plain.pipeline.handleSend("/not-a-command at all", {});
  assert.equal(lastUserText(plain.model.requests[0]), "/not-a-command at all");
});

test("with review before sending the turn stops at the review reply; the reviewed prompt goes out with the files kept", async () => {
  const ws = join(home, "scout-review-ws");
  mkdirSync(join(ws, "src"), { recursive: true });
  writeFileSync(
    join(ws, "src", "login.ts"),
    "export function loginUser(name: string) {\n  return name.length > 0;\n}\n",
  );
  writeFileSync(
    join(ws, "src", "logout.ts"),
    "export function logoutUser(name: string) {\n  return name.length > 0;\n}\n",
  );
  const r = rig({ scout: true, scoutConfirm: true, replies: [text("Fixed.")] });
  const conv = await openConversation(r);
  await db.execute("UPDATE conversations SET workspace_path = $2 WHERE id = $1", [conv, ws]);
  assert.equal(await r.pipeline.handleSend("fix the loginUser and logoutUser checks", {}), false);
  // Nothing went to the model or the database; the chat shows the prompt and the review reply.
  assert.equal(r.model.requests.length, 0);
  assert.deepEqual(await listMessages(db, conv), []);
  assert.deepEqual(
    r.store.conversations.view(conv).messages.map((m) => [m.role, m.content]),
    [
      ["user", "fix the loginUser and logoutUser checks"],
      ["assistant", "**Review context before sending**\n\nReview the selected context, then send when ready."],
    ],
  );
  assert.equal(r.reviews.length, 1);
  const review = r.reviews[0];
  assert.deepEqual([review.conversationId, review.artifact.task], [conv, "fix the loginUser and logoutUser checks"]);
  assert.deepEqual(review.artifact.hits.map((h) => h.relativePath).sort(), ["src/login.ts", "src/logout.ts"]);
  assert.equal(r.scoutUsed, 0, "the switch stays on until the reviewed prompt is sent");

  // The edited prompt goes out with only the file kept; metadata and summary follow the review.
  assert.equal(
    await r.pipeline.preparation.sendReviewed(review, "fix only the loginUser check", ["src/login.ts"]),
    true,
  );
  const sent = lastUserText(r.model.requests[0]);
  const points = sent.slice(sent.indexOf("## Suggested starting points"), sent.indexOf("## Project map"));
  assert.match(points, /### 1\. src\/login\.ts/);
  assert.doesNotMatch(points, /logout\.ts/);
  assert.match(sent, /## Original request\nfix only the loginUser check\n/);
  const user = (await listMessages(db, conv)).find((m) => m.role === "user")!;
  assert.equal(user.content, "fix only the loginUser check");
  const meta = JSON.parse(user.metadata!).contextScout;
  assert.deepEqual([meta.paths, meta.filesSelected], [["src/login.ts"], 1]);
  assert.equal(r.scoutUsed, 1);
  assert.match(r.summaries.at(-1)!, /Picked 1\./);
  // The chat shows the reviewed prompt once, with its answer; the unsent review pair is gone.
  assert.deepEqual(
    r.store.conversations.view(conv).messages.map((m) => [m.role, m.content]),
    [
      ["user", "fix only the loginUser check"],
      ["assistant", "Fixed."],
    ],
  );
});

test("the chat's scouted send runs the read-only preflight on the chat's model with the mapped languages", async () => {
  const ws = join(home, "scout-chat-ws");
  mkdirSync(join(ws, "app"), { recursive: true });
  writeFileSync(join(ws, "app", "billing.py"), "def total(items):\n    return sum(i.price for i in items)\n");
  const brief = {
    refinedPrompt: "Fix total() in app/billing.py so it skips refunded items.",
    suggestions: [{ relativePath: "app/billing.py", reason: "defines total", confidence: 5 }],
  };
  const model = new ScriptedProvider([], (req) =>
    (req.systemPrompt ?? "").startsWith(PREFLIGHT_INSTRUCTIONS[0])
      ? text("```json\n" + JSON.stringify(brief) + "\n```")
      : text("Fixed."),
  );
  const tools = new ToolRegistry();
  for (const name of ["read_file", "shell"])
    tools.register({
      definition: { name, description: name, input_schema: { type: "object", properties: {} } },
      run: async () => ({ content: "" }),
    });
  const store: AssistantStore = new AssistantStore(
    {
      transport: bridge.transport,
      env: realEnv(),
      db: async () => db,
      tools,
      createProvider: () => model,
    },
    (id, item, background) => chat.pipeline.sendQueued(id, item, background),
  );
  const chat: ChatController = new ChatController(
    store,
    async () => db,
    realEnv(),
    () => model,
    NO_AGENTS,
    bridge.transport,
  );
  chat.providers.value = [provider];
  chat.choice.value = { providerId: "p1", model: "m" };
  chat.scout.value = { enabled: true, intent: "fix", depth: "lean", confirmBeforeSend: false };
  chat.scoutLanguages.value = ["python", "rust"];
  const conv = newId();
  await createConversation(db, conv, { providerId: "p1", model: "m", workspacePath: ws });
  store.activateEmptyConversation(conv);
  assert.equal(await chat.pipeline.handleSend("total is wrong for refunds", {}), true);
  await Promise.all(store.background);
  const preflight = model.requests.find((q) => (q.systemPrompt ?? "").startsWith(PREFLIGHT_INSTRUCTIONS[0]));
  assert.ok(preflight, "the preflight request reached the model");
  assert.equal(preflight.systemPrompt, PREFLIGHT_INSTRUCTIONS.join("\n"));
  assert.match(lastUserText(preflight), /^You are a read-only preflight assistant\./);
  assert.match(lastUserText(preflight), /\nEnabled languages: python, rust\n/);
  // Only the reading tools are offered to it.
  assert.deepEqual(
    preflight.tools.map((t) => t.name),
    ["read_file"],
  );
  const turn = model.requests.find((q) => q !== preflight && q.tools.length > 0)!;
  assert.match(lastUserText(turn), /Fix total\(\) in app\/billing\.py so it skips refunded items\./);
  assert.match(lastUserText(turn), /Languages enabled: python, rust/);
  const meta = JSON.parse((await listMessages(db, conv)).find((m) => m.role === "user")!.metadata!).contextScout;
  assert.deepEqual(
    [meta.mode, meta.modelScout.status, meta.languages, meta.paths],
    ["agentic", "used", ["python", "rust"], ["app/billing.py"]],
  );
});

test("the selected folder takes a new chat and the open untouched one, never a chat with messages", async () => {
  await db.execute("INSERT INTO chat_folders (id, name) VALUES ('f1', 'Work') ON CONFLICT DO NOTHING", []);
  const folderOf = async (id: string) =>
    (await db.select<{ folder_id: string | null }>("SELECT folder_id FROM conversations WHERE id = $1", [id]))[0]
      ?.folder_id;
  // No open chat: the new one is created in the folder.
  const a = rig({ folder: "f1", replies: [text("a"), text("b")] });
  await a.pipeline.handleSend("hello", {});
  const created = a.store.current.value!;
  assert.equal(await folderOf(created), "f1");
  // An untouched open chat is moved into it; once it has messages it stays where it is.
  const b = rig({ replies: [text("c")] });
  const conv = await openConversation(b);
  const bf = rig({ folder: "f1", replies: [text("d"), text("e")] });
  bf.store.activateEmptyConversation(conv);
  await bf.pipeline.handleSend("first", {});
  assert.equal(await folderOf(conv), "f1");
  await db.execute("INSERT INTO chat_folders (id, name) VALUES ('f2', 'Home') ON CONFLICT DO NOTHING", []);
  const moved = rig({ folder: "f2", replies: [text("f")] });
  moved.store.activateEmptyConversation(conv);
  await moved.pipeline.handleSend("second", {});
  assert.equal(await folderOf(conv), "f1");
});

test("a switched-on prompt check refuses the send while the protection service is not ready", async () => {
  await setSetting(db, undefined, "data_protection_prompt_filter_enabled", true);
  try {
    const ready = await bridge.transport.invoke("data_protection_status", {});
    assert.notEqual(ready?.ready, true);
    const r = rig({ replies: [text("must not be asked")] });
    const conv = await openConversation(r);
    assert.equal(await r.pipeline.handleSend("my card is 4111 1111 1111 1111", {}), true);
    assert.equal(r.model.requests.length, 0);
    assert.deepEqual(await listMessages(db, conv), []);
    assert.equal(r.store.conversations.view(conv).error, "Data Protection is not set up. Nothing was sent.");
    // The prompt showed "checking" and now says that it was not sent.
    assert.equal(r.sent[0].inputs.dataProtectionDisplayState, "checking");
    const shown = r.store.conversations.view(conv).messages.find((m) => m.role === "user")!;
    assert.deepEqual(
      [shown.content, shown.dataProtection?.state],
      ["Data Protection could not check this prompt. Nothing was sent.", "failed"],
    );
  } finally {
    await setSetting(db, undefined, "data_protection_prompt_filter_enabled", false);
  }
});

function hook(mode: PreSendHook["mode"], answer: unknown, canModify = true): PreSendHook {
  return {
    id: `h-${mode}`,
    extensionId: "ext",
    extensionName: "Guard",
    title: "",
    mode,
    priority: 0,
    canModify,
    run: async () => answer,
  };
}

test("pre-send hooks: observe never stops, a transform's block only asks for review, a replace fills the composer and ends the send", async () => {
  const cases: Array<[string, PreSendHook, boolean, { title: string; content: string } | null, string[]]> = [
    ["observe", hook("observe", { decision: "block", message: "no" }), true, null, []],
    [
      "transform block",
      hook("transform", { decision: "block", message: "Check the secret." }),
      false,
      { title: "Guard", content: "Check the secret." },
      [],
    ],
    [
      "replace",
      hook("transform", { action: "transform", text: "Safer text" }),
      false,
      { title: "Guard", content: "Guard updated the draft. Review it before sending." },
      ["Safer text"],
    ],
    [
      "transform without permission",
      hook("transform", { decision: "replace", text: "x", message: "Looks off" }, false),
      false,
      { title: "Guard", content: "Looks off" },
      [],
    ],
  ];
  for (const [name, h, goesOn, reply, composer] of cases) {
    const r = rig({ extensions: { preSendHooks: () => [h] }, replies: [text("sent")] });
    const conv = await openConversation(r);
    assert.equal(await r.pipeline.handleSend("my secret plan", {}), goesOn, name);
    assert.equal(r.model.requests.length > 0, goesOn, name);
    assert.deepEqual(r.replies[0] ?? null, reply, name);
    assert.deepEqual(r.composerText, composer, name);
    if (!goesOn) {
      assert.deepEqual(await listMessages(db, conv), [], name);
      assert.deepEqual(r.store.conversations.view(conv).messages, [], name);
    }
  }
});

function router(resolve: RouterEntry["source"]): RouterEntry {
  return { id: "auto-pick", label: "Auto Pick", group: "Routers", priority: 0, source: resolve };
}

test("a model router's choice is used; its failures refuse the send with their texts", async () => {
  const events: Array<{ type: string; data: Record<string, unknown> }> = [];
  const ok = rig({
    extensions: {
      routerEntries: () => [
        router({
          kind: "builtin",
          resolve: () => ({ status: "resolved", providerId: "p1", model: "m-fast", reason: "short" }),
        }),
      ],
      publishEvent: (e) => events.push(e),
    },
    replies: [text("routed")],
  });
  ok.composer = { providerId: null, model: "auto-pick", workspacePath: null };
  assert.equal(await ok.pipeline.handleSend("hi", {}), true);
  assert.deepEqual(
    [ok.model.requests[0].model, ok.sent[0].inputs.routedBy],
    ["m-fast", { entryId: "auto-pick", entryLabel: "Auto Pick", reason: "short", usedFallback: false }],
  );
  const conv = (await listConversations(db)).find((c) => c.id === ok.store.current.value)!;
  assert.deepEqual([conv.provider_id, conv.model], ["veldra.virtual", "auto-pick"]);
  // Extensions hear the turn's lifecycle with the routed provider and model.
  assert.deepEqual(
    events.map((e) => e.type),
    ["message.sent", "assistant.started", "assistant.completed"],
  );
  assert.deepEqual(
    [events[2].data.source, events[2].data.providerId, events[2].data.model, events[2].data.assistantContentLength],
    ["chat", "p1", "m-fast", 6],
  );

  const never = new Promise(() => {});
  const cases: Array<[string, ExtensionPlatform, string]> = [
    [
      "unconfigured provider",
      {
        routerEntries: () => [
          router({ kind: "builtin", resolve: () => ({ status: "resolved", providerId: "nope", model: "x" }) }),
        ],
      },
      "Auto Pick picked a model from a provider that isn't set up. Pick a model manually to continue.",
    ],
    [
      "no runner",
      { routerEntries: () => [router({ kind: "extension", extensionId: "e", command: "pick" })] },
      "Auto Pick isn't available right now.",
    ],
    [
      "unresolved",
      { routerEntries: () => [router({ kind: "builtin", resolve: () => ({ status: "unresolved", message: "  " }) })] },
      "Auto Pick couldn't pick a model. Pick one manually to continue.",
    ],
    [
      "thrown",
      {
        routerEntries: () => [router({ kind: "extension", extensionId: "e", command: "pick" })],
        runRouterCommand: async () => {
          throw new Error("Router crashed.");
        },
      },
      "Router crashed.",
    ],
    [
      "invalid",
      { routerEntries: () => [router({ kind: "builtin", resolve: () => ({ status: "resolved", model: "x" }) })] },
      "Auto Pick couldn't pick a model.",
    ],
    [
      "slow",
      {
        routerEntries: () => [router({ kind: "extension", extensionId: "e", command: "pick" })],
        runRouterCommand: () => never,
      },
      "Auto Pick took too long to pick a model.",
    ],
  ];
  for (const [name, ext, message] of cases) {
    // The router's time-out runs on the injected clock: here it is over at once.
    const r = rig({
      extensions: ext,
      clock: {
        now: () => Date.now(),
        setTimeout: (f) => setTimeout(f, 0),
        clearTimeout: (t) => clearTimeout(t as NodeJS.Timeout),
      },
    });
    r.composer = { providerId: null, model: "auto-pick", workspacePath: null };
    assert.equal(await r.pipeline.handleSend("hi", {}), false, name);
    assert.deepEqual(r.errors, [message], name);
    assert.equal(r.model.requests.length, 0, name);
  }
});

test("the conversation's computer-use and search-lens switches and the attached files reach the turn", async () => {
  const cases = [
    { name: "defaults", set: null, computerUse: false, searchLens: true },
    { name: "switched", set: [1, 0], computerUse: true, searchLens: false },
  ] as const;
  for (const c of cases) {
    const r = rig({ replies: [text("Done.")] });
    const conv = await openConversation(r);
    if (c.set)
      await db.execute("UPDATE conversations SET computer_use_enabled = $2, search_lens_enabled = $3 WHERE id = $1", [
        conv,
        ...c.set,
      ]);
    const notes = await bridge.transport.invoke("attachment_prepare_text_file_from_bytes", {
      input: { filename: "todo.txt", mimeType: "text/plain", source: "drop", bytes: [...Buffer.from("buy milk")] },
    });
    assert.equal(await r.pipeline.handleSend("Read this", { attachments: [notes as never] }), true, c.name);
    assert.deepEqual(
      [r.sent[0].switches?.computerUse, r.sent[0].switches?.searchLens],
      [c.computerUse, c.searchLens],
      c.name,
    );
    assert.match(lastUserText(r.model.requests[0]), /File: todo\.txt[\s\S]*buy milk/, c.name);
    const stored = await db.select<{ filename: string; source: string }>(
      "SELECT filename, source FROM message_attachments WHERE conversation_id = $1",
      [conv],
    );
    assert.deepEqual(
      stored.map((s) => [s.filename, s.source]),
      [["todo.txt", "drop"]],
      c.name,
    );
  }
});

test("extensions hear how a turn ended (a failure with its error, a stop), and a sender's failing callback leaves the turn to run", async () => {
  const events: Array<{ type: string; data: Record<string, unknown> }> = [];
  const seen = () => events.splice(0).map((e) => [e.type, e.data.error]);
  // The prompt check is on and its service is not ready: the check fails the turn before any model request.
  await setSetting(db, undefined, "data_protection_prompt_filter_enabled", true);
  try {
    const failing = rig({ extensions: { publishEvent: (e) => events.push(e) }, replies: [text("must not be asked")] });
    const conv = await openConversation(failing);
    const thrown = () => {
      throw new Error("the sender's own fault");
    };
    assert.equal(await failing.pipeline.handleSend("hi", { onAccepted: thrown }), true);
    assert.deepEqual(seen(), [
      ["message.sent", undefined],
      ["assistant.started", undefined],
      ["assistant.failed", "Data Protection is not set up. Nothing was sent."],
    ]);
    assert.equal(failing.store.conversations.view(conv).assistantState, "idle");

    // Stopped once the turn took the prompt: the turn ends as stopped.
    const stopped = rig({ extensions: { publishEvent: (e) => events.push(e) }, replies: [text("must not be asked")] });
    const second = await openConversation(stopped);
    assert.equal(
      await stopped.pipeline.handleSend("stop me", { onAccepted: () => stopped.store.cancelStream(second) }),
      true,
    );
    assert.deepEqual(
      seen().map(([type]) => type),
      ["message.sent", "assistant.started", "assistant.stopped"],
    );
    assert.equal(failing.model.requests.length + stopped.model.requests.length, 0);
  } finally {
    await setSetting(db, undefined, "data_protection_prompt_filter_enabled", false);
  }
});
