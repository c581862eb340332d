import assert from "node:assert/strict";
import { test } from "node:test";
import { createModelProvider } from "../src/models/providers";
import { effectiveBaseUrl, isLocalBaseUrl, normalizePresetBaseUrl, presetOf, urlForLog } from "../src/models/kinds";
import { openaiEndpoint, toOpenAiMessages } from "../src/models/openai";
import { ToolIdShortener } from "../src/models/tool-ids";
import { SseDecoder } from "../src/models/framing";
import { ModelListController, MODEL_CACHE_PREFIX, readModelCache } from "../src/models/model-list";
import {
  STREAM_CUT_OFF,
  type ModelStreamEvent,
  type ModelStreamRequest,
  type ProviderConfig,
  type ProviderMessage,
} from "../src/models/types";
import { FakeEnv, FakeTransport } from "./support/fake";
import { FakeHttp, sse, type Reply } from "./support/fake-http";

const provider = (type: string, baseUrl = "", extra: Partial<ProviderConfig> = {}): ProviderConfig => ({
  id: "p1",
  name: "P",
  type,
  apiKey: "sk-secret",
  baseUrl,
  ...extra,
});

function client(
  type: string,
  baseUrl: string,
  replies: Reply[],
  handlers: Record<string, (a: Record<string, unknown>) => unknown> = {},
) {
  const http = new FakeHttp(replies);
  const env = new FakeEnv();
  const transport = new FakeTransport({ app_log_event: () => null, ...handlers });
  const c = createModelProvider(provider(type, baseUrl), { transport, env, fetch: http.fetch });
  return { c, http, env, transport };
}

function req(events: ModelStreamEvent[], extra: Partial<ModelStreamRequest> = {}): ModelStreamRequest {
  return {
    model: "m",
    messages: [{ role: "user", content: "hi" }],
    tools: [],
    onEvent: (e) => events.push(e),
    ...extra,
  };
}

const chunk = (delta: object, finish: string | null = null) => ({
  choices: [{ index: 0, delta, finish_reason: finish }],
});

test("base URLs, endpoints and local hosts", () => {
  for (const [base, url] of [
    ["http://host/v2", "http://host/v2/chat/completions"],
    ["http://host", "http://host/v1/chat/completions"],
  ])
    assert.equal(openaiEndpoint(base, "chat/completions"), url);
  assert.equal(effectiveBaseUrl({ type: "ollama", baseUrl: " http://localhost:11434/ " }), "http://127.0.0.1:11434");
  assert.equal(effectiveBaseUrl({ type: "mlx", baseUrl: "" }), "http://127.0.0.1:11973");
  assert.equal(effectiveBaseUrl({ type: "anthropic", baseUrl: "http://localhost:9/" }), "http://localhost:9");
  assert.throws(() => effectiveBaseUrl({ type: "gemini", baseUrl: "" }), /Unsupported provider type: gemini/);
  const local = [
    "http://localhost:1",
    "http://[::1]:2",
    "http://box.local",
    "http://a.b.ts.net",
    "http://10.1.2.3",
    "http://172.20.0.1",
    "http://100.64.0.9",
    "http://192.168.1.1",
  ];
  const remote = ["https://api.example.com", "http://172.32.0.1", "http://100.128.0.1", "http://11.0.0.1"];
  for (const u of local) assert.equal(isLocalBaseUrl(u), true, u);
  for (const u of remote) assert.equal(isLocalBaseUrl(u), false, u);
  assert.equal(normalizePresetBaseUrl(" http://localhost:3939/v1/ "), "http://127.0.0.1:3939");
  assert.equal(presetOf({ type: "openai", baseUrl: "http://localhost:3939/v1", metadata: null }).id, "veldra-vonnic");
  assert.throws(
    () => presetOf({ type: "openai", baseUrl: "", metadata: { providerPreset: "nope" } }),
    /Unsupported provider setup option: nope/,
  );
  assert.equal(urlForLog("https://user:sk-secret@host:8/v1?key=sk-secret#x"), "https://host:8/v1");
});

