// Connected-app trigger intake against the real application database.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { AppDatabase, DbContext, type SqlSession } from "../src/db/session";
import { runLegacyMigrations } from "../src/db/legacy";
import { ScheduledJobStore } from "../src/tasks/jobs";
import { emailTriggerProvider, TriggerIntake, type TriggerProvider } from "../src/tasks/triggers";
import { validateAgainstSchema } from "../src/tasks/trigger-events";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";

let bridge: BridgeProcess;
let db: SqlSession;
before(async () => {
  bridge = await startBridge();
  db = await new AppDatabase(new DbContext(bridge.transport), (s) => runLegacyMigrations(s).then(() => {})).get();
});
after(async () => {
  await bridge?.stop();
});

const provider: TriggerProvider = {
  id: "inbox",
  name: "Inbox",
  extensionId: "ext.crm",
  extensionName: "CRM",
  source: "manifest",
  triggers: [
    {
      id: "new_lead",
      name: "New lead",
      delivery: ["polling"],
      eventSchema: { type: "object", required: ["lead"], properties: { lead: { type: "string" } } },
    },
  ],
};

async function taskWithSubscription(clock: { t: Date }, policy: Record<string, unknown> = {}) {
  const subscriptionId = crypto.randomUUID();
  const store = new ScheduledJobStore(db, { now: () => clock.t });
  const job = await store.saveScheduledJob({
    label: "Leads",
    jobKind: "prompt",
    policy,
    trigger: {
      kind: "extension.trigger",
      subscriptionId,
      extensionId: "ext.crm",
      extensionName: "CRM",
      providerId: "inbox",
      providerName: "Inbox",
      triggerId: "new_lead",
      triggerName: "New lead",
      delivery: "polling",
      config: {},
    },
    payload: { taskType: "prompt", prompt: "Triage the lead" },
  });
  return { job, subscriptionId };
}

function event(subscriptionId: string, key: string, data: Record<string, unknown> = { lead: key }) {
  return {
    providerId: "inbox",
    triggerId: "new_lead",
    subscriptionId,
    dedupeKey: key,
    occurredAt: "2026-06-01T09:59:00Z",
    title: `Lead ${key}`,
    data,
  };
}

async function dispatches(jobId: string) {
  return db.select<{
    id: string;
    origin_kind: string;
    trigger_kind: string;
    summary: string;
    trigger_event_json: string;
  }>("SELECT * FROM scheduled_job_dispatches WHERE job_id = $1 ORDER BY created_at", [jobId]);
}

test("an event queues one dispatch; the same key within 7 days is de-duplicated, after that it runs again", async () => {
  const clock = { t: new Date("2026-06-01T10:00:00Z") };
  const announced: string[] = [];
  const intake = new TriggerIntake(db, { now: () => clock.t, announceDispatch: (id) => void announced.push(id) });
  const { job, subscriptionId } = await taskWithSubscription(clock);
  const first = await intake.emit({
    extensionId: "ext.crm",
    event: event(subscriptionId, "k1"),
    triggerProviders: [provider],
  });
  assert.equal(first.accepted, true);
  assert.ok("runId" in first);
  assert.deepEqual(announced, [first.runId]);
  const rows = await dispatches(job.id);
  assert.equal(rows.length, 1);
  assert.equal(rows[0].origin_kind, "extension.trigger");
  assert.equal(rows[0].summary, "Lead k1");
  const te = JSON.parse(rows[0].trigger_event_json);
  assert.equal(te.providerName, "Inbox");
  assert.equal(te.externalEvent.dedupeKey, "k1");

  clock.t = new Date("2026-06-07T10:00:00Z");
  assert.deepEqual(
    await intake.emit({ extensionId: "ext.crm", event: event(subscriptionId, "k1"), triggerProviders: [provider] }),
    {
      accepted: true,
      deduped: true,
    },
  );
  clock.t = new Date("2026-06-08T10:00:01Z");
  const again = await intake.emit({
    extensionId: "ext.crm",
    event: event(subscriptionId, "k1"),
    triggerProviders: [provider],
  });
  assert.ok("runId" in again);
  assert.equal((await dispatches(job.id)).length, 2);
});

