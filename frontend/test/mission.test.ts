// Mission Control rules without a back-end: presets, mission grouping, card events, the approval
// queue (one by one, all at once, per helper, automatic), stopping, deleting and the restart rules.
import assert from "node:assert/strict";
import { test } from "node:test";
import type { SqlRunner } from "../src/db/session";
import {
  BUILTIN_PRESETS,
  CUSTOM_PRESETS_KEY,
  findPreset,
  listPresets,
  presetFromInput,
  subagentsRouter,
  MissionControl,
  buildSubagentAssignmentPrompt,
  childConversationTitle,
  subagentToolAllowed,
} from "../src/mission";
import { readableAction, READ_ONLY_CONSEQUENCE, RISKY_CONSEQUENCE } from "../src/mission/approvals";
import { missionsListText } from "../src/mission/records";
import type { SubagentDeps } from "../src/mission/run";
import { FakeEnv } from "./support/fake";

const preset = (id: string) => BUILTIN_PRESETS.find((p) => p.id === id)!;
const call = (id: string, name = "shell", input: Record<string, unknown> = { command: "npm test" }) => ({
  id,
  name,
  input,
});

// One saved row, as the application database keeps it.
function memoryDb() {
  const rows = new Map<string, string>();
  const db: SqlRunner = {
    async select(_sql, values) {
      const v = rows.get(String(values?.[0]));
      return (v === undefined ? [] : [{ state_json: v }]) as never[];
    },
    async execute(_sql, values) {
      rows.set(String(values?.[0]), String(values?.[1]));
      return { rowsAffected: 1, lastInsertId: null } as never;
    },
  };
  return { rows, db: async () => db };
}

function board(env = new FakeEnv()) {
  return { env, mc: new MissionControl({ env }) };
}

test("presets: built-ins first, stored entries missing required fields dropped, input presets get their defaults", () => {
  const env = new FakeEnv();
  env.storage.setItem(
    CUSTOM_PRESETS_KEY,
    JSON.stringify([
      {
        id: "custom-new",
        name: "Newest",
        role: "r",
        promptStarter: "p",
        boundaries: ["b"],
        outputContract: ["o"],
        toolPolicy: { shell: true },
      },
      { id: "custom-bad", name: "No starter", role: "r", boundaries: [], outputContract: [] },
      { id: "custom-old", name: "Older", role: "r", promptStarter: "p", boundaries: [], outputContract: ["o"] },
    ]),
  );
  assert.deepEqual(
    listPresets(env).map((p) => p.id),
    [...BUILTIN_PRESETS.map((p) => p.id), "custom-new", "custom-old"],
  );
  assert.equal(findPreset(listPresets(env), "TEST RUNNER")?.id, "test-runner");
  assert.equal(findPreset(listPresets(env), "Patch-Builder")?.id, "patch-builder");
  env.storage.setItem(CUSTOM_PRESETS_KEY, "{not json");
  assert.equal(listPresets(env).length, BUILTIN_PRESETS.length);

  const p = presetFromInput(
    "ephemeral",
    { name: "Helper", role: "Checks links", prompt: "Check them", policy: { web: true } },
    "ephemeral",
  );
  assert.match(p.id, /^ephemeral-[A-Za-z0-9_-]{8}$/);
  assert.deepEqual(
    [p.summary, p.whenToUse, p.contextBudget, p.createdBy],
    ["Checks links", "Use when the task fits what this helper does best.", "Run only", "ephemeral"],
  );
  assert.deepEqual(p.boundaries, ["Stay on task", "Ask before anything risky"]);
  assert.deepEqual(p.outputContract, ["What it found", "Proof", "What could go wrong", "Suggested next step"]);
  assert.deepEqual(p.tools, ["read your files", "open web pages", "make a to-do list"]);
  assert.equal(presetFromInput("custom", { name: "a", role: "b", prompt: "c" }, "commander").contextBudget, "Custom");
});

