// Delivery of run results against the real application database.
import { scriptedTransport } from "../test/support/fake";
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { AppDatabase, DbContext, type SqlSession } from "../src/db/session";
import { runLegacyMigrations } from "../src/db/legacy";
import { createScheduledJobArtifact } from "../src/tasks/artifact";
import {
  conversationOfNotificationAction,
  DeliveryStore,
  destinationLabel,
  hostNotifications,
  renderTemplate,
  type DeliveryPorts,
} from "../src/tasks/delivery";
import { ScheduledJobStore } from "../src/tasks/jobs";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";

let bridge: BridgeProcess;
let db: SqlSession;
before(async () => {
  bridge = await startBridge();
  db = await new AppDatabase(new DbContext(bridge.transport), (s) => runLegacyMigrations(s).then(() => {})).get();
  await bridge.transport.invoke("sync_set_database_ready", { ready: true });
});
after(async () => {
  await bridge?.stop();
});

const artifact = createScheduledJobArtifact({
  jobLabel: "Morning brief",
  body: "## Today\n- **Ship** the release\n- Review [the plan](https://x.test)\n\n\n\nDone.",
  conversationId: "conv-1",
  conversationTitle: "Task: Morning brief",
  providerId: "p",
  model: "m",
  scheduledFor: "2026-06-01T07:00:00.000Z",
});

async function jobWithDispatch() {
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
  return { job, dispatchId };
}

test("artifact text, summary and templates", () => {
  assert.equal(artifact.body_text, "Today\nShip the release\nReview the plan\n\nDone.");
  assert.equal(artifact.summary, "Today");
  assert.equal(
    renderTemplate("{{ TITLE }}|{{summary}}|{{nope}}|{{produced_at}}x", artifact).split("|").slice(0, 3).join("|"),
    "Morning brief|Today|",
  );
});

test("each destination gets one attempt row; a failing one does not stop the others", async () => {
  const { job, dispatchId } = await jobWithDispatch();
  await db.execute("INSERT INTO channels (id, name, platform) VALUES ('ch1', 'Team bot', 'telegram')");
  await db.execute(
    "INSERT INTO channel_presets (id, name, channel_id, platform, address) VALUES ('route1', 'Ops chat', 'ch1', 'telegram', '4242')",
  );
  const store = new DeliveryStore(db);
  await assert.rejects(store.replace(job.id, [{ kind: "channel", config: {} }]), {
    message: "Remote route destinations need a route.",
  });
  await assert.rejects(store.replace(job.id, [{ kind: "mcp_tool", config: { serverId: "s" } }]), {
    message: "MCP destinations need a server and tool.",
  });
  const saved = await store.replace(job.id, [
    { kind: "desktop_notification" },
    { kind: "channel", config: { presetId: "route1" } },
    {
      kind: "mcp_tool",
      config: {
        serverId: "notes",
        toolName: "append",
        argumentsTemplate: { page: "{{title}}", lines: ["{{summary}}", 3] },
      },
    },
    { kind: "mcp_tool", config: { serverId: "notes", toolName: "list", argumentsTemplate: { x: 1 } }, enabled: false },
  ]);
  assert.deepEqual(
    saved.map((d) => [d.kind, d.position]),
    [
      ["in_app", 0],
      ["desktop_notification", 1],
      ["channel", 2],
      ["mcp_tool", 3],
      ["mcp_tool", 4],
    ],
  );
  assert.deepEqual(
    saved.map((d) =>
      destinationLabel(d, [
        {
          id: "route1",
          name: "Ops chat",
          channelId: "ch1",
          channelName: "Team bot",
          platform: "telegram",
          address: "4242",
        },
      ]),
    ),
    [
      "Saved to Inbox",
      "Desktop alert on this computer",
      "Remote Route · Ops chat · Team bot",
      "MCP Tool · notes / append",
      "MCP Tool · notes / list",
    ],
  );
  const calls: unknown[] = [];
  const ports: DeliveryPorts = {
    notifications: { permission: async () => "denied", notify: async () => {} },
    callTool: async (serverId, toolName, args) => {
      calls.push([serverId, toolName, args]);
      return { isError: false, content: "ok" };
    },
  };
  const results = await store.deliver({ artifact, dispatchId, destinations: saved }, ports);
  assert.deepEqual(
    results.map((r) => [r.kind, r.status, r.error]),
    [
      ["in_app", "delivered", undefined],
      ["desktop_notification", "failed", "Allow desktop notifications for Veldra Fenn to use this destination."],
      ["channel", "queued", undefined],
      ["mcp_tool", "delivered", undefined],
      ["mcp_tool", "skipped", undefined],
    ],
  );
  assert.deepEqual(calls, [["notes", "append", { page: "Morning brief", lines: ["Today", 3] }]]);
  const attempts = await store.attempts(dispatchId);
  assert.equal(attempts.length, 5);
  assert.equal(attempts[4].error, "The destination was disabled when the run completed.");
  const channelAttempt = attempts.find((a) => a.destination_kind === "channel")!;
  assert.equal(channelAttempt.status, "queued");
  const outbox = await db.select<{
    chat_id: string;
    channel_id: string;
    content: string;
    delivery_attempt_id: string;
    context_conversation_id: string;
  }>(
    "SELECT chat_id, channel_id, content, delivery_attempt_id, context_conversation_id FROM outbound_channel_messages WHERE delivery_attempt_id = $1",
    [channelAttempt.id],
  );
  assert.equal(outbox.length, 1);
  assert.equal(outbox[0].chat_id, "4242");
  assert.equal(outbox[0].context_conversation_id, "conv-1");
  assert.equal(outbox[0].content, renderTemplate("{{title}}\n\n{{summary}}\n\n{{body_text}}", artifact));
});

