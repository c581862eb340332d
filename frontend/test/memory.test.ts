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
import { hasExplicitMemorySignal, isMeaningfulText } from "../src/memory/memory";
import { searchWords } from "../src/memory/packs";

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

import { type DrainReport, MEMORY_JOB_QUEUED, startMemoryDrainScheduler } from "../src/memory/scheduler";
import { FakeEnv } from "./support/fake";

const at = (ms: number) => new Date(ms).toISOString();
const nothing: DrainReport = { ran: 0, nextDueAt: null };

test("the window drains 4 s after opening, then every 15 s while rounds run jobs and more are pending; hiding queues the open brief", async () => {
  const env = new FakeEnv();
  const drains: number[] = [];
  let providers = true;
  const queued: string[] = [];
  const stop = startMemoryDrainScheduler({
    env,
    drain: async () => (drains.push(env.now()), { ran: 1, nextDueAt: at(env.now()) }),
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
  assert.equal(env.pendingTimers, 0, "a round without providers arms none");
  env.dispatch("veldraorlix:window-hidden");
  await env.flush();
  assert.deepEqual(queued, ["c1"]);
  stop();
  providers = true;
  await env.advance(60_000);
  assert.equal(drains.length, 3);
  assert.equal(env.pendingTimers, 0);
});

// Each case scripts what the drain reports per round and what the page sends when; the rounds must
// fall at `drains`, and `asleep` says no timer is armed at the end.
const sleepCases: Array<{
  name: string;
  reports: (round: number, now: number) => DrainReport;
  // `inRound`: sent while the round starting at `at` runs.
  events?: Array<{ at: number; name: string; detail?: (now: number) => unknown; inRound?: boolean }>;
  until: number;
  drains: number[];
  asleep: boolean;
}> = [
  {
    name: "an empty round with nothing pending arms no timer",
    reports: () => nothing,
    until: 3_600_000,
    drains: [4_000],
    asleep: true,
  },
  {
    name: "a delayed job left from before runs at its due time, not after a back-off",
    reports: (round) => (round === 0 ? { ran: 0, nextDueAt: at(49_000) } : { ran: 1, nextDueAt: null }),
    until: 3_600_000,
    drains: [4_000, 49_000],
    asleep: true,
  },
  {
    name: "a job queued wakes the sleeping drain within 15 s",
    reports: (round) => (round === 1 ? { ran: 1, nextDueAt: null } : nothing),
    events: [{ at: 100_000, name: MEMORY_JOB_QUEUED, detail: (now) => at(now + 1_000) }],
    until: 3_600_000,
    drains: [4_000, 115_000],
    asleep: true,
  },
  {
    name: "a job queued with a later due time wakes it at that time",
    reports: () => nothing,
    events: [{ at: 100_000, name: MEMORY_JOB_QUEUED, detail: (now) => at(now + 45_000) }],
    until: 3_600_000,
    drains: [4_000, 145_000],
    asleep: true,
  },
  {
    name: "a job queued while a round runs brings the next round after it",
    reports: () => nothing,
    events: [{ at: 4_000, name: MEMORY_JOB_QUEUED, detail: (now) => at(now), inRound: true }],
    until: 3_600_000,
    drains: [4_000, 19_000],
    asleep: true,
  },
  {
    name: "a round that ran jobs brings the next no sooner than 15 s while jobs due now remain",
    reports: (round, now) => (round < 2 ? { ran: 2, nextDueAt: at(now - 1) } : nothing),
    until: 3_600_000,
    drains: [4_000, 19_000, 34_000],
    asleep: true,
  },
  {
    // A page timer takes at most 2^31 - 1 ms; a longer delay would fire at once, round after round.
    name: "a job reported due far ahead arms a timer no longer than a page timer takes",
    reports: (round) => (round === 0 ? { ran: 0, nextDueAt: "9999-01-01T00:00:00.000Z" } : nothing),
    until: 2_200_000_000,
    drains: [4_000, 4_000 + 2_147_483_647],
    asleep: true,
  },
  {
    name: "a due time that does not read as a time tries again after 15 s",
    reports: (round) => (round === 0 ? { ran: 0, nextDueAt: "soon" } : nothing),
    until: 3_600_000,
    drains: [4_000, 19_000],
    asleep: true,
  },
];

for (const c of sleepCases) {
  test(`the drain sleeps while nothing is due: ${c.name}`, async () => {
    const env = new FakeEnv();
    const drains: number[] = [];
    const events = c.events ?? [];
    const stop = startMemoryDrainScheduler({
      env,
      drain: async () => {
        const now = env.now();
        drains.push(now);
        for (const e of events.filter((e) => e.inRound && e.at === now)) env.dispatch(e.name, e.detail?.(now));
        return c.reports(drains.length - 1, now);
      },
      hasProviders: () => true,
      openConversationId: () => null,
      enqueueBackground: async () => {},
    });
    let now = 0;
    for (const e of events.filter((e) => !e.inRound)) {
      await env.advance(e.at - now);
      now = e.at;
      env.dispatch(e.name, e.detail?.(now));
    }
    await env.advance(c.until - now);
    assert.deepEqual(drains, c.drains);
    assert.equal(env.pendingTimers, c.asleep ? 0 : 1);
    stop();
    assert.equal(env.pendingTimers, 0);
  });
}

test("a failing drain tries again after 15 s, twice the wait each time up to ten minutes; success stops it", async () => {
  const env = new FakeEnv();
  const drains: number[] = [];
  let failures = 7;
  const stop = startMemoryDrainScheduler({
    env,
    drain: async () => {
      drains.push(env.now());
      if (failures-- > 0) throw new Error("database is locked");
      return nothing;
    },
    hasProviders: () => true,
    openConversationId: () => null,
    enqueueBackground: async () => {},
  });
  await env.advance(4_000 + 15_000 + 30_000 + 60_000 + 120_000 + 240_000 + 480_000 + 600_000 + 3_600_000);
  assert.deepEqual(
    drains,
    [4_000, 19_000, 49_000, 109_000, 229_000, 469_000, 949_000, 1_549_000],
    "waits of 15 s doubling to ten minutes, then asleep",
  );
  assert.equal(env.pendingTimers, 0);
  stop();
});

test("without providers a round arms nothing; providers added bring the next round within 15 s", async () => {
  const env = new FakeEnv();
  const drains: number[] = [];
  const rounds: number[] = [];
  let providers = false;
  const changed = new Set<() => void>();
  const stop = startMemoryDrainScheduler({
    env,
    drain: async () => (drains.push(env.now()), nothing),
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
  });
  await env.advance(200_000);
  assert.deepEqual(rounds, [4_000]);
  assert.equal(env.pendingTimers, 0);
  providers = true;
  for (const fn of changed) fn();
  await env.advance(15_000);
  assert.deepEqual(drains, [215_000], "the round after the providers came waits 15 s");
  assert.equal(env.pendingTimers, 0);
  stop();
  assert.equal(changed.size, 0);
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