test("refusals: shape, size, schema, unknown subscription or source, paused task", async () => {
  const clock = { t: new Date("2026-06-01T10:00:00Z") };
  const intake = new TriggerIntake(db, { now: () => clock.t });
  const { job, subscriptionId } = await taskWithSubscription(clock);
  const emit = (e: unknown, providers = [provider], extensionId = "ext.crm") =>
    intake.emit({ extensionId, event: e, triggerProviders: providers });
  const { title: _t, ...noTitle } = event(subscriptionId, "a");
  assert.deepEqual(await emit(noTitle), {
    accepted: false,
    code: "schema_invalid",
    message: "The trigger event is missing required fields.",
  });
  assert.deepEqual(await emit(event(subscriptionId, "b", { lead: "x".repeat(70_000) })), {
    accepted: false,
    code: "schema_invalid",
    message: "The trigger event is too large.",
  });
  const bad = await emit(event(subscriptionId, "c", { lead: 5 }));
  assert.equal(bad.accepted, false);
  assert.equal(!bad.accepted && bad.code, "schema_invalid");
  const health = JSON.parse(
    (
      await db.select<{ h: string }>("SELECT health_json AS h FROM extension_trigger_subscriptions WHERE id = $1", [
        subscriptionId,
      ])
    )[0].h,
  );
  assert.equal(health.status, "failing");
  assert.equal(health.message, "This trigger sent data Veldra could not use.");
  assert.deepEqual(await emit(event(subscriptionId, "d"), [provider], "ext.other"), {
    accepted: false,
    code: "subscription_disabled",
    message: "This trigger is not connected to an enabled task.",
  });
  assert.deepEqual(await emit(event(subscriptionId, "e"), []), {
    accepted: false,
    code: "permission_missing",
    message: "This trigger source needs review.",
  });
  await new ScheduledJobStore(db, { now: () => clock.t }).setScheduledJobEnabled({ id: job.id, enabled: false });
  assert.deepEqual(await emit(event(subscriptionId, "f")), {
    accepted: false,
    code: "subscription_disabled",
    message: "This trigger is paused.",
  });
  assert.equal((await dispatches(job.id)).length, 0);
});

test("the 21st event in an hour is rate limited; a task policy can lower the limit", async () => {
  const clock = { t: new Date("2026-06-01T10:00:00Z") };
  const intake = new TriggerIntake(db, { now: () => clock.t });
  const { job, subscriptionId } = await taskWithSubscription(clock);
  for (let i = 0; i < 20; i++) {
    clock.t = new Date(Date.parse("2026-06-01T10:00:00Z") + i * 60_000);
    const r = await intake.emit({
      extensionId: "ext.crm",
      event: event(subscriptionId, `r${i}`),
      triggerProviders: [provider],
    });
    assert.equal(r.accepted, true, `event ${i}`);
  }
  const refused = await intake.emit({
    extensionId: "ext.crm",
    event: event(subscriptionId, "r20"),
    triggerProviders: [provider],
  });
  assert.deepEqual(refused, {
    accepted: false,
    code: "rate_limited",
    message: "This trigger is running too often. Veldra will try again later.",
  });
  // An hour after the first ones the window has room again.
  clock.t = new Date("2026-06-01T11:00:30Z");
  assert.equal(
    (await intake.emit({ extensionId: "ext.crm", event: event(subscriptionId, "r20"), triggerProviders: [provider] }))
      .accepted,
    true,
  );

  const limited = await taskWithSubscription(clock, { maxRunsPerHour: 1 });
  await intake.emit({
    extensionId: "ext.crm",
    event: event(limited.subscriptionId, "x1"),
    triggerProviders: [provider],
  });
  const second = await intake.emit({
    extensionId: "ext.crm",
    event: event(limited.subscriptionId, "x2"),
    triggerProviders: [provider],
  });
  assert.equal(!second.accepted && second.code, "rate_limited");
  assert.equal((await dispatches(job.id)).length, 21);
});

test("an event whose run could not be queued is taken again when the provider reports it again", async () => {
  const clock = { t: new Date("2026-06-01T10:00:00Z") };
  const ids = [crypto.randomUUID()];
  const intake = new TriggerIntake(db, { now: () => clock.t, newId: () => ids[ids.length - 1] });
  const { job, subscriptionId } = await taskWithSubscription(clock);
  const emit = (key: string) =>
    intake.emit({ extensionId: "ext.crm", event: event(subscriptionId, key), triggerProviders: [provider] });
  assert.ok("runId" in (await emit("q1")));
  // The next run takes the id of the first: the dispatch row cannot be written.
  clock.t = new Date("2026-06-01T10:01:00Z");
  await assert.rejects(emit("q2"));
  assert.equal((await dispatches(job.id)).length, 1);
  ids.push(crypto.randomUUID());
  const again = await emit("q2");
  assert.ok("runId" in again, JSON.stringify(again));
  assert.equal(again.runId, ids[1]);
  assert.deepEqual(
    (await dispatches(job.id)).map((d) => d.summary),
    ["Lead q1", "Lead q2"],
  );
});

