// The chat's live view of turns that run outside the assistant store (an agent's turn), which
// conversations keep their state, the approval bookkeeping of the task list, and questions that
// wait in the clarification registry.
import assert from "node:assert/strict";
import { test } from "node:test";
import { markWaitingOnApproval, settleApprovalTask, type SessionTask } from "../src/tools/todo";
import { ClarificationRegistry, CLARIFICATION_TEXTS } from "../src/turns/clarification";
import type { ClarificationRequest } from "../src/turns/events";
import { isAbort } from "../src/turns/model-types";
import { AssistantStore } from "../src/turns/store";
import { FakeEnv, FakeTransport } from "./support/fake";

function store() {
  const env = new FakeEnv();
  env.time = 10_000;
  const transport = new FakeTransport({});
  const s = new AssistantStore({
    transport,
    env,
    db: async () => {
      throw new Error("no database here");
    },
  } as never);
  return { env, s };
}

const request = (id: string): ClarificationRequest => ({
  id,
  conversationId: "c1",
  sessionId: "c1",
  assistantMessageId: "a1",
  toolCallId: "t2",
  title: "Which one?",
  questions: [
    {
      id: "q",
      type: "single_choice",
      title: "Pick",
      options: [
        { id: "x", label: "X" },
        { id: "y", label: "Y" },
      ],
      allowCustomAnswer: false,
    },
  ],
  allowFinalComment: false,
  status: "pending",
  createdAt: "",
  submittedAt: null,
  answers: null,
  finalComment: null,
});

test("an outside turn streams into the open conversation and is answered and stopped from the chat", async () => {
  const { env, s } = store();
  const init = {
    userMessageId: "u1",
    assistantMessageId: "a1",
    userContent: "hello",
    model: "m",
    providerName: "P",
    providerType: "openai",
  };
  assert.equal(s.external.begin("c1", init), null, "a conversation that is not open is not shown");
  s.current.value = "c1";
  let stopped = 0;
  const view = s.external.begin("c1", { ...init, stop: () => stopped++ })!;
  assert.equal(s.external.begin("c1", init), null, "one turn per conversation");
  assert.deepEqual(
    s.conversations.view("c1").messages.map((m) => [m.role, m.content]),
    [
      ["user", "hello"],
      ["assistant", ""],
    ],
  );
  assert.equal(s.conversations.view("c1").assistantState, "streaming");
  assert.ok(s.isBusy("c1"));

  // Text is published at most once a frame (from a timer when no frame comes: a hidden window);
  // tool events at once.
  view.event({ type: "text_delta", delta: "Hi" });
  view.event({ type: "text_delta", delta: " there" });
  assert.equal(s.live.value.a1.content, "", "the deltas wait for the next frame");
  assert.equal(env.pendingFrames, 1, "one frame asked for however many deltas came");
  await env.frame();
  assert.equal(s.live.value.a1.content, "Hi there");
  view.event({ type: "text_delta", delta: "!" });
  await env.advance(249);
  assert.equal(s.live.value.a1.content, "Hi there");
  await env.advance(1);
  assert.equal(s.live.value.a1.content, "Hi there!", "no frame came: the timer publishes it");
  assert.equal(env.pendingFrames, 0, "the frame asked for is given back");
  view.event({ type: "tool_call_start", toolCall: { id: "t1", name: "shell", input: {}, status: "pending" } });
  assert.deepEqual(
    s.live.value.a1.toolCalls.map((c) => c.id),
    ["t1"],
  );
  view.setUserContent("hello [redacted: person]");
  assert.equal(s.conversations.view("c1").messages[0].content, "hello [redacted: person]");

  // The permission card answers the turn with the agent's decision names.
  const decisions: string[] = [];
  view.askPermission(
    {
      requestId: "r1",
      sessionId: "c1",
      toolCall: { id: "t1", name: "shell", input: {}, status: "pending" },
      title: "Run shell",
      detail: "ls",
    },
    (d) => decisions.push(d),
  );
  assert.equal(s.conversations.view("c1").assistantState, "awaiting_permission");
  assert.equal(s.conversations.listPendingPermissions()[0].requestId, "r1");
  assert.equal(s.resolvePermission("c1", "always_allow"), true);
  assert.equal(s.resolvePermission("c1", "allow"), false, "answered once");
  view.clearPermission();
  assert.deepEqual(decisions, ["always_allow"]);
  assert.equal(s.conversations.view("c1").pendingPermission, null);

  // Questions: the wizard's answer reaches the turn; stopping dismisses them and stops the turn.
  const answers: unknown[] = [];
  const rejected: unknown[] = [];
  view.event({ type: "clarification_request", request: request("q1") });
  view.askClarification(request("q1"), { resolve: (r) => answers.push(r), reject: (e) => rejected.push(e) });
  assert.equal(s.conversations.view("c1").assistantState, "awaiting_clarification");
  assert.equal(s.resolveClarificationRequest("c1", { requestId: "q1", answers: [] }), true);
  assert.equal(answers.length, 1);
  view.askClarification(request("q2"), { resolve: (r) => answers.push(r), reject: (e) => rejected.push(e) });
  view.askPermission(
    {
      requestId: "r2",
      sessionId: "c1",
      toolCall: { id: "t3", name: "shell", input: {}, status: "pending" },
      title: "Run",
      detail: "",
    },
    (d) => decisions.push(d),
  );
  s.cancelStream("c1");
  assert.equal(stopped, 1);
  assert.deepEqual(decisions, ["always_allow", "deny"]);
  assert.equal(rejected.length, 1);

  view.end({ content: "Final answer", cancelled: true });
  assert.equal(s.conversations.view("c1").assistantState, "idle");
  assert.equal(s.isBusy("c1"), false);
  const answer = s.conversations.view("c1").messages[1];
  assert.deepEqual(
    [answer.content, answer.cancelled, answer.toolCalls?.map((c) => c.id)],
    ["Final answer", true, ["t1"]],
  );
  assert.equal(s.live.value.a1, undefined);
  view.event({ type: "text_delta", delta: "late" });
  view.end({ content: "again" });
  assert.equal(s.conversations.view("c1").messages[1].content, "Final answer", "an ended view ignores later calls");
});

