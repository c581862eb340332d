// The agent tools for agents and chat connections: a thin layer over the registry (durable records
// plus the back-end's live state) and the back-end's channel commands. Bot tokens go in, never out.
import { submitBotPrompt } from "./bot-prompt";
import { errorText } from "../platform";
import {
  type Agent,
  type ChannelBinding,
  chatAddress,
  senderGroupId,
  senderGroupIds,
  senderIdentity,
  stripChatAddress,
  type Channel,
  type Registry,
} from "../registry";
import type { DispatchContext, FamilyRouter, ToolCall, ToolResult } from "../tools";

export interface ChannelsRouterDeps {
  registry: Registry;
  // Hands a prompt to the agent's processor as if typed in the app; false when it was not taken.
  // By default the window's bot processor; null leaves enqueue_prompt out.
  submitPrompt?: ((botId: string, prompt: string) => Promise<boolean>) | null;
}

const PLATFORM_NAMES: Record<string, string> = {
  telegram: "Telegram",
  discord: "Discord",
  whatsapp: "WhatsApp",
  veldra_mobile: "Veldra Fenn mobile",
};
const PLATFORMS = Object.keys(PLATFORM_NAMES);
const TOKEN_PLATFORMS = new Set(["telegram", "discord"]);

const ok = (id: string, content: string): ToolResult => ({ toolCallId: id, content, isError: false });
const fail = (id: string, content: string): ToolResult => ({ toolCallId: id, content, isError: true });
const json = (id: string, value: unknown) => ok(id, JSON.stringify(value, null, 2));
const str = (v: unknown) => (typeof v === "string" && v.trim() !== "" ? v.trim() : undefined);
const bool = (v: unknown) => (typeof v === "boolean" ? v : undefined);
const strings = (v: unknown) =>
  Array.isArray(v)
    ? v.filter((x): x is string => typeof x === "string" && x.trim() !== "").map((x) => x.trim())
    : undefined;

class ToolInputError extends Error {}
const need = (input: Record<string, unknown>, key: string): string => {
  const v = str(input[key]);
  if (v === undefined) throw new ToolInputError(`${key} is required.`);
  return v;
};

// What an answer may say about a channel: whether a token is set, never the token.
export function channelSummary(c: Channel) {
  return {
    id: c.id,
    name: c.name,
    platform: c.platform,
    connected: c.connected,
    pending: c.pending,
    auto_connect: c.auto_connect_enabled,
    bot_name: c.bot_name,
    error: c.error,
    trigger_word: c.trigger_word,
    has_token: Boolean(c.token),
  };
}

function bindingSummary(b: ChannelBinding | null | undefined) {
  if (!b) return null;
  return {
    channel_id: b.channel_id,
    platform: b.platform,
    chat_id: stripChatAddress(b.platform, b.chat_id),
    trigger_word: b.trigger_word ?? null,
    sender_group_ids: b.sender_group_ids,
    remote_route_id: b.channel_preset_id ?? null,
  };
}

export function agentSummary(a: Agent) {
  return {
    id: a.id,
    name: a.name ?? null,
    status: a.status,
    queue_length: a.queue_length,
    last_error: a.last_error ?? null,
    provider_id: a.provider_id ?? null,
    model: a.model ?? null,
    runtime_id: a.runtime_id,
    approval_mode: a.approval_mode,
    channel: bindingSummary(a.channel_binding),
  };
}

function agentDetail(a: Agent) {
  return {
    ...agentSummary(a),
    workspace_mode: a.workspace_mode,
    workspace_path: a.workspace_path ?? null,
    directory_access: a.directory_access,
    custom_instructions: a.custom_instructions ?? null,
    working_style: a.working_style ?? null,
    shell_access_enabled: a.shell_access_enabled,
    web_access_enabled: a.web_access_enabled,
    container_network_mode: a.container_network_mode,
    container_image: a.container_image ?? null,
    data_protection_enabled: a.data_protection_enabled,
    computer_use_enabled: a.computer_use_enabled,
    search_lens_enabled: a.search_lens_enabled,
    current_prompt: a.current_prompt ?? null,
    queued_prompts: a.queued_prompt_previews,
  };
}

function connectedText(c: Channel | undefined, name: string): string {
  if (!c) return `${name} could not be found after connecting.`;
  if (c.error) return `${c.name} did not connect: ${c.error}`;
  if (c.platform === "whatsapp" && !c.connected)
    return `WhatsApp pairing started for ${c.name}. Scan the QR code shown in Agents → Connections with WhatsApp on your phone.`;
  return c.connected
    ? `${c.name} is connected${c.bot_name ? ` as ${c.bot_name}` : ""}.`
    : `${c.name} is not connected yet.`;
}

