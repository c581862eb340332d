// Saved playbooks in the application database, the built-ins beside them, resolution by id or
// name, and deletion with everything that points at a playbook.
import { textOf } from "../contract";
import type { SqlRunner } from "../db";
import { newId as randomId } from "../ids";
import { BUILTIN_ID_PREFIX, BUILTIN_TEMPLATES, isBuiltinPlaybookId } from "./builtins";
import { buildPlaybookBody, normalizeManifest, type PlaybookManifest } from "./manifest";

export type PlaybookScope = "personal" | "workspace";

export interface Playbook {
  id: string;
  name: string;
  description: string;
  scopeType: PlaybookScope;
  workspacePath: string | null;
  manifest: PlaybookManifest;
  bodyMarkdown: string;
  sourceConversationId: string | null;
  sourceSessionId: string | null;
  providerId: string | null;
  model: string | null;
  autoRefineEnabled: boolean;
  dataProtectionEnabled: boolean;
  dataProtectionToolOutputsEnabled: boolean;
  lastRunAt: string | null;
  lastDryRunAt: string | null;
  createdAt: string | null;
  updatedAt: string | null;
  builtin: boolean;
}

export interface SavePlaybookInput {
  id?: string | null;
  name: string;
  description?: string | null;
  scopeType: PlaybookScope;
  workspacePath?: string | null;
  manifest: unknown;
  bodyMarkdown?: string | null;
  sourceConversationId?: string | null;
  sourceSessionId?: string | null;
  // Run settings: changed only when given.
  providerId?: string | null;
  model?: string | null;
  autoRefineEnabled?: boolean;
  dataProtectionEnabled?: boolean;
  dataProtectionToolOutputsEnabled?: boolean;
}

export interface PlaybookSettingsPatch {
  name?: string;
  description?: string;
  providerId?: string | null;
  model?: string | null;
  autoRefineEnabled?: boolean;
  dataProtectionEnabled?: boolean;
  dataProtectionToolOutputsEnabled?: boolean;
}

export interface PlaybookRef {
  playbookId?: string | null;
  playbookName?: string | null;
  workspacePath?: string | null;
}

export class PlaybookError extends Error {}

type TxRunner = SqlRunner & { transaction?: <T>(body: (tx: SqlRunner) => Promise<T>) => Promise<T> };
type Row = Record<string, unknown>;

const text = (v: unknown) => (typeof v === "string" ? v.trim() : "");
const orNull = (v: unknown) => text(v) || null;

// A model override is kept only as a pair.
function modelPair(providerId: unknown, model: unknown): { providerId: string | null; model: string | null } {
  const p = text(providerId);
  const m = text(model);
  return p && m ? { providerId: p, model: m } : { providerId: null, model: null };
}

export function builtinPlaybook(templateId: string, workspacePath: string | null): Playbook | null {
  const t = BUILTIN_TEMPLATES.find((b) => b.id === templateId);
  if (!t) return null;
  return {
    id: BUILTIN_ID_PREFIX + t.id,
    name: t.name,
    description: t.description,
    scopeType: t.scope,
    workspacePath: t.scope === "workspace" ? workspacePath : null,
    manifest: t.manifest,
    bodyMarkdown: buildPlaybookBody(t.name, t.description, t.manifest),
    sourceConversationId: null,
    sourceSessionId: null,
    providerId: null,
    model: null,
    autoRefineEnabled: false,
    dataProtectionEnabled: false,
    dataProtectionToolOutputsEnabled: false,
    lastRunAt: null,
    lastDryRunAt: null,
    createdAt: null,
    updatedAt: null,
    builtin: true,
  };
}

export function builtinPlaybooks(workspacePath: string | null): Playbook[] {
  return BUILTIN_TEMPLATES.map((t) => builtinPlaybook(t.id, workspacePath)!);
}