test("an outside turn stopped before anything arrived leaves no empty answer; a failure keeps its error", () => {
  const { s } = store();
  s.current.value = "c1";
  s.external.begin("c1", { userMessageId: "u1", assistantMessageId: "a1", userContent: "hi" })!.end({
    cancelled: true,
  });
  assert.deepEqual(
    s.conversations.view("c1").messages.map((m) => m.id),
    ["u1"],
  );
  const v = s.external.begin("c1", { userMessageId: "u2", assistantMessageId: "a2", userContent: "again" })!;
  v.event({ type: "text_delta", delta: "part" });
  v.end({ error: "HTTP 500" });
  assert.equal(s.conversations.view("c1").error, "HTTP 500");
  assert.equal(s.conversations.view("c1").messages.at(-1)!.content, "part");
});

test("a conversation that is not open keeps its state only while busy, with an error or queued prompts, or when forced", () => {
  const { s } = store();
  s.current.value = "open";
  s.updateConversationState("open", { usage: { inputTokens: 5, outputTokens: 1 } });
  s.updateConversationState("bg", { assistantState: "streaming" });
  assert.ok(s.views.value.bg, "busy");
  s.updateConversationState("bg", { assistantState: "idle" });
  assert.equal(s.views.value.bg, undefined, "idle again: dropped");
  s.setError("bg", "Something failed");
  assert.equal(s.conversations.view("bg").error, "Something failed");
  s.applyQueueSnapshot({
    conversation_id: "q",
    is_running: false,
    queued: [{ id: "i", content: "x", created_at: "", updated_at: "" }],
    pending_steers: [],
    pending_steer_count: 0,
    interrupt_requested: false,
  });
  assert.ok(s.views.value.q, "queued prompts");
  s.updateConversationState("f", { usage: { inputTokens: 1, outputTokens: 1 } }, { force: true });
  assert.ok(s.views.value.f, "forced");
  s.updateConversationState("g", { usage: { inputTokens: 1, outputTokens: 1 } });
  assert.equal(s.views.value.g, undefined);

  // Leaving the open conversation drops its idle state; an error travels with it.
  s.current.value = "other";
  assert.equal(s.views.value.open, undefined);
  s.setError("other", "Oops");
  s.current.value = "open";
  assert.equal(s.conversations.view("other").error, "Oops");
});

test("approval bookkeeping of the task list", () => {
  const tasks: SessionTask[] = [
    { id: "1", content: "Read", status: "completed" },
    { id: "2", content: "Deploy", status: "in_progress" },
    { id: "3", content: "Report", status: "pending" },
  ];
  const waiting = markWaitingOnApproval(tasks, "Run shell command")!;
  assert.deepEqual(waiting[1], {
    id: "2",
    content: "Deploy",
    status: "waiting_on_approval",
    detail: "Run shell command",
  });
  assert.deepEqual(
    markWaitingOnApproval(waiting, "Write file")![1].detail,
    "Write file",
    "a waiting task only takes the new detail",
  );
  assert.equal(markWaitingOnApproval([tasks[0], tasks[2]], "x"), null, "no task in progress: nothing to mark");
  assert.equal(settleApprovalTask(tasks, "allow"), null, "nothing waits");
  const cases: Array<[string, SessionTask]> = [
    ["allow", { id: "2", content: "Deploy", status: "in_progress" }],
    ["allow_session", { id: "2", content: "Deploy", status: "in_progress" }],
    ["always_allow", { id: "2", content: "Deploy", status: "in_progress" }],
    ["bypass_all", { id: "2", content: "Deploy", status: "in_progress" }],
    ["deny", { id: "2", content: "Deploy", status: "blocked", detail: "Approval denied" }],
  ];
  for (const [decision, expected] of cases)
    assert.deepEqual(settleApprovalTask(waiting, decision)![1], expected, decision);
});

test("questions wait in the registry until answered, dismissed or aborted with their turn", async () => {
  const registry = new ClarificationRegistry();
  const answered = registry.wait(request("a"));
  assert.deepEqual(
    registry.list().map((r) => r.id),
    ["a"],
  );
  assert.equal(registry.resolve("a", { requestId: "a", answers: [] }), true);
  assert.deepEqual(await answered, { requestId: "a", answers: [] });
  assert.equal(registry.resolve("a", { requestId: "a", answers: [] }), false, "settled once");

  const dismissed = registry.wait(request("b"));
  registry.reject("b");
  await assert.rejects(dismissed, new RegExp(CLARIFICATION_TEXTS.inactive));

  const abort = new AbortController();
  const aborted = registry.wait(request("c"), abort.signal);
  abort.abort();
  await assert.rejects(aborted, (e) => isAbort(e));
  assert.deepEqual(registry.list(), []);
});
