// Task saving and the agent tools against the real application database.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { AppDatabase, DbContext, type SqlSession } from "../src/db/session";
import { runLegacyMigrations } from "../src/db/legacy";
import { ScheduledTaskTools } from "../src/tasks/agent-tools";
import { DeliveryStore } from "../src/tasks/delivery";
import { ScheduledRunProcessor, sqlRunConversations } from "../src/tasks/processor";
import { BUILTIN_STARTERS, orderStarters, saveScheduledTask, starterDraft } from "../src/tasks/save-task";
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

function tools(extra: Partial<ConstructorParameters<typeof ScheduledTaskTools>[0]> = {}) {
  const notices: string[] = [];
  const t = new ScheduledTaskTools({
    store: { db },
    session: { providerId: "p1", model: "m1" },
    ...extra,
    view: { notice: (a, b) => notices.push(`${a}: ${b}`), ...extra.view },
  });
  return { t, notices };
}
async function ok(t: ScheduledTaskTools, name: string, input: unknown) {
  const r = await t.call(name, input);
  assert.equal(r.isError, undefined, r.content);
  return JSON.parse(r.content);
}
async function fails(t: ScheduledTaskTools, name: string, input: unknown, message: string) {
  const r = await t.call(name, input);
  assert.deepEqual(r, { content: message, isError: true });
}

test("saving a task: checks, payload, policy and destinations in one go", async () => {
  const cases: Array<[Record<string, unknown>, string]> = [
    [{ taskType: "prompt", label: " ", trigger: { kind: "manual" } }, "Scheduled tasks need a label."],
    [
      { taskType: "prompt", label: "a", trigger: { kind: "manual" }, prompt: " " },
      "Prompt tasks need a non-empty prompt.",
    ],
    [
      {
        taskType: "prompt",
        label: "a",
        trigger: { kind: "folder.changed", folderPath: "/x", include: ["*.md"], changeKinds: [] },
        prompt: "p",
      },
      "Choose at least one change type.",
    ],
    [
      { taskType: "prompt", label: "a", trigger: { kind: "manual" }, prompt: "p" },
      "Choose a provider and model before saving this task.",
    ],
    [
      {
        taskType: "watcher",
        label: "a",
        trigger: { kind: "manual" },
        sourceServerId: "__veldra_builtin__",
        sourceToolName: "nope",
      },
      'The live data source "__veldra_builtin__ / nope" is not currently available.',
    ],
    [
      {
        taskType: "reminder",
        label: "a",
        trigger: { kind: "manual" },
        message: "m",
        destinations: [{ kind: "channel", config: {} }],
      },
      "Remote route destinations need a route.",
    ],
  ];
  for (const [input, msg] of cases) await assert.rejects(saveScheduledTask(db, input as never), { message: msg }, msg);
  const { job, destinations } = await saveScheduledTask(
    db,
    {
      taskType: "prompt",
      label: "Folder digest",
      prompt: "List the new files",
      allowWebSearch: true,
      allowWebAccess: false,
      trigger: { kind: "folder.changed", folderPath: "/tmp/in", include: ["*.md"] },
    },
    { providerId: "p1", model: "m1" },
  );
  assert.deepEqual(job.policy, {
    dataProtectionEnabled: false,
    maxRunsPerHour: 20,
    maxConcurrentRuns: 1,
    suppressSelfTriggeredRuns: true,
    writePolicy: "never",
    notifyOnFailure: true,
    notifyOnSuccess: false,
  });
  assert.equal(job.resourceKind, "task");
  assert.equal(job.payload.allowWebAccess, true);
  assert.equal(job.payload.providerId, "p1");
  assert.deepEqual(
    destinations.map((d) => d.kind),
    ["in_app"],
  );
});

test("starters prefill drafts in the order of the workspace rule", () => {
  assert.equal(BUILTIN_STARTERS.length, 20);
  const ext = [
    { ...BUILTIN_STARTERS[3], id: "ext-a", source: "extension" as const },
    { ...BUILTIN_STARTERS[0], id: "ext-w", source: "extension" as const },
  ];
  assert.deepEqual(
    orderStarters(BUILTIN_STARTERS, ext, true)
      .slice(0, 3)
      .map((s) => s.id),
    ["ext-w", "morning-brief", "standup-prep"],
  );
  assert.deepEqual(
    orderStarters(BUILTIN_STARTERS, ext, false)
      .slice(0, 3)
      .map((s) => s.id),
    ["ext-a", "ext-w", "morning-brief"],
  );
  const draft = starterDraft(BUILTIN_STARTERS[1], new Date("2026-06-01T10:00:00Z"));
  assert.deepEqual(draft.trigger, { kind: "once", runAt: "2026-06-01T11:00:00.000Z" });
  assert.equal(draft.message, "Leave now for the meeting.");
});

