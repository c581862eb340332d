// The provider clients through the back-end's http module against the scripted model server.
import { rawOf } from "../test/support/fake";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { after, before, test } from "node:test";
import { AppDatabase, DbContext } from "../src/db/session";
import { Logger } from "../src/log";
import { runLegacyMigrations } from "../src/db/legacy";
import { createModelProvider } from "../src/models/providers";
import { trackModelRequest, recordToolCallUsage } from "../src/models/usage";
import type { ModelStreamEvent, ModelStreamRequest, ProviderConfig } from "../src/models/types";
import { realEnv } from "../test/support/real-env";
import { typedTransport, type Transport } from "../src/platform/transport";
import { startBridge, until, type BridgeProcess } from "../test/support/fe-bridge";

let bridge: BridgeProcess;
let server: any;
before(async () => {
  const mod = await import(pathToFileURL(join(dirname(process.cwd()), "tests", "fakes", "model_server.mjs")).href);
  [bridge, server] = await Promise.all([startBridge(), mod.startModelServer()]);
});
after(async () => {
  await Promise.all([bridge?.stop(), server?.close()]);
});

const env = realEnv();
const provider = (type: string, extra: Partial<ProviderConfig> = {}): ProviderConfig => ({
  id: `p-${type}`,
  name: type,
  type,
  apiKey: "sk-bridge",
  baseUrl: server.url,
  ...extra,
});
const script = {
  model: "scripted-model",
  text: "Sunny in Lisbon.",
  chunkChars: 3,
  toolCall: null as any,
  usage: { input: 31, output: 17 },
};

const logged: Array<Record<string, unknown>> = [];
async function run(config: ProviderConfig, extra: Partial<ModelStreamRequest> = {}, timings = {}) {
  const events: ModelStreamEvent[] = [];
  const raw = rawOf(bridge.transport);
  const transport: Transport = typedTransport({
    ...raw,
    invoke: (cmd, args) => {
      if (cmd === "app_log_event") logged.push(args as Record<string, unknown>);
      return raw.invoke(cmd, args);
    },
  });
  const c = createModelProvider(config, { transport, env, timings });
  await c.stream({
    model: "scripted-model",
    messages: [{ role: "user", content: "weather?" }],
    tools: [],
    onEvent: (e) => events.push(e),
    ...extra,
  });
  const text = events
    .filter((e) => e.type === "text_delta")
    .map((e) => (e as { delta: string }).delta)
    .join("");
  return { events, text };
}

test("OpenAI-compatible: text, a tool call and one message_complete carrying the trailing usage", async () => {
  server.mode = "ok";
  server.script = { ...script, toolCall: { id: "call_7", name: "get_weather", arguments: { city: "Lisbon" } } };
  const longA = "toolu_" + "a".repeat(64) + "0123456789";
  const longB = "toolu_" + "a".repeat(64) + "9876543210";
  const { events, text } = await run(provider("openai"), {
    tools: [{ name: "get_weather", description: "Weather", input_schema: { type: "object" } }],
    messages: [
      { role: "user", content: "earlier" },
      {
        role: "assistant",
        content: [
          { type: "tool_use", id: longA, name: "get_weather", input: {} },
          { type: "tool_use", id: longB, name: "get_weather", input: {} },
        ],
      },
      {
        role: "user",
        content: [
          { type: "tool_result", tool_use_id: longA, content: "a" },
          { type: "tool_result", tool_use_id: longB, content: "b" },
        ],
      },
    ],
  });
  assert.equal(text, "Sunny in Lisbon.");
  assert.deepEqual(
    events.filter((e) => e.type.startsWith("tool_use_") && e.type !== "tool_use_delta"),
    [
      { type: "tool_use_start", id: "call_7", name: "get_weather" },
      { type: "tool_use_end", id: "call_7", input: { city: "Lisbon" } },
    ],
  );
  const complete = events.filter((e) => e.type === "message_complete");
  assert.deepEqual(complete, [
    { type: "message_complete", finishReason: "tool_calls", usage: { input_tokens: 31, output_tokens: 17 } },
  ]);
  const sent = server.requests.at(-1);
  assert.equal(sent.path, "/v1/chat/completions");
  assert.equal(sent.headers.authorization, "Bearer sk-bridge");
  const ids = sent.body.messages[1].tool_calls.map((t: any) => t.id);
  assert.deepEqual(
    ids.map((i: string) => i.length),
    [64, 64],
  );
  assert.notEqual(ids[0], ids[1]);
  assert.deepEqual(
    sent.body.messages.slice(2).map((m: any) => m.tool_call_id),
    ids,
  );
});

