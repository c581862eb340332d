import assert from "node:assert/strict";
import { managedService } from "./support/answers";
import { test } from "node:test";
import {
  finishBudget,
  llamaArgsWindow,
  resolvePromptBudget,
  MODEL_CONTEXT_CATALOG_KEY,
  parseCatalogDocument,
} from "../src/context/budget";
import { estimatePromptTokens, updateCalibrationFactor } from "../src/context/estimate";
import { selectPromptProfile } from "../src/context/profile";
import {
  emergencyTrim,
  fitMessagesToBudget,
  pruneOldToolResults,
  PRUNED_NOTE,
  OLD_IMAGE_NOTE,
  EMERGENCY_INTRO,
} from "../src/context/fit";
import { buildProviderMessages, toSavedTranscript } from "../src/context/messages";
import { combineInstructions, loadProjectInstructions, loadWorkspaceProfileFiles } from "../src/context/instructions";
import { cutHeadTail } from "../src/context/shape";
import type { ContextRow, PromptBudget } from "../src/context/types";
import type { ProviderConfig, ProviderMessage } from "../src/models/types";
import { FakeEnv, FakeTransport } from "./support/fake";
import type { HttpInit, HttpResponse } from "../src/platform/http";

const provider = (type: string, baseUrl = "", extra: Partial<ProviderConfig> = {}): ProviderConfig => ({
  id: "p",
  name: "My provider",
  type,
  apiKey: "",
  baseUrl,
  ...extra,
});

// Local runtime endpoints answering from a table of path → JSON (absent paths fail).
function endpoints(table: Record<string, unknown>) {
  const asked: string[] = [];
  const fetch = async (url: string, _init: HttpInit): Promise<HttpResponse> => {
    const path = new URL(url).pathname;
    asked.push(path);
    if (!(path in table)) throw new Error("error sending request: Connection refused");
    const text = JSON.stringify(table[path]);
    return {
      status: 200,
      ok: true,
      statusText: "",
      url,
      headers: new Map(),
      body: new Response(text).body!,
      text: async () => text,
      json: async () => JSON.parse(text),
      bytes: async () => new TextEncoder().encode(text),
    };
  };
  return { fetch, asked };
}