test("long tool-call ids become distinct 64-character ids, stable between a call and its result", () => {
  const a = "call_" + "x".repeat(65) + "aaaaaaaaaa";
  const b = "call_" + "x".repeat(65) + "bbbbbbbbbb";
  const messages: ProviderMessage[] = [
    {
      role: "assistant",
      content: [
        { type: "tool_use", id: a, name: "read", input: { p: 1 } },
        { type: "tool_use", id: b, name: "read", input: {} },
      ],
    },
    {
      role: "user",
      content: [
        { type: "tool_result", tool_use_id: a, content: "one" },
        { type: "tool_result", tool_use_id: b, content: "two" },
      ],
    },
  ];
  const out = toOpenAiMessages(messages, undefined, new ToolIdShortener()) as any[];
  const [ca, cb] = out[0].tool_calls.map((t: any) => t.id);
  assert.equal(ca.length, 64);
  assert.equal(cb.length, 64);
  assert.notEqual(ca, cb);
  assert.deepEqual(
    out.slice(1).map((m) => m.tool_call_id),
    [ca, cb],
  );
  // A forced collision gets a numbered suffix and keeps the length.
  const s = new ToolIdShortener();
  const first = s.short(a);
  (s as any).map.delete(a);
  const again = s.short(a);
  assert.notEqual(again, first);
  assert.equal(again.length, 64);
  assert.ok(again.endsWith("_2"));
});

test("user blocks: text and images gather, results become tool messages, screenshots follow the message", () => {
  const img = { type: "image" as const, source: { type: "base64" as const, media_type: "image/png", data: "AAA" } };
  const out = toOpenAiMessages(
    [
      {
        role: "user",
        content: [
          { type: "text", text: "look" },
          img,
          { type: "tool_result", tool_use_id: "t1", content: [{ type: "text", text: "shot" }, img, img] },
          { type: "text", text: "after" },
        ],
      },
    ],
    "sys",
    new ToolIdShortener(),
  ) as any[];
  assert.deepEqual(
    out.map((m) => m.role),
    ["system", "user", "tool", "user", "user"],
  );
  assert.equal(out[1].content[1].image_url.url, "data:image/png;base64,AAA");
  assert.equal(out[2].content, "shot");
  assert.equal(out[3].content, "after");
  assert.deepEqual(
    out[4].content.filter((p: any) => p.type === "text").map((p: any) => p.text),
    ["Screenshot returned by tool t1:", "Additional screenshot returned by tool t1:"],
  );
});

test("OpenAI stream: text, reasoning, a tool call, and one message_complete when usage trails the finish", async () => {
  const events: ModelStreamEvent[] = [];
  const { c, http } = client("openai", "http://host", [
    {
      chunks: sse([
        chunk({ reasoning_content: "hm" }),
        chunk({ content: "Hel" }),
        chunk({ content: "lo" }),
        chunk({ tool_calls: [{ index: 0, id: "call_1", function: { name: "get", arguments: "" } }] }),
        chunk({ tool_calls: [{ index: 0, function: { arguments: '{"a":' } }] }),
        chunk({ tool_calls: [{ index: 0, function: { arguments: "1}" } }] }),
        chunk({}, "tool_calls"),
        { choices: [], usage: { prompt_tokens: 5, completion_tokens: 3 } },
      ])
        .join("")
        .match(/[\s\S]{1,7}/g)!, // split at arbitrary points
    },
  ]);
  await c.stream(req(events, { tools: [{ name: "get", description: "d", input_schema: { type: "object" } }] }));
  assert.deepEqual(events, [
    { type: "reasoning_delta", delta: "hm" },
    { type: "text_delta", delta: "Hel" },
    { type: "text_delta", delta: "lo" },
    { type: "tool_use_start", id: "call_1", name: "get" },
    { type: "tool_use_delta", id: "call_1", delta: '{"a":' },
    { type: "tool_use_delta", id: "call_1", delta: "1}" },
    { type: "tool_use_end", id: "call_1", input: { a: 1 } },
    { type: "message_complete", finishReason: "tool_calls", usage: { input_tokens: 5, output_tokens: 3 } },
  ]);
  assert.equal(http.sent[0].url, "http://host/v1/chat/completions");
  assert.equal(
    http.sent[0].init.headers && (http.sent[0].init.headers as Record<string, string>).Authorization,
    "Bearer sk-secret",
  );
  assert.deepEqual(http.sent[0].body.stream_options, { include_usage: true });
});

