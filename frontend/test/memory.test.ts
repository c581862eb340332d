import assert from "node:assert/strict";
import { test } from "node:test";
import {
  briefPromptText,
  mergePackStates,
  normalizeBrief,
  normalizePack,
  packPromptItems,
  packPromptText,
  parseModelJson,
  searchDocument,
  TRANSCRIPT_ERROR,
} from "../src/memory/state";
import { hasExplicitMemorySignal, isMeaningfulText, searchWords } from "../src/memory/memory";

test("normalisation: whitespace, limits, statuses, dropped items, evidence rules", () => {
  const b = normalizeBrief({
    summary: `  a\n\n b ${"x".repeat(2000)}`,
    facts: [{ key: " k ", value: "v", status: "weird" }, { key: "", value: "dropped" }, "a string"],
    open_tasks: [{ title: "t", status: "done" }, { title: "  " }],
    artifacts: [{ title: "a" }],
    changes_since_last_revision: Array.from({ length: 30 }, (_, i) => `c${i}`),
    evidence_refs: [
      { message_id: "m", sequence: 3, role: "bot", excerpt: "e", created_at: "t" },
      { message_id: "m", sequence: "3", excerpt: "e", created_at: "t" },
    ],
  });
  assert.equal(b.summary.length, 1200);
  assert.ok(b.summary.startsWith("a b x"));
  assert.deepEqual(
    b.facts.map((f) => [f.key, f.value, f.status, f.note]),
    [["k", "v", "current", null]],
  );
  assert.ok(b.facts[0].id.length > 0);
  assert.deepEqual(
    b.open_tasks.map((t) => t.status),
    ["open"],
  );
  assert.deepEqual(
    b.artifacts.map((t) => t.status),
    ["draft"],
  );
  assert.equal(b.changes_since_last_revision.length, 24);
  assert.deepEqual(
    b.evidence_refs.map((e) => [e.role, e.kind]),
    [["user", "message"]],
  );
  const p = normalizePack({
    tags: [" Deploy  Rules ", "deploy rules", "x".repeat(50), ...Array.from({ length: 20 }, (_, i) => `t${i}`)],
  });
  assert.equal(p.tags[0], "deploy rules");
  assert.equal(p.tags[1].length, 40);
  assert.equal(p.tags.length, 16);
});

test("the transcript guard refuses speaker labels and turn numbers as whole words only", () => {
  for (const text of ["User: do it", "see assistant:  reply", "as said in turn 1", "TURN 2 said"])
    assert.throws(() => normalizeBrief({ summary: text }), { message: TRANSCRIPT_ERROR }, text);
  for (const text of [
    "the function should return 1 on error",
    "return 2 for retries",
    "myuser: name",
    "turn 12 overs",
    "the username:admin",
  ])
    assert.doesNotThrow(() => normalizeBrief({ summary: text, facts: [{ key: "code", value: text }] }), text);
});

test("prompt forms of a brief and a pack", () => {
  const b = normalizeBrief({
    summary: "Shipping v2.",
    facts: [{ key: "db", value: "postgres" }],
    open_tasks: [{ title: "migrate", status: "in_progress" }],
  });
  assert.equal(
    briefPromptText(b),
    "Shipping v2.\n\nFacts:\n- db: postgres (current)\n\nOpen Tasks:\n- migrate (in_progress)",
  );
  assert.equal(briefPromptText(normalizeBrief({})), "");
  const pack = normalizePack({
    durable_summary: "How we ship.",
    constraints: [
      { key: "deploys", value: "weekdays only" },
      { key: "old", value: "x", status: "superseded" },
    ],
    open_tasks: [{ title: "t1", status: "resolved" }, { title: "t2" }],
    artifacts: Array.from({ length: 8 }, (_, i) => ({ title: `a${i}`, status: "current" })),
    tags: ["ops"],
  });
  const text = packPromptText(packPromptItems("Deploy rules", pack));
  assert.equal(
    text,
    [
      "Deploy rules",
      "Summary: How we ship.",
      "Constraints:",
      "- deploys: weekdays only",
      "Open Tasks:",
      "- t2 (open)",
      "Artifacts:",
      ...Array.from({ length: 6 }, (_, i) => `- a${i} (current)`),
      "Tags: ops",
    ].join("\n"),
  );
  assert.equal(
    searchDocument("T", pack).content,
    ["deploys: weekdays only", "old: x", "t1", "t2", ...Array.from({ length: 8 }, (_, i) => `a${i}`)].join("\n"),
  );
});

test("model replies: fenced JSON is read; no braces or no object fail with their texts", () => {
  assert.deepEqual(parseModelJson('Here:\n```json\n{"summary": "s"}\n```\nthanks {'), { summary: "s" });
  assert.deepEqual(parseModelJson('noise {"a": {"b": 1}} tail'), { a: { b: 1 } });
  assert.throws(() => parseModelJson("no json here"), /^Error: Model did not return JSON\.$/);
  assert.throws(() => parseModelJson("{not json}"), /Model returned invalid JSON payload\./);
});

