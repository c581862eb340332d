// Built-in quick actions: the slash commands every chat understands (agents on chat networks, the
// paired phone and the local window). This module holds the shared command table, recognises a
// prompt as one of them and runs it for an agent. The pieces the local chat needs on its own (the
// local AI summary, the model catalog and model choice, status, recap and skills texts) are exported.
import { getSetting, type SqlRunner } from "../db";
import type { Agent } from "../registry";
import { createModelProvider, type ModelProviderClient, type ProviderConfig } from "../models";
import { Logger } from "../log";
import { errorText } from "../platform";
import type { AnswerOf } from "../contract";
import {
  getConversation,
  parseJson,
  setConversationFields,
  isAbort,
  APP_NAME,
  appendSessionActivity,
  goalFromState,
  goalStatusLine,
  NO_MODEL_TEXT,
  runGoalCommand,
  type CommandReply,
  type Goal,
  type GoalDeps,
  type QuickActionOrigin,
} from "../turns";

export type { QuickActionOrigin } from "../turns";

// ---- the command table ----

export interface BuiltinCommand {
  name: string;
  usage: string;
  description: string;
  aliases?: string[];
  // "now": runs when picked; "exact": runs on an exact match; "pick": fills the composer.
  runs: "now" | "exact" | "pick";
  staysOpenOnSpace?: boolean;
  hint?: string;
  // Offered only while the session has an active refinement run.
  needsRefinementRun?: boolean;
}

export const BUILTIN_COMMANDS: readonly BuiltinCommand[] = [
  { name: "new", usage: "/new", description: "Start fresh without changing the agent or model setup.", runs: "pick" },
  { name: "help", usage: "/help", description: "Show the built-in commands available here.", runs: "now" },
  {
    name: "status",
    usage: "/status",
    description: "Show the current session, model, and access summary.",
    runs: "now",
  },
  {
    name: "ai",
    usage: "/ai status|start|stop|restart|repair",
    description: "Check or fix the local AI service.",
    runs: "exact",
    staysOpenOnSpace: true,
    hint: "status | start | stop | restart | repair",
  },
  {
    name: "model",
    usage: "/model list|use|install|remove|recommend",
    description: "Browse, choose, install, or remove models.",
    aliases: ["models"],
    runs: "exact",
    staysOpenOnSpace: true,
    hint: "list | use <model_id> | install <model_id> | remove <model_id>",
  },
  {
    name: "list-skills",
    usage: "/list-skills",
    description: "List the skills currently installed in your personal and workspace libraries.",
    runs: "now",
  },
  {
    name: "recap",
    usage: "/recap",
    description: "Summarize what has happened, what is next, and anything to watch.",
    runs: "now",
  },
  {
    name: "compact",
    usage: "/compact",
    description: "Force context compaction now and show what was condensed.",
    runs: "now",
  },
  {
    name: "goal",
    usage: "/goal <text>|status|pause|resume|clear|limit <turns>",
    description: "Set or manage a standing goal that continues across turns.",
    runs: "exact",
    staysOpenOnSpace: true,
    hint: "status | pause | resume | clear | limit <turns> | <goal>",
  },
  {
    name: "btw",
    usage: "/btw <question>",
    description: "Ask a side question using the current context without changing the main session.",
    runs: "pick",
    hint: "<question>",
  },
  {
    name: "playbook-finish-refinement",
    usage: "/playbook-finish-refinement",
    description: "Finish the active Auto Refine run and draft a refinement review.",
    runs: "now",
    needsRefinementRun: true,
  },
];

export interface ParsedQuickAction {
  name: string;
  command: BuiltinCommand;
  args: string;
}

// A trimmed prompt "/" + name (a letter, then letters, digits, "_" or "-") + optional arguments.
// Names outside the table answer null: they may be saved shortcuts.
export function parseQuickAction(prompt: string): ParsedQuickAction | null {
  const m = /^\/([a-zA-Z][a-zA-Z0-9_-]*)(?:\s+([\s\S]*))?$/.exec((prompt ?? "").trim());
  if (!m) return null;
  const name = m[1].toLowerCase();
  const command = BUILTIN_COMMANDS.find((c) => c.name === name || c.aliases?.includes(name));
  return command ? { name: command.name, command, args: (m[2] ?? "").trim() } : null;
}

export function visibleCommands(opts: { refinementActive?: boolean } = {}): BuiltinCommand[] {
  return BUILTIN_COMMANDS.filter((c) => !c.needsRefinementRun || opts.refinementActive);
}

// The first word of the arguments (lower-cased) is the action, the rest is trimmed text.
export function splitAction(args: string): { action: string; rest: string } {
  const m = /^(\S+)(?:\s+([\s\S]*))?$/.exec(args.trim());
  return m ? { action: m[1].toLowerCase(), rest: (m[2] ?? "").trim() } : { action: "", rest: "" };
}

// Senders on a chat network or a paired phone may only read the local AI service and the model
// catalog; changing them (start, stop, installs, removals, the agent's model) and finishing a
// playbook refinement stay with the desktop. Conversation commands act on the sender's own scope.
export function allowedForOrigin(parsed: Pick<ParsedQuickAction, "name" | "args">, origin: QuickActionOrigin): boolean {
  if (origin === "local") return true;
  // Senders on a chat network or a phone get the forms that only read: everything that changes the
  // agent, its session or this computer (including starting fresh, compacting, side questions and
  // standing goals) is kept to the desktop.
  const { action } = splitAction(parsed.args);
  switch (parsed.name) {
    case "ai":
      return !["start", "stop", "restart", "repair"].includes(action);
    case "model":
      return !["use", "install", "remove"].includes(action);
    case "help":
    case "status":
    case "recap":
    case "list-skills":
      return true;
    default:
      return false;
  }
}

export const DESKTOP_ONLY_TEXT = `This command can only be used in ${APP_NAME} on your computer.`;

// ---- numbers ----

// Millions with one decimal from one million (none from ten million), thousands with one decimal,
// a trailing ".0" dropped; smaller numbers as locale whole numbers.
export function formatTokens(n: number): string {
  const v = Math.max(0, Math.round(Number(n) || 0));
  const strip = (s: string) => s.replace(/\.0$/, "");
  if (v >= 10_000_000) return `${Math.round(v / 1_000_000)}M`;
  if (v >= 1_000_000) return `${strip((v / 1_000_000).toFixed(1))}M`;
  if (v >= 1_000) return `${strip((v / 1_000).toFixed(1))}k`;
  return v.toLocaleString();
}

