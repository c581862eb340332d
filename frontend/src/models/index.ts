// Model provider clients: kinds, streaming clients, model lists and usage accounting.
export type * from "./types";
export { DEFAULT_MODEL_TIMINGS } from "./types";
export { createModelProvider, type ModelClientDeps } from "./providers";
export { PROVIDER_TYPES, PRESETS, presetById, presetOf, providerTypeInfo, effectiveBaseUrl, isLocalBaseUrl, normalizePresetBaseUrl, urlForLog } from "./kinds";
export { ModelListController, readModelCache, writeModelCache, type ModelListState } from "./model-list";
export { trackModelRequest, recordToolCallUsage, type ModelRequestTracker, type ModelRequestInfo } from "./usage";