test("OpenAI stream: malformed arguments, a provider error, and completion at the end without usage", async () => {
  const events: ModelStreamEvent[] = [];
  const { c } = client("openai", "http://host", [
    {
      chunks: sse([
        { error: { message: "slow down", type: "overloaded", code: 529 } },
        chunk({ tool_calls: [{ index: 0, id: "c", function: { name: "f", arguments: "{oops" } }] }),
        chunk({}, "stop"),
      ]),
    },
  ]);
  await c.stream(req(events));
  assert.deepEqual(
    events.map((e) => e.type),
    ["error", "tool_use_start", "tool_use_delta", "error", "message_complete"],
  );
  assert.equal((events[0] as any).message, "slow down type=overloaded code=529");
  assert.match((events[3] as any).message, /code=malformed_tool_call$/);
  assert.deepEqual(events[4], { type: "message_complete", finishReason: "stop" });
});

test("a server rejecting stream_options gets exactly one retry without it; other refusals are reported", async () => {
  const events: ModelStreamEvent[] = [];
  const rejected = {
    status: 400,
    body: '{"error":{"message":"Unrecognized request argument supplied: stream_options"}}',
  };
  const { c, http } = client("openai", "http://host/v1", [
    rejected,
    { chunks: sse([chunk({ content: "ok" }, "stop")]) },
  ]);
  await c.stream(req(events));
  assert.equal(http.sent.length, 2);
  assert.equal(http.sent[0].url, "http://host/v1/chat/completions");
  assert.equal(http.sent[1].body.stream_options, undefined);
  assert.deepEqual(
    events.map((e) => e.type),
    ["text_delta", "message_complete"],
  );

  for (const [reply, sent, message] of [
    [[rejected, rejected], 2, `OpenAI API error 400: ${rejected.body}`],
    [[{ status: 400, body: "model not found" }], 1, "OpenAI API error 400: model not found"],
    [[{ status: 500, body: "stream_options unsupported" }], 1, "OpenAI API error 500: stream_options unsupported"],
    [
      [{ fail: "error sending request for url" }],
      1,
      "Cannot connect to the provider at http://host/v1. Check your connection and base URL.",
    ],
  ] as Array<[Reply[], number, string]>) {
    const ev: ModelStreamEvent[] = [];
    const k = client("openai", "http://host/v1", reply);
    await k.c.stream(req(ev));
    assert.equal(k.http.sent.length, sent);
    assert.deepEqual(ev, [{ type: "error", message }]);
  }
  // A key in the base address stays out of the text shown and stored.
  const ev: ModelStreamEvent[] = [];
  await client("openai", "http://user:sk-secret@host/v1", [{ fail: "Connection refused" }]).c.stream(req(ev));
  assert.deepEqual(ev, [
    { type: "error", message: "Cannot connect to the provider at http://host/v1. Check your connection and base URL." },
  ]);
});

