// The local chat's slash commands and palette over in-memory fakes: Data Sync by account state,
// help, the untouched-new-chat subset, skills counts, pending model choices and /btw.
import assert from "node:assert/strict";
import { test } from "node:test";
import type { AccountView } from "../src/cloud/account-state";
import { LocalCommands } from "../src/commands/local";
import type { CommandReply } from "../src/commands/reply";
import { runSyncCommand, syncCommandOptions, type SyncAccount } from "../src/commands/sync";
import { parseSlashCommand, type Skill } from "../src/send/slash";
import type { ConversationRow } from "../src/turns/conversation-db";
import type { ProviderWithModels } from "../src/turns/providers";
import { AssistantStore } from "../src/turns/store";
import { ToolRegistry } from "../src/turns/tools";
import { FakeEnv, FakeTransport } from "./support/fake";

const view = (p: Partial<AccountView> = {}): AccountView => ({
  configured: true,
  loaded: true,
  loading: false,
  authBusy: false,
  promoBusy: false,
  syncBusy: false,
  user: { id: "u", email: "ann@example.com", name: "Ann" },
  device: { id: "d1", status: "approved", name: "Laptop" },
  devices: [],
  syncAccount: null,
  cloudPromos: [],
  authState: { sessionToken: "t", rootKey: "k" },
  authError: null,
  syncError: null,
  lastSyncAt: null,
  lastSyncSummary: null,
  firstSyncChoice: null,
  ...p,
});

function account(p: Partial<AccountView> = {}) {
  const calls: string[] = [];
  let state = view(p);
  const a: SyncAccount & { calls: string[] } = {
    calls,
    get state() {
      return state;
    },
    hasSession: () => !!state.authState.sessionToken,
    hasRootKey: () => !!state.authState.rootKey,
    previewFirstSyncSetup: async () => {
      calls.push("preview");
      return null;
    },
    syncNow: async () => {
      calls.push("sync");
      state = { ...state, lastSyncSummary: "Uploaded 3 changes." };
    },
    signOut: async () => {
      calls.push("signOut");
      state = { ...state, user: null, authState: {} };
    },
    openCloudSettings: () => calls.push("settings"),
  };
  return a;
}

const choice = {
  cloudItemCount: 1,
  thisDeviceItemCount: 2,
  cloudOnlyCount: 0,
  thisDeviceOnlyCount: 1,
  identicalItemCount: 0,
  conflictCount: 1,
};

test("Data Sync entries follow the account's state", () => {
  const names = (configured: boolean, a: SyncAccount | null) => syncCommandOptions(configured, a).map((e) => e.name);
  const cases: Array<[string, boolean, SyncAccount | null, string[]]> = [
    ["not in this build", false, account(), []],
    ["not loaded", true, account({ loaded: false }), ["sync-status"]],
    ["signed out", true, account({ user: null }), ["connect-cloud", "sync-status"]],
    [
      "choice pending",
      true,
      account({ firstSyncChoice: choice }),
      ["sync-status", "sync-review", "sync-devices", "logout"],
    ],
    ["ready", true, account(), ["sync-status", "sync-now", "sync-devices", "logout"]],
    ["syncing", true, account({ syncBusy: true }), ["sync-status", "sync-devices", "logout"]],
    ["no root key", true, account({ authState: { sessionToken: "t" } }), ["sync-status", "sync-devices", "logout"]],
  ];
  for (const [name, configured, a, want] of cases) assert.deepEqual(names(configured, a), want, name);
});

