// Our request bodies beside what the official clients send for the same call.
import assert from "node:assert/strict";
import { test } from "node:test";
import Anthropic from "@anthropic-ai/sdk";
import OpenAI from "openai";
import { anthropicBody } from "../src/models/anthropic";
import { openaiBody } from "../src/models/openai";
import { ollamaBody } from "../src/models/ollama";
import { ToolIdShortener } from "../src/models/tool-ids";
import type { ModelStreamRequest } from "../src/models/types";

function capture(): { fetch: typeof fetch; bodies: any[]; urls: string[] } {
  const bodies: any[] = [];
  const urls: string[] = [];
  const f = (async (url: any, init: any) => {
    urls.push(String(url));
    bodies.push(JSON.parse(String(init.body)));
    return new Response("", { status: 200, headers: { "content-type": "text/event-stream" } });
  }) as typeof fetch;
  return { fetch: f, bodies, urls };
}

const png = { type: "base64" as const, media_type: "image/png", data: "iVBORw0KGgo=" };
const request: ModelStreamRequest = {
  model: "m-1",
  systemPrompt: "You are terse.",
  tools: [
    {
      name: "read_file",
      description: "Reads a file",
      input_schema: { type: "object", properties: { path: { type: "string" } }, required: ["path"] },
    },
  ],
  messages: [
    {
      role: "user",
      content: [
        { type: "text", text: "What is in a.txt?" },
        { type: "image", source: png },
      ],
    },
    {
      role: "assistant",
      content: [
        { type: "text", text: "Reading." },
        { type: "tool_use", id: "call_1", name: "read_file", input: { path: "a.txt" } },
      ],
    },
    { role: "user", content: [{ type: "tool_result", tool_use_id: "call_1", content: "hello" }] },
  ],
  onEvent: () => {},
};

test("the OpenAI-compatible body is the one the official client sends", async () => {
  const cap = capture();
  const sdk = new OpenAI({ apiKey: "k", baseURL: "http://127.0.0.1:9/v1", fetch: cap.fetch, maxRetries: 0 });
  await sdk.chat.completions.create({
    model: "m-1",
    stream: true,
    stream_options: { include_usage: true },
    messages: [
      { role: "system", content: "You are terse." },
      {
        role: "user",
        content: [
          { type: "text", text: "What is in a.txt?" },
          { type: "image_url", image_url: { url: "data:image/png;base64,iVBORw0KGgo=" } },
        ],
      },
      {
        role: "assistant",
        content: "Reading.",
        tool_calls: [
          { id: "call_1", type: "function", function: { name: "read_file", arguments: '{"path":"a.txt"}' } },
        ],
      },
      { role: "tool", tool_call_id: "call_1", content: "hello" },
    ],
    tools: [
      {
        type: "function",
        function: { name: "read_file", description: "Reads a file", parameters: request.tools[0].input_schema },
      },
    ],
  });
  assert.equal(cap.urls[0], "http://127.0.0.1:9/v1/chat/completions");
  assert.deepEqual(openaiBody(request, new ToolIdShortener(), true), cap.bodies[0]);
});

test("the Anthropic body is the one the official client sends", async () => {
  const cap = capture();
  const sdk = new Anthropic({ apiKey: "k", baseURL: "http://127.0.0.1:9", fetch: cap.fetch, maxRetries: 0 });
  const eph = { type: "ephemeral" as const };
  await sdk.messages.create({
    model: "m-1",
    max_tokens: 8192,
    stream: true,
    system: [{ type: "text", text: "You are terse.", cache_control: eph }],
    tools: [
      {
        name: "read_file",
        description: "Reads a file",
        input_schema: request.tools[0].input_schema as any,
        cache_control: eph,
      },
    ],
    messages: [
      {
        role: "user",
        content: [
          { type: "text", text: "What is in a.txt?" },
          { type: "image", source: png as any },
        ],
      },
      {
        role: "assistant",
        content: [
          { type: "text", text: "Reading." },
          { type: "tool_use", id: "call_1", name: "read_file", input: { path: "a.txt" } },
        ],
      },
      { role: "user", content: [{ type: "tool_result", tool_use_id: "call_1", content: "hello", cache_control: eph }] },
    ],
  });
  assert.equal(cap.urls[0], "http://127.0.0.1:9/v1/messages");
  assert.deepEqual(anthropicBody(request), cap.bodies[0]);
});

test("the Ollama body carries texts, images, calls and named tool results", () => {
  const body = ollamaBody(request, true) as any;
  assert.deepEqual(body.messages, [
    { role: "system", content: "You are terse." },
    { role: "user", content: "What is in a.txt?", images: ["iVBORw0KGgo="] },
    {
      role: "assistant",
      content: "Reading.",
      tool_calls: [{ type: "function", function: { index: 0, name: "read_file", arguments: { path: "a.txt" } } }],
    },
    { role: "tool", content: "hello", tool_name: "read_file" },
  ]);
  assert.equal(body.options, undefined);
});
