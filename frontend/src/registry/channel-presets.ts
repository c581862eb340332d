// The remote routes (channel presets): a channel, an address on it and the sender groups allowed
// through, as stored in `channel_presets` and `channel_preset_sender_groups`.
import { signal } from "@preact/signals";
import { NOW_SQL, type SqlSession } from "../db";
import { newShortId, senderGroupIds } from "./derive";
import { ensureBuiltinGroupRow } from "./sender-groups";

export interface ChannelPreset {
  id: string;
  name: string;
  channel_id: string;
  platform: string;
  address: string;
  trigger_word: string | null;
  sender_group_ids: string[];
}

export type PresetFields = Omit<ChannelPreset, "id"> & { id?: string };

export class ChannelPresets {
  readonly list = signal<ChannelPreset[]>([]);

  constructor(private readonly db: () => Promise<SqlSession>) {}

  async load(): Promise<ChannelPreset[]> {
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
    this.list.value = out;
    return out;
  }

  // Writes the route with its sender groups in one transaction and reloads the list; answers the
  // route's id and the sender groups it now holds.
  async save(p: PresetFields): Promise<{ id: string; groups: string[] }> {
    const id = p.id ?? newShortId();
    const groups = senderGroupIds(p.sender_group_ids);
    const db = await this.db();
    await db.transaction(async (tx) => {
      await tx.execute(
        `INSERT INTO channel_presets (id, name, channel_id, platform, address, trigger_word) VALUES ($1, $2, $3, $4, $5, $6)
         ON CONFLICT(id) DO UPDATE SET name = excluded.name, channel_id = excluded.channel_id, platform = excluded.platform,
           address = excluded.address, trigger_word = excluded.trigger_word, updated_at = ${NOW_SQL}`,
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
    await this.load();
    return { id, groups };
  }

  async remove(id: string): Promise<void> {
    await (await this.db()).execute("DELETE FROM channel_presets WHERE id = $1", [id]);
    await this.load();
  }
}
