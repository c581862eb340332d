// Prompt budget of a provider and model: the first source that knows the context window wins
// (user override, the running local runtime, the cached catalog, the built-in table, fallbacks).
import { asList, asRecord, isRecord, parseJson, textOf, tryParseJson } from "../contract";
import { type Env, safeGet, safeSet, type HttpInit, type HttpResponse, type Transport } from "../platform";
import { Logger } from "../log";
import { MANAGED_LLAMA_CPP_URL, effectiveBaseUrl, normalizePresetBaseUrl, type ProviderConfig } from "../models";
import { MODEL_CONTEXT_TABLE } from "./model-table";
import type { BudgetSource, PromptBudget } from "./types";

type Json = Record<string, unknown>;

export interface BudgetDeps {
  transport?: Transport | null;
  env?: Env | null;
  // Requests to local runtimes; probes are skipped without it.
  fetch?: ((url: string, init: HttpInit) => Promise<HttpResponse>) | null;
  probeTimeoutMs?: number;
}

interface Candidate {
  source: BudgetSource;
  detail: string;
  window: number;
  reserved?: number;
}

interface Override {
  contextWindowTokens?: number;
  reservedOutputTokens?: number;
  compactAtRatio?: number;
  compactToRatio?: number;
}

const positive = (v: unknown): number | undefined =>
  typeof v === "number" && Number.isFinite(v) && v > 0 ? v : undefined;
const ratio = (v: unknown): number | undefined => {
  const n = positive(v);
  return n !== undefined && n < 1 ? n : undefined;
};

function readOverride(meta: unknown): Override {
  const o = asRecord(asRecord(meta).promptBudget);
  return {
    contextWindowTokens: positive(o.contextWindowTokens),
    reservedOutputTokens: positive(o.reservedOutputTokens),
    compactAtRatio: ratio(o.compactAtRatio),
    compactToRatio: ratio(o.compactToRatio),
  };
}

const DEFAULT_RESERVE: Record<string, number> = {
  anthropic: 32_768,
  openai: 16_384,
  openrouter: 16_384,
  ollama: 4_096,
  mlx: 4_096,
};

function typeDefault(type: string): Candidate {
  switch (type) {
    case "anthropic":
      return { source: "fallback", detail: "Modern Anthropic fallback", window: 200_000, reserved: 32_768 };
    case "openai":
      return { source: "fallback", detail: "Modern OpenAI fallback", window: 128_000, reserved: 16_384 };
    case "openrouter":
      return { source: "fallback", detail: "Modern OpenRouter fallback", window: 128_000, reserved: 16_384 };
    case "mlx":
      return { source: "fallback", detail: "Balanced MLX fallback", window: 32_768, reserved: 4_096 };
    default:
      return { source: "fallback", detail: "Balanced Ollama fallback", window: 32_768, reserved: 4_096 };
  }
}

export function finishBudget(c: Candidate, ov: Override): PromptBudget {
  const window = Math.max(1024, Math.round(c.window));
  const requested = ov.reservedOutputTokens ?? c.reserved ?? 4096;
  const reserved = Math.max(1, Math.min(Math.max(1024, requested), Math.floor(window / 2), window - 512));
  const budget = Math.max(512, window - reserved);
  let [at, to] =
    budget <= 8_192 ? [0.68, 0.46] : budget <= 32_768 ? [0.75, 0.55] : budget <= 128_000 ? [0.86, 0.62] : [0.9, 0.68];
  if (ov.compactAtRatio !== undefined) at = ov.compactAtRatio;
  if (ov.compactToRatio !== undefined) to = ov.compactToRatio;
  to = Math.min(to, at - 0.05);
  return {
    source: c.source,
    sourceDetail: c.detail,
    contextWindowTokens: window,
    reservedOutputTokens: reserved,
    promptBudgetTokens: budget,
    compactAtRatio: at,
    compactToRatio: to,
    compactAtTokens: Math.round(budget * at),
    compactToTokens: Math.round(budget * to),
  };
}

