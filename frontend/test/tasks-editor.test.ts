// The Tasks view's editor: drafts made from starters and saved tasks turn back into the same input.
import assert from "node:assert/strict";
import { test } from "node:test";
import { draftFromInput, draftToInput, emptyDraft } from "../src/tasks/editor";
import { BUILTIN_STARTERS, starterDraft } from "../src/tasks/save-task";
import { chooseAppTrigger, configFields, fieldValue } from "../src/tasks/trigger-form";
import { emailTriggerProvider, type TriggerProvider } from "../src/tasks/triggers";

test("schedules read back into the builder they came from, and out again", () => {
  const cases: Array<[unknown, string, unknown]> = [
    [{ kind: "cron", expression: "5 7 * * *" }, "daily", { kind: "cron", expression: "5 7 * * *" }],
    [{ kind: "cron", expression: "55 8 * * 1-5" }, "weekdays", { kind: "cron", expression: "55 8 * * 1-5" }],
    [{ kind: "cron", expression: "30 16 * * 5" }, "weekly", { kind: "cron", expression: "30 16 * * 5" }],
    [{ kind: "cron", expression: "*/15 * * * *" }, "raw", { kind: "cron", expression: "*/15 * * * *" }],
    [{ kind: "manual" }, "manual", { kind: "manual" }],
    [
      { kind: "folder.changed", folderPath: "/home/me/Inbox", include: ["*.md", "*.txt"] },
      "folder",
      { kind: "folder.changed", folderPath: "/home/me/Inbox", folderName: "Inbox", include: ["*.md", "*.txt"] },
    ],
  ];
  for (const [trigger, schedule, back] of cases) {
    const d = draftFromInput({ taskType: "reminder", label: "x", trigger, message: "m" });
    assert.equal(d.schedule, schedule);
    assert.deepEqual(draftToInput(d).trigger, back);
  }
  const once = draftFromInput(starterDraft(BUILTIN_STARTERS[1], new Date("2026-06-01T10:00:00Z")));
  assert.equal(new Date(once.runAt).toISOString(), "2026-06-01T11:00:00.000Z");
  assert.throws(() => draftToInput({ ...emptyDraft(), schedule: "daily", time: "25:00" }), {
    message: "Schedule time must use HH:MM in 24-hour format.",
  });
});

test("reminder mode follows the form; destinations keep the inbox first", () => {
  const plain = draftToInput({ ...emptyDraft(), label: "Tea", message: "Tea time", desktopAlert: true });
  assert.equal(plain.reminderMode, "plain");
  assert.deepEqual(
    plain.destinations!.map((d) => d.kind),
    ["in_app", "desktop_notification"],
  );
  const agent = draftToInput({
    ...emptyDraft(),
    label: "Prep",
    message: "Prep",
    agentInstructions: "Look at my notes",
    mcpServerId: "notes",
    mcpToolName: "append",
  });
  assert.equal(agent.reminderMode, "agent");
  assert.deepEqual(agent.destinations!.at(-1), { kind: "mcp_tool", config: { serverId: "notes", toolName: "append" } });
  const prompt = draftFromInput(starterDraft(BUILTIN_STARTERS[0], new Date()));
  assert.equal(prompt.taskType, "prompt");
  assert.equal(draftToInput(prompt).prompt, BUILTIN_STARTERS[0].fields.prompt);
});

