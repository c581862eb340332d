// Model provider clients: kinds, streaming clients, model lists and usage accounting.
//
// models/: provider-neutral messages and stream events; one client per wire format — `openai.ts`,
// `anthropic.ts`, `ollama.ts` — behind `createModelProvider({transport, env, timings})`;
// chunk-by-chunk decoders, the stall watchdog, tool-id shortening, the model-list cache, usage
// rows.
export type * from "./types";
export { DEFAULT_MODEL_TIMINGS, STREAM_CUT_OFF } from "./types";
export { createModelProvider, type ModelClientDeps } from "./providers";
export {
  PROVIDER_TYPES,
  PRESETS,
  presetById,
  presetOf,
  providerTypeInfo,
  effectiveBaseUrl,
  isLocalBaseUrl,
  normalizePresetBaseUrl,
  urlForLog,
} from "./kinds";
export { ModelListController, readModelCache, writeModelCache, type ModelListState } from "./model-list";
export { trackModelRequest, recordToolCallUsage, type ModelRequestTracker, type ModelRequestInfo } from "./usage";

// <faces> generated: the names other folders import from this folder's files
export { MANAGED_LLAMA_CPP_URL } from "./kinds";
export type { ProviderTypeInfo } from "./kinds";
// </faces>
