// Agents: the back-end keeps them in memory only; their durable records live here, in the
// application database, and are registered again after every start.
import { textOf, type AnswerOf } from "../contract";
import { NOW_SQL, type SqlRunner, type SqlSession } from "../db";
import { errorText, type Transport } from "../platform";
import { ensureBuiltinGroupRow } from "./sender-groups";
import {
  chatAddress,
  containerEnvironment,
  directoryAccess,
  isManagedWorkspace,
  networkMode,
  workspaceMode,
  type ContainerEnvironment,
  type DirectoryAccess,
  type WorkspaceMode,
} from "./derive";

export interface ChannelBinding {
  channel_id: string;
  platform: string;
  chat_id: string;
  trigger_word?: string | null;
  sender_group_ids: string[];
  channel_preset_id?: string | null;
}

// The back-end's runtime record plus what only the registry knows.
// An agent: the back-end's live record, with what the page keeps of it in the database (its name,
// how its work folder was chosen, the channel binding with its preset).
type LiveAgent = AnswerOf<"list_bots">[number];
export type Agent = Omit<
  LiveAgent,
  "status" | "channel_binding" | "directory_access" | "container_environment" | "created_at" | "updated_at"
> & {
  name?: string | null;
  status: string;
  workspace_mode: WorkspaceMode;
  directory_access: DirectoryAccess[];
  container_environment: ContainerEnvironment;
  channel_binding?: ChannelBinding | null;
  created_at?: string;
  updated_at?: string;
};

// The page's view of a live record: the members the back-end may leave to their defaults filled
// in, with what the page keeps itself.
export function agentFromLive(
  l: LiveAgent,
  kept: Pick<Agent, "workspace_mode"> & Partial<Pick<Agent, "name" | "channel_binding">>,
): Agent {
  const binding =
    kept.channel_binding !== undefined
      ? kept.channel_binding
      : l.channel_binding
        ? { ...l.channel_binding, sender_group_ids: l.channel_binding.sender_group_ids ?? [] }
        : null;
  return {
    ...l,
    container_environment: {
      apt_packages: l.container_environment.apt_packages ?? [],
      python_packages: l.container_environment.python_packages ?? [],
      ...(l.container_environment.rebuild_id ? { rebuild_id: l.container_environment.rebuild_id } : {}),
    },
    ...kept,
    channel_binding: binding,
  };
}

export const FOLDER_MISSING = "Choose a work folder on this device, then start this agent.";
export const ACCESS_MISSING = "Review folder access on this device, then start this agent.";
const RESTORE_FAILED = "This agent could not start on this device. ";
const RESTORE_FAILED_BLANK = "This agent could not start on this device. Check its setup, then start it again.";

export const isSetupError = (a: Pick<Agent, "status" | "last_error">) =>
  a.status === "error" && (a.last_error === FOLDER_MISSING || a.last_error === ACCESS_MISSING);

type StoredRow = Record<string, unknown> & { id: string };

const b = (v: unknown) => Number(v) === 1;
const boolOrNull = (v: unknown) => (v === undefined || v === null ? null : v ? 1 : 0);

export async function readStoredAgents(db: SqlRunner): Promise<Agent[]> {
  const rows = await db.select<StoredRow>("SELECT * FROM bots ORDER BY created_at ASC, id ASC");
  const bindings = await db.select<Record<string, unknown>>(
    "SELECT * FROM bot_bindings ORDER BY is_primary DESC, created_at ASC, id ASC",
  );
  const groups = await db.select<{ binding_id: string; sender_group_id: string }>(
    "SELECT binding_id, sender_group_id FROM bot_binding_sender_groups ORDER BY created_at ASC, sender_group_id ASC",
  );
  return rows.map((r) => {
    const binding = bindings.find((x) => x.bot_id === r.id);
    const ws = (r.workspace_path as string | null) ?? null;
    return {
      id: r.id,
      name: (r.name as string | null) ?? null,
      status: textOf(r.status ?? "stopped"),
      workspace_path: ws,
      workspace_mode: workspaceMode(r.workspace_mode, ws, r.id),
      directory_access: directoryAccess(r.directory_access_json as string, ws),
      custom_instructions: (r.custom_instructions as string | null) ?? null,
      provider_id: (r.provider_id as string | null) ?? null,
      model: (r.model as string | null) ?? null,
      working_style: (r.working_style as string | null) ?? null,
      runtime_id: textOf(r.runtime_id ?? "host"),
      approval_mode: textOf(r.approval_mode ?? "balanced"),
      shell_access_enabled: b(r.shell_access_enabled),
      container_network_mode: networkMode(r.container_network_mode, r.container_network_enabled),
      container_network_enabled: b(r.container_network_enabled),
      web_access_enabled: b(r.web_access_enabled),
      container_image: (r.container_image as string | null) ?? null,
      container_environment: containerEnvironment(r.container_environment_json as string),
      container_cpu_limit: (r.container_cpu_limit as number | null) ?? null,
      container_memory_limit_mb: (r.container_memory_limit_mb as number | null) ?? null,
      data_protection_enabled: b(r.data_protection_enabled),
      data_protection_tool_outputs_enabled: b(r.data_protection_tool_outputs_enabled) || b(r.data_protection_enabled),
      computer_use_enabled: b(r.computer_use_enabled),
      search_lens_enabled: b(r.search_lens_enabled),
      queue_length: 0,
      queued_prompt_previews: [],
      current_prompt: null,
      channel_binding: binding
        ? {
            channel_id: String(binding.channel_id),
            platform: String(binding.platform),
            chat_id: String(binding.external_chat_id),
            trigger_word: (binding.trigger_word as string | null) ?? null,
            channel_preset_id: (binding.channel_preset_id as string | null) ?? null,
            sender_group_ids: groups.filter((g) => g.binding_id === binding.id).map((g) => g.sender_group_id),
          }
        : null,
      created_at: r.created_at as string,
      updated_at: r.updated_at as string,
    };
  });
}