test("a polling pass: 30 events queue 25, a malformed one marks failing, retry-after and cursor rules", async () => {
  await db.execute("UPDATE extension_trigger_subscriptions SET enabled = 0");
  const clock = { t: new Date("2026-06-01T10:00:00Z") };
  const intake = new TriggerIntake(db, { now: () => clock.t });
  const { job, subscriptionId } = await taskWithSubscription(clock, { maxRunsPerHour: 100 });
  const requests: unknown[] = [];
  const events = Array.from({ length: 30 }, (_, i) => event(subscriptionId, `p${i}`));
  const pass1 = await intake.poll({
    listProviders: () => [provider],
    runCheck: async (req) => {
      requests.push(req);
      return { events: [...events, { title: "broken" }], nextCursor: "c1" };
    },
  });
  assert.equal(pass1.checked, 1);
  assert.deepEqual(pass1.failed, [{ subscriptionId, message: "This trigger sent data Veldra could not use." }]);
  assert.equal(pass1.emitted, 25);
  assert.equal(pass1.failed.length, 1);
  assert.equal((await dispatches(job.id)).length, 25);
  const sub1 = (await intake.subscriptions.get(subscriptionId))!;
  assert.equal(sub1.health?.status, "failing");
  assert.equal(sub1.cursor, null, "a failing pass keeps the cursor");
  assert.deepEqual((requests[0] as { maxEvents: number; deadlineMs: number }).maxEvents, 25);

  clock.t = new Date("2026-06-01T10:01:00Z");
  await intake.poll({
    listProviders: () => [provider],
    runCheck: async () => ({ events: [], nextCursor: "c2", health: { status: "ready" } }),
  });
  const sub2 = (await intake.subscriptions.get(subscriptionId))!;
  assert.equal(sub2.cursor, "c2");
  assert.equal(sub2.health?.status, "ready");
  assert.equal(sub2.lastCheckedAt, "2026-06-01T10:01:00.000Z");
  // Without the key the cursor stays; a blank one does not count as returned.
  await intake.poll({ listProviders: () => [provider], runCheck: async () => ({ events: [], nextCursor: "  " }) });
  assert.equal((await intake.subscriptions.get(subscriptionId))!.cursor, "c2");

  await intake.subscriptions.setProviderHealth("ext.crm", {
    providerId: "inbox",
    subscriptionId,
    health: { status: "rate_limited", retryAfter: "2026-06-01T11:00:00Z" },
  });
  await assert.rejects(
    intake.subscriptions.setProviderHealth("ext.crm", {
      providerId: "inbox",
      subscriptionId,
      health: { status: "odd" as never },
    }),
    {
      message: "Trigger health updates need a supported status.",
    },
  );
  let called = 0;
  const skipped = await intake.poll({ listProviders: () => [provider], runCheck: async () => void called++ });
  assert.equal(skipped.checked, 0);
  assert.equal(called, 0);
  clock.t = new Date("2026-06-01T11:00:01Z");
  const thrown = await intake.poll({
    listProviders: () => [provider],
    runCheck: async () => {
      throw new Error("runtime gone");
    },
  });
  assert.deepEqual(thrown.failed, [{ subscriptionId, message: "runtime gone" }]);
  assert.equal(
    (await intake.subscriptions.get(subscriptionId))!.health?.message,
    "This trigger could not be checked. Veldra will try again later.",
  );
});

test("pausing an extension disables its subscriptions and tasks", async () => {
  const clock = { t: new Date("2026-06-01T10:00:00Z") };
  const intake = new TriggerIntake(db, { now: () => clock.t });
  const { job, subscriptionId } = await taskWithSubscription(clock);
  await intake.subscriptions.pauseExtension("ext.crm", { status: "paused" });
  assert.equal((await intake.subscriptions.get(subscriptionId))!.enabled, false);
  const row = (
    await db.select<{ enabled: number; last_error: string }>(
      "SELECT enabled, last_error FROM scheduled_jobs WHERE id = $1",
      [job.id],
    )
  )[0];
  assert.deepEqual(row, { enabled: 0, last_error: "This task is paused because its trigger is unavailable." });
});

test("the e-mail provider's configuration schema", () => {
  assert.equal(emailTriggerProvider("com.example", []), null);
  const email = emailTriggerProvider("com.example", [{ id: "a1", address: "me@example.com" }])!;
  assert.equal(email.extensionId, "com.example.email");
  const from = email.triggers.find((t) => t.id === "new_email_from")!;
  assert.equal(validateAgainstSchema(from.configSchema, { accountId: "a1", sender: "example.org" }), null);
  assert.notEqual(validateAgainstSchema(from.configSchema, { accountId: "a1" }), null);
  assert.notEqual(validateAgainstSchema(from.configSchema, { accountId: "zz", sender: "x" }), null);
  assert.equal(
    validateAgainstSchema(email.triggers[0].eventSchema, {
      accountId: "a1",
      folder: "INBOX",
      messageKey: "m",
      sender: "s",
      subject: "hi",
      untrusted: true,
    }),
    null,
  );
});