test("merging revisions: unchanged facts keep their id, changed ones are superseded, missing tasks resolve", () => {
  const old = normalizePack({
    facts: [
      { id: "f1", key: "DB", value: "postgres" },
      { id: "f2", key: "port", value: "5432" },
      { id: "f3", key: "host", value: "a" },
    ],
    open_tasks: [
      { id: "t1", title: "Migrate", status: "open" },
      { id: "t2", title: "Docs", status: "in_progress" },
      { id: "t3", title: "Old", status: "archived" },
    ],
    artifacts: [{ id: "a1", title: "Plan", status: "current" }],
  });
  const next = normalizePack({
    facts: [
      { key: "db", value: " Postgres ", status: "candidate" },
      { key: "port", value: "6543" },
    ],
    open_tasks: [{ title: "migrate", status: "in_progress" }],
    artifacts: [],
  });
  const m = mergePackStates(old, next);
  assert.deepEqual(
    m.facts.map((f) => [
      f.id === "f1" ? "f1" : f.id === "f2" ? "f2" : f.id === "f3" ? "f3" : "new",
      f.key,
      f.value,
      f.status,
    ]),
    [
      ["f1", "db", "Postgres", "current"],
      ["f2", "port", "5432", "superseded"],
      ["new", "port", "6543", "current"],
      ["f3", "host", "a", "current"],
    ],
  );
  assert.deepEqual(
    m.open_tasks.map((t) => [t.id, t.status]),
    [
      ["t1", "in_progress"],
      ["t2", "resolved"],
      ["t3", "archived"],
    ],
  );
  assert.deepEqual(
    m.artifacts.map((a) => [a.id, a.status]),
    [["a1", "superseded"]],
  );
  const fresh = mergePackStates(null, normalizePack({ facts: [{ key: "k", value: "v", status: "candidate" }] }));
  assert.equal(fresh.facts[0].status, "current");
});

test("turn signals and search words", () => {
  for (const [text, meaningful] of [
    ["hi there", false],
    ["/compact this conversation now please", false],
    ["fix the login bug now", true],
    ["abcdefghijklmnopqrstuvwxyz12", true],
  ] as const)
    assert.equal(isMeaningfulText(text), meaningful, text);
  assert.equal(hasExplicitMemorySignal("Please remember: tabs"), true);
  assert.equal(hasExplicitMemorySignal("keep this in mind"), true);
  assert.equal(hasExplicitMemorySignal("keep thisway"), false);
  assert.deepEqual(searchWords("deploy-rules Deploy/rules!"), ["deploy", "rules"]);
  assert.deepEqual(searchWords('Café_menü "quoted" (x)'), ["café", "menü", "quoted", "x"]);
});

import { MEMORY_JOB_QUEUED, startMemoryDrainScheduler } from "../src/memory/scheduler";
import { FakeEnv } from "./support/fake";

test("the window drains 4 s after opening, then every 15 s while providers exist; hiding queues the open brief", async () => {
  const env = new FakeEnv();
  const drains: number[] = [];
  let providers = true;
  const queued: string[] = [];
  const stop = startMemoryDrainScheduler({
    env,
    drain: async () => drains.push(env.now()),
    hasProviders: () => providers,
    openConversationId: () => "c1",
    enqueueBackground: async (id) => queued.push(id),
  });
  await env.advance(3_999);
  assert.deepEqual(drains, []);
  await env.advance(1);
  await env.advance(30_000);
  assert.deepEqual(drains, [4_000, 19_000, 34_000]);
  providers = false;
  await env.advance(15_000);
  assert.equal(drains.length, 3);
  env.dispatch("veldraorlix:window-hidden");
  await env.flush();
  assert.deepEqual(queued, ["c1"]);
  stop();
  providers = true;
  await env.advance(60_000);
  assert.equal(drains.length, 3);
  assert.equal(env.pendingTimers, 0);
});

test("rounds that find nothing space the next ones out up to a minute; work or a queued brief brings 15 s back", async () => {
  const env = new FakeEnv();
  const drains: number[] = [];
  let jobs = 0;
  const stop = startMemoryDrainScheduler({
    env,
    drain: async () => {
      drains.push(env.now());
      const n = jobs;
      jobs = 0;
      return n;
    },
    hasProviders: () => true,
    openConversationId: () => "c1",
    enqueueBackground: async () => {
      jobs = 1;
    },
    timings: { idleIntervalMs: 60_000 },
  });
  await env.advance(4_000 + 30_000 + 60_000 + 60_000 + 60_000);
  assert.deepEqual(drains, [4_000, 34_000, 94_000, 154_000, 214_000], "waits of 30 s, then 60 s at most");
  // Hidden: the brief is drained within the steady interval, and the rounds after it follow 15 s.
  env.dispatch("veldraorlix:window-hidden");
  await env.advance(15_000);
  assert.deepEqual(drains.slice(5), [229_000]);
  jobs = 2;
  await env.advance(15_000);
  assert.deepEqual(drains.slice(6), [244_000], "the round after work waits 15 s");
  await env.advance(15_000 + 30_000);
  assert.deepEqual(drains.slice(7), [259_000, 289_000]);
  assert.equal(env.pendingTimers, 1, "one round waits at a time");
  stop();
  assert.equal(env.pendingTimers, 0);
});

