import assert from "node:assert/strict";
import { test } from "node:test";
import { signal } from "@preact/signals";
import type { Agent } from "../src/registry/agents";
import type { Registry } from "../src/registry/store";
import type { Channel } from "../src/registry/channel-list";
import type { DispatchContext } from "../src/tools/dispatch";
import { channelsRouter } from "../src/agents/channels-router";
import { FakeTransport } from "./support/fake";

const TOKEN = "123456:SECRET-TOKEN";

// A registry double that records what the router asked of it.
function fakeRegistry() {
  const log: Array<[string, ...unknown[]]> = [];
  const channels = signal<Channel[]>([
    {
      id: "tg1",
      name: "Team",
      platform: "telegram",
      token: TOKEN,
      trigger_word: null,
      auto_connect_enabled: true,
      connected: true,
      pending: false,
      bot_name: "vf_bot",
      error: null,
    },
    {
      id: "wa1",
      name: "Phone",
      platform: "whatsapp",
      token: null,
      trigger_word: null,
      auto_connect_enabled: false,
      connected: false,
      pending: false,
      bot_name: null,
      error: null,
    },
  ]);
  const agents = signal<Agent[]>([
    {
      id: "b1",
      name: "Helper",
      status: "ready",
      queue_length: 1,
      runtime_id: "host",
      approval_mode: "balanced",
      channel_binding: null,
    } as unknown as Agent,
    {
      id: "b2",
      name: "Idle",
      status: "stopped",
      queue_length: 0,
      runtime_id: "host",
      approval_mode: "balanced",
      channel_binding: null,
    } as unknown as Agent,
  ]);
  const patch = (id: string, p: Partial<Channel>) =>
    (channels.value = channels.value.map((c) => (c.id === id ? { ...c, ...p } : c)));
  const reg = {
    agents: {
      list: agents,
      load: async () => agents.value,
      create: async (name: string, params: Record<string, unknown>) => {
        log.push(["createAgent", name, params]);
        return { id: "new-bot" };
      },
      update: async (id: string, fields: unknown) => void log.push(["updateAgent", id, fields]),
      stop: async (id: string) => void log.push(["stopAgent", id]),
      remove: async (id: string, c: boolean) => void log.push(["deleteAgent", id, c]),
      bind: async (id: string, b: unknown) => void log.push(["bindAgent", id, b]),
    },
    channels: {
      list: channels,
      load: async () => channels.value,
      add: async (c: Record<string, unknown>) => {
        log.push(["addChannel", c]);
        channels.value = [
          ...channels.value,
          {
            id: "new-ch",
            name: String(c.name),
            platform: String(c.platform),
            token: (c.token as string) ?? null,
            trigger_word: null,
            auto_connect_enabled: false,
            connected: false,
            pending: false,
            bot_name: null,
            error: null,
          },
        ];
        return "new-ch";
      },
      update: async (id: string, c: unknown) => void log.push(["updateChannel", id, c]),
      connect: async (id: string) => {
        log.push(["connectChannel", id]);
        const c = channels.value.find((x) => x.id === id)!;
        if (c.token === "bad") {
          patch(id, { error: "Unauthorized" });
          throw new Error("Unauthorized");
        }
        patch(id, c.platform === "whatsapp" ? { pending: true } : { connected: true, bot_name: "vf_bot" });
      },
      disconnect: async (id: string) => void log.push(["disconnectChannel", id]),
    },
    saveSenderGroup: async (g: { id: string }) => {
      log.push(["saveSenderGroup", g]);
      return g.id;
    },
  };
  return { reg: reg as unknown as Registry, log, channels };
}

function setup(withSubmit = true) {
  const { reg, log, channels } = fakeRegistry();
  const submitted: unknown[] = [];
  const router = channelsRouter({
    registry: reg,
    submitPrompt: withSubmit ? async (id: string, p: string) => (submitted.push([id, p]), p !== "refused") : null,
  });
  const transport = new FakeTransport({ send_channel_message: () => null, send_channel_typing: () => null });
  const ctx = { transport, flags: {} } as unknown as DispatchContext;
  const call = (name: string, input: Record<string, unknown> = {}) => router({ id: "t1", name, input }, ctx);
  return { router, call, log, transport, submitted, channels };
}