// ---- local AI ----

export type LocalAiStatus = AnswerOf<"detect_local_ai">;
export type ManagedModel = AnswerOf<"list_local_ai_models">["models"][number];

const LLAMACPP_PORT = "11454";

export function localAiRunning(status: LocalAiStatus): boolean {
  const kind = status.default_provider_type ?? "llamacpp";
  return (status.services ?? []).some((s) => {
    if (!s.running) return false;
    if (kind === "llamacpp") return (s.endpoint ?? "").includes(LLAMACPP_PORT);
    return s.provider_type === kind;
  });
}

export function localAiSummary(status: LocalAiStatus, models: ManagedModel[] | null): string {
  const kind = status.default_provider_type ?? "llamacpp";
  const lines = [
    "Local AI",
    `Service: ${kind === "llamacpp" ? "Local AI" : kind === "mlx" ? "Apple local AI" : "Ollama"}`,
    `State: ${localAiRunning(status) ? "Running" : "Not running"}`,
    `Engine: ${status.has_binary ? "Installed" : "Not installed"}`,
  ];
  if (models) lines.push(`Models: ${models.length ? `${models.length} installed` : "None installed"}`);
  const hw = status.hardware ?? {};
  const parts: string[] = [];
  if (hw.cpu_name) parts.push(hw.cpu_name);
  if (typeof hw.memory_gb === "number" && hw.memory_gb > 0)
    parts.push(
      `${hw.memory_gb >= 10 ? Math.round(hw.memory_gb) : hw.memory_gb.toFixed(1).replace(/\.0$/, "")} GB memory`,
    );
  if (hw.gpu_names?.[0]) parts.push(hw.gpu_names[0]);
  if (parts.length) lines.push(`Computer: ${parts.join(" - ")}`);
  return lines.join("\n");
}

export interface AiResult {
  content: string;
  title: string;
  action: string;
  status: LocalAiStatus | null;
  models: ManagedModel[] | null;
  error?: string;
}

const AI_ACTIONS = ["status", "start", "stop", "restart", "repair"] as const;
type AiAction = (typeof AI_ACTIONS)[number];
export const AI_USAGE = "Use `/ai status`, `/ai start`, `/ai stop`, `/ai restart`, or `/ai repair`.";

async function readManagedModels(deps: QuickActionDeps): Promise<ManagedModel[] | null> {
  try {
    const got = await deps.transport.invoke("list_local_ai_models", {});
    return got.models;
  } catch {
    return null;
  }
}

// The managed local service record follows what the command saw or did; a failed write is logged.
async function recordManagedService(
  deps: QuickActionDeps,
  status: LocalAiStatus | null,
  change: { install?: string; runtime?: string; desired?: string; autostart?: boolean; model?: string },
  metadata: Record<string, unknown>,
): Promise<void> {
  const svc = status?.managed_service;
  if (!svc?.id) return;
  try {
    const db = await deps.db();
    const runtime = change.runtime ?? (status && localAiRunning(status) ? "running" : "stopped");
    const install = change.install ?? (status?.has_binary ? "installed" : "not_installed");
    const rows = await db.select<{
      metadata_json: string | null;
      config_json: string | null;
      desired_state: string;
      autostart: number;
    }>("SELECT metadata_json, config_json, desired_state, autostart FROM managed_services WHERE id = $1", [svc.id]);
    const meta = { ...parseJson<Record<string, unknown>>(rows[0]?.metadata_json ?? null, {}), ...metadata };
    const config = {
      ...parseJson<Record<string, unknown>>(rows[0]?.config_json ?? null, {}),
      ...(change.model ? { selectedModel: change.model } : {}),
    };
    const desired = change.desired ?? rows[0]?.desired_state ?? "stopped";
    const autostart = change.autostart === undefined ? (rows[0]?.autostart ?? 0) : change.autostart ? 1 : 0;
    const now = new Date(deps.env.now()).toISOString();
    await db.execute(
      `INSERT INTO managed_services (id, kind, name, install_state, runtime_state, desired_state, autostart, base_url, health_url, process_name, install_path,
         data_path, version, config_json, metadata_json, last_seen_at, updated_at)
       VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $16)
       ON CONFLICT(id) DO UPDATE SET install_state = excluded.install_state, runtime_state = excluded.runtime_state, desired_state = excluded.desired_state,
         autostart = excluded.autostart, base_url = excluded.base_url, health_url = excluded.health_url, process_name = excluded.process_name,
         install_path = excluded.install_path, data_path = excluded.data_path, version = excluded.version, config_json = excluded.config_json,
         metadata_json = excluded.metadata_json, last_seen_at = excluded.last_seen_at, updated_at = excluded.updated_at`,
      [
        svc.id,
        svc.kind ?? "local_ai",
        svc.name ?? "Local AI",
        install,
        runtime,
        desired,
        autostart,
        svc.base_url ?? null,
        svc.health_url ?? null,
        svc.process_name ?? null,
        svc.install_path ?? null,
        svc.data_path ?? null,
        svc.version ?? null,
        JSON.stringify(config),
        JSON.stringify(meta),
        now,
      ],
    );
  } catch (err) {
    void new Logger(deps.transport, "quick-actions").warn(
      "managed_service_update_failed",
      "[quick-actions] failed to update the managed local AI record",
      { error: errorText(err) },
    );
  }
}

export async function runAiCommand(args: string, deps: QuickActionDeps): Promise<AiResult> {
  const action = splitAction(args).action || "status";
  if (!(AI_ACTIONS as readonly string[]).includes(action))
    return { content: AI_USAGE, title: "Local AI", action, status: null, models: null, error: AI_USAGE };
  try {
    if (action === "status") {
      const status = await deps.transport.invoke("detect_local_ai", {});
      const models = await readManagedModels(deps);
      await recordManagedService(deps, status, {}, { source: "slash_ai_status" });
      return { content: localAiSummary(status, models), title: "Local AI", action, status, models };
    }
    const res = await deps.transport.invoke("control_local_ai", { action: action as Exclude<AiAction, "status"> });
    const status = res.status;
    const models = await readManagedModels(deps);
    const stop = action === "stop";
    await recordManagedService(
      deps,
      status,
      {
        install: "installed",
        runtime: stop ? "stopped" : "running",
        desired: stop ? "stopped" : "running",
        ...(stop ? {} : { autostart: true }),
      },
      { source: "slash_ai_control", action },
    );
    const message = res.message.trim();
    return {
      content: `${message ? `${message}\n\n` : ""}${localAiSummary(status, models)}`,
      title: "Local AI",
      action,
      status,
      models,
    };
  } catch (err) {
    const text = errorText(err);
    return { content: text, title: "Local AI", action, status: null, models: null, error: text };
  }
}

