// Progress of remote agent turns: compact payloads, the tracker's ownership, retention and merging.
import assert from "node:assert/strict";
import { test } from "node:test";
import { compactValue, mergedSourcesOfToolCalls, RemoteTurnTracker, toolCallSummary } from "../src/agents/remote";

test("inputs over 8,192 bytes are sent as their first 4,096 characters and an ellipsis", () => {
  const big = { text: "é".repeat(5000) };
  const json = JSON.stringify(big);
  assert.equal(compactValue(big), `${json.slice(0, 4096)}…`);
  assert.equal(compactValue("x".repeat(10_000)), `${"x".repeat(4096)}…`);
  const small = { path: "a.txt" };
  assert.equal(compactValue(small), small);
  const summary = toolCallSummary({
    id: "t1",
    name: "web_search",
    input: { q: "x".repeat(10_000) },
    result: "ok",
    metadata: { webSources: [] },
  });
  assert.equal((summary.input as string).length, 4097);
  assert.equal(summary.status, "pending");
  assert.equal(
    toolCallSummary({ id: "t1", name: "n", input: {}, result: "r" }, { withResult: false, withInput: false }).result,
    undefined,
  );
});

test("events of another device change nothing; a finished request is kept for five minutes", () => {
  let now = 1_000;
  const tracker = new RemoteTurnTracker(() => now);
  tracker.register({ requestId: "r1", mobileDeviceId: "phone", botId: "b1" });
  tracker.apply({ requestId: "r1", mobileDeviceId: "other", type: "turn.text_delta", payload: { delta: "evil" } });
  assert.equal(tracker.get({ requestId: "r1", mobileDeviceId: "phone" })?.content, "");
  assert.equal(tracker.get({ requestId: "r1", mobileDeviceId: "other" }), null);

  tracker.apply({ requestId: "r1", mobileDeviceId: "phone", type: "turn.reasoning_delta", payload: { delta: "hm" } });
  assert.equal(tracker.get({ requestId: "r1", mobileDeviceId: "phone" })?.activity, "thinking");
  tracker.apply({
    requestId: "r1",
    mobileDeviceId: "phone",
    type: "permission.request",
    payload: { requestId: "ap1" },
  });
  assert.equal(tracker.get({ requestId: "r1", mobileDeviceId: "phone" })?.status, "awaiting_permission");
  tracker.markPermissionResolved({ mobileDeviceId: "phone", permissionRequestId: "ap1" });
  assert.deepEqual(
    (({ status, activity, pendingPermissionPayload }) => ({ status, activity, pendingPermissionPayload }))(
      tracker.get({ requestId: "r1", mobileDeviceId: "phone" })!,
    ),
    { status: "running", activity: "thinking", pendingPermissionPayload: null },
  );
  tracker.apply({ requestId: "r1", mobileDeviceId: "phone", type: "turn.text_delta", payload: { delta: "Hi" } });
  tracker.apply({
    requestId: "r1",
    mobileDeviceId: "phone",
    type: "turn.complete",
    payload: { content: "Hi there", conversationId: "c1", assistantMessageId: "m2" },
  });
  const done = tracker.get({ requestId: "r1", mobileDeviceId: "phone" })!;
  assert.deepEqual(
    [done.status, done.content, done.conversationId, done.activity],
    ["completed", "Hi there", "c1", null],
  );
  now += 300_000;
  assert.ok(tracker.get({ requestId: "r1", mobileDeviceId: "phone" }));
  now += 1;
  assert.equal(tracker.get({ requestId: "r1", mobileDeviceId: "phone" }), null);

  tracker.apply({ requestId: "r2", mobileDeviceId: "phone", type: "turn.error", payload: { cancelled: true } });
  assert.equal(tracker.get({ requestId: "r2", mobileDeviceId: "phone" })?.status, "cancelled");
  tracker.apply({ requestId: "r3", mobileDeviceId: "phone", type: "turn.error", payload: {} });
  assert.equal(tracker.get({ requestId: "r3", mobileDeviceId: "phone" })?.errorMessage, "Remote request failed.");
});

test("two tool calls reporting the same search give one group merged by source address", () => {
  const tracker = new RemoteTurnTracker(() => 0);
  const call = (sources: unknown[], hiddenCount?: number) => ({
    toolCall: {
      id: "t",
      name: "web_search",
      metadata: { webSources: [{ kind: "search", query: "cats", hiddenCount, sources }] },
    },
  });
  tracker.apply({
    requestId: "r",
    mobileDeviceId: "p",
    type: "turn.tool",
    payload: call([{ title: "A", url: "https://a", snippet: "first" }], 1),
  });
  tracker.apply({
    requestId: "r",
    mobileDeviceId: "p",
    type: "turn.tool",
    payload: call(
      [
        { title: "A", url: "https://a", snippet: "second", imageUrl: "https://a/i.png" },
        { title: "B", url: "https://b" },
      ],
      3,
    ),
  });
  const r = tracker.get({ requestId: "r", mobileDeviceId: "p" })!;
  assert.equal(r.activity, "tool_calls");
  assert.deepEqual(r.sources, [
    {
      kind: "search",
      query: "cats",
      hiddenCount: 3,
      sources: [
        { title: "A", url: "https://a", snippet: "first", imageUrl: "https://a/i.png" },
        { title: "B", url: "https://b" },
      ],
    },
  ]);
  const stored = JSON.stringify([
    {
      metadata: {
        webSources: [
          {
            kind: "search",
            query: "q",
            sources: Array.from({ length: 12 }, (_, i) => ({ title: "t".repeat(300), url: `https://s/${i}` })),
          },
        ],
      },
    },
  ]);
  const merged = mergedSourcesOfToolCalls(stored);
  assert.equal(merged[0].sources.length, 8);
  assert.equal(merged[0].sources[0].title.length, 180);
});
