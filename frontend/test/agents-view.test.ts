import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import type { Agent } from "../src/registry/agents";
import { Registry } from "../src/registry/store";
import { type Channel } from "../src/registry/channel-list";
import { type ChannelPreset } from "../src/registry/channel-presets";
import { agentMessages, recentSenders } from "../src/ui/views/agents/activity";
import { channelInput, checkChannel } from "../src/ui/views/agents/channels";
import {
  checkDraft,
  draftFromAgent,
  draftParams,
  emptyDraft,
  statusLabel,
  toggleCurated,
  type AgentDraft,
} from "../src/ui/views/agents/form";
import { qrPath } from "../src/ui/views/agents/qr";
import { botState } from "./support/answers";
import { FakeTransport } from "./support/fake";

const channel = (p: Partial<Channel> = {}): Channel => ({
  id: "c1",
  name: "Team",
  platform: "telegram",
  token: "123:SECRET",
  trigger_word: null,
  auto_connect_enabled: true,
  connected: true,
  pending: false,
  bot_name: "vf_bot",
  error: null,
  ...p,
});
const preset: ChannelPreset = {
  id: "r1",
  name: "Ops",
  channel_id: "c1",
  platform: "telegram",
  address: "777",
  trigger_word: "bot",
  sender_group_ids: ["Team A!"],
};
const ctx = { channels: [channel(), channel({ id: "m1", platform: "veldra_mobile", token: null })], presets: [preset] };
const draft = (p: Partial<AgentDraft>): AgentDraft => ({ ...emptyDraft(), name: "Helper", ...p });

test("the agent dialog reports each field's problem with the dialog's texts", () => {
  const cases: Array<[Partial<AgentDraft>, Record<string, string>]> = [
    [{}, {}],
    [{ name: "  " }, { name: "Enter a name for this agent." }],
    [{ workspaceMode: "custom", workspacePath: " " }, { workspace: "Choose a work folder for this agent." }],
    [
      { runtime: "container", imageMode: "custom", customImage: "https://ghcr.io/x" },
      { image: "Use the image name without https://." },
    ],
    [{ runtime: "container", imageMode: "custom", customImage: "" }, { image: "Enter an image name." }],
    [
      { runtime: "container", imageMode: "custom", customImage: "debian:12", aptText: "ffmpeg" },
      { image: "Choose either a custom image or extra tools, not both." },
    ],
    [{ runtime: "container", aptText: "ffmpeg Bad_Name" }, { apt: "bad_name is not a valid package name." }],
    [
      { runtime: "container", pythonText: Array.from({ length: 49 }, (_, i) => `p${i}`).join(",") },
      { python: "Choose 48 packages or fewer." },
    ],
    [
      { runtime: "container", cpu: "0.1", memory: "100.5" },
      { cpu: "CPU must be between 0.25 and 64 cores.", memory: "Memory must be between 256 and 262144 MB." },
    ],
    // Container fields do not matter for an agent that runs on the host.
    [{ runtime: "host", cpu: "0", imageMode: "custom", customImage: "" }, {}],
    [
      { bindingKind: "channel", channelId: "gone", chatAddress: "1" },
      { binding: "Choose a connection for this agent." },
    ],
    [
      { bindingKind: "channel", channelId: "c1", chatAddress: "" },
      { binding: "Enter the chat this agent answers in." },
    ],
    [{ bindingKind: "channel", channelId: "m1", chatAddress: "" }, {}],
    [{ bindingKind: "route", presetId: "" }, { binding: "Choose a remote route for this agent." }],
  ];
  for (const [patch, want] of cases) assert.deepEqual(checkDraft(draft(patch), ctx), want, JSON.stringify(patch));
});

