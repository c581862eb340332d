// Connects scheduled tasks to the agent tool catalog and to the permission policy.
import { describePermissionRequest } from "../permissions/describe";
import { evaluateToolPermission, hardBlock, type PermissionSources } from "../permissions/evaluate";
import type { FamilyRouter } from "../tools/dispatch";
import type { ScheduledTaskTools } from "./agent-tools";
import type { PermissionEvaluator } from "./processor";

// The "schedules" family of the catalog, served by the task tools of the running window.
export function schedulesRouter(tools: () => ScheduledTaskTools | null): FamilyRouter {
  return async (call) => {
    const t = tools();
    if (!t || !t.handles(call.name)) return null;
    const r = await t.call(call.name, call.input);
    return { toolCallId: call.id, content: r.content, isError: r.isError === true };
  };
}

// The policy's verdict on a run's tool call, with the task as owner. A hard block (private files,
// read-only folders, switched-off shell or web) is flagged so attended runs keep it too.
export function policyEvaluator(
  sources: PermissionSources,
  run: (jobId: string) => Promise<{ workspacePath: string | null; allowShellAccess: boolean; allowWebAccess: boolean }>,
): PermissionEvaluator {
  return async (req, owner) => {
    const ctx = await run(owner.ownerId);
    const toolCall = { id: "", name: req.toolName, input: (req.input as Record<string, unknown>) ?? {} };
    const blockedPatterns = await sources.blockedPatterns().catch(() => [] as string[]);
    const descriptor = describePermissionRequest({ toolCall, workspacePath: ctx.workspacePath, blockedPatterns });
    const blocked = hardBlock(descriptor, ctx);
    if (blocked) return { decision: "deny", hardBlock: true, message: blocked };
    const outcome = await evaluateToolPermission(
      { toolCall, context: { owner: { type: owner.ownerType, id: owner.ownerId }, ...ctx } },
      sources,
    );
    return { decision: outcome.decision, message: outcome.denyMessage };
  };
}
