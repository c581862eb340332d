// The decision on one tool call: run it, refuse it, or ask the user.

import type { AnswerOf } from "../contract";
import {
  describePermissionRequest,
  type DirectoryAccessEntry,
  type PermissionDescriptor,
  type ToolCallLike,
} from "./describe";
import {
  evaluatePolicy,
  parsePolicyText,
  PolicyError,
  strongest,
  validatePolicy,
  type PermissionPolicy,
  type PolicyAction,
} from "./policy";
import { prefixCovers, SHELL_PREFIX_RULE_KEY_PREFIX } from "./shell";
import type { SessionApprovals } from "./session";

export type Decision = "allow" | "deny" | "ask";
export interface PermissionOutcome {
  decision: Decision;
  descriptor: PermissionDescriptor;
  denyMessage?: string;
}

export interface PermissionOwner {
  type: string;
  id: string;
  label?: string;
}

export interface PermissionContext {
  owner: PermissionOwner;
  permissionRuleOwner?: PermissionOwner | null;
  sessionId?: string | null;
  requesterId?: string | null;
  workspacePath?: string | null;
  directoryAccess?: DirectoryAccessEntry[];
  runtimeId?: string | null;
  approvalMode?: string | null;
  allowShellAccess?: boolean;
  allowWebAccess?: boolean;
  preapproved?: boolean;
}

export const CHAT_PERMISSION_BYPASS_RULE_KEY = "__all_tool_requests__";

export type WorkspacePolicyRead = AnswerOf<"read_workspace_permission_policy_file">;

// What the evaluation reads from settings, saved rules and the workspace.
export interface PermissionSources {
  blockedPatterns(): Promise<string[]>;
  // The saved global policy (an object or its text), or null when none is saved.
  globalPolicy(): Promise<unknown>;
  workspaceFilesEnabled(): Promise<boolean>;
  readWorkspacePolicy(workspacePath: string): Promise<WorkspacePolicyRead>;
  // The saved action of an owner for a rule key.
  savedRule(owner: PermissionOwner, ruleKey: string): Promise<"allow" | "deny" | null>;
  // The saved "allow" keys of an owner that start with the given prefix.
  savedAllowKeys(owner: PermissionOwner, prefix: string): Promise<string[]>;
  sessions: SessionApprovals;
}

const WIKI_READ_TOOLS = new Set([
  "living_wiki_list_wikis",
  "living_wiki_read_index",
  "living_wiki_search",
  "living_wiki_read_page",
  "living_wiki_read_source_summary",
  "living_wiki_list_related",
  "living_wiki_propose_update",
]);

export function isWikiReadTool(name: string): boolean {
  return WIKI_READ_TOOLS.has(name);
}

// The refusals no caller may override: private files, read-only folders, switched-off shell or web.
export function hardBlock(
  descriptor: PermissionDescriptor,
  ctx: Pick<PermissionContext, "allowShellAccess" | "allowWebAccess">,
): string | null {
  if (descriptor.ruleKey === "files.private") return "Private file names stay blocked.";
  if (descriptor.ruleKey === "files.write.readonly") return "That directory is read-only.";
  if (descriptor.ruleKey.startsWith("terminal.") && ctx.allowShellAccess === false)
    return "Terminal access is off for this session.";
  if (descriptor.ruleKey === "web.access" && ctx.allowWebAccess === false) return "Web access is off for this session.";
  return null;
}

// Applies the hard blocks, then a caller's fixed answer: the one path for every caller that
// answers permission requests itself (preflights, unattended runs, playbooks).
export function answerWithHardBlocks(
  toolCall: ToolCallLike,
  ctx: Pick<
    PermissionContext,
    "workspacePath" | "directoryAccess" | "runtimeId" | "allowShellAccess" | "allowWebAccess"
  > & { blockedPatterns?: string[] },
  fixed: (descriptor: PermissionDescriptor) => Decision,
): PermissionOutcome {
  const descriptor = describePermissionRequest({
    toolCall,
    workspacePath: ctx.workspacePath,
    directoryAccess: ctx.directoryAccess,
    runtimeId: ctx.runtimeId,
    blockedPatterns: ctx.blockedPatterns,
  });
  const blocked = hardBlock(descriptor, ctx);
  if (blocked) return { decision: "deny", descriptor, denyMessage: blocked };
  const decision = fixed(descriptor);
  return decision === "deny"
    ? { decision, descriptor, denyMessage: "This tool is not available here." }
    : { decision, descriptor };
}

const WORKSPACE_REJECTIONS: Record<string, string> = {
  not_a_file: "The workspace policy must be a file.",
  too_large: "Keep the workspace policy under 256 KB.",
  outside_workspace: "The workspace policy must stay inside this workspace.",
};

// The saved global policy, or null; throws PolicyError when what is saved is not a valid policy.
export function readGlobalPolicy(stored: unknown): PermissionPolicy | null {
  if (stored === null || stored === undefined || stored === "") return null;
  try {
    return typeof stored === "string" ? parsePolicyText(stored) : validatePolicy(stored);
  } catch (err) {
    throw new PolicyError(
      err instanceof PolicyError && err.message ? err.message : "The saved permission policy is invalid.",
    );
  }
}

// The workspace file's verdict: a policy, or the message that makes every request "ask".
export async function workspacePolicy(
  sources: PermissionSources,
  workspacePath: string,
): Promise<{ policy?: PermissionPolicy; problem?: string } | null> {
  let read: WorkspacePolicyRead;
  try {
    read = await sources.readWorkspacePolicy(workspacePath);
  } catch {
    return { problem: "The workspace policy could not be read." };
  }
  if (read.status === "missing") return null;
  if (read.status === "rejected")
    return { problem: WORKSPACE_REJECTIONS[read.reason] ?? "The workspace policy could not be read." };
  try {
    return { policy: parsePolicyText(read.contents, "Keep the workspace policy under 256 KB.") };
  } catch (err) {
    return { problem: err instanceof Error ? err.message : "The workspace policy could not be read." };
  }
}