test("a route whose channel is gone fails without an outbox row; an MCP error result fails", async () => {
  const { job, dispatchId } = await jobWithDispatch();
  await db.execute("PRAGMA foreign_keys=OFF");
  await db.execute(
    "INSERT INTO channel_presets (id, name, channel_id, platform, address) VALUES ('route2', 'Old chat', 'gone', 'telegram', '1')",
  );
  await db.execute("PRAGMA foreign_keys=ON");
  const store = new DeliveryStore(db);
  const saved = await store.replace(job.id, [
    { kind: "channel", config: { presetId: "route2" } },
    { kind: "mcp_tool", config: { serverId: "s", toolName: "t", argumentsTemplate: { a: "{{title}}" } } },
  ]);
  const results = await store.deliver(
    { artifact, dispatchId, destinations: saved },
    { callTool: async () => ({ isError: true, content: "" }) },
  );
  assert.deepEqual(
    results.map((r) => r.error),
    [undefined, 'The remote route "Old chat" needs its connection.', "The MCP tool reported an error."],
  );
  assert.equal(
    (
      await db.select(
        "SELECT * FROM outbound_channel_messages WHERE context_conversation_id = 'conv-1' AND chat_id = '1'",
      )
    ).length,
    0,
  );
});

test("desktop alerts go through the host's notification module; a click names the run's conversation", async () => {
  const sent: Array<[string, unknown]> = [];
  const notifications = hostNotifications(
    scriptedTransport((cmd, args) => {
      sent.push([cmd, args]);
      return cmd.endsWith("permission_state") ? "granted" : null;
    }),
  );
  const { job, dispatchId } = await jobWithDispatch();
  const store = new DeliveryStore(db);
  const saved = await store.replace(job.id, [{ kind: "desktop_notification" }]);
  const results = await store.deliver({ artifact, dispatchId, destinations: saved }, { notifications });
  assert.deepEqual(
    results.map((r) => r.status),
    ["delivered", "delivered"],
  );
  const [, args] = sent.find(([c]) => c === "plugin:notification|notify")!;
  const options = (args as { options: { title: string; body: string; extra: Record<string, unknown> } }).options;
  assert.equal(options.title, "Morning brief");
  assert.equal(options.body, "Status: Brief ready\nHighlights: Today; Ship the release; Done\nAction: Review the plan");
  assert.deepEqual(options.extra, {
    source: "scheduled_job",
    conversationId: "conv-1",
    dispatchId,
    destinationId: saved[1].id,
  });
  assert.equal(
    conversationOfNotificationAction({ actionTypeId: "default", notification: { extra: options.extra } }),
    "conv-1",
  );
  assert.equal(
    conversationOfNotificationAction({ notification: { extra: { source: "other", conversationId: "x" } } }),
    null,
  );
});

test("a click on a run's desktop alert asks for its conversation and brings the window forward", async () => {
  const { startTaskRuntime } = await import("../src/tasks/runtime");
  const opened: string[] = [];
  const rt = await startTaskRuntime({
    transport: bridge.transport,
    db,
    openConversation: (id) => void opened.push(id),
  });
  try {
    const callsBefore = bridge.transport.calls.length;
    await bridge.transport.emit("notification://action-performed", {
      actionTypeId: "default",
      notification: { title: "t", extra: { source: "scheduled_job", conversationId: "conv-9" } },
    });
    await bridge.transport.emit("notification://action-performed", {
      notification: { extra: { source: "elsewhere", conversationId: "x" } },
    });
    for (let i = 0; i < 50 && !bridge.transport.calls.slice(callsBefore).includes("plugin:window|set_focus"); i++)
      await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(opened, ["conv-9"]);
    assert.ok(bridge.transport.calls.slice(callsBefore).includes("plugin:window|set_focus"));
  } finally {
    rt.stop();
  }
});
