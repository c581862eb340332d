// The agents and channels store: the registry's face for the views and the runtime. It holds the
// agents (agent-list.ts), the channels (channel-list.ts) and the remote routes (channel-presets.ts),
// keeps them current from the agent and channel events, and does what spans them.
import { signal } from "@preact/signals";
import type { SqlSession } from "../db";
import type { Transport, Unlisten } from "../platform";
import { AgentList, type AgentBinding, type RegistryLog } from "./agent-list";
import type { Agent, ChannelBinding } from "./agents";
import { ChannelList, type Channel, type ChannelFields, type ChannelStatus } from "./channel-list";
import { ChannelPresets, type ChannelPreset, type PresetFields } from "./channel-presets";
import { chatAddress } from "./derive";
import {
  loadSenderGroups,
  pushSenderPolicy,
  removeSenderGroup,
  saveSenderGroup,
  type SenderGroup,
} from "./sender-groups";

export type { RegistryLog } from "./agent-list";
export type { Channel } from "./channel-list";
export type { ChannelPreset } from "./channel-presets";

const INBOUND_KEEP = 100;

export class Registry {
  private readonly agentList: AgentList;
  private readonly channelList: ChannelList;
  private readonly presetList: ChannelPresets;
  readonly agents;
  readonly agentNames;
  readonly channels;
  readonly presets;
  readonly inbound = signal<unknown[]>([]);
  readonly startupProgress = signal<unknown>(null);
  readonly listening = signal(false);
  readonly senderGroups = signal<SenderGroup[]>([]);
  // The newest WhatsApp pairing code per channel, until the channel connects.
  readonly pairingCodes;

  constructor(
    private readonly transport: Transport,
    private readonly db: () => Promise<SqlSession>,
    log: RegistryLog,
  ) {
    this.agentList = new AgentList(transport, db, log);
    this.channelList = new ChannelList(transport, db);
    this.presetList = new ChannelPresets(db);
    this.agents = this.agentList.agents;
    this.agentNames = this.agentList.agentNames;
    this.channels = this.channelList.channels;
    this.pairingCodes = this.channelList.pairingCodes;
    this.presets = this.presetList.presets;
  }

  get loadedFromDb(): boolean {
    return this.agentList.loadedFromDb;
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
      t.listen("orlix:bot-update", ({ payload }) => this.agentList.applyUpdate(payload)),
      t.listen("orlix:bot-startup", ({ payload }) => (this.startupProgress.value = payload)),
      t.listen("orlix:channel-status", ({ payload }) => this.applyChannelStatus(payload)),
      t.listen("orlix:channel-message", ({ payload }) => {
        this.inbound.value = [...this.inbound.value, payload].slice(-INBOUND_KEEP);
      }),
      t.listen("orlix:whatsapp-qr", ({ payload }) => {
        if (typeof payload?.channel_id === "string" && typeof payload.code === "string")
          this.channelList.notePairingCode(payload.channel_id, payload.code);
      }),
    ]);
  }

  // An agent's answer queued for its chat, kept with the chat's messages (marked `from_agent`) so
  // that the agent's activity shows both sides.
  noteAgentReply(r: { botId: string; channelId: string; chatId: string; text: string }): void {
    const entry = { channel_id: r.channelId, chat_id: r.chatId, bot_id: r.botId, from_agent: true, prompt: r.text };
    this.inbound.value = [...this.inbound.value, entry].slice(-INBOUND_KEEP);
  }

  applyChannelStatus(s: ChannelStatus): void {
    this.channelList.applyStatus(s);
  }

  // ---- agents ----

  loadAgents(): Promise<Agent[]> {
    return this.agentList.load();
  }
  // Creates the live agent, then its record; a record that cannot be saved fails the creation.
  createAgent(name: string, params: Record<string, unknown>): Promise<Agent> {
    return this.agentList.create(name, params);
  }
  updateAgent(id: string, fields: Partial<Agent>): Promise<void> {
    return this.agentList.update(id, fields);
  }
  startAgent(id: string): Promise<void> {
    return this.agentList.start(id);
  }
  stopAgent(id: string): Promise<void> {
    return this.agentList.stop(id);
  }
  deleteAgent(id: string, deleteContainer = true): Promise<void> {
    return this.agentList.remove(id, deleteContainer);
  }
  renameAgent(id: string, name: string): Promise<void> {
    return this.agentList.rename(id, name);
  }
  bindAgent(id: string, b: AgentBinding): Promise<void> {
    return this.agentList.bind(id, b);
  }

  // ---- channels ----

  loadChannels(): Promise<Channel[]> {
    return this.channelList.load();
  }
  addChannel(c: ChannelFields): Promise<string> {
    return this.channelList.add(c);
  }
  connectChannel(id: string, allowPairing = true): Promise<void> {
    return this.channelList.connect(id, allowPairing);
  }
  disconnectChannel(id: string): Promise<void> {
    return this.channelList.disconnect(id);
  }
  updateChannel(id: string, c: ChannelFields): Promise<void> {
    return this.channelList.update(id, c);
  }

  async removeChannel(id: string): Promise<void> {
    await this.presetList.load();
    const preset = this.presets.value.find((p) => p.channel_id === id);
    if (preset) throw new Error(`Remove the remote route "${preset.name}" before deleting this connection.`);
    await this.channelList.remove(id);
    await this.presetList.load();
  }

  // Connects every channel that should be connected and is not; pairing is never offered here, and a
  // pairing in progress is left alone (a connect that may not pair would end it).
  async reconnectChannels(): Promise<void> {
    await this.channelList.load();
    await this.presetList.load();
    await this.channelList.reconnect();
  }

  // ---- presets ----

  loadPresets(): Promise<ChannelPreset[]> {
    return this.presetList.load();
  }

  // Saves the route; an edited route whose channel still exists moves the running agents bound
  // through it onto the new binding.
  async savePreset(p: PresetFields): Promise<string> {
    const { id, groups } = await this.presetList.save(p);
    if (p.id && (await this.channelList.load()).some((c) => c.id === p.channel_id)) {
      for (const a of this.agents.value) {
        if (a.status === "stopped" || a.channel_binding?.channel_preset_id !== id) continue;
        const binding: ChannelBinding = {
          channel_id: p.channel_id,
          platform: p.platform,
          chat_id: chatAddress(p.platform, p.address),
          trigger_word: p.trigger_word ?? null,
          sender_group_ids: groups,
          channel_preset_id: id,
        };
        await this.agentList.update(a.id, { channel_binding: binding });
      }
    }
    return id;
  }

  async removePreset(id: string): Promise<void> {
    const user = this.agents.value.find((a) => a.channel_binding?.channel_preset_id === id);
    if (user) throw new Error(`"${user.name || "this agent"}" still uses this remote route.`);
    await this.presetList.remove(id);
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