const SAFE_DEFAULT_KEYS = new Set(["files.read.workspace", "attachments.read", "vision.analyze", "integrations.read"]);
// Desktop control is high risk: an agent reached from a chat network asks before it, as for other high-risk keys.
const BALANCED_KEYS = new Set([...SAFE_DEFAULT_KEYS, "files.write.workspace", "web.access", "computer.view"]);

function approvalModeDecision(mode: string | null | undefined, d: PermissionDescriptor): Decision {
  if (d.ruleKey === "files.private" || d.ruleKey === "files.write.readonly") return "deny";
  if (mode === "full") return "allow";
  if (mode === "guided") return SAFE_DEFAULT_KEYS.has(d.ruleKey) ? "allow" : "ask";
  if (BALANCED_KEYS.has(d.ruleKey)) return "allow";
  if (d.ruleKey.startsWith("terminal.container.") && d.risk !== "high") return "allow";
  return "ask";
}

export async function evaluateToolPermission(
  args: { toolCall: ToolCallLike; context: PermissionContext },
  sources: PermissionSources,
): Promise<PermissionOutcome> {
  const { toolCall, context: ctx } = args;
  const blockedPatterns = await sources.blockedPatterns().catch(() => [] as string[]);
  const descriptor = describePermissionRequest({
    toolCall,
    workspacePath: ctx.workspacePath,
    directoryAccess: ctx.directoryAccess,
    runtimeId: ctx.runtimeId,
    blockedPatterns,
  });
  const blocked = hardBlock(descriptor, ctx);
  if (blocked) return { decision: "deny", descriptor, denyMessage: blocked };

  const input = toolCall.input ?? {};
  const verdicts: (PolicyAction | null)[] = [];
  const global = readGlobalPolicy(await sources.globalPolicy());
  if (global) verdicts.push(evaluatePolicy(global, toolCall.name, input));
  let workspaceProblem: string | undefined;
  if (ctx.workspacePath && (await sources.workspaceFilesEnabled())) {
    const ws = await workspacePolicy(sources, ctx.workspacePath);
    if (ws?.policy) verdicts.push(evaluatePolicy(ws.policy, toolCall.name, input));
    if (ws?.problem) {
      workspaceProblem = ws.problem;
      verdicts.push("ask");
    }
  }
  const policy = strongest(verdicts);
  if (policy === "deny")
    return { decision: "deny", descriptor, denyMessage: "This is blocked by your permission policy." };
  if (policy === "ask") {
    const d = workspaceProblem
      ? {
          ...descriptor,
          description:
            descriptor.description +
            " Workspace approvals couldn’t be used. Check .veldrafenn/permissions.json before continuing.",
        }
      : descriptor;
    return { decision: "ask", descriptor: d, ...(workspaceProblem ? { denyMessage: workspaceProblem } : {}) };
  }
  if (policy === "allow") return { decision: "allow", descriptor };

  if (ctx.preapproved) return { decision: "allow", descriptor };
  if (descriptor.ruleKey === "computer.view") return { decision: "allow", descriptor };
  if (descriptor.ruleKey === "computer.control") {
    // Control of the desktop still asks when the request comes from a chat network or a remote device.
    const remote = ctx.owner.type === "bot" || ctx.owner.type === "remote" || ctx.owner.type === "channel";
    if (!remote) return { decision: "allow", descriptor };
  }
  // The read-only tools of the maker's wiki extension arrive preapproved by the tool set (which
  // knows the extension behind a name); the same names from another extension ask.

  const ruleOwner = ctx.permissionRuleOwner ?? ctx.owner;
  if ((await sources.savedRule(ruleOwner, CHAT_PERMISSION_BYPASS_RULE_KEY)) === "allow")
    return { decision: "allow", descriptor };
  const saved = await sources.savedRule(ruleOwner, descriptor.ruleKey);
  if (saved === "allow") return { decision: "allow", descriptor };
  if (saved === "deny") return { decision: "deny", descriptor, denyMessage: "This is blocked by a saved permission." };

  if (toolCall.name === "shell" && descriptor.prefixRule) {
    const command = typeof input.command === "string" ? input.command : "";
    const keys = await sources.savedAllowKeys(ruleOwner, SHELL_PREFIX_RULE_KEY_PREFIX);
    if (keys.some((k) => prefixCovers(k.slice(SHELL_PREFIX_RULE_KEY_PREFIX.length), command))) {
      return { decision: "allow", descriptor };
    }
  }
  if (
    ctx.sessionId &&
    sources.sessions.isApproved({
      sessionId: ctx.sessionId,
      requesterId: ctx.requesterId,
      ruleKey: descriptor.ruleKey,
      risk: descriptor.risk,
    })
  ) {
    return { decision: "allow", descriptor };
  }
  if (toolCall.name === "todo_write") return { decision: "allow", descriptor };
  if (ctx.owner.type === "bot") {
    const d = approvalModeDecision(ctx.approvalMode, descriptor);
    return d === "deny"
      ? { decision: d, descriptor, denyMessage: "This is blocked by a saved permission." }
      : { decision: d, descriptor };
  }
  if (SAFE_DEFAULT_KEYS.has(descriptor.ruleKey)) return { decision: "allow", descriptor };
  return { decision: "ask", descriptor };
}