test("configure_reminder saves a plain reminder or opens a review draft", async () => {
  const drafts: unknown[] = [];
  const { t, notices } = tools({ view: { openReminderDraft: (d) => drafts.push(d) } });
  await fails(t, "configure_reminder", { mode: "x", message: "m" }, "configure_reminder requires mode=save or review.");
  await fails(
    t,
    "configure_reminder",
    { mode: "save", message: " " },
    "configure_reminder requires a reminder message.",
  );
  await fails(
    t,
    "configure_reminder",
    { mode: "save", message: "m", trigger_kind: "cron" },
    "configure_reminder save requires cron_expression when trigger_kind=cron.",
  );
  await fails(
    t,
    "configure_reminder",
    { mode: "save", message: "m" },
    "configure_reminder save requires run_at when trigger_kind=once.",
  );
  const long = "Call the bank about the mortgage renewal paperwork before the office closes today";
  const saved = await ok(t, "configure_reminder", { mode: "save", message: long, cron_expression: "30 18 * * 1-5" });
  assert.equal(saved.label, `${long.slice(0, 53)}...`);
  assert.equal(saved.destination, "veldra_inbox");
  assert.match(notices[0], /^Reminder saved: Call the bank.* · Weekdays at 6:30 PM\.$/);
  assert.equal(
    (await t.call("configure_reminder", { mode: "review", message: "Stretch", review_reason: "the time is unclear" }))
      .content,
    "Opened a reminder draft in Scheduled Tasks because the time is unclear.",
  );
  assert.deepEqual((drafts[0] as { trigger: unknown }).trigger, { kind: "once", runAt: "" });
});

test("configure_scheduled_task: create, update, label lookup, clearing context, pause and delete", async () => {
  const { t } = tools({ sources: { mcpTools: [{ serverId: "notes", toolName: "today" }] } });
  await fails(
    t,
    "configure_scheduled_task",
    { action: "x" },
    "configure_scheduled_task requires action=create|update|delete|pause|resume.",
  );
  await fails(
    t,
    "configure_scheduled_task",
    { action: "create" },
    "configure_scheduled_task needs task_type for create.",
  );
  await fails(
    t,
    "configure_scheduled_task",
    { action: "create", task_type: "prompt", prompt: "x", destinations: {} },
    "destinations must be an array.",
  );
  await fails(
    t,
    "configure_scheduled_task",
    { action: "create", task_type: "prompt", prompt: "x", destinations: [{ kind: "fax" }] },
    "Destination 1 must include a valid kind.",
  );
  const created = await ok(t, "configure_scheduled_task", {
    action: "create",
    task_type: "reminder",
    message: "Standup notes",
    cron_expression: "0 9 * * 1-5",
    context_source_server_id: "notes",
    context_source_tool_name: "today",
  });
  assert.equal(created.task.reminder_mode, "source");
  assert.equal(created.task.context_source_label, "notes / today");
  assert.equal(created.task.provider_id, "p1");
  await fails(
    t,
    "configure_scheduled_task",
    { action: "update", task_id: created.task.id, task_type: "prompt" },
    `Task ${created.task.id} is not a prompt task.`,
  );
  const cleared = await ok(t, "configure_scheduled_task", {
    action: "update",
    label: "  STANDUP NOTES ",
    clear_connected_context: true,
  });
  assert.equal(cleared.task.reminder_mode, "plain");
  assert.equal(cleared.task.has_live_context, false);
  assert.equal(cleared.task.provider_id, null);

  await ok(t, "configure_scheduled_task", {
    action: "create",
    task_type: "reminder",
    label: "standup notes",
    message: "Other",
    trigger_kind: "manual",
  });
  await fails(
    t,
    "configure_scheduled_task",
    { action: "pause", label: "Standup Notes" },
    "Multiple scheduled tasks share the label 'Standup Notes'. Use task_id instead.",
  );
  const paused = await ok(t, "configure_scheduled_task", { action: "pause", task_id: created.task.id });
  assert.equal(paused.enabled, false);
  const listed = await ok(t, "list_scheduled_tasks", { enabled: false, task_type: "reminder" });
  assert.deepEqual(
    listed.tasks.map((x: { id: string }) => x.id),
    [created.task.id],
  );
  assert.deepEqual(
    listed.tasks[0].destinations.map((d: { description: string }) => d.description),
    ["Saved to Inbox"],
  );
  const deleted = await ok(t, "configure_scheduled_task", { action: "delete", task_id: created.task.id });
  assert.equal(deleted.deleted, true);
  await fails(
    t,
    "configure_scheduled_task",
    { action: "delete", task_id: created.task.id },
    "Could not find that scheduled task.",
  );
});