test("budget sources in order, each with its detail", async () => {
  const env = new FakeEnv();
  const services = (rows: Array<Parameters<typeof managedService>[0]>) =>
    new FakeTransport({ list_managed_local_ai_services: () => rows.map((r) => managedService(r)) });
  const cases: Array<
    [
      string,
      ProviderConfig,
      string,
      Record<string, unknown>,
      Array<Parameters<typeof managedService>[0]>,
      string,
      number,
    ]
  > = [
    [
      "override",
      provider("openai", "https://api.x.com", {
        customModels: [{ modelId: "m", metadata: { promptBudget: { contextWindowTokens: 50_000 } } }],
      }),
      "m",
      {},
      [],
      "User model override",
      50_000,
    ],
    [
      "managed ollama capped",
      provider("ollama", "http://localhost:11434"),
      "llama3",
      { "/api/show": { model_info: { "llama.context_length": 8192 } } },
      [
        {
          provider_type: "ollama",
          base_url: "http://127.0.0.1:11434",
          install_state: "installed",
          config: { runtime_settings: { context_length: 16384 } },
        },
      ],
      "Managed Ollama context setting capped by model context length",
      8192,
    ],
    [
      "llama.cpp slots",
      provider("openai", "http://127.0.0.1:8080"),
      "m",
      {
        "/v1/models": { data: [{ id: "m", args: ["--ctx-size", "32768", "-np", "4"] }] },
        "/slots": [{ n_ctx: 16384 }],
      },
      [],
      "llama.cpp runtime ctx-size 32768 / parallel 4",
      8192,
    ],
    [
      "llama.cpp props",
      provider("openai", "http://localhost:8080/v1"),
      "m",
      { "/props": { default_generation_settings: { n_ctx: 12288 } } },
      [],
      "llama.cpp runtime props context",
      12288,
    ],
    [
      "managed llama.cpp",
      provider("openai", "http://127.0.0.1:11454"),
      "m",
      {},
      [
        {
          base_url: "http://127.0.0.1:11454",
          runtime_state: "running",
          health_state: "healthy",
          process_name: "veldra-orlix-ai-cpp",
        },
      ],
      "Managed llama.cpp context",
      32_768,
    ],
    [
      "ollama ps",
      provider("ollama", ""),
      "q",
      { "/api/ps": { models: [{ name: "q", context_length: 4096 }] } },
      [],
      "Ollama-compatible runtime context length",
      4096,
    ],
    [
      "ollama num_ctx",
      provider("ollama", ""),
      "q",
      { "/api/show": { parameters: "stop x\nnum_ctx 6144", model_info: { "q.context_length": 131072 } } },
      [],
      "Ollama-compatible configured num_ctx",
      6144,
    ],
    [
      "generated",
      provider("anthropic"),
      "claude-3-7-sonnet-20250219",
      {},
      [],
      "Generated provider/model defaults",
      200_000,
    ],
    [
      "generated with prefix",
      provider("openrouter"),
      "anthropic/claude-3-7-sonnet-20250219",
      {},
      [],
      "Generated provider/model defaults",
      200_000,
    ],
    [
      "codex",
      provider("openai", "https://api.x.com", { apiKey: "k" }),
      "gpt-5.1-codex-max",
      {},
      [],
      "OpenAI Codex model fallback",
      272_000,
    ],
    [
      "provider default",
      provider("openai", "https://api.x.com", { metadata: { promptBudget: { contextWindowTokens: 100_000 } } }),
      "x",
      {},
      [],
      "Provider default",
      100_000,
    ],
    [
      "local runtime class",
      provider("openai", "http://127.0.0.1:1234", { name: "Desk" }),
      "x",
      {},
      [],
      "OpenAI-compatible local fallback (runtime context unknown)",
      32_768,
    ],
    [
      "local proxy class",
      provider("openai", "http://127.0.0.1:4000", { name: "Team gateway", apiKey: "k" }),
      "x",
      {},
      [],
      "OpenAI-compatible proxy fallback (runtime context unknown)",
      64_000,
    ],
    ["type default", provider("mlx"), "x", {}, [], "Balanced MLX fallback", 32_768],
  ];
  for (const [name, config, model, table, rows, detail, window] of cases) {
    const b = await resolvePromptBudget(
      { provider: config, model },
      { env, transport: services(rows), fetch: endpoints(table).fetch },
    );
    assert.equal(b.sourceDetail, detail, name);
    assert.equal(b.contextWindowTokens, window, name);
  }
  env.storage.setItem(
    MODEL_CONTEXT_CATALOG_KEY,
    JSON.stringify({
      version: 1,
      fetchedAt: 0,
      entries: parseCatalogDocument({
        "gpt-9": { litellm_provider: "openai", mode: "chat", max_input_tokens: 400_000, max_output_tokens: 64_000 },
        emb: { litellm_provider: "openai", mode: "embedding", max_input_tokens: 8_000 },
      }),
    }),
  );
  const remote = await resolvePromptBudget(
    { provider: provider("openai", "", { apiKey: "k" }), model: "openai/GPT-9" },
    { env },
  );
  assert.deepEqual(
    [remote.source, remote.sourceDetail, remote.contextWindowTokens, remote.reservedOutputTokens],
    ["remote", "Cached provider/model defaults", 400_000, 64_000],
  );
  // A runtime that cannot be reached is skipped, never fatal.
  const down = await resolvePromptBudget(
    { provider: provider("ollama"), model: "x" },
    { env, transport: new FakeTransport({}), fetch: endpoints({}).fetch },
  );
  assert.equal(down.sourceDetail, "Balanced Ollama fallback");
});