function rowToPlaybook(r: Row): Playbook {
  const pair = modelPair(r.provider_id, r.model);
  return {
    id: String(r.id),
    name: textOf(r.name ?? ""),
    description: textOf(r.description ?? ""),
    scopeType: r.scope_type === "workspace" ? "workspace" : "personal",
    workspacePath: (r.workspace_path as string | null) ?? null,
    manifest: normalizeManifest(r.manifest_json),
    bodyMarkdown: textOf(r.body_markdown ?? ""),
    sourceConversationId: (r.source_conversation_id as string | null) ?? null,
    sourceSessionId: (r.source_session_id as string | null) ?? null,
    ...pair,
    autoRefineEnabled: Number(r.auto_refine_enabled) === 1,
    dataProtectionEnabled: Number(r.data_protection_enabled) === 1,
    dataProtectionToolOutputsEnabled: Number(r.data_protection_tool_outputs_enabled) === 1,
    lastRunAt: (r.last_run_at as string | null) ?? null,
    lastDryRunAt: (r.last_dry_run_at as string | null) ?? null,
    createdAt: (r.created_at as string | null) ?? null,
    updatedAt: (r.updated_at as string | null) ?? null,
    builtin: false,
  };
}

// The record the agent tools answer with.
export function playbookRecord(p: Playbook): Record<string, unknown> {
  return {
    id: p.id,
    name: p.name,
    description: p.description,
    scope_type: p.scopeType,
    workspace_path: p.workspacePath,
    provider_id: p.providerId,
    model: p.model,
    auto_refine_enabled: p.autoRefineEnabled,
    data_protection_enabled: p.dataProtectionEnabled,
    data_protection_tool_outputs_enabled: p.dataProtectionToolOutputsEnabled,
    builtin: p.builtin,
    input_count: p.manifest.inputs.length,
    manifest: p.manifest,
    body_markdown: p.bodyMarkdown,
    source_conversation_id: p.sourceConversationId,
    source_session_id: p.sourceSessionId,
    last_run_at: p.lastRunAt,
    last_dry_run_at: p.lastDryRunAt,
    created_at: p.createdAt,
    updated_at: p.updatedAt,
  };
}

const SAME_PATH = (a: string | null | undefined, b: string | null | undefined) => !!a && !!b && a === b;

export class PlaybookStore {
  private readonly now: () => Date;
  private readonly newId: () => string;
  constructor(
    private readonly db: TxRunner,
    private readonly opts: { now?: () => Date; newId?: () => string; notifyScheduler?: () => Promise<void> } = {},
  ) {
    this.now = opts.now ?? (() => new Date());
    this.newId = opts.newId ?? (() => randomId());
  }

  async getSaved(id: string): Promise<Playbook | null> {
    const rows = await this.db.select("SELECT * FROM playbooks WHERE id = $1", [id]);
    return rows.length ? rowToPlaybook(rows[0]) : null;
  }

  // The saved personal playbooks and, with a path, the saved workspace playbooks of exactly that
  // path; newest update first, then by name.
  async listSaved(workspacePath: string | null): Promise<Playbook[]> {
    const rows = await this.db.select(
      `SELECT * FROM playbooks WHERE scope_type = 'personal' OR (scope_type = 'workspace' AND $1 IS NOT NULL AND workspace_path = $1)
       ORDER BY updated_at DESC, name COLLATE NOCASE ASC`,
      [workspacePath || null],
    );
    return rows.map(rowToPlaybook);
  }

  // Every saved playbook, whatever its folder (the Playbooks view); newest update first, then by name.
  async listEverySaved(): Promise<Playbook[]> {
    const rows = await this.db.select("SELECT * FROM playbooks ORDER BY updated_at DESC, name COLLATE NOCASE ASC");
    return rows.map(rowToPlaybook);
  }

  // The saved playbook a save under this name would stand beside: the same name (compared as a run
  // by name compares it) in the same library, that is the personal one or the same folder's.
  async findSameName(p: Pick<SavePlaybookInput, "name" | "scopeType" | "workspacePath">): Promise<Playbook | null> {
    const name = text(p.name).toLowerCase();
    if (!name) return null;
    const workspace = p.scopeType === "workspace";
    const path = workspace ? orNull(p.workspacePath) : null;
    const rows = await this.db.select(
      `SELECT * FROM playbooks WHERE scope_type = $1 AND ($1 <> 'workspace' OR workspace_path = $2)
       ORDER BY updated_at DESC`,
      [workspace ? "workspace" : "personal", path],
    );
    return rows.map(rowToPlaybook).find((r) => r.name.trim().toLowerCase() === name) ?? null;
  }

  async list(workspacePath: string | null): Promise<Playbook[]> {
    return [...(await this.listSaved(workspacePath)), ...builtinPlaybooks(workspacePath || null)];
  }