// Agent settings a tool call may pass, in the back-end's names.
function agentFields(input: Record<string, unknown>): Partial<Agent> {
  const out: Record<string, unknown> = {};
  const text = (from: string, to: string) => {
    const v = str(input[from]);
    if (v !== undefined) out[to] = v;
  };
  text("instructions", "custom_instructions");
  text("provider", "provider_id");
  text("model", "model");
  text("working_style", "working_style");
  text("approval_mode", "approval_mode");
  text("runtime_id", "runtime_id");
  for (const k of ["shell_access_enabled", "web_access_enabled", "search_lens_enabled"]) {
    const v = bool(input[k]);
    if (v !== undefined) out[k] = v;
  }
  const ws = input.workspace_path;
  if (typeof ws === "string") {
    out.workspace_path = ws.trim() || null;
    out.workspace_mode = ws.trim() ? "custom" : "managed";
  }
  return out;
}

type Handler = (call: ToolCall, ctx: DispatchContext) => Promise<ToolResult>;

// The lookups and steps the channel tools share: agents and channels by id, a platform's channel
// (named or made from a token), connecting, and the one-call setup of a chat's agent.
function channelsToolKit(reg: ChannelsRouterDeps["registry"]) {
  const findAgent = async (id: string) => {
    const a = (await reg.agents.load()).find((x) => x.id === id);
    if (!a) throw new ToolInputError(`Agent '${id}' not found`);
    return a;
  };
  const findChannel = async (id: string) => {
    const c = (await reg.channels.load()).find((x) => x.id === id);
    if (!c) throw new ToolInputError(`Channel '${id}' not found`);
    return c;
  };
  const channelNow = (id: string) => reg.channels.list.value.find((c) => c.id === id);

  // A channel of the platform: the one named, else a new one made from the token.
  const channelFor = async (platform: string, input: Record<string, unknown>) => {
    const id = str(input.channel_id);
    if (id) {
      const c = await findChannel(id);
      if (c.platform !== platform)
        throw new ToolInputError(
          `Channel '${id}' is a ${PLATFORM_NAMES[c.platform] ?? c.platform} connection, not ${PLATFORM_NAMES[platform]}.`,
        );
      const token = str(input.bot_token) ?? str(input.token);
      if (token && token !== c.token)
        await reg.channels.update(c.id, { name: c.name, platform, token, triggerWord: c.trigger_word });
      return c.id;
    }
    const token = str(input.bot_token) ?? str(input.token);
    if (TOKEN_PLATFORMS.has(platform) && !token)
      throw new ToolInputError(`Give channel_id of a ${PLATFORM_NAMES[platform]} connection, or bot_token to add one.`);
    const clash = token
      ? (await reg.channels.load()).find((c) => c.platform === platform && c.connected && c.token === token)
      : undefined;
    if (clash) throw new ToolInputError(`The token for "${clash.name}" is already connected.`);
    return reg.channels.add({
      name: str(input.name) ?? PLATFORM_NAMES[platform],
      platform,
      token: TOKEN_PLATFORMS.has(platform) ? token : null,
      triggerWord: str(input.trigger_word) ?? null,
    });
  };

  const connect = async (id: string) => {
    try {
      await reg.channels.connect(id);
    } catch (err) {
      throw new ToolInputError(errorText(err));
    }
    return channelNow(id);
  };

  const setup = async (call: ToolCall, platform: string): Promise<ToolResult> => {
    const input = call.input ?? {};
    const chat = platform === "whatsapp" ? (str(input.chat_id) ?? str(input.phone_number)) : need(input, "chat_id");
    const lines: string[] = [];
    const channelId = await channelFor(platform, input);
    const c = await connect(channelId);
    if (c?.error)
      return fail(
        call.id,
        `1. ${connectedText(c, PLATFORM_NAMES[platform])}\nSetup stopped; nothing else was changed.`,
      );
    lines.push(`1. ${connectedText(c, PLATFORM_NAMES[platform])}`);
    const senders = strings(input.sender_ids) ?? [];
    const name = str(input.bot_name) ?? str(input.agent_name) ?? `${PLATFORM_NAMES[platform]} agent`;
    let groups = ["anyone"];
    if (senders.length) {
      const gid = await reg.saveSenderGroup({
        id: senderGroupId(`${name} senders`),
        name: `${name} senders`,
        members: senders.map((s) => ({ sender_identity: senderIdentity(platform, channelId, s), label: null })),
      });
      groups = [gid];
    }
    const binding: ChannelBinding = {
      channel_id: channelId,
      platform,
      chat_id: chatAddress(platform, chat ?? ""),
      trigger_word: str(input.trigger_word) ?? null,
      sender_group_ids: senderGroupIds(groups),
      channel_preset_id: null,
    };
    const agent = await reg.agents.create(name, { ...agentFields(input), channel_binding: binding });
    lines.push(
      `2. Created agent ${name} (${agent.id}) bound to chat ${stripChatAddress(platform, binding.chat_id) || "of the paired phone"}.`,
    );
    lines.push(
      senders.length
        ? `3. Only ${senders.length === 1 ? "this sender" : `these ${senders.length} senders`} may talk to it: ${senders.join(", ")}.`
        : "3. Anyone in that chat may talk to it.",
    );
    return ok(call.id, lines.join("\n"));
  };
  return { reg, findAgent, findChannel, channelFor, connect, setup };
}
type ChannelsToolKit = ReturnType<typeof channelsToolKit>;

