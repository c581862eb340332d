// How a scheduled run answers the permission questions of its turn: runs started by outside
// events are unattended, the others keep the answer their kind fixes.
import type { ScheduledJobDispatch } from "./dispatches";

export const UNATTENDED_REFUSAL = "needs approval; this run is unattended";

export interface PermissionRequest {
  toolName: string;
  input?: unknown;
}
export type PermissionAnswer = { decision: "allow" } | { decision: "deny"; message?: string };

// The permission policy's view of one call: hard blocks deny whatever the caller answers.
export interface PermissionEvaluator {
  (
    request: PermissionRequest,
    owner: { ownerType: "scheduled_job"; ownerId: string },
  ): Promise<{ decision: "allow" | "deny" | "ask"; hardBlock?: boolean; message?: string }>;
}

const UNATTENDED_ORIGINS = new Set(["extension.trigger", "folder.changed"]);

// A retry of an event-started run carries the same outside text, so it stays unattended.
export function runOrigin(d: Pick<ScheduledJobDispatch, "originKind" | "triggerEvent">): string {
  const eventKind = typeof d.triggerEvent?.kind === "string" ? d.triggerEvent.kind : "";
  return d.originKind === "retry" && UNATTENDED_ORIGINS.has(eventKind) ? eventKind : d.originKind || "scheduled";
}

// Permission answers of a run. Runs started by outside events carry untrusted text: the policy
// decides with the task as owner and a call that would ask is refused. Other runs keep their
// fixed answer once the policy's hard blocks have had their say.
export function runPermissionAnswer(opts: {
  origin: string;
  jobId: string;
  fixed: "allow" | "deny";
  evaluate?: PermissionEvaluator;
}): (req: PermissionRequest) => Promise<PermissionAnswer> {
  const owner = { ownerType: "scheduled_job" as const, ownerId: opts.jobId };
  return async (req) => {
    if (opts.fixed === "deny") return { decision: "deny" };
    if (!opts.evaluate) {
      return UNATTENDED_ORIGINS.has(opts.origin)
        ? { decision: "deny", message: UNATTENDED_REFUSAL }
        : { decision: "allow" };
    }
    const verdict = await opts.evaluate(req, owner);
    if (verdict.decision === "deny" && (verdict.hardBlock || UNATTENDED_ORIGINS.has(opts.origin))) {
      return { decision: "deny", message: verdict.message };
    }
    if (UNATTENDED_ORIGINS.has(opts.origin)) {
      return verdict.decision === "allow" ? { decision: "allow" } : { decision: "deny", message: UNATTENDED_REFUSAL };
    }
    return { decision: "allow" };
  };
}