test("a draft becomes the back-end's configuration", () => {
  const host = draftParams(
    draft({
      bindingKind: "channel",
      channelId: "c1",
      chatAddress: "12345",
      triggerWord: " hey ",
      senderGroups: [],
      runtime: "host",
      cpu: "2",
      aptText: "ffmpeg",
      dataProtection: true,
    }),
    ctx,
    () => "u",
  );
  assert.equal(host.workspace_path, null);
  assert.equal(host.runtime_id, "host");
  assert.equal(host.container_cpu_limit, null, "container limits are not sent for a host agent");
  assert.deepEqual(host.container_environment, { apt_packages: [], python_packages: [] });
  assert.equal(host.data_protection_tool_outputs_enabled, true, "prompt protection turns on tool-output protection");
  assert.deepEqual(host.channel_binding, {
    channel_id: "c1",
    platform: "telegram",
    chat_id: "tg:12345",
    trigger_word: "hey",
    sender_group_ids: ["anyone"],
    channel_preset_id: null,
  });

  const routed = draftParams(
    draft({
      bindingKind: "route",
      presetId: "r1",
      workspaceMode: "custom",
      workspacePath: " /srv/p ",
      directoryAccess: [
        { path: " /data ", access: "read_only" },
        { path: "", access: "read_write" },
      ],
    }),
    ctx,
  );
  assert.equal(routed.workspace_path, "/srv/p");
  assert.deepEqual(routed.directory_access, [{ path: "/data", access: "read_only" }]);
  assert.deepEqual(routed.channel_binding, {
    channel_id: "c1",
    platform: "telegram",
    chat_id: "tg:777",
    trigger_word: "bot",
    sender_group_ids: ["team-a"],
    channel_preset_id: "r1",
  });

  const boxed = draftParams(
    draft({
      runtime: "container",
      networkMode: "proxy_enforced",
      aptText: "FFmpeg, sqlite3 ffmpeg",
      cpu: "1.5",
      memory: "1024",
      rebuild: true,
    }),
    ctx,
    () => "u1",
  );
  assert.deepEqual(boxed.container_environment, {
    apt_packages: ["ffmpeg", "sqlite3"],
    python_packages: [],
    rebuild_id: "r-u1",
  });
  assert.deepEqual(
    [
      boxed.container_network_mode,
      boxed.container_network_enabled,
      boxed.container_cpu_limit,
      boxed.container_memory_limit_mb,
    ],
    ["proxy_enforced", true, 1.5, 1024],
  );
});

test("editing keeps what the agent had and asks for a rebuild only when its packages change", () => {
  const agent = {
    id: "b1",
    name: "Builder",
    status: "ready",
    workspace_path: "/srv/p",
    workspace_mode: "custom",
    directory_access: [],
    runtime_id: "container",
    approval_mode: "full",
    shell_access_enabled: true,
    container_network_mode: "direct",
    container_network_enabled: true,
    web_access_enabled: false,
    container_image: null,
    container_environment: { apt_packages: ["ffmpeg"], python_packages: [] },
    container_cpu_limit: 2,
    container_memory_limit_mb: null,
    data_protection_enabled: false,
    data_protection_tool_outputs_enabled: true,
    computer_use_enabled: false,
    search_lens_enabled: true,
    queue_length: 0,
    queued_prompt_previews: [],
    channel_binding: {
      channel_id: "c1",
      platform: "telegram",
      chat_id: "tg:42",
      trigger_word: null,
      sender_group_ids: ["anyone"],
      channel_preset_id: null,
    },
  } as Agent;
  const d = draftFromAgent(agent);
  assert.equal(d.chatAddress, "42");
  assert.equal(d.bindingKind, "channel");
  const same = draftParams(d, ctx, () => "x");
  assert.deepEqual(same.container_environment, { apt_packages: ["ffmpeg"], python_packages: [] });
  assert.deepEqual(
    [
      same.workspace_path,
      same.approval_mode,
      same.web_access_enabled,
      same.container_cpu_limit,
      same.data_protection_tool_outputs_enabled,
    ],
    ["/srv/p", "full", false, 2, true],
  );
  const changed = draftParams(toggleCurated(d, "uv", true), ctx, () => "x");
  assert.deepEqual(changed.container_environment, {
    apt_packages: ["ffmpeg"],
    python_packages: ["uv"],
    rebuild_id: "r-x",
  });
  assert.equal(toggleCurated(d, "ffmpeg", false).aptText, "");
  assert.equal(statusLabel({ status: "processing", queue_length: 2 }), "Working · 2 queued");
});

test("a channel's token is kept when the edit leaves it empty and is never needed for WhatsApp", () => {
  const stored = channel();
  const edit = { id: "c1", name: " Team ", platform: "telegram", token: "", hasToken: true, triggerWord: "" };
  assert.deepEqual(channelInput(edit, stored), {
    name: "Team",
    platform: "telegram",
    token: "123:SECRET",
    triggerWord: null,
  });
  assert.equal(channelInput({ ...edit, token: " 456:NEW " }, stored).token, "456:NEW");
  assert.equal(checkChannel({ ...edit, hasToken: false }), "Enter the Telegram bot token.");
  assert.equal(checkChannel({ ...edit, platform: "whatsapp", hasToken: false }), null);
  assert.equal(channelInput({ ...edit, platform: "whatsapp", token: "x" }, stored).token, null);
});

