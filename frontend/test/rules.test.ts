// Workspace rules: which stored entries count, what they match, and what they do around a call.
import assert from "node:assert/strict";
import { test } from "node:test";
import type { TurnEvent } from "../src/turns/events";
import type { ToolResultBlock } from "../src/models/types";
import { parseRules, removeRule, ruleGuidance, ruleMatches, RULES_SETTING, saveRule } from "../src/turns/rules";
import { runStepLoop } from "../src/turns/step-loop";
import { stepLoopInput } from "./support/records";
import { ToolRegistry } from "../src/turns/tools";
import { call, ScriptedProvider, text } from "./support/scripted-provider";

const rule = (over: Record<string, unknown>) => ({
  id: "r",
  name: "Rule",
  event: "pre_tool_use",
  action: { type: "block_tool", message: "no" },
  createdAt: "2026-01-01",
  ...over,
});

test("stored rules: invalid entries and actions that do not fit their event are dropped; order by creation", () => {
  const rules = parseRules([
    rule({ id: "b", createdAt: "2026-02-01" }),
    rule({
      id: "a",
      createdAt: "2026-01-01",
      event: "user_prompt_submit",
      action: { type: "add_guidance", guidance: "Use tabs." },
    }),
    rule({ id: "bad1", action: { type: "add_guidance", guidance: "x" } }), // guidance before an action: not allowed
    rule({ id: "bad2", action: { type: "run_command" } }), // no command
    rule({ id: "bad3", scope: "workspace" }), // workspace scope without its path
    { name: "no id", event: "pre_tool_use", action: { type: "block_tool", message: "x" } },
    "junk",
  ]);
  assert.deepEqual(
    rules.map((r) => r.id),
    ["a", "b"],
  );
  assert.equal(rules[0].source?.label, "Unknown source");
  assert.equal(parseRules(null).length, 0);
});

test("matching: tool names, texts, command text, workspace scope; guidance lines for a prompt", () => {
  const [r] = parseRules([
    rule({ matcher: { toolNames: ["Write_File"], commandIncludes: [], textIncludes: ["secret"] } }),
  ]);
  const ctx = { workspacePath: "/w", prompt: "edit the SECRET file", toolName: "write_file", input: { path: "a" } };
  assert.equal(ruleMatches(r, "pre_tool_use", ctx), true);
  assert.equal(ruleMatches(r, "pre_tool_use", { ...ctx, prompt: "edit" }), false);
  assert.equal(ruleMatches(r, "pre_tool_use", { ...ctx, toolName: "shell" }), false);
  assert.equal(ruleMatches(r, "pre_tool_use", { ...ctx, toolName: "shell", changedFiles: true }), true);
  const [ws] = parseRules([rule({ scope: "workspace", workspacePath: "/Work/App" })]);
  assert.equal(ruleMatches(ws, "pre_tool_use", { ...ctx, workspacePath: "/work/app" }), true);
  assert.equal(ruleMatches(ws, "pre_tool_use", { ...ctx, workspacePath: "/other" }), false);
  const guide = parseRules([
    rule({
      id: "g1",
      name: "Style",
      event: "user_prompt_submit",
      action: { type: "add_guidance", guidance: "Use tabs." },
    }),
    rule({
      id: "g2",
      name: "Hello",
      event: "session_start",
      action: { type: "add_guidance", guidance: "Greet first." },
    }),
  ]);
  assert.equal(
    ruleGuidance(guide, { workspacePath: null, prompt: "x" }, false),
    "\n\nRule guidance for this turn:\n- Style: Use tabs.",
  );
  assert.equal(
    ruleGuidance(guide, { workspacePath: null, prompt: "x" }, true),
    "\n\nRule guidance for this turn:\n- Style: Use tabs.\n- Hello: Greet first.",
  );
});

