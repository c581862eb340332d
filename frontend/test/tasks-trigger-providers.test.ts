// Trigger providers: who may add them, merging, the once-per-turn announcement, and the poller.
import assert from "node:assert/strict";
import { test } from "node:test";
import { PROVIDERS_CHANGED_EVENT, TriggerPoller, TriggerProviderRegistry, type ExtensionInfo, type TriggerIntake } from "../src/tasks/triggers";
import { FakeEnv } from "./support/fake";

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
  const exts = [active("b", "Beta", [{ id: "feed", name: "Feed" }]), active("a", "Alpha", [{ id: "mail", name: "Mail" }]), { ...active("c", "C", [{ id: "z", name: "Z" }]), permissions: [] }];
  const off1 = reg.register(exts[0], { id: "feed", name: "Feed", description: "live", triggers: [] });
  reg.register(exts[1], { id: "extra", name: "Feed", triggers: [] });
  const list = reg.list(exts);
  assert.deepEqual(list.map((p) => [p.extensionId, p.id, p.source]), [
    ["a", "extra", "runtime"],
    ["b", "feed", "runtime"],
    ["a", "mail", "manifest"],
  ]);
  assert.equal(reg.list(exts), list, "cached until an input changes");
  await Promise.resolve();
  assert.equal(heard, 1, "two changes in one turn are announced once");
  assert.deepEqual(events, [PROVIDERS_CHANGED_EVENT]);
  off1();
  assert.notEqual(reg.list(exts), list);
  assert.equal(reg.list(exts).find((p) => p.id === "feed")?.source, "manifest");
});

test("the poller: first pass after 2 s, then every minute, never overlapping; nothing without subscriptions", async () => {
  const env = new FakeEnv();
  let has = true;
  let passes = 0;
  let release: () => void = () => {};
  const published: unknown[] = [];
  const intake = {
    hasEnabledSubscriptions: async () => has,
    poll: async () => {
      passes++;
      await new Promise<void>((r) => (release = r));
      return { checked: 1, emitted: 2, failed: [] };
    },
  } as unknown as TriggerIntake;
  const poller = new TriggerPoller(intake, { setTimeout: (fn, ms) => env.setTimeout(fn, ms), clearTimeout: (id) => env.clearTimeout(id) }, {
    runCheck: async () => ({}),
    listProviders: () => [],
    publish: (_e, d) => published.push(d),
  });
  poller.start();
  const tick = (ms: number) => env.advance(ms);
  await tick(1999);
  assert.equal(passes, 0);
  await tick(1);
  assert.equal(passes, 1);
  const overlapping = poller.pass();
  await Promise.resolve();
  assert.equal(passes, 1);
  release();
  await overlapping;
  assert.deepEqual(published, [{ checked: 1, emitted: 2, failed: 0 }]);
  await tick(60_000);
  assert.equal(passes, 2);
  release();
  has = false;
  await tick(60_000);
  assert.equal(passes, 2);
  poller.stop();
});
