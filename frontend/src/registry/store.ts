// The agents and channels store: the registry's actions over the back-end and the database, and
// the live state the four agent and channel events keep current.
import { signal } from "@preact/signals";
import type { SqlSession } from "../db";
import { errorText, type Transport, type Unlisten } from "../platform";
import {
  readStoredAgents,
  removeStoredAgent,
  restoreAgent,
  storeAgent,
  FOLDER_MISSING,
  isSetupError,
  agentFromLive,
  type Agent,
  type ChannelBinding,
} from "./agents";
import { chatAddress, newShortId, senderGroupIds, workspaceMode } from "./derive";
import {
  ensureBuiltinGroupRow,
  loadSenderGroups,
  pushSenderPolicy,
  removeSenderGroup,
  saveSenderGroup,
  type SenderGroup,
} from "./sender-groups";

export interface Channel {
  id: string;
  name: string;
  platform: string;
  token: string | null;
  trigger_word: string | null;
  auto_connect_enabled: boolean;
  connected: boolean;
  pending: boolean;
  bot_name: string | null;
  error: string | null;
}

export interface ChannelPreset {
  id: string;
  name: string;
  channel_id: string;
  platform: string;
  address: string;
  trigger_word: string | null;
  sender_group_ids: string[];
}

interface ChannelStatus {
  id: string;
  connected: boolean;
  bot_name?: string | null;
  error?: string | null;
  platform?: string;
}

export interface RegistryLog {
  error(message: string, context?: unknown): void;
}

const INBOUND_KEEP = 100;

export class Registry {
  readonly agents = signal<Agent[]>([]);
  readonly agentNames = signal<Record<string, string>>({});
  readonly channels = signal<Channel[]>([]);
  readonly presets = signal<ChannelPreset[]>([]);
  readonly inbound = signal<unknown[]>([]);
  readonly startupProgress = signal<unknown>(null);
  readonly listening = signal(false);
  readonly senderGroups = signal<SenderGroup[]>([]);
  // The newest WhatsApp pairing code per channel, until the channel connects.
  readonly pairingCodes = signal<Record<string, string>>({});
  loadedFromDb = false;