// ---- the model catalog and model choice ----

export interface CatalogModel {
  providerId: string;
  providerName: string;
  model: string;
  displayName: string;
}
export interface CatalogGroup {
  providerId: string;
  providerName: string;
  models: CatalogModel[];
  unavailable: boolean;
}

// For each configured provider its known models: custom models merged with the provider's listing
// when it can list them; a failed listing marks the provider unavailable. Sorted by provider name.
export async function modelCatalog(
  providers: ProviderConfig[],
  deps: Pick<QuickActionDeps, "transport" | "env" | "createProvider">,
): Promise<CatalogGroup[]> {
  const make =
    deps.createProvider ??
    ((c: ProviderConfig) => createModelProvider(c, { transport: deps.transport, env: deps.env }));
  const groups = await Promise.all(
    providers.map(async (p): Promise<CatalogGroup> => {
      const seen = new Map<string, CatalogModel>();
      const add = (model: string, displayName?: string | null) => {
        const id = model.trim();
        if (id && !seen.has(id))
          seen.set(id, {
            providerId: p.id,
            providerName: p.name,
            model: id,
            displayName: (displayName ?? "").trim() || id,
          });
      };
      for (const m of p.customModels ?? []) add(m.modelId, (m as { displayName?: string | null }).displayName);
      let unavailable = false;
      try {
        for (const id of await make(p).listModels()) add(id);
      } catch {
        unavailable = true;
      }
      return { providerId: p.id, providerName: p.name, models: [...seen.values()], unavailable };
    }),
  );
  return groups.sort((a, b) => a.providerName.localeCompare(b.providerName));
}

export function modelListText(providers: ProviderConfig[], groups: CatalogGroup[]): string {
  if (!providers.length) return "No providers are configured yet.";
  const total = groups.reduce((n, g) => n + g.models.length, 0);
  const unavailable = groups.filter((g) => g.unavailable).length;
  if (!total) return unavailable ? "No models are available right now." : "No models are configured yet.";
  const withModels = groups.filter((g) => g.models.length);
  let head = `Showing ${total} ${total === 1 ? "model" : "models"} across ${withModels.length} ${withModels.length === 1 ? "provider" : "providers"}.`;
  if (unavailable)
    head +=
      unavailable === 1
        ? " 1 provider is unavailable right now."
        : ` ${unavailable} providers are unavailable right now.`;
  const lines = ["Available models", head, "Use /model use <model_id> or /model use <provider_id>:<model_id>."];
  for (const g of withModels)
    lines.push("", `${g.providerName} (${g.providerId})`, ...g.models.map((m) => `- ${m.model}`));
  return lines.join("\n");
}

// Candidates of an ambiguous `/model use`, keyed "bot:<agent>:<scope>" (agents) or "chat:<id>".
export class PendingModelChoices {
  private map = new Map<string, CatalogModel[]>();
  get(key: string) {
    return this.map.get(key) ?? null;
  }
  set(key: string, list: CatalogModel[]) {
    this.map.set(key, list);
  }
  clear(key: string) {
    this.map.delete(key);
  }
}
export const pendingModelChoices = new PendingModelChoices();

export type ModelUseOutcome =
  | { kind: "selected"; choice: CatalogModel }
  | { kind: "ambiguous"; candidates: CatalogModel[]; text: string }
  | { kind: "error"; text: string };

export function resolveModelUse(
  input: string,
  groups: CatalogGroup[],
  pending: CatalogModel[] | null,
): ModelUseOutcome {
  const text = input.trim();
  if (!text)
    return {
      kind: "error",
      text: "Use `/model use <model_id>` or `/model use <provider_id>:<model_id>`. Run `/model list` if you need to browse first.",
    };
  if (/^\d+$/.test(text)) {
    if (!pending?.length)
      return {
        kind: "error",
        text: "That number does not match any pending model choices. Run `/model use <model_id>` or `/model list` first.",
      };
    const n = Number(text);
    if (n < 1 || n > pending.length)
      return { kind: "error", text: `That number is out of range. Choose a number from 1 to ${pending.length}.` };
    return { kind: "selected", choice: pending[n - 1] };
  }
  const all = groups.flatMap((g) => g.models);
  const lower = (s: string) => s.toLowerCase();
  const colon = text.indexOf(":");
  if (colon > 0) {
    const providerPart = text.slice(0, colon).trim();
    const modelPart = text.slice(colon + 1).trim();
    const group =
      groups.find((g) => g.providerId === providerPart) ??
      groups.find((g) => lower(g.providerName) === lower(providerPart));
    if (group) {
      const hits = group.models.filter(
        (m) => lower(m.model) === lower(modelPart) || lower(m.displayName) === lower(modelPart),
      );
      if (hits.length === 1) return { kind: "selected", choice: hits[0] };
      if (hits.length > 1)
        return {
          kind: "error",
          text: `I found multiple matches for \`${text}\`. Run \`/model list\` to inspect the full ids.`,
        };
      return {
        kind: "error",
        text: `I could not find \`${modelPart}\` under \`${group.providerId}\`. Run \`/model list\` to check what is available.`,
      };
    }
    // No provider of that name: the whole text may be a model id with a colon (e.g. "llama3:8b").
  }
  const hits = all.filter((m) => lower(m.model) === lower(text) || lower(m.displayName) === lower(text));
  if (hits.length === 1) return { kind: "selected", choice: hits[0] };
  if (hits.length > 1) {
    const lines = [
      `I found ${hits.length} matches for \`${text}\`.`,
      "Reply with `/model use 1` or the full id below.",
      ...hits.map((m, i) => `${i + 1}. ${m.providerId}:${m.model}`),
    ];
    return { kind: "ambiguous", candidates: hits, text: lines.join("\n") };
  }
  return { kind: "error", text: `I could not find \`${text}\`. Run \`/model list\` to browse what is available.` };
}

