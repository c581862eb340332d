// The slash palette's entries: sections in order, skills with their source and folder labels,
// filtering by the typed prefix, and an action command kept in view after a space.
import assert from "node:assert/strict";
import { test } from "node:test";
import type { Skill } from "../src/send/slash";
import { paletteEntries } from "../src/ui/views/chat/composer";
import type { ChatController } from "../src/ui/views/chat/controller";

const skill = (name: string, source: Skill["source"], dirPath: string, userInvocable = true): Skill => ({
  name,
  description: `${name} skill`,
  source,
  dirPath,
  argumentHint: null,
  userInvocable,
  disableModelInvocation: false,
  body: "",
});

const chat = {
  commands: {
    visibleBuiltins: () => [
      { name: "help", usage: "/help", description: "Help", runs: "now" },
      { name: "model", usage: "/model list|use", description: "Models", runs: "exact", hint: "list | use" },
    ],
    syncOptions: () => [{ name: "sync-status", usage: "/sync-status", description: "Status" }],
  },
  extensions: {
    commands: () => [{ name: "jira", usage: "/jira", description: "Open Jira", extensionName: "Tracker" }],
  },
} as unknown as ChatController;

test("palette sections come in order, with skill labels", () => {
  const shortcuts = [{ name: "standup", prompt_template: "x", input_hint: null, icon_key: null, description: "Daily" }];
  const skills = [
    skill("review", "built-in", "/app/skills/review"),
    skill("deploy", "personal", "/h/.agents/skills/ship-it"),
    skill("hidden", "project", "/w/x", false),
  ];
  const all = paletteEntries(chat, shortcuts, skills, "/");
  assert.deepEqual(
    all.map((e) => [e.section, e.name, e.runNow]),
    [
      ["Built in", "help", true],
      ["Built in", "model", false],
      ["Data Sync", "sync-status", true],
      ["My shortcuts", "standup", true],
      ["Tracker", "jira", true],
      ["Skills", "review", false],
      ["Skills", "deploy", false],
    ],
  );
  assert.deepEqual(
    all.slice(-2).map((e) => [e.label, e.variant]),
    [
      ["Included", null],
      ["Personal", "ship-it"],
    ],
  );
  assert.deepEqual(
    paletteEntries(chat, shortcuts, skills, "/de").map((e) => e.name),
    ["deploy"],
  );
  assert.deepEqual(
    paletteEntries(chat, shortcuts, skills, "/models ").map((e) => e.name),
    ["model"],
  );
  assert.deepEqual(
    paletteEntries(chat, shortcuts, skills, "/help me").map((e) => e.name),
    ["help"],
  );
});
