// The channels: their stored rows joined with the back-end's live connections, the connect and
// disconnect actions, and what the status and pairing events change in the list.
import { signal } from "@preact/signals";
import type { SqlSession } from "../db";
import { errorText, type Transport } from "../platform";
import { newShortId } from "./derive";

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

export interface ChannelStatus {
  id: string;
  connected: boolean;
  bot_name?: string | null;
  error?: string | null;
  platform?: string;
}

export interface ChannelFields {
  name: string;
  platform: string;
  token?: string | null;
  triggerWord?: string | null;
}

export class ChannelList {
  readonly list = signal<Channel[]>([]);
  // The newest WhatsApp pairing code per channel, until the channel connects.
  readonly pairingCodes = signal<Record<string, string>>({});

  constructor(
    private readonly transport: Transport,
    private readonly db: () => Promise<SqlSession>,
  ) {}

  notePairingCode(channelId: string, code: string): void {
    this.pairingCodes.value = { ...this.pairingCodes.value, [channelId]: code };
  }

  // A code belongs to one connection attempt: it goes once the channel connects, disconnects or
  // starts connecting again, so a stale code is never offered for scanning.
  private dropPairingCode(channelId: string): void {
    if (!(channelId in this.pairingCodes.value)) return;
    const { [channelId]: _done, ...rest } = this.pairingCodes.value;
    this.pairingCodes.value = rest;
  }

  applyStatus(s: ChannelStatus): void {
    if (s.connected) this.dropPairingCode(s.id);
    this.list.value = this.list.value.map((c) => {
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

  async load(): Promise<Channel[]> {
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
    this.list.value = out;
    return out;
  }

  async add(c: ChannelFields): Promise<string> {
    const id = newShortId();
    await (
      await this.db()
    ).execute(
      "INSERT INTO channels (id, name, platform, token, trigger_word, auto_connect_enabled) VALUES ($1, $2, $3, $4, $5, 0)",
      [id, c.name, c.platform, c.token ?? null, c.triggerWord ?? null],
    );
    await this.load();
    return id;
  }

  private patch(id: string, p: Partial<Channel>) {
    this.list.value = this.list.value.map((c) => (c.id === id ? { ...c, ...p } : c));
  }

  async connect(id: string, allowPairing = true): Promise<void> {
    const c = this.list.value.find((x) => x.id === id);
    if (!c) throw new Error(`Channel '${id}' not found`);
    const db = await this.db();
    if (c.platform === "veldra_mobile") {
      await db.execute("UPDATE channels SET auto_connect_enabled = 1 WHERE id = $1", [id]);
      this.patch(id, { auto_connect_enabled: true, connected: true });
      return;
    }
    const clash = this.list.value.find(
      (o) => o.id !== id && o.connected && o.platform === c.platform && o.token && o.token === c.token,
    );
    if (clash) {
      const message = `The token for "${clash.name}" is already connected.`;
      this.patch(id, { error: message });
      throw new Error(message);
    }
    await db.execute("UPDATE channels SET auto_connect_enabled = 1 WHERE id = $1", [id]);
    this.dropPairingCode(id);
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

  async disconnect(id: string): Promise<void> {
    this.dropPairingCode(id);
    await this.transport.invoke("disconnect_channel", { id }).catch(() => {});
    await (await this.db()).execute("UPDATE channels SET auto_connect_enabled = 0 WHERE id = $1", [id]);
    this.patch(id, { auto_connect_enabled: false, connected: false, pending: false, bot_name: null, error: null });
  }

  async update(id: string, c: ChannelFields) {
    const before = this.list.value.find((x) => x.id === id);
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
      await this.connect(id);
    }
  }

  // Disconnects and deletes the channel; whether anything still routes through it is the caller's
  // check.
  async remove(id: string): Promise<void> {
    this.dropPairingCode(id);
    await this.transport.invoke("disconnect_channel", { id }).catch(() => {});
    await (await this.db()).execute("DELETE FROM channels WHERE id = $1", [id]);
    this.list.value = this.list.value.filter((c) => c.id !== id);
  }

  // Connects every channel that should be connected and is not; pairing is never offered here, and a
  // pairing in progress is left alone (a connect that may not pair would end it).
  async reconnect(): Promise<void> {
    const tried = new Set<string>();
    for (const c of this.list.value) {
      if (!c.auto_connect_enabled || c.connected || c.pending) continue;
      if (!c.token && c.platform !== "whatsapp") continue;
      if (c.token) {
        const key = `${c.platform}\u0000${c.token}`;
        if (tried.has(key)) continue;
        tried.add(key);
      }
      await this.connect(c.id, false).catch(() => {});
    }
  }
}