test("a server refusing stream_options is asked once more without it; a 401 is reported at once", async () => {
  server.script = { ...script };
  server.mode = "reject-stream-options";
  const before = server.requests.length;
  const { events, text } = await run(provider("openai", { baseUrl: `${server.url}/v1` }));
  assert.equal(text, "Sunny in Lisbon.");
  const sent = server.requests.slice(before);
  assert.equal(sent.length, 2);
  assert.deepEqual(sent[0].body.stream_options, { include_usage: true });
  assert.equal(sent[1].body.stream_options, undefined);
  assert.deepEqual(events.at(-1), { type: "message_complete", finishReason: "stop" });

  server.mode = "401";
  const n = server.requests.length;
  const refused = await run(provider("openai"));
  assert.equal(server.requests.length - n, 1);
  assert.deepEqual(refused.events, [
    {
      type: "error",
      message:
        'OpenAI API error 401: {"error":{"message":"invalid api key","type":"invalid_request_error","code":null}}',
    },
  ]);
});

test("Anthropic: streamed text and usage; the model list", async () => {
  server.mode = "ok";
  server.script = { ...script };
  const { events, text } = await run(provider("anthropic"), { systemPrompt: "Be brief." });
  assert.equal(text, "Sunny in Lisbon.");
  assert.deepEqual(
    events.filter((e) => e.type === "message_complete"),
    [
      {
        type: "message_complete",
        finishReason: "end_turn",
        usage: { input_tokens: 31, output_tokens: 17, cache_read_input_tokens: 0, cache_creation_input_tokens: 0 },
      },
      { type: "message_complete" },
    ],
  );
  const sent = server.requests.at(-1);
  assert.equal(sent.headers["x-api-key"], "sk-bridge");
  assert.equal(sent.headers["anthropic-version"], "2023-06-01");
  assert.deepEqual(
    await createModelProvider(provider("anthropic"), { transport: bridge.transport, env }).listModels(),
    ["scripted-model"],
  );
  assert.deepEqual(await createModelProvider(provider("openai"), { transport: bridge.transport, env }).listModels(), [
    "scripted-model",
  ]);
});

test("Ollama streams newline-delimited JSON with its counts", async () => {
  server.mode = "ok";
  server.script = { ...script, toolCall: { id: "ignored", name: "f", arguments: { a: 1 } } };
  const { events, text } = await run(provider("ollama", { apiKey: "" }), { contextWindowTokens: 4096 });
  assert.equal(text, "Sunny in Lisbon.");
  const start = events.find((e) => e.type === "tool_use_start") as any;
  assert.match(start.id, /^[0-9a-f-]{36}$/);
  assert.deepEqual(events.at(-1), { type: "message_complete", usage: { input_tokens: 31, output_tokens: 17 } });
  assert.deepEqual(server.requests.at(-1).body.options, { num_ctx: 4096 });
});

test("an Ollama server refusing the streaming call with 403 is answered through the back-end; its model list too", async () => {
  server.mode = "403-stream";
  server.script = { ...script, toolCall: { id: "x", name: "lookup", arguments: { q: "Lisbon" } } };
  const before = server.requests.length;
  const { events } = await run(
    provider("ollama", { apiKey: "", baseUrl: server.url.replace("127.0.0.1", "localhost") }),
  );
  const sent = server.requests.slice(before);
  assert.deepEqual(
    sent.map((r: any) => r.body.stream),
    [true, false],
  );
  assert.deepEqual(
    events.map((e) => e.type),
    ["text_delta", "tool_use_start", "tool_use_end", "message_complete"],
  );
  assert.equal((events[0] as any).delta, "Sunny in Lisbon.");
  assert.deepEqual((events[2] as any).input, { q: "Lisbon" });
  assert.deepEqual(events[3], { type: "message_complete", usage: { input_tokens: 31, output_tokens: 17 } });
  server.mode = "ok";
  assert.deepEqual(await createModelProvider(provider("ollama"), { transport: bridge.transport, env }).listModels(), [
    "scripted-model",
  ]);
  const down = createModelProvider(provider("ollama", { baseUrl: "http://127.0.0.1:9" }), {
    transport: bridge.transport,
    env,
  });
  await assert.rejects(down.listModels(), /Ollama/);
});

test("a stalled stream ends with the watchdog's text for a local provider; the stall log holds no key", async () => {
  server.mode = "stall";
  server.script = { ...script };
  const started = Date.now();
  const { events } = await run(
    provider("openai", { baseUrl: server.url.replace("http://", "http://user:sk-bridge@") }),
    {},
    { idleLocalMs: 400, idleRemoteMs: 5 },
  );
  assert.ok(Date.now() - started >= 390);
  assert.deepEqual(events.at(-1), {
    type: "error",
    message: "Model response timed out: no data from the provider for 0 seconds.",
  });
  const stall = logged.map((a) => a.entry as any).find((e) => e.event === "model_request_stalled");
  assert.equal(stall.context.baseUrl, server.url);
  assert.equal(stall.context.local, true);
  assert.equal(JSON.stringify(logged).includes("sk-bridge"), false);
  server.mode = "ok";
});

