// The agent step loop against a scripted model client and tools registered through the seam.
import assert from "node:assert/strict";
import { test } from "node:test";
import type { TurnEvent } from "../src/turns/events";
import type { ProviderMessage, ToolResultBlock } from "../src/models/types";
import { runStepLoop } from "../src/turns/step-loop";
import { isRetryableError, TEXTS } from "../src/turns/step-policy";
import { type StepLoopInput } from "../src/turns/step-input";
import { ToolRegistry, type ToolResult } from "../src/turns/tools";
import { stepLoopInput, type StepLoopParts } from "./support/records";
import { call, calls, ScriptedProvider, text, type Reply } from "./support/scripted-provider";

interface Extra {
  messages?: StepLoopInput["messages"];
  model?: Partial<StepLoopParts["model"]>;
  target?: Partial<StepLoopParts["target"]>;
  tools?: Partial<StepLoopParts["tools"]>;
  hooks?: Partial<StepLoopParts["hooks"]>;
}

function setup(replies: Reply[], extra: Extra = {}) {
  const provider = new ScriptedProvider(replies);
  const events: TurnEvent[] = [];
  const waits: number[] = [];
  const input: StepLoopInput = stepLoopInput({
    messages: extra.messages ?? [{ role: "user", content: "hi" }],
    model: { provider, model: "m", systemPrompt: "sys", ...extra.model },
    target: { conversationId: "c1", turnId: "t1", ...extra.target },
    tools: { registry: new ToolRegistry(), ...extra.tools },
    hooks: {
      signal: new AbortController().signal,
      onEvent: (e) => events.push(e),
      requestPermission: async () => "allow",
      sleep: async (ms) => void waits.push(ms),
      ...extra.hooks,
    },
  });
  return { provider, events, waits, input };
}

const tool = (
  reg: ToolRegistry,
  name: string,
  run: (input: Record<string, unknown>) => Promise<ToolResult> | ToolResult,
) =>
  reg.register({ definition: { name, description: name, input_schema: { type: "object" } }, run: async (i) => run(i) });

const lastUser = (msgs: ProviderMessage[]) => [...msgs].reverse().find((m) => m.role === "user")!;

test("consecutive read-only calls run together and their results return in call order", async () => {
  const reg = new ToolRegistry();
  const started: string[] = [];
  const release: Array<() => void> = [];
  for (const name of ["read_file", "grep"])
    tool(
      reg,
      name,
      (i) =>
        new Promise<ToolResult>((resolve) => {
          started.push(String(i.path ?? i.pattern));
          release.push(() => resolve({ content: `${name}:${i.path ?? i.pattern}` }));
        }),
    );
  const asked: string[] = [];
  const { input, provider } = setup(
    [
      calls([
        ["a", "read_file", { path: "1" }],
        ["b", "read_file", { path: "2" }],
        ["c", "read_file", { path: "3" }],
        ["d", "grep", { pattern: "x" }],
      ]),
      text("done"),
    ],
    { tools: { registry: reg }, hooks: { requestPermission: async (c) => (asked.push(c.id), "allow") } },
  );
  const run = runStepLoop(input);
  while (started.length < 4) await new Promise((r) => setImmediate(r));
  assert.deepEqual(started, ["1", "2", "3", "x"]); // all four running before any finished
  release.reverse().forEach((r) => r()); // finish in reverse order
  const res = await run;
  assert.deepEqual(asked, ["a", "b", "c", "d"]);
  const results = lastUser(provider.requests[1].messages).content as ToolResultBlock[];
  assert.deepEqual(
    results.map((b) => [b.tool_use_id, b.content]),
    [
      ["a", "read_file:1"],
      ["b", "read_file:2"],
      ["c", "read_file:3"],
      ["d", "grep:x"],
    ],
  );
  assert.equal(res.messages.at(-1)?.content, "done");
});

