// The model catalog and model choice of `/model list` and `/model use`, with the pending choices
// a numbered reply picks from.
import { createModelProvider, type ProviderConfig } from "../models";
import { errorText } from "../platform";
import type { CommandReply, GoalDeps } from "../turns";
import { splitAction } from "./quick-actions-table";
import {
  type LocalAiStatus,
  type ManagedModel,
  localAiRunning,
  localAiSummary,
  readManagedModels,
  recordManagedService,
} from "./quick-actions-ai";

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
  deps: Pick<GoalDeps, "transport" | "env" | "createProvider">,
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

// What the model commands use of a quick action's dependencies.
export interface ModelCommandDeps extends GoalDeps {
  pendingChoices?: PendingModelChoices;
  recommendLocalModel?: (status: LocalAiStatus) => Promise<RecommendedModel | null>;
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
  deps: ModelCommandDeps,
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
