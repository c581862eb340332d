// The agents and channels store: the registry's face for the views and the runtime. Its parts are
// the agents (`agents`, agent-list.ts), the channels (`channels`, channel-list.ts) and the remote
// routes (`presets`, channel-presets.ts), which callers use directly; the store keeps them current
// from the agent and channel events and does what spans them (removing a channel or a route,
// reconnecting, saving a route) and the sender groups.
import { signal } from "@preact/signals";
import type { SqlSession } from "../db";
import type { Transport, Unlisten } from "../platform";
import { AgentList, type RegistryLog } from "./agent-list";
import type { ChannelBinding } from "./agents";
import { ChannelList } from "./channel-list";
import { ChannelPresets, type PresetFields } from "./channel-presets";
import { chatAddress } from "./derive";
import {
  loadSenderGroups,
  pushSenderPolicy,
  removeSenderGroup,
  saveSenderGroup,
  type SenderGroup,
} from "./sender-groups";

const INBOUND_KEEP = 100;

export class Registry {
  readonly agents: AgentList;
  readonly channels: ChannelList;
  readonly presets: ChannelPresets;
  readonly inbound = signal<unknown[]>([]);
  readonly startupProgress = signal<unknown>(null);
  readonly listening = signal(false);
  readonly senderGroups = signal<SenderGroup[]>([]);

  constructor(
    private readonly transport: Transport,
    private readonly db: () => Promise<SqlSession>,
    log: RegistryLog,
  ) {
    this.agents = new AgentList(transport, db, log);
    this.channels = new ChannelList(transport, db);
    this.presets = new ChannelPresets(db);
  }

  // The application database, for the views that act on the registry's neighbours (approvals).
  database(): Promise<SqlSession> {
    return this.db();
  }

  // ---- events ----

  async startListeners(): Promise<Unlisten[]> {
    if (this.listening.value) return [];
    this.listening.value = true;
    const t = this.transport;
    return Promise.all([
      t.listen("orlix:bot-update", ({ payload }) => this.agents.applyUpdate(payload)),
      t.listen("orlix:bot-startup", ({ payload }) => (this.startupProgress.value = payload)),
      t.listen("orlix:channel-status", ({ payload }) => this.channels.applyStatus(payload)),
      t.listen("orlix:channel-message", ({ payload }) => {
        this.inbound.value = [...this.inbound.value, payload].slice(-INBOUND_KEEP);
      }),
      t.listen("orlix:whatsapp-qr", ({ payload }) => {
        if (typeof payload?.channel_id === "string" && typeof payload.code === "string")
          this.channels.notePairingCode(payload.channel_id, payload.code);
      }),
    ]);
  }

  // An agent's answer queued for its chat, kept with the chat's messages (marked `from_agent`) so
  // that the agent's activity shows both sides.
  noteAgentReply(r: { botId: string; channelId: string; chatId: string; text: string }): void {
    const entry = { channel_id: r.channelId, chat_id: r.chatId, bot_id: r.botId, from_agent: true, prompt: r.text };
    this.inbound.value = [...this.inbound.value, entry].slice(-INBOUND_KEEP);
  }

  // ---- what spans the channels, the routes and the agents ----

  async removeChannel(id: string): Promise<void> {
    await this.presets.load();
    const preset = this.presets.list.value.find((p) => p.channel_id === id);
    if (preset) throw new Error(`Remove the remote route "${preset.name}" before deleting this connection.`);
    await this.channels.remove(id);
    await this.presets.load();
  }

  // Connects every channel that should be connected and is not; pairing is never offered here, and a
  // pairing in progress is left alone (a connect that may not pair would end it).
  async reconnectChannels(): Promise<void> {
    await this.channels.load();
    await this.presets.load();
    await this.channels.reconnect();
  }

  // Saves the route; an edited route whose channel still exists moves the running agents bound
  // through it onto the new binding.
  async savePreset(p: PresetFields): Promise<string> {
    const { id, groups } = await this.presets.save(p);
    if (p.id && (await this.channels.load()).some((c) => c.id === p.channel_id)) {
      for (const a of this.agents.list.value) {
        if (a.status === "stopped" || a.channel_binding?.channel_preset_id !== id) continue;
        const binding: ChannelBinding = {
          channel_id: p.channel_id,
          platform: p.platform,
          chat_id: chatAddress(p.platform, p.address),
          trigger_word: p.trigger_word ?? null,
          sender_group_ids: groups,
          channel_preset_id: id,
        };
        await this.agents.update(a.id, { channel_binding: binding });
      }
    }
    return id;
  }

  async removePreset(id: string): Promise<void> {
    const user = this.agents.list.value.find((a) => a.channel_binding?.channel_preset_id === id);
    if (user) throw new Error(`"${user.name || "this agent"}" still uses this remote route.`);
    await this.presets.remove(id);
  }

  // ---- sender groups (every change ends by pushing the policy) ----

  async loadSenderGroups(): Promise<SenderGroup[]> {
    const groups = await loadSenderGroups(await this.db());
    this.senderGroups.value = groups;
    return groups;
  }

  async saveSenderGroup(group: Omit<SenderGroup, "is_builtin">): Promise<string> {
    const id = await saveSenderGroup(await this.db(), group);
    await pushSenderPolicy(this.transport, await this.loadSenderGroups());
    return id;
  }

  async removeSenderGroup(id: string): Promise<void> {
    await removeSenderGroup(await this.db(), id);
    await pushSenderPolicy(this.transport, await this.loadSenderGroups());
  }
}