test("the fifth identical tool batch in a row stops the turn; four do not", async () => {
  for (const [n, stops] of [
    [4, false],
    [5, true],
  ] as const) {
    const reg = new ToolRegistry();
    let runs = 0;
    tool(reg, "shell", () => (runs++, { content: "same" }));
    const replies: Reply[] = Array.from({ length: n }, (_, i) => call(`s${i}`, "shell", { command: "ls", cwd: "." }));
    replies.push(text("finished"));
    const { input, events } = setup(replies, { tools: { registry: reg } });
    const res = await runStepLoop(input);
    const errors = events.filter((e) => e.type === "error").map((e) => (e as { message: string }).message);
    assert.deepEqual(errors, stops ? [TEXTS.repetition] : [], `${n} batches`);
    assert.equal(runs, 4); // the fifth batch is never run
    assert.equal(events.filter((e) => e.type === "turn_complete").length, 1);
    if (!stops) assert.equal(res.messages.at(-1)?.content, "finished");
  }
});

test("transient failures wait 300, 600, 1200, 2400 ms; permanent ones show at once", async () => {
  const limited: Reply = [{ type: "error", message: "HTTP 429: rate limited" }];
  const ok = setup([limited, limited, limited, limited, text("after waiting")]);
  await runStepLoop(ok.input);
  assert.deepEqual(ok.waits, [300, 600, 1200, 2400]);
  assert.equal(ok.events.filter((e) => e.type === "error").length, 0);

  const gaveUp = setup([limited, limited, limited, limited, limited]);
  await runStepLoop(gaveUp.input);
  assert.deepEqual(
    gaveUp.events.filter((e) => e.type === "error"),
    [{ type: "error", message: "HTTP 429: rate limited" }],
  );

  const denied = setup([[{ type: "error", message: "HTTP 401: invalid api key" }]]);
  await runStepLoop(denied.input);
  assert.deepEqual(denied.waits, []);
  assert.equal(denied.provider.requests.length, 1);
  assert.deepEqual(
    denied.events.filter((e) => e.type === "error"),
    [{ type: "error", message: "HTTP 401: invalid api key" }],
  );

  const thrown = setup([new Error("socket hang up"), text("ok")]);
  await runStepLoop(thrown.input);
  assert.deepEqual(thrown.waits, [300]);

  for (const [t, want] of [
    ["503 Service Unavailable", true],
    ["request timed out", true],
    ["400 bad request", false],
    ["model_not_found", false],
    ["exceeds the available context", false],
    ["", false],
    ["something odd", false],
    ["error 5029", false],
  ] as const)
    assert.equal(isRetryableError(t), want, t);
});

test("malformed tool arguments are retried with the repair prompt, then the turn gives up", async () => {
  const bad: Reply = [
    { type: "tool_use_start", id: "x", name: "shell" },
    { type: "tool_use_delta", id: "x", delta: '{"command": ' },
    { type: "tool_use_end", id: "x", input: {} },
    { type: "message_complete", finishReason: "tool_calls" },
  ];
  const reg = new ToolRegistry();
  let ran = 0;
  tool(reg, "shell", () => (ran++, { content: "" }));
  const { input, provider, events, waits } = setup([bad, bad, bad, bad, bad], { tools: { registry: reg } });
  await runStepLoop(input);
  assert.equal(ran, 0);
  assert.equal(provider.requests.length, 5);
  assert.deepEqual(waits, [300, 600, 1200, 2400]);
  const repair = provider.requests[1].messages.at(-1)!.content as string;
  assert.match(
    repair,
    /^Your previous response produced malformed tool-call data.*\nRetry now with at most one tool call\./s,
  );
  assert.match(repair, /\nProvider error: /);
  assert.deepEqual(
    events.filter((e) => e.type === "error").map((e) => (e as { message: string }).message),
    [TEXTS.malformedFinal],
  );
  assert.equal(events.filter((e) => e.type === "tool_call_start").length, 0);
});

test("a cut-off answer is continued four times, then stands", async () => {
  const cut = (t: string) => text(t, "length");
  const { input, provider } = setup([cut("a"), cut("b"), cut("c"), cut("d"), cut("e")]);
  const res = await runStepLoop(input);
  assert.equal(provider.requests.length, 5);
  assert.equal(provider.requests[1].messages.at(-1)!.content, TEXTS.continueText);
  assert.equal(res.messages.at(-1)?.content, "e");
});