test("remote route and e-mail destinations read into the form and out again, keeping what the form does not edit", () => {
  const stored = [
    { kind: "in_app" as const },
    { kind: "channel" as const, config: { presetId: "route-1", template: "{{title}} — Zürich" } },
    {
      kind: "email" as const,
      config: {
        accountId: "acc-1",
        to: ["ops@example.com", "jörg@example.com"],
        cc: ["lead@example.com"],
        subjectTemplate: "Run: {{title}}",
      },
    },
    { kind: "channel" as const, config: { presetId: "route-2" } },
  ];
  const d = draftFromInput({
    taskType: "reminder",
    label: "x",
    trigger: { kind: "manual" },
    message: "m",
    destinations: stored,
  });
  assert.deepEqual([d.routeId, d.emailAccountId, d.emailTo], ["route-1", "acc-1", "ops@example.com, jörg@example.com"]);
  assert.deepEqual(d.otherDestinations, [stored[3]]);
  const back = draftToInput({ ...d, emailTo: "ops@example.com; new@example.com" }).destinations!;
  assert.deepEqual(back, [
    { kind: "in_app" },
    { kind: "channel", config: { presetId: "route-1", template: "{{title}} — Zürich" } },
    {
      kind: "email",
      config: {
        accountId: "acc-1",
        to: "ops@example.com; new@example.com",
        cc: ["lead@example.com"],
        subjectTemplate: "Run: {{title}}",
      },
    },
    stored[3],
  ]);
  // Chosen in a new task's form; clearing them removes the destinations.
  const fresh = draftToInput({
    ...emptyDraft(),
    label: "Tea",
    message: "Tea",
    routeId: "route-9",
    emailAccountId: "acc-2",
    emailTo: "me@example.com",
  }).destinations!;
  assert.deepEqual(
    fresh.map((x) => [x.kind, x.config]),
    [
      ["in_app", undefined],
      ["channel", { presetId: "route-9" }],
      ["email", { accountId: "acc-2", to: "me@example.com" }],
    ],
  );
  assert.deepEqual(
    draftToInput({ ...d, routeId: "", emailAccountId: "", emailTo: " " }).destinations!.map((x) => x.kind),
    ["in_app", "channel"],
  );
});

test("an extension action keeps its command through the form", () => {
  const d = draftFromInput({
    taskType: "extension",
    label: "Sync",
    trigger: { kind: "manual" },
    extensionId: "ext.crm",
    command: "crm.sync",
    commandTitle: "Sync now",
    arguments: { full: true },
  });
  const back = draftToInput(d);
  assert.deepEqual(
    [back.extensionId, back.command, back.commandTitle, back.arguments],
    ["ext.crm", "crm.sync", "Sync now", { full: true }],
  );
});

const accounts = [
  { id: "acc-1", address: "me@example.org" },
  { id: "acc-2", address: "work@example.org" },
];
const email = emailTriggerProvider("org.example", accounts)!;
let ids = 0;
const newId = () => `sub-${++ids}`;

test("the settings form reads a trigger's configuration schema", () => {
  const from = email.triggers.find((t) => t.id === "new_matching_email")!;
  assert.deepEqual(
    configFields(from.configSchema).map((f) => [f.key, f.kind, f.required, f.title]),
    [
      ["accountId", "choice", true, "Account"],
      ["folder", "text", false, "Folder"],
      ["sender", "text", false, "From"],
      ["subjectContains", "text", false, "Subject contains"],
      ["mustHaveAttachments", "boolean", false, "Only email with attachments"],
    ],
  );
  assert.deepEqual(configFields(from.configSchema)[0].options, [
    { value: "acc-1", label: "me@example.org" },
    { value: "acc-2", label: "work@example.org" },
  ]);
  // Other simple kinds; properties the form cannot show are left out.
  const fields = configFields({
    type: "object",
    required: ["limit", "mode"],
    properties: {
      limit: { type: "integer", minimum: 1 },
      ratio: { type: ["number", "null"], title: "Ratio" },
      mode: { enum: ["fast", "slow"], default: "slow" },
      tags: { type: "array", items: { type: "string" } },
      nested: { type: "object" },
    },
  });
  assert.deepEqual(
    fields.map((f) => [f.key, f.kind, f.required]),
    [
      ["limit", "integer", true],
      ["ratio", "number", false],
      ["mode", "choice", true],
    ],
  );
  assert.equal(fieldValue(fields[0], ""), undefined);
  assert.equal(fieldValue(fields[0], "12"), 12);
  assert.equal(fieldValue(fields[0], "twelve"), "twelve", "unparsed numbers stay text for the check to name");
  assert.equal(fieldValue(fields[2], "fast"), "fast");
  assert.equal(fieldValue(fields[2], "other"), undefined);
});