  // By id (a workspace playbook only with its own folder) or by name among the listing.
  async resolve(ref: PlaybookRef): Promise<Playbook | null> {
    const path = text(ref.workspacePath) || null;
    const id = text(ref.playbookId);
    if (id) {
      if (isBuiltinPlaybookId(id)) return builtinPlaybook(id.slice(BUILTIN_ID_PREFIX.length), path);
      const saved = await this.getSaved(id);
      if (!saved) return null;
      if (saved.scopeType === "workspace" && !SAME_PATH(saved.workspacePath, path)) return null;
      return saved;
    }
    const name = text(ref.playbookName).toLowerCase();
    if (!name) return null;
    const hits = (await this.list(path)).filter((p) => p.name.trim().toLowerCase() === name);
    if (hits.length > 1)
      throw new PlaybookError(
        `Multiple playbooks share the name '${text(ref.playbookName)}'. Use playbook_id instead.`,
      );
    return hits[0] ?? null;
  }

  // Insert or update by id; the manifest is normalised and the body generated when none is given.
  async save(input: SavePlaybookInput): Promise<Playbook> {
    const name = text(input.name);
    if (!name) throw new PlaybookError("A Playbook needs a name.");
    const scopeType: PlaybookScope = input.scopeType === "workspace" ? "workspace" : "personal";
    const workspacePath = scopeType === "workspace" ? orNull(input.workspacePath) : null;
    if (scopeType === "workspace" && !workspacePath)
      throw new PlaybookError("A workspace Playbook needs a workspace folder.");
    const id = text(input.id);
    if (id && isBuiltinPlaybookId(id))
      throw new PlaybookError("Built-in Playbooks are read-only. Save a copy first if you want to edit one.");
    const existing = id ? await this.getSaved(id) : null;
    const description =
      typeof input.description === "string" ? input.description.trim() : (existing?.description ?? "");
    const manifest = normalizeManifest(input.manifest);
    const body = text(input.bodyMarkdown) || buildPlaybookBody(name, description, manifest);
    const pair =
      input.providerId !== undefined || input.model !== undefined
        ? modelPair(input.providerId, input.model)
        : { providerId: existing?.providerId ?? null, model: existing?.model ?? null };
    const flag = (given: boolean | undefined, old: boolean | undefined) => ((given ?? old ?? false) ? 1 : 0);
    const now = this.now().toISOString();
    const rowId = existing?.id ?? (id || this.newId());
    await this.db.execute(
      `INSERT INTO playbooks (id, name, description, scope_type, workspace_path, manifest_json, body_markdown, source_conversation_id,
         source_session_id, provider_id, model, auto_refine_enabled, data_protection_enabled, data_protection_tool_outputs_enabled,
         created_at, updated_at)
       VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $15)
       ON CONFLICT(id) DO UPDATE SET name = excluded.name, description = excluded.description, scope_type = excluded.scope_type,
         workspace_path = excluded.workspace_path, manifest_json = excluded.manifest_json, body_markdown = excluded.body_markdown,
         source_conversation_id = excluded.source_conversation_id, source_session_id = excluded.source_session_id,
         provider_id = excluded.provider_id, model = excluded.model, auto_refine_enabled = excluded.auto_refine_enabled,
         data_protection_enabled = excluded.data_protection_enabled,
         data_protection_tool_outputs_enabled = excluded.data_protection_tool_outputs_enabled, updated_at = excluded.updated_at`,
      [
        rowId,
        name,
        description,
        scopeType,
        workspacePath,
        JSON.stringify(manifest),
        body,
        input.sourceConversationId !== undefined
          ? orNull(input.sourceConversationId)
          : (existing?.sourceConversationId ?? null),
        input.sourceSessionId !== undefined ? orNull(input.sourceSessionId) : (existing?.sourceSessionId ?? null),
        pair.providerId,
        pair.model,
        flag(input.autoRefineEnabled, existing?.autoRefineEnabled),
        flag(input.dataProtectionEnabled, existing?.dataProtectionEnabled),
        flag(input.dataProtectionToolOutputsEnabled, existing?.dataProtectionToolOutputsEnabled),
        now,
      ],
    );
    const saved = await this.getSaved(rowId);
    if (!saved) throw new PlaybookError("The Playbook could not be saved.");
    return saved;
  }

