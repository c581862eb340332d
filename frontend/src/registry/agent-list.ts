// The agents: the list the back-end's live agents and their stored records make together, and the
// actions on one agent (create, update, start, stop, delete, rename, bind), each ending in a reload.
import { signal } from "@preact/signals";
import type { PayloadOf } from "../contract";
import { NOW_SQL, type SqlSession } from "../db";
import { errorText, type Transport } from "../platform";
import {
  agentFromLive,
  FOLDER_MISSING,
  isSetupError,
  readStoredAgents,
  removeStoredAgent,
  restoreAgent,
  storeAgent,
  type Agent,
  type ChannelBinding,
} from "./agents";
import { senderGroupIds, workspaceMode } from "./derive";

export interface RegistryLog {
  error(message: string, context?: unknown): void;
}

export interface AgentBinding {
  channelId: string;
  platform: string;
  chatId: string;
  triggerWord?: string | null;
  senderGroupIds?: string[];
}

export class AgentList {
  readonly list = signal<Agent[]>([]);
  readonly names = signal<Record<string, string>>({});
  // The stored records have been read at least once (until then the list says nothing about them).
  loadedFromDb = false;
  // Loads run side by side (a change of the runtime's agents, a start or stop from the view): only
  // the one begun last sets the list, so one that read the agents before a stop cannot undo it.
  private loads = 0;

  constructor(
    private readonly transport: Transport,
    private readonly db: () => Promise<SqlSession>,
    private readonly log: RegistryLog,
  ) {}

  find(id: string): Agent | undefined {
    return this.list.value.find((a) => a.id === id);
  }

  // A live agent's status and queue as its update event reports them.
  applyUpdate(payload: PayloadOf<"orlix:bot-update">): void {
    this.list.value = this.list.value.map((a) => {
      if (a.id !== payload.bot_id) return a;
      const next = { ...a, status: payload.status, queue_length: payload.queue_length };
      if ("current_prompt" in payload) next.current_prompt = payload.current_prompt ?? null;
      if (payload.queue_length === 0) next.queued_prompt_previews = [];
      return next;
    });
  }

  async load(): Promise<Agent[]> {
    const load = ++this.loads;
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
    if (load !== this.loads) return out;
    this.list.value = out;
    this.names.value = Object.fromEntries(stored.filter((s) => s.name).map((s) => [s.id, s.name as string]));
    return out;
  }

  // Creates the live agent, then its record. A record that cannot be saved fails the creation and
  // removes the live agent, so no agent exists that would vanish at the next start.
  async create(name: string, params: Record<string, unknown>): Promise<Agent> {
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
      await this.load().catch(() => {});
      throw new Error(`The agent could not be saved: ${errorText(err)}`);
    }
    await this.load();
    return (
      this.find(live.id) ??
      agentFromLive(live, { name, workspace_mode: workspaceMode(undefined, live.workspace_path, live.id) })
    );
  }

  async update(id: string, fields: Partial<Agent>): Promise<void> {
    const current = this.find(id);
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
    await this.load();
  }

  async start(id: string): Promise<void> {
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
    await (await this.db()).execute(`UPDATE bots SET status = $2, updated_at = ${NOW_SQL} WHERE id = $1`, [id, status]);
    await this.load();
  }

  async stop(id: string): Promise<void> {
    await this.transport.invoke("stop_bot", { botId: id });
    await (await this.db()).execute(`UPDATE bots SET status = 'stopped', updated_at = ${NOW_SQL} WHERE id = $1`, [id]);
    await this.load();
  }

  async remove(id: string, deleteContainer = true): Promise<void> {
    await this.transport.invoke("delete_bot", { botId: id, deleteContainer }).catch(() => {});
    await removeStoredAgent(await this.db(), id);
    await this.load();
  }

  async rename(id: string, name: string): Promise<void> {
    await (await this.db()).execute(`UPDATE bots SET name = $2, updated_at = ${NOW_SQL} WHERE id = $1`, [id, name]);
    await this.load();
  }

  async bind(id: string, b: AgentBinding) {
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
    const known = this.find(id);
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
    await this.load();
  }
}