// What the caller supplied for the container fields: absent keeps the stored value, null clears it.
export interface StoreOptions {
  present?: { image?: boolean; environment?: boolean; cpu?: boolean; memory?: boolean };
}

// Writes the agent and its binding in one transaction.
export async function storeAgent(
  db: SqlSession,
  agent: Partial<Agent> & { id: string },
  opts: StoreOptions = {},
): Promise<void> {
  const has = (k: keyof Agent) => Object.prototype.hasOwnProperty.call(agent, k);
  const present = {
    image: opts.present?.image ?? has("container_image"),
    environment: opts.present?.environment ?? has("container_environment"),
    cpu: opts.present?.cpu ?? has("container_cpu_limit"),
    memory: opts.present?.memory ?? has("container_memory_limit_mb"),
  };
  const ws = agent.workspace_path ?? null;
  const mode = agent.workspace_mode ?? workspaceMode(undefined, ws, agent.id);
  const values = [
    agent.id,
    agent.name ?? null,
    agent.status ?? "stopped",
    mode,
    ws,
    JSON.stringify(agent.directory_access ?? []),
    agent.custom_instructions ?? null,
    agent.provider_id ?? null,
    agent.model ?? null,
    agent.working_style ?? null,
    agent.runtime_id ?? "host",
    agent.approval_mode ?? "balanced",
    boolOrNull(agent.shell_access_enabled),
    agent.container_network_mode ?? null,
    boolOrNull(agent.container_network_enabled),
    boolOrNull(agent.web_access_enabled),
    agent.container_image ?? null,
    agent.container_environment ? JSON.stringify(agent.container_environment) : null,
    agent.container_cpu_limit ?? null,
    agent.container_memory_limit_mb ?? null,
    boolOrNull(agent.data_protection_enabled),
    boolOrNull(agent.data_protection_tool_outputs_enabled),
    boolOrNull(agent.computer_use_enabled),
    boolOrNull(agent.search_lens_enabled),
    present.image ? 1 : null,
    present.environment ? 1 : null,
    present.cpu ? 1 : null,
    present.memory ? 1 : null,
  ];
  const keep = (col: string, n: number) => `${col} = coalesce($${n}, bots.${col})`;
  const flagged = (col: string, n: number, flag: number) =>
    `${col} = CASE WHEN $${flag} IS NULL THEN bots.${col} ELSE $${n} END`;
  await db.transaction(async (tx) => {
    await tx.execute(
      `INSERT INTO bots (id, name, status, workspace_mode, workspace_path, directory_access_json, custom_instructions,
         provider_id, model, working_style, runtime_id, approval_mode, shell_access_enabled, container_network_mode,
         container_network_enabled, web_access_enabled, container_image, container_environment_json, container_cpu_limit,
         container_memory_limit_mb, data_protection_enabled, data_protection_tool_outputs_enabled, computer_use_enabled,
         search_lens_enabled, created_at, updated_at)
       VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, coalesce($11, 'host'), coalesce($12, 'balanced'),
         coalesce($13, 0), coalesce($14, 'off'), coalesce($15, 0), coalesce($16, 0), $17,
         coalesce($18, '{"apt_packages":[],"python_packages":[]}'), $19, $20, coalesce($21, 0), coalesce($22, 0),
         coalesce($23, 0), coalesce($24, 0), ${NOW_SQL}, ${NOW_SQL})
       ON CONFLICT(id) DO UPDATE SET
         ${keep("name", 2)}, status = $3, workspace_mode = $4, workspace_path = $5, directory_access_json = $6,
         custom_instructions = $7, provider_id = $8, model = $9, working_style = $10, runtime_id = coalesce($11, 'host'),
         approval_mode = coalesce($12, 'balanced'), ${keep("shell_access_enabled", 13)}, ${keep("container_network_mode", 14)},
         ${keep("container_network_enabled", 15)}, ${keep("web_access_enabled", 16)},
         ${flagged("container_image", 17, 25)},
         container_environment_json = CASE WHEN $26 IS NULL THEN bots.container_environment_json
           ELSE coalesce($18, '{"apt_packages":[],"python_packages":[]}') END,
         ${flagged("container_cpu_limit", 19, 27)}, ${flagged("container_memory_limit_mb", 20, 28)},
         ${keep("data_protection_enabled", 21)}, ${keep("data_protection_tool_outputs_enabled", 22)},
         ${keep("computer_use_enabled", 23)}, ${keep("search_lens_enabled", 24)}, updated_at = ${NOW_SQL}`,
      values,
    );
    if (!has("channel_binding")) return;
    await tx.execute("DELETE FROM bot_bindings WHERE bot_id = $1", [agent.id]);
    const binding = agent.channel_binding;
    if (!binding) return;
    if (binding.sender_group_ids.includes("anyone")) await ensureBuiltinGroupRow(tx);
    const bindingId = crypto.randomUUID();
    await tx.execute(
      `INSERT INTO bot_bindings (id, bot_id, channel_id, channel_preset_id, platform, external_chat_id, trigger_word,
         is_primary, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, 1, ${NOW_SQL}, ${NOW_SQL})`,
      [
        bindingId,
        agent.id,
        binding.channel_id,
        binding.channel_preset_id ?? null,
        binding.platform,
        chatAddress(binding.platform, binding.chat_id),
        binding.trigger_word ?? null,
      ],
    );
    for (const g of binding.sender_group_ids)
      await tx.execute(
        "INSERT OR IGNORE INTO bot_binding_sender_groups (binding_id, sender_group_id) VALUES ($1, $2)",
        [bindingId, g],
      );
  });
}