test("Data Sync commands answer for the account and start nothing they should not", async () => {
  const run = async (name: string, a: SyncAccount) => {
    const shown: CommandReply[] = [];
    await runSyncCommand(name, a, (r) => shown.push(r));
    return shown;
  };
  const busy = account({ syncBusy: true });
  assert.deepEqual(
    (await run("sync-now", busy)).map((r) => [r.title, r.content]),
    [["Data Sync", "Data Sync is already running on this device."]],
  );
  assert.deepEqual(busy.calls, []);

  const ready = account({
    devices: [
      { id: "d1", status: "approved", name: "Laptop" },
      { id: "d2", status: "pending", name: "Phone" },
    ],
  });
  const synced = await run("sync-now", ready);
  assert.deepEqual(
    synced.map((r) => [r.isStreaming, r.content]),
    [
      [true, ""],
      [false, "Uploaded 3 changes."],
    ],
  );
  assert.deepEqual(ready.calls, ["sync"]);
  assert.equal(
    (await run("sync-status", account()))[0].content,
    [
      "Data Sync: Ready on this device",
      "Account: Ann <ann@example.com>",
      "This device: Laptop",
      "Last sync: Never yet",
      "Next step: use /sync-now when you want to sync immediately.",
    ].join("\n"),
  );
  assert.equal(
    (await run("sync-devices", ready))[0].content,
    [
      "Devices linked to ann@example.com",
      "",
      "Ready",
      "- Laptop (This device) — Ready",
      "",
      "Waiting to join",
      "- Phone — Waiting to join",
    ].join("\n"),
  );
  const pending = account({ firstSyncChoice: choice });
  const review = await run("sync-now", pending);
  assert.equal(review[0].title, "Data Sync setup");
  assert.match(
    review[0].content,
    /^Before this device can sync.*\nSaved in cloud: 1 item\nOn this device: 2 items\nOnly in cloud: 0\nOnly on this device: 1\nConflicts: 1\n/s,
  );
  assert.deepEqual(pending.calls, ["settings"]);
  const out = account();
  assert.equal((await run("logout", out)).at(-1)!.content, "Zudori Didu Rozaz is now disconnected on this device.");
  assert.equal((await run("logout", out)).at(-1)!.content, "Zudori Didu Rozaz is already disconnected on this device.");
});

const providers: ProviderWithModels[] = ["a", "b", "c"].map((id) => ({
  id,
  name: `Prov ${id.toUpperCase()}`,
  type: "openai",
  apiKey: "",
  baseUrl: "",
  metadata: null,
  customModels: [],
}));

function commands(
  opts: { cloud?: SyncAccount | null; skills?: unknown[]; conversations?: ConversationRow[]; included?: Skill[] } = {},
) {
  const transport = new FakeTransport({ skills_list_installed: () => opts.skills ?? [] });
  const env = new FakeEnv();
  const store = new AssistantStore({
    transport,
    env,
    db: async () => {
      throw new Error("no database here");
    },
    tools: new ToolRegistry(),
    createProvider: () => {
      throw new Error("no model");
    },
  });
  const chosen: Array<[string, string]> = [];
  const c = new LocalCommands({
    transport,
    env,
    store,
    db: async () => {
      throw new Error("no database here");
    },
    composer: () => ({ providerId: "a", model: "m", workspacePath: null }),
    providers: () => providers,
    modelCatalog: () =>
      providers.map((p) => ({
        providerId: p.id,
        providerName: p.name,
        models: [{ providerId: p.id, providerName: p.name, model: "gpt-4o", displayName: "gpt-4o" }],
      })),
    conversations: () => opts.conversations ?? [],
    reloadConversations: async () => {},
    chooseModel: (p, m) => chosen.push([p, m]),
    cloudConfigured: () => !!opts.cloud,
    cloud: () => opts.cloud ?? null,
    includedSkills: () => opts.included ?? [],
  });
  const run = async (text: string) => {
    await c.handleBuiltin({ content: text, command: parseSlashCommand(text)! });
    return c.reply.value!;
  };
  return { c, store, run, chosen, transport };
}

test("/help lists Data Sync only where the cloud service exists", async () => {
  const without = await commands().run("/help");
  assert.equal(without.title, "Quick actions");
  assert.ok(without.content.startsWith("Quick actions\n- /new: Start fresh"));
  assert.ok(
    without.content.endsWith("- Type / to browse built-in actions, model commands, your shortcuts, and skills."),
  );
  assert.ok(!without.content.includes("playbook-finish-refinement"));
  const withCloud = await commands({ cloud: account({ user: null }) }).run("/help");
  assert.ok(
    withCloud.content.endsWith(
      "\n\nData Sync\n- /connect-cloud: Open cloud settings so you can connect this device.\n- /sync-status: Show whether Data Sync is ready on this device.",
    ),
  );
});