test("denied calls never run and the model sees the refusal; the step limit ends a loop that never settles", async () => {
  const reg = new ToolRegistry();
  let ran = 0;
  tool(reg, "write_file", () => (ran++, { content: "written" }));
  const denied = setup([call("w", "write_file", { path: "a" }), text("ok then")], {
    tools: { registry: reg },
    hooks: { requestPermission: async () => "deny" },
  });
  await runStepLoop(denied.input);
  assert.equal(ran, 0);
  const block = (lastUser(denied.provider.requests[1].messages).content as ToolResultBlock[])[0];
  assert.deepEqual([block.content, block.is_error], [TEXTS.permissionDenied, true]);
  assert.deepEqual(
    denied.events.find((e) => e.type === "tool_result"),
    {
      type: "tool_result",
      toolCallId: "w",
      result: TEXTS.permissionDenied,
      isError: true,
      metadata: { permissionDenied: true },
    },
  );

  const looping = setup([], { tools: { registry: reg }, hooks: { limits: { steps: 3 } } });
  let n = 0;
  looping.provider.fallback = () => call(`w${n}`, "write_file", { path: String(n++) });
  await runStepLoop(looping.input);
  assert.equal(looping.provider.requests.length, 3);
  assert.deepEqual(
    looping.events.filter((e) => e.type === "text_delta").map((e) => (e as { delta: string }).delta),
    [TEXTS.stepLimit],
  );
});

test("steering becomes one numbered user message; an acknowledgement-only reply after the task instruction is retracted", async () => {
  const reg = new ToolRegistry();
  tool(reg, "shell", () => ({ content: "ran" }));
  let drained = 0;
  const { input, provider, events } = setup(
    [call("s", "shell", { command: "x" }), text("Understood."), text("real answer")],
    {
      tools: { registry: reg },
      target: { sessionTasks: [{ status: "in_progress" }] },
      hooks: {
        drainSteering: async (phase) => (phase === "before_model" && drained++ === 0 ? ["use tabs", "be brief"] : []),
      },
    },
  );
  await runStepLoop(input);
  assert.equal(
    provider.requests[0].messages.at(-1)!.content,
    `${TEXTS.steeringHead}\n1. use tabs\n2. be brief\n\n${TEXTS.steeringTail}`,
  );
  const second = lastUser(provider.requests[1].messages).content as Array<{ type: string; text?: string }>;
  assert.equal(second.at(-1)?.text, TEXTS.taskInstruction);
  assert.equal(provider.requests[2].messages.at(-1)!.content, TEXTS.ackNudge);
  assert.ok(events.some((e) => e.type === "text_retract" && e.chars === "Understood.".length));
});

test("an abort during a retry wait ends the loop with an AbortError and no further request", async () => {
  const ctrl = new AbortController();
  const { input, provider } = setup([[{ type: "error", message: "503 overloaded" }]], {
    hooks: {
      signal: ctrl.signal,
      sleep: async () => {
        ctrl.abort();
        throw Object.assign(new Error("aborted"), { name: "AbortError" });
      },
    },
  });
  await assert.rejects(runStepLoop(input), { name: "AbortError" });
  assert.equal(provider.requests.length, 1);
});

test("drafts of a steadily streaming answer are written every 600 ms, in order, never empty", async () => {
  const { DraftWriter } = await import("../src/turns/live-answer");
  const { FakeEnv } = await import("./support/fake");
  const env = new FakeEnv();
  let content = "";
  const writes: string[] = [];
  let inFlight = 0;
  let overlapped = false;
  const w = new DraftWriter(
    env,
    () => ({
      assistantMessageId: "a",
      userMessageId: "u",
      content,
      reasoning: "",
      toolCalls: [],
      timeline: [],
      createdAt: "t",
      model: null,
      providerName: null,
      providerType: null,
      routedBy: null,
    }),
    async (p) => {
      overlapped ||= inFlight > 0;
      inFlight++;
      await new Promise((r) => setImmediate(r));
      writes.push(p.content);
      inFlight--;
    },
    () => {},
  );
  w.schedule();
  await env.advance(700);
  assert.equal(writes.length, 0); // nothing produced yet: nothing written
  for (let i = 0; i < 20; i++) {
    content += "x";
    w.schedule();
    await env.advance(100);
  }
  await w.stop(); // waits for the writes already chained
  assert.ok(writes.length >= 3, `writes: ${writes.length}`);
  assert.deepEqual(
    writes,
    [...writes].sort((a, b) => a.length - b.length),
  );
  await Promise.all([w.flush(), w.flush()]);
  assert.equal(overlapped, false);
  assert.equal(writes.at(-1), "x".repeat(20));
});

