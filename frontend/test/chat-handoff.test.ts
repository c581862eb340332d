import assert from "node:assert/strict";
import { test } from "node:test";
import type { SqlRunner } from "../src/db/session";
import type { Agent } from "../src/registry/agents";
import {
  agentNameFromChat,
  createAgentFromChat,
  handoffTargets,
  handOffToAgent,
  TEXT,
  type ChatState,
  type HandoffDeps,
} from "../src/ui/views/chat/handoff";

const agent = (p: Partial<Agent>): Agent =>
  ({
    id: "b1",
    name: "Helper",
    status: "ready",
    workspace_path: "/data/.veldrafenn/workspaces/b1",
    directory_access: [],
    provider_id: "agent-p",
    model: "agent-m",
    queue_length: 0,
    ...p,
  }) as unknown as Agent;

function world(conv: Record<string, unknown> | null, agents: Agent[]) {
  const log: unknown[][] = [];
  const db = {
    select: async () => (conv ? [conv] : []),
    execute: async () => ({ rowsAffected: 0 }),
  } as unknown as SqlRunner;
  const list = { value: agents };
  const deps: HandoffDeps = {
    db: async () => db,
    registry: {
      agents: {
        list,
        load: async () => list.value,
        update: async (id, f) => void log.push(["update", id, f]),
        create: async (name, params) => {
          log.push(["create", name, params]);
          list.value = [
            ...list.value,
            {
              ...agent({}),
              id: "new",
              name,
              workspace_path: (params.workspace_path as string) ?? "/data/.veldrafenn/workspaces/new",
              provider_id: null,
              model: null,
            },
          ];
          return { id: "new" };
        },
      },
    },
    // Source workspace first, then the target's; entries concatenated.
    buildAccess: (a) => ({
      workspacePath: a.sourceWorkspacePath ?? a.targetWorkspacePath ?? null,
      directoryAccess: [...(a.sourceDirectoryAccess ?? []), ...(a.targetDirectoryAccess ?? [])],
    }),
    handoff: async (_db, p) => void log.push(["handoff", p]),
  };
  return { deps, log };
}

const chat = (p: Partial<ChatState> = {}): ChatState => ({
  conversationId: "c1",
  hasMessages: true,
  busy: false,
  selected: { providerId: "sel-p", model: "sel-m" },
  ...p,
});
const conv = (p: Record<string, unknown> = {}) => ({
  id: "c1",
  title: "Fix the build",
  workspace_path: null,
  directory_access_json: "[]",
  provider_id: null,
  model: null,
  bot_id: null,
  ...p,
});

test("handing off is refused with the menu's texts", async () => {
  const cases: Array<[Record<string, unknown> | null, Partial<Agent>, Partial<ChatState>, string]> = [
    [conv(), {}, { conversationId: null }, TEXT.noChat],
    [conv(), { id: "other" }, {}, TEXT.gone],
    [conv(), { status: "stopped" }, {}, TEXT.stopped],
    [conv(), { status: "error" }, {}, TEXT.broken],
    [conv({ bot_id: "b9" }), {}, {}, TEXT.owned],
    [conv(), {}, { busy: true }, TEXT.busy],
    [null, {}, {}, TEXT.noChat],
  ];
  for (const [row, a, c, want] of cases) {
    const { deps, log } = world(row, [{ ...agent({}), ...a } as Agent]);
    const out = await handOffToAgent(deps, chat(c), "b1");
    assert.deepEqual(out, { ok: false, message: want });
    assert.deepEqual(log, [], want);
  }
});

test("a handoff merges the chat's folders into the agent and keeps the chat's model", async () => {
  const { deps, log } = world(
    conv({
      workspace_path: "/srv/app",
      directory_access_json: '[{"path":"/srv/docs","access":"read_only"}]',
      provider_id: "chat-p",
    }),
    [{ ...agent({}), directory_access: [{ path: "/srv/extra", access: "read_write" }] } as Agent],
  );
  const out = await handOffToAgent(deps, chat(), "b1");
  assert.deepEqual(out, { ok: true, title: "Chat handed off", message: "Helper can continue from here." });
  const access = [
    { path: "/srv/docs", access: "read_only" },
    { path: "/srv/extra", access: "read_write" },
  ];
  assert.deepEqual(log, [
    ["update", "b1", { directory_access: access, workspace_path: "/srv/app", workspace_mode: "custom" }],
    [
      "handoff",
      {
        conversationId: "c1",
        botId: "b1",
        scopeKey: "local::b1",
        titleSeed: "Helper",
        workspacePath: "/srv/app",
        directoryAccess: access,
        providerId: "chat-p",
        model: "sel-m",
      },
    ],
  ]);

  // Without a folder of the chat the agent keeps its own (managed) one.
  const plain = world(conv(), [agent({})]);
  await handOffToAgent(plain.deps, chat({ selected: null }), "b1");
  assert.deepEqual(plain.log[0], ["update", "b1", { directory_access: [] }]);
  assert.deepEqual((plain.log[1][1] as Record<string, unknown>).providerId, "agent-p");
});

test("an agent made from a chat is named from it, created with the chat's settings and handed the chat", async () => {
  assert.equal(agentNameFromChat("A".repeat(60), null), `${"A".repeat(48)} Agent`);
  assert.equal(agentNameFromChat("New Conversation", "/home/me/site/"), "site Agent");
  assert.equal(agentNameFromChat("  ", null), "Chat Agent");

  const { deps, log } = world(
    conv({
      title: "Release notes",
      workspace_path: "/srv/app",
      model: "chat-m",
      working_style: "careful",
      computer_use_enabled: 1,
      data_protection_enabled: 1,
    }),
    [],
  );
  const out = await createAgentFromChat(deps, chat());
  assert.deepEqual(out, {
    ok: true,
    title: "Agent created from chat",
    message: "Release notes Agent can continue from here.",
  });
  assert.deepEqual(log[0], [
    "create",
    "Release notes Agent",
    {
      workspace_path: "/srv/app",
      directory_access: [],
      provider_id: "sel-p",
      model: "chat-m",
      working_style: "careful",
      runtime_id: "host",
      approval_mode: "balanced",
      shell_access_enabled: true,
      web_access_enabled: true,
      data_protection_enabled: true,
      data_protection_tool_outputs_enabled: true,
      computer_use_enabled: true,
    },
  ]);
  assert.equal((log[2] as [string, Record<string, unknown>])[1].botId, "new");

  for (const [row, c, want] of [
    [conv({ bot_id: "b1" }), {}, TEXT.owned],
    [conv(), { busy: true }, TEXT.busy],
    [conv(), { conversationId: null }, TEXT.noChat],
  ] as const) {
    const w = world(row, []);
    assert.deepEqual(await createAgentFromChat(w.deps, chat(c)), { ok: false, message: want });
  }
});

test("the agent list is offered only for an idle chat with messages that belongs to no agent", () => {
  const agents = [
    agent({}),
    { ...agent({}), id: "b2", name: "alpha" } as Agent,
    { ...agent({}), id: "b3", name: "Zed" } as Agent,
  ];
  assert.deepEqual(
    handoffTargets({ ...chat(), botId: null }, agents).map((a) => a.id),
    ["b2", "b1", "b3"],
  );
  assert.deepEqual(handoffTargets({ ...chat({ hasMessages: false }), botId: null }, agents), []);
  assert.deepEqual(handoffTargets({ ...chat({ busy: true }), botId: null }, agents), []);
  assert.deepEqual(handoffTargets({ ...chat(), botId: "b1" }, agents), []);
});