test("an untouched new chat offers only the first built-in commands; a chat with messages offers all", () => {
  const conv = { id: "c1", title: "New Conversation", bot_id: null } as ConversationRow;
  const { c, store } = commands({ conversations: [conv] });
  const all = ["new", "help", "status", "ai", "model", "list-skills", "recap", "compact", "goal", "btw"];
  assert.deepEqual(
    c.visibleBuiltins().map((b) => b.name),
    ["help", "status", "ai", "model", "list-skills", "goal"],
  );
  store.activateEmptyConversation("c1");
  assert.deepEqual(
    c.visibleBuiltins().map((b) => b.name),
    ["help", "status", "ai", "model", "list-skills", "goal"],
  );
  store.views.value = {
    c1: { ...store.conversations.view("c1"), messages: [{ id: "m", role: "user", content: "hi", createdAt: "" }] },
  };
  assert.deepEqual(
    c.visibleBuiltins().map((b) => b.name),
    all,
  );
});

test("/list-skills counts included and installed skills", async () => {
  const included = ["one", "two"].map(
    (name) =>
      ({
        name,
        description: "",
        source: "built-in",
        dirPath: `/app/${name}`,
        argumentHint: null,
        userInvocable: true,
        disableModelInvocation: false,
        body: "",
      }) as Skill,
  );
  const r = await commands({
    included,
    skills: [
      {
        dirPath: "/h/.agents/skills/tidy",
        source: "personal",
        enabled: true,
        skillContent: "---\nname: tidy\n---\nTidy up.",
        frontMatter: {
          name: "tidy",
          description: "",
          argumentHint: null,
          userInvocable: true,
          disableModelInvocation: false,
          bodyStart: 19,
        },
      },
    ],
  }).run("/list-skills");
  assert.deepEqual(
    [r.title, r.content, r.skills?.map((s) => s.source)],
    ["Available skills", "2 included skills and 1 installed skill.", ["built-in", "built-in", "personal"]],
  );
  assert.equal((await commands().run("/list-skills")).content, "No skills found right now.");
});

test("/model use picks from pending choices by number", async () => {
  const { run, chosen } = commands();
  const none = await run("/model use 2");
  assert.equal(
    none.error,
    "That number does not match any pending model choices. Run `/model use <model_id>` or `/model list` first.",
  );
  const ask = await run("/MODELS use GPT-4o");
  assert.equal(ask.title, "Choose a model");
  assert.equal(
    ask.content,
    "I found 3 matches for `GPT-4o`.\nReply with `/model use 1` or the full id below.\n1. a:gpt-4o\n2. b:gpt-4o\n3. c:gpt-4o",
  );
  assert.deepEqual(
    ask.modelGroups?.flatMap((g) => g.models.map((m) => m.optionNumber)),
    [1, 2, 3],
  );
  assert.equal((await run("/model use 4")).error, "That number is out of range. Choose a number from 1 to 3.");
  const done = await run("/model use 2");
  assert.deepEqual(
    [done.title, done.content, chosen],
    ["Model updated", "Using Prov B - gpt-4o now.", [["b", "gpt-4o"]]],
  );
  assert.equal(
    (await run("/model use 1")).error,
    "That number does not match any pending model choices. Run `/model use <model_id>` or `/model list` first.",
  );
  assert.equal((await run("/model use c:gpt-4o")).content, "Using Prov C - gpt-4o now.");
});

test("/btw without a question answers with its usage and asks no model", async () => {
  const { run, transport } = commands();
  const r = await run("/btw    ");
  assert.deepEqual([r.title, r.error], ["By the way", "Use `/btw <question>` for a side question."]);
  assert.equal(
    (await run("/ai reboot")).error,
    "Use `/ai status`, `/ai start`, `/ai stop`, `/ai restart`, or `/ai repair`.",
  );
  assert.deepEqual(transport.calls, []);
});

test("/status reports the chat's model, workspace and switches", async () => {
  const { run } = commands();
  const r = await run("/status");
  assert.equal(r.title, "This chat right now");
  assert.deepEqual(r.content.split("\n"), [
    "This chat right now",
    "Model: Prov A • m",
    "Workspace: None yet",
    "Working Style: Balanced",
    "Terminal access: On",
    "Web access: On",
    "Output Trimming: Off",
    "Caveman Talk: Off",
    "Context Scout: Unavailable",
    "Session: Not started yet",
    "Quick actions: /new, /status, /goal status, /ai status, /model list, /model use <id>, /list-skills, /recap, /help, /btw <question>",
  ]);
  assert.equal(r.status?.model, "Prov A • m");
});