test("every channel tool maps its input to the registry and answers in words", async () => {
  const cases: Array<{
    name: string;
    input?: Record<string, unknown>;
    text: RegExp;
    error?: boolean;
    log?: unknown[];
  }> = [
    { name: "get_bot", input: { bot_id: "zz" }, text: /^Agent 'zz' not found$/, error: true },
    { name: "get_bot", input: {}, text: /^bot_id is required\.$/, error: true },
    {
      name: "create_bot",
      input: {
        name: "Scout",
        instructions: "Be brief",
        model: "m1",
        approval_mode: "guided",
        shell_access_enabled: false,
      },
      text: /Created agent Scout \(new-bot\)/,
      log: [
        "createAgent",
        "Scout",
        { custom_instructions: "Be brief", model: "m1", approval_mode: "guided", shell_access_enabled: false },
      ],
    },
    {
      name: "update_bot",
      input: { bot_id: "b1", name: "Renamed", workspace_path: "" },
      text: /Updated agent Renamed/,
      log: ["updateAgent", "b1", { workspace_path: null, workspace_mode: "managed", name: "Renamed" }],
    },
    { name: "update_bot", input: { bot_id: "b1" }, text: /^Nothing to change/, error: true },
    { name: "stop_bot", input: { bot_id: "b1" }, text: /Stopped agent Helper/, log: ["stopAgent", "b1"] },
    { name: "delete_bot", input: { bot_id: "b2" }, text: /Deleted agent Idle/, log: ["deleteAgent", "b2", true] },
    { name: "enqueue_prompt", input: { bot_id: "b2", prompt: "hi" }, text: /Idle is not running/, error: true },
    {
      name: "add_channel",
      input: { platform: "Discord", name: "Guild", token: "d-tok" },
      text: /^Added channel Guild \(new-ch\)\.$/,
      log: ["addChannel", { name: "Guild", platform: "discord", token: "d-tok", triggerWord: null }],
    },
    { name: "add_channel", input: { platform: "telegram" }, text: /needs a bot token/ },
    { name: "add_channel", input: { platform: "irc" }, text: /^Unknown platform 'irc'/, error: true },
    {
      name: "connect_channel",
      input: { channel_id: "wa1" },
      text: /WhatsApp pairing started for Phone/,
      log: ["connectChannel", "wa1"],
    },
    { name: "connect_channel", input: { channel_id: "nope" }, text: /^Channel 'nope' not found$/, error: true },
    {
      name: "disconnect_channel",
      input: { channel_id: "tg1" },
      text: /^Disconnected Team\.$/,
      log: ["disconnectChannel", "tg1"],
    },
    { name: "configure_channel", input: { channel_id: "tg1", bot_id: "b1" }, text: /chat_id is required/, error: true },
    {
      name: "configure_channel",
      input: { channel_id: "tg1", bot_id: "b1", chat_id: "42", sender_group_ids: ["Ops"] },
      text: /agent b1 bound to chat 42/,
      log: [
        "bindAgent",
        "b1",
        { channelId: "tg1", platform: "telegram", chatId: "tg:42", triggerWord: null, senderGroupIds: ["Ops"] },
      ],
    },
    {
      name: "connect_telegram",
      input: {},
      text: /Give channel_id of a Telegram connection, or bot_token/,
      error: true,
    },
    {
      name: "connect_telegram",
      input: { channel_id: "wa1" },
      text: /is a WhatsApp connection, not Telegram/,
      error: true,
    },
    {
      name: "connect_telegram",
      input: { bot_token: "t2", name: "Second" },
      text: /^Second is connected as vf_bot\.$/,
      log: ["addChannel", { name: "Second", platform: "telegram", token: "t2", triggerWord: null }],
    },
    {
      name: "send_channel_message",
      input: { channel_id: "tg1", chat_id: "42" },
      text: /^text is required\.$/,
      error: true,
    },
    { name: "setup_telegram_channel", input: { bot_token: "t3" }, text: /^chat_id is required\.$/, error: true },
  ];
  for (const c of cases) {
    const { call, log } = setup();
    const r = await call(c.name, c.input);
    assert.ok(r, c.name);
    assert.match(r!.content, c.text, `${c.name} ${JSON.stringify(c.input)}`);
    assert.equal(r!.isError, !!c.error, `${c.name} error flag: ${r!.content}`);
    if (c.log)
      assert.deepEqual(
        log.find((l) => l[0] === c.log![0]),
        c.log,
        c.name,
      );
  }
});

