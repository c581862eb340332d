// A remote-route delivery reaches the chat network: the outbox sends the queued row to the
// Telegram test peer and marks the delivery attempt delivered.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { AppDatabase, DbContext, type SqlSession } from "../src/db/session";
import { runLegacyMigrations } from "../src/db/legacy";
import { createScheduledJobArtifact } from "../src/tasks/artifact";
import { DeliveryStore } from "../src/tasks/delivery";
import { ScheduledJobStore } from "../src/tasks/jobs";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";
import { startTelegramFake, type TelegramFake } from "../test/support/telegram-fake";

let fake: TelegramFake | undefined;
let base = "";
let bridge: BridgeProcess;
let db: SqlSession;
before(async () => {
  fake = await startTelegramFake();
  base = fake.base;
  process.env.VF_TELEGRAM_API_BASE = base;
  bridge = await startBridge();
  db = await new AppDatabase(new DbContext(bridge.transport), (s) => runLegacyMigrations(s).then(() => {})).get();
  await bridge.transport.invoke("sync_set_database_ready", { ready: true });
  await bridge.transport.invoke("sync_set_background_work_enabled", { enabled: true });
});
after(async () => {
  await bridge?.stop();
  fake?.stop();
});

test("the outbox row of a remote route reaches the Telegram peer and the attempt becomes delivered", async () => {
  await bridge.transport.invoke("connect_channel", { id: "tg1", name: "Team bot", platform: "telegram", token: "tok" });
  await db.execute(
    "INSERT OR IGNORE INTO channels (id, name, platform, token) VALUES ('tg1', 'Team bot', 'telegram', 'tok')",
  );
  await db.execute(
    "INSERT INTO channel_presets (id, name, channel_id, platform, address) VALUES ('r1', 'Ops', 'tg1', 'telegram', '777')",
  );
  const job = await new ScheduledJobStore(db).saveScheduledJob({
    label: "Digest",
    jobKind: "prompt",
    trigger: { kind: "manual" },
  });
  const dispatchId = crypto.randomUUID();
  await db.execute(
    "INSERT INTO scheduled_job_dispatches (id, job_id, label, job_kind, scheduled_for, status) VALUES ($1, $2, 'Digest', 'prompt', $3, 'running')",
    [dispatchId, job.id, new Date().toISOString()],
  );
  const store = new DeliveryStore(db);
  const destinations = await store.replace(job.id, [
    { kind: "channel", config: { presetId: "r1", template: "{{title}}: {{summary}}" } },
  ]);
  const artifact = createScheduledJobArtifact({
    jobLabel: "Digest",
    body: "All green.",
    conversationId: "c1",
    conversationTitle: "Task: Digest",
    providerId: "p",
    model: "m",
    scheduledFor: new Date().toISOString(),
  });
  const results = await store.deliver({ artifact, dispatchId, destinations }, {});
  assert.deepEqual(
    results.map((r) => r.status),
    ["delivered", "queued"],
  );

  const sends = await (await fetch(`${base}/_control/sends?after=0&timeout=15`)).json();
  assert.deepEqual(JSON.stringify(sends).includes("Digest: All green."), true, JSON.stringify(sends));
  let status = "";
  for (let i = 0; i < 100 && status !== "delivered"; i++) {
    const rows = await db.select<{ status: string }>(
      "SELECT status FROM scheduled_job_delivery_attempts WHERE dispatch_id = $1 AND destination_kind = 'channel'",
      [dispatchId],
    );
    status = rows[0]?.status ?? "";
    if (status !== "delivered") await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(status, "delivered");
});
