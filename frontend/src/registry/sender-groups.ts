// Sender groups: who may address an agent in a chat. Stored by the front-end and pushed to the
// back-end as its sender policy after every change.
import type { SqlRunner, SqlSession } from "../db";
import type { Transport } from "../platform";
import { ANYONE, senderGroupId } from "./derive";

export interface SenderGroupMember {
  sender_identity: string;
  label?: string | null;
}
export interface SenderGroup {
  id: string;
  name: string | null;
  is_builtin: boolean;
  members: SenderGroupMember[];
}

const BUILTIN_NAME = "Anyone";

const fold = (s: string) => s.normalize("NFD").replace(/\p{M}/gu, "").toLowerCase();
const compareFolded = (a: string, b: string) => (fold(a) < fold(b) ? -1 : fold(a) > fold(b) ? 1 : 0);

// Bindings and routes may name the built-in group before any group was loaded: it must exist.
export async function ensureBuiltinGroupRow(db: SqlRunner) {
  await db.execute("INSERT OR IGNORE INTO sender_groups (id, name, is_builtin) VALUES ($1, $2, 1)", [
    ANYONE,
    BUILTIN_NAME,
  ]);
}

async function ensureBuiltin(db: SqlRunner) {
  const rows = await db.select<{ name: string | null; is_builtin: number }>(
    "SELECT name, is_builtin FROM sender_groups WHERE id = $1",
    [ANYONE],
  );
  if (rows.length && rows[0].name === BUILTIN_NAME && Number(rows[0].is_builtin) === 1) return;
  await db.execute(
    "INSERT INTO sender_groups (id, name, is_builtin) VALUES ($1, $2, 1) " +
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, is_builtin = 1, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')",
    [ANYONE, BUILTIN_NAME],
  );
}

export async function loadSenderGroups(db: SqlRunner): Promise<SenderGroup[]> {
  await ensureBuiltin(db);
  const groups = await db.select<{ id: string; name: string | null; is_builtin: number }>(
    "SELECT id, name, is_builtin FROM sender_groups ORDER BY id ASC",
  );
  // Built-in first, then by name with case (and accents) ignored.
  groups.sort((a, b) => Number(b.is_builtin) - Number(a.is_builtin) || compareFolded(a.name ?? "", b.name ?? ""));
  const members = await db.select<{ group_id: string; sender_identity: string; label: string | null }>(
    "SELECT group_id, sender_identity, label FROM sender_group_members ORDER BY created_at ASC, sender_identity ASC",
  );
  return groups.map((g) => ({
    id: g.id,
    name: g.name,
    is_builtin: Number(g.is_builtin) === 1,
    members: members
      .filter((m) => m.group_id === g.id)
      .map((m) => ({ sender_identity: m.sender_identity, label: m.label })),
  }));
}

export function displayName(g: SenderGroup): string {
  if (g.id === ANYONE) return "Anyone in this chat";
  if (g.name && g.name.trim()) return g.name;
  if (g.members.length === 1) return g.members[0].label || g.members[0].sender_identity;
  return "Untitled Group";
}

export function senderPolicy(groups: SenderGroup[]) {
  const builtin = groups.find((g) => g.id === ANYONE) ?? {
    id: ANYONE,
    name: BUILTIN_NAME,
    is_builtin: true,
    members: [],
  };
  const seen = new Set<string>([ANYONE]);
  const others = groups.filter((g) => (seen.has(g.id) ? false : (seen.add(g.id), true)));
  others.sort((a, b) => compareFolded(displayName(a), displayName(b)));
  return [builtin, ...others].map((g) => ({
    id: g.id,
    name: displayName(g),
    sender_identities: g.members.map((m) => m.sender_identity),
    builtin: g.id === ANYONE,
  }));
}

export async function pushSenderPolicy(transport: Transport, groups: SenderGroup[]): Promise<void> {
  await transport.invoke("set_sender_group_policy", { groups: senderPolicy(groups) });
}

export async function saveSenderGroup(db: SqlSession, group: Omit<SenderGroup, "is_builtin">): Promise<string> {
  const id = senderGroupId(group.id);
  if (!id) throw new Error("A sender group needs a name.");
  await db.transaction(async (tx) => {
    await tx.execute(
      "INSERT INTO sender_groups (id, name, is_builtin) VALUES ($1, $2, $3) " +
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')",
      [id, group.name, id === ANYONE ? 1 : 0],
    );
    await tx.execute("DELETE FROM sender_group_members WHERE group_id = $1", [id]);
    for (const m of group.members)
      await tx.execute(
        "INSERT OR REPLACE INTO sender_group_members (group_id, sender_identity, label) VALUES ($1, $2, $3)",
        [id, m.sender_identity, m.label ?? null],
      );
  });
  return id;
}

export async function removeSenderGroup(db: SqlRunner, id: string): Promise<void> {
  if (id === ANYONE) return;
  await db.execute("DELETE FROM sender_groups WHERE id = $1 AND is_builtin = 0", [id]);
}