// The agent tools: list, read, create, change, stop and delete agents, and hand one a prompt.
function agentHandlers(
  kit: ChannelsToolKit,
  submit: ((botId: string, prompt: string) => Promise<boolean>) | null,
): Record<string, Handler> {
  const { reg, findAgent } = kit;
  return {
    list_bots: async (call) => json(call.id, (await reg.agents.load()).map(agentSummary)),
    get_bot: async (call) => json(call.id, agentDetail(await findAgent(need(call.input, "bot_id")))),
    create_bot: async (call) => {
      const name = need(call.input, "name");
      const fields = agentFields(call.input);
      const { workspace_mode: _m, ...params } = fields;
      const a = await reg.agents.create(name, params);
      return ok(call.id, `Created agent ${name} (${a.id}). Start it or bind it to a chat from Agents.`);
    },
    update_bot: async (call) => {
      const id = need(call.input, "bot_id");
      await findAgent(id);
      const fields: Partial<Agent> = agentFields(call.input);
      const name = str(call.input.name);
      if (name) fields.name = name;
      if (Object.keys(fields).length === 0)
        return fail(call.id, "Nothing to change: give name, instructions, provider or model.");
      await reg.agents.update(id, fields);
      return ok(call.id, `Updated agent ${name ?? id}.`);
    },
    stop_bot: async (call) => {
      const a = await findAgent(need(call.input, "bot_id"));
      await reg.agents.stop(a.id);
      return ok(call.id, `Stopped agent ${a.name || a.id}.`);
    },
    delete_bot: async (call) => {
      const a = await findAgent(need(call.input, "bot_id"));
      await reg.agents.remove(a.id, true);
      return ok(call.id, `Deleted agent ${a.name || a.id}.`);
    },
    enqueue_prompt: async (call) => {
      const id = need(call.input, "bot_id");
      const prompt = call.input.prompt;
      if (typeof prompt !== "string" || prompt === "") throw new ToolInputError("prompt is required.");
      const a = await findAgent(id);
      if (a.status === "stopped" || a.status === "error")
        return fail(call.id, `Agent ${a.name || a.id} is not running. Start it from Agents first.`);
      if (!(await submit!(id, prompt)))
        return fail(call.id, `Agent ${a.name || a.id} did not take the prompt. Check it in Agents, then try again.`);
      return ok(call.id, "Prompt dispatched");
    },
  };
}

