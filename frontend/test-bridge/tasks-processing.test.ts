// Scheduled-run processing on the real back-end: the scheduler queues, processors claim and run.
import type { EventName } from "../src/contract";
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { AppDatabase, DbContext, type SqlSession } from "../src/db/session";
import { runLegacyMigrations } from "../src/db/legacy";
import { DeliveryStore, deliverToTaskDestinations } from "../src/tasks/delivery";
import { ScheduledJobStore } from "../src/tasks/jobs";
import { ScheduledRunProcessor, sqlRunConversations } from "../src/tasks/processor";
import { UNATTENDED_REFUSAL } from "../src/tasks/run-permissions";
import { type TaskRunPorts, type TaskTurnInput } from "../src/tasks/run-ports";
import { saveScheduledTask } from "../src/tasks/save-task";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

let bridge: BridgeProcess;
let db: SqlSession;
before(async () => {
  bridge = await startBridge();
  db = await new AppDatabase(new DbContext(bridge.transport), (s) => runLegacyMigrations(s).then(() => {})).get();
  // Open the gates the back-end's background writers wait on, as the shell does after start-up.
  await bridge.transport.invoke("sync_set_database_ready", { ready: true });
  await bridge.transport.invoke("sync_set_background_work_enabled", { enabled: true });
});
after(async () => {
  await bridge?.stop();
});

function processor(extra: TaskRunPorts = {}) {
  const delivery = new DeliveryStore(db);
  return new ScheduledRunProcessor({
    store: { db },
    conversations: sqlRunConversations(db),
    models: { providerIds: () => ["p1"], ...extra.models },
    outcomes: { deliver: deliverToTaskDestinations(delivery, {}), ...extra.outcomes },
    features: extra.features,
  });
}

async function reminderTask(label: string, opts: { destinations?: boolean; policy?: Record<string, unknown> } = {}) {
  const store = new ScheduledJobStore(db);
  const job = await store.saveScheduledJob({
    label,
    jobKind: "prompt",
    policy: opts.policy,
    trigger: { kind: "cron", expression: "0 0 1 1 *" },
    payload: { taskType: "reminder", reminderMode: "plain", message: `Remember ${label}`, details: "Bring the notes." },
  });
  if (opts.destinations !== false) await new DeliveryStore(db).replace(job.id, [{ kind: "in_app" }]);
  return job;
}