test("an agent's activity shows only the messages of its own chat", () => {
  const agent = {
    channel_binding: { channel_id: "c1", platform: "telegram", chat_id: "tg:42", sender_group_ids: [] },
  } as unknown as Agent;
  const inbound = [
    { channel_id: "c1", chat_id: "42", prompt: "mine" },
    { channel_id: "c1", chat_id: "43", prompt: "other chat" },
    { channel_id: "c2", chat_id: "42", prompt: "other connection" },
  ];
  assert.deepEqual(
    agentMessages(agent, inbound).map((m) => m.prompt),
    ["mine"],
  );
  assert.deepEqual(agentMessages({ channel_binding: null } as unknown as Agent, inbound), []);
  assert.deepEqual(
    recentSenders([
      { platform: "Telegram", channel_id: "c1", sender: "7", sender_name: "Ann" },
      { platform: "telegram", channel_id: "c1", sender: "8" },
      { platform: "telegram", channel_id: "c1", sender: "7", sender_name: "Ann B." },
      { platform: "telegram", channel_id: "", sender: "9" },
    ]),
    [
      { identity: "telegram:c1:7", name: "Ann B." },
      { identity: "telegram:c1:8", name: "8" },
    ],
  );
});

test("the pairing QR code decodes to the code the back-end sent", () => {
  const code = "2@AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/=,ZmFrZS1wdWJsaWMta2V5,aWRlbnRpdHkta2V5,YWR2LXNlY3JldA==";
  const { size, d } = qrPath(code);
  // Paint the path's unit squares into a bitmap, four pixels a module.
  const grid = Array.from({ length: size }, () => new Array<number>(size).fill(0));
  for (const m of d.matchAll(/M(\d+) (\d+)h(\d+)/g))
    for (let x = 0; x < Number(m[3]); x++) grid[Number(m[2])][Number(m[1]) + x] = 1;
  const scale = 4;
  const rows = grid.flatMap((row) => Array(scale).fill(row.flatMap((v) => Array(scale).fill(v)).join(" ")));
  const dir = mkdtempSync(join(tmpdir(), "vf-qr-"));
  try {
    const file = join(dir, "code.pbm");
    writeFileSync(file, `P1\n${size * scale} ${size * scale}\n${rows.join("\n")}\n`);
    const r = spawnSync("zbarimg", ["--quiet", "--raw", "-Sbinary", file], { encoding: "utf8" });
    assert.equal(r.status, 0, r.stderr || "zbarimg is missing");
    assert.equal(r.stdout.replace(/\n$/, ""), code);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("the newest pairing code of a channel is kept until the channel connects", async () => {
  const transport = new FakeTransport();
  const registry = new Registry(transport, () => Promise.reject(new Error("no database here")), { error: () => {} });
  await registry.startListeners();
  registry.channels.list.value = [
    channel({ id: "wa1", platform: "whatsapp", token: null, connected: false, pending: true }),
  ];
  transport.fire("orlix:whatsapp-qr", { channel_id: "wa1", code: "first" });
  transport.fire("orlix:whatsapp-qr", { channel_id: "wa1", code: "second" });
  assert.deepEqual(registry.channels.pairingCodes.value, { wa1: "second" });
  transport.fire("orlix:channel-status", {
    id: "wa1",
    name: "Phone",
    platform: "whatsapp",
    connected: true,
    bot_name: "WhatsApp",
  });
  assert.deepEqual(registry.channels.pairingCodes.value, {});
  assert.deepEqual([registry.channels.list.value[0].connected, registry.channels.list.value[0].pending], [true, false]);
});

test("an agent update brings its status, queue and current prompt", async () => {
  const transport = new FakeTransport();
  const registry = new Registry(transport, () => Promise.reject(new Error("no database here")), { error: () => {} });
  await registry.startListeners();
  registry.agents.list.value = [
    {
      id: "b1",
      status: "ready",
      queue_length: 1,
      queued_prompt_previews: ["old"],
      current_prompt: "first",
    } as unknown as Agent,
  ];
  transport.fire("orlix:bot-update", { bot_id: "b1", status: "processing", queue_length: 2 });
  assert.deepEqual(
    [registry.agents.list.value[0].status, registry.agents.list.value[0].current_prompt],
    ["processing", "first"],
  );
  transport.fire("orlix:bot-update", { bot_id: "b1", status: "ready", queue_length: 0, current_prompt: null });
  const a = registry.agents.list.value[0];
  assert.deepEqual([a.status, a.queue_length, a.current_prompt, a.queued_prompt_previews], ["ready", 0, null, []]);
});

test("a list read before an agent stopped does not bring back its old status when it ends last", async () => {
  let answerFirst: (v: unknown) => void = () => {};
  const answers = [
    new Promise((resolve) => (answerFirst = resolve)),
    Promise.resolve([botState({ id: "b1", status: "stopped" })]),
  ];
  const transport = new FakeTransport({ list_bots: () => answers.shift() as Promise<never> });
  const db = { select: async () => [], execute: async () => ({ rowsAffected: 0 }) };
  const registry = new Registry(transport, async () => db as never, { error: () => {} });
  const before = registry.agents.load();
  const after = registry.agents.load();
  await after;
  answerFirst([botState({ id: "b1", status: "ready" })]);
  await before;
  assert.deepEqual(
    registry.agents.list.value.map((a) => [a.id, a.status]),
    [["b1", "stopped"]],
  );
});
