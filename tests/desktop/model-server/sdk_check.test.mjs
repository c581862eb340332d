// The scripted model server checked against the official clients: what they read from it is what
// the script says, and its failure modes reach them as the errors they know.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import Anthropic from "@anthropic-ai/sdk";
import OpenAI from "openai";
import { startModelServer } from "../../fakes/model_server.mjs";

let server;
before(async () => {
  server = await startModelServer();
});
after(() => server.close());

const script = {
  model: "scripted-model",
  text: "Sunny, 21 degrees in Lisbon.",
  chunkChars: 4,
  toolCall: { id: "call_1", name: "get_weather", arguments: { city: "Lisbon", unit: "c" } },
  usage: { input: 31, output: 17 },
};

test("the OpenAI client streams the text, the tool call from its deltas, and the usage", async () => {
  server.script = script;
  server.mode = "ok";
  const client = new OpenAI({ baseURL: `${server.url}/v1`, apiKey: "sk-test", maxRetries: 0 });
  const stream = await client.chat.completions.create({
    model: "scripted-model",
    messages: [{ role: "user", content: "weather?" }],
    stream: true,
    stream_options: { include_usage: true },
    tools: [{ type: "function", function: { name: "get_weather", parameters: { type: "object" } } }],
  });
  let text = "";
  const args = [];
  let usage = null;
  let finish = null;
  for await (const chunk of stream) {
    if (chunk.usage) usage = chunk.usage;
    const c = chunk.choices[0];
    if (!c) continue;
    text += c.delta.content ?? "";
    for (const t of c.delta.tool_calls ?? []) args.push(t.function?.arguments ?? "");
    finish = c.finish_reason ?? finish;
  }
  assert.equal(text, script.text);
  assert.deepEqual(JSON.parse(args.join("")), script.toolCall.arguments);
  assert.equal(finish, "tool_calls");
  assert.deepEqual(usage, { prompt_tokens: 31, completion_tokens: 17, total_tokens: 48 });
  const sent = server.requests.at(-1);
  assert.equal(sent.headers.authorization, "Bearer sk-test");
  assert.equal(sent.body.stream, true);
});

test("the Anthropic client assembles the message, its tool use and its usage", async () => {
  server.script = script;
  server.mode = "ok";
  const client = new Anthropic({ baseURL: server.url, apiKey: "sk-ant-test", maxRetries: 0 });
  const stream = client.messages.stream({ model: "scripted-model", max_tokens: 100, messages: [{ role: "user", content: "weather?" }] });
  const message = await stream.finalMessage();
  assert.equal(message.content[0].type, "text");
  assert.equal(message.content[0].text, script.text);
  assert.deepEqual(message.content[1], { type: "tool_use", id: "call_1", name: "get_weather", input: script.toolCall.arguments });
  assert.equal(message.stop_reason, "tool_use");
  assert.equal(message.usage.input_tokens, 31);
  assert.equal(message.usage.output_tokens, 17);
  const sent = server.requests.filter((r) => r.path === "/v1/messages").at(-1);
  // This client version sends the key as a bearer token; earlier ones used x-api-key.
  assert.ok([sent.headers["x-api-key"], sent.headers.authorization].some((v) => v?.includes("sk-ant-test")));
});

test("Ollama NDJSON lines carry the text, the tool call and the counts", async () => {
  server.script = script;
  server.mode = "ok";
  const res = await fetch(`${server.url}/api/chat`, { method: "POST", body: JSON.stringify({ model: "m", messages: [] }) });
  const lines = (await res.text()).trim().split("\n").map((l) => JSON.parse(l));
  assert.equal(lines.map((l) => l.message.content).join(""), script.text);
  assert.deepEqual(lines.find((l) => l.message.tool_calls)?.message.tool_calls[0].function.arguments, script.toolCall.arguments);
  assert.deepEqual({ done: lines.at(-1).done, p: lines.at(-1).prompt_eval_count, e: lines.at(-1).eval_count }, { done: true, p: 31, e: 17 });
});

test("401, 403 and 429 reach the clients as their own error kinds", async () => {
  const openai = new OpenAI({ baseURL: `${server.url}/v1`, apiKey: "k", maxRetries: 0 });
  const anthropic = new Anthropic({ baseURL: server.url, apiKey: "k", maxRetries: 0 });
  const cases = [
    ["401", OpenAI.AuthenticationError, Anthropic.AuthenticationError],
    ["403", OpenAI.PermissionDeniedError, Anthropic.PermissionDeniedError],
    ["429", OpenAI.RateLimitError, Anthropic.RateLimitError],
  ];
  for (const [mode, openaiKind, anthropicKind] of cases) {
    server.mode = mode;
    await assert.rejects(openai.chat.completions.create({ model: "m", messages: [{ role: "user", content: "x" }], stream: true }), openaiKind, mode);
    await assert.rejects(anthropic.messages.create({ model: "m", max_tokens: 5, messages: [{ role: "user", content: "x" }] }), anthropicKind, mode);
  }
  server.mode = "ok";
});

test("a cut-off stream fails the client; a stalled one waits until the client gives up", async () => {
  server.script = script;
  const client = new OpenAI({ baseURL: `${server.url}/v1`, apiKey: "k", maxRetries: 0 });
  server.mode = "cutoff";
  const cut = [];
  try {
    const stream = await client.chat.completions.create({ model: "m", messages: [{ role: "user", content: "x" }], stream: true });
    for await (const chunk of stream) cut.push(chunk);
  } catch {
    /* a client may also throw on the cut; what matters is that the end never came */
  }
  assert.ok(cut.length > 0, "part of the answer arrived");
  assert.ok(cut.every((c) => !c.choices[0]?.finish_reason), "no finish reason: the answer is visibly incomplete");
  server.mode = "stall";
  const controller = new AbortController();
  const got = [];
  const reading = (async () => {
    const stream = await client.chat.completions.create({ model: "m", messages: [{ role: "user", content: "x" }], stream: true }, { signal: controller.signal });
    for await (const chunk of stream) got.push(chunk);
  })();
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(got.length, 1, "the first chunk, then nothing");
  controller.abort();
  await reading.catch(() => {}); // ends once the client gives up, by error or by ending the iteration
  assert.equal(got.length, 1);
  server.mode = "ok";
});