test("the watchdog gives up on a silent provider with the texts of each phase; a caller's abort passes through", async () => {
  for (const [base, stall, wait, text] of [
    ["http://127.0.0.1:1", "body", 300_000, "Model response timed out: no data from the provider for 300 seconds."],
    ["https://api.example.com", "body", 90_000, "Model response timed out: no data from the provider for 90 seconds."],
    [
      "https://api.example.com",
      "headers",
      180_000,
      "Model request timed out: no response from the provider for 180 seconds.",
    ],
  ] as const) {
    const events: ModelStreamEvent[] = [];
    const { c, env, transport } = client("openai", base, [{ chunks: sse([chunk({ content: "a" })], false), stall }]);
    const done = c.stream(req(events));
    await env.advance(wait - 1);
    assert.equal(
      events.some((e) => e.type === "error"),
      false,
    );
    await env.advance(1);
    await done;
    assert.deepEqual(events.at(-1), { type: "error", message: text });
    assert.equal(env.pendingTimers, 0);
    const log = transport
      .named("app_log_event")
      .map((x) => x.args.entry as any)
      .find((e) => e.event === "model_request_stalled");
    assert.equal(log.context.waitedMs, wait);
    assert.equal(JSON.stringify(log).includes("sk-secret"), false);
  }
  const events: ModelStreamEvent[] = [];
  const { c, env } = client("anthropic", "https://api.example.com", [{ chunks: [], stall: "body" }]);
  const abort = new AbortController();
  const done = c.stream(req(events, { signal: abort.signal }));
  await env.advance(1000);
  abort.abort();
  await assert.rejects(done, (e: Error) => e.name === "AbortError");
  await env.advance(1_000_000);
  assert.deepEqual(events, []);
  assert.equal(env.pendingTimers, 0);
});

test("Anthropic: body with cache markers, events with usage including cache tokens", async () => {
  const events: ModelStreamEvent[] = [];
  const ev = (type: string, data: object) => `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`;
  const { c, http } = client("anthropic", "", [
    {
      chunks: [
        ev("message_start", { message: { usage: { input_tokens: 10, cache_read_input_tokens: 4 } } }),
        ev("content_block_start", { index: 0, content_block: { type: "thinking" } }),
        ev("content_block_delta", { index: 0, delta: { type: "thinking_delta", thinking: "t" } }),
        ev("content_block_delta", { index: 0, delta: { type: "text_delta", text: "x" } }),
        ev("content_block_start", { index: 1, content_block: { type: "tool_use", id: "tu", name: "f" } }),
        ev("content_block_delta", { index: 1, delta: { type: "input_json_delta", partial_json: "{}" } }),
        ev("content_block_stop", { index: 1 }),
        "data: {broken\n\n",
        ev("message_delta", { delta: { stop_reason: "tool_use" }, usage: { output_tokens: 6 } }),
        ev("message_stop", {}),
      ],
    },
  ]);
  await c.stream(
    req(events, {
      systemPrompt: "S",
      tools: [
        { name: "a", description: "", input_schema: {} },
        { name: "b", description: "", input_schema: {} },
      ],
    }),
  );
  assert.deepEqual(events, [
    { type: "reasoning_delta", delta: "t" },
    { type: "text_delta", delta: "x" },
    { type: "tool_use_start", id: "tu", name: "f" },
    { type: "tool_use_delta", id: "tu", delta: "{}" },
    { type: "tool_use_end", id: "tu", input: {} },
    {
      type: "message_complete",
      finishReason: "tool_use",
      usage: { input_tokens: 14, output_tokens: 6, cache_read_input_tokens: 4, cache_creation_input_tokens: 0 },
    },
    { type: "message_complete" },
  ]);
  const sent = http.sent[0];
  assert.equal(sent.url, "https://api.anthropic.com/v1/messages");
  assert.equal((sent.init.headers as any)["x-api-key"], "sk-secret");
  assert.deepEqual(sent.body.system, [{ type: "text", text: "S", cache_control: { type: "ephemeral" } }]);
  assert.deepEqual(
    sent.body.tools.map((t: any) => t.cache_control ?? null),
    [null, { type: "ephemeral" }],
  );
  assert.deepEqual(sent.body.messages, [
    { role: "user", content: [{ type: "text", text: "hi", cache_control: { type: "ephemeral" } }] },
  ]);
  assert.equal(sent.body.max_tokens, 8192);

  const refused: ModelStreamEvent[] = [];
  await client("anthropic", "", [{ status: 401, body: "invalid api key" }]).c.stream(req(refused));
  assert.deepEqual(refused, [{ type: "error", message: "Anthropic API error 401: invalid api key" }]);
  await assert.rejects(
    client("anthropic", "", [{ fail: "Connection refused" }]).c.stream(req([])),
    /Connection refused/,
  );
});

