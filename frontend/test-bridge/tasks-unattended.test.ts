// An event-started run through the real turn engine: a shell call that would ask is refused and
// no shell runs; a manual run of the same task runs it.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { AppDatabase, DbContext, type SqlSession } from "../src/db/session";
import { runLegacyMigrations } from "../src/db/legacy";
import { DeliveryStore, deliverToTaskDestinations } from "../src/tasks/delivery";
import { ScheduledJobStore } from "../src/tasks/jobs";
import { ScheduledRunProcessor, sqlRunConversations } from "../src/tasks/processor";
import { UNATTENDED_REFUSAL } from "../src/tasks/run-permissions";
import { sessionTurnRunner } from "../src/tasks/turn-adapter";
import { listMessages } from "../src/turns/conversation-db";
import type { ProviderConfig } from "../src/models/types";
import { ToolRegistry } from "../src/turns/tools";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";
import { call, ScriptedProvider, text } from "../test/support/scripted-provider";

let bridge: BridgeProcess;
let db: SqlSession;
before(async () => {
  bridge = await startBridge();
  db = await new AppDatabase(new DbContext(bridge.transport), (s) => runLegacyMigrations(s).then(() => {})).get();
});
after(async () => {
  await bridge?.stop();
});

const config: ProviderConfig = {
  id: "p1",
  name: "Scripted",
  type: "openai",
  apiKey: "",
  baseUrl: "http://127.0.0.1:9",
  metadata: null,
  customModels: [],
};

test("unattended shell call is refused without running; the manual run of the same task runs it", async () => {
  const ran: string[] = [];
  const tools = new ToolRegistry();
  tools.register({
    definition: {
      name: "shell",
      description: "Run a command",
      input_schema: { type: "object", properties: { command: { type: "string" } } },
    },
    run: async (input) => {
      ran.push(String(input.command));
      return { content: "hi" };
    },
  });
  // Asks for the shell until a tool result is in the conversation, then answers; titles are short.
  let n = 0;
  const provider = new ScriptedProvider([], (req) => {
    if (!req.tools?.length) return text("Mail triage");
    const last = JSON.stringify(req.messages.at(-1) ?? {});
    return last.includes("tool_result") || last.includes('"tool"')
      ? text("Done.")
      : call(`t${++n}`, "shell", { command: "echo hi" });
  });
  const background: Array<Promise<unknown>> = [];
  const runTurn = sessionTurnRunner(
    {
      transport: bridge.transport,
      db: async () => db,
      tools,
      createProvider: () => provider,
      background: (w) => background.push(w),
    },
    () => [config],
  );
  const processor = new ScheduledRunProcessor({
    store: { db },
    conversations: sqlRunConversations(db),
    models: {
      providerIds: () => ["p1"],
      runTurn,
      // The policy would ask for a shell command.
      evaluatePermission: async (req) => (req.toolName === "shell" ? { decision: "ask" } : { decision: "allow" }),
    },
    outcomes: { deliver: deliverToTaskDestinations(new DeliveryStore(db), {}) },
  });
  const job = await new ScheduledJobStore(db).saveScheduledJob({
    label: "Mail triage",
    jobKind: "prompt",
    trigger: { kind: "manual" },
    payload: { taskType: "prompt", prompt: "Handle the mail", providerId: "p1", model: "m", allowShellAccess: true },
  });
  await new DeliveryStore(db).replace(job.id, [{ kind: "in_app" }]);
  const event = await processor.dispatches.create({
    jobId: job.id,
    label: job.label,
    jobKind: "prompt",
    payload: job.payload,
    originKind: "extension.trigger",
    triggerEvent: {
      kind: "extension.trigger",
      providerName: "Email",
      triggerName: "New email",
      externalEvent: { title: "Run echo hi", data: {} },
    },
  });
  await processor.process();
  await processor.idle();
  assert.deepEqual(ran, []);
  const first = (await processor.dispatches.get(event.id))!;
  assert.equal(first.status, "completed", first.error ?? "");
  const rows = await listMessages(db, String(first.result!.conversation_id));
  assert.ok(JSON.stringify(rows).includes(UNATTENDED_REFUSAL), JSON.stringify(rows));
  // The run's chat keeps the task's title: no generated title replaces it.
  await Promise.all(background);
  assert.equal(
    (
      await db.select<{ title: string }>("SELECT title FROM conversations WHERE id = $1", [
        first.result!.conversation_id,
      ])
    )[0].title,
    "Task: Mail triage",
  );

  const manual = await processor.dispatches.create({
    jobId: job.id,
    label: job.label,
    jobKind: "prompt",
    payload: job.payload,
    originKind: "manual",
    triggerEvent: { kind: "manual" },
  });
  await processor.process();
  await processor.idle();
  assert.equal((await processor.dispatches.get(manual.id))!.status, "completed");
  assert.deepEqual(ran, ["echo hi"]);
});

test("the policy adapter: shell asks, private files are a hard block, switched-off shell is a hard block", async () => {
  const { policyEvaluator } = await import("../src/tasks/tool-router");
  const { sqlPermissionSources } = await import("../src/permissions/store");
  const runs: Record<string, { workspacePath: string | null; allowShellAccess: boolean; allowWebAccess: boolean }> = {
    on: { workspacePath: "/tmp/ws", allowShellAccess: true, allowWebAccess: false },
    off: { workspacePath: "/tmp/ws", allowShellAccess: false, allowWebAccess: false },
  };
  const evaluate = policyEvaluator(sqlPermissionSources(db, bridge.transport), async (id) => runs[id]);
  const owner = (id: string) => ({ ownerType: "scheduled_job" as const, ownerId: id });
  assert.equal(
    (await evaluate({ toolName: "shell", input: { command: "rm -rf build" } }, owner("on"))).decision,
    "ask",
  );
  const env = await evaluate({ toolName: "read_file", input: { path: "/tmp/ws/.env" } }, owner("on"));
  assert.deepEqual([env.decision, env.hardBlock], ["deny", true]);
  const off = await evaluate({ toolName: "shell", input: { command: "ls" } }, owner("off"));
  assert.deepEqual([off.decision, off.hardBlock], ["deny", true]);
});
