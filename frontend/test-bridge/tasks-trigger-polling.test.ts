// The task runtime's trigger polling loop on the real back-end: a provider registered at run time
// reports events, and each becomes a run of its task.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { AppDatabase, DbContext, type SqlSession } from "../src/db/session";
import { runLegacyMigrations } from "../src/db/legacy";
import { startTaskRuntime } from "../src/tasks/runtime";
import type { ScheduledJob } from "../src/tasks/records";
import { saveScheduledTask, type TaskInput } from "../src/tasks/save-task";
import {
  EMAIL_EXTENSION_ID,
  TriggerProviderRegistry,
  type CheckRequest,
  type ExtensionInfo,
  type TriggerProvider,
} from "../src/tasks/triggers";
import { typedTransport } from "../src/platform/transport";
import { rawOf } from "../test/support/fake";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";

let bridge: BridgeProcess;
let db: SqlSession;
before(async () => {
  bridge = await startBridge();
  db = await new AppDatabase(new DbContext(bridge.transport), (s) => runLegacyMigrations(s).then(() => {})).get();
  await bridge.transport.invoke("sync_set_database_ready", { ready: true });
  await bridge.transport.invoke("sync_set_background_work_enabled", { enabled: true });
});
after(async () => {
  await bridge?.stop();
});

// Timers the test fires by hand.
class HandTimers {
  private seq = 0;
  readonly pending = new Map<number, { fn: () => void; ms: number }>();
  setTimeout = (fn: () => void, ms: number) => {
    this.pending.set(++this.seq, { fn, ms });
    return this.seq;
  };
  clearTimeout = (id: unknown) => void this.pending.delete(id as number);
  get delays() {
    return [...this.pending.values()].map((t) => t.ms);
  }
  fire() {
    const [[id, t]] = [...this.pending.entries()];
    this.pending.delete(id);
    t.fn();
  }
}

