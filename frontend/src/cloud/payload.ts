// What a sync manifest carries: the payload's versions, its encrypted blob form, the removal of
// device-local columns and the repair of references that point nowhere.
import { textOf, type AnswerOf, tryParseJson } from "../contract";
import {
  aesGcmDecrypt,
  aesGcmEncrypt,
  fromB64u,
  hkdfKey,
  randomBytes,
  sha256,
  SYNC_PAYLOAD_INFO,
  toB64u,
} from "./keys";
import { APP_VERSION, DB_MIGRATION_VERSION, SYNC_SCHEMA_VERSION } from "./api";

export type ChangeRecord = AnswerOf<"sync_collect_snapshot">[number];

export interface ManifestPayload {
  version: number;
  syncSchemaVersion: number;
  sourceAppVersion: string;
  sourceDbMigrationVersion: number;
  kind: "snapshot" | "delta";
  originDeviceId: string;
  createdAt: string;
  baseCursor: number | null;
  changes: ChangeRecord[];
}

export function buildPayload(
  kind: "snapshot" | "delta",
  originDeviceId: string,
  createdAt: string,
  baseCursor: number | null,
  changes: ChangeRecord[],
): ManifestPayload {
  return {
    version: 1,
    syncSchemaVersion: SYNC_SCHEMA_VERSION,
    sourceAppVersion: APP_VERSION,
    sourceDbMigrationVersion: DB_MIGRATION_VERSION,
    kind,
    originDeviceId,
    createdAt,
    baseCursor,
    changes,
  };
}

export function checkPayload(value: unknown): ManifestPayload {
  const p = (value && typeof value === "object" ? value : {}) as Partial<ManifestPayload>;
  if (p.version !== 1)
    throw new Error(`This version of Veldra Fenn cannot read sync payload format ${String(p.version)}.`);
  const schema = p.syncSchemaVersion ?? 1;
  if (schema < 1)
    throw new Error(
      "This version of Veldra Fenn can no longer read the saved cloud data safely. Update the app and try again.",
    );
  if (schema > 1)
    throw new Error("This cloud data was written by a newer version of Veldra Fenn. Update the app and try again.");
  return {
    ...(p as ManifestPayload),
    syncSchemaVersion: schema,
    sourceAppVersion: p.sourceAppVersion ?? "unknown",
    sourceDbMigrationVersion: p.sourceDbMigrationVersion ?? 0,
    changes: Array.isArray(p.changes) ? p.changes.map(normalizeChange) : [],
  };
}

// --- gzip through the platform's compression streams ---

async function pump(bytes: Uint8Array, stream: CompressionStream | DecompressionStream): Promise<Uint8Array> {
  const out = new Response(new Blob([bytes as Uint8Array<ArrayBuffer>]).stream().pipeThrough(stream));
  return new Uint8Array(await out.arrayBuffer());
}
export const gzip = (bytes: Uint8Array) => pump(bytes, new CompressionStream("gzip"));
export const gunzip = (bytes: Uint8Array) => pump(bytes, new DecompressionStream("gzip"));

const utf8 = new TextEncoder();

export interface EncryptedBlob {
  bytes: Uint8Array;
  sha256: string;
}

export async function encryptPayload(payload: ManifestPayload, rootKey: string): Promise<EncryptedBlob> {
  const salt = randomBytes(32);
  const iv = randomBytes(12);
  const key = await hkdfKey(fromB64u(rootKey), salt, SYNC_PAYLOAD_INFO, ["encrypt"]);
  const ciphertext = await aesGcmEncrypt(key, iv, await gzip(utf8.encode(JSON.stringify(payload))));
  const blob = utf8.encode(
    JSON.stringify({
      version: 1,
      algorithm: "HKDF-SHA256-AES-GCM",
      compression: "gzip",
      salt: toB64u(salt),
      iv: toB64u(iv),
      ciphertext: toB64u(ciphertext),
    }),
  );
  return { bytes: blob, sha256: toB64u(await sha256(blob)) };
}

export async function blobDigest(bytes: Uint8Array): Promise<string> {
  return toB64u(await sha256(bytes));
}

export async function decryptBlob(bytes: Uint8Array, rootKey: string): Promise<ManifestPayload> {
  const b = JSON.parse(new TextDecoder().decode(bytes)) as Record<string, string | number>;
  if (b.version !== 1 || b.algorithm !== "HKDF-SHA256-AES-GCM" || b.compression !== "gzip")
    throw new Error("This sync blob uses an unsupported format.");
  const key = await hkdfKey(fromB64u(rootKey), fromB64u(String(b.salt)), SYNC_PAYLOAD_INFO, ["decrypt"]);
  let plain: Uint8Array;
  try {
    plain = await aesGcmDecrypt(key, fromB64u(String(b.iv)), fromB64u(String(b.ciphertext)));
  } catch {
    throw new Error("This sync blob could not be decrypted with this account's keys.");
  }
  return checkPayload(JSON.parse(new TextDecoder().decode(await gunzip(plain))));
}

