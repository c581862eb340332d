// The Tasks view's editor: drafts made from starters and saved tasks turn back into the same input.
import assert from "node:assert/strict";
import { test } from "node:test";
import { draftFromInput, draftToInput, emptyDraft } from "../src/tasks/editor";
import { BUILTIN_STARTERS, starterDraft } from "../src/tasks/save-task";

test("schedules read back into the builder they came from, and out again", () => {
  const cases: Array<[unknown, string, unknown]> = [
    [{ kind: "cron", expression: "5 7 * * *" }, "daily", { kind: "cron", expression: "5 7 * * *" }],
    [{ kind: "cron", expression: "55 8 * * 1-5" }, "weekdays", { kind: "cron", expression: "55 8 * * 1-5" }],
    [{ kind: "cron", expression: "30 16 * * 5" }, "weekly", { kind: "cron", expression: "30 16 * * 5" }],
    [{ kind: "cron", expression: "*/15 * * * *" }, "raw", { kind: "cron", expression: "*/15 * * * *" }],
    [{ kind: "manual" }, "manual", { kind: "manual" }],
    [{ kind: "folder.changed", folderPath: "/home/me/Inbox", include: ["*.md", "*.txt"] }, "folder", { kind: "folder.changed", folderPath: "/home/me/Inbox", folderName: "Inbox", include: ["*.md", "*.txt"] }],
  ];
  for (const [trigger, schedule, back] of cases) {
    const d = draftFromInput({ taskType: "reminder", label: "x", trigger, message: "m" });
    assert.equal(d.schedule, schedule);
    assert.deepEqual(draftToInput(d).trigger, back);
  }
  const once = draftFromInput(starterDraft(BUILTIN_STARTERS[1], new Date("2026-06-01T10:00:00Z")));
  assert.equal(new Date(once.runAt).toISOString(), "2026-06-01T11:00:00.000Z");
  assert.throws(() => draftToInput({ ...emptyDraft(), schedule: "daily", time: "25:00" }), { message: "Schedule time must use HH:MM in 24-hour format." });
});

test("reminder mode follows the form; destinations keep the inbox first", () => {
  const plain = draftToInput({ ...emptyDraft(), label: "Tea", message: "Tea time", desktopAlert: true });
  assert.equal(plain.reminderMode, "plain");
  assert.deepEqual(plain.destinations!.map((d) => d.kind), ["in_app", "desktop_notification"]);
  const agent = draftToInput({ ...emptyDraft(), label: "Prep", message: "Prep", agentInstructions: "Look at my notes", mcpServerId: "notes", mcpToolName: "append" });
  assert.equal(agent.reminderMode, "agent");
  assert.deepEqual(agent.destinations!.at(-1), { kind: "mcp_tool", config: { serverId: "notes", toolName: "append" } });
  const prompt = draftFromInput(starterDraft(BUILTIN_STARTERS[0], new Date()));
  assert.equal(prompt.taskType, "prompt");
  assert.equal(draftToInput(prompt).prompt, BUILTIN_STARTERS[0].fields.prompt);
});

test("an extension action keeps its command through the form", () => {
  const d = draftFromInput({ taskType: "extension", label: "Sync", trigger: { kind: "manual" }, extensionId: "ext.crm", command: "crm.sync", commandTitle: "Sync now", arguments: { full: true } });
  const back = draftToInput(d);
  assert.deepEqual([back.extensionId, back.command, back.commandTitle, back.arguments], ["ext.crm", "crm.sync", "Sync now", { full: true }]);
});
