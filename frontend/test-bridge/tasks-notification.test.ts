// A desktop-alert destination against a notification server on the bridge's own session bus: the
// alert is shown there, and clicking it opens the run's conversation.
import assert from "node:assert/strict";
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface, type Interface } from "node:readline";
import { after, before, test } from "node:test";
import { AppDatabase, DbContext, type SqlSession } from "../src/db/session";
import { runLegacyMigrations } from "../src/db/legacy";
import { createScheduledJobArtifact } from "../src/tasks/artifact";
import { DeliveryStore, hostNotifications } from "../src/tasks/delivery";
import { ScheduledJobStore } from "../src/tasks/jobs";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";

let bridge: BridgeProcess;
let db: SqlSession;
let server: ChildProcess;
let lines: Interface;
const shown: string[] = [];
const waiters: Array<() => void> = [];

async function nextLine(): Promise<string> {
  for (let i = 0; i < 200 && !shown.length; i++) await new Promise<void>((r) => (waiters.push(r), setTimeout(r, 50)));
  const line = shown.shift();
  assert.ok(line, "the notification server printed nothing");
  return line;
}

before(async () => {
  const fake = process.env.VF_FAKE_NOTIFICATIONS;
  if (!fake) throw new Error("VF_FAKE_NOTIFICATIONS must name the notification server program");
  bridge = await startBridge({ ownKeyring: true });
  db = await new AppDatabase(new DbContext(bridge.transport), (s) => runLegacyMigrations(s).then(() => {})).get();
  const busFile = join(bridge.home, "bus");
  for (let i = 0; i < 100 && !existsSync(busFile); i++) await new Promise((r) => setTimeout(r, 50));
  server = spawn(fake, [], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: readFileSync(busFile, "utf8") },
    stdio: ["pipe", "pipe", "inherit"],
  });
  lines = createInterface({ input: server.stdout! });
  lines.on("line", (l) => {
    shown.push(l);
    waiters.splice(0).forEach((w) => w());
  });
  assert.equal(await nextLine(), "ready");
});
after(async () => {
  server?.stdin?.end();
  await bridge?.stop();
});

test("a run's desktop alert reaches the notification server and its default action opens the conversation", async () => {
  const { startTaskRuntime } = await import("../src/tasks/runtime");
  const opened: string[] = [];
  const rt = await startTaskRuntime({
    transport: bridge.transport,
    db,
    openConversation: (id) => void opened.push(id),
  });
  try {
    const job = await new ScheduledJobStore(db).saveScheduledJob({
      label: "Morning brief",
      jobKind: "prompt",
      trigger: { kind: "manual" },
    });
    const dispatchId = crypto.randomUUID();
    await db.execute(
      "INSERT INTO scheduled_job_dispatches (id, job_id, label, job_kind, scheduled_for, status) VALUES ($1, $2, 'x', 'prompt', $3, 'running')",
      [dispatchId, job.id, new Date().toISOString()],
    );
    const store = new DeliveryStore(db);
    const destinations = await store.replace(job.id, [{ kind: "desktop_notification" }]);
    const artifact = createScheduledJobArtifact({
      jobLabel: "Morning brief",
      body: "Ship the release today.",
      conversationId: "conv-7",
      conversationTitle: "Task: Morning brief",
      providerId: "p",
      model: "m",
      scheduledFor: new Date().toISOString(),
    });
    const results = await store.deliver(
      { artifact, dispatchId, destinations },
      { notifications: hostNotifications(bridge.transport) },
    );
    assert.deepEqual(
      results.map((r) => [r.kind, r.status, r.error]),
      [
        ["in_app", "delivered", undefined],
        ["desktop_notification", "delivered", undefined],
      ],
    );
    const note = JSON.parse(await nextLine()) as { id: number; summary: string; body: string };
    assert.equal(note.summary, "Morning brief");
    assert.equal(note.body, "Status: Brief ready\nHighlights: Ship the release today");

    server.stdin!.write(`click ${note.id}\n`);
    for (let i = 0; i < 100 && !opened.length; i++) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(opened, ["conv-7"]);
  } finally {
    rt.stop();
  }
});

test("without a notification server the destination fails with its reason", async () => {
  server.stdin!.end();
  await new Promise((r) => server.once("exit", r));
  const job = await new ScheduledJobStore(db).saveScheduledJob({
    label: "Quiet",
    jobKind: "prompt",
    trigger: { kind: "manual" },
  });
  const dispatchId = crypto.randomUUID();
  await db.execute(
    "INSERT INTO scheduled_job_dispatches (id, job_id, label, job_kind, scheduled_for, status) VALUES ($1, $2, 'x', 'prompt', $3, 'running')",
    [dispatchId, job.id, new Date().toISOString()],
  );
  const store = new DeliveryStore(db);
  const destinations = await store.replace(job.id, [{ kind: "desktop_notification" }]);
  const artifact = createScheduledJobArtifact({
    jobLabel: "Quiet",
    body: "x",
    conversationId: "c",
    conversationTitle: "t",
    providerId: "p",
    model: "m",
    scheduledFor: new Date().toISOString(),
  });
  const results = await store.deliver(
    { artifact, dispatchId, destinations: [destinations[1]] },
    { notifications: hostNotifications(bridge.transport) },
  );
  assert.deepEqual(
    results.map((r) => r.error),
    ["Desktop notifications are not available on this device."],
  );
});
