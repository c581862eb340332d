// Connects scheduled tasks to the agent tool catalog and to the permission policy.
import { describePermissionRequest, evaluateToolPermission, hardBlock, type PermissionSources } from "../permissions";
import type { FamilyRouter } from "../tools";
import { SCHEDULED_TASK_TOOL_NAMES, type ScheduledTaskTools } from "./agent-tools";
import type { PermissionEvaluator } from "./run-permissions";

// The "schedules" family of the catalog, served by the task tools of the running window.
// Playbook schedules belong to the playbooks' own tools, so only the task names are served here.
export function schedulesRouter(tools: () => ScheduledTaskTools | null): FamilyRouter {
  const router: FamilyRouter = async (call) => {
    if (!(SCHEDULED_TASK_TOOL_NAMES as readonly string[]).includes(call.name)) return null;
    const t = tools();
    if (!t)
      return {
        toolCallId: call.id,
        content: "Scheduled tasks are not ready in this window yet. Try again in a moment.",
        isError: true,
      };
    const r = await t.call(call.name, call.input);
    return { toolCallId: call.id, content: r.content, isError: r.isError === true };
  };
  router.names = SCHEDULED_TASK_TOOL_NAMES;
  return router;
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
