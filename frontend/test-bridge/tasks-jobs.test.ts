// Scheduled task rows against the real application database.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { AppDatabase, DbContext, type SqlSession } from "../src/db/session";
import { runLegacyMigrations } from "../src/db/legacy";
import { ScheduledJobStore, CANCEL_PAUSED, CANCEL_UPDATED } from "../src/tasks/jobs";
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

function storeAt(clock: { t: Date }) {
  return new ScheduledJobStore(db, { now: () => clock.t });
}

async function queuePending(jobId: string, scheduledFor: string): Promise<string> {
  const id = crypto.randomUUID();
  await db.execute(
    "INSERT INTO scheduled_job_dispatches (id, job_id, label, job_kind, scheduled_for) VALUES ($1, $2, 'x', 'prompt', $3)",
    [id, jobId, scheduledFor],
  );
  return id;
}
async function dispatchOf(id: string) {
  return (
    await db.select<{ status: string; error: string | null }>(
      "SELECT status, error FROM scheduled_job_dispatches WHERE id = $1",
      [id],
    )
  )[0];
}

test("saving refuses bad input with its message and stores nothing", async () => {
  const store = storeAt({ t: new Date("2026-06-01T10:00:00Z") });
  const cases: Array<[Record<string, unknown>, string]> = [
    [{ label: "  ", trigger: { kind: "manual" } }, "Scheduled jobs need a label."],
    [{ label: "a", trigger: { kind: "once", runAt: "soon" } }, "One-time schedules need a valid timestamp."],
    [
      { label: "a", trigger: { kind: "once", runAt: "2026-05-01T10:00:00Z" } },
      "The scheduled run time must be in the future.",
    ],
    [{ label: "a", trigger: { kind: "folder.changed", include: ["*.md"] } }, "Folder change tasks need a folder."],
    [
      { label: "a", trigger: { kind: "folder.changed", folderPath: "/tmp", include: [" "] } },
      "Folder change tasks need at least one file pattern.",
    ],
    [
      { label: "a", trigger: { kind: "extension.trigger", extensionId: "e", providerId: "p" } },
      "Connected app triggers need a provider and event.",
    ],
    [{ label: "a", trigger: { kind: "cron", expression: "61 * * * *" } }, "Cron values must stay between 0 and 59."],
  ];
  const before = (await db.select<{ n: number }>("SELECT count(*) AS n FROM scheduled_jobs"))[0].n;
  for (const [input, msg] of cases) {
    await assert.rejects(store.saveScheduledJob({ jobKind: "prompt", ...input } as never), { message: msg }, msg);
  }
  // A past once task may be saved paused.
  const paused = await store.saveScheduledJob({
    label: "old",
    jobKind: "prompt",
    trigger: { kind: "once", runAt: "2026-05-01T10:00:00Z" },
    enabled: false,
  });
  assert.equal(paused.nextRunAt, null);
  assert.equal((await db.select<{ n: number }>("SELECT count(*) AS n FROM scheduled_jobs"))[0].n, before + 1);
  await store.deleteScheduledJob(paused.id);
});

test("a cron task: next run on save, moved on from the completion of a scheduled run only", async () => {
  process.env.TZ = "UTC";
  const clock = { t: new Date("2026-06-01T10:07:30Z") };
  const store = storeAt(clock);
  const job = await store.saveScheduledJob({
    label: " Digest ",
    jobKind: "prompt",
    trigger: { kind: "cron", expression: "*/15 * * * *", timezone: "Europe/Berlin" },
    payload: { taskType: "prompt", prompt: "  summarise  ", allowWebAccess: false },
  });
  assert.equal(job.label, "Digest");
  assert.equal(job.nextRunAt, "2026-06-01T10:15:00.000Z");
  assert.deepEqual(job.trigger, { kind: "cron", expression: "*/15 * * * *", timezone: "Europe/Berlin" });
  assert.equal(job.payload.prompt, "summarise");
  assert.equal(job.payload.allowWebAccess, false);
  assert.equal(job.payload.allowShellAccess, false);

  // The application slept for three days: one run, and the next one is computed from its end.
  clock.t = new Date("2026-06-04T08:00:10Z");
  const manual = await store.recordScheduledJobRunResult({ id: job.id, originKind: "manual", error: "boom" });
  assert.equal(manual.nextRunAt, "2026-06-01T10:15:00.000Z");
  assert.equal(manual.lastError, "boom");
  const ran = await store.recordScheduledJobRunResult({ id: job.id, originKind: "scheduled", state: { seen: 3 } });
  assert.equal(ran.nextRunAt, "2026-06-04T08:15:00.000Z");
  assert.equal(ran.lastRunAt, "2026-06-04T08:00:10.000Z");
  assert.equal(ran.lastError, null);
  assert.deepEqual(ran.state, { seen: 3 });
  assert.equal(ran.enabled, true);
  await assert.rejects(store.recordScheduledJobRunResult({ id: "missing", originKind: "manual" }), {
    message: "Scheduled job not found.",
  });
});

