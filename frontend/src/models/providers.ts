// One client per provider kind behind `createModelProvider`.
import type { Env } from "../platform/env";
import type { HttpInit, HttpResponse } from "../platform/http";
import type { Transport } from "../platform/transport";
import type { ModelProviderClient, ModelTimings, ProviderConfig } from "./types";

export interface ModelClientDeps {
  transport: Transport;
  env: Env;
  timings?: Partial<ModelTimings>;
  // The network request; defaults to the page's http module over `transport`.
  fetch?: (url: string, init: HttpInit) => Promise<HttpResponse>;
}

export function createModelProvider(_config: ProviderConfig, _deps: ModelClientDeps): ModelProviderClient {
  throw new Error("createModelProvider is not built yet");
}