test("answers never carry a bot token", async () => {
  const { call } = setup();
  for (const [name, input] of [
    ["list_channels", {}],
    ["get_channel_status", { channel_id: "tg1" }],
    ["list_bots", {}],
    ["connect_telegram", { bot_token: TOKEN.replace("SECRET", "OTHER") }],
    ["configure_channel", { channel_id: "tg1", token: "x:NEWSECRET" }],
  ] as const) {
    const r = await call(name, input);
    assert.ok(r && !r.content.includes("SECRET"), `${name}: ${r?.content}`);
  }
  const status = JSON.parse((await call("get_channel_status", { channel_id: "tg1" }))!.content);
  assert.deepEqual(status, {
    id: "tg1",
    name: "Team",
    platform: "telegram",
    connected: true,
    pending: false,
    auto_connect: true,
    bot_name: "vf_bot",
    error: null,
    trigger_word: null,
    has_token: true,
  });
});

test("messages and typing go to the back-end with the chat address of the connection's network", async () => {
  const { call, transport } = setup();
  assert.equal(
    (await call("send_channel_message", { channel_id: "tg1", chat_id: "42", text: "hello" }))!.isError,
    false,
  );
  assert.equal((await call("send_channel_typing", { channel_id: "tg1", chat_id: "tg:42" }))!.isError, false);
  assert.deepEqual(transport.calls, [
    { cmd: "send_channel_message", args: { channelId: "tg1", chatId: "tg:42", text: "hello" } },
    { cmd: "send_channel_typing", args: { channelId: "tg1", chatId: "tg:42" } },
  ]);
});

test("end-to-end setup connects, creates the bound agent and limits its senders; a failed connection stops it", async () => {
  const { call, log } = setup();
  const r = await call("setup_telegram_channel", {
    bot_token: "t9",
    chat_id: "-100",
    sender_ids: ["7", "8"],
    bot_name: "Desk",
    model: "m1",
  });
  assert.equal(r!.isError, false, r!.content);
  assert.match(
    r!.content,
    /^1\. Telegram is connected as vf_bot\.\n2\. Created agent Desk \(new-bot\) bound to chat -100\.\n3\. Only these 2 senders may talk to it: 7, 8\.$/,
  );
  assert.deepEqual(
    log.find((l) => l[0] === "saveSenderGroup"),
    [
      "saveSenderGroup",
      {
        id: "desk-senders",
        name: "Desk senders",
        members: [
          { sender_identity: "telegram:new-ch:7", label: null },
          { sender_identity: "telegram:new-ch:8", label: null },
        ],
      },
    ],
  );
  assert.deepEqual(
    log.find((l) => l[0] === "createAgent"),
    [
      "createAgent",
      "Desk",
      {
        model: "m1",
        channel_binding: {
          channel_id: "new-ch",
          platform: "telegram",
          chat_id: "tg:-100",
          trigger_word: null,
          sender_group_ids: ["desk-senders"],
          channel_preset_id: null,
        },
      },
    ],
  );

  const bad = setup();
  const failed = await bad.call("setup_telegram_channel", { bot_token: "bad", chat_id: "1" });
  assert.equal(failed!.isError, true);
  assert.match(failed!.content, /Unauthorized/);
  assert.equal(
    bad.log.some((l) => l[0] === "createAgent"),
    false,
  );
});

test("enqueue_prompt is served only with a prompt hand-off; other names are left to other routers", async () => {
  const withIt = setup();
  assert.ok(withIt.router.names.includes("enqueue_prompt"));
  assert.equal((await withIt.call("enqueue_prompt", { bot_id: "b1", prompt: "  " }))!.content, "Prompt dispatched");
  assert.deepEqual(withIt.submitted, [["b1", "  "]]);
  const refused = await withIt.call("enqueue_prompt", { bot_id: "b1", prompt: "refused" });
  assert.deepEqual(
    [refused!.isError, refused!.content],
    [true, "Agent Helper did not take the prompt. Check it in Agents, then try again."],
  );
  const without = setup(false);
  assert.ok(!without.router.names.includes("enqueue_prompt"));
  assert.equal(await without.call("enqueue_prompt", { bot_id: "b1", prompt: "x" }), null);
  assert.equal(await without.call("list_pending_approvals"), null);
  assert.equal(without.router.names.length, 20);
});