test("MCP tool names go to their server, and one that does not answer in time fails the call, not the turn", async () => {
  const seen: Array<[string, string, unknown]> = [];
  // A registry entry under an MCP name (the catalog registers connected tools) does not bypass the limit.
  const reg = new ToolRegistry();
  tool(reg, "mcp__4__slow__wait", () => ({ content: "registry answered" }));
  const { input, events, provider } = setup(
    [
      calls([
        ["a", "mcp__4__docs__lookup", { q: "x" }],
        ["b", "mcp__4__slow__wait", {}],
        ["c", "mcp__3__box__shell", {}],
      ]),
      text("done"),
    ],
    {
      tools: {
        registry: reg,
        callMcpTool: (ref, args) => {
          seen.push([ref.serverId, ref.toolName, args]);
          if (ref.serverId === "box") return Promise.resolve({ content: "y".repeat(30_000) });
          return ref.serverId === "docs" ? Promise.resolve({ content: "found it" }) : new Promise(() => {});
        },
      },
      hooks: { limits: { mcpTimeoutMs: 30 } },
    },
  );
  await runStepLoop(input);
  assert.deepEqual(seen, [
    ["docs", "lookup", { q: "x" }],
    ["slow", "wait", {}],
    ["box", "shell", {}],
  ]);
  const results = events.filter((e) => e.type === "tool_result") as Array<Extract<TurnEvent, { type: "tool_result" }>>;
  assert.deepEqual(
    results.map((r) => [r.toolCallId, r.isError]),
    [
      ["a", false],
      ["b", true],
      ["c", false],
    ],
  );
  assert.match(results[1].result, /^Tool execution stopped.*The MCP tool mcp__4__slow__wait did not answer within/s);
  const back = lastUser(provider.requests[1].messages).content as ToolResultBlock[];
  assert.equal(back[0].content, "found it");
  // A server's own `shell` tool is cut like the built-in shell.
  assert.match(back[2].content as string, /kept the beginning and end of this command output/);
  assert.ok((back[2].content as string).length <= 24_000);
});

test("a registry with a core set offers it first, and search_tools loads more for the next request", async () => {
  const reg = new ToolRegistry();
  for (const n of ["search_tools", "todo_write", "list_skills", "read_skill", "email_send"])
    tool(reg, n, () => ({ content: n }));
  reg.core = ["search_tools", "todo_write"];
  const seenLoaded: string[][] = [];
  reg.register({
    definition: { name: "search_tools", description: "", input_schema: { type: "object" } },
    run: async (_i, ctx) => {
      seenLoaded.push([...(ctx.loadedToolNames ?? [])]);
      return { content: "Loaded", metadata: { loadedToolNames: ["list_skills", "read_skill"] } };
    },
  });
  const { input, provider } = setup(
    [call("a", "search_tools", { query: "skills" }), call("b", "list_skills", {}), text("done")],
    { tools: { registry: reg, initialLoadedToolNames: ["email_send"] } },
  );
  await runStepLoop(input);
  const offered = provider.requests.map((r) => r.tools.map((t) => t.name));
  assert.deepEqual(offered[0], ["search_tools", "todo_write", "email_send"]);
  assert.deepEqual(offered[1], ["search_tools", "todo_write", "email_send", "list_skills", "read_skill"]);
  assert.deepEqual(seenLoaded, [["search_tools", "todo_write", "email_send"]]);
});