  constructor(
    private readonly transport: Transport,
    private readonly db: () => Promise<SqlSession>,
    private readonly log: RegistryLog,
  ) {}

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
      t.listen("orlix:bot-update", ({ payload }) => {
        this.agents.value = this.agents.value.map((a) => {
          if (a.id !== payload.bot_id) return a;
          const next = { ...a, status: payload.status, queue_length: payload.queue_length };
          if ("current_prompt" in payload) next.current_prompt = payload.current_prompt ?? null;
          if (payload.queue_length === 0) next.queued_prompt_previews = [];
          return next;
        });
      }),
      t.listen("orlix:bot-startup", ({ payload }) => (this.startupProgress.value = payload)),
      t.listen("orlix:channel-status", ({ payload }) => this.applyChannelStatus(payload)),
      t.listen("orlix:channel-message", ({ payload }) => {
        this.inbound.value = [...this.inbound.value, payload].slice(-INBOUND_KEEP);
      }),
      t.listen("orlix:whatsapp-qr", ({ payload }) => {
        if (typeof payload?.channel_id === "string" && typeof payload.code === "string")
          this.pairingCodes.value = { ...this.pairingCodes.value, [payload.channel_id]: payload.code };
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
    if (s.connected && this.pairingCodes.value[s.id]) {
      const { [s.id]: _done, ...rest } = this.pairingCodes.value;
      this.pairingCodes.value = rest;
    }
    this.channels.value = this.channels.value.map((c) => {
      if (c.id !== s.id) return c;
      const connected = c.auto_connect_enabled ? Boolean(s.connected) : false;
      const error = s.error ?? null;
      return {
        ...c,
        connected,
        bot_name: connected ? (s.bot_name ?? c.bot_name) : null,
        error,
        pending: connected || error ? false : c.pending,
      };
    });
  }

  // ---- agents ----

  async loadAgents(): Promise<Agent[]> {
    const db = await this.db();
    const live = await this.transport.invoke("list_bots").catch(() => []);
    const stored = await readStoredAgents(db);
    this.loadedFromDb = true;
    const liveIds = new Map(live.map((a) => [a.id, a]));
    const out: Agent[] = [];
    for (const s of stored) {
      const l = liveIds.get(s.id);
      if (l)
        out.push(
          agentFromLive(l, {
            name: s.name,
            workspace_mode: s.workspace_mode,
            ...(s.channel_binding ? { channel_binding: s.channel_binding } : {}),
          }),
        );
      else if (s.status === "stopped") out.push(s);
      else out.push(await restoreAgent(this.transport, s));
    }
    for (const l of live)
      if (!stored.some((s) => s.id === l.id))
        out.push(agentFromLive(l, { workspace_mode: workspaceMode(undefined, l.workspace_path, l.id) }));
    this.agents.value = out;
    this.agentNames.value = Object.fromEntries(stored.filter((s) => s.name).map((s) => [s.id, s.name as string]));
    return out;
  }

  // Creates the live agent, then its record. A record that cannot be saved fails the creation and
  // removes the live agent, so no agent exists that would vanish at the next start.
  async createAgent(name: string, params: Record<string, unknown>): Promise<Agent> {
    const live = await this.transport.invoke("create_bot", { params });
    try {
      const db = await this.db();
      const explicit = Object.prototype.hasOwnProperty.call(params, "workspace_path");
      const ws = (params.workspace_path as string | null | undefined) ?? null;
      await storeAgent(
        db,
        agentFromLive(live, {
          name,
          workspace_mode: explicit
            ? ws
              ? "custom"
              : "managed"
            : workspaceMode(undefined, live.workspace_path, live.id),
          channel_binding: (params.channel_binding as ChannelBinding | undefined) ?? null,
        }),
      );
    } catch (err) {
      this.log.error("[orlixStore] failed to persist bot:", { error: err });
      await this.transport.invoke("delete_bot", { botId: live.id, deleteContainer: true }).catch(() => {});
      await this.loadAgents().catch(() => {});
      throw new Error(`The agent could not be saved: ${errorText(err)}`);
    }
    await this.loadAgents();
    return (
      this.agents.value.find((a) => a.id === live.id) ??
      agentFromLive(live, { name, workspace_mode: workspaceMode(undefined, live.workspace_path, live.id) })
    );
  }

  async updateAgent(id: string, fields: Partial<Agent>): Promise<void> {
    const current = this.agents.value.find((a) => a.id === id);
    if (!current) throw new Error(`Agent '${id}' not found`);
    const merged: Agent = { ...current, ...fields };
    if (fields.data_protection_enabled === true && fields.data_protection_tool_outputs_enabled === undefined)
      merged.data_protection_tool_outputs_enabled = true;
    const {
      queue_length: _q,
      queued_prompt_previews: _p,
      current_prompt: _c,
      status: _s,
      last_error: _e,
      name: _n,
      workspace_mode: _w,
      created_at: _ca,
      updated_at: _ua,
      id: _id,
      ...params
    } = merged;
    let status = merged.status;
    try {
      const live = await this.transport.invoke("update_bot_config", { botId: id, params });
      status = live.status;
    } catch (err) {
      const text = errorText(err);
      const offline = current.status === "stopped" || isSetupError(current);
      if (!(offline && text.includes(id) && text.toLowerCase().includes("not found"))) throw err;
      status = "stopped";
    }
    const db = await this.db();
    await storeAgent(db, { ...merged, status, last_error: null });
    await this.loadAgents();
  }

  async startAgent(id: string): Promise<void> {
    const registered = await this.transport.invoke("get_bot", { botId: id }).catch(() => null);
    let status: string;
    if (registered) {
      const live = await this.transport.invoke("start_bot", { botId: id });
      status = live?.status ?? "ready";
    } else {
      const stored = (await readStoredAgents(await this.db())).find((a) => a.id === id);
      if (!stored) throw new Error(`Agent '${id}' not found`);
      const restored = await restoreAgent(this.transport, stored, "ready");
      if (restored.status === "error") throw new Error(restored.last_error ?? FOLDER_MISSING);
      status = restored.status;
    }
    await (
      await this.db()
    ).execute("UPDATE bots SET status = $2, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = $1", [
      id,
      status,
    ]);
    await this.loadAgents();
  }

  async stopAgent(id: string): Promise<void> {
    await this.transport.invoke("stop_bot", { botId: id });
    await (
      await this.db()
    ).execute("UPDATE bots SET status = 'stopped', updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = $1", [
      id,
    ]);
    await this.loadAgents();
  }

  async deleteAgent(id: string, deleteContainer = true): Promise<void> {
    await this.transport.invoke("delete_bot", { botId: id, deleteContainer }).catch(() => {});
    await removeStoredAgent(await this.db(), id);
    await this.loadAgents();
  }

  async renameAgent(id: string, name: string): Promise<void> {
    await (
      await this.db()
    ).execute("UPDATE bots SET name = $2, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = $1", [
      id,
      name,
    ]);
    await this.loadAgents();
  }

  async bindAgent(
    id: string,
    b: { channelId: string; platform: string; chatId: string; triggerWord?: string | null; senderGroupIds?: string[] },
  ) {
    const groups = senderGroupIds(b.senderGroupIds);
    await this.transport.invoke("bind_bot_channel", {
      botId: id,
      channelId: b.channelId,
      platform: b.platform,
      chatId: b.chatId,
      triggerWord: b.triggerWord ?? null,
      senderGroupIds: groups,
    });
    const live = (await this.transport.invoke("list_bots")).find((a) => a.id === id);
    if (!live) throw new Error(`Agent '${id}' not found`);
    const known = this.agents.value.find((a) => a.id === id);
    await storeAgent(
      await this.db(),
      agentFromLive(live, {
        name: known?.name ?? null,
        workspace_mode: known?.workspace_mode ?? workspaceMode(undefined, live.workspace_path, id),
        channel_binding: {
          channel_id: b.channelId,
          platform: b.platform,
          chat_id: b.chatId,
          trigger_word: b.triggerWord ?? null,
          sender_group_ids: groups,
          channel_preset_id: null,
        },
      }),
    );
    await this.loadAgents();
  }

  // ---- channels ----

  async loadChannels(): Promise<Channel[]> {
    const db = await this.db();
    const rows = await db.select<Record<string, unknown>>("SELECT * FROM channels ORDER BY created_at ASC, id ASC");
    const live = await this.transport.invoke("list_channels").catch(() => [] as ChannelStatus[]);
    const stored = rows.map<Channel>((r) => ({
      id: String(r.id),
      name: String(r.name),
      platform: String(r.platform),
      token: (r.token as string | null) ?? null,
      trigger_word: (r.trigger_word as string | null) ?? null,
      auto_connect_enabled:
        r.auto_connect_enabled === undefined || r.auto_connect_enabled === null
          ? true
          : Number(r.auto_connect_enabled) !== 0,
      connected: false,
      pending: false,
      bot_name: null,
      error: null,
    }));
    const stale = live.filter((l) => {
      const s = stored.find((c) => c.id === l.id);
      return !s || (l.connected && !s.auto_connect_enabled);
    });
    await Promise.all(stale.map((l) => this.transport.invoke("disconnect_channel", { id: l.id }).catch(() => {})));
    const out = stored.map((c) => {
      if (c.platform === "veldra_mobile") return { ...c, connected: c.auto_connect_enabled };
      const l = live.find((x) => x.id === c.id);
      if (!l || !c.auto_connect_enabled) return c;
      // An open WhatsApp channel that is neither connected nor failed is waiting for its pairing.
      const pending = c.platform === "whatsapp" && !l.connected && !l.error;
      return { ...c, connected: Boolean(l.connected), bot_name: l.bot_name ?? null, error: l.error ?? null, pending };
    });
    this.channels.value = out;
    return out;
  }

  async addChannel(c: {
    name: string;
    platform: string;
    token?: string | null;
    triggerWord?: string | null;
  }): Promise<string> {
    const id = newShortId();
    await (
      await this.db()
    ).execute(
      "INSERT INTO channels (id, name, platform, token, trigger_word, auto_connect_enabled) VALUES ($1, $2, $3, $4, $5, 0)",
      [id, c.name, c.platform, c.token ?? null, c.triggerWord ?? null],
    );
    await this.loadChannels();
    return id;
  }

  private patch(id: string, p: Partial<Channel>) {
    this.channels.value = this.channels.value.map((c) => (c.id === id ? { ...c, ...p } : c));
  }

  async connectChannel(id: string, allowPairing = true): Promise<void> {
    const c = this.channels.value.find((x) => x.id === id);
    if (!c) throw new Error(`Channel '${id}' not found`);
    const db = await this.db();
    if (c.platform === "veldra_mobile") {
      await db.execute("UPDATE channels SET auto_connect_enabled = 1 WHERE id = $1", [id]);
      this.patch(id, { auto_connect_enabled: true, connected: true });
      return;
    }
    const clash = this.channels.value.find(
      (o) => o.id !== id && o.connected && o.platform === c.platform && o.token && o.token === c.token,
    );
    if (clash) {
      const message = `The token for "${clash.name}" is already connected.`;
      this.patch(id, { error: message });
      throw new Error(message);
    }
    await db.execute("UPDATE channels SET auto_connect_enabled = 1 WHERE id = $1", [id]);
    this.patch(id, { auto_connect_enabled: true, pending: true, error: null });
    try {
      const s = await this.transport.invoke("connect_channel", {
        id,
        name: c.name,
        platform: c.platform,
        token: c.token ?? null,
        triggerWord: c.trigger_word ?? null,
        ...(allowPairing ? {} : { allowPairing: false }),
      });
      const waiting = c.platform === "whatsapp" && allowPairing && !s.connected && !s.error;
      this.patch(id, {
        connected: Boolean(s.connected),
        bot_name: s.bot_name ?? null,
        error: s.error ?? null,
        pending: waiting,
      });
    } catch (err) {
      this.patch(id, { connected: false, pending: false, error: errorText(err) });
      throw err;
    }
  }

  async disconnectChannel(id: string): Promise<void> {
    await this.transport.invoke("disconnect_channel", { id }).catch(() => {});
    await (await this.db()).execute("UPDATE channels SET auto_connect_enabled = 0 WHERE id = $1", [id]);
    this.patch(id, { auto_connect_enabled: false, connected: false, pending: false, bot_name: null, error: null });
  }

  async updateChannel(
    id: string,
    c: { name: string; platform: string; token?: string | null; triggerWord?: string | null },
  ) {
    const before = this.channels.value.find((x) => x.id === id);
    await (
      await this.db()
    ).execute("UPDATE channels SET name = $2, platform = $3, token = $4, trigger_word = $5 WHERE id = $1", [
      id,
      c.name,
      c.platform,
      c.token ?? null,
      c.triggerWord ?? null,
    ]);
    this.patch(id, { name: c.name, platform: c.platform, token: c.token ?? null, trigger_word: c.triggerWord ?? null });
    if (before && (before.connected || before.pending)) {
      await this.transport.invoke("disconnect_channel", { id }).catch(() => {});
      this.patch(id, { connected: false });
      await this.connectChannel(id);
    }
  }

  async removeChannel(id: string): Promise<void> {
    await this.loadPresets();
    const preset = this.presets.value.find((p) => p.channel_id === id);
    if (preset) throw new Error(`Remove the remote route "${preset.name}" before deleting this connection.`);
    await this.transport.invoke("disconnect_channel", { id }).catch(() => {});
    await (await this.db()).execute("DELETE FROM channels WHERE id = $1", [id]);
    this.channels.value = this.channels.value.filter((c) => c.id !== id);
    await this.loadPresets();
  }

  // Connects every channel that should be connected and is not; pairing is never offered here, and a
  // pairing in progress is left alone (a connect that may not pair would end it).
  async reconnectChannels(): Promise<void> {
    await this.loadChannels();
    await this.loadPresets();
    const tried = new Set<string>();
    for (const c of this.channels.value) {
      if (!c.auto_connect_enabled || c.connected || c.pending) continue;
      if (!c.token && c.platform !== "whatsapp") continue;
      if (c.token) {
        const key = `${c.platform}\u0000${c.token}`;
        if (tried.has(key)) continue;
        tried.add(key);
      }
      await this.connectChannel(c.id, false).catch(() => {});
    }
  }

  // ---- presets ----

  async loadPresets(): Promise<ChannelPreset[]> {
    const db = await this.db();
    const rows = await db.select<Record<string, unknown>>(
      "SELECT * FROM channel_presets ORDER BY created_at ASC, id ASC",
    );
    const groups = await db.select<{ preset_id: string; sender_group_id: string }>(
      "SELECT preset_id, sender_group_id FROM channel_preset_sender_groups ORDER BY created_at ASC",
    );
    const out = rows.map<ChannelPreset>((r) => ({
      id: String(r.id),
      name: String(r.name),
      channel_id: String(r.channel_id),
      platform: String(r.platform),
      address: String(r.address),
      trigger_word: (r.trigger_word as string | null) ?? null,
      sender_group_ids: groups.filter((g) => g.preset_id === r.id).map((g) => g.sender_group_id),
    }));
    this.presets.value = out;
    return out;
  }

  async savePreset(p: Omit<ChannelPreset, "id"> & { id?: string }): Promise<string> {
    const id = p.id ?? newShortId();
    const groups = senderGroupIds(p.sender_group_ids);
    const db = await this.db();
    await db.transaction(async (tx) => {
      await tx.execute(
        `INSERT INTO channel_presets (id, name, channel_id, platform, address, trigger_word) VALUES ($1, $2, $3, $4, $5, $6)
         ON CONFLICT(id) DO UPDATE SET name = excluded.name, channel_id = excluded.channel_id, platform = excluded.platform,
           address = excluded.address, trigger_word = excluded.trigger_word, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')`,
        [id, p.name, p.channel_id, p.platform, p.address, p.trigger_word ?? null],
      );
      await tx.execute("DELETE FROM channel_preset_sender_groups WHERE preset_id = $1", [id]);
      if (groups.includes("anyone")) await ensureBuiltinGroupRow(tx);
      for (const g of groups)
        await tx.execute(
          "INSERT OR IGNORE INTO channel_preset_sender_groups (preset_id, sender_group_id) VALUES ($1, $2)",
          [id, g],
        );
    });
    await this.loadPresets();
    if (p.id && (await this.loadChannels()).some((c) => c.id === p.channel_id)) {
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
        await this.updateAgent(a.id, { channel_binding: binding });
      }
    }
    return id;
  }

  async removePreset(id: string): Promise<void> {
    const user = this.agents.value.find((a) => a.channel_binding?.channel_preset_id === id);
    if (user) throw new Error(`"${user.name || "this agent"}" still uses this remote route.`);
    await (await this.db()).execute("DELETE FROM channel_presets WHERE id = $1", [id]);
    await this.loadPresets();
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
