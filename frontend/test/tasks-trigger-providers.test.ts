// Trigger providers: who may add them, merging, the once-per-turn announcement, and the poller.
import { emailAccount, emailStatus } from "./support/answers";
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  EMAIL_EXTENSION_ID,
  offeredTriggerProviders,
  PROVIDERS_CHANGED_EVENT,
  TRIGGER_RUNTIME_UNAVAILABLE,
  TriggerPoller,
  TriggerProviderRegistry,
  type CheckRequest,
  type ExtensionInfo,
  type TriggerIntake,
} from "../src/tasks/triggers";
import { type TriggerSubscription } from "../src/tasks/trigger-subscriptions";
import { FakeEnv, FakeTransport } from "./support/fake";

const active = (id: string, name: string, providers: Array<{ id: string; name: string }> = []): ExtensionInfo => ({
  id,
  name,
  active: true,
  permissions: ["triggers.provide"],
  manifest: { contributes: { triggerProviders: providers.map((p) => ({ ...p, triggers: [] })) } },
});

test("registration needs an active extension with the permission; runtime providers win over manifest ones", async () => {
  const events: string[] = [];
  const reg = new TriggerProviderRegistry((name) => events.push(name));
  let heard = 0;
  reg.subscribe(() => heard++);
  assert.throws(() => reg.register({ ...active("x", "X"), permissions: [] }, { id: "p", name: "P", triggers: [] }), {
    message: "This extension is not allowed to add task trigger sources.",
  });
  assert.throws(() => reg.register({ ...active("x", "X"), active: false }, { id: "p", name: "P", triggers: [] }));
  const exts = [
    active("b", "Beta", [{ id: "feed", name: "Feed" }]),
    active("a", "Alpha", [{ id: "mail", name: "Mail" }]),
    { ...active("c", "C", [{ id: "z", name: "Z" }]), permissions: [] },
  ];
  const off1 = reg.register(exts[0], { id: "feed", name: "Feed", description: "live", triggers: [] });
  reg.register(exts[1], { id: "extra", name: "Feed", triggers: [] });
  const list = reg.list(exts);
  assert.deepEqual(
    list.map((p) => [p.extensionId, p.id, p.source]),
    [
      ["a", "extra", "runtime"],
      ["b", "feed", "runtime"],
      ["a", "mail", "manifest"],
    ],
  );
  assert.equal(reg.list(exts), list, "cached until an input changes");
  await Promise.resolve();
  assert.equal(heard, 1, "two changes in one turn are announced once");
  assert.deepEqual(events, [PROVIDERS_CHANGED_EVENT]);
  off1();
  assert.notEqual(reg.list(exts), list);
  assert.equal(reg.list(exts).find((p) => p.id === "feed")?.source, "manifest");
});

test("checks go to the runtime provider owning the subscription", async () => {
  const reg = new TriggerProviderRegistry();
  const ext = active("ext.crm", "CRM");
  const request = (extensionId: string, providerId: string): CheckRequest => ({
    subscription: { id: "s1", extensionId, providerId } as TriggerSubscription,
    cursor: null,
    since: null,
    maxEvents: 25,
    deadlineMs: 30_000,
  });
  reg.register(ext, { id: "listed", name: "Listed only", triggers: [] });
  assert.equal(reg.canCheck(), false, "a provider without a check cannot drive the loop");
  const off = reg.register(ext, {
    id: "leads",
    name: "Leads",
    triggers: [],
    check: async (r) => ({ events: [], nextCursor: `after-${r.subscription.id}` }),
  });
  assert.equal(reg.canCheck(), true);
  assert.deepEqual(await reg.runCheck(request("ext.crm", "leads")), { events: [], nextCursor: "after-s1" });
  await assert.rejects(reg.runCheck(request("ext.crm", "listed")), { message: TRIGGER_RUNTIME_UNAVAILABLE });
  await assert.rejects(reg.runCheck(request("ext.other", "leads")), { message: TRIGGER_RUNTIME_UNAVAILABLE });
  off();
  assert.equal(reg.canCheck(), false);
});

test("the e-mail provider is offered only while an account is ready and may be watched", async () => {
  const reg = new TriggerProviderRegistry();
  reg.register(active("ext.crm", "CRM"), { id: "leads", name: "Leads", triggers: [] });
  type Account = Parameters<typeof emailAccount>[0];
  const account = (id: string, connection: Account["connection"], capabilities: Account["capabilities"]) =>
    emailAccount({ id, connection, capabilities });
  const offered = async (status: unknown) =>
    offeredTriggerProviders(
      new FakeTransport({
        email_service_status: () => {
          if (status instanceof Error) throw status;
          return status;
        },
      }),
      reg,
    );
  const cases: Array<[string, unknown, string[]]> = [
    ["not installed", emailStatus([account("a", "ready", ["watch"])], { installed: false }), ["Leads"]],
    ["no watch capability", emailStatus([account("a", "ready", ["read", "send"])]), ["Leads"]],
    ["connection not ready", emailStatus([account("a", "needs_attention", ["watch"])]), ["Leads"]],
    ["status fails", new Error("helper missing"), ["Leads"]],
    [
      "watchable",
      emailStatus([account("a", "checking", ["watch"]), account("b", "ready", ["watch"])]),
      ["Email", "Leads"],
    ],
  ];
  for (const [name, status, names] of cases) {
    const list = await offered(status);
    assert.deepEqual(
      list.map((p) => p.name),
      names,
      name,
    );
  }
  const email = (await offered(cases[4][1])).find((p) => p.name === "Email")!;
  assert.equal(email.extensionId, EMAIL_EXTENSION_ID);
  const accountField = (
    email.triggers[0].configSchema as { properties: Record<string, { oneOf: unknown[]; default: string }> }
  ).properties.accountId;
  assert.deepEqual(
    accountField.oneOf,
    [{ const: "b", title: "b@example.org" }],
    "only the watchable account is offered",
  );
  assert.equal(accountField.default, "b");
});