  // Changes single settings of a saved playbook.
  async updateSettings(id: string, patch: PlaybookSettingsPatch): Promise<Playbook> {
    const p = isBuiltinPlaybookId(id) ? null : await this.getSaved(id);
    if (!p) throw new PlaybookError("Playbook not found.");
    const sets: string[] = [];
    const values: unknown[] = [id];
    const set = (col: string, v: unknown) => {
      values.push(v);
      sets.push(`${col} = $${values.length}`);
    };
    if (patch.name !== undefined) {
      if (!patch.name.trim()) throw new PlaybookError("A Playbook needs a name.");
      set("name", patch.name.trim());
    }
    if (patch.description !== undefined) set("description", patch.description.trim());
    if (patch.providerId !== undefined || patch.model !== undefined) {
      const pair = modelPair(patch.providerId, patch.model);
      set("provider_id", pair.providerId);
      set("model", pair.model);
    }
    if (patch.autoRefineEnabled !== undefined) set("auto_refine_enabled", patch.autoRefineEnabled ? 1 : 0);
    if (patch.dataProtectionEnabled !== undefined) set("data_protection_enabled", patch.dataProtectionEnabled ? 1 : 0);
    if (patch.dataProtectionToolOutputsEnabled !== undefined)
      set("data_protection_tool_outputs_enabled", patch.dataProtectionToolOutputsEnabled ? 1 : 0);
    set("updated_at", this.now().toISOString());
    await this.db.execute(`UPDATE playbooks SET ${sets.join(", ")} WHERE id = $1`, values);
    return (await this.getSaved(id))!;
  }

  async recordUse(id: string, kind: "run" | "dry_run"): Promise<void> {
    if (isBuiltinPlaybookId(id)) return;
    const col = kind === "run" ? "last_run_at" : "last_dry_run_at";
    await this.db.execute(`UPDATE playbooks SET ${col} = $2 WHERE id = $1`, [id, this.now().toISOString()]);
  }

  // Removes the playbook with its scheduled jobs (their runs and destinations go with them), its
  // schedules and their runs, its revisions and refinement candidates, and its memory mounts.
  async delete(id: string): Promise<boolean> {
    if (isBuiltinPlaybookId(id))
      throw new PlaybookError("Built-in Playbooks cannot be deleted. Save a copy first if you want to change one.");
    const work = async (tx: SqlRunner) => {
      const jobs = await tx.select<{ id: string }>(
        `SELECT id FROM scheduled_jobs WHERE job_kind = 'playbook'
           AND ((resource_kind = 'playbook' AND resource_id = $1)
             OR (json_valid(payload_json) AND json_extract(payload_json, '$.playbookId') = $1))`,
        [id],
      );
      for (const j of jobs) {
        await tx.execute("DELETE FROM scheduled_job_dispatches WHERE job_id = $1", [j.id]);
        await tx.execute("DELETE FROM extension_trigger_subscriptions WHERE task_id = $1", [j.id]);
        await tx.execute("DELETE FROM scheduled_jobs WHERE id = $1", [j.id]);
      }
      await tx.execute("DELETE FROM playbook_schedule_dispatches WHERE playbook_id = $1", [id]);
      await tx.execute("DELETE FROM playbook_schedules WHERE playbook_id = $1", [id]);
      await tx.execute("DELETE FROM playbook_revisions WHERE playbook_id = $1", [id]);
      await tx.execute("DELETE FROM playbook_refinement_candidates WHERE playbook_id = $1", [id]);
      await tx.execute("UPDATE playbook_teach_sessions SET saved_playbook_id = NULL WHERE saved_playbook_id = $1", [
        id,
      ]);
      await tx.execute("DELETE FROM memory_mounts WHERE owner_type = 'playbook' AND owner_id = $1", [id]);
      const r = await tx.execute("DELETE FROM playbooks WHERE id = $1", [id]);
      return { removed: Number(r.rowsAffected ?? 0) > 0, jobs: jobs.length };
    };
    const result = this.db.transaction ? await this.db.transaction(work) : await work(this.db);
    if (result.jobs) await this.opts.notifyScheduler?.().catch(() => {});
    return result.removed;
  }
}
