// Provider kinds, setup presets and base-URL normalisation.
import type { ProviderConfig, ProviderType } from "./types";

export interface ProviderTypeInfo {
  type: ProviderType;
  label: string;
  defaultName: string;
  requiresApiKey: boolean;
  modelCacheTtlMs: number;
  defaultBaseUrl: string;
}

const CLOUD_TTL = 900_000;
const LOCAL_TTL = 60_000;

// Vendor defaults of the build; the managed llama.cpp runtime is an `openai` provider.
export const PROVIDER_TYPES: Record<ProviderType, ProviderTypeInfo> = {
  anthropic: {
    type: "anthropic",
    label: "Anthropic / Anthropic Compatible",
    defaultName: "Anthropic",
    requiresApiKey: true,
    modelCacheTtlMs: CLOUD_TTL,
    defaultBaseUrl: "https://api.anthropic.com",
  },
  openai: {
    type: "openai",
    label: "OpenAI / OpenAI Compatible",
    defaultName: "OpenAI",
    requiresApiKey: true,
    modelCacheTtlMs: CLOUD_TTL,
    defaultBaseUrl: "https://api.openai.com",
  },
  openrouter: {
    type: "openrouter",
    label: "OpenRouter",
    defaultName: "OpenRouter",
    requiresApiKey: true,
    modelCacheTtlMs: CLOUD_TTL,
    defaultBaseUrl: "https://openrouter.ai/api/v1",
  },
  ollama: {
    type: "ollama",
    label: "Ollama",
    defaultName: "Local AI",
    requiresApiKey: false,
    modelCacheTtlMs: LOCAL_TTL,
    defaultBaseUrl: "http://127.0.0.1:11434",
  },
  mlx: {
    type: "mlx",
    label: "MLX",
    defaultName: "MLX",
    requiresApiKey: false,
    modelCacheTtlMs: LOCAL_TTL,
    defaultBaseUrl: "http://127.0.0.1:11973",
  },
};

export const MANAGED_LLAMA_CPP_URL = "http://127.0.0.1:11454";
// Sent to OpenRouter as the referring site.
export const MAKER_WEB_ADDRESS = "https://veldrafenn.app";
export const APP_NAME = "Veldra Fenn";

export interface ProviderPreset {
  id: string;
  label: string;
  type: ProviderType;
  baseUrl: string;
  requiresApiKey: boolean;
  modelCacheTtlMs: number;
  hideBaseUrl?: boolean;
  apiKeyLabel?: string;
  removedModels?: string[];
}

export const PRESETS: ProviderPreset[] = [
  ...Object.values(PROVIDER_TYPES).map((t) => ({
    id: t.type,
    label: t.label,
    type: t.type,
    baseUrl: t.defaultBaseUrl,
    requiresApiKey: t.requiresApiKey,
    modelCacheTtlMs: t.modelCacheTtlMs,
  })),
  {
    id: "veldra-vonnic",
    label: "Veldra Vonnic",
    type: "openai",
    baseUrl: "http://127.0.0.1:3939",
    requiresApiKey: true,
    modelCacheTtlMs: LOCAL_TTL,
    apiKeyLabel: "Vonnic token",
  },
  {
    id: "opencode-zen",
    label: "OpenCode Zen",
    type: "openai",
    baseUrl: "https://opencode.ai/zen/v1",
    requiresApiKey: true,
    modelCacheTtlMs: CLOUD_TTL,
    hideBaseUrl: true,
  },
  {
    id: "opencode-go",
    label: "OpenCode Go",
    type: "openai",
    baseUrl: "https://opencode.ai/zen/go/v1",
    requiresApiKey: true,
    modelCacheTtlMs: CLOUD_TTL,
    hideBaseUrl: true,
    removedModels: ["qwen3.7-max", "qwen3.7-plus"],
  },
];

export function providerTypeInfo(type: string): ProviderTypeInfo {
  const info = (PROVIDER_TYPES as Record<string, ProviderTypeInfo | undefined>)[type];
  if (!info) throw new Error(`Unsupported provider type: ${type}`);
  return info;
}

export function presetById(id: string): ProviderPreset {
  const p = PRESETS.find((x) => x.id === id);
  if (!p) throw new Error(`Unsupported provider setup option: ${id}`);
  return p;
}

function rewriteLoopback(url: string): string {
  try {
    const u = new URL(url);
    if (u.hostname === "localhost" || u.hostname === "[::1]" || u.hostname === "::1") {
      u.hostname = "127.0.0.1";
      return u.toString();
    }
  } catch {
    /* not a URL: left as it is */
  }
  return url;
}

// Base-URL comparison form of the presets.
export function normalizePresetBaseUrl(url: string): string {
  let s = rewriteLoopback(url.trim().replace(/\/+$/, "")).replace(/\/+$/, "");
  try {
    const u = new URL(s);
    if (/^\/v\d+\/?$/.test(u.pathname)) s = `${u.protocol}//${u.host}`;
  } catch {
    /* keep */
  }
  return s;
}

// The preset a stored provider belongs to.
export function presetOf(config: Pick<ProviderConfig, "type" | "baseUrl" | "metadata">): ProviderPreset {
  const id = config.metadata?.providerPreset;
  if (typeof id === "string" && id.trim()) return presetById(id.trim());
  if (
    config.type === "openai" &&
    config.baseUrl &&
    normalizePresetBaseUrl(config.baseUrl) === normalizePresetBaseUrl(presetById("veldra-vonnic").baseUrl)
  )
    return presetById("veldra-vonnic");
  return presetById(providerTypeInfo(config.type).type);
}

export function modelCacheTtl(config: Pick<ProviderConfig, "type" | "baseUrl" | "metadata">): number {
  try {
    return presetOf(config).modelCacheTtlMs;
  } catch {
    return providerTypeInfo(config.type).modelCacheTtlMs;
  }
}

// The base URL a client uses: trimmed, no trailing slashes, the kind's default when empty, and
// loopback names as 127.0.0.1 for local kinds.
export function effectiveBaseUrl(config: Pick<ProviderConfig, "type" | "baseUrl">): string {
  const info = providerTypeInfo(config.type);
  let base = (config.baseUrl ?? "").trim().replace(/\/+$/, "");
  if (!base) base = info.defaultBaseUrl;
  if (config.type === "ollama" || config.type === "mlx" || config.type === "openai")
    base = rewriteLoopback(base).replace(/\/+$/, "");
  return base;
}

// A URL fit for a log line: no user name, password, query or fragment.
export function urlForLog(url: string): string {
  try {
    const u = new URL(url);
    u.username = "";
    u.password = "";
    u.search = "";
    u.hash = "";
    return u.toString().replace(/\/$/, "");
  } catch {
    return url.replace(/\/\/[^/@]*@/, "//").replace(/[?#].*$/, "");
  }
}

const LOCAL_NAMES = new Set(["localhost", "127.0.0.1", "0.0.0.0", "::1", "[::1]"]);

export function isLocalBaseUrl(url: string): boolean {
  let host: string;
  try {
    host = new URL(url).hostname.toLowerCase();
  } catch {
    return false;
  }
  if (LOCAL_NAMES.has(host) || host.endsWith(".local") || host.endsWith(".ts.net")) return true;
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(host);
  if (!m) return false;
  const [a, b] = [Number(m[1]), Number(m[2])];
  return (
    a === 10 || (a === 192 && b === 168) || (a === 172 && b >= 16 && b <= 31) || (a === 100 && b >= 64 && b <= 127)
  );
}