// The channel tools: list, add, connect, configure and disconnect channels, send into a chat, and
// the platforms' connect and setup shortcuts.
function channelHandlers(kit: ChannelsToolKit): Record<string, Handler> {
  const { reg, findAgent, findChannel, channelFor, connect, setup } = kit;
  return {
    list_channels: async (call) => json(call.id, (await reg.channels.load()).map(channelSummary)),
    get_channel_status: async (call) =>
      json(call.id, channelSummary(await findChannel(need(call.input, "channel_id")))),
    add_channel: async (call) => {
      const platform = need(call.input, "platform").toLowerCase();
      if (!PLATFORMS.includes(platform))
        return fail(call.id, `Unknown platform '${platform}'. Use one of: ${PLATFORMS.join(", ")}.`);
      const token = str(call.input.token) ?? str(call.input.bot_token);
      const id = await reg.channels.add({
        name: str(call.input.name) ?? PLATFORM_NAMES[platform],
        platform,
        token: TOKEN_PLATFORMS.has(platform) ? (token ?? null) : null,
        triggerWord: str(call.input.trigger_word) ?? null,
      });
      const hint = TOKEN_PLATFORMS.has(platform) && !token ? " It needs a bot token before it can connect." : "";
      return ok(call.id, `Added channel ${str(call.input.name) ?? PLATFORM_NAMES[platform]} (${id}).${hint}`);
    },
    connect_channel: async (call) => {
      const c = await findChannel(need(call.input, "channel_id"));
      if (TOKEN_PLATFORMS.has(c.platform) && !c.token)
        return fail(call.id, `${c.name} has no bot token. Add it in Agents → Connections first.`);
      const now = await connect(c.id);
      return now?.error ? fail(call.id, connectedText(now, c.name)) : ok(call.id, connectedText(now, c.name));
    },
    disconnect_channel: async (call) => {
      const c = await findChannel(need(call.input, "channel_id"));
      await reg.channels.disconnect(c.id);
      return ok(call.id, `Disconnected ${c.name}.`);
    },
    configure_channel: async (call) => {
      const c = await findChannel(need(call.input, "channel_id"));
      const name = str(call.input.name);
      const token = str(call.input.token) ?? str(call.input.bot_token);
      const trigger = call.input.trigger_word;
      const changes: string[] = [];
      if (name || token || typeof trigger === "string") {
        await reg.channels.update(c.id, {
          name: name ?? c.name,
          platform: c.platform,
          token: token && TOKEN_PLATFORMS.has(c.platform) ? token : c.token,
          triggerWord: typeof trigger === "string" ? trigger.trim() || null : c.trigger_word,
        });
        changes.push("settings saved");
      }
      const botId = str(call.input.bot_id);
      if (botId) {
        const chat = str(call.input.chat_id);
        if (!chat && c.platform !== "veldra_mobile")
          throw new ToolInputError("chat_id is required to bind an agent to this channel.");
        await findAgent(botId);
        await reg.agents.bind(botId, {
          channelId: c.id,
          platform: c.platform,
          chatId: chatAddress(c.platform, chat ?? ""),
          triggerWord: typeof trigger === "string" ? trigger.trim() || null : c.trigger_word,
          senderGroupIds: strings(call.input.sender_group_ids),
        });
        changes.push(`agent ${botId} bound to chat ${chat ?? "of the paired phone"}`);
      }
      if (!changes.length) return fail(call.id, "Nothing to change: give name, token, trigger_word or bot_id.");
      return ok(call.id, `${c.name}: ${changes.join("; ")}.`);
    },
    connect_discord: async (call) =>
      ok(call.id, connectedText(await connect(await channelFor("discord", call.input)), "Discord")),
    connect_telegram: async (call) =>
      ok(call.id, connectedText(await connect(await channelFor("telegram", call.input)), "Telegram")),
    connect_whatsapp: async (call) =>
      ok(call.id, connectedText(await connect(await channelFor("whatsapp", call.input)), "WhatsApp")),
    send_channel_message: async (call, ctx) => {
      const c = await findChannel(need(call.input, "channel_id"));
      const chat = need(call.input, "chat_id");
      const text = call.input.text;
      if (typeof text !== "string" || text.trim() === "") throw new ToolInputError("text is required.");
      await ctx.transport.invoke("send_channel_message", {
        channelId: c.id,
        chatId: chatAddress(c.platform, chat),
        text,
      });
      return ok(call.id, `Message queued for ${c.name}, chat ${chat}.`);
    },
    send_channel_typing: async (call, ctx) => {
      const c = await findChannel(need(call.input, "channel_id"));
      const chat = need(call.input, "chat_id");
      await ctx.transport.invoke("send_channel_typing", { channelId: c.id, chatId: chatAddress(c.platform, chat) });
      return ok(call.id, `Typing shown in ${c.name}, chat ${chat}.`);
    },
    setup_discord_channel: (call) => setup(call, "discord"),
    setup_telegram_channel: (call) => setup(call, "telegram"),
    setup_whatsapp_channel: (call) => setup(call, "whatsapp"),
  };
}

export function channelsRouter(deps: ChannelsRouterDeps): FamilyRouter & { names: string[] } {
  const submit =
    deps.submitPrompt === undefined
      ? (botId: string, prompt: string) => submitBotPrompt({ botId, prompt, origin: "local" })
      : deps.submitPrompt;
  const kit = channelsToolKit(deps.registry);
  const handlers: Record<string, Handler> = { ...agentHandlers(kit, submit ?? null), ...channelHandlers(kit) };
  if (!submit) delete handlers.enqueue_prompt;

  const router = (async (call: ToolCall, ctx: DispatchContext) => {
    const h = handlers[call.name];
    if (!h) return null;
    try {
      return await h({ ...call, input: call.input ?? {} }, ctx);
    } catch (err) {
      if (err instanceof ToolInputError) return fail(call.id, err.message);
      throw err;
    }
  }) as FamilyRouter & { names: string[] };
  router.names = Object.keys(handlers);
  return router;
}
