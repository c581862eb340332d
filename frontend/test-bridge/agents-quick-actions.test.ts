// Quick actions against the real back-end: local AI detection and the managed service record,
// changes asked for from a phone, the model catalog of a live provider with the agent's
// and the conversation's selection saved, installed workspace skills and the status of a session.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { pathToFileURL } from "node:url";
import { after, before, test } from "node:test";
import { runAgentQuickAction, type QuickActionDeps } from "../src/agents/quick-actions";
import { parseQuickAction } from "../src/agents/quick-actions-table";
import type { QuickActionOrigin } from "../src/turns/goals";
import { GoalStore } from "../src/turns/goal-store";
import { AppDatabase, DbContext, type SqlSession } from "../src/db/session";
import { runLegacyMigrations } from "../src/db/legacy";
import type { ProviderConfig } from "../src/models/types";
import { Registry } from "../src/registry/store";
import { loadOrCreateSession, getConversation } from "../src/turns/conversation-db";
import { startBridge, type BridgeProcess } from "../test/support/fe-bridge";
import { realEnv } from "../test/support/real-env";

let bridge: BridgeProcess;
let server: any;
let db: SqlSession;
let registry: Registry;
let agentId: string;
let workspace: string;
const env = realEnv();

before(async () => {
  const mod = await import(pathToFileURL(join(dirname(process.cwd()), "tests", "fakes", "model_server.mjs")).href);
  [bridge, server] = await Promise.all([startBridge(), mod.startModelServer()]);
  const appDb = new AppDatabase(new DbContext(bridge.transport), (d) => runLegacyMigrations(d).then(() => {}));
  db = await appDb.get();
  registry = new Registry(bridge.transport, () => appDb.get(), { error: () => {} });
  workspace = join(bridge.home, "project");
  mkdirSync(join(workspace, ".agents", "skills", "notes"), { recursive: true });
  writeFileSync(
    join(workspace, ".agents", "skills", "notes", "SKILL.md"),
    "---\nname: meeting-notes\ndescription: Turn transcripts into notes\n---\nSteps.\n",
  );
  agentId = (await registry.agents.create("Desk", { workspace_path: workspace, approval_mode: "full" })).id;
});
after(async () => {
  await Promise.all([bridge?.stop(), server?.close()]);
});

function runner(
  origin: QuickActionOrigin,
  workingConversationId: string | null = null,
  extra: Partial<QuickActionDeps> = {},
) {
  const providers: ProviderConfig[] = [{ id: "p", name: "Scripted", type: "openai", apiKey: "", baseUrl: server.url }];
  const deps: QuickActionDeps = {
    transport: bridge.transport,
    env,
    db: async () => db,
    updateAgent: (id, fields) => registry.agents.update(id, fields),
    ...extra,
  };
  return (prompt: string) =>
    runAgentQuickAction(
      {
        command: parseQuickAction(prompt)!,
        agentId,
        agent: registry.agents.list.value.find((a) => a.id === agentId) ?? null,
        scopeKey: "telegram:42",
        origin,
        chatId: "42",
        providers,
        workingConversationId,
      },
      deps,
    );
}

test("/ai status reads the real detection and records the managed service; a phone's /ai stop and /model use reach the back-end", async () => {
  const status = await runner("channel")("/ai status");
  const lines = status.content.split("\n");
  assert.deepEqual(lines.slice(0, 4), ["Local AI", "Service: Local AI", "State: Not running", "Engine: Not installed"]);
  assert.ok(lines.includes("Models: None installed"), status.content);
  const rows = await db.select<{ install_state: string; runtime_state: string; metadata_json: string }>(
    "SELECT install_state, runtime_state, metadata_json FROM managed_services",
  );
  assert.equal(rows.length, 1);
  assert.deepEqual(
    [rows[0].install_state, rows[0].runtime_state, JSON.parse(rows[0].metadata_json).source],
    ["not_installed", "stopped", "slash_ai_status"],
  );

  // A phone's sender stops the service and chooses the agent's model as the window does.
  const before = bridge.transport.calls.length;
  await runner("remote")("/ai stop");
  assert.ok(bridge.transport.calls.slice(before).includes("control_local_ai"), "the service was asked to stop");
  const used = await runner("remote")("/model use scripted-model");
  assert.equal(used.content, "This agent now uses Scripted - scripted-model.");
  assert.equal(registry.agents.list.value.find((a) => a.id === agentId)?.model, "scripted-model");
});