test("spawns group by chat and objective: same objective shares a mission, a new objective opens another", () => {
  const { mc } = board();
  const a = mc.openCard({
    sourceConversationId: "chat",
    objective: "Ship the fix",
    preset: preset("skeptic"),
    task: "Review",
    description: "",
  });
  const b = mc.openCard({
    sourceConversationId: "chat",
    objective: "  ship   THE fix ",
    preset: preset("test-runner"),
    task: "Run tests",
    description: "",
  });
  assert.equal(a.mission.id, b.mission.id);
  const noObjective = mc.openCard({
    sourceConversationId: "chat",
    preset: preset("skeptic"),
    task: "Again",
    description: "",
  });
  assert.equal(noObjective.mission.id, a.mission.id);
  const c = mc.openCard({
    sourceConversationId: "chat",
    objective: "Write docs",
    preset: preset("skeptic"),
    task: "Docs",
    description: "",
  });
  assert.notEqual(c.mission.id, a.mission.id);
  assert.equal(mc.state.value.activeByConversation.chat, c.mission.id);
  const other = mc.openCard({
    sourceConversationId: "other",
    objective: "Ship the fix",
    preset: preset("skeptic"),
    task: "x",
    description: "",
  });
  assert.notEqual(other.mission.id, a.mission.id);
  assert.match(a.mission.id, /^mission-.{10}$/);
  assert.match(a.card.id, /^task-.{8}$/);
  assert.deepEqual(
    [a.card.column, a.card.status, a.card.nextAction, a.card.risk, a.card.evidence],
    ["active", "running", "Working", "medium", ["Skeptic started"]],
  );
  assert.equal(a.mission.runLog.at(-1)?.text, "Started from your chat");
  assert.throws(
    () =>
      mc.openCard({
        sourceConversationId: "chat",
        missionId: "mission-none",
        preset: preset("skeptic"),
        task: "x",
        description: "",
      }),
    /not found/,
  );
});

test("card events move the card and keep a log", () => {
  const { mc } = board();
  const { card, mission } = mc.openCard({
    sourceConversationId: "c",
    preset: preset("test-runner"),
    task: "Run",
    description: "",
  });
  const steps: Array<[Parameters<MissionControl["cardEvent"]>[1], string, string]> = [
    [
      { type: "tool_call_start", toolCall: { id: "t1", name: "shell", input: {}, status: "pending" } },
      "running",
      "Requesting shell",
    ],
    [{ type: "tool_executing", toolCallId: "t1" }, "running", "Tool executing"],
    [{ type: "tool_result", toolCallId: "t1", result: "ok", isError: false }, "running", "Continuing handoff"],
    [
      {
        type: "tasks_updated",
        tasks: [
          { title: "Run unit", status: "in_progress" },
          { title: "b", status: "pending" },
          { title: "c", status: "completed" },
          { title: "d", status: "pending" },
        ],
      },
      "running",
      "Following helper plan",
    ],
    [{ type: "usage", inputTokens: 10, outputTokens: 4 }, "running", "Following helper plan"],
    [{ type: "tool_result", toolCallId: "t2", result: "boom", isError: true }, "blocked", "Review tool failure"],
    [{ type: "error", message: "x".repeat(300) }, "failed", "Review runtime error"],
  ];
  for (const [e, status, next] of steps) {
    mc.cardEvent(card.id, e);
    assert.deepEqual([card.status, card.nextAction], [status, next], e.type);
  }
  assert.deepEqual(card.evidence, [
    "Test Runner started",
    "Tool result captured",
    "Plan: Run unit (in progress); b (pending); c (completed)",
    "Tool failed",
    "x".repeat(160),
  ]);
  assert.deepEqual(card.tokens, { input: 10, output: 4 });
  assert.equal(card.column, "blocked");
  assert.equal(mission.status, "blocked");
  assert.ok(mission.runLog.length >= 7);
});