function hostOf(url: string): { host: string; port: string } | null {
  try {
    const u = new URL(url);
    return { host: u.hostname.replace(/^\[|\]$/g, ""), port: u.port };
  } catch {
    return null;
  }
}
export function isLoopbackServer(url: string): boolean {
  const h = hostOf(url)?.host;
  return h === "127.0.0.1" || h === "localhost" || h === "::1";
}

// Context size and parallel slots from a llama.cpp launch argument list.
export function llamaArgsWindow(args: unknown): { window: number; detail: string } | null {
  if (!Array.isArray(args)) return null;
  const list = args.map(String);
  const value = (names: string[]) => {
    for (let i = 0; i < list.length; i++) {
      for (const n of names) {
        if (list[i] === n && i + 1 < list.length) return Number(list[i + 1]);
        if (list[i].startsWith(`${n}=`)) return Number(list[i].slice(n.length + 1));
      }
    }
    return NaN;
  };
  const ctx = value(["--ctx-size", "-c"]);
  if (!(ctx > 0)) return null;
  const parallel = value(["--parallel", "-np"]);
  if (parallel > 1)
    return { window: Math.floor(ctx / parallel), detail: `llama.cpp runtime ctx-size ${ctx} / parallel ${parallel}` };
  return { window: ctx, detail: `llama.cpp runtime ctx-size ${ctx}` };
}

class Probe {
  constructor(private readonly deps: BudgetDeps) {}

  // The answer's JSON, or null when there is none (no fetch, a failed request, text that is no JSON).
  async json(url: string, init: HttpInit = {}): Promise<unknown> {
    const fetch = this.deps.fetch;
    if (!fetch) return null;
    const ctl = new AbortController();
    const env = this.deps.env;
    const ms = this.deps.probeTimeoutMs ?? 2000;
    const timer = env ? env.setTimeout(() => ctl.abort(), ms) : setTimeout(() => ctl.abort(), ms);
    try {
      const res = await fetch(url, { ...init, signal: ctl.signal, connectTimeout: ms });
      if (!res.ok) {
        await res.body.cancel().catch(() => {});
        return null;
      }
      return await res.json<unknown>();
    } catch {
      return null;
    } finally {
      if (env) env.clearTimeout(timer);
      else clearTimeout(timer as ReturnType<typeof setTimeout>);
    }
  }

  async managedServices(): Promise<Json[]> {
    try {
      const rows = await this.deps.transport?.invoke("list_managed_local_ai_services", {});
      return Array.isArray(rows) ? rows : [];
    } catch {
      return [];
    }
  }
}

const jsonField = (v: unknown): Json => {
  if (typeof v === "string") {
    try {
      return asRecord(parseJson(v));
    } catch {
      return {};
    }
  }
  return asRecord(v);
};

async function ollamaModelContext(
  probe: Probe,
  base: string,
  model: string,
): Promise<{ arch?: number; numCtx?: number }> {
  const show = await probe.json(`${base}/api/show`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ model }),
  });
  if (!isRecord(show)) return {};
  let arch: number | undefined;
  for (const [k, v] of Object.entries(jsonField(show.model_info))) {
    const n = positive(v);
    if (k.endsWith(".context_length") && n) arch = n;
  }
  const m = /(?:^|\n)\s*num_ctx\s+(\d+)/.exec(typeof show.parameters === "string" ? show.parameters : "");
  return { arch, numCtx: m ? Number(m[1]) : undefined };
}