export async function removeStoredAgent(db: SqlSession, id: string): Promise<void> {
  await db.transaction(async (tx) => {
    await tx.execute("UPDATE conversations SET bot_id = NULL WHERE bot_id = $1", [id]);
    const sessions = await tx.select(
      "SELECT 1 AS present FROM sqlite_schema WHERE type = 'table' AND name = 'sessions'",
    );
    if (sessions.length) await tx.execute("UPDATE sessions SET bot_id = NULL WHERE bot_id = $1", [id]);
    await tx.execute("DELETE FROM bot_bindings WHERE bot_id = $1", [id]);
    await tx.execute("DELETE FROM bots WHERE id = $1", [id]);
  });
}

async function pathExists(transport: Transport, path: string): Promise<boolean> {
  try {
    const status = await transport.invoke("workspace_path_status", { path });
    return status.exists && status.isDirectory;
  } catch {
    return false;
  }
}

// The back-end's parameters for a stored agent; the managed workspace is sent as no path.
export function restoreParams(a: Agent, status?: LiveAgent["status"]) {
  const managed = a.workspace_mode === "managed" || isManagedWorkspace(a.workspace_path, a.id);
  return {
    id: a.id,
    ...(status ? { status } : {}),
    workspace_path: managed ? null : (a.workspace_path ?? null),
    directory_access: a.directory_access,
    custom_instructions: a.custom_instructions ?? null,
    provider_id: a.provider_id ?? null,
    model: a.model ?? null,
    working_style: a.working_style ?? null,
    runtime_id: a.runtime_id,
    approval_mode: a.approval_mode,
    shell_access_enabled: a.shell_access_enabled,
    container_network_mode: a.container_network_mode,
    container_network_enabled: a.container_network_enabled,
    web_access_enabled: a.web_access_enabled,
    container_image: a.container_image ?? null,
    container_environment: a.container_environment,
    container_cpu_limit: a.container_cpu_limit ?? null,
    container_memory_limit_mb: a.container_memory_limit_mb ?? null,
    data_protection_enabled: a.data_protection_enabled,
    data_protection_tool_outputs_enabled: a.data_protection_tool_outputs_enabled,
    computer_use_enabled: a.computer_use_enabled,
    search_lens_enabled: a.search_lens_enabled,
    channel_binding: a.channel_binding
      ? {
          channel_id: a.channel_binding.channel_id,
          platform: a.channel_binding.platform,
          chat_id: a.channel_binding.chat_id,
          trigger_word: a.channel_binding.trigger_word ?? null,
          sender_group_ids: a.channel_binding.sender_group_ids,
        }
      : null,
    created_at: a.created_at,
    updated_at: a.updated_at,
  };
}

// Registers a stored agent in the back-end after checking its folders; never throws.
export async function restoreAgent(transport: Transport, a: Agent, status?: LiveAgent["status"]): Promise<Agent> {
  if (a.workspace_mode === "custom" && (!a.workspace_path || !(await pathExists(transport, a.workspace_path))))
    return { ...a, status: "error", last_error: FOLDER_MISSING };
  for (const d of a.directory_access)
    if (!(await pathExists(transport, d.path))) return { ...a, status: "error", last_error: ACCESS_MISSING };
  try {
    const live = await transport.invoke("restore_bot", { params: restoreParams(a, status) });
    return {
      ...agentFromLive(live, {
        name: a.name,
        workspace_mode: a.workspace_mode,
        channel_binding: a.channel_binding ?? null,
      }),
      last_error: null,
    };
  } catch (err) {
    const text = errorText(err);
    const message = !text || text === "[object Object]" ? RESTORE_FAILED_BLANK : RESTORE_FAILED + text;
    return { ...a, status: "error", last_error: message };
  }
}