test("decisions one by one: the card waits, a second pending request keeps it waiting, a denial blocks it", async () => {
  const { mc } = board();
  const { mission, card } = mc.openCard({
    sourceConversationId: "c",
    preset: preset("test-runner"),
    task: "Run the suite",
    description: "",
  });
  const first = mc.approvals.request({
    missionId: mission.id,
    cardId: card.id,
    toolCall: call("t1"),
    descriptor: { risk: "medium" },
  });
  const second = mc.approvals.request({
    missionId: mission.id,
    cardId: card.id,
    toolCall: call("t2", "read_file", { path: "/etc/hosts" }),
    descriptor: { risk: "low" },
  });
  const [d1, d2] = mission.decisions;
  assert.deepEqual(
    [d1.id, d1.title, d1.question, d1.requestedTool, d1.consequence],
    [
      `${card.id}:t1`,
      "Test Runner needs approval",
      'Approve this action for "Run the suite"?',
      "Run command: npm test",
      RISKY_CONSEQUENCE,
    ],
  );
  assert.equal(d2.consequence, READ_ONLY_CONSEQUENCE);
  assert.deepEqual(
    [card.status, card.column, card.nextAction, mission.status],
    ["waiting_on_approval", "blocked", "Waiting for approval: Read file: /etc/hosts", "blocked"],
  );
  assert.ok(mc.approvals.decide(d1.id, "approve"));
  assert.equal(await first, "allow");
  assert.equal(card.status, "waiting_on_approval");
  assert.equal(mc.approvals.decide(d1.id, "reject"), false, "a decided request cannot be decided again");
  mc.approvals.decide(d2.id, "reject");
  assert.equal(await second, "deny");
  assert.deepEqual([card.status, card.nextAction, d2.status], ["blocked", "You denied this one", "rejected"]);
});

test("decisions all at once and per helper, now and for the future", async () => {
  const { mc } = board();
  const { mission, card: a } = mc.openCard({
    sourceConversationId: "c",
    preset: preset("test-runner"),
    task: "A",
    description: "",
  });
  const { card: b } = mc.openCard({
    sourceConversationId: "c",
    preset: preset("patch-builder"),
    task: "B",
    description: "",
  });
  const ask = (cardId: string, id: string) =>
    mc.approvals.request({ missionId: mission.id, cardId, toolCall: call(id), descriptor: { risk: "high" } });
  const waits = [ask(a.id, "1"), ask(b.id, "2"), ask(a.id, "3")];
  assert.equal(mc.approvals.decidePreset(mission.id, "test-runner", "approve"), 2);
  assert.deepEqual(await Promise.all([waits[0], waits[2]]), ["allow", "allow"]);
  assert.deepEqual([a.status, b.status], ["running", "waiting_on_approval"]);
  assert.equal(mc.approvals.decideAll(mission.id, "reject", true), 1);
  assert.equal(await waits[1], "deny");
  assert.equal(b.status, "blocked");
  // The rule for all helpers answers later requests at once.
  assert.equal(await ask(a.id, "4"), "deny");
  assert.equal(mission.runLog[0].text, "Denied for all helpers");
  assert.equal(a.nextAction, "Denied for this helper");
  mission.allHelperApprovalRule = null;
  mc.approvals.decidePreset(mission.id, "patch-builder", "approve", true);
  assert.equal(await ask(b.id, "5"), "allow");
  assert.equal(mission.runLog[0].text, "Approved from this helper");
  assert.equal(mc.board.pendingDecisions().length, 0);
});