// Waits for the first event of that name (no timers on the processing path; this is the test's own).
function nextEvent(name: EventName, ms = 10_000): Promise<unknown> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${name} within ${ms} ms`)), ms);
    void bridge.transport.listen(name, (e) => {
      clearTimeout(timer);
      resolve(e.payload);
    });
  });
}

async function dispatchRows(jobId: string) {
  return db.select<{
    id: string;
    status: string;
    attempt_count: number;
    error: string | null;
    result_json: string | null;
  }>(
    "SELECT id, status, attempt_count, error, result_json FROM scheduled_job_dispatches WHERE job_id = $1 ORDER BY scheduled_for",
    [jobId],
  );
}

test("a due task queued by the scheduler runs once with two processors; a plain reminder is a two-message conversation", async () => {
  const job = await reminderTask("Standup");
  const a = processor();
  const b = processor();
  const unA = await a.start(bridge.transport);
  const unB = await b.start(bridge.transport);
  const ready = nextEvent("scheduled-jobs:dispatch-ready");
  await db.execute("UPDATE scheduled_jobs SET next_run_at = $2 WHERE id = $1", [
    job.id,
    new Date(Date.now() - 1000).toISOString(),
  ]);
  await bridge.transport.invoke("scheduled_jobs_refresh");
  await ready;
  // Both processors hear the event; a second event in quick succession changes nothing.
  await Promise.all([a.process(), b.process(), a.process()]);
  await Promise.all([a.idle(), b.idle()]);
  unA();
  unB();
  const rows = await dispatchRows(job.id);
  assert.equal(rows.length, 1);
  assert.equal(rows[0].status, "completed", rows[0].error ?? "");
  assert.equal(rows[0].attempt_count, 1);
  const artifact = JSON.parse(rows[0].result_json!);
  assert.equal(artifact.provider_id, "system");
  assert.equal(artifact.notification_body, "Remember Standup");
  const messages = await db.select<{ role: string; content: string; metadata: string | null }>(
    "SELECT role, content, metadata FROM messages WHERE conversation_id = $1 ORDER BY sequence",
    [artifact.conversation_id],
  );
  assert.deepEqual(messages, [
    { role: "user", content: "Scheduled reminder\n\nRemember Standup", metadata: null },
    {
      role: "assistant",
      content: "## Reminder\nRemember Standup\n\nBring the notes.",
      metadata: '{"source":"scheduled_job","taskType":"reminder"}',
    },
  ]);
  const attempts = await new DeliveryStore(db).attempts(rows[0].id);
  assert.deepEqual(
    attempts.map((x) => [x.destination_kind, x.status]),
    [["in_app", "delivered"]],
  );
  // The scheduled run moved the task on to its next time.
  const after = await new ScheduledJobStore(db).getScheduledJob(job.id);
  assert.ok(after!.nextRunAt! > new Date().toISOString());
  assert.equal(after!.lastError, null);
});

test("a run claimed 16 minutes ago by an ended session runs again with attempt_count 2", async () => {
  const job = await reminderTask("Stale");
  const p = processor();
  const d = await p.dispatches.create({
    jobId: job.id,
    label: job.label,
    jobKind: "prompt",
    payload: job.payload,
    triggerEvent: { kind: "manual" },
    originKind: "manual",
  });
  await db.execute(
    "UPDATE scheduled_job_dispatches SET status = 'running', attempt_count = 1, claimed_at = $2 WHERE id = $1",
    [d.id, new Date(Date.now() - 16 * 60_000).toISOString()],
  );
  await p.process({ recoverStale: false });
  await p.idle();
  assert.equal((await dispatchRows(job.id))[0].status, "running", "without recovery the claim stands");
  await p.process({ recoverStale: true });
  await p.idle();
  const [row] = await dispatchRows(job.id);
  assert.equal(row.status, "completed");
  assert.equal(row.attempt_count, 2);
});

test("two queued runs of one task run one after the other", async () => {
  const job = await reminderTask("Serial");
  const order: string[] = [];
  let running = 0;
  let maxRunning = 0;
  const p = processor({
    outcomes: {
      deliver: async ({ dispatch }) => {
        running++;
        maxRunning = Math.max(maxRunning, running);
        order.push(`start ${dispatch.id}`);
        await new Promise((r) => setImmediate(r));
        order.push(`end ${dispatch.id}`);
        running--;
        return [{ status: "delivered" }];
      },
    },
  });
  const d1 = await p.dispatches.create({
    jobId: job.id,
    label: job.label,
    jobKind: "prompt",
    payload: job.payload,
    scheduledFor: new Date(Date.now() - 2000).toISOString(),
  });
  const d2 = await p.dispatches.create({
    jobId: job.id,
    label: job.label,
    jobKind: "prompt",
    payload: job.payload,
    scheduledFor: new Date(Date.now() - 1000).toISOString(),
  });
  await p.process();
  await p.idle();
  assert.equal(maxRunning, 1);
  assert.deepEqual(order, [`start ${d1.id}`, `end ${d1.id}`, `start ${d2.id}`, `end ${d2.id}`]);
  assert.deepEqual(
    (await dispatchRows(job.id)).map((r) => r.status),
    ["completed", "completed"],
  );
});

test("failures: no destinations, a missing provider, an invalid payload", async () => {
  const p = processor();
  const lonely = await reminderTask("Lonely", { destinations: false });
  const d = await p.dispatches.create({
    jobId: lonely.id,
    label: lonely.label,
    jobKind: "prompt",
    payload: lonely.payload,
  });
  await p.process();
  await p.idle();
  const [row] = await dispatchRows(lonely.id);
  assert.deepEqual([row.status, row.error], ["failed", "This scheduled job has no destinations configured."]);
  // The conversation was made before delivery failed, and the task records the error.
  assert.ok(JSON.parse(row.result_json!).conversation_id);
  assert.equal(
    (await new ScheduledJobStore(db).getScheduledJob(lonely.id))!.lastError,
    "This scheduled job has no destinations configured.",
  );
  assert.equal(d.id, row.id);

  const store = new ScheduledJobStore(db);
  const prompt = await store.saveScheduledJob({
    label: "Ask",
    jobKind: "prompt",
    trigger: { kind: "manual" },
    payload: { taskType: "prompt", prompt: "hi", providerId: "gone", model: "m" },
  });
  await p.dispatches.create({
    jobId: prompt.id,
    label: prompt.label,
    jobKind: "prompt",
    payload: prompt.payload,
    originKind: "manual",
  });
  const broken = await store.saveScheduledJob({ label: "Broken", jobKind: "prompt", trigger: { kind: "manual" } });
  await p.dispatches.create({
    jobId: broken.id,
    label: broken.label,
    jobKind: "prompt",
    payload: { taskType: "nonsense" },
    originKind: "manual",
  });
  await p.process();
  await p.idle();
  assert.equal(
    (await dispatchRows(prompt.id))[0].error,
    "The scheduled run failed because its provider is no longer available.",
  );
  assert.equal((await dispatchRows(broken.id))[0].error, "The scheduled task payload is invalid.");
});

test("unattended runs refuse calls that would ask; a manual run of the same task is allowed", async () => {
  const store = new ScheduledJobStore(db);
  const job = await store.saveScheduledJob({
    label: "Inbox triage",
    jobKind: "prompt",
    trigger: { kind: "manual" },
    payload: { taskType: "prompt", prompt: "Sort the mail", providerId: "p1", model: "m", allowShellAccess: true },
  });
  await new DeliveryStore(db).replace(job.id, [{ kind: "in_app" }]);
  const answers: Array<[string, unknown]> = [];
  const prompts: string[] = [];
  const p = processor({
    models: {
      evaluatePermission: async (req) => (req.toolName === "shell" ? { decision: "ask" } : { decision: "allow" }),
      runTurn: async (input: TaskTurnInput) => {
        prompts.push(input.content);
        const answer = await input.requestPermission({ toolName: "shell", input: { command: "echo hi" } });
        answers.push([input.conversationId, answer]);
        return {
          content: answer.decision === "allow" ? "ran it" : `refused: ${"message" in answer ? answer.message : ""}`,
        };
      },
    },
  });
  await p.dispatches.create({
    jobId: job.id,
    label: job.label,
    jobKind: "prompt",
    payload: job.payload,
    originKind: "extension.trigger",
    triggerEvent: {
      kind: "extension.trigger",
      providerId: "email",
      providerName: "Email",
      triggerName: "New email",
      externalEvent: { title: "Hi", data: { untrusted: true } },
    },
  });
  await p.process();
  await p.idle();
  await p.dispatches.create({
    jobId: job.id,
    label: job.label,
    jobKind: "prompt",
    payload: job.payload,
    originKind: "manual",
    triggerEvent: { kind: "manual" },
  });
  await p.process();
  await p.idle();
  assert.deepEqual(
    answers.map(([, a]) => a),
    [{ decision: "deny", message: UNATTENDED_REFUSAL }, { decision: "allow" }],
  );
  assert.match(prompts[0], /Safety: The email sender/);
  assert.match(prompts[1], /Event: Started manually\.\nUser instructions:\nSort the mail$/);
});

test("a folder task end to end: dropped files make one run whose conversation lists them", async (t) => {
  const dir = mkdtempSync(join(tmpdir(), "vf-task-folder-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const seen: string[] = [];
  const p = processor({
    models: {
      runTurn: async (input) => {
        seen.push(input.content);
        const listed = input.content
          .split("\n")
          .filter((l) => l.startsWith("- created: ") || l.startsWith("- modified: "));
        return { content: `Files:\n${listed.join("\n")}` };
      },
    },
  });
  const unlisten = await p.start(bridge.transport);
  const { job } = await saveScheduledTask(
    db,
    {
      taskType: "prompt",
      label: "Inbox folder",
      prompt: "List the files that arrived.",
      trigger: {
        kind: "folder.changed",
        folderPath: dir,
        folderName: "in",
        include: ["*.txt"],
        debounceMs: 250,
        quietPeriodMs: 250,
      },
    },
    { providerId: "p1", model: "m" },
    { notify: async () => void (await bridge.transport.invoke("scheduled_jobs_refresh")) },
  );
  // Give the watcher a moment to take the new folder up.
  await new Promise((r) => setTimeout(r, 800));
  const ready = nextEvent("scheduled-jobs:dispatch-ready", 15_000);
  writeFileSync(join(dir, "a.txt"), "alpha");
  writeFileSync(join(dir, "b.txt"), "beta");
  writeFileSync(join(dir, "skip.bin"), "x");
  await ready;
  // The processor heard the same event; wait until the run has settled.
  for (
    let i = 0;
    i < 100 && (await dispatchRows(job.id)).some((r) => r.status !== "completed" && r.status !== "failed");
    i++
  ) {
    await p.idle();
    await new Promise((r) => setTimeout(r, 50));
  }
  await p.idle();
  unlisten();
  const rows = await dispatchRows(job.id);
  assert.equal(rows.length, 1, JSON.stringify(rows));
  assert.equal(rows[0].status, "completed", rows[0].error ?? "");
  const artifact = JSON.parse(rows[0].result_json!);
  assert.match(artifact.body_markdown, /a\.txt/);
  assert.match(artifact.body_markdown, /b\.txt/);
  assert.doesNotMatch(artifact.body_markdown, /skip\.bin/);
  assert.match(seen[0], /Event: Files changed in a watched folder\./);
  const conv = await db.select<{ title: string }>("SELECT title FROM conversations WHERE id = $1", [
    artifact.conversation_id,
  ]);
  assert.deepEqual(conv, [{ title: "Task: Inbox folder" }]);
});

test("a watcher's first and unchanged checks only store the snapshot; a change runs the model", async () => {
  let snapshot = '{"items":["a"],"count":1}';
  const prompts: string[] = [];
  const p = processor({
    features: { sources: { available: () => true, execute: async () => ({ content: snapshot, isError: false }) } },
    models: {
      runTurn: async (input) => {
        prompts.push(input.content);
        return { content: "New: b" };
      },
    },
  });
  const job = await new ScheduledJobStore(db).saveScheduledJob({
    label: "Feed",
    jobKind: "prompt",
    trigger: { kind: "manual" },
    payload: { taskType: "watcher", sourceServerId: "feeds", sourceToolName: "latest", providerId: "p1", model: "m" },
  });
  await new DeliveryStore(db).replace(job.id, [{ kind: "in_app" }]);
  const runOnce = async () => {
    const d = await p.dispatches.create({
      jobId: job.id,
      label: job.label,
      jobKind: "prompt",
      payload: job.payload,
      originKind: "manual",
    });
    await p.process();
    await p.idle();
    return (await p.dispatches.get(d.id))!;
  };
  const first = await runOnce();
  assert.deepEqual([first.status, first.result], ["completed", null]);
  snapshot = '{"count":1,"items":["a"]}';
  const same = await runOnce();
  assert.deepEqual([same.status, same.result], ["completed", null]);
  assert.equal(prompts.length, 0);
  snapshot = '{"count":2,"items":["a","b"]}';
  const changed = await runOnce();
  assert.equal(changed.status, "completed");
  assert.equal(changed.result?.body_markdown, "New: b");
  assert.match(prompts[0], /Previous snapshot:\n```text\n\{"count":1,"items":\["a"\]\}\n```\nCurrent snapshot:/);
  const state = (await new ScheduledJobStore(db).getScheduledJob(job.id))!.state.watcher as { lastSnapshot: string };
  assert.equal(state.lastSnapshot, '{"count":2,"items":["a","b"]}');
});

test("Run now queues a manual run through the back-end; a once task stays enabled after it", async () => {
  const { startTaskRuntime } = await import("../src/tasks/runtime");
  const rt = await startTaskRuntime({ transport: bridge.transport, db });
  try {
    const job = await rt.jobs.saveScheduledJob({
      label: "Once",
      jobKind: "prompt",
      trigger: { kind: "once", runAt: new Date(Date.now() + 86_400_000).toISOString() },
      payload: { taskType: "reminder", reminderMode: "plain", message: "Hello" },
    });
    await rt.delivery.replace(job.id, [{ kind: "in_app" }]);
    const id = await rt.runNow(job.id);
    for (let i = 0; i < 100 && (await rt.dispatches.get(id))?.status !== "completed"; i++) {
      await rt.processor.idle();
      await new Promise((r) => setTimeout(r, 20));
    }
    const run = (await rt.dispatches.get(id))!;
    assert.deepEqual([run.status, run.originKind, run.attemptCount], ["completed", "manual", 1]);
    const after = (await rt.jobs.getScheduledJob(job.id))!;
    assert.equal(after.enabled, true);
    assert.equal(after.nextRunAt, job.nextRunAt);
  } finally {
    rt.stop();
  }
});
