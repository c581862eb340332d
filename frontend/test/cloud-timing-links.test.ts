import assert from "node:assert/strict";
import { test } from "node:test";
import { LinkIntake, linkLogDetails, parseDesktopLink } from "../src/cloud/links";
import {
  ACCOUNT_POLL_MS,
  jitteredDelay,
  startApprovalPolling,
  SyncScheduler,
  type PendingWork,
} from "../src/cloud/scheduler";
import type { SyncResult } from "../src/cloud/sync-context";
import { FakeEnv, FakeTransport } from "./support/fake";

const MIN = 60_000;

function signals() {
  const fns = { focus: new Set<() => void>(), visible: new Set<() => void>(), online: new Set<() => void>() };
  const add = (s: Set<() => void>) => (fn: () => void) => (s.add(fn), () => void s.delete(fn));
  return {
    api: { onFocus: add(fns.focus), onVisible: add(fns.visible), onOnline: add(fns.online) },
    fire: (k: keyof typeof fns) => fns[k].forEach((f) => f()),
    count: () => fns.focus.size + fns.visible.size + fns.online.size,
  };
}

const nothing: SyncResult = { type: "synced", mode: "incremental", uploaded: 0, downloaded: 0, cursor: 1 };

function scheduler(opts: { results?: Array<SyncResult | null>; work?: () => PendingWork; random?: () => number } = {}) {
  const env = new FakeEnv();
  env.time = 1_000_000_000;
  const sig = signals();
  const runs: Array<[string, number]> = [];
  const store = {
    eligible: () => true,
    syncNow: async (trigger: string) => {
      runs.push([trigger, env.time]);
      return opts.results?.length ? (opts.results.shift() as SyncResult | null) : nothing;
    },
  };
  const s = new SyncScheduler({
    env,
    signals: sig.api,
    store,
    pendingWork: async () => opts.work?.() ?? { pending: false },
    random: opts.random ?? (() => 0.5),
  });
  return { env, sig, runs, s };
}

test("timed checks back off 5, 10, 20, 30 minutes within ±15 % and return to 5 after a download", async () => {
  assert.equal(
    jitteredDelay(0, () => 0),
    255_000,
  );
  assert.equal(
    jitteredDelay(0, () => 1),
    345_000,
  );
  assert.equal(
    jitteredDelay(3, () => 0.5),
    1_800_000,
  );
  const got: SyncResult = { ...nothing, downloaded: 2 };
  const { env, runs, s } = scheduler({ results: [nothing, nothing, nothing, nothing, nothing, nothing, got] });
  s.start();
  await env.flush();
  const t0 = env.time;
  for (const minutes of [5, 10, 20, 30, 30, 30, 5]) {
    const before = runs.length;
    await env.advance(minutes * MIN - 1);
    assert.equal(runs.length, before, `not before ${minutes} minutes`);
    await env.advance(1);
    assert.equal(runs.length, before + 1, `after ${minutes} minutes`);
  }
  assert.deepEqual(
    runs.map((r) => r[0]),
    ["startup", ...Array(7).fill("remote-check")],
  );
  assert.equal(runs[1][1] - t0, 5 * MIN);
  s.stop();
  assert.equal(env.pendingTimers, 0);
});

test("a check due while hidden waits; the next focus runs it at once", async () => {
  const { env, sig, runs, s } = scheduler();
  s.start();
  await env.flush();
  env.isHidden = true;
  await env.advance(6 * MIN);
  assert.deepEqual(
    runs.map((r) => r[0]),
    ["startup"],
  );
  await env.advance(60 * MIN);
  assert.equal(runs.length, 1, "the chain stays stopped while hidden");
  env.isHidden = false;
  sig.fire("focus");
  await env.flush();
  assert.deepEqual(
    runs.map((r) => r[0]),
    ["startup", "focus"],
  );
  sig.fire("focus");
  await env.flush();
  assert.equal(runs.length, 2, "not due again yet");
  sig.fire("online");
  await env.flush();
  assert.equal(runs.at(-1)![0], "online");
  s.stop();
  assert.equal(sig.count(), 0);
});

test("local backups: quiet time, maximum age under constant edits, and the hold-off after an empty run", async () => {
  const env0 = { latest: 0, earliest: 0 };
  const h = scheduler({ work: () => ({ pending: true, earliest: env0.earliest, latest: env0.latest }) });
  // Constant edits: the newest change is always fresh; after 10 minutes the oldest forces a run.
  env0.earliest = h.env.time;
  const keepEditing = () => (env0.latest = h.env.time);
  keepEditing();
  h.s.start();
  await h.env.flush();
  let local = () => h.runs.filter((r) => r[0] === "local-backup");
  for (let i = 0; i < 19; i++) {
    await h.env.advance(30_000);
    keepEditing();
  }
  assert.equal(local().length, 0);
  await h.env.advance(30_000);
  assert.equal(local().length, 1);
  h.s.stop();

  // Two quiet minutes are enough; a run that returns nothing holds further ones off for 5 minutes.
  const q = scheduler({ results: [nothing, null, nothing], work: () => ({ pending: true, earliest: t, latest: t }) });
  const t = q.env.time;
  q.s.start();
  await q.env.flush();
  local = () => q.runs.filter((r) => r[0] === "local-backup");
  await q.env.advance(90_000);
  assert.equal(local().length, 0);
  await q.env.advance(30_000);
  assert.equal(local().length, 1);
  await q.env.advance(270_000);
  assert.equal(local().length, 1, "held off");
  await q.env.advance(30_000);
  assert.equal(local().length, 2);
  q.s.stop();
});