test("Ollama: a 403 or an unreachable server is answered by the back-end without streaming", async () => {
  for (const first of [{ status: 403, body: "forbidden" }, { fail: "error sending request" }] as Reply[]) {
    const events: ModelStreamEvent[] = [];
    const { c, transport } = client("ollama", "http://localhost:11434", [first], {
      chat_ollama: () => ({
        message: { content: "hi", tool_calls: [{ function: { name: "f", arguments: { a: 1 } } }] },
        done: true,
        prompt_eval_count: 3,
        eval_count: 2,
      }),
    });
    await c.stream(req(events, { contextWindowTokens: 8191.6 }));
    const call = transport.named("chat_ollama")[0].args as any;
    assert.equal(call.baseUrl, "http://127.0.0.1:11434");
    assert.equal(call.request.stream, false);
    assert.deepEqual(call.request.options, { num_ctx: 8192 });
    assert.deepEqual(
      events.map((e) => e.type),
      ["text_delta", "tool_use_start", "tool_use_end", "message_complete"],
    );
    assert.equal((events[1] as any).id, (events[2] as any).id);
    assert.deepEqual((events[2] as any).input, { a: 1 });
    assert.deepEqual((events[3] as any).usage, { input_tokens: 3, output_tokens: 2 });
  }
  for (const [err, text] of [
    [
      "Connection refused",
      "Cannot connect to Ollama at http://127.0.0.1:11434. Make sure Ollama is running (ollama serve).",
    ],
    [
      "url not allowed on the configured scope",
      "URL not allowed: http://127.0.0.1:11434. Check your Ollama base URL in provider settings.",
    ],
  ]) {
    const events: ModelStreamEvent[] = [];
    await client("ollama", "", [{ status: 403 }], { chat_ollama: () => Promise.reject(err) }).c.stream(req(events));
    assert.deepEqual(events, [{ type: "error", message: text }]);
  }
  const events: ModelStreamEvent[] = [];
  await client("ollama", "", [
    {
      chunks: [
        '{"message":{"content":"a"},"done":false}\n{"mess',
        'age":{"content":"b"},"done":true,"prompt_eval_count":1,"eval_count":2}\n',
      ],
    },
  ]).c.stream(req(events));
  assert.deepEqual(events, [
    { type: "text_delta", delta: "a" },
    { type: "text_delta", delta: "b" },
    { type: "message_complete", usage: { input_tokens: 1, output_tokens: 2 } },
  ]);
});