test("choosing a trigger: defaults, carried values and the subscription id", () => {
  const first = chooseAppTrigger(null, email, undefined, newId)!;
  assert.equal(first.triggerId, "new_email");
  assert.deepEqual(first.config, { accountId: "acc-1", folder: "INBOX" });
  const edited = { ...first, config: { accountId: "acc-2", folder: "Receipts" } };
  const same = chooseAppTrigger(edited, email, "new_email", newId)!;
  assert.equal(same.subscriptionId, first.subscriptionId, "the same trigger keeps its subscription");
  const other = chooseAppTrigger(edited, email, "new_matching_email", newId)!;
  assert.notEqual(other.subscriptionId, first.subscriptionId, "another trigger is a new subscription");
  assert.deepEqual(
    other.config,
    { accountId: "acc-2", folder: "Receipts", mustHaveAttachments: false },
    "values that fit carry over",
  );
  // An account that is no longer offered falls back to the default.
  const gone = chooseAppTrigger({ ...edited, config: { accountId: "acc-9" } }, email, "new_email_from", newId)!;
  assert.equal(gone.config.accountId, "acc-1");
});

test("saving a connected-app trigger checks its settings against the schema", () => {
  const base = {
    ...emptyDraft(),
    taskType: "prompt" as const,
    label: "Triage",
    prompt: "Sort it",
    schedule: "app" as const,
  };
  const from = chooseAppTrigger(null, email, "new_email_from", newId)!;
  const cases: Array<[string, Record<string, unknown>, string | null]> = [
    ["required text left blank", { sender: "  " }, "From is required."],
    ["required text missing", {}, "From is required."],
    ["a choice not offered", { sender: "boss@example.org", accountId: "acc-9" }, "Choose a valid Account."],
    ["a value of the wrong kind", { sender: "boss@example.org", folder: 7 }, "Folder must be text."],
    ["fine", { sender: " boss@example.org " }, null],
  ];
  for (const [name, patch, error] of cases) {
    const d = { ...base, app: { ...from, config: { ...from.config, ...patch } } };
    if (error)
      assert.throws(
        () => draftToInput(d, [email]),
        (e: Error) => e.message.startsWith(error),
        name,
      );
    else {
      const t = draftToInput(d, [email]).trigger as Record<string, unknown>;
      assert.deepEqual(t, {
        kind: "extension.trigger",
        subscriptionId: from.subscriptionId,
        extensionId: "org.example.email",
        extensionName: "Email",
        providerId: "email",
        providerName: "Email",
        triggerId: "new_email_from",
        triggerName: "New email from",
        delivery: "polling",
        config: { accountId: "acc-1", folder: "INBOX", sender: "boss@example.org" },
      });
      // ... and reads back into the same draft.
      const back = draftFromInput({ taskType: "prompt", label: "Triage", prompt: "Sort it", trigger: t });
      assert.equal(back.schedule, "app");
      assert.deepEqual(back.app, { ...from, config: t.config });
    }
  }
  // What the form does not check itself, the schema does.
  const counted: TriggerProvider = {
    ...email,
    triggers: [
      {
        id: "n",
        name: "N",
        delivery: ["polling"],
        configSchema: { type: "object", properties: { limit: { type: "integer", title: "Limit", minimum: 1 } } },
      },
    ],
  };
  const app = { ...from, triggerId: "n", config: { limit: 0 } };
  assert.throws(
    () => draftToInput({ ...base, app }, [counted]),
    (e: Error) => e.message.startsWith("The trigger settings are not valid:"),
  );
  assert.throws(() => draftToInput({ ...base, app: { ...app, config: { limit: 1.5 } } }, [counted]), {
    message: "Limit must be a whole number.",
  });
  assert.deepEqual(
    (draftToInput({ ...base, app: { ...app, config: { limit: 3 } } }, [counted]).trigger as { config: unknown }).config,
    { limit: 3 },
  );
  // Optional text left blank is not stored.
  const matching = chooseAppTrigger(null, email, "new_matching_email", newId)!;
  const saved = draftToInput(
    { ...base, app: { ...matching, config: { ...matching.config, sender: "", subjectContains: "" } } },
    [email],
  ).trigger as { config: unknown };
  assert.deepEqual(saved.config, { accountId: "acc-1", folder: "INBOX", mustHaveAttachments: false });
  // A source no longer offered keeps its stored settings; no trigger at all is the save error.
  const kept = draftToInput({ ...base, app: { ...from, config: { sender: "" } } }, []).trigger as { config: unknown };
  assert.deepEqual(kept.config, { sender: "" });
  assert.deepEqual(draftToInput({ ...base, app: null }, [email]).trigger, { kind: "extension.trigger" });
});
