// What every provider client is built with.
import type { Env, HttpInit, HttpResponse, Transport } from "../platform";
import type { ModelTimings } from "./types";

export interface ClientContext {
  base: string;
  apiKey: string;
  isLocal: boolean;
  env: Env;
  transport: Transport;
  timings?: Partial<ModelTimings>;
  fetch(url: string, init: HttpInit): Promise<HttpResponse>;
}