test("a stream that ends before its end mark reports the cut, after the text so far; a whole one does not", async () => {
  const ev = (type: string, data: object = {}) => `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`;
  const nd = (o: object) => JSON.stringify(o) + "\n";
  const anthropicText = [
    ev("message_start", { message: { usage: { input_tokens: 3 } } }),
    ev("content_block_delta", { index: 0, delta: { type: "text_delta", text: "Part" } }),
  ];
  const cases: Array<[string, string, string[], ModelStreamEvent[]]> = [
    // OpenAI-compatible: neither a finish reason nor [DONE]; the usage sent still counts.
    [
      "openai",
      "cut",
      sse([chunk({ content: "Part" }), { choices: [], usage: { prompt_tokens: 2, completion_tokens: 1 } }], false),
      [
        { type: "text_delta", delta: "Part" },
        { type: "error", message: STREAM_CUT_OFF },
        { type: "message_complete", usage: { input_tokens: 2, output_tokens: 1 } },
      ],
    ],
    ["openai", "[DONE] alone ends it", sse([chunk({ content: "Whole" })]), [{ type: "text_delta", delta: "Whole" }]],
    [
      "openai",
      "a finish reason alone ends it",
      sse([chunk({ content: "Whole" }), chunk({}, "stop")], false),
      [
        { type: "text_delta", delta: "Whole" },
        { type: "message_complete", finishReason: "stop" },
      ],
    ],
    [
      "openai",
      "a tool call cut in its arguments",
      sse([chunk({ tool_calls: [{ index: 0, id: "c1", function: { name: "f", arguments: '{"a' } }] })], false),
      [
        { type: "tool_use_start", id: "c1", name: "f" },
        { type: "tool_use_delta", id: "c1", delta: '{"a' },
        { type: "error", message: STREAM_CUT_OFF },
      ],
    ],
    [
      "openai",
      "a provider error is the reason given",
      sse([chunk({ content: "Part" }), { error: { message: "overloaded" } }], false),
      [
        { type: "text_delta", delta: "Part" },
        { type: "error", message: "overloaded" },
      ],
    ],
    [
      "anthropic",
      "cut",
      anthropicText,
      [
        { type: "text_delta", delta: "Part" },
        { type: "error", message: STREAM_CUT_OFF },
      ],
    ],
    [
      "anthropic",
      "message_stop ends it",
      [...anthropicText, ev("message_stop")],
      [{ type: "text_delta", delta: "Part" }, { type: "message_complete" }],
    ],
    [
      "anthropic",
      "a provider error is the reason given",
      [...anthropicText, ev("error", { error: { message: "Overloaded" } })],
      [
        { type: "text_delta", delta: "Part" },
        { type: "error", message: "Overloaded" },
      ],
    ],
    [
      "ollama",
      "cut",
      [nd({ message: { content: "Part" }, done: false })],
      [
        { type: "text_delta", delta: "Part" },
        { type: "error", message: STREAM_CUT_OFF },
      ],
    ],
    [
      "ollama",
      "an error line is the reason given",
      [nd({ message: { content: "Part" }, done: false }), nd({ error: "model crashed" })],
      [
        { type: "text_delta", delta: "Part" },
        { type: "error", message: "Ollama error: model crashed" },
      ],
    ],
  ];
  for (const [type, what, chunks, want] of cases) {
    const events: ModelStreamEvent[] = [];
    await client(type, "http://127.0.0.1:9", [{ chunks }]).c.stream(req(events));
    assert.deepEqual(events, want, `${type}: ${what}`);
  }
});

test("SSE pieces: event names, joined data lines, [DONE] and empty pieces skipped, remainder carried", () => {
  const d = new SseDecoder();
  const enc = new TextEncoder();
  const all = [
    ...d.push(enc.encode("event: a\ndata: 1\ndata:  2\n\n: comment\n\ndata: [DONE]\n\ndata: ta")),
    ...d.push(enc.encode("il\n\n")),
    ...d.end(),
  ];
  assert.deepEqual(all, [
    { event: "a", data: "12" },
    { event: null, data: "tail" },
  ]);
  // CRLF line ends, split between the two characters, keep one event.
  const crlf = new SseDecoder();
  const got = [
    ...crlf.push(enc.encode("data: x\r")),
    ...crlf.push(enc.encode("\ndata: y\r\n\r")),
    ...crlf.push(enc.encode("\n")),
  ];
  assert.deepEqual(got, [{ event: null, data: "xy" }]);
});