test("around calls: a block stops the call, a before-command runs first and is announced before it, notes and follow-ups reach the model", async () => {
  const ran: string[] = [];
  const tools = new ToolRegistry();
  tools.register({
    definition: { name: "shell", description: "", input_schema: {} },
    run: async (i) => (ran.push(String(i.command)), { content: `out:${i.command}` }),
  });
  tools.register({
    definition: { name: "write_file", description: "", input_schema: {} },
    run: async () => (ran.push("write"), { content: "written" }),
  });
  const rules = parseRules([
    rule({
      id: "lint",
      name: "Lint first",
      action: { type: "run_command", command: "make lint", cwd: "src" },
      matcher: { toolNames: ["write_file"] },
    }),
    rule({
      id: "nodel",
      name: "No deletes",
      action: { type: "block_tool", message: "Deleting is not allowed here." },
      matcher: { commandIncludes: ["rm -rf"] },
    }),
    rule({
      id: "note",
      name: "Check",
      event: "post_tool_use",
      action: { type: "append_tool_result", message: "Run the tests next." },
      matcher: { toolNames: ["write_file"] },
    }),
    rule({
      id: "fu",
      name: "Docs",
      event: "post_tool_use",
      action: { type: "request_follow_up", message: "Update the changelog." },
      matcher: { toolNames: ["write_file"] },
    }),
  ]);
  const provider = new ScriptedProvider([
    call("w1", "write_file", { path: "a" }),
    call("s1", "shell", { command: "rm -rf /tmp/x" }),
    text("done"),
  ]);
  const events: TurnEvent[] = [];
  await runStepLoop(
    stepLoopInput({
      messages: [{ role: "user", content: "go" }],
      model: { provider, model: "m", systemPrompt: "s" },
      target: { conversationId: "c", turnId: "t", rules, prompt: "go" },
      tools: { registry: tools },
      hooks: {
        signal: new AbortController().signal,
        onEvent: (e) => events.push(e),
        requestPermission: async () => "allow",
      },
    }),
  );
  assert.deepEqual(ran, ["make lint", "write"]);
  const start = events.find((e) => e.type === "tool_call_start" && e.toolCall.id === "rule-command-lint-w1-0");
  assert.deepEqual(start && start.type === "tool_call_start" ? [start.toolCall.input, start.beforeToolCallId] : null, [
    { command: "make lint", cwd: "src", timeout_ms: undefined },
    "w1",
  ]);
  const first = provider.requests[1].messages.at(-1)!.content as Array<
    ToolResultBlock | { type: "text"; text: string }
  >;
  assert.equal((first[0] as ToolResultBlock).content, "written\n\nRule notes:\n- Run the tests next.");
  const texts = first.slice(1).map((b) => (b as { text: string }).text);
  assert.equal(
    texts[0],
    "Before-action rule command output:\nRule ran automatically: Lint first\nStatus: Succeeded\nFolder: src\nCommand: make lint\nOutput:\nout:make lint",
  );
  assert.equal(
    texts[1],
    "Rule activity for this turn:\n- Lint first: Command succeeded (Before an action runs; Run a command)\n- Check: Added note (After an action finishes; Add a note after an action)\n- Docs: Queued follow-up (After an action finishes; Ask Veldra Fenn to follow up)",
  );
  assert.equal(texts[2], "Rule follow-up for this turn:\n- Docs: Update the changelog.");
  const second = provider.requests[2].messages.at(-1)!.content as ToolResultBlock[];
  assert.deepEqual(
    [second[0].content, second[0].is_error],
    ["Stopped by rule 'No deletes': Deleting is not allowed here.", true],
  );
});

test("saving a rule replaces the one with its id in place and stamps updatedAt; an invalid one is refused", async () => {
  const stored = new Map<string, string>([
    [RULES_SETTING, JSON.stringify([rule({ id: "a", name: "First" }), "kept as it was", rule({ id: "b" })])],
  ]);
  const db = {
    async select(_sql: string, v: unknown[] = []) {
      const x = stored.get(String(v[0]));
      return (x === undefined ? [] : [{ value: x }]) as never[];
    },
    async execute(_sql: string, v: unknown[] = []) {
      stored.set(String(v[0]), String(v[1]));
      return { rowsAffected: 1 };
    },
  };
  const read = () => JSON.parse(stored.get(RULES_SETTING)!) as Array<Record<string, unknown> | string>;
  const at = new Date("2026-03-04T05:06:07.000Z");
  const saved = await saveRule(db, undefined, rule({ id: "a", name: "Première règle ✎", enabled: false }), at);
  assert.deepEqual(
    [saved.name, saved.enabled, saved.createdAt, saved.updatedAt],
    ["Première règle ✎", false, "2026-01-01", "2026-03-04T05:06:07.000Z"],
  );
  assert.deepEqual(
    read().map((r) => (typeof r === "string" ? r : r.id)),
    ["a", "kept as it was", "b"],
  );
  const fresh = await saveRule(
    db,
    undefined,
    { id: "c", name: "New", event: "user_prompt_submit", action: { type: "add_guidance", guidance: "Be brief." } },
    at,
  );
  assert.equal(fresh.createdAt, "2026-03-04T05:06:07.000Z");
  for (const bad of [
    { ...rule({ id: "d" }), action: { type: "block_tool" } },
    rule({ id: "e", event: "session_start" }),
    rule({ id: "", name: "x" }),
  ])
    await assert.rejects(saveRule(db, undefined, bad, at), { message: "Rule is missing required details." });
  assert.deepEqual(
    parseRules(read()).map((r) => [r.id, r.enabled]),
    [
      ["a", false],
      ["b", true],
      ["c", true],
    ],
  );
  await removeRule(db, undefined, "a");
  assert.deepEqual(
    read().map((r) => (typeof r === "string" ? r : r.id)),
    ["kept as it was", "b", "c"],
  );
});
