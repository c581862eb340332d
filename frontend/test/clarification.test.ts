// Questions the model asks: which requests are shown, which answers are accepted, and the tool
// result the model gets back.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  CLARIFICATION_TEXTS,
  checkClarificationResponse,
  parseClarificationInput,
  runClarification,
} from "../src/turns/clarification";
import type { ClarificationRequest, TurnEvent } from "../src/turns/events";

const q = (over: Record<string, unknown> = {}) => ({
  id: "db",
  type: "single_choice",
  title: "Which database?",
  options: [
    { id: "pg", label: "Postgres", recommended: true },
    { id: "lite", label: "SQLite" },
  ],
  ...over,
});

test("requests outside the limits are refused before anything is shown", () => {
  const ok = { title: "Setup", questions: [q()] };
  assert.ok(parseClarificationInput(ok));
  const bad: Array<[string, Record<string, unknown>]> = [
    ["no questions", { title: "Setup", questions: [] }],
    ["six questions", { title: "Setup", questions: Array.from({ length: 6 }, (_, i) => q({ id: `q${i}` })) }],
    ["long title", { title: "x".repeat(81), questions: [q()] }],
    ["duplicate ids", { title: "Setup", questions: [q(), q()] }],
    ["upper-case id", { title: "Setup", questions: [q({ id: "DB" })] }],
    ["one option", { title: "Setup", questions: [q({ options: [{ id: "a", label: "A" }] })] }],
    [
      "two recommended",
      {
        title: "Setup",
        questions: [
          q({
            options: [
              { id: "a", label: "A", recommended: true },
              { id: "b", label: "B", recommended: true },
            ],
          }),
        ],
      },
    ],
    ["unknown type", { title: "Setup", questions: [q({ type: "text" })] }],
  ];
  for (const [name, input] of bad) assert.equal(parseClarificationInput(input), null, name);
  // Two recommended options are fine when several may be chosen.
  assert.ok(
    parseClarificationInput({
      title: "S",
      questions: [
        q({
          type: "multiple_choice",
          options: [
            { id: "a", label: "A", recommended: true },
            { id: "b", label: "B", recommended: true },
          ],
        }),
      ],
    }),
  );
});

test("answers must fit their questions", () => {
  const req = {
    id: "clarification_x",
    ...parseClarificationInput({
      title: "S",
      allowFinalComment: false,
      questions: [q(), q({ id: "tools", type: "multiple_choice", allowCustomAnswer: false })],
    })!,
  } as ClarificationRequest;
  const ans = (a: unknown[], extra: Record<string, unknown> = {}) =>
    checkClarificationResponse(req, { requestId: "clarification_x", answers: a as never, ...extra });
  assert.equal(
    ans([
      { questionId: "db", selectedOptionIds: ["pg"] },
      { questionId: "tools", selectedOptionIds: ["pg", "lite"] },
    ]),
    null,
  );
  assert.equal(
    ans([
      { questionId: "db", selectedOptionIds: [], customAnswer: "MySQL" },
      { questionId: "tools", selectedOptionIds: ["lite"] },
    ]),
    null,
  );
  assert.equal(
    ans([
      { questionId: "db", selectedOptionIds: ["pg", "lite"] },
      { questionId: "tools", selectedOptionIds: ["lite"] },
    ]),
    CLARIFICATION_TEXTS.chooseOne,
  );
  assert.equal(
    ans([
      { questionId: "db", selectedOptionIds: ["pg"] },
      { questionId: "tools", selectedOptionIds: [] },
    ]),
    CLARIFICATION_TEXTS.chooseSome,
  );
  assert.equal(ans([{ questionId: "db", selectedOptionIds: ["pg"] }]), CLARIFICATION_TEXTS.answer);
  assert.equal(
    ans([
      { questionId: "db", selectedOptionIds: ["pg"] },
      { questionId: "tools", selectedOptionIds: [], customAnswer: "mine" },
    ]),
    CLARIFICATION_TEXTS.answer,
  );
  assert.equal(
    ans([
      { questionId: "db", selectedOptionIds: ["nope"] },
      { questionId: "tools", selectedOptionIds: ["lite"] },
    ]),
    CLARIFICATION_TEXTS.answer,
  );
  assert.equal(
    ans(
      [
        { questionId: "db", selectedOptionIds: ["pg"] },
        { questionId: "tools", selectedOptionIds: ["lite"] },
      ],
      { finalComment: "thanks" },
    ),
    CLARIFICATION_TEXTS.answer,
  );
  assert.equal(checkClarificationResponse(req, { requestId: "other", answers: [] }), CLARIFICATION_TEXTS.inactive);
});

test("a valid answer becomes the JSON result; without a way to ask, the call says so", async () => {
  const events: TurnEvent[] = [];
  const call = {
    id: "c1",
    name: "request_clarification",
    input: { title: "S", questions: [q()] },
    status: "pending" as const,
  };
  const ctx = {
    conversationId: "conv",
    turnId: "turn",
    onEvent: (e: TurnEvent) => events.push(e),
    requestClarification: async (r: ClarificationRequest) => ({
      requestId: r.id,
      answers: [{ questionId: "db", selectedOptionIds: ["lite"] }],
      finalComment: " ok ",
    }),
  };
  const res = await runClarification(call, ctx, new AbortController().signal);
  const req = (events.find((e) => e.type === "clarification_request") as { request: ClarificationRequest }).request;
  assert.match(req.id, /^clarification_[A-Za-z0-9_-]{10}$/);
  assert.deepEqual(JSON.parse(res.content as string), {
    requestId: req.id,
    answers: [{ questionId: "db", selectedOptionIds: ["lite"], customAnswer: null }],
    finalComment: "ok",
  });
  assert.ok(events.some((e) => e.type === "clarification_resolved"));
  const none = await runClarification(call, { ...ctx, requestClarification: undefined }, new AbortController().signal);
  assert.deepEqual([none.content, none.isError], [CLARIFICATION_TEXTS.unavailable, true]);
});
