// Standing goals without a database: argument parsing, the completion shortcut, reading judge
// replies, the judge's request and failures, and what one judged turn does to a goal.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  applyJudgement,
  judgeGoal,
  JUDGE_SYSTEM_PROMPT,
  judgeUserMessage,
  readJudgeReply,
  saysGoalComplete,
} from "../src/turns/goal-judge";
import {
  continuationPrompt,
  goalStatus,
  goalStatusLine,
  normalizeGoalBudget,
  parseGoalArgs,
  markerMatchesGoal,
  type Goal,
} from "../src/turns/goal-store";
import type { ModelProviderClient, ModelStreamRequest } from "../src/models/types";
import { FakeEnv, FakeTransport } from "./support/fake";

test("/goal arguments", () => {
  const cases: Array<[string, unknown]> = [
    ["", { kind: "status" }],
    ["  STATUS ", { kind: "status" }],
    ["Pause", { kind: "pause" }],
    ["resume", { kind: "resume" }],
    ["clear", { kind: "clear" }],
    ["stop", { kind: "clear" }],
    ["DONE", { kind: "clear" }],
    ["limit", { kind: "invalid", error: "Use /goal limit <turns>." }],
    ["limit   ", { kind: "invalid", error: "Use /goal limit <turns>." }],
    ["limit 0", { kind: "invalid", error: "Goal limit must be at least 1 turn." }],
    ["limit ten", { kind: "invalid", error: "Goal limit must be a positive whole number." }],
    ["limit -3", { kind: "invalid", error: "Goal limit must be a positive whole number." }],
    ["limit 2.5", { kind: "invalid", error: "Goal limit must be a positive whole number." }],
    ["Limit 7", { kind: "limit", maxTurns: 7 }],
    ["  Ship the Release notes ", { kind: "set", goalText: "Ship the Release notes" }],
    ["limitless growth", { kind: "set", goalText: "limitless growth" }],
    ["pause the build then fix it", { kind: "set", goalText: "pause the build then fix it" }],
  ];
  for (const [input, want] of cases) assert.deepEqual(parseGoalArgs(input), want, input);
  assert.deepEqual([0, NaN, Infinity, 3.9, -2, 5].map(normalizeGoalBudget), [42, 42, 42, 3, 1, 5]);
});

test("completion shortcut: a plain statement of completion, never beside a phrase of not being finished", () => {
  const yes = [
    "The goal is complete.",
    "This goal is done!",
    "goal achieved",
    "I think the GOAL IS SATISFIED now",
    "Goal finished; see the summary.",
  ];
  const no = [
    "The goal is not complete yet.",
    "Goal completed? Not done: more work remains.",
    "The task is incomplete, but the goal is done for part one.",
    "Work continues.",
    "The goalkeeper is done.",
    "",
  ];
  for (const t of yes) assert.equal(saysGoalComplete(t), true, t);
  for (const t of no) assert.equal(saysGoalComplete(t), false, t);
});

test("judge replies are read from fenced, wrapped or loose JSON; anything else continues", () => {
  const cases: Array<[string, unknown]> = [
    ['```json\n{"done": true, "reason": " all shipped "}\n```', { verdict: "done", reason: "all shipped" }],
    ['Sure: {"done": "YES", "reason": "ok"} hope that helps', { verdict: "done", reason: "ok" }],
    ['{"done": "1"}', { verdict: "done", reason: "No reason provided." }],
    ['{"done": false, "reason": "tests still fail"}', { verdict: "continue", reason: "tests still fail" }],
    ['{"done": 1, "reason": "x"}', { verdict: "continue", reason: "x" }],
    ["yes", { verdict: "continue", reason: "Judge reply was not JSON: yes" }],
    ["   ", { verdict: "continue", reason: "Judge returned an empty response." }],
    ["```\n```", { verdict: "continue", reason: "Judge returned an empty response." }],
    ["{done: yes}", { verdict: "continue", reason: "Judge reply was not valid JSON: {done: yes}" }],
  ];
  for (const [reply, want] of cases) assert.deepEqual(readJudgeReply(reply), want, reply);
  assert.equal(
    readJudgeReply(`no json ${"x".repeat(300)}`).reason,
    `Judge reply was not JSON: no json ${"x".repeat(152)}`,
  );
});

function scripted(
  reply: string | Error,
  seen: ModelStreamRequest[],
  events?: Array<{ type: "error"; message: string }>,
): ModelProviderClient {
  return {
    async stream(req) {
      seen.push(req);
      if (reply instanceof Error) throw reply;
      req.onEvent({ type: "text_delta", delta: reply });
      for (const e of events ?? []) req.onEvent(e);
      req.onEvent({ type: "message_complete", usage: { input_tokens: 3, output_tokens: 2 } });
    },
    async listModels() {
      return [];
    },
  };
}