async function runtimeCandidate(
  config: ProviderConfig,
  model: string,
  base: string,
  probe: Probe,
  services: Json[],
): Promise<Candidate | null> {
  const type = config.type;
  if (type === "ollama") {
    const norm = normalizePresetBaseUrl(base);
    const managed = services.find(
      (s) =>
        s.provider_type === "ollama" &&
        normalizePresetBaseUrl(textOf(s.base_url ?? "")) === norm &&
        s.install_state === "installed" &&
        !jsonField(s.config).external_endpoint,
    );
    if (managed) {
      const settings = jsonField(
        jsonField(managed.config).runtime_settings ?? jsonField(managed.metadata).runtime_settings,
      );
      const configured = positive(settings.context_length);
      if (configured) {
        const { arch } = await ollamaModelContext(probe, base, model);
        if (arch && arch < configured)
          return {
            source: "runtime",
            detail: "Managed Ollama context setting capped by model context length",
            window: arch,
            reserved: DEFAULT_RESERVE.ollama,
          };
        return {
          source: "runtime",
          detail: "Managed Ollama context setting",
          window: configured,
          reserved: DEFAULT_RESERVE.ollama,
        };
      }
    }
  }
  const localServer = type === "openai" && isLoopbackServer(base);
  if (localServer) {
    const found: Candidate[] = [];
    const models = asList(
      asRecord(await probe.json(/\/v\d+$/.test(base) ? `${base}/models` : `${base}/v1/models`)).data,
    );
    const entry = asRecord(models.find((d) => asRecord(d).id === model) ?? (models.length === 1 ? models[0] : null));
    const fromArgs = llamaArgsWindow(entry.args ?? asRecord(entry.status).args);
    if (fromArgs) found.push({ source: "runtime", detail: fromArgs.detail, window: fromArgs.window, reserved: 1024 });
    const root = base.replace(/\/v\d+$/, "");
    const slots = await probe.json(`${root}/slots`);
    const slotCtx = asList(slots)
      .map((s) => positive(asRecord(s).n_ctx))
      .filter((n): n is number => !!n);
    if (slotCtx.length)
      found.push({
        source: "runtime",
        detail: "llama.cpp runtime slot context",
        window: Math.min(...slotCtx),
        reserved: 1024,
      });
    const props = await probe.json(`${root}/props`);
    const propsCtx = positive(asRecord(asRecord(props).default_generation_settings).n_ctx);
    if (propsCtx)
      found.push({ source: "runtime", detail: "llama.cpp runtime props context", window: propsCtx, reserved: 1024 });
    if (found.length) return found.reduce((a, b) => (b.window < a.window ? b : a));
    if (normalizePresetBaseUrl(base) === normalizePresetBaseUrl(MANAGED_LLAMA_CPP_URL)) {
      const managed = services.find(
        (s) =>
          normalizePresetBaseUrl(textOf(s.base_url ?? "")) === normalizePresetBaseUrl(MANAGED_LLAMA_CPP_URL) &&
          s.runtime_state === "running" &&
          s.health_state === "healthy" &&
          s.process_name === "veldra-orlix-ai-cpp",
      );
      if (managed) return { source: "runtime", detail: "Managed llama.cpp context", window: 32_768, reserved: 4_096 };
    }
  }
  if (type === "ollama" || localServer) {
    const reserve = DEFAULT_RESERVE[type] ?? 4096;
    const root = base.replace(/\/v\d+$/, "");
    const ps = await probe.json(`${root}/api/ps`);
    const loaded = asRecord(
      asList(asRecord(ps).models).find((m) => asRecord(m).name === model || asRecord(m).model === model),
    );
    const loadedCtx = positive(loaded.context_length);
    if (loadedCtx)
      return {
        source: "runtime",
        detail: "Ollama-compatible runtime context length",
        window: loadedCtx,
        reserved: reserve,
      };
    const { arch, numCtx } = await ollamaModelContext(probe, root, model);
    if (numCtx)
      return { source: "runtime", detail: "Ollama-compatible configured num_ctx", window: numCtx, reserved: reserve };
    if (arch)
      return {
        source: "runtime",
        detail: "Ollama-compatible model architecture context length",
        window: arch,
        reserved: reserve,
      };
  }
  return null;
}

// ---- the model context catalog (local storage) ----

export const MODEL_CONTEXT_CATALOG_KEY = "veldra-orlix:model-context-catalog";
export interface CatalogEntry {
  provider: string;
  model: string;
  maxInputTokens: number;
  maxOutputTokens: number | null;
}
export interface ModelContextCatalog {
  version: 1;
  fetchedAt: number;
  entries: CatalogEntry[];
}