test("automatic approval lets only low-risk requests through and never calls a risky one read-only", async () => {
  const { mc } = board();
  const { mission, card } = mc.openCard({
    sourceConversationId: "c",
    preset: preset("patch-builder"),
    task: "Patch",
    description: "",
  });
  const low = mc.approvals.request({
    missionId: mission.id,
    cardId: card.id,
    toolCall: call("r", "read_file", { path: "a" }),
    descriptor: { risk: "low" },
  });
  mc.approvals.setApprovalMode(mission.id, "auto_approve");
  assert.equal(await low, "allow", "switching approves pending low-risk requests");
  for (const [name, risk] of [
    ["email_send", "high"],
    ["web_fetch", "medium"],
    ["install_mcp_server", "high"],
  ] as const) {
    void mc.approvals.request({
      missionId: mission.id,
      cardId: card.id,
      toolCall: call(name, name, {}),
      descriptor: { risk },
    });
    const d = mission.decisions.at(-1)!;
    assert.deepEqual([d.status, d.consequence], ["pending", RISKY_CONSEQUENCE], name);
  }
  assert.equal(
    await mc.approvals.request({
      missionId: mission.id,
      cardId: card.id,
      toolCall: call("g", "grep", { pattern: "x" }),
      descriptor: { risk: "low" },
    }),
    "allow",
  );
  assert.equal(mission.runLog[0].text, "Approved automatically: Search files for: x");
  assert.equal(
    await mc.approvals.request({
      missionId: "mission-gone",
      cardId: card.id,
      toolCall: call("z"),
      descriptor: { risk: "low" },
    }),
    "deny",
  );
});

test("readable actions name what the helper wants, cut to size", () => {
  const long = "y".repeat(200);
  assert.deepEqual(
    [
      readableAction("shell", { command: long }),
      readableAction("edit_file", { path: "a.ts" }),
      readableAction("web_search", { query: "q" }),
      readableAction("history_fetch", {}),
      readableAction("computer_use", { action: "click" }),
      readableAction("custom_tool", { a: long }),
    ],
    [
      `Run command: ${"y".repeat(120)}`,
      "Edit file: a.ts",
      "Search the web for: q",
      "Read chat history",
      "Control the computer",
      `custom_tool ${JSON.stringify({ a: long }).slice(0, 140)}`,
    ],
  );
});

test("stopping a card aborts its run and denies its requests; stopping or deleting a mission", async () => {
  const { mc } = board();
  const one = mc.openCard({
    sourceConversationId: "c",
    objective: "O",
    preset: preset("test-runner"),
    task: "A",
    description: "",
  });
  const { mission } = one;
  const run = new AbortController();
  mc.runs.attach(one.card.id, run);
  const waiting = mc.approvals.request({
    missionId: mission.id,
    cardId: one.card.id,
    toolCall: call("1"),
    descriptor: { risk: "high" },
  });
  mc.stopCard(one.card.id);
  assert.ok(run.signal.aborted);
  assert.equal(await waiting, "deny");
  assert.deepEqual([one.card.status, one.card.nextAction], ["blocked", "You stopped this one"]);
  // The run ends as cancelled; the card keeps the reason it was stopped for.
  mc.failCard(one.card.id, "Cancelled", true);
  assert.equal(one.card.nextAction, "You stopped this one");

  const two = mc.openCard({
    sourceConversationId: "c",
    objective: "O",
    preset: preset("skeptic"),
    task: "B",
    description: "",
  });
  two.card.status = "queued";
  mc.stopMission(mission.id);
  assert.deepEqual([two.card.status, two.card.nextAction], ["blocked", "Stopped before it started"]);

  const later = mc.openCard({
    sourceConversationId: "c",
    objective: "Other",
    preset: preset("skeptic"),
    task: "C",
    description: "",
  });
  assert.equal(mc.state.value.activeByConversation.c, later.mission.id);
  const run2 = new AbortController();
  mc.runs.attach(later.card.id, run2);
  mc.deleteMission(later.mission.id);
  assert.ok(run2.signal.aborted);
  assert.equal(mc.state.value.activeByConversation.c, mission.id, "the chat points to its next mission");
  mc.deleteMission(mission.id);
  assert.equal(mc.state.value.activeByConversation.c, undefined);
  assert.equal(missionsListText(mc.board.state.value.runs), "No active Mission Control missions yet.");
});

