// The appearance and assistant preferences read at start-up: each with its default and the values
// it may take; a missing row gives the default, and so does a value out of range.
import { tryParseJson } from "../contract";
import { getSetting, setSetting, type SqlRunner } from "../db";
import type { Env } from "../platform";

const bool = (v: unknown): v is boolean => typeof v === "boolean";
const oneOf =
  (...values: string[]) =>
  (v: unknown): v is string =>
    typeof v === "string" && values.includes(v);
const text = (v: unknown): v is string => typeof v === "string" && v.trim() !== "";

export const SCOUT_LANGUAGES = ["typescript", "javascript", "python", "go", "rust"];

export interface SettingRule<T> {
  key: string;
  fallback: T;
  valid(v: unknown): v is T;
}
const rule = <T>(key: string, fallback: T, valid: (v: unknown) => v is T): SettingRule<T> => ({ key, fallback, valid });

export const PREFERENCE_RULES = {
  themeId: rule("theme_id", "veldraorlix", text),
  theme: rule("theme", "light", oneOf("light", "dark", "system")),
  fontSize: rule(
    "font_size",
    18,
    (v): v is number => typeof v === "number" && Number.isInteger(v) && v >= 12 && v <= 24,
  ),
  defaultWorkingStyle: rule("default_working_style", "balanced", text),
  sendShortcut: rule("send_shortcut", "enter", oneOf("mod", "ctrl", "alt", "enter")),
  contextSaverEnabled: rule("context_saver_enabled", false, bool),
  cavemanTalkEnabled: rule("caveman_talk_enabled", false, bool),
  contextScoutEnabled: rule("context_scout_enabled", false, bool),
  contextScoutIntent: rule("context_scout_intent", "fix", oneOf("fix", "plan", "review")),
  contextScoutDepth: rule("context_scout_depth", "balanced", oneOf("lean", "balanced", "deep")),
  contextScoutLanguages: rule(
    "context_scout_languages",
    SCOUT_LANGUAGES,
    (v): v is string[] =>
      Array.isArray(v) && v.length > 0 && v.every((x) => typeof x === "string" && SCOUT_LANGUAGES.includes(x)),
  ),
  contextScoutConfirmBeforeSend: rule("context_scout_confirm_before_send", false, bool),
  dataProtectionPromptFilterEnabled: rule("data_protection_prompt_filter_enabled", false, bool),
  dataProtectionToolOutputsFilterEnabled: rule("data_protection_tool_outputs_filter_enabled", false, bool),
  dataProtectionPersistOriginalsForReveal: rule("data_protection_persist_originals_for_reveal", false, bool),
  computerUseEnabled: rule("computer_use_enabled", false, bool),
  workspaceProfileFilesEnabled: rule("workspace_profile_files_enabled", false, bool),
  sidebarGroupChatsByDate: rule("sidebar_group_chats_by_date", false, bool),
  appUpdateAutoCheckEnabled: rule("app_update_auto_check_enabled", true, bool),
  appUpdateRemoteApprovalEnabled: rule("app_update_remote_approval_enabled", false, bool),
  semanticSearchBackgroundUpdatesEnabled: rule("semantic_search_background_updates_enabled", false, bool),
  recentWorkspaceHiddenPaths: rule(
    "recent_workspace_hidden_paths",
    [] as string[],
    (v): v is string[] => Array.isArray(v) && v.every((x) => typeof x === "string"),
  ),
};

export type PreferenceRules = typeof PREFERENCE_RULES;
export type Preferences = { [K in keyof PreferenceRules]: PreferenceRules[K]["fallback"] };

export function defaultPreferences(): Preferences {
  const out: Record<string, unknown> = {};
  for (const [name, r] of Object.entries(PREFERENCE_RULES)) out[name] = structuredClone(r.fallback);
  return out as Preferences;
}

// One value from its stored JSON: the default when missing, unparsable or out of range.
export function pick<T>(r: SettingRule<T>, stored: unknown): T {
  return r.valid(stored) ? stored : structuredClone(r.fallback);
}

// Reads every preference in one query.
export async function loadPreferences(db: SqlRunner): Promise<Preferences> {
  const keys = Object.values(PREFERENCE_RULES).map((r) => r.key);
  const rows = await db.select<{ key: string; value: string }>(
    `SELECT key, value FROM settings WHERE key IN (${keys.map((_, i) => `$${i + 1}`).join(", ")})`,
    keys,
  );
  const stored = new Map<string, unknown>();
  for (const r of rows) {
    const v = tryParseJson(r.value);
    if (v !== undefined) stored.set(r.key, v); // unparsable: the default
  }
  const out: Record<string, unknown> = {};
  for (const [name, r] of Object.entries(PREFERENCE_RULES))
    out[name] = pick(r as SettingRule<unknown>, stored.get(r.key));
  return out as Preferences;
}

// Writes one preference, then hands back the value the store keeps. A value out of range is refused.
export async function savePreference<K extends keyof Preferences>(
  db: SqlRunner,
  env: Env | undefined,
  name: K,
  value: Preferences[K],
): Promise<Preferences[K]> {
  const r = PREFERENCE_RULES[name] as SettingRule<unknown>;
  if (!r.valid(value)) throw new Error(`${r.key} cannot be ${JSON.stringify(value)}`);
  await setSetting(db, env, r.key, value);
  return value;
}

// The width the user dragged the chat list to.
const SIDEBAR_SETTING = "sidebar_width";

export async function readSidebarWidth(db: SqlRunner): Promise<number | null> {
  const w = await getSetting<number>(db, SIDEBAR_SETTING);
  return typeof w === "number" && Number.isFinite(w) ? w : null;
}

export async function saveSidebarWidth(db: SqlRunner, env: Env, width: number): Promise<void> {
  await setSetting(db, env, SIDEBAR_SETTING, width);
}