test("results that came with the context are checked before the model sees them, without counting as live", async () => {
  const reg = new ToolRegistry();
  tool(reg, "lookup", () => ({ content: "fresh bob@example.com" }));
  const checks: Array<[string, string, boolean]> = [];
  const { input, provider } = setup([call("new", "lookup", {}), text("done")], {
    messages: [
      { role: "user", content: "earlier" },
      {
        role: "assistant",
        content: [
          { type: "tool_use", id: "old", name: "lookup", input: {} },
          { type: "tool_use", id: "bad", name: "lookup", input: {} },
        ],
      },
      {
        role: "user",
        content: [
          { type: "tool_result", tool_use_id: "old", content: [{ type: "text", text: "ann@example.com" }] },
          { type: "tool_result", tool_use_id: "bad", content: "unreadable" },
        ],
      },
      { role: "user", content: "now" },
    ],
    tools: {
      registry: reg,
      protectToolOutput: async (t, _s, ref) => {
        checks.push([ref.toolCallId, t, ref.live]);
        if (t === "unreadable") throw new Error("down");
        return t.replace(/\S+@\S+/, "[EMAIL]");
      },
    },
  });
  await runStepLoop(input);
  assert.deepEqual(checks, [
    ["old", "ann@example.com", false],
    ["bad", "unreadable", false],
    ["new", "fresh bob@example.com", true],
  ]);
  const sent = provider.requests[0].messages[2].content as ToolResultBlock[];
  assert.deepEqual(sent[0].content, [{ type: "text", text: "[EMAIL]" }]);
  assert.deepEqual([sent[1].content, sent[1].is_error], [TEXTS.protectionFailed, true]);
  // The second request does not check them again.
  assert.equal(checks.length, 3);
});

test("with tool-output protection the model sees redacted results; a failed check sends nothing raw", async () => {
  const reg = new ToolRegistry();
  tool(reg, "lookup", (i) => ({
    content: [
      { type: "text", text: `Mail ${i.who}@example.com` },
      { type: "text", text: "  " },
    ],
  }));
  const redacted: string[] = [];
  const { input, provider } = setup(
    [
      calls([
        ["a", "lookup", { who: "ann" }],
        ["b", "lookup", { who: "bob" }],
      ]),
      text("done"),
    ],
    {
      tools: {
        registry: reg,
        protectToolOutput: async (t) => {
          redacted.push(t);
          if (t.includes("bob")) throw new Error("service down");
          return t.replace(/\S+@\S+/, "[EMAIL]");
        },
      },
    },
  );
  await runStepLoop(input);
  const back = lastUser(provider.requests[1].messages).content as ToolResultBlock[];
  assert.deepEqual(back[0].content, [
    { type: "text", text: "Mail [EMAIL]" },
    { type: "text", text: "  " },
  ]);
  assert.deepEqual([back[1].content, back[1].is_error], [TEXTS.protectionFailed, true]);
  assert.ok(!redacted.includes("  "), "blank parts are not sent for checking");
});

test("the turn's switches decide what is offered and run: a switched-off tool the model calls anyway fails without running", async () => {
  const reg = new ToolRegistry();
  const ran: string[] = [];
  for (const n of ["search_tools", "computer_use", "shell", "list_skill_files"])
    tool(reg, n, () => (ran.push(n), { content: n }));
  reg.core = ["search_tools", "computer_use", "shell"];
  const { input, provider, events } = setup([call("a", "computer_use", { action: "screenshot" }), text("done")], {
    tools: { registry: reg, initialLoadedToolNames: ["list_skill_files"], turnAccess: { allowComputerUse: false } },
  });
  await runStepLoop(input);
  assert.deepEqual(
    provider.requests[0].tools.map((t) => t.name),
    ["search_tools", "shell", "list_skill_files"],
  );
  assert.deepEqual(ran, []);
  const result = events.find((e) => e.type === "tool_result");
  assert.ok(result?.type === "tool_result" && result.isError && /not available/.test(result.result));
  const on = setup([text("ok")], {
    tools: { registry: reg, turnAccess: { allowComputerUse: true, allowShellAccess: false } },
  });
  await runStepLoop(on.input);
  assert.deepEqual(
    on.provider.requests[0].tools.map((t) => t.name),
    ["search_tools", "computer_use"],
  );
});
