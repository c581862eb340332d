// The records of conversation memory as the page holds them, and the column readers the memory
// modules share.
import { asList, asRecord, tryParseJson } from "../contract";
import type { SqlSession } from "../db";
import type { Env, Transport } from "../platform";
import type { ModelProviderClient, ProviderConfig } from "../models";
import type { BriefState, PackState } from "./state";

export type Json = Record<string, unknown>;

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

// A stored JSON column: an object or list as it is, or parsed from its text; `fallback` when it is
// empty, unreadable or null.
export const parse = (v: unknown, fallback: unknown = {}): unknown => {
  if (v && typeof v === "object") return v;
  if (typeof v !== "string" || !v) return fallback;
  return tryParseJson(v) ?? fallback;
};
// A stored JSON object column read as an object ({} for anything else).
export const parseObject = (v: unknown): Json => asRecord(parse(v));
// A stored JSON list of texts (the texts only; [] for anything else).
export const parseTexts = (v: unknown): string[] =>
  asList(parse(v, [])).filter((x): x is string => typeof x === "string");
export const iso = (env: Env, offsetMs = 0) => new Date(env.now() + offsetMs).toISOString();