// A poller over a scripted intake: `subs` says whether a polling subscription exists, `outcome`
// what the next pass reports (or throws), and `gate` holds a pass open.
function pollerKit() {
  const env = new FakeEnv();
  const state = {
    subs: true,
    canCheck: true,
    passes: [] as number[],
    outcome: (): { checked: number; emitted: number; failed: Array<{ subscriptionId: string; message: string }> } => ({
      checked: 1,
      emitted: 0,
      failed: [],
    }),
    gate: null as Promise<void> | null,
  };
  const intake = {
    subscriptions: { hasPollingSubscriptions: async () => state.subs },
    poll: async () => {
      state.passes.push(env.now());
      if (state.gate) await state.gate;
      return state.outcome();
    },
  } as unknown as TriggerIntake;
  const published: unknown[] = [];
  const poller = new TriggerPoller(
    intake,
    { setTimeout: (fn, ms) => env.setTimeout(fn, ms), clearTimeout: (id) => env.clearTimeout(id) },
    { canCheck: () => state.canCheck, runCheck: async () => ({}), listProviders: () => [] },
    { publish: (_e, d) => published.push(d) },
  );
  return { env, state, poller, published };
}

test("the loop: first pass 2 s after it is needed, then every minute, never overlapping", async () => {
  const { env, state, poller, published } = pollerKit();
  await poller.refresh();
  assert.equal(poller.active, true);
  await env.advance(1999);
  assert.deepEqual(state.passes, []);
  await env.advance(1);
  assert.deepEqual(state.passes, [2000]);
  await poller.refresh();
  await env.advance(59_999);
  assert.equal(state.passes.length, 1, "a refresh while running does not restart the wait");
  await env.advance(1);
  assert.deepEqual(state.passes, [2000, 62_000]);

  let release = () => {};
  state.gate = new Promise<void>((r) => (release = r));
  state.outcome = () => ({ checked: 2, emitted: 3, failed: [] });
  const manual = poller.pass();
  const again = poller.pass();
  await env.flush();
  assert.equal(state.passes.length, 3);
  assert.equal(again, manual, "a pass asked for while one runs is that pass");
  release();
  await manual;
  state.gate = null;
  assert.deepEqual(published, [{ checked: 2, emitted: 3, failed: 0 }]);
  poller.stop();
  assert.equal(env.pendingTimers, 0);
});

test("the loop waits for a provider and a subscription, and stops when none is left", async () => {
  const { env, state, poller } = pollerKit();
  state.canCheck = false;
  await poller.refresh();
  assert.equal(poller.active, false, "no provider can run checks");
  state.canCheck = true;
  state.subs = false;
  await poller.refresh();
  assert.equal(poller.active, false, "no enabled polling subscription");
  assert.equal(env.pendingTimers, 0);

  state.subs = true;
  await poller.refresh();
  await env.advance(2000);
  assert.equal(state.passes.length, 1);
  state.subs = false;
  await env.advance(60_000);
  assert.equal(state.passes.length, 2);
  assert.equal(poller.active, false, "the last subscription went away");
  assert.equal(env.pendingTimers, 0);
  await env.advance(600_000);
  assert.equal(state.passes.length, 2);

  // A provider that goes away stops a waiting loop at once.
  state.subs = true;
  await poller.refresh();
  state.canCheck = false;
  await poller.refresh();
  assert.equal(poller.active, false);
  assert.equal(env.pendingTimers, 0);
});

test("failing passes back off, doubling up to 15 minutes; one success resets the wait", async () => {
  const { env, state, poller } = pollerKit();
  let mode: "fail" | "ok" | "throw" = "fail";
  state.outcome = () => {
    if (mode === "throw") throw new Error("database is locked");
    return mode === "fail"
      ? { checked: 1, emitted: 0, failed: [{ subscriptionId: "s", message: "down" }] }
      : { checked: 1, emitted: 0, failed: [] };
  };
  await poller.refresh();
  await env.advance(2000);
  const gaps = async (n: number) => {
    const out: number[] = [];
    for (let i = 0; i < n; i++) {
      const before = state.passes.length;
      const start = env.now();
      while (state.passes.length === before) await env.advance(1000);
      out.push(env.now() - start);
    }
    return out;
  };
  assert.deepEqual(
    (await gaps(5)).map((ms) => ms / 60_000),
    [2, 4, 8, 15, 15],
  );
  mode = "ok";
  await gaps(1);
  assert.deepEqual(
    (await gaps(2)).map((ms) => ms / 60_000),
    [1, 1],
  );
  mode = "throw";
  assert.deepEqual(
    (await gaps(2)).map((ms) => ms / 60_000),
    [1, 2],
    "a pass that throws counts as failed",
  );
  poller.stop();
});
