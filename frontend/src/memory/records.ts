// The records of conversation memory as the page holds them, and the column readers the memory
// modules share.
import type { SqlSession } from "../db";
import type { Env, Transport } from "../platform";
import type { ModelProviderClient, ProviderConfig } from "../models";
import type { BriefState, PackState } from "./state";

export type Json = Record<string, any>;

export interface MemoryDeps {
  db: SqlSession;
  env: Env;
  transport?: Transport | null;
  clientFor?: (provider: ProviderConfig) => ModelProviderClient;
}

export interface WorkingBrief {
  id: string;
  conversationId: string;
  linkedPackId: string | null;
  state: BriefState;
  dirty: boolean;
  dirtyReasons: string[];
  dirtyMessageSequence: number;
  lastReconciledMessageSequence: number;
  lastSavedToPackMessageSequence: number;
  legacySeed: Json | null;
}

export interface ReconcilerJob {
  id: string;
  briefId: string;
  status: string;
  priority: number;
  reasons: string[];
  availableAt: string;
  requestedAt: string;
  attemptCount: number;
  error: string | null;
}

export interface MemoryPack {
  id: string;
  title: string;
  sourceConversationId: string | null;
  currentRevisionId: string | null;
  archived: boolean;
  state: PackState;
  updatedAt: string;
}

export interface ModelChoice {
  providers: ProviderConfig[];
  assignment?: { providerId: string; model: string } | null;
  fallbackProviderId?: string | null;
  fallbackModel?: string | null;
}

export const parse = (v: unknown, fallback: any = {}) => {
  if (v && typeof v === "object") return v;
  if (typeof v !== "string" || !v) return fallback;
  try {
    return JSON.parse(v) ?? fallback;
  } catch {
    return fallback;
  }
};
export const iso = (env: Env, offsetMs = 0) => new Date(env.now() + offsetMs).toISOString();