test("an ineligible device never syncs by itself, but a pending one polls its account every 15 seconds", async () => {
  const env = new FakeEnv();
  const sig = signals();
  let runs = 0;
  const s = new SyncScheduler({
    env,
    signals: sig.api,
    store: { eligible: () => false, syncNow: async () => (runs++, nothing) },
    pendingWork: async () => ({ pending: true, earliest: 0, latest: 0 }),
  });
  s.start();
  await env.advance(60 * MIN);
  assert.equal(runs, 0);
  s.stop();
  let refreshes = 0;
  let busy = false;
  const stop = startApprovalPolling({
    env,
    signals: sig.api,
    active: () => true,
    busy: () => busy,
    refresh: async () => void refreshes++,
  });
  await env.advance(ACCOUNT_POLL_MS * 4);
  assert.equal(refreshes, 4);
  busy = true;
  await env.advance(ACCOUNT_POLL_MS);
  sig.fire("focus");
  assert.equal(refreshes, 4);
  busy = false;
  sig.fire("visible");
  assert.equal(refreshes, 5);
  stop();
  assert.equal(env.pendingTimers, 0);
});

test("link forms", () => {
  const cases: Array<[string, unknown]> = [
    ["veldrafenn-desktop://auth/callback?code=%20abc%20", { kind: "auth", result: { code: "abc" } }],
    ["veldrafenn-desktop://auth/callback?code=abc&error=denied", { kind: "auth", result: { error: "denied" } }],
    ["veldrafenn-desktop://auth/callback?code=%20%20", { kind: "none" }],
    ["veldrafenn-desktop-dev://anything/auth/callback/?code=x", { kind: "auth", result: { code: "x" } }],
    ["veldrafenn-desktop://AUTH/callback?code=x", { kind: "auth", result: { code: "x" } }],
    ["veldrafenn-desktop://auth/other?code=x", { kind: "none" }],
    ["VELDRAFENN-DESKTOP://extensions/Catalog/my%20entry", { kind: "catalog", entryId: "my entry" }],
    ["veldrafenn-desktop:extensions/catalog/e1", { kind: "catalog", entryId: "e1" }],
    ["veldrafenn-desktop://extensions/catalog/", { kind: "none" }],
    ["veldrafenn-desktop://extensions/catalog/a/b", { kind: "none" }],
    ["veldrafenn-desktop://extensions/catalog/%E0%A4%A", { kind: "none" }],
    ["veldraorlix://auth/callback?code=x", { kind: "auth", result: { code: "x" } }],
    ["https://auth/callback?code=x", { kind: "none" }],
    ["not a link", { kind: "none" }],
  ];
  for (const [link, want] of cases) assert.deepEqual(parseDesktopLink(link), want, link);
  assert.deepEqual(parseDesktopLink("veldraorlix://auth/callback?code=x", "1.0.0"), { kind: "none" });
  assert.deepEqual(linkLogDetails("veldrafenn-desktop://auth/callback?code=secret"), {
    validUrl: true,
    scheme: "veldrafenn-desktop",
    host: "auth",
    pathname: "/callback",
    hasCode: true,
    hasError: false,
  });
  assert.deepEqual(linkLogDetails("::"), { validUrl: false, characterCount: 2 });
});

test("link intake: the seen set, replays, pending navigation and the live listener", async () => {
  const current = ["veldrafenn-desktop://auth/callback?code=c1", "veldrafenn-desktop://extensions/catalog/e1"];
  const t = new FakeTransport({ "plugin:deep-link|get_current": () => current });
  const sig = signals();
  const auths: unknown[] = [];
  const focused: string[] = [];
  let settings = 0;
  let onboarding: boolean | null = null;
  const intake = new LinkIntake({
    transport: t,
    showOnboarding: () => onboarding,
    openSyncSettings: () => void settings++,
    focusCatalogEntry: (id) => void focused.push(id),
    handleAuth: (r) => void auths.push(r),
    onFocus: sig.api.onFocus,
    onVisible: sig.api.onVisible,
  });
  await intake.start();
  assert.deepEqual(auths, [{ code: "c1" }]);
  assert.deepEqual(focused, ["e1"]);
  assert.equal(intake.pendingAuthNavigation, true);
  intake.onboardingKnown(false);
  assert.equal(settings, 1);
  // Focus reads the current links again: nothing is acted on twice.
  sig.fire("focus");
  await new Promise((r) => setImmediate(r));
  assert.equal(auths.length, 1);
  assert.deepEqual(focused, ["e1"]);
  // Live: a catalog link focuses each time; a repeated callback does not sign in again.
  t.fire("deep-link://new-url", [
    "veldrafenn-desktop://extensions/catalog/e1",
    "veldrafenn-desktop://extensions/catalog/e1",
    current[0],
  ]);
  assert.deepEqual(focused, ["e1", "e1", "e1"]);
  assert.equal(auths.length, 1);
  onboarding = true;
  t.fire("deep-link://new-url", ["veldrafenn-desktop://auth/callback?code=c2"]);
  assert.equal(intake.resumeToken, 1);
  intake.stop();
  t.fire("deep-link://new-url", ["veldrafenn-desktop://extensions/catalog/e2"]);
  assert.equal(focused.length, 3);
  assert.equal(sig.count(), 0);
});