test("budget arithmetic: reserve limits, ratios by size, override ratios", () => {
  const b = finishBudget({ source: "fallback", detail: "", window: 4096, reserved: 4096 }, {});
  assert.deepEqual(
    [b.reservedOutputTokens, b.promptBudgetTokens, b.compactAtRatio, b.compactToRatio, b.compactAtTokens],
    [2048, 2048, 0.68, 0.46, 1393],
  );
  for (const [window, at, to] of [
    [16_000, 0.75, 0.55],
    [100_000, 0.86, 0.62],
    [400_000, 0.9, 0.68],
  ]) {
    const x = finishBudget({ source: "fallback", detail: "", window, reserved: 1024 }, {});
    assert.deepEqual([x.compactAtRatio, x.compactToRatio], [at, to], String(window));
  }
  const o = finishBudget(
    { source: "fallback", detail: "", window: 100, reserved: 10 },
    { compactAtRatio: 0.5, compactToRatio: 0.49 },
  );
  assert.deepEqual(
    [o.contextWindowTokens, o.reservedOutputTokens, o.promptBudgetTokens, o.compactAtRatio, o.compactToRatio],
    [1024, 512, 512, 0.5, 0.45],
  );
  assert.deepEqual(llamaArgsWindow(["-c=4096"]), { window: 4096, detail: "llama.cpp runtime ctx-size 4096" });
  assert.equal(llamaArgsWindow(["--model", "x"]), null);
});

test("estimate and calibration", () => {
  const messages: ProviderMessage[] = [
    { role: "user", content: "12345678" }, // 2 + 8
    { role: "assistant", content: [{ type: "tool_use", id: "t", name: "f", input: { a: 1 } }] }, // ceil(7/3)=3 + 12 + 8
    {
      role: "user",
      content: [
        {
          type: "tool_result",
          tool_use_id: "t",
          content: [
            { type: "text", text: "abcdef" },
            { type: "image", source: { type: "base64", media_type: "image/png", data: "" } },
          ],
        },
      ],
    }, // 2 + 8 + 1500 + 8
  ];
  const tools = [{ name: "abc", description: "abcdef", input_schema: {} }]; // 1 + 2 + 1 + 24
  assert.equal(estimatePromptTokens({ systemPrompt: "abcd", messages, tools }), 1 + 24 + 10 + 23 + 1518 + 28);
  assert.equal(estimatePromptTokens({ messages, calibrationFactor: 1.5 }), Math.round(1551 * 1.5));
  assert.equal(estimatePromptTokens({ messages: [] }), 1);
  assert.equal(updateCalibrationFactor({ previous: null, estimatedPromptTokens: 1000, actualInputTokens: 5000 }), 2);
  assert.equal(updateCalibrationFactor({ previous: 1, estimatedPromptTokens: 1000, actualInputTokens: 1200 }), 1.07);
  assert.equal(updateCalibrationFactor({ previous: 1.2, estimatedPromptTokens: 0, actualInputTokens: 1200 }), 1.2);
});

test("prompt profile: mode by budget, skills scored and capped, memory by mode", () => {
  const budget = (n: number) => ({ promptBudgetTokens: n }) as PromptBudget;
  const skills = [
    { name: "deploy", description: "Ship the app to production" },
    { name: "lint", description: "Run the linters" },
    { name: "notes", description: "x".repeat(2000), source: "project" },
    { name: "hidden", description: "never", disableModelInvocation: true },
  ];
  const full = selectPromptProfile({
    budget: budget(20_000),
    userText: "",
    skills,
    workingBrief: "b",
    memoryPacks: ["p"],
    allowSubagents: true,
  });
  assert.deepEqual(
    [full.systemPromptMode, full.memoryPromptMode, full.skills.length, full.allowSubagents, full.memoryPacks],
    ["full", "full", 3, true, ["p"]],
  );
  const compact = selectPromptProfile({
    budget: budget(12_000),
    userText: "please deploy to production",
    skills,
    workingBrief: "b",
    memoryPacks: ["p"],
    allowSubagents: true,
  });
  assert.deepEqual(
    [
      compact.systemPromptMode,
      compact.skills.map((s) => s.name),
      compact.omittedSkillNames,
      compact.workingBrief,
      compact.memoryPacks,
      compact.allowSubagents,
    ],
    ["compact", ["deploy", "notes"], ["lint"], "b", [], false],
  );
  const minimal = selectPromptProfile({
    budget: budget(6_000),
    userText: "nothing relevant",
    skills,
    workingBrief: "b",
    allowSubagents: false,
  });
  assert.deepEqual(
    [minimal.systemPromptMode, minimal.skills.map((s) => s.name), minimal.workingBrief],
    ["minimal", ["notes"], null],
  );
});