export function readCatalog(env: Env | null | undefined): CatalogEntry[] {
  if (!env) return [];
  const c = tryParseJson(safeGet(env, MODEL_CONTEXT_CATALOG_KEY) ?? "null") as ModelContextCatalog | null | undefined;
  return c && c.version === 1 && Array.isArray(c.entries) ? c.entries : [];
}

const CATALOG_PROVIDERS = new Set(["anthropic", "openai", "openrouter"]);

// The maker's price and context document, reduced to chat models of the cloud kinds.
export function parseCatalogDocument(doc: unknown): CatalogEntry[] {
  const out: CatalogEntry[] = [];
  if (!doc || typeof doc !== "object") return out;
  for (const [model, e] of Object.entries(doc)) {
    if (!isRecord(e)) continue;
    if (e.mode !== "chat" && e.mode !== "completion") continue;
    if (typeof e.litellm_provider !== "string" || !CATALOG_PROVIDERS.has(e.litellm_provider)) continue;
    const input = positive(e.max_input_tokens);
    if (!input) continue;
    out.push({
      provider: e.litellm_provider,
      model,
      maxInputTokens: input,
      maxOutputTokens: positive(e.max_output_tokens) ?? positive(e.max_tokens) ?? null,
    });
  }
  return out;
}

export const MODEL_CONTEXT_CATALOG_PATH = "/app/latest/assets/model_prices_and_context_window.json";

export async function refreshModelContextCatalog(deps: {
  env: Env;
  fetch: (url: string, init: HttpInit) => Promise<HttpResponse>;
  transport?: Transport | null;
  assetBase: string;
  timeoutMs?: number;
}): Promise<boolean> {
  const ctl = new AbortController();
  const timer = deps.env.setTimeout(() => ctl.abort(), deps.timeoutMs ?? 2500);
  try {
    const res = await deps.fetch(`${deps.assetBase.replace(/\/+$/, "")}${MODEL_CONTEXT_CATALOG_PATH}`, {
      method: "GET",
      signal: ctl.signal,
    });
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    const entries = parseCatalogDocument(await res.json());
    if (!entries.length) return false;
    safeSet(
      deps.env,
      MODEL_CONTEXT_CATALOG_KEY,
      JSON.stringify({ version: 1, fetchedAt: deps.env.now(), entries } satisfies ModelContextCatalog),
    );
    return true;
  } catch (err) {
    console.warn("[providers] failed to refresh model context catalog", err);
    void new Logger(deps.transport ?? null, "providers").warn(
      "model_context_catalog_failed",
      "[providers] failed to refresh model context catalog",
      { error: String(err) },
    );
    return false;
  } finally {
    deps.env.clearTimeout(timer);
  }
}

const PREFIXES = ["openai/", "anthropic/", "openrouter/"];
function modelKeys(model: string): string[] {
  const m = model.trim().toLowerCase();
  const bare = PREFIXES.reduce((s, p) => (s.startsWith(p) ? s.slice(p.length) : s), m);
  return [m, bare, ...PREFIXES.map((p) => p + bare)];
}

function lookup(
  entries: Array<{ provider: string; model: string; maxInputTokens: number; maxOutputTokens: number | null }>,
  type: string,
  model: string,
) {
  const keys = new Set(modelKeys(model));
  return (
    entries.find((e) => e.provider === type && keys.has(e.model.toLowerCase())) ??
    entries.find((e) => keys.has(e.model.toLowerCase()))
  );
}

// ---- resolution ----

const RUNTIME_WORDS = [
  "llama",
  "llama.cpp",
  "llamacpp",
  "local ai",
  "local-ai",
  "local model",
  "lm studio",
  "lmstudio",
  "mlx",
  "vllm",
  "kobold",
  "text generation",
  "tgi",
  "tabby",
];
const PROXY_WORDS = ["proxy", "gateway", "openai cli"];

