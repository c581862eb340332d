import assert from "node:assert/strict";
import { test } from "node:test";
import type { AgentTurn } from "../src/agents/bot-common";
import { turnProgress } from "../src/agents/bot-turn-events";
import type { TurnEvent } from "../src/turns/events";
import { TurnAnswer } from "../src/turns/turn-answer";

// The two readers of a turn's events: the answer a chat turn stores and the progress an agent's
// prompt reports. Each sequence below lists what each of them made of it.

const SEARCH_SOURCES = { webSources: { kind: "search", sources: [{ url: "https://example.org/é", title: "Ex" }] } };

const SEQUENCES: Record<string, TurnEvent[]> = {
  "text, a tool call through its result, text again": [
    { type: "text_delta", delta: "Looking" },
    { type: "tool_call_start", toolCall: { id: "t1", name: "web_search", input: {}, status: "pending" } },
    { type: "tool_call_input", toolCallId: "t1", input: { q: "café" } },
    { type: "tool_executing", toolCallId: "t1" },
    { type: "tool_result", toolCallId: "t1", result: "found", isError: false, metadata: SEARCH_SOURCES },
    { type: "text_delta", delta: "Found it" },
  ],
  "a call started twice, failing, keeping its metadata; events of unknown calls": [
    {
      type: "tool_call_start",
      toolCall: { id: "t2", name: "shell", input: { command: "ls" }, status: "executing", metadata: { k: 1 } },
    },
    { type: "tool_call_start", toolCall: { id: "t2", name: "other", input: {}, status: "pending" } },
    { type: "tool_result", toolCallId: "t2", result: "no such file", isError: true },
    { type: "tool_call_input", toolCallId: "zz", input: { a: 1 } },
    { type: "tool_executing", toolCallId: "zz" },
    { type: "tool_result", toolCallId: "zz", result: "x", isError: false, metadata: SEARCH_SOURCES },
  ],
  "reasoning, a retraction, usage, tasks and an error": [
    { type: "reasoning_delta", delta: "thinking…" },
    { type: "text_delta", delta: "Привет мир" },
    { type: "text_retract", chars: 3 },
    { type: "usage", inputTokens: 0, outputTokens: 5 },
    { type: "usage", inputTokens: 120, outputTokens: 30 },
    { type: "usage", inputTokens: 200, outputTokens: 40 },
    {
      type: "tasks_updated",
      tasks: [{ id: 1, title: "a", status: "pending" }, { id: 2, content: "b", status: "completed" }, { content: "c" }],
    },
    { type: "error", message: "boom" },
    { type: "awaiting_model" },
    { type: "turn_complete" },
  ],
  "tool calls before any text, then text": [
    { type: "tool_call_start", toolCall: { id: "a", name: "read_file", input: {}, status: "executing" } },
    { type: "tool_call_start", toolCall: { id: "b", name: "read_file", input: {}, status: "pending" } },
    { type: "tool_result", toolCallId: "b", result: "ok", isError: false },
    { type: "text_delta", delta: "" },
    { type: "text_delta", delta: "ok" },
  ],
};

function answerOf(events: TurnEvent[]) {
  const passed: string[] = [];
  const a = new TurnAnswer((e) => passed.push(e.type));
  for (const e of events) a.collect(e);
  const { text, reasoning, calls, firstInputTokens, lastRequest } = a;
  return { text, reasoning, calls, firstInputTokens, lastRequest, passed };
}

function progressOf(events: TurnEvent[]) {
  const progress: Array<[string, Record<string, unknown>]> = [];
  const shown: string[] = [];
  // The parts of an agent's turn its events touch.
  const t = {
    p: { emit: (type: string, payload: Record<string, unknown>) => void progress.push([type, payload]) },
    conv: { id: "c1" },
    live: { event: (e: TurnEvent) => void shown.push(e.type) },
    received: false,
    sawText: false,
    calls: [],
  } as unknown as AgentTurn;
  for (const e of events) turnProgress(t, e);
  return { calls: t.calls, progress, shown, received: t.received, sawText: t.sawText };
}

