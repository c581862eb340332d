// Saved permission rules and the sources the evaluation reads, over the app database.

import { getSetting, setSetting, type SqlRunner } from "../db";
import type { Env, Transport } from "../platform";
import { newShortId } from "../registry";
import { CHAT_PERMISSION_BYPASS_RULE_KEY, type PermissionOwner, type PermissionSources } from "./evaluate";
import { mountAllowlistFromSetting } from "./mount-allowlist";
import { formatPolicy, validatePolicy } from "./policy";
import { sessionApprovals, type SessionApprovals } from "./session";

export interface SavedRule {
  id: string;
  owner_type: string;
  owner_id: string;
  rule_key: string;
  action: "allow" | "deny";
  created_at: string;
}

export async function saveRule(
  db: SqlRunner,
  owner: PermissionOwner,
  ruleKey: string,
  action: "allow" | "deny",
): Promise<void> {
  await db.execute(
    `INSERT INTO permission_rules (id, owner_type, owner_id, rule_key, action, created_at) VALUES ($1, $2, $3, $4, $5, $6)
     ON CONFLICT(owner_type, owner_id, rule_key) DO UPDATE SET action = excluded.action, created_at = excluded.created_at`,
    [newShortId(), owner.type, owner.id, ruleKey, action, new Date().toISOString()],
  );
}

export const persistPermissionApproval = (db: SqlRunner, a: { owner: PermissionOwner; ruleKey: string }) =>
  saveRule(db, a.owner, a.ruleKey, "allow");
export const persistPermissionBypassApproval = (db: SqlRunner, a: { owner: PermissionOwner }) =>
  saveRule(db, a.owner, CHAT_PERMISSION_BYPASS_RULE_KEY, "allow");

export async function listRules(db: SqlRunner, owner?: PermissionOwner): Promise<SavedRule[]> {
  return owner
    ? db.select<SavedRule & Record<string, unknown>>(
        "SELECT * FROM permission_rules WHERE owner_type = $1 AND owner_id = $2 ORDER BY created_at DESC",
        [owner.type, owner.id],
      )
    : db.select<SavedRule & Record<string, unknown>>("SELECT * FROM permission_rules ORDER BY created_at DESC");
}

export async function deleteRule(db: SqlRunner, id: string): Promise<void> {
  await db.execute("DELETE FROM permission_rules WHERE id = $1", [id]);
}

// Saves the global policy as its pretty-printed text; an invalid policy fails with its message.
export async function saveGlobalPolicy(db: SqlRunner, env: Env | undefined, policy: unknown): Promise<void> {
  const text = formatPolicy(validatePolicy(policy));
  await setSetting(db, env, "permission_policy_global", text);
}

export function sqlPermissionSources(
  db: SqlRunner,
  transport: Pick<Transport, "invoke">,
  sessions: SessionApprovals = sessionApprovals,
): PermissionSources {
  return {
    async blockedPatterns() {
      const v = await getSetting(db, "mount_allowlist");
      return v === null ? [] : mountAllowlistFromSetting(v).blocked_patterns;
    },
    globalPolicy: () => getSetting(db, "permission_policy_global"),
    async workspaceFilesEnabled() {
      return (await getSetting(db, "permission_policy_workspace_files_enabled")) === true;
    },
    readWorkspacePolicy: (workspacePath) =>
      transport.invoke("read_workspace_permission_policy_file", { workspacePath }),
    async savedRule(owner, ruleKey) {
      const rows = await db.select<{ action: string }>(
        "SELECT action FROM permission_rules WHERE owner_type = $1 AND owner_id = $2 AND rule_key = $3",
        [owner.type, owner.id, ruleKey],
      );
      const a = rows[0]?.action;
      return a === "allow" || a === "deny" ? a : null;
    },
    async savedAllowKeys(owner, prefix) {
      const rows = await db.select<{ rule_key: string }>(
        "SELECT rule_key FROM permission_rules WHERE owner_type = $1 AND owner_id = $2 AND action = 'allow' AND substr(rule_key, 1, $3) = $4",
        [owner.type, owner.id, prefix.length, prefix],
      );
      return rows.map((r) => r.rule_key);
    },
    sessions,
  };
}

export type PermissionChoice =
  "allow_once" | "allow_session" | "always_allow" | "always_allow_prefix" | "bypass_all" | "deny";

// Remembers what the user chose on the permission card.
export async function rememberPermissionChoice(
  db: SqlRunner,
  choice: PermissionChoice,
  a: {
    owner: PermissionOwner;
    descriptor: { ruleKey: string; risk: string; prefixRule?: { ruleKey: string } };
    sessionId?: string | null;
  },
  sessions: SessionApprovals = sessionApprovals,
): Promise<void> {
  switch (choice) {
    case "always_allow":
      return persistPermissionApproval(db, { owner: a.owner, ruleKey: a.descriptor.ruleKey });
    case "always_allow_prefix":
      if (a.descriptor.prefixRule)
        return persistPermissionApproval(db, { owner: a.owner, ruleKey: a.descriptor.prefixRule.ruleKey });
      return;
    case "bypass_all":
      return persistPermissionBypassApproval(db, { owner: a.owner });
    case "allow_session":
      if (a.sessionId)
        sessions.approveAll({ sessionId: a.sessionId, ruleKey: a.descriptor.ruleKey, risk: a.descriptor.risk });
      return;
    default:
      return;
  }
}

// The Permissions page's stored text of the global policy (as saved, or older JSON) and its switch
// for the workspace's own policy files.
export async function readPolicySettings(db: SqlRunner): Promise<{ policy: unknown; workspaceFiles: boolean }> {
  return {
    policy: await getSetting<unknown>(db, "permission_policy_global"),
    workspaceFiles: (await getSetting(db, "permission_policy_workspace_files_enabled")) === true,
  };
}

// An empty policy text clears the global policy.
export async function clearGlobalPolicy(db: SqlRunner, env: Env | undefined): Promise<void> {
  await setSetting(db, env, "permission_policy_global", null);
}

export async function saveWorkspacePolicyFiles(db: SqlRunner, env: Env | undefined, on: boolean): Promise<void> {
  await setSetting(db, env, "permission_policy_workspace_files_enabled", on);
}
