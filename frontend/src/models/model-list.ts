// Each provider's model list: a cache entry in local storage and the view state of one provider's
// list (cached first, refreshed when stale, newest request wins).
import { tryParseJson } from "../contract";
import { signal, type Signal } from "@preact/signals";
import { safeGet, safeRemove, safeSet, type Env } from "../platform";
import { errorText } from "./watchdog";
import { modelCacheTtl } from "./kinds";
import type { ModelProviderClient, ProviderConfig } from "./types";

export const MODEL_CACHE_PREFIX = "veldra-orlix:provider-models:";

export interface ModelCacheEntry {
  version: 1;
  providerSignature: string;
  models: string[];
  fetchedAt: number;
  ttlMs: number;
}

export function providerSignature(config: Pick<ProviderConfig, "type" | "baseUrl">): string {
  return `${config.type}|${(config.baseUrl ?? "").trim()}`;
}

export function cleanModelIds(ids: Iterable<unknown>): string[] {
  const set = new Set<string>();
  for (const id of ids) if (typeof id === "string" && id.trim()) set.add(id.trim());
  return [...set].sort((a, b) => a.localeCompare(b));
}

// The stored entry, or null; an entry that does not belong to the provider or does not read is deleted.
export function readModelCache(env: Env, config: ProviderConfig): ModelCacheEntry | null {
  const key = MODEL_CACHE_PREFIX + config.id;
  const raw = safeGet(env, key);
  if (raw === null) return null;
  const e = tryParseJson(raw) as ModelCacheEntry | null | undefined;
  if (e && e.version === 1 && e.providerSignature === providerSignature(config) && Array.isArray(e.models)) return e;
  safeRemove(env, key);
  return null;
}

export function writeModelCache(env: Env, config: ProviderConfig, models: string[]): ModelCacheEntry {
  const entry: ModelCacheEntry = {
    version: 1,
    providerSignature: providerSignature(config),
    models: cleanModelIds(models),
    fetchedAt: env.now(),
    ttlMs: modelCacheTtl(config),
  };
  safeSet(env, MODEL_CACHE_PREFIX + config.id, JSON.stringify(entry));
  return entry;
}

export function isStale(env: Env, entry: ModelCacheEntry): boolean {
  return env.now() - entry.fetchedAt > entry.ttlMs;
}

export interface ModelListState {
  models: string[];
  isLoading: boolean;
  isRefreshing: boolean;
  error: string | null;
  isAvailable: boolean;
  isCached: boolean;
}

// The model list of the provider shown in a view. `setProvider` on mount and on every change.
export class ModelListController {
  readonly state: Signal<ModelListState> = signal({
    models: [],
    isLoading: false,
    isRefreshing: false,
    error: null,
    isAvailable: true,
    isCached: false,
  });
  private seq = 0;
  private config: ProviderConfig | null = null;

  constructor(
    private readonly env: Env,
    private readonly clientFor: (config: ProviderConfig) => ModelProviderClient,
  ) {}

  private custom(): string[] {
    return (this.config?.customModels ?? []).map((m) => m.modelId);
  }

  setProvider(config: ProviderConfig | null, force = false): Promise<void> {
    this.config = config;
    const seq = ++this.seq;
    if (!config) {
      this.state.value = {
        models: [],
        isLoading: false,
        isRefreshing: false,
        error: null,
        isAvailable: true,
        isCached: false,
      };
      return Promise.resolve();
    }
    const cached = readModelCache(this.env, config);
    const models = cleanModelIds([...this.custom(), ...(cached?.models ?? [])]);
    const fetching = force || !cached || isStale(this.env, cached);
    this.state.value = {
      models,
      isLoading: fetching && models.length === 0,
      isRefreshing: fetching && models.length > 0,
      error: null,
      isAvailable: true,
      isCached: !!cached,
    };
    if (!fetching) return Promise.resolve();
    return this.fetch(config, seq, cached?.models ?? []);
  }

  refetch(): Promise<void> {
    return this.setProvider(this.config, true);
  }

  private async fetch(config: ProviderConfig, seq: number, cached: string[]): Promise<void> {
    try {
      const fetched = await this.clientFor(config).listModels();
      if (seq !== this.seq) return;
      const entry = writeModelCache(this.env, config, fetched);
      this.state.value = {
        models: cleanModelIds([...this.custom(), ...entry.models]),
        isLoading: false,
        isRefreshing: false,
        error: null,
        isAvailable: true,
        isCached: true,
      };
    } catch (err) {
      if (seq !== this.seq) return;
      this.state.value = {
        models: cleanModelIds([...this.custom(), ...cached]),
        isLoading: false,
        isRefreshing: false,
        error: errorText(err),
        isAvailable: false,
        isCached: cached.length > 0,
      };
    }
  }
}