test("the judge: skipped, empty, shortcut without a model call, the request it sends, and failures", async () => {
  const env = new FakeEnv();
  const transport = new FakeTransport({ app_log_event: () => null });
  const seen: ModelStreamRequest[] = [];
  let reply: string | Error = '{"done": false, "reason": "half way"}';
  let events: Array<{ type: "error"; message: string }> = [];
  const deps = {
    transport,
    env,
    db: async () => {
      throw new Error("no database here");
    },
    createProvider: () => scripted(reply, seen, events),
  };
  const provider = { id: "p", name: "P", type: "openai", apiKey: "", baseUrl: "http://127.0.0.1:1" };
  const judge = (goal: string, response: string) =>
    judgeGoal({ goal, response, providerConfig: provider, model: "m" }, deps);

  assert.deepEqual(await judge("  ", "anything"), { verdict: "skipped", reason: "Empty goal." });
  assert.deepEqual(await judge("g", " \n"), { verdict: "continue", reason: "The assistant response was empty." });
  assert.deepEqual(await judge("g", "Done. The goal is complete."), {
    verdict: "done",
    reason: "Assistant explicitly stated that the goal is complete.",
  });
  assert.equal(seen.length, 0);

  assert.deepEqual(await judge("write docs", "The goal is not complete yet."), {
    verdict: "continue",
    reason: "half way",
  });
  assert.equal(seen.length, 1);
  assert.equal(seen[0].systemPrompt, JUDGE_SYSTEM_PROMPT);
  assert.deepEqual(seen[0].tools, []);
  assert.deepEqual(seen[0].messages, [
    { role: "user", content: judgeUserMessage("write docs", "The goal is not complete yet.") },
  ]);
  const long = judgeUserMessage("g".repeat(2001), "r".repeat(4001));
  assert.ok(
    long.includes(`${"g".repeat(2000)}... [truncated]\n`) && long.includes(`${"r".repeat(4000)}... [truncated]\n`),
  );

  events = [{ type: "error", message: "HTTP 500" }];
  assert.deepEqual(await judge("g", "working"), { verdict: "continue", reason: "Judge error: HTTP 500" });
  events = [];
  reply = new Error("connection refused");
  assert.deepEqual(await judge("g", "working"), { verdict: "continue", reason: "Judge error: connection refused" });
  // A stop is not a verdict: it reaches the caller.
  reply = Object.assign(new Error("stopped"), { name: "AbortError" });
  await assert.rejects(judge("g", "working"), { name: "AbortError" });
});

const goal = (over: Partial<Goal> = {}): Goal => ({
  goal: "ship it",
  status: "active",
  turnsUsed: 0,
  maxTurns: 2,
  createdAt: "t0",
  updatedAt: "t0",
  lastTurnAt: null,
  lastVerdict: null,
  lastReason: null,
  pausedReason: null,
  ...over,
});

test("one judged turn: continue, pause at the budget, done", () => {
  const first = applyJudgement(goal(), { verdict: "continue", reason: "more" }, "t1");
  assert.deepEqual(first.evaluation, {
    status: "active",
    goal: first.next,
    shouldContinue: true,
    continuationPrompt: continuationPrompt("ship it"),
    verdict: "continue",
    reason: "more",
    message: "Continuing toward goal (1/2): more",
  });
  assert.deepEqual(
    { ...first.next },
    { ...goal(), turnsUsed: 1, updatedAt: "t1", lastTurnAt: "t1", lastVerdict: "continue", lastReason: "more" },
  );

  const second = applyJudgement(first.next, { verdict: "continue", reason: "still more" }, "t2");
  assert.equal(second.evaluation.status, "paused");
  assert.equal(second.evaluation.shouldContinue, false);
  assert.equal(second.next.pausedReason, "turn budget exhausted (2/2)");
  assert.equal(
    second.evaluation.message,
    "Goal paused after 2/2 turns. Use /goal resume to keep going, or /goal clear to stop.",
  );
  assert.equal(goalStatus(second.next).content, "ship it\n2/2 turns - turn budget exhausted (2/2)");
  assert.equal(goalStatusLine(second.next), "Goal: Paused (2/2) - turn budget exhausted (2/2) - ship it");

  const done = applyJudgement(first.next, { verdict: "done", reason: "shipped" }, "t2");
  assert.equal(done.evaluation.status, "done");
  assert.equal(done.evaluation.message, "Goal achieved: shipped");
  assert.equal(done.evaluation.continuationPrompt, null);

  assert.equal(
    continuationPrompt("ship it"),
    [
      "[Continuing toward your standing goal]",
      "Goal: ship it",
      "",
      "Continue working toward this goal. Take the next concrete step.",
      "If you believe the goal is complete, state that clearly and stop.",
      "If you are blocked and need input from the user, say so clearly and stop.",
    ].join("\n"),
  );
  assert.deepEqual(goalStatus(null), { title: "No active goal", content: "Set one with /goal <text>." });
});

test("a goal marker holds only for the same active goal", () => {
  const marker = { kind: "goal", sessionId: "s", goalCreatedAt: "t0", goal: "ship it" };
  assert.equal(markerMatchesGoal(marker, goal(), "s"), true);
  assert.equal(markerMatchesGoal(marker, goal({ status: "paused" }), "s"), false);
  assert.equal(markerMatchesGoal(marker, goal({ createdAt: "t9" }), "s"), false);
  assert.equal(markerMatchesGoal(marker, goal({ goal: "other" }), "s"), false);
  assert.equal(markerMatchesGoal(marker, goal(), "other-session"), false);
  assert.equal(markerMatchesGoal(marker, null, "s"), false);
  assert.equal(markerMatchesGoal({ kind: "user" }, goal(), "s"), false);
});