// --- device-local columns ---

const DROPPED_COLUMNS: Record<string, string[]> = {
  bots: ["workspace_path", "directory_access_json", "updated_at"],
  managed_services: [
    "install_state",
    "runtime_state",
    "health_state",
    "desired_state",
    "base_url",
    "health_url",
    "process_name",
    "install_path",
    "data_path",
    "version",
    "capabilities_json",
    "metadata_json",
    "last_error",
    "installed_at",
    "last_seen_at",
    "last_health_checked_at",
    "last_started_at",
    "last_stopped_at",
    "updated_at",
  ],
  memory_pack_revisions: ["created_from_brief_id"],
  folder_memory_candidates: ["source_brief_id"],
  extension_trigger_subscriptions: ["cursor", "health_json", "last_checked_at", "last_event_at"],
};

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => !!v && typeof v === "object" && !Array.isArray(v);

// Rewrites a JSON object text; texts that are empty, do not parse or are not objects stay.
function rewriteJson(text: unknown, fn: (o: Obj) => void): unknown {
  if (typeof text !== "string" || !text.trim()) return text;
  const v = tryParseJson(text);
  if (!isObj(v)) return text;
  fn(v);
  return JSON.stringify(v);
}

export function normalizeRow(table: string, row: Obj | null): Obj | null {
  if (!row) return row;
  const out: Obj = { ...row };
  for (const c of DROPPED_COLUMNS[table] ?? []) delete out[c];
  if (table === "managed_services" && "config_json" in out)
    out.config_json = rewriteJson(out.config_json, (o) => {
      delete o.base_url;
      delete o.host;
      delete o.models_path;
    });
  if (table === "mcp_servers" && "transport_config" in out)
    out.transport_config = rewriteJson(out.transport_config, (o) => {
      delete o.cwd;
      delete o.install_path;
      if (isObj(o.env)) {
        const keys = Object.keys(o.env).sort();
        delete o.env;
        o.env_keys = keys;
        o.has_secure_env = keys.length > 0;
      }
      if (isObj(o.headers)) {
        const any = Object.keys(o.headers).length > 0;
        delete o.headers;
        o.has_secure_headers = any;
      }
    });
  if (table === "messages" && "metadata" in out)
    out.metadata = rewriteJson(out.metadata, (o) => {
      const dp = o.dataProtection;
      if (!isObj(dp)) return;
      dp.originalsPersisted = false;
      if (Array.isArray(dp.displayParts))
        for (const part of dp.displayParts) if (isObj(part)) delete part.originalValue;
    });
  return out;
}

export function normalizeChange(c: ChangeRecord): ChangeRecord {
  return { ...c, row: normalizeRow(c.table, c.row) };
}

// --- relationship repair ---