test("saved 400 ms after the last change; a restart fails running cards, rejects pending requests and resets approval", async () => {
  const env = new FakeEnv();
  const store = memoryDb();
  const mc = new MissionControl({ env, db: store.db });
  const { mission, card } = mc.openCard({
    sourceConversationId: "c",
    preset: preset("test-runner"),
    task: "A",
    description: "",
  });
  const { card: done } = mc.openCard({
    sourceConversationId: "c",
    preset: preset("skeptic"),
    task: "B",
    description: "",
  });
  mc.finishCard(done.id, { childConversationId: "child", handoff: "All good." });
  void mc.approvals.request({
    missionId: mission.id,
    cardId: card.id,
    toolCall: call("1"),
    descriptor: { risk: "high" },
  });
  mc.approvals.setApprovalMode(mission.id, "auto_approve");
  mc.approvals.decidePreset(mission.id, "skeptic", "approve", true);
  await env.advance(399);
  assert.equal(store.rows.size, 0);
  await env.advance(1);
  assert.equal(store.rows.size, 1);
  const saved = JSON.parse(store.rows.get("current")!);
  assert.equal(saved.schemaVersion, 1);
  assert.equal(saved.activeByConversation.c, mission.id);

  const after = new MissionControl({ env, db: store.db });
  await after.board.load();
  const m = after.board.mission(mission.id)!;
  const [c1, c2] = m.cards;
  assert.deepEqual([c1.status, c1.nextAction, c1.column], ["failed", "Stopped when the app restarted", "blocked"]);
  assert.deepEqual([c2.status, c2.nextAction], ["review", "Review handoff"]);
  assert.ok(c2.evidence.includes("Handoff: All good."));
  assert.deepEqual(
    m.decisions.map((d) => d.status),
    ["rejected"],
  );
  assert.deepEqual(
    [m.approvalMode, m.allHelperApprovalRule, m.helperApprovalRules, m.status],
    ["ask", null, {}, "blocked"],
  );
  store.rows.set(
    "current",
    JSON.stringify({
      runs: [
        { id: "mission-old", cards: [{ id: "task-old", status: "running" }, { title: "no id" }], decisions: "x" },
        { id: "no-cards" },
      ],
      activeByConversation: { c: "mission-gone" },
    }),
  );
  const old = new MissionControl({ env, db: store.db });
  await old.board.load();
  assert.deepEqual(
    old.board.state.value.runs.map((x) => [
      x.id,
      x.status,
      x.cards.map((c) => [c.status, c.nextAction, c.evidence.length]),
    ]),
    [["mission-old", "blocked", [["failed", "Stopped when the app restarted", 0]]]],
  );
  assert.deepEqual(old.state.value.activeByConversation, {});
  store.rows.set("current", "{broken");
  const empty = new MissionControl({ env, db: store.db });
  await empty.board.load();
  assert.equal(empty.board.state.value.runs.length, 0);
});

test("list_missions: most urgent first with its lines", () => {
  const { mc } = board();
  const calm = mc.openCard({
    sourceConversationId: "c1",
    objective: "Calm",
    preset: preset("skeptic"),
    task: "x",
    description: "",
  });
  mc.finishCard(calm.card.id, { childConversationId: "k", handoff: "h" });
  const busy = mc.openCard({
    sourceConversationId: "c2",
    objective: "Busy",
    preset: preset("test-runner"),
    task: "y",
    description: "",
  });
  void mc.approvals.request({
    missionId: busy.mission.id,
    cardId: busy.card.id,
    toolCall: call("1"),
    descriptor: { risk: "high" },
  });
  assert.equal(
    missionsListText(mc.board.state.value.runs),
    [
      `- Busy (${busy.mission.id})`,
      "  Source chat: c2",
      "  Status: blocked",
      "  Helpers: 1 total, 1 active, 1 approvals pending",
      "  Latest: Test Runner needs approval: Run command: npm test",
      `- Calm (${calm.mission.id})`,
      "  Source chat: c1",
      "  Status: review",
      "  Helpers: 1 total, 0 active, 0 approvals pending",
      "  Latest: Skeptic finished: x",
    ].join("\n"),
  );
});