test("runs: list with a clamped limit, get with deliveries, cancel pending, retry finished", async () => {
  const announced: string[] = [];
  const { t } = tools({ scheduler: { announceDispatch: async (id) => void announced.push(id) } });
  const task = (
    await ok(t, "configure_scheduled_task", {
      action: "create",
      task_type: "reminder",
      message: "Water plants",
      trigger_kind: "manual",
    })
  ).task;
  const processor = new ScheduledRunProcessor({
    store: { db },
    conversations: sqlRunConversations(db),
    models: { providerIds: () => [] },
    outcomes: {
      deliver: async ({ job, dispatch, artifact }) => {
        const store = new DeliveryStore(db);
        return store.deliver({ artifact, dispatchId: dispatch.id, destinations: await store.list(job.id) }, {});
      },
    },
  });
  const first = await processor.dispatches.create({
    jobId: task.id,
    label: task.label,
    jobKind: "prompt",
    resourceKind: "task",
    payload: { taskType: "reminder", reminderMode: "plain", message: "Water plants" },
    originKind: "manual",
  });
  await fails(
    t,
    "configure_scheduled_run",
    { action: "retry", dispatch_id: first.id },
    "Retry is only available after a run finishes or is cancelled.",
  );
  await processor.process();
  await processor.idle();
  const got = await ok(t, "get_scheduled_run", { dispatch_id: first.id });
  assert.equal(got.run.status, "completed");
  assert.equal(got.run.task_type, "reminder");
  assert.deepEqual(
    got.deliveries.map((d: { destination_kind: string; status: string }) => [d.destination_kind, d.status]),
    [["in_app", "delivered"]],
  );
  await fails(t, "get_scheduled_run", { dispatch_id: "nope" }, "Scheduled run nope not found.");
  await fails(
    t,
    "configure_scheduled_run",
    { action: "cancel", dispatch_id: first.id },
    "Only pending scheduled runs can be cancelled right now.",
  );

  const retry = await ok(t, "configure_scheduled_run", { action: "retry", dispatch_id: first.id });
  assert.deepEqual(announced, [retry.retry_dispatch_id]);
  await processor.process();
  await processor.idle();
  const runs = await ok(t, "list_scheduled_runs", { limit: 500, status: "completed" });
  assert.ok(runs.count >= 2 && runs.count <= 200);
  const retried = runs.runs.find((r: { id: string }) => r.id === retry.retry_dispatch_id);
  assert.equal(retried.status, "completed");
  assert.equal((await processor.dispatches.get(retry.retry_dispatch_id))!.originKind, "retry");

  const pending = await processor.dispatches.create({
    jobId: task.id,
    label: task.label,
    jobKind: "prompt",
    payload: {},
    scheduledFor: "2999-01-01T00:00:00.000Z",
  });
  assert.deepEqual(await ok(t, "configure_scheduled_run", { action: "cancel", dispatch_id: pending.id }), {
    id: pending.id,
    status: "cancelled",
    cancelled: true,
  });
  assert.equal((await processor.dispatches.get(pending.id))!.error, "Cancelled from chat.");
  assert.equal((await ok(t, "list_scheduled_runs", { limit: 0 })).count, 1);
});

test("the catalog's schedules router serves the task tools and leaves other names alone", async () => {
  const { schedulesRouter } = await import("../src/tasks/tool-router");
  const { TOOL_DEFINITIONS } = await import("../src/tool-core/catalog");
  const { t } = tools();
  const router = schedulesRouter(() => t);
  const r = await router({ id: "c1", name: "get_scheduled_run", input: {} }, {} as never);
  assert.deepEqual(r, { toolCallId: "c1", content: "get_scheduled_run requires dispatch_id.", isError: true });
  assert.equal(await router({ id: "c2", name: "list_playbooks", input: {} }, {} as never), null);
  // Before the task runtime starts, a task tool fails plainly (never "Unknown scheduled task tool").
  assert.deepEqual(
    await schedulesRouter(() => null)({ id: "c3", name: "list_scheduled_tasks", input: {} }, {} as never),
    {
      toolCallId: "c3",
      content: "Scheduled tasks are not ready in this window yet. Try again in a moment.",
      isError: true,
    },
  );
  // The names it serves (playbook schedules among them) keep the others out of the offered set.
  const { unavailableTools } = await import("../src/tools/dispatch");
  const left = unavailableTools({ schedules: router });
  assert.deepEqual([left.has("list_scheduled_tasks"), left.has("configure_playbook_schedule")], [false, false]);
  const def = TOOL_DEFINITIONS.find((d) => d.name === "configure_scheduled_run")!;
  assert.deepEqual((def.input_schema as { required: string[] }).required, ["action", "dispatch_id"]);
});