type Action = "drop" | "null";
const RELATIONS: Array<[string, string, string, Action]> = [
  ["messages", "conversation_id", "conversations", "drop"],
  ["permissions", "conversation_id", "conversations", "drop"],
  ["sender_group_members", "group_id", "sender_groups", "drop"],
  ["provider_custom_models", "provider_id", "providers", "drop"],
  ["bot_bindings", "bot_id", "bots", "drop"],
  ["bot_bindings", "channel_preset_id", "channel_presets", "null"],
  ["bot_binding_sender_groups", "binding_id", "bot_bindings", "drop"],
  ["bot_binding_sender_groups", "sender_group_id", "sender_groups", "drop"],
  ["sessions", "bot_id", "bots", "null"],
  ["conversations", "session_id", "sessions", "null"],
  ["conversations", "folder_id", "chat_folders", "null"],
  ["shortcuts", "bot_id", "bots", "drop"],
  ["playbooks", "source_conversation_id", "conversations", "null"],
  ["playbooks", "source_session_id", "sessions", "null"],
  ["playbook_teach_sessions", "conversation_id", "conversations", "null"],
  ["playbook_teach_sessions", "source_session_id", "sessions", "null"],
  ["playbook_teach_sessions", "saved_playbook_id", "playbooks", "null"],
  ["playbook_teach_evidence", "teach_session_id", "playbook_teach_sessions", "drop"],
  ["playbook_schedules", "playbook_id", "playbooks", "drop"],
  ["scheduled_job_destinations", "job_id", "scheduled_jobs", "drop"],
  ["memory_packs", "source_conversation_id", "conversations", "null"],
  ["memory_pack_revisions", "pack_id", "memory_packs", "drop"],
  ["memory_pack_revisions", "source_conversation_id", "conversations", "null"],
  ["memory_mounts", "pack_id", "memory_packs", "drop"],
  ["channel_presets", "channel_id", "channels", "drop"],
  ["channel_preset_sender_groups", "preset_id", "channel_presets", "drop"],
  ["channel_preset_sender_groups", "sender_group_id", "sender_groups", "drop"],
  ["playbook_refinement_candidates", "playbook_id", "playbooks", "drop"],
  ["playbook_refinement_candidates", "source_conversation_id", "conversations", "null"],
  ["playbook_refinement_candidates", "source_session_id", "sessions", "null"],
  ["playbook_revisions", "playbook_id", "playbooks", "drop"],
  ["playbook_revisions", "source_candidate_id", "playbook_refinement_candidates", "null"],
  ["chat_folders", "parent_id", "chat_folders", "null"],
  ["chat_folders", "default_pack_id", "memory_packs", "null"],
  ["folder_memory_candidates", "folder_id", "chat_folders", "drop"],
  ["folder_memory_candidates", "source_conversation_id", "conversations", "null"],
];
const MOUNT_OWNERS: Record<string, string> = {
  bot: "bots",
  conversation: "conversations",
  folder: "chat_folders",
  playbook: "playbooks",
  scheduled_job: "scheduled_jobs",
  working_style: "assistant_working_styles",
};

export interface RepairReport {
  dropped: number;
  nulled: number;
  relationships: string[];
}

// Keeps the upserts with rows and mends references to rows missing from the same set. Dropping a
// row can orphan its own children, so the pass repeats until nothing changes.
export function repairRelationships(changes: ChangeRecord[]): { changes: ChangeRecord[]; report: RepairReport } {
  let rows = changes.filter((c) => c.op === "upsert" && c.row).map((c) => ({ ...c, row: { ...(c.row as Obj) } }));
  const report: RepairReport = { dropped: 0, nulled: 0, relationships: [] };
  const note = (r: string) => {
    if (!report.relationships.includes(r)) report.relationships.push(r);
  };
  for (;;) {
    const ids = new Map<string, Set<string>>();
    for (const c of rows) {
      const id = c.row.id;
      if (id === undefined || id === null) continue;
      let s = ids.get(c.table);
      if (!s) ids.set(c.table, (s = new Set()));
      s.add(textOf(id));
    }
    const has = (table: string, v: unknown) => ids.get(table)?.has(textOf(v)) ?? false;
    let changed = false;
    const next: typeof rows = [];
    for (const c of rows) {
      const row = c.row;
      let drop = false;
      for (const [child, col, parent, action] of RELATIONS) {
        if (child !== c.table) continue;
        const v = row[col];
        if (v === null || v === undefined || has(parent, v)) continue;
        const rel = `${child}.${col} -> ${parent}.id`;
        note(rel);
        if (action === "drop") {
          drop = true;
          break;
        }
        row[col] = null;
        report.nulled += 1;
        changed = true;
      }
      if (!drop && c.table === "memory_mounts") {
        const owner = MOUNT_OWNERS[String(row.owner_type)];
        if (owner && row.owner_id !== null && row.owner_id !== undefined && !has(owner, row.owner_id)) {
          note(`memory_mounts.owner_id -> ${owner}.id`);
          drop = true;
        }
      }
      if (drop) {
        report.dropped += 1;
        changed = true;
      } else next.push(c);
    }
    rows = next;
    if (!changed) break;
  }
  return { changes: rows, report };
}

export function canonicalJson(v: unknown): string {
  if (Array.isArray(v)) return `[${v.map(canonicalJson).join(",")}]`;
  if (isObj(v))
    return `{${Object.keys(v)
      .sort()
      .map((k) => `${JSON.stringify(k)}:${canonicalJson(v[k])}`)
      .join(",")}}`;
  return JSON.stringify(v) ?? "null";
}

export function sameRow(table: string, a: Obj, b: Obj): boolean {
  if (table === "sender_groups" && a.id === "anyone" && b.id === "anyone") {
    const strip = (o: Obj) => {
      const c = { ...o };
      delete c.created_at;
      delete c.updated_at;
      return c;
    };
    return canonicalJson(strip(a)) === canonicalJson(strip(b));
  }
  return canonicalJson(a) === canonicalJson(b);
}