test("a caller's abort mid-stream rejects with the cancel text and reports no error", async () => {
  server.mode = "stall";
  server.script = { ...script };
  const abort = new AbortController();
  const events: ModelStreamEvent[] = [];
  const c = createModelProvider(provider("anthropic"), { transport: bridge.transport, env });
  const done = c.stream({
    model: "scripted-model",
    messages: [{ role: "user", content: "hi" }],
    tools: [],
    signal: abort.signal,
    onEvent: (e) => events.push(e),
  });
  setTimeout(() => abort.abort(), 100);
  await assert.rejects(done, (e: Error) => e.name === "AbortError" && e.message === "Request cancelled");
  assert.equal(
    events.some((e) => e.type === "error"),
    false,
  );
  server.mode = "ok";
});

test("usage rows and tool-call rows land in the application database", async () => {
  const ctx = new DbContext(bridge.transport);
  const db = await new AppDatabase(ctx, (d) => runLegacyMigrations(d).then(() => {})).get();
  const config = provider("openai");
  const tracker = trackModelRequest(
    {
      task: " ",
      providerConfig: config,
      model: "scripted-model",
      assignmentConfigured: true,
      conversationId: "c1",
      sessionId: "s1",
      attempt: 1,
    },
    { transport: bridge.transport, env, db },
  );
  await tracker.recordUsage({ input_tokens: 31, output_tokens: 17 });
  await trackModelRequest(
    { task: "chat_turn", providerConfig: config, model: "scripted-model" },
    { transport: bridge.transport, env, db },
  ).recordUsage({ input_tokens: 0, output_tokens: -3 });
  const rows = await db.select(
    "SELECT task, provider_type, assignment_configured, input_tokens, output_tokens, total_tokens, is_seeded FROM model_usage_events",
  );
  assert.deepEqual(rows, [
    {
      task: "model_request",
      provider_type: "openai",
      assignment_configured: 1,
      input_tokens: 31,
      output_tokens: 17,
      total_tokens: 48,
      is_seeded: 0,
    },
  ]);
  const turn = {
    providerConfig: config,
    model: "scripted-model",
    conversationId: "c1",
    sessionId: "s1",
    messageId: "m1",
  };
  const calls = [
    { id: "t1", name: "read_file", status: "completed" },
    { id: "t2", name: "  ", status: "failed" },
  ];
  await recordToolCallUsage(db, turn, calls, { transport: bridge.transport, env });
  await recordToolCallUsage(db, turn, calls, { transport: bridge.transport, env });
  assert.deepEqual(await db.select("SELECT tool_call_id, tool_name, status FROM tool_call_usage_events"), [
    { tool_call_id: "t1", tool_name: "read_file", status: "completed" },
  ]);
});

test("app.log: the model request lines keep the chat session's id; what the page logs is masked as the shared table has it", async () => {
  const path = await bridge.transport.invoke("app_get_log_path");
  const from = readFileSync(path, "utf8").length;
  const written = () =>
    readFileSync(path, "utf8")
      .slice(from)
      .split("\n")
      .filter(Boolean)
      .map((l) => JSON.parse(l));
  const info = {
    task: "chat_turn",
    providerConfig: provider("openai"),
    model: "scripted-model",
    conversationId: "c-1",
    sessionId: "chat-7f3a",
    attempt: 1,
  };
  trackModelRequest(info, { transport: bridge.transport, env, db: null }).finish({
    outcome: "failed",
    errorMessage: "x",
  });
  trackModelRequest(info, { transport: bridge.transport, env, db: null }).finish();
  const requests = await until("the model request lines", async () => {
    const lines = written().filter((l) => l.target === "model.request");
    return lines.length === 4 && lines;
  });
  assert.deepEqual(requests.map((l) => l.event).sort(), [
    "model_request_failed",
    "model_request_finished",
    "model_request_started",
    "model_request_started",
  ]);
  for (const l of requests) assert.equal(l.context.sessionId, "chat-7f3a", l.event);

  // Each text of the table, as a message and as a context text, one line after the other.
  const cases = JSON.parse(readFileSync(resolve("../tests/fixtures/applog/masking_cases.json"), "utf8")) as {
    texts: [string, string][];
    shapeTexts: [string, string][];
  };
  const log = new Logger(bridge.transport, "masking.cases");
  const table = [...cases.texts, ...cases.shapeTexts];
  for (const [text] of table) await log.info("masking_case", text, { note: text });
  const lines = written().filter((l) => l.target === "masking.cases");
  assert.equal(lines.length, table.length);
  lines.forEach((l, k) => {
    assert.equal(l.message, table[k][1], table[k][0]);
    assert.equal(l.context.note, table[k][1], table[k][0]);
  });
});