test("without providers the rounds back off to a minute; providers added bring the next round within 15 s", async () => {
  const env = new FakeEnv();
  const drains: number[] = [];
  const rounds: number[] = [];
  let providers = false;
  const changed = new Set<() => void>();
  const stop = startMemoryDrainScheduler({
    env,
    drain: async () => {
      drains.push(env.now());
      return 0;
    },
    hasProviders: () => {
      rounds.push(env.now());
      return providers;
    },
    providersChanged: (fn) => {
      changed.add(fn);
      return () => changed.delete(fn);
    },
    openConversationId: () => null,
    enqueueBackground: async () => {},
    timings: { idleIntervalMs: 60_000 },
  });
  await env.advance(4_000 + 30_000 + 60_000 + 60_000);
  assert.deepEqual(rounds, [4_000, 34_000, 94_000, 154_000], "waits of 30 s, then 60 s at most");
  assert.deepEqual(drains, []);
  await env.advance(40_000);
  providers = true;
  for (const fn of changed) fn();
  await env.advance(15_000);
  assert.deepEqual(drains, [209_000], "the round after the providers came waits 15 s");
  stop();
  assert.equal(changed.size, 0);
  assert.equal(env.pendingTimers, 0);
});

test("an idle window waits up to ten minutes; a job queued brings the next round within 15 s, or at its due time", async () => {
  const env = new FakeEnv();
  const drains: number[] = [];
  const stop = startMemoryDrainScheduler({
    env,
    drain: async () => (drains.push(env.now()), 0),
    hasProviders: () => true,
    openConversationId: () => null,
    enqueueBackground: async () => {},
  });
  await env.advance(4_000 + 30_000 + 60_000 + 120_000 + 240_000 + 480_000 + 600_000);
  assert.deepEqual(drains, [4_000, 34_000, 94_000, 214_000, 454_000, 934_000, 1_534_000]);
  // A job due now: the next round within the steady interval, and 15 s after it again.
  env.dispatch(MEMORY_JOB_QUEUED, new Date(env.now() + 1_000).toISOString());
  await env.advance(15_000);
  assert.deepEqual(drains.slice(7), [1_549_000]);
  // A job due in 45 s: the round waits for it, not for the back-off.
  await env.advance(30_000 + 60_000);
  assert.deepEqual(drains.slice(8), [1_579_000, 1_639_000]);
  env.dispatch(MEMORY_JOB_QUEUED, new Date(env.now() + 45_000).toISOString());
  await env.advance(45_000);
  assert.deepEqual(drains.slice(10), [1_684_000]);
  assert.equal(env.pendingTimers, 1, "one round waits at a time");
  stop();
  assert.equal(env.pendingTimers, 0);
});

import { extractFolderStatements } from "../src/memory/folders";

test("folder statements: the phrase, the folder prefix, splitting, kinds and skipped items", () => {
  assert.deepEqual(
    extractFolderStatements(
      "Durable   rules: for this Ops folder: deploys must happen on weekdays only; we use blue-green releases everywhere. Reply with a short ok. Tiny one.",
    ),
    [
      { kind: "constraint", value: "deploys must happen on weekdays only" },
      { kind: "decision", value: "we use blue-green releases everywhere." },
    ],
  );
  assert.deepEqual(
    extractFolderStatements("We explicitly adopt that the changelog is written by hand for every release"),
    [{ kind: "decision", value: "the changelog is written by hand for every release" }],
  );
  assert.deepEqual(extractFolderStatements("nothing durable here at all, just chatting"), []);
});

import { parse, parseObject, parseTexts } from "../src/memory/records";

test("stored JSON columns: reason lists keep their texts, objects read as objects, bad text falls back", () => {
  assert.deepEqual(parseTexts('["new-message", 3, null, "folder-änderung"]'), ["new-message", "folder-änderung"]);
  assert.deepEqual(
    ["", "{", "null", '"x"', "{}"].map((v) => parseTexts(v)),
    [[], [], [], [], []],
  );
  assert.deepEqual(parseObject('{"contextSummary":"s"}'), { contextSummary: "s" });
  assert.deepEqual(
    ["[1]", "7", "null", "{", undefined].map((v) => parseObject(v)),
    [{}, {}, {}, {}, {}],
  );
  assert.equal(parse("{", null), null);
  assert.deepEqual(parse("[1,2]", null), [1, 2]);
});