async function until<T>(what: string, probe: () => Promise<T | null | undefined | false>): Promise<T> {
  for (let i = 0; i < 250; i++) {
    const v = await probe();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// A mail trigger's task as the editor saves it.
const mailTrigger = (accountId: string) => ({
  kind: "extension.trigger",
  subscriptionId: crypto.randomUUID(),
  extensionId: EMAIL_EXTENSION_ID,
  extensionName: "Email",
  providerId: "email",
  providerName: "Email",
  triggerId: "subject_contains",
  triggerName: "Subject contains",
  delivery: "polling",
  config: { accountId, folder: "INBOX", subjectContains: "invoice" },
});

const crm: ExtensionInfo = { id: "ext.crm", name: "CRM", active: true, permissions: ["triggers.provide"] };
const trigger = {
  id: "new_lead",
  name: "New lead",
  delivery: ["polling"],
  eventSchema: { type: "object", required: ["lead"], properties: { lead: { type: "string" } } },
} as TriggerProvider["triggers"][number];

test("a registered provider's events become runs; the loop stops when the task is paused", async () => {
  const registry = new TriggerProviderRegistry();
  const timers = new HandTimers();
  const rt = await startTaskRuntime({
    transport: bridge.transport,
    db,
    triggerProviders: registry,
    env: { dispatch: () => {}, setTimeout: timers.setTimeout, clearTimeout: timers.clearTimeout },
  });
  try {
    const subscriptionId = crypto.randomUUID();
    const { job } = await saveScheduledTask(
      db,
      {
        taskType: "reminder",
        label: "Leads",
        message: "A lead arrived",
        trigger: {
          kind: "extension.trigger",
          subscriptionId,
          extensionId: crm.id,
          extensionName: crm.name,
          providerId: "leads",
          providerName: "Leads",
          triggerId: trigger.id,
          triggerName: trigger.name,
          delivery: "polling",
          config: { pipeline: "sales" },
        },
        destinations: [{ kind: "in_app" }],
      },
      {},
      { notify: rt.wake },
    );
    assert.equal(rt.triggerPoller.active, false, "no provider can check yet");
    // An e-mail task: the back-end's watcher checks it, never this loop.
    const mailSub = crypto.randomUUID();
    const { job: mailJob } = await saveScheduledTask(db, {
      taskType: "reminder",
      label: "Mail",
      message: "Mail arrived",
      trigger: {
        kind: "extension.trigger",
        subscriptionId: mailSub,
        extensionId: EMAIL_EXTENSION_ID,
        extensionName: "Email",
        providerId: "email",
        providerName: "Email",
        triggerId: "new_email",
        triggerName: "New email",
        delivery: "polling",
        config: { accountId: "a1" },
      },
      destinations: [{ kind: "in_app" }],
    });
    assert.equal(timers.pending.size, 0);

    const requests: CheckRequest[] = [];
    const lead = (key: string) => ({
      providerId: "leads",
      triggerId: trigger.id,
      subscriptionId,
      dedupeKey: key,
      occurredAt: "2026-06-01T09:00:00Z",
      title: `Lead ${key}`,
      data: { lead: key },
    });
    registry.register(crm, {
      id: "leads",
      name: "Leads",
      triggers: [trigger],
      check: async (req) => {
        requests.push(req);
        return requests.length === 1
          ? { events: [lead("a"), lead("b")], nextCursor: "c1" }
          : { events: [lead("b")], nextCursor: null };
      },
    });
    await until("the loop to start", async () => rt.triggerPoller.active);
    assert.deepEqual(timers.delays, [2000]);

    timers.fire();
    const runs = await until("two completed runs", async () => {
      await rt.processor.idle();
      const rows = await db.select<{
        id: string;
        status: string;
        origin_kind: string;
        summary: string;
        result_json: string | null;
      }>(
        "SELECT id, status, origin_kind, summary, result_json FROM scheduled_job_dispatches WHERE job_id = $1 ORDER BY summary",
        [job.id],
      );
      return rows.length === 2 && rows.every((r) => r.status === "completed") && rows;
    });
    assert.deepEqual(
      runs.map((r) => [r.origin_kind, r.summary]),
      [
        ["extension.trigger", "Lead a"],
        ["extension.trigger", "Lead b"],
      ],
    );
    for (const r of runs) {
      const conversation = JSON.parse(r.result_json!).conversation_id as string;
      const messages = await db.select("SELECT id FROM messages WHERE conversation_id = $1", [conversation]);
      assert.equal(messages.length, 2, "each run made its reminder conversation");
    }
    assert.equal(requests[0].subscription.config.pipeline, "sales");
    assert.ok(
      requests.every((r) => r.subscription.id === subscriptionId),
      "the e-mail subscription is not checked here",
    );
    assert.equal((await rt.intake.subscriptions.get(mailSub))!.health, null);
    assert.deepEqual([requests[0].cursor, requests[0].maxEvents], [null, 25]);
    await until("the next pass to be planned", async () => timers.delays[0] === 60_000);

    // The next pass sends the stored cursor; the repeated event is not run again.
    timers.fire();
    await until("the second check", async () => requests.length === 2);
    assert.equal(requests[1].cursor, "c1");
    await until("the next pass to be planned", async () => timers.pending.size === 1);
    await rt.processor.idle();
    assert.equal((await db.select("SELECT id FROM scheduled_job_dispatches WHERE job_id = $1", [job.id])).length, 2);

    await rt.jobs.setScheduledJobEnabled({ id: job.id, enabled: false });
    await until("the loop to stop", async () => !rt.triggerPoller.active);
    await rt.jobs.deleteScheduledJob(mailJob.id);
    assert.equal(timers.pending.size, 0);
  } finally {
    rt.stop();
  }
});

test("saving, resuming and changing a task with an e-mail trigger wake the e-mail watcher once stored; other tasks do not", async () => {
  // What the runtime sends the back-end, in order: each command, and for a write its statement.
  const sent: string[] = [];
  const raw = rawOf(bridge.transport);
  const recording = typedTransport({
    ...raw,
    invoke: (cmd, args) => {
      const sql = (args as { sql?: unknown } | undefined)?.sql;
      sent.push(cmd === "sqlite_execute" && typeof sql === "string" ? `${cmd} ${sql.trim().split(/\s/)[0]}` : cmd);
      return raw.invoke(cmd, args);
    },
  });
  const pageDb = await new AppDatabase(new DbContext(recording), (s) => runLegacyMigrations(s).then(() => {})).get();
  const rt = await startTaskRuntime({
    transport: recording,
    db: pageDb,
    triggerProviders: new TriggerProviderRegistry(),
  });
  try {
    const reminder = { taskType: "reminder" as const, message: "Look", destinations: [{ kind: "in_app" as const }] };
    // The Tasks editor's save, as the view makes it.
    const editorSave = async (input: TaskInput, existing: ScheduledJob | null = null) =>
      (await saveScheduledTask(rt.db, input, { existingTask: existing }, { notify: (saved) => rt.wake(saved) })).job;
    const tool = async (input: Record<string, unknown>) => {
      const r = await rt.tools.call("configure_scheduled_task", input);
      assert.ok(!r.isError, r.content);
    };
    const mail = await editorSave({ ...reminder, label: "Invoices", trigger: mailTrigger("a1") });
    const daily = await editorSave({ ...reminder, label: "Daily", trigger: { kind: "cron", expression: "0 9 * * *" } });
    const cases: Array<[string, () => Promise<unknown>, boolean]> = [
      [
        "editor: a new mail task",
        () => editorSave({ ...reminder, label: "Receipts", trigger: mailTrigger("a1") }),
        true,
      ],
      [
        "editor: the mail task changed",
        () => editorSave({ ...reminder, label: "Bills", trigger: mail.trigger }, mail),
        true,
      ],
      ["editor: paused", () => rt.jobs.setScheduledJobEnabled({ id: mail.id, enabled: false }), false],
      ["editor: resumed", () => rt.jobs.setScheduledJobEnabled({ id: mail.id, enabled: true }), true],
      ["tool: paused", () => tool({ action: "pause", task_id: mail.id }), false],
      ["tool: resumed", () => tool({ action: "resume", task_id: mail.id }), true],
      ["tool: changed", () => tool({ action: "update", task_id: mail.id, new_label: "Bills ✓", message: "Pay" }), true],
      [
        "editor: a new scheduled task",
        () => editorSave({ ...reminder, label: "Tea", trigger: { kind: "manual" } }),
        false,
      ],
      [
        "editor: the scheduled task changed",
        () => editorSave({ ...reminder, label: "Daily!", trigger: daily.trigger }, daily),
        false,
      ],
      [
        "editor: the scheduled task resumed",
        () => rt.jobs.setScheduledJobEnabled({ id: daily.id, enabled: true }),
        false,
      ],
      ["tool: the scheduled task resumed", () => tool({ action: "resume", task_id: daily.id }), false],
      ["tool: the scheduled task changed", () => tool({ action: "update", task_id: daily.id, message: "Tea" }), false],
    ];
    for (const [what, operation, wakes] of cases) {
      const from = sent.length;
      await operation();
      const during = sent.slice(from);
      const woken = during.flatMap((c, i) => (c === "email_watcher_refresh" ? [i] : []));
      assert.equal(woken.length, wakes ? 1 : 0, `${what}: ${during.join(", ")}`);
      if (!wakes) continue;
      const lastWrite = Math.max(...during.map((c, i) => (c.startsWith("sqlite_execute") ? i : -1)));
      assert.ok(woken[0] > lastWrite, `${what}: woken before its last write (${during.join(", ")})`);
      assert.ok(during.includes("scheduled_jobs_refresh"), `${what}: the scheduler is woken too`);
    }
  } finally {
    rt.stop();
  }
});