export interface RecommendedModel {
  id: string;
  label?: string | null;
  summary?: string | null;
  detail?: string | null;
  size?: string | null;
}

const gb = (bytes: number | null | undefined) =>
  typeof bytes === "number" && bytes > 0 ? (bytes / 1_000_000_000).toFixed(1) : "?";

function installedModelsText(models: ManagedModel[] | null): string | null {
  if (!models) return null;
  if (!models.length)
    return "No local models are installed yet. Use `/model install` to install the recommended model.";
  return ["Installed local models", ...models.map((m) => `- ${m.id} (${gb(m.size_bytes)} GB)`)].join("\n");
}

export const MODEL_USAGE =
  "Use `/model list`, `/model use <model_id>`, `/model install <model_id>`, `/model remove <model_id>`, or `/model recommend`.";

export interface ModelCommandContext {
  args: string;
  providers: ProviderConfig[];
  pendingKey: string;
  // Applies a selection (the agent's and the working conversation's provider and model).
  applySelection(choice: CatalogModel): Promise<void>;
  // The reply to a selection; agents say "This agent now uses …".
  selectedText?: (choice: CatalogModel) => string;
}

export async function runModelCommand(
  ctx: ModelCommandContext,
  deps: QuickActionDeps,
): Promise<
  CommandReply & {
    selection?: { providerId: string; model: string };
    candidates?: CatalogModel[];
    groups?: CatalogGroup[];
  }
> {
  const { action: raw, rest } = splitAction(ctx.args);
  const action = raw || "list";
  const pending = deps.pendingChoices ?? pendingModelChoices;
  const r = (content: string, title: string) => ({ content, title, localReply: { title, content } });
  switch (action) {
    case "list": {
      pending.clear(ctx.pendingKey);
      const groups = await modelCatalog(ctx.providers, deps);
      return { ...r(modelListText(ctx.providers, groups), "Available models"), groups };
    }
    case "use": {
      if (!rest) return r("Use `/model use <model_id>`. Run `/model list` if you need to browse.", "Choose a model");
      const groups = /^\d+$/.test(rest) ? [] : await modelCatalog(ctx.providers, deps);
      const out = resolveModelUse(rest, groups, pending.get(ctx.pendingKey));
      if (out.kind === "error") return r(out.text, "Choose a model");
      if (out.kind === "ambiguous") {
        pending.set(ctx.pendingKey, out.candidates);
        return { ...r(out.text, "Choose a model"), candidates: out.candidates };
      }
      pending.clear(ctx.pendingKey);
      await ctx.applySelection(out.choice);
      return {
        ...r(
          ctx.selectedText?.(out.choice) ?? `This agent now uses ${out.choice.providerName} - ${out.choice.model}.`,
          "Model updated",
        ),
        selection: { providerId: out.choice.providerId, model: out.choice.model },
      };
    }
    case "recommend":
    case "install": {
      let status: LocalAiStatus;
      try {
        status = await deps.transport.invoke("detect_local_ai", {});
      } catch (err) {
        return r(errorText(err), action === "install" ? "Model install" : "Recommended model");
      }
      const recommended = deps.recommendLocalModel ? await deps.recommendLocalModel(status).catch(() => null) : null;
      if (action === "recommend") {
        if (!recommended)
          return r(
            `No recommended local model is known for this computer yet.\n\n${localAiSummary(status, await readManagedModels(deps))}`,
            "Recommended model",
          );
        const models = await readManagedModels(deps);
        const parts = [`${recommended.label || recommended.id} is the best default for this computer.`];
        const about =
          `${recommended.summary || recommended.detail || ""}${recommended.size ? ` Download size: ${recommended.size}.` : ""}`.trim();
        if (about) parts.push(about);
        parts.push("", localAiSummary(status, models));
        const installed = installedModelsText(models);
        if (installed) parts.push("", installed);
        return r(parts.join("\n"), "Recommended model");
      }
      const model = rest || recommended?.id || "";
      if (!model) return r("Choose a model to install.", "Model install");
      try {
        await deps.transport.invoke("pull_local_ai_model", { model });
        const res = await deps.transport.invoke("control_local_ai", {
          action: localAiRunning(status) ? "restart" : "start",
        });
        const after = res.status;
        await recordManagedService(
          deps,
          after,
          { install: "installed", runtime: "running", desired: "running", autostart: true, model },
          { source: "slash_model_install" },
        );
        const label = rest ? model : recommended?.label || model;
        return r(`Installed ${label}.\n\n${localAiSummary(after, await readManagedModels(deps))}`, "Model installed");
      } catch (err) {
        return r(errorText(err), "Model install");
      }
    }
    case "remove": {
      if (!rest) return r("Use `/model remove <model_id>`.", "Model removal");
      try {
        const res = await deps.transport.invoke("remove_local_ai_model", { model: rest });
        const status = res.status;
        return r(`${res.message}\n\n${localAiSummary(status, await readManagedModels(deps))}`.trim(), "Model removed");
      } catch (err) {
        return r(errorText(err), "Model removal");
      }
    }
    default:
      return r(MODEL_USAGE, "Models");
  }
}

// ---- skills ----

export interface SkillLine {
  name: string;
  description: string | null;
  source: string;
  dirPath: string;
}

