// One client per provider kind behind `createModelProvider`.
import { type Env, httpFetch, type HttpInit, type HttpResponse, type Transport } from "../platform";
import { createAnthropicClient } from "./anthropic";
import type { ClientContext } from "./client-context";
import { APP_NAME, MAKER_WEB_ADDRESS, effectiveBaseUrl, isLocalBaseUrl, presetOf, providerTypeInfo } from "./kinds";
import { createOllamaClient } from "./ollama";
import { createOpenAiClient } from "./openai";
import type { ModelProviderClient, ModelTimings, ProviderConfig } from "./types";

export interface ModelClientDeps {
  transport: Transport;
  env: Env;
  timings?: Partial<ModelTimings>;
  // The network request; defaults to the page's http module over `transport`.
  fetch?: (url: string, init: HttpInit) => Promise<HttpResponse>;
}

export function createModelProvider(config: ProviderConfig, deps: ModelClientDeps): ModelProviderClient {
  const info = providerTypeInfo(config.type);
  const base = effectiveBaseUrl(config);
  const ctx: ClientContext = {
    base,
    apiKey: (config.apiKey ?? "").trim(),
    isLocal: isLocalBaseUrl(base),
    env: deps.env,
    transport: deps.transport,
    timings: deps.timings,
    fetch: deps.fetch ?? ((url, init) => httpFetch(deps.transport, url, init)),
  };
  switch (info.type) {
    case "anthropic":
      return createAnthropicClient(ctx);
    case "openai": {
      const removed = new Set((presetOf(config).removedModels ?? []).map((m) => m.trim().toLowerCase()));
      return createOpenAiClient(ctx, {
        modelFilter: removed.size ? (id) => !removed.has(id.trim().toLowerCase()) : undefined,
      });
    }
    case "openrouter":
      return createOpenAiClient(ctx, { extraHeaders: { "HTTP-Referer": MAKER_WEB_ADDRESS, "X-Title": APP_NAME } });
    case "ollama":
      return createOllamaClient(ctx);
    case "mlx":
      return createOpenAiClient(ctx);
  }
}
