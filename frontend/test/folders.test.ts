// The folders tools may reach and the folder a chat works in.
import assert from "node:assert/strict";
import { signal } from "@preact/signals";
import { test } from "node:test";
import { mountAllowlistFromSetting } from "../src/permissions/mount-allowlist";
import { readLastWorkspace, ShellState } from "../src/shell/app-state";
import { startupTasks } from "../src/shell/tasks";
import type { ConversationRow } from "../src/turns/conversation-db";
import type { AssistantStore } from "../src/turns/store";
import { ChatController } from "../src/ui/views/chat/controller";
import { FakeEnv, FakeTransport } from "./support/fake";
import { NO_AGENTS } from "./support/records";

function settingsDb(settings: Record<string, unknown>, conversations: Partial<ConversationRow>[] = []) {
  const stored = new Map(Object.entries(settings).map(([k, v]) => [k, JSON.stringify(v)]));
  return {
    stored,
    async select(sql: string, values: unknown[] = []) {
      if (sql.includes("FROM settings")) {
        const v = stored.get(String(values[0]));
        return (v === undefined ? [] : [{ value: v }]) as never[];
      }
      if (sql.includes("FROM conversations")) {
        return (sql.includes("WHERE id") ? conversations.filter((c) => c.id === values[0]) : conversations) as never[];
      }
      return [] as never[];
    },
    async execute(sql: string, values: unknown[] = []) {
      if (sql.includes("INTO settings")) stored.set(String(values[0]), String(values[1]));
      return { rowsAffected: 1 } as never;
    },
  };
}

// A chat controller over a fake database and store (no model, no agents).
function chatOver(db: ReturnType<typeof settingsDb>, transport: FakeTransport) {
  const current = signal<string | null>(null);
  const titled = signal<{ conversationId: string; title: string } | null>(null);
  const store = {
    deps: { transport },
    current,
    titled,
    drainer: { marked: new Set() },
    view: () => ({ messages: [] }),
    loadMessages: async () => {},
  } as unknown as AssistantStore;
  const chat = new ChatController(
    store,
    async () => db as never,
    new FakeEnv(),
    () => {
      throw new Error("no model");
    },
    NO_AGENTS,
    transport,
  );
  return { chat, current, titled };
}

test("every start sets the mount allowlist: the stored one, else every path", async () => {
  const cases: Array<[string, Record<string, unknown>, unknown]> = [
    [
      "unset",
      {},
      {
        allowed_roots: [{ path: "*", read_write: true, description: "Allow all paths (default)" }],
        blocked_patterns: [".ssh", ".gnupg", ".aws", ".env", "credentials", "private_key", "id_rsa", "id_ed25519"],
      },
    ],
    [
      "stored",
      {
        mount_allowlist: {
          allowed_roots: [{ path: "/home/me/Проекты", read_write: false }],
          blocked_patterns: ["секрет"],
        },
      },
      { allowed_roots: [{ path: "/home/me/Проекты", read_write: false }], blocked_patterns: ["секрет"] },
    ],
    [
      "camel case",
      {
        mount_allowlist: {
          allowedRoots: [{ path: "/srv", readWrite: true, description: "Server" }],
          blockedPatterns: [],
        },
      },
      { allowed_roots: [{ path: "/srv", read_write: true, description: "Server" }], blocked_patterns: [] },
    ],
  ];
  for (const [name, settings, want] of cases) {
    const transport = new FakeTransport({ set_mount_allowlist: () => null, set_network_guard_config: () => null });
    const tasks = startupTasks(new ShellState({} as never), settingsDb(settings) as never, transport, {} as never, {
      info() {},
      error() {},
    });
    await tasks["apply-security-policies"]();
    assert.deepEqual(
      transport.named("set_mount_allowlist").map((c) => c.args.allowlist),
      [want],
      name,
    );
  }
  assert.deepEqual(
    mountAllowlistFromSetting("broken").allowed_roots.map((r) => r.path),
    ["*"],
  );
});

test("a new chat starts in the folder the user chose, never in an agent's managed folder", async () => {
  const agentFolder = "/home/me/.local/share/veldraorlix/workspaces/bot-1";
  const db = settingsDb({}, [
    { id: "c-agent", workspace_path: agentFolder, bot_id: "bot-1" },
    { id: "c-mine", workspace_path: "/home/me/Документы/план", bot_id: null },
  ]);
  const transport = new FakeTransport({
    workspace_path_status: () => ({ exists: true, isDirectory: true }),
    set_workspace: () => null,
  });
  const { chat, current } = chatOver(db, transport);
  await chat.refreshConversations();

  // Restored from `last_workspace` at start-up; an agent's managed folder is not taken.
  chat.folders.restoreLastFolder(agentFolder);
  assert.equal(chat.workspace.value, null);
  chat.folders.restoreLastFolder("/home/me/Документы/план");
  assert.equal(chat.workspace.value, "/home/me/Документы/план");

  // Opening the agent's chat shows its folder; the next new chat does not inherit it.
  current.value = "c-agent";
  await chat.open("c-agent");
  assert.equal(chat.workspace.value, agentFolder);
  chat.newChat();
  assert.equal(chat.workspace.value, "/home/me/Документы/план");

  // A folder chosen for a new chat is remembered for the next start.
  assert.equal(await chat.folders.chooseWorkspace("/home/me/新项目"), null);
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(db.stored.get("last_workspace"), JSON.stringify("/home/me/新项目"));
  current.value = "c-mine";
  await chat.open("c-mine");
  assert.equal(chat.workspace.value, "/home/me/Документы/план");
  chat.newChat();
  assert.equal(chat.workspace.value, "/home/me/新项目");
});

test("the last folder reads as a JSON string or as the plain path older versions stored", async () => {
  const cases: Array<[string | undefined, string | null]> = [
    [JSON.stringify("/home/me/Проект"), "/home/me/Проект"],
    ["/home/me/plain путь", "/home/me/plain путь"],
    [undefined, null],
    ["42", null],
    ["  ", null],
  ];
  for (const [stored, want] of cases) {
    const db = settingsDb({});
    if (stored !== undefined) db.stored.set("last_workspace", stored);
    assert.equal(await readLastWorkspace(db as never), want, String(stored));
  }
});

test("a chat named after its first answer shows its name in the list", async () => {
  const rows: Partial<ConversationRow>[] = [{ id: "c-1", title: "Neuer Chat", workspace_path: null, bot_id: null }];
  const { chat, titled } = chatOver(settingsDb({}, rows), new FakeTransport({}));
  await chat.refreshConversations();
  rows[0] = { ...rows[0], title: "Überweisung prüfen" };
  titled.value = { conversationId: "c-1", title: "Überweisung prüfen" };
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(
    chat.conversations.value.map((c) => c.title),
    ["Überweisung prüfen"],
  );
});