// What each reader made of each sequence when the two kept their own copies of the tool-call list.
const EXPECTED: Record<string, { answer: unknown; agent: unknown }> = {
  "text, a tool call through its result, text again": {
    answer: {
      text: "Looking\n\nFound it",
      reasoning: "",
      calls: [
        {
          id: "t1",
          name: "web_search",
          input: { q: "café" },
          status: "completed",
          result: "found",
          isError: false,
          metadata: { webSources: { kind: "search", sources: [{ url: "https://example.org/é", title: "Ex" }] } },
        },
      ],
      firstInputTokens: null,
      lastRequest: null,
      passed: ["text_delta", "tool_call_start", "tool_call_input", "tool_executing", "tool_result", "text_delta"],
    },
    agent: {
      calls: [
        {
          id: "t1",
          name: "web_search",
          input: { q: "café" },
          status: "completed",
          result: "found",
          isError: false,
          metadata: { webSources: { kind: "search", sources: [{ url: "https://example.org/é", title: "Ex" }] } },
        },
      ],
      progress: [
        ["turn.text_delta", { delta: "Looking" }],
        [
          "turn.tool",
          {
            toolCall: {
              id: "t1",
              name: "web_search",
              input: null,
              status: "completed",
              isError: false,
              metadata: { webSources: [{ kind: "search", sources: [{ title: "Ex", url: "https://example.org/é" }] }] },
            },
          },
        ],
        ["turn.text_delta", { delta: "Found it" }],
      ],
      shown: ["text_delta", "tool_call_start", "tool_call_input", "tool_executing", "tool_result", "text_delta"],
      received: true,
      sawText: true,
    },
  },
  "a call started twice, failing, keeping its metadata; events of unknown calls": {
    answer: {
      text: "",
      reasoning: "",
      calls: [
        {
          id: "t2",
          name: "shell",
          input: { command: "ls" },
          status: "failed",
          metadata: { k: 1 },
          result: "no such file",
          isError: true,
        },
      ],
      firstInputTokens: null,
      lastRequest: null,
      passed: ["tool_call_start", "tool_call_start", "tool_result", "tool_call_input", "tool_executing", "tool_result"],
    },
    agent: {
      calls: [
        {
          id: "t2",
          name: "shell",
          input: { command: "ls" },
          status: "failed",
          metadata: { k: 1 },
          result: "no such file",
          isError: true,
        },
      ],
      progress: [
        ["turn.status", { status: "running", conversationId: "c1", activity: "tool_calls" }],
        ["turn.status", { status: "running", conversationId: "c1", activity: "tool_calls" }],
      ],
      shown: ["tool_call_start", "tool_call_start", "tool_result", "tool_call_input", "tool_executing", "tool_result"],
      received: true,
      sawText: false,
    },
  },
  "reasoning, a retraction, usage, tasks and an error": {
    answer: {
      text: "Привет \n\n**Error:** boom",
      reasoning: "thinking…",
      calls: [],
      firstInputTokens: 120,
      lastRequest: { input_tokens: 200, output_tokens: 40 },
      passed: [
        "reasoning_delta",
        "text_delta",
        "text_retract",
        "usage",
        "usage",
        "usage",
        "tasks_updated",
        "error",
        "awaiting_model",
        "turn_complete",
      ],
    },
    agent: {
      calls: [],
      progress: [
        ["turn.reasoning_delta", { delta: "thinking…" }],
        ["turn.text_delta", { delta: "Привет мир" }],
        [
          "turn.tasks",
          {
            tasks: [
              { id: 1, title: "a", status: "pending", detail: null },
              { id: null, title: "c", status: "pending", detail: null },
            ],
          },
        ],
        ["turn.error", { message: "boom" }],
      ],
      shown: [
        "reasoning_delta",
        "text_delta",
        "text_retract",
        "usage",
        "usage",
        "usage",
        "tasks_updated",
        "error",
        "awaiting_model",
        "turn_complete",
      ],
      received: true,
      sawText: true,
    },
  },
  "tool calls before any text, then text": {
    answer: {
      text: "ok",
      reasoning: "",
      calls: [
        { id: "a", name: "read_file", input: {}, status: "executing" },
        { id: "b", name: "read_file", input: {}, status: "completed", result: "ok", isError: false },
      ],
      firstInputTokens: null,
      lastRequest: null,
      passed: ["tool_call_start", "tool_call_start", "tool_result", "text_delta", "text_delta"],
    },
    agent: {
      calls: [
        { id: "a", name: "read_file", input: {}, status: "pending" },
        { id: "b", name: "read_file", input: {}, status: "completed", result: "ok", isError: false },
      ],
      progress: [
        ["turn.status", { status: "running", conversationId: "c1", activity: "tool_calls" }],
        ["turn.text_delta", { delta: "" }],
        ["turn.text_delta", { delta: "ok" }],
      ],
      shown: ["tool_call_start", "tool_call_start", "tool_result", "text_delta", "text_delta"],
      received: true,
      sawText: true,
    },
  },
};

// As stored and sent: a member left undefined is no member.
const plain = (v: unknown) => JSON.parse(JSON.stringify(v));

test("a chat turn's answer and an agent's progress stay what each made of the same events", () => {
  for (const [name, events] of Object.entries(SEQUENCES)) {
    assert.deepEqual(plain(answerOf(events)), EXPECTED[name].answer, name);
    assert.deepEqual(plain(progressOf(events)), EXPECTED[name].agent, name);
  }
});