test("a once task is disabled after its scheduled run, not after a manual one", async () => {
  const clock = { t: new Date("2026-06-01T10:00:00Z") };
  const store = storeAt(clock);
  const job = await store.saveScheduledJob({
    label: "once",
    jobKind: "prompt",
    trigger: { kind: "once", runAt: "2026-06-02T09:00:00Z" },
  });
  assert.equal(job.nextRunAt, "2026-06-02T09:00:00.000Z");
  const afterManual = await store.recordScheduledJobRunResult({ id: job.id, originKind: "manual" });
  assert.equal(afterManual.enabled, true);
  assert.equal(afterManual.nextRunAt, "2026-06-02T09:00:00.000Z");
  clock.t = new Date("2026-06-02T09:01:00Z");
  const afterScheduled = await store.recordScheduledJobRunResult({ id: job.id, originKind: "scheduled" });
  assert.equal(afterScheduled.enabled, false);
  assert.equal(afterScheduled.nextRunAt, null);
  await assert.rejects(store.setScheduledJobEnabled({ id: job.id, enabled: true }), {
    message: "This task's scheduled time has already passed.",
  });
});

test("pausing cancels the queued run and keeps next_run_at; saving again cancels with its own reason", async () => {
  const clock = { t: new Date("2026-06-01T10:00:00Z") };
  const store = storeAt(clock);
  const job = await store.saveScheduledJob({
    label: "p",
    jobKind: "prompt",
    trigger: { kind: "cron", expression: "0 12 * * *" },
  });
  const queued = await queuePending(job.id, job.nextRunAt!);
  const paused = await store.setScheduledJobEnabled({ id: job.id, enabled: false });
  assert.equal(paused.enabled, false);
  assert.equal(paused.nextRunAt, job.nextRunAt);
  assert.deepEqual(await dispatchOf(queued), { status: "cancelled", error: CANCEL_PAUSED });

  clock.t = new Date("2026-06-01T13:00:00Z");
  const resumed = await store.setScheduledJobEnabled({ id: job.id, enabled: true });
  assert.equal(resumed.nextRunAt, "2026-06-02T12:00:00.000Z");
  const queued2 = await queuePending(job.id, resumed.nextRunAt!);
  await store.saveScheduledJob({ id: job.id, label: "p2", jobKind: "prompt", trigger: { kind: "manual" } });
  assert.deepEqual(await dispatchOf(queued2), { status: "cancelled", error: CANCEL_UPDATED });
  const manual = await store.getScheduledJob(job.id);
  assert.equal(manual?.trigger.kind, "manual");
  assert.equal(manual?.nextRunAt, null);
  await assert.rejects(store.setScheduledJobEnabled({ id: "nope", enabled: true }), {
    message: "Scheduled job not found.",
  });
});

test("extension triggers keep one subscription per task; a new id replaces the old one and its keys", async () => {
  const store = storeAt({ t: new Date("2026-06-01T10:00:00Z") });
  const trigger = (subscriptionId: string) => ({
    kind: "extension.trigger",
    subscriptionId,
    extensionId: "ext.mail",
    extensionName: "Mail",
    providerId: "email",
    providerName: "Email",
    triggerId: "new_email",
    triggerName: "New email",
    delivery: "polling",
    config: { accountId: "a1" },
  });
  const job = await store.saveScheduledJob({ label: "mail", jobKind: "prompt", trigger: trigger("sub-1") });
  await db.execute(
    "INSERT INTO extension_trigger_dedupe (subscription_id, dedupe_key, expires_at) VALUES ('sub-1', 'k', '2099-01-01T00:00:00Z')",
  );
  await store.saveScheduledJob({ id: job.id, label: "mail", jobKind: "prompt", trigger: trigger("sub-2") });
  const subs = await db.select(
    "SELECT id, enabled, config_json FROM extension_trigger_subscriptions WHERE task_id = $1",
    [job.id],
  );
  assert.deepEqual(subs, [{ id: "sub-2", enabled: 1, config_json: '{"accountId":"a1"}' }]);
  assert.equal((await db.select("SELECT * FROM extension_trigger_dedupe WHERE subscription_id = 'sub-1'")).length, 0);
  await store.setScheduledJobEnabled({ id: job.id, enabled: false });
  assert.equal(
    (await db.select<{ enabled: number }>("SELECT enabled FROM extension_trigger_subscriptions WHERE id = 'sub-2'"))[0]
      .enabled,
    0,
  );
  await store.saveScheduledJob({ id: job.id, label: "mail", jobKind: "prompt", trigger: { kind: "manual" } });
  assert.equal(
    (await db.select("SELECT * FROM extension_trigger_subscriptions WHERE task_id = $1", [job.id])).length,
    0,
  );
});

test("listing order and filters; due jobs", async () => {
  await db.execute("DELETE FROM scheduled_jobs");
  const clock = { t: new Date("2026-06-01T10:00:00Z") };
  const store = storeAt(clock);
  const late = await store.saveScheduledJob({
    label: "late",
    jobKind: "prompt",
    resourceKind: "task",
    trigger: { kind: "once", runAt: "2026-06-03T00:00:00Z" },
  });
  const early = await store.saveScheduledJob({
    label: "early",
    jobKind: "prompt",
    resourceKind: "task",
    trigger: { kind: "once", runAt: "2026-06-02T00:00:00Z" },
  });
  const off = await store.saveScheduledJob({
    label: "off",
    jobKind: "playbook",
    trigger: { kind: "manual" },
    enabled: false,
  });
  assert.deepEqual(
    (await store.listScheduledJobs()).map((j) => j.label),
    ["early", "late", "off"],
  );
  assert.deepEqual(
    (await store.listScheduledJobs({ resourceKind: null })).map((j) => j.id),
    [off.id],
  );
  assert.deepEqual(
    (await store.listScheduledJobs({ jobKind: "prompt", resourceKind: "task" })).map((j) => j.id),
    [early.id, late.id],
  );
  assert.deepEqual(
    (await store.listDueScheduledJobs(new Date("2026-06-02T12:00:00Z"))).map((j) => j.id),
    [early.id],
  );
});