test("instructions: AGENTS.md per folder once, unreadable ones skipped, profile files cut", async () => {
  const files: Record<string, string> = {
    "/w/AGENTS.md": "Use tabs.",
    "/ro/AGENTS.md": "Read only here.",
    "/w/SOUL.md": "s".repeat(25_000),
    "/w/USER.md": "  ",
  };
  const read = async (root: string, path: string) => {
    if (root === "/bad") throw new Error("denied");
    return files[`${root}/${path}`] ?? null;
  };
  const project = await loadProjectInstructions(read, "/w/", [
    { path: "/w" },
    { path: "/bad" },
    { path: "/ro", readOnly: true },
  ]);
  assert.deepEqual(
    project.map((p) => [p.path, p.label]),
    [
      ["/w/AGENTS.md", "workspace folder"],
      ["/ro/AGENTS.md", "additional read-only folder"],
    ],
  );
  const text = combineInstructions(project, "Be kind.");
  assert.match(text, /^### Project Instructions \(AGENTS\.md\)\nLoaded from \/w\/AGENTS\.md\.\n\nUse tabs\./);
  assert.match(
    text,
    /### Agent Instructions\nThese saved agent instructions are more specific than AGENTS\.md if they conflict\.\n\nBe kind\.$/,
  );
  assert.equal(combineInstructions([], " Be kind. "), "Be kind.");
  const profile = await loadWorkspaceProfileFiles(read, "/w", true);
  assert.deepEqual(
    profile.map((f) => [f.name, f.content.length, f.truncated]),
    [["SOUL.md", 24_000, true]],
  );
  assert.deepEqual(await loadWorkspaceProfileFiles(read, "/w", false), []);
});

const big = (n: number, c = "x") => c.repeat(n);
const budget = { promptBudgetTokens: 100_000 } as PromptBudget;

test("provider messages from rows: transcripts, tool records, redaction, excluded rows, the current model input", () => {
  const rows: ContextRow[] = [
    {
      id: "u1",
      role: "user",
      content: "secret 123",
      metadata: { dataProtection: { applied: true, redactedContent: "secret [NUMBER]" } },
    },
    {
      id: "a1",
      role: "assistant",
      content: "Let me look.",
      toolCalls: [{ id: "c1", name: "read_file", input: { path: "a" }, status: "completed", result: "A" }],
    },
    { id: "x", role: "assistant", content: "summary", metadata: { excludeFromContext: true } },
    {
      id: "a2",
      role: "assistant",
      content: "half",
      toolCalls: [{ id: "c2", name: "shell", input: {}, status: "executing" }],
    },
    {
      id: "a3",
      role: "assistant",
      content: "t",
      metadata: {
        providerTranscript: [{ role: "assistant", content: [{ type: "tool_use", id: "c3", name: "grep", input: {} }] }],
      },
      toolCalls: [{ id: "c3", name: "grep", input: {}, status: "failed", result: "no match", isError: undefined }],
    },
    { id: "u2", role: "user", content: "stored" },
  ];
  const out = buildProviderMessages({
    rows,
    budget,
    modelInput: "expanded input",
    storedUserText: "stored",
    attachments: new Map([["u2", { suffix: "File: a.txt", blocks: [] }]]),
  });
  assert.deepEqual(out, [
    { role: "user", content: "secret [NUMBER]" },
    {
      role: "assistant",
      content: [
        { type: "text", text: "Let me look." },
        { type: "tool_use", id: "c1", name: "read_file", input: { path: "a" } },
      ],
    },
    { role: "user", content: [{ type: "tool_result", tool_use_id: "c1", content: "A", is_error: false }] },
    { role: "assistant", content: "half" },
    { role: "assistant", content: [{ type: "tool_use", id: "c3", name: "grep", input: {} }] },
    { role: "user", content: [{ type: "tool_result", tool_use_id: "c3", content: "no match", is_error: true }] },
    { role: "user", content: "expanded input\n\nFile: a.txt" },
  ]);
  // A transcript whose result has no call is not used.
  const broken = buildProviderMessages({
    rows: [
      {
        id: "a",
        role: "assistant",
        content: "plain",
        metadata: {
          providerTranscript: [{ role: "user", content: [{ type: "tool_result", tool_use_id: "zz", content: "x" }] }],
        },
      },
    ],
    budget,
  });
  assert.deepEqual(broken, [{ role: "assistant", content: "plain" }]);
});

test("pruning: old long results shrink to their first line outside the protected tail", () => {
  const turn = (i: number, result: string, isError = false): ProviderMessage[] => [
    { role: "user", content: `question ${i}` },
    { role: "assistant", content: [{ type: "tool_use", id: `t${i}`, name: "shell", input: {} }] },
    { role: "user", content: [{ type: "tool_result", tool_use_id: `t${i}`, content: result, is_error: isError }] },
  ];
  const messages = [
    ...turn(1, `\n  first line ${big(10_000)}\nsecond`),
    ...turn(2, `oops\n${big(10_000, "y")}END`, true),
    ...turn(3, "short"),
    ...turn(4, big(10_000)),
  ];
  const out = pruneOldToolResults(messages, { promptBudgetTokens: 10_000, protectUserTurns: 2 });
  const res = (i: number) => (out[i].content as any)[0].content as string;
  assert.equal(res(2), `first line ${big(10_000)}`.slice(0, 160) + `\n${PRUNED_NOTE}`);
  assert.ok(res(5).startsWith("oops ... ") && res(5).includes("yEND\n"));
  assert.equal(res(11), big(10_000)); // the last two user turns stay whole
  assert.deepEqual(pruneOldToolResults(out, { promptBudgetTokens: 10_000, protectUserTurns: 2 }), out);
  // Inside the step loop only the tail budget protects.
  const loop = pruneOldToolResults(messages, { promptBudgetTokens: 10_000, protectUserTurns: 0 });
  assert.equal((loop[11].content as any)[0].content, big(10_000));
  assert.ok(((loop[5].content as any)[0].content as string).endsWith(PRUNED_NOTE));
});

test("fitting: old images go, old turns drop, then results and texts are cut until the target is met", () => {
  const img = { type: "image" as const, source: { type: "base64" as const, media_type: "image/png", data: "A" } };
  const msgs: ProviderMessage[] = [];
  for (let i = 0; i < 6; i++)
    msgs.push(
      { role: "user", content: [{ type: "text", text: `q${i}` }, img] },
      { role: "assistant", content: `a${i}` },
    );
  const imgs = fitMessagesToBudget({ messages: msgs, promptBudgetTokens: 1_000_000 });
  assert.equal(JSON.stringify(imgs.messages).split(OLD_IMAGE_NOTE).length - 1, 2);
  assert.equal(imgs.omittedMessageCount, 0);

  const long: ProviderMessage[] = [
    { role: "user", content: big(40_000) },
    { role: "assistant", content: "ok" },
    { role: "user", content: "run it" },
    { role: "assistant", content: [{ type: "tool_use", id: "t", name: "shell", input: {} }] },
    { role: "user", content: [{ type: "tool_result", tool_use_id: "t", content: big(60_000) }] },
    { role: "assistant", content: big(20_000) },
    { role: "user", content: big(9_000, "u") },
  ];
  const fit = fitMessagesToBudget({ messages: long, promptBudgetTokens: 8_000 });
  assert.equal(fit.omittedMessageCount, 3); // up to the second-to-last user-role message, keeping the call with its result
  assert.equal((fit.messages[0].content as any)[0].type, "tool_use");
  assert.equal(fit.truncatedToolResultCount, 1);
  assert.equal(fit.truncatedTextCount, 1);
  assert.equal((fit.messages.at(-1)!.content as string).length, 9_000); // the latest user message stays whole
  assert.equal(fit.fits, true);
  assert.ok(fit.estimatedPromptTokens <= Math.floor(8_000 * 0.92) - 512);

  const hopeless = fitMessagesToBudget({
    messages: [{ role: "user", content: big(200_000) }],
    promptBudgetTokens: 2_000,
  });
  assert.equal(hopeless.fits, false);
});

test("emergency trim: older messages become one summary message; short lists are left alone", () => {
  const msgs: ProviderMessage[] = [];
  for (let i = 0; i < 20; i++)
    msgs.push({ role: i % 2 ? "assistant" : "user", content: i === 0 ? `first   ${big(2000)}` : `m${i}` });
  const r = emergencyTrim({ messages: msgs, promptBudgetTokens: 4_000 })!;
  assert.equal(r.messages.length, 13);
  const summary = r.messages[0].content as string;
  assert.ok(summary.startsWith(`${EMERGENCY_INTRO}\n\n1. user: first ${"x".repeat(494)}\n2. assistant: m1`));
  assert.equal(r.omittedMessageCount, 8);
  assert.equal(emergencyTrim({ messages: msgs.slice(0, 14), promptBudgetTokens: 4_000 }), null);
  assert.equal(
    emergencyTrim({ messages: msgs.map((m) => ({ ...m, content: big(40_000) })), promptBudgetTokens: 2_000 }),
    null,
  );
});

test("cutting keeps 58 % head and the tail around the note; saved transcripts drop image data", () => {
  const cut = cutHeadTail("a".repeat(500) + "b".repeat(500), 300, "[N]");
  assert.equal(cut, `${"a".repeat(170)}\n\n[N]\n\n${"b".repeat(123)}`);
  assert.equal(cutHeadTail("short", 10, "[N]"), "short");
  const saved = toSavedTranscript([
    { role: "user", content: [{ type: "image", source: { type: "base64", media_type: "image/png", data: "AAAA" } }] },
    {
      role: "assistant",
      content: [
        { type: "tool_use", id: "r", name: "read_file", input: { path: "f" } },
        { type: "tool_use", id: "s", name: "screen", input: {} },
      ],
    },
    {
      role: "user",
      content: [
        { type: "tool_result", tool_use_id: "r", content: big(40_000) },
        {
          type: "tool_result",
          tool_use_id: "s",
          content: [{ type: "image", source: { type: "base64", media_type: "image/png", data: "B" } }],
        },
      ],
    },
  ]);
  assert.deepEqual(saved[0].content, [{ type: "text", text: "[Attached image omitted from saved chat history.]" }]);
  const results = saved[2].content as any[];
  assert.ok(results[0].content.length < 32_500 && results[0].content.includes("the full file was too large"));
  assert.deepEqual(results[1].content, [{ type: "text", text: "[Screenshot omitted from saved chat history.]" }]);
});

import { refreshModelContextCatalog, startModelContextCatalogRefresh, readCatalog } from "../src/context/budget";

test("catalog refresh: 900 ms after the window is active; chat models of cloud kinds kept; an empty or failed answer keeps the old catalog", async () => {
  const env = new FakeEnv();
  let answer: unknown = {
    "gpt-x": { litellm_provider: "openai", mode: "chat", max_input_tokens: 1000, max_tokens: 50 },
    llama: { litellm_provider: "ollama", mode: "chat", max_input_tokens: 9 },
  };
  const urls: string[] = [];
  const fetch = async (url: string): Promise<HttpResponse> => {
    urls.push(url);
    if (answer === "fail") throw new Error("offline");
    const text = JSON.stringify(answer);
    return {
      status: 200,
      ok: true,
      statusText: "",
      url,
      headers: new Map(),
      body: new Response(text).body!,
      text: async () => text,
      json: async () => JSON.parse(text),
      bytes: async () => new TextEncoder().encode(text),
    };
  };
  let fire!: () => void;
  const stop = startModelContextCatalogRefresh({
    env,
    onWindowActive: (fn) => ((fire = fn), () => {}),
    refresh: () => refreshModelContextCatalog({ env, fetch, assetBase: "https://assets.example/" }),
  });
  fire();
  await env.advance(899);
  assert.equal(urls.length, 0);
  await env.advance(1);
  assert.deepEqual(urls, ["https://assets.example/app/latest/assets/model_prices_and_context_window.json"]);
  assert.deepEqual(readCatalog(env), [
    { provider: "openai", model: "gpt-x", maxInputTokens: 1000, maxOutputTokens: 50 },
  ]);
  answer = {};
  assert.equal(await refreshModelContextCatalog({ env, fetch, assetBase: "https://assets.example" }), false);
  answer = "fail";
  assert.equal(await refreshModelContextCatalog({ env, fetch, assetBase: "https://assets.example" }), false);
  assert.equal(readCatalog(env).length, 1);
  stop();
});

import { assembleTurnContext } from "../src/context/assemble";

test("a turn's context: a small local model gets the minimal prompt without memory packs, and fitted messages", async () => {
  const rows: ContextRow[] = [
    { id: "u1", role: "user", content: big(30_000) },
    { id: "a1", role: "assistant", content: "ok" },
    { id: "u2", role: "user", content: "next" },
    { id: "a2", role: "assistant", content: "fine" },
    { id: "u3", role: "user", content: "deploy now" },
  ];
  const prompt = {
    switches: {
      allowShellAccess: true,
      shellAvailable: true,
      shellEnvironment: "posix-host" as const,
      allowWebAccess: false,
      allowWebSearch: false,
      allowSubagents: true,
      allowComputerUse: false,
    },
    style: {},
    workspace: { gitContext: "clean" },
    context: { compactionSummary: "old work" },
    clock: { now: new Date("2026-01-01T00:00:00Z"), localTimeZone: "UTC" },
  };
  const small = await assembleTurnContext({
    provider: provider("openai", "https://api.x.com", {
      apiKey: "k",
      customModels: [
        { modelId: "tiny", metadata: { promptBudget: { contextWindowTokens: 8_000, reservedOutputTokens: 2_000 } } },
      ],
    }),
    model: "tiny",
    rows,
    userText: "deploy now",
    skills: [
      { name: "deploy", description: "Ship it" },
      { name: "lint", description: "Lint" },
    ],
    tools: [],
    workingBrief: "brief text",
    memoryPacks: ["Pack A"],
    prompt,
  });
  assert.equal(small.budget.promptBudgetTokens, 6_000);
  assert.equal(small.profile.systemPromptMode, "minimal");
  assert.equal(small.systemPrompt.includes("## Repository Status"), false);
  assert.equal(small.systemPrompt.includes("## Working Brief"), false);
  assert.ok(small.systemPrompt.includes("## Earlier Context\nold work")); // compacted history stays reachable
  assert.match(small.systemPrompt, /- \*\*\/deploy\*\*: Ship it/);
  assert.equal(small.fit.omittedMessageCount, 2);
  assert.equal(small.messages.at(-1)!.content, "deploy now");
  assert.ok(small.fit.fits);

  const large = await assembleTurnContext({
    provider: provider("anthropic", "", { apiKey: "k" }),
    model: "claude-3-7-sonnet-20250219",
    rows,
    userText: "deploy now",
    skills: [],
    tools: [],
    workingBrief: "brief text",
    memoryPacks: ["Pack A"],
    prompt,
  });
  assert.equal(large.profile.systemPromptMode, "full");
  assert.ok(large.systemPrompt.includes("## Working Brief\nbrief text"));
  assert.ok(large.systemPrompt.includes("## Attached Memory Packs\nPack A"));
  assert.equal(large.messages.length, 5);
  assert.equal(
    large.estimate.estimatedLiveContextTokens,
    large.fit.estimatedPromptTokens - large.estimate.fixedPromptTokens,
  );
});
