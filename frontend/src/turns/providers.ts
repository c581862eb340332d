// Provider configurations with their keys, read from the application database for the clients.
import { parseJsonOr } from "../contract";
import { getSetting, setSetting, type SqlRunner } from "../db";
import type { Env } from "../platform";
import type { ProviderConfig } from "../models";

export interface ProviderWithModels extends ProviderConfig {
  customModels: Array<{
    modelId: string;
    displayName?: string | null;
    capabilities?: string[] | null;
    metadata?: Record<string, unknown> | null;
  }>;
}

export async function loadProviderConfigs(db: SqlRunner): Promise<ProviderWithModels[]> {
  const [rows, models] = await Promise.all([
    db.select<{
      id: string;
      name: string;
      type: string;
      api_key: string | null;
      base_url: string | null;
      metadata_json: string | null;
    }>(
      "SELECT id, name, type, api_key, base_url, metadata_json FROM providers WHERE hidden = 0 ORDER BY sort_order, created_at, id",
    ),
    db.select<{
      provider_id: string;
      model_id: string;
      display_name: string | null;
      capabilities_json: string | null;
      metadata_json: string | null;
    }>(
      "SELECT provider_id, model_id, display_name, capabilities_json, metadata_json FROM provider_custom_models ORDER BY created_at, model_id",
    ),
  ]);
  return rows.map((r) => ({
    id: r.id,
    name: r.name,
    type: r.type,
    apiKey: r.api_key ?? "",
    baseUrl: r.base_url ?? "",
    metadata: parseJsonOr<Record<string, unknown> | null>(r.metadata_json, null),
    customModels: models
      .filter((m) => m.provider_id === r.id)
      .map((m) => ({
        modelId: m.model_id,
        displayName: m.display_name,
        capabilities: parseJsonOr<string[] | null>(m.capabilities_json, null),
        metadata: parseJsonOr<Record<string, unknown> | null>(m.metadata_json, null),
      })),
  }));
}

// The provider and model the composer had last (setting "composer_model"): after a restart a new
// chat starts with them, as a chat started during the session does.
export interface ComposerModel {
  providerId: string;
  model: string;
}
const COMPOSER_MODEL_SETTING = "composer_model";

export async function readComposerModel(db: SqlRunner): Promise<ComposerModel | null> {
  const v = await getSetting<Partial<ComposerModel>>(db, COMPOSER_MODEL_SETTING).catch(() => null);
  return v && typeof v.providerId === "string" && v.providerId && typeof v.model === "string" && v.model.trim()
    ? { providerId: v.providerId, model: v.model }
    : null;
}

export function saveComposerModel(db: SqlRunner, env: Env, choice: ComposerModel): Promise<void> {
  return setSetting(db, env, COMPOSER_MODEL_SETTING, { providerId: choice.providerId, model: choice.model });
}