test("model list: cache first, stale refresh in the background, failure keeps the list and marks it unavailable", async () => {
  const env = new FakeEnv();
  env.time = 1_000_000;
  const config = provider("openai", "http://h", { customModels: [{ modelId: " custom " }] });
  let answer: () => Promise<string[]> = async () => ["b", "a", "a "];
  const ctl = new ModelListController(env, () => ({ stream: async () => {}, listModels: () => answer() }));
  const first = ctl.setProvider(config);
  assert.equal(ctl.state.value.isLoading, false); // the custom model is known already
  assert.equal(ctl.state.value.isRefreshing, true);
  await first;
  assert.deepEqual(ctl.state.value.models, ["a", "b", "custom"]);
  assert.deepEqual(readModelCache(env, config)!.models, ["a", "b"]);

  env.time += 900_001;
  answer = () => Promise.reject(new Error("OpenAI API error 500: down"));
  const refresh = ctl.setProvider(config);
  assert.deepEqual(ctl.state.value.models, ["a", "b", "custom"]);
  assert.equal(ctl.state.value.isRefreshing, true);
  await refresh;
  assert.deepEqual(ctl.state.value, {
    models: ["a", "b", "custom"],
    isLoading: false,
    isRefreshing: false,
    error: "OpenAI API error 500: down",
    isAvailable: false,
    isCached: true,
  });

  // Only the newest request applies.
  let release!: (v: string[]) => void;
  answer = () => new Promise((r) => (release = r));
  const slow = ctl.refetch();
  const slowRelease = release;
  answer = async () => ["new"];
  await ctl.refetch();
  slowRelease(["old"]);
  await slow;
  assert.deepEqual(ctl.state.value.models, ["custom", "new"]);

  // An entry of another base URL or of unreadable text is deleted on read.
  env.storage.setItem(MODEL_CACHE_PREFIX + "p1", "{nope");
  assert.equal(readModelCache(env, config), null);
  assert.equal(env.storage.getItem(MODEL_CACHE_PREFIX + "p1"), null);
});

test("the provider form leaves MLX out where it cannot run, and marks a saved one", async () => {
  const { providerKinds } = await import("../src/ui/views/provider-settings");
  const kinds = (platform: string | null, current: string) =>
    providerKinds(platform, current).map((k) => [k.type, k.note ?? null]);
  assert.deepEqual(kinds("linux", "openai"), [
    ["anthropic", null],
    ["openai", null],
    ["openrouter", null],
    ["ollama", null],
  ]);
  assert.deepEqual(kinds(null, "openai"), kinds("linux", "openai"), "before the system is known");
  assert.deepEqual(kinds("linux", "mlx").at(-1), ["mlx", "unavailable"]);
  assert.deepEqual(kinds("macos", "openai").at(-1), ["mlx", null]);
});

test("Remove names what uses a provider, and its key, before it goes", async () => {
  const { removalQuestion } = await import("../src/ui/views/provider-settings");
  const ask = (conversation_count: number, bot_count: number, has_api_key = true) =>
    removalQuestion({ name: "Größe ✓", conversation_count, bot_count, has_api_key });
  const cases: Array<[string, string]> = [
    [ask(303, 1), "Used by 303 chats and 1 agent, which keep their messages and need another model."],
    [ask(1, 0), "Used by 1 chat, which keeps its messages and needs another model."],
    [ask(0, 1), "Used by 1 agent, which keeps its messages and needs another model."],
    [ask(1, 1), "Used by 1 chat and 1 agent, which keep their messages and need another model."],
    [ask(0, 2), "Used by 2 agents, which keep their messages and need another model."],
  ];
  for (const [got, uses] of cases) assert.equal(got, `Remove Größe ✓? ${uses} Its stored API key is deleted.`);
  assert.equal(ask(0, 0), "Remove Größe ✓? Its stored API key is deleted.", "nothing about uses when there are none");
  assert.equal(ask(2, 0, false), "Remove Größe ✓? Used by 2 chats, which keep their messages and need another model.");
  assert.equal(ask(0, 0, false), "Remove Größe ✓?");
});