test("tool router: preset listing, creation checks, spawn checks", async () => {
  const env = new FakeEnv();
  const mc = new MissionControl({ env });
  let turn: { providerConfig: never; model: string } | null = null;
  const router = subagentsRouter({ control: mc, env, turnOf: () => turn, spawn: {} as SubagentDeps });
  const run = (name: string, input: Record<string, unknown>, conversationId: string | null = "chat") =>
    router({ id: "t", name, input }, { transport: {} as never, flags: {}, conversationId });
  const listed = (await run("list_task_force_agents", {}))!.content;
  assert.match(
    listed,
    /^- Codebase Cartographer \(codebase-cartographer\)\n {2}Role: .+\n {2}Use when: .+\n {2}Tools: focused chat only\n {2}Output: Key files; What to look at first; Tricky spots/,
  );
  assert.match(listed, /- Test Runner \(test-runner\)\n.*\n.*\n {2}Tools: read\/search files, run commands\n/);
  assert.equal(
    (await run("list_task_force_agents", { include_details: false }))!.content.split("\n").length,
    BUILTIN_PRESETS.length,
  );

  const bad = await run("create_task_force_agent", { name: "A", role: " " });
  assert.deepEqual(
    [bad!.isError, bad!.content],
    [true, "create_task_force_agent requires non-empty name, role, and prompt."],
  );
  const made = await run("create_task_force_agent", {
    name: "Linker",
    role: "Checks links",
    prompt: "Check every link",
    allow_web_fetch: true,
  });
  const id = /\((custom-[^)]+)\)/.exec(made!.content)![1];
  assert.equal(
    made!.content,
    `Created Task Force preset: Linker (${id}).\nTools: read your files, open web pages, make a to-do list.\nIt is now available to Mission Control and future spawn_subagent calls in this app session.`,
  );
  assert.equal(findPreset(listPresets(env), "linker")?.createdBy, "commander");

  assert.equal((await run("spawn_subagent", { task: "  " }))!.content, "spawn_subagent requires a non-empty task.");
  assert.equal(
    (await run("spawn_subagent", { task: "x" }, null))!.content,
    "Cannot spawn a subagent because no active conversation is attached.",
  );
  assert.equal(
    (await run("spawn_subagent", { task: "x" }))!.content,
    "Cannot spawn a subagent because no provider/model is selected.",
  );
  turn = null;
  assert.equal(await run("unknown_tool", {}), null);
  assert.equal(mc.board.state.value.runs.length, 0, "a refused spawn opens no mission");
});

test("the child's prompt and tools follow its preset", () => {
  const p = preset("test-runner");
  const prompt = buildSubagentAssignmentPrompt({
    preset: p,
    objective: "Make CI green",
    draft: {
      objective: "",
      successCriteria: ["What was run"],
      selectedPresetIds: [],
      autonomy: "balanced",
      contextMode: "fresh",
      approvalRules: ["Ask before risky tools"],
    },
    card: { title: "Run tests", description: "", nextAction: "Working", dependencies: [] },
  });
  assert.match(
    prompt,
    /^You are a focused subagent spawned by Mission Control\.\nYou are intentionally starting with fresh context\./,
  );
  assert.match(
    prompt,
    /Mission objective:\nMake CI green\n\nSuccess criteria:\n- What was run\n\nYour task:\n- Title: Run tests\n- Next action: Working\n- Dependencies: none/,
  );
  assert.match(prompt, /- Enabled: read\/search files, shell, todo_write\n/);
  assert.match(prompt, /- Do not spawn more subagents\. If you need another helper, say so in your handoff\./);
  const policy = p.toolPolicy;
  assert.deepEqual(
    ["shell", "write_file", "web_fetch", "spawn_subagent", "read_file"].map((n) => subagentToolAllowed(n, policy)),
    [true, false, false, false, true],
  );
  assert.deepEqual(
    ["shell", "web_fetch", "web_search"].map((n) => subagentToolAllowed(n, preset("skeptic").toolPolicy)),
    [false, false, false],
  );
  assert.equal(childConversationTitle(p, { title: "z".repeat(100) }), `Test Runner: ${"z".repeat(64)}...`);
  assert.equal(childConversationTitle(p, { title: "short" }), "Test Runner: short");
});