function frontMatterField(content: string, key: string): string | null {
  const m = /^---\r?\n([\s\S]*?)\r?\n---/.exec(content);
  if (!m) return null;
  const line = new RegExp(`^${key}:\\s*(.*)$`, "m").exec(m[1]);
  if (!line) return null;
  const v = line[1]
    .trim()
    .replace(/^(['"])([\s\S]*)\1$/, "$2")
    .trim();
  return v && v !== "|" && v !== ">" ? v : null;
}

export function skillLinesFrom(
  list: Array<{ dirPath?: string; source?: string; skillContent?: string; enabled?: boolean }>,
): SkillLine[] {
  return list.map((s) => {
    const dir = s.dirPath ?? "";
    const folder = dir.split(/[\\/]/).filter(Boolean).pop() ?? dir;
    const content = s.skillContent ?? "";
    return {
      name: frontMatterField(content, "name") ?? folder,
      description: frontMatterField(content, "description"),
      source: s.source ?? "personal",
      dirPath: dir,
    };
  });
}

const SKILL_ERROR_PASS = ["Veldra Fenn couldn't find", "Veldra Fenn couldn't read", "Veldra Fenn couldn't check"];

export function skillsErrorText(err: unknown): string {
  const text = errorText(err);
  if (SKILL_ERROR_PASS.some((p) => text.startsWith(p))) return text;
  const lower = text.toLowerCase();
  if (lower.includes("home") && (lower.includes("not found") || lower.includes("find")))
    return `${APP_NAME} couldn't find your personal skills library right now. Try again or restart the app.`;
  if (lower.includes("invalid"))
    return `${APP_NAME} couldn't read the installed skills library because one of the skills folders is invalid.`;
  if (lower.includes("permission") || lower.includes("read") || lower.includes("denied"))
    return `${APP_NAME} couldn't read the installed skills library right now. Try again or restart the app.`;
  return `${APP_NAME} couldn't check installed skills right now. Try again or restart the app if this keeps happening.`;
}

export async function listInstalledSkills(
  deps: Pick<QuickActionDeps, "transport">,
  workspacePath: string | null,
): Promise<SkillLine[]> {
  const got = await deps.transport.invoke("skills_list_installed", { workspacePath });
  return skillLinesFrom(Array.isArray(got) ? got : []);
}

export function skillsText(skills: SkillLine[]): string {
  if (!skills.length) return "No installed skills found in the personal or workspace libraries.";
  return [
    `Installed skills (${skills.length})`,
    ...skills.map((s) => `- ${s.name} (${s.source})${s.description ? `: ${s.description}` : ""}`),
  ].join("\n");
}

// ---- recap and status ----

interface Activity {
  title?: string;
  detail?: string | null;
  status?: string | null;
}
interface Task {
  title?: string;
  status?: string | null;
}

export function recapText(heading: string, state: Record<string, unknown> | null): string {
  if (!state)
    return [
      heading,
      "Done",
      "- Nothing yet.",
      "Next",
      "- Start with a question or task.",
      "Watchouts",
      "- No session yet.",
    ].join("\n");
  const list = Array.isArray(state.activity)
    ? state.activity
    : Array.isArray(state.recentActivity)
      ? state.recentActivity
      : [];
  const acts = (list as Activity[])
    .filter((a) => a?.title && (!a.status || a.status === "completed" || a.status === "failed"))
    .slice(-3)
    .reverse();
  const done = acts.length
    ? acts.map(
        (a) =>
          `- ${a.status === "failed" ? "Tried" : "Did"} ${String(a.title).toLowerCase()}${a.detail ? `: ${a.detail}` : ""}`,
      )
    : ["- No recent activity yet."];
  const prefix: Record<string, string> = {
    in_progress: "Continue: ",
    awaiting_approval: "Waiting for approval: ",
    waiting_approval: "Waiting for approval: ",
    waiting_on_user: "Waiting on you: ",
    waiting_user: "Waiting on you: ",
    blocked: "Blocked: ",
    failed: "Needs retry: ",
  };
  const open = (Array.isArray(state.tasks) ? (state.tasks as Task[]) : []).filter(
    (t) => t?.title && !["completed", "done", "cancelled"].includes(String(t.status)),
  );
  const next = open.length
    ? open.slice(0, 3).map((t) => `- ${prefix[String(t.status)] ?? "Next: "}${t.title}`)
    : ["- No open tasks right now."];
  const watch: string[] = [];
  if (state.contextSummary || state.summary)
    watch.push("- Earlier work has been condensed to keep this session focused.");
  if (typeof state.shellCwd === "string" && state.shellCwd) watch.push(`- Current terminal folder: ${state.shellCwd}`);
  return [
    heading,
    "Done",
    ...done,
    "Next",
    ...next,
    "Watchouts",
    ...(watch.length ? watch : ["- Nothing special to watch right now."]),
  ].join("\n");
}

export interface SessionInfo {
  id: string;
  status: string;
  state: Record<string, unknown>;
}

export interface StatusFacts {
  // The first line; default "<agent name> right now" or "Agent right now".
  heading?: string;
  agentName: string | null;
  providerName: string | null;
  model: string | null;
  workspace: string | null;
  workingStyle: string;
  runtime: string;
  terminalAccess: boolean;
  webAccess: boolean;
  outputTrimming: boolean;
  cavemanTalk: boolean;
  approvalStyle: string;
  channel: string;
  session: { status: string; turns: number } | null;
  goal: Goal | null;
  quickActions: string[];
}

const APPROVAL_STYLE: Record<string, string> = { guided: "Check first", full: "Full trust" };
const QUICK_LIST = [
  "/new",
  "/status",
  "/goal status",
  "/ai status",
  "/model list",
  "/model use <id>",
  "/list-skills",
  "/recap",
  "/help",
  "/btw <question>",
];
const APPROVAL_LIST = ["/approve [code]", "/approve-all", "/deny [code]"];

function label(id: string): string {
  return id ? id.charAt(0).toUpperCase() + id.slice(1).replace(/[_-]+/g, " ") : "Balanced";
}

// What both /status replies (an agent's and the local chat's) read from the session state: the
// context saver's savings this session (`contextSaver` totals), the prompt usage of the last turn
// (`promptUsage`, the record of context/usage.ts), what compaction did, and the terminal folder.
export function sessionStateLines(state: Record<string, unknown> | null | undefined): {
  saved: string[];
  promptUsage: string[];
  compaction: string[];
  terminalFolder: string[];
} {
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : Number(v) || 0);
  const saver = state?.contextSaver as { estimatedSavedTokens?: number; optimizedCommands?: number } | undefined;
  const saved: string[] = [];
  if (saver && num(saver.estimatedSavedTokens) > 0) {
    const uses = num(saver.optimizedCommands);
    saved.push(
      `Saved this chat: ${formatTokens(num(saver.estimatedSavedTokens))} tokens from ${uses} ${uses === 1 ? "use" : "uses"}`,
    );
  }
  const usage = state?.promptUsage as Record<string, unknown> | undefined;
  const tracked = !!usage && num(usage.promptBudgetTokens) > 0;
  const promptUsage: string[] = [];
  if (usage && tracked) {
    promptUsage.push(
      `Context used: ${formatTokens(num(usage.estimatedPromptTokens))} / ${formatTokens(num(usage.promptBudgetTokens))} prompt tokens`,
    );
    if (num(usage.compactAtTokens))
      promptUsage.push(
        `Compacts near: ${formatTokens(num(usage.compactAtTokens))} • targets: ${formatTokens(num(usage.compactToTokens))}`,
      );
    if (num(usage.contextWindowTokens))
      promptUsage.push(`Context window: ${formatTokens(num(usage.contextWindowTokens))}`);
    const b = usage.breakdown as Record<string, unknown> | undefined;
    if (b && typeof b === "object") {
      const chat = num(b.liveContextTokens);
      const costs: Array<[string, number]> = [
        ["Veldra Fenn setup", num(b.setupTokens)],
        ["Project instructions", num(b.projectInstructionTokens)],
        ["Tools", num(b.toolTokens)],
        ["Skills", num(b.skillTokens)],
        ["Memory", num(b.memoryTokens)],
        ["Chat", chat],
      ];
      const top = costs.reduce((best, c) => (c[1] > best[1] ? c : best));
      const startup = Math.max(0, num(usage.estimatedPromptTokens) - chat);
      promptUsage.push(
        `Context makeup: startup ${formatTokens(startup)} • chat ${formatTokens(chat)} • top cost ${top[0]} ${formatTokens(top[1])}`,
      );
    }
    if (num(usage.lastInputTokens) || num(usage.lastOutputTokens))
      promptUsage.push(
        `Last request: ${formatTokens(num(usage.lastInputTokens))} input • ${formatTokens(num(usage.lastOutputTokens))} output`,
      );
  }
  const compaction: string[] = [];
  if (state?.contextSummary || state?.summary)
    compaction.push("Earlier parts of this session were summarized to keep things focused.");
  if (tracked) compaction.push("Context compaction is tracking the live prompt budget for this session.");
  const terminalFolder =
    typeof state?.shellCwd === "string" && state.shellCwd ? [`Current terminal folder: ${state.shellCwd}`] : [];
  return { saved, promptUsage, compaction, terminalFolder };
}

// The switches both /status replies report, as saved in Settings.
export async function statusSwitches(
  db: SqlRunner,
): Promise<{ contextSaverEnabled: boolean; cavemanTalkEnabled: boolean }> {
  const [saver, caveman] = await Promise.all([
    getSetting(db, "context_saver_enabled"),
    getSetting(db, "caveman_talk_enabled"),
  ]);
  return { contextSaverEnabled: saver === true, cavemanTalkEnabled: caveman === true };
}

export function statusLines(
  facts: StatusFacts,
  state: Record<string, unknown> | null,
  withApprovals: boolean,
): string[] {
  const lines = [facts.heading ?? (facts.agentName ? `${facts.agentName} right now` : "Agent right now")];
  const model =
    facts.providerName && facts.model
      ? `${facts.providerName} • ${facts.model}`
      : facts.model || facts.providerName || "not selected";
  lines.push(
    `Model: ${model}`,
    `Workspace: ${facts.workspace || "None yet"}`,
    `Working Style: ${facts.workingStyle}`,
    `Runs in: ${facts.runtime}`,
  );
  lines.push(
    `Terminal access: ${facts.terminalAccess ? "On" : "Off"}`,
    `Web access: ${facts.webAccess ? "On" : "Off"}`,
  );
  lines.push(
    `Output Trimming: ${facts.outputTrimming ? "On" : "Off"}`,
    `Caveman Talk: ${facts.cavemanTalk ? "On (on-demand)" : "Off"}`,
  );
  const from = sessionStateLines(state);
  lines.push(...from.saved, ...from.promptUsage);
  lines.push(`Approval style: ${facts.approvalStyle}`, `Channel: ${facts.channel}`);
  lines.push(
    facts.session
      ? `Session: ${facts.session.status === "archived" ? "Archived" : "Active"} • ${facts.session.turns} ${facts.session.turns === 1 ? "turn" : "turns"}`
      : "Session: Not started yet",
  );
  const goalLine = goalStatusLine(facts.goal);
  if (goalLine) lines.push(goalLine);
  lines.push(...from.compaction, ...from.terminalFolder);
  lines.push(`Quick actions: ${[...QUICK_LIST, ...(withApprovals ? APPROVAL_LIST : [])].join(", ")}`);
  return lines;
}

// ---- running a command for an agent ----

export interface QuickActionContext {
  command: ParsedQuickAction;
  agentId: string;
  agent: Agent | null;
  scopeKey: string;
  origin: QuickActionOrigin;
  sender?: string | null;
  senderName?: string | null;
  channelId?: string | null;
  chatId?: string | null;
  customInstructions?: string | null;
  providers: ProviderConfig[];
  workingConversationId?: string | null;
}

export interface QuickActionResult {
  content: string;
  title?: string;
  conversationId?: string;
  selection?: { providerId: string; model: string };
  localReply?: { title: string; content: string; facts?: unknown };
}

// What the agent's scope offers (scoped bot conversations): the scope's conversation, created on
// demand with a title seed, and a reset to a fresh session.
export interface ScopeHooks {
  conversationId(): Promise<string | null>;
  ensureConversation(titleSeed: string): Promise<string>;
  resetConversation(titleSeed: string, selection: { providerId: string; model: string } | null): Promise<string>;
}

export type CompactOutcome =
  { kind: "saved" | "skipped" | "unchanged" | "stopped" } | { kind: "failed"; error: string };

export interface QuickActionDeps extends GoalDeps {
  createProvider?: (config: ProviderConfig) => ModelProviderClient;
  pendingChoices?: PendingModelChoices;
  // Saves the agent's provider and model (the registry's update).
  updateAgent?: (agentId: string, fields: { provider_id: string; model: string }) => Promise<void>;
  scope?: ScopeHooks;
  // Manual context compaction of a conversation with the agent's selection.
  compact?: (input: {
    conversationId: string;
    selection: { providerId: string; model: string };
    providerConfig: ProviderConfig;
    providers: ProviderConfig[];
    agent: Agent | null;
    customInstructions: string | null;
  }) => Promise<CompactOutcome>;
  // A side reply from the conversation's context (the question already carries the sender).
  sideReply?: (input: {
    conversationId: string;
    prompt: string;
    selection: { providerId: string; model: string };
    providerConfig: ProviderConfig;
    providers: ProviderConfig[];
    agent: Agent | null;
    customInstructions: string | null;
  }) => Promise<{ content: string; partial?: string; error?: string }>;
  // Records an entry in the session's activity (default: the session state's activity list).
  recordActivity?: (
    sessionId: string,
    entry: { title: string; detail?: string; status: "completed" | "failed" },
  ) => Promise<void>;
  refinementActive?: (conversationId: string | null) => Promise<boolean>;
  finishRefinement?: (conversationId: string) => Promise<string>;
  recommendLocalModel?: (status: LocalAiStatus) => Promise<RecommendedModel | null>;
  // Application settings the status text reports.
  flags?: () => Promise<{ contextSaverEnabled?: boolean; cavemanTalkEnabled?: boolean; terminalAvailable?: boolean }>;
}

async function readSession(deps: GoalDeps, conversationId: string | null | undefined): Promise<SessionInfo | null> {
  if (!conversationId) return null;
  const db = await deps.db();
  const conv = await getConversation(db, conversationId);
  if (!conv?.session_id) return null;
  const rows = await db.select<{ id: string; status: string; state_json: string | null }>(
    "SELECT id, status, state_json FROM sessions WHERE id = $1",
    [conv.session_id],
  );
  if (!rows[0]) return null;
  return {
    id: rows[0].id,
    status: rows[0].status,
    state: parseJson<Record<string, unknown>>(rows[0].state_json, {}) ?? {},
  };
}

// The agent's current selection: the working conversation's provider and model, else the agent's,
// when that provider is configured.
export async function currentSelection(
  ctx: QuickActionContext,
  deps: GoalDeps,
): Promise<{ providerId: string; model: string } | null> {
  const configured = (id: string | null | undefined) => !!id && ctx.providers.some((p) => p.id === id);
  if (ctx.workingConversationId) {
    const conv = await getConversation(await deps.db(), ctx.workingConversationId);
    if (conv?.provider_id && conv.model && configured(conv.provider_id))
      return { providerId: conv.provider_id, model: conv.model };
  }
  if (ctx.agent?.provider_id && ctx.agent.model && configured(ctx.agent.provider_id))
    return { providerId: ctx.agent.provider_id, model: ctx.agent.model };
  return null;
}

function helpText(commands: BuiltinCommand[], forAgent: boolean): string {
  const lines = [
    "Quick actions",
    ...commands.map((c) => `- ${c.usage}: ${c.description}`),
    "- Type / to browse built-in actions, model commands, your shortcuts, and skills.",
  ];
  if (forAgent)
    lines.push(
      "- When I am waiting on approval: /approve [code] lets this one action go through.",
      "- /approve-all approves similar requests in this session.",
      "- /deny [code] stops it.",
    );
  return lines.join("\n");
}

const out = (content: string, title?: string, extra: Partial<QuickActionResult> = {}): QuickActionResult => ({
  content,
  ...(title ? { title, localReply: { title, content } } : {}),
  ...extra,
});

// "/status": the agent's model, workspace, access, channel, session and goal.
async function statusReply(
  ctx: QuickActionContext,
  deps: QuickActionDeps,
  agentName: string | null,
  working: string | null,
): Promise<QuickActionResult> {
  const session = await readSession(deps, working);
  const selection = await currentSelection(ctx, deps);
  const provider = selection ? ctx.providers.find((p) => p.id === selection.providerId) : null;
  const flags = deps.flags
    ? await deps.flags().catch(() => ({}))
    : await deps
        .db()
        .then(statusSwitches)
        .catch(() => ({}));
  const a = ctx.agent;
  const terminal = !!a?.shell_access_enabled && (flags as { terminalAvailable?: boolean }).terminalAvailable !== false;
  const binding = a?.channel_binding;
  const channel =
    ctx.origin === "channel"
      ? binding?.platform
        ? `${binding.platform} • ${ctx.chatId ?? binding.chat_id}`
        : "Not connected"
      : "Not connected • Local chat";
  const facts: StatusFacts = {
    agentName,
    providerName: provider?.name ?? null,
    model: selection?.model ?? null,
    workspace: a?.workspace_path ?? null,
    workingStyle: label(a?.working_style ?? "balanced"),
    runtime: a?.runtime_id || "host",
    terminalAccess: terminal,
    webAccess: !!a?.web_access_enabled,
    outputTrimming: terminal && !!(flags as { contextSaverEnabled?: boolean }).contextSaverEnabled,
    cavemanTalk: !!(flags as { cavemanTalkEnabled?: boolean }).cavemanTalkEnabled,
    approvalStyle: APPROVAL_STYLE[a?.approval_mode ?? ""] ?? "Can work on its own",
    channel,
    session: session ? { status: session.status, turns: Number(session.state.turnCount) || 0 } : null,
    goal: goalFromState(session?.state),
    quickActions: [...QUICK_LIST, ...(ctx.origin === "channel" ? APPROVAL_LIST : [])],
  };
  const content = statusLines(facts, session?.state ?? null, true).join("\n");
  return { content, title: "Agent status", localReply: { title: "Agent status", content, facts } };
}

// "/compact": older context summarized with the agent's model.
async function compactReply(
  ctx: QuickActionContext,
  deps: QuickActionDeps,
  conversationId: string | null,
): Promise<QuickActionResult> {
  if (!conversationId) return out("No active conversation is available to compact yet.", "Context summary");
  const selection = await currentSelection(ctx, deps);
  if (!selection) return out(NO_MODEL_TEXT, "Context summary");
  if (!deps.compact)
    return out("Context summaries are not available for this agent right now.", "Context summary failed");
  const providerConfig = ctx.providers.find((p) => p.id === selection.providerId)!;
  let res: CompactOutcome;
  try {
    res = await deps.compact({
      conversationId,
      selection,
      providerConfig,
      providers: ctx.providers,
      agent: ctx.agent,
      customInstructions: ctx.customInstructions ?? null,
    });
  } catch (err) {
    res = isAbort(err) ? { kind: "stopped" } : { kind: "failed", error: errorText(err) };
  }
  const extra = { conversationId };
  switch (res.kind) {
    case "saved":
      return out(
        "Older messages were summarized for future replies.\nThe saved summary is visible inline in chat and in Activity.",
        "Context summary saved",
        extra,
      );
    case "skipped":
      return out(
        `Nothing needed summarizing yet. ${APP_NAME} waits until there is enough older history to summarize.`,
        "Context unchanged",
        extra,
      );
    case "unchanged":
      return out(
        "Nothing needed summarizing yet. No useful summary was produced, so the chat was left unchanged.",
        "Context unchanged",
        extra,
      );
    case "stopped":
      return out("Context summarization was stopped. The chat was left unchanged.", "Context summary stopped", extra);
    case "failed":
      return out(res.error, "Context summary failed", extra);
  }
}

// "/btw": a side question answered from the conversation without changing it.
async function sideQuestionReply(
  ctx: QuickActionContext,
  deps: QuickActionDeps,
  working: string | null,
): Promise<QuickActionResult> {
  const { command } = ctx;
  const question = command.args.trim();
  if (!question) return out("Use `/btw <question>` for a side question.", "By the way");
  const selection = await currentSelection(ctx, deps);
  if (!selection) return out(NO_MODEL_TEXT, "By the way");
  let conversationId = working;
  if (!conversationId && ctx.origin === "local" && deps.scope)
    conversationId = await deps.scope.ensureConversation(question);
  if (!conversationId) conversationId = (await deps.scope?.conversationId().catch(() => null)) ?? null;
  if (!conversationId || !deps.sideReply)
    return out("Start a conversation with this agent before asking a side question.", "By the way");
  const prompt = `[${ctx.senderName || ctx.sender || "User"}]: ${question}`;
  const record = async (sessionId: string, entry: { title: string; detail: string; status: "completed" | "failed" }) =>
    deps.recordActivity
      ? deps.recordActivity(sessionId, entry)
      : appendSessionActivity(await deps.db(), deps.env, sessionId, { ...entry, commandName: "btw" });
  const session = await readSession(deps, conversationId);
  try {
    const providerConfig = ctx.providers.find((p) => p.id === selection.providerId)!;
    const res = await deps.sideReply({
      conversationId,
      prompt,
      selection,
      providerConfig,
      providers: ctx.providers,
      agent: ctx.agent,
      customInstructions: ctx.customInstructions ?? null,
    });
    if (res.error !== undefined) throw Object.assign(new Error(res.error), { partial: res.partial });
    if (session)
      await record(session.id, { title: "Answered a side question", detail: question, status: "completed" }).catch(
        () => {},
      );
    return out(res.content, "By the way", { conversationId });
  } catch (err) {
    if (session)
      await record(session.id, { title: "Side question failed", detail: question, status: "failed" }).catch(() => {});
    const partial = (err as { partial?: string }).partial;
    return out(partial?.trim() ? partial : errorText(err), "By the way", { conversationId });
  }
}

export async function runAgentQuickAction(ctx: QuickActionContext, deps: QuickActionDeps): Promise<QuickActionResult> {
  const { command } = ctx;
  if (!allowedForOrigin(command, ctx.origin)) return out(DESKTOP_ONLY_TEXT, "Quick action");
  const agentName = ctx.agent?.name?.trim() || null;
  const working = ctx.workingConversationId ?? null;
  const scopeConversation = async () => working ?? (await deps.scope?.conversationId().catch(() => null)) ?? null;
  switch (command.name) {
    case "help": {
      const active = deps.refinementActive ? await deps.refinementActive(working).catch(() => false) : false;
      return out(helpText(visibleCommands({ refinementActive: active }), true), "Quick actions");
    }
    case "status":
      return statusReply(ctx, deps, agentName, working);
    case "recap": {
      const session = await readSession(deps, working);
      return out(recapText(agentName ? `${agentName} recap` : "Agent recap", session?.state ?? null), "Recap");
    }
    case "list-skills": {
      try {
        return out(skillsText(await listInstalledSkills(deps, ctx.agent?.workspace_path ?? null)), "Installed skills");
      } catch (err) {
        return out(skillsErrorText(err), "Installed skills");
      }
    }
    case "ai": {
      const res = await runAiCommand(command.args, deps);
      return out(res.content, res.title);
    }
    case "model": {
      const res = await runModelCommand(
        {
          args: command.args,
          providers: ctx.providers,
          pendingKey: `bot:${ctx.agentId}:${ctx.scopeKey}`,
          applySelection: async (choice) => {
            await deps.updateAgent?.(ctx.agentId, { provider_id: choice.providerId, model: choice.model });
            if (working)
              await setConversationFields(await deps.db(), working, {
                providerId: choice.providerId,
                model: choice.model,
              });
          },
        },
        deps,
      );
      return {
        content: res.content,
        title: res.title,
        localReply: res.localReply,
        ...(res.selection ? { selection: res.selection } : {}),
      };
    }
    case "new": {
      if (!deps.scope) return out("Fresh sessions are not available for this agent right now.", "New session");
      const selection = await currentSelection(ctx, deps);
      const conversationId = await deps.scope.resetConversation("Fresh session", selection);
      return out("Started a fresh session for this agent.", "New session", { conversationId });
    }
    case "goal": {
      const res = await runGoalCommand(
        {
          args: command.args,
          origin: ctx.origin,
          agentId: ctx.agentId,
          conversationId: await scopeConversation(),
          ensureConversation: deps.scope ? (seed) => deps.scope!.ensureConversation(seed) : undefined,
          selection: await currentSelection(ctx, deps),
          sender: ctx.sender,
          senderName: ctx.senderName,
          channelId: ctx.channelId,
          chatId: ctx.chatId,
        },
        deps,
      );
      return {
        content: res.content,
        title: res.title,
        localReply: res.localReply,
        ...(res.conversationId ? { conversationId: res.conversationId } : {}),
      };
    }
    case "compact":
      return compactReply(ctx, deps, await scopeConversation());
    case "btw":
      return sideQuestionReply(ctx, deps, working);
    case "playbook-finish-refinement": {
      const conversationId = await scopeConversation();
      if (!conversationId || !deps.finishRefinement)
        return out("No active Auto Refine playbook run is in progress.", "Auto Refine");
      try {
        return out(await deps.finishRefinement(conversationId), "Auto Refine", { conversationId });
      } catch (err) {
        return out(errorText(err), "Auto Refine", { conversationId });
      }
    }
  }
  return out(helpText(visibleCommands(), true), "Quick actions");
}