test("/model list and use against a live provider save the agent's and the conversation's model", async () => {
  await db.execute("INSERT INTO conversations (id, title, bot_id) VALUES ('qa-conv', 'Chat', $1)", [agentId]);
  const run = runner("local", "qa-conv");
  assert.equal(
    (await run("/model")).content,
    [
      "Available models",
      "Showing 1 model across 1 provider.",
      "Use /model use <model_id> or /model use <provider_id>:<model_id>.",
      "",
      "Scripted (p)",
      "- scripted-model",
    ].join("\n"),
  );
  const used = await run("/model use p:SCRIPTED-MODEL");
  assert.equal(used.content, "This agent now uses Scripted - scripted-model.");
  assert.deepEqual(used.selection, { providerId: "p", model: "scripted-model" });
  const conv = await getConversation(db, "qa-conv");
  assert.deepEqual([conv?.provider_id, conv?.model], ["p", "scripted-model"]);
  const agent = registry.agents.list.value.find((a) => a.id === agentId);
  assert.deepEqual([agent?.provider_id, agent?.model], ["p", "scripted-model"]);
  const stored = await db.select<{ model: string }>("SELECT model FROM bots WHERE id = $1", [agentId]);
  assert.equal(stored[0].model, "scripted-model");
});

test("/list-skills and /status read the agent's workspace and its session", async () => {
  const skills = await runner("channel")("/list-skills");
  assert.ok(skills.content.startsWith("Installed skills ("), skills.content);
  assert.ok(skills.content.includes("- meeting-notes (project): Turn transcripts into notes"), skills.content);

  await db.execute(
    "INSERT INTO conversations (id, title, bot_id, provider_id, model) VALUES ('qa-status', 'Chat', $1, 'p', 'scripted-model')",
    [agentId],
  );
  const conv = (await getConversation(db, "qa-status"))!;
  const session = await loadOrCreateSession(db, conv, () => "qa-session");
  await db.execute("UPDATE sessions SET state_json = $2 WHERE id = $1", [
    session.id,
    JSON.stringify({ ...session.state, turnCount: 3, shellCwd: "/tmp/x" }),
  ]);
  await new GoalStore(async () => db, env).set(session.id, "Keep the inbox at zero");
  const status = await runner("channel", "qa-status")("/status");
  const lines = status.content.split("\n");
  assert.equal(lines[0], "Desk right now");
  assert.equal(lines[1], "Model: Scripted • scripted-model");
  assert.ok(lines.includes(`Workspace: ${workspace}`), status.content);
  assert.ok(lines.includes("Approval style: Full trust"), status.content);
  assert.ok(lines.includes("Session: Active • 3 turns"), status.content);
  assert.ok(lines.includes("Goal: Active (0/42) - Keep the inbox at zero"), status.content);
  assert.ok(lines.includes("Current terminal folder: /tmp/x"), status.content);
  assert.match(lines.at(-1)!, /\/approve \[code\], \/approve-all, \/deny \[code\]$/);
});

test("/btw records the side question in the session's activity, which /recap reports", async () => {
  await db.execute(
    "INSERT INTO conversations (id, title, bot_id, provider_id, model) VALUES ('qa-btw', 'Chat', $1, 'p', 'scripted-model')",
    [agentId],
  );
  await loadOrCreateSession(db, (await getConversation(db, "qa-btw"))!, () => "qa-btw-session");
  const prompts: string[] = [];
  let fail = false;
  const run = runner("local", "qa-btw", {
    sideReply: async ({ prompt }) => (
      prompts.push(prompt),
      fail ? { content: "", partial: "Half an ans", error: "stream cut" } : { content: "Tuesday." }
    ),
  });
  assert.equal((await run("/btw when is the release?")).content, "Tuesday.");
  fail = true;
  assert.equal((await run("/btw and the next one?")).content, "Half an ans");
  assert.deepEqual(prompts, ["[User]: when is the release?", "[User]: and the next one?"]);
  const recap = (await run("/recap")).content.split("\n");
  assert.deepEqual(recap.slice(0, 4), [
    "Desk recap",
    "Done",
    "- Tried side question failed: and the next one?",
    "- Did answered a side question: when is the release?",
  ]);
});