export async function resolvePromptBudget(
  input: { provider: ProviderConfig; model: string },
  deps: BudgetDeps = {},
): Promise<PromptBudget> {
  const { provider, model } = input;
  const custom = (provider.customModels ?? []).find((m) => m.modelId.trim() === model.trim());
  const mOv = readOverride(custom?.metadata);
  const pOv = readOverride(provider.metadata);
  const ov: Override = {
    contextWindowTokens: mOv.contextWindowTokens,
    reservedOutputTokens: mOv.reservedOutputTokens ?? pOv.reservedOutputTokens,
    compactAtRatio: mOv.compactAtRatio ?? pOv.compactAtRatio,
    compactToRatio: mOv.compactToRatio ?? pOv.compactToRatio,
  };
  if (ov.contextWindowTokens)
    return finishBudget({ source: "override", detail: "User model override", window: ov.contextWindowTokens }, ov);

  let base = "";
  try {
    base = effectiveBaseUrl(provider);
  } catch {
    return finishBudget(typeDefault("ollama"), ov);
  }
  const type = provider.type;
  const probe = new Probe(deps);
  const needsServices = type === "ollama" || (type === "openai" && isLoopbackServer(base));
  const services = needsServices ? await probe.managedServices() : [];
  const runtime = await runtimeCandidate(provider, model, base, probe, services).catch(() => null);
  if (runtime) return finishBudget(runtime, ov);

  const cloud = CATALOG_PROVIDERS.has(type);
  if (cloud) {
    const fromCatalog = lookup(readCatalog(deps.env), type, model);
    if (fromCatalog)
      return finishBudget(
        {
          source: "remote",
          detail: "Cached provider/model defaults",
          window: fromCatalog.maxInputTokens,
          reserved: fromCatalog.maxOutputTokens ?? undefined,
        },
        ov,
      );
    const generated = lookup(MODEL_CONTEXT_TABLE, type, model);
    if (generated)
      return finishBudget(
        {
          source: "generated",
          detail: "Generated provider/model defaults",
          window: generated.maxInputTokens,
          reserved: generated.maxOutputTokens ?? undefined,
        },
        ov,
      );
  }
  if (type === "openai" && /^gpt-\d+(\.\d+)?-codex/i.test(model.trim()))
    return finishBudget(
      { source: "fallback", detail: "OpenAI Codex model fallback", window: 272_000, reserved: 128_000 },
      ov,
    );
  if (pOv.contextWindowTokens)
    return finishBudget({ source: "fallback", detail: "Provider default", window: pOv.contextWindowTokens }, ov);
  if (type === "openai" && isLoopbackServer(base)) {
    const name = provider.name.toLowerCase();
    const port = hostOf(base)?.port ?? "";
    const runtimeClass =
      RUNTIME_WORDS.some((w) => name.includes(w)) ||
      normalizePresetBaseUrl(base) === normalizePresetBaseUrl(MANAGED_LLAMA_CPP_URL) ||
      ["11434", "11973", "1234"].includes(port) ||
      !provider.apiKey?.trim();
    const proxyClass = PROXY_WORDS.some((w) => name.includes(w)) || !!provider.apiKey?.trim();
    if (runtimeClass && !PROXY_WORDS.some((w) => name.includes(w)))
      return finishBudget(
        {
          source: "fallback",
          detail: "OpenAI-compatible local fallback (runtime context unknown)",
          window: 32_768,
          reserved: 4_096,
        },
        ov,
      );
    if (proxyClass)
      return finishBudget(
        {
          source: "fallback",
          detail: "OpenAI-compatible proxy fallback (runtime context unknown)",
          window: 64_000,
          reserved: 8_192,
        },
        ov,
      );
  }
  return finishBudget(typeDefault(type), ov);
}

// Refreshes the catalog shortly after the main window becomes active.
export function startModelContextCatalogRefresh(opts: {
  env: Env;
  onWindowActive: (fn: () => void) => () => void;
  refresh: () => Promise<unknown>;
  delayMs?: number;
}): () => void {
  let timer: unknown = null;
  const off = opts.onWindowActive(() => {
    if (timer !== null) opts.env.clearTimeout(timer);
    timer = opts.env.setTimeout(() => {
      timer = null;
      void opts.refresh().catch(() => {});
    }, opts.delayMs ?? 900);
  });
  return () => {
    off();
    if (timer !== null) opts.env.clearTimeout(timer);
  };
}
