// Playbook runs of scheduled tasks: a full unattended run, or a restricted run for dry-run
// schedules, each in a new conversation whose answer becomes the run's result.
import { textOf } from "../contract";
import type { SqlRunner } from "../db";
import { answerWithHardBlocks } from "../permissions";
import { createScheduledJobArtifact, type ScheduledJobArtifact } from "./artifact";
import type { ScheduledJobDispatch } from "./dispatches";
import {
  runOrigin,
  runPermissionAnswer,
  type PermissionAnswer,
  type PermissionEvaluator,
  type PermissionRequest,
} from "./run-permissions";
import { type RunConversations, type TaskTurnInput } from "./run-ports";
import { normalizePayload, type ScheduledJob } from "./records";
import { newId as randomId } from "../ids";
import {
  buildPlaybookRestrictedRunRequest,
  buildPlaybookRunRequest,
  buildScheduledPlaybookUnattendedPrompt,
  decideScheduledPlaybookToolPermission,
  validatePlaybookInputs,
  PlaybookError,
  PlaybookStore,
} from "../playbooks";

export interface ScheduledPlaybookDeps {
  db: SqlRunner;
  providerIds: () => string[] | Promise<string[]>;
  runTurn?: (input: TaskTurnInput) => Promise<{ content: string }>;
  conversations: RunConversations;
  evaluatePermission?: PermissionEvaluator;
  now?: () => Date;
  newId?: () => string;
  // Playbooks changed (last use); the view reloads.
  onChanged?: () => void;
}

export class ScheduledPlaybookError extends Error {}

export function scheduledPlaybookRunner(deps: ScheduledPlaybookDeps) {
  const now = deps.now ?? (() => new Date());
  const newId = deps.newId ?? (() => randomId());
  return async ({
    job,
    dispatch,
    eventContext,
  }: {
    job: ScheduledJob;
    dispatch: ScheduledJobDispatch;
    eventContext: string;
  }): Promise<ScheduledJobArtifact> => {
    const payload = normalizePayload("playbook", dispatch.payload);
    const runKind = payload.runKind === "run" ? "run" : "dry_run";
    const store = new PlaybookStore(deps.db, { now });
    const playbook = await store
      .resolve({
        playbookId: String(payload.playbookId),
        workspacePath: (payload.workspacePath as string | null) ?? null,
      })
      .catch((err) => {
        if (err instanceof PlaybookError) return null;
        throw err;
      });
    if (!playbook) throw new ScheduledPlaybookError("The scheduled playbook could not be resolved.");
    const own = !!(playbook.providerId && playbook.model);
    const providerId = own ? playbook.providerId! : textOf(payload.providerId ?? "");
    const model = own ? playbook.model! : textOf(payload.model ?? "");
    if (!providerId || !model)
      throw new ScheduledPlaybookError("No provider or model is configured for this scheduled playbook.");
    if (!(await deps.providerIds()).includes(providerId) || !deps.runTurn) {
      throw new ScheduledPlaybookError(
        own
          ? "The scheduled run failed because its Playbook model is no longer available."
          : "The scheduled run failed because its provider is no longer available.",
      );
    }
    const validation = validatePlaybookInputs(playbook.manifest, payload.inputValues as Record<string, unknown>);
    // Nobody is there to supply a missing value, so the run stops with the reasons.
    if (!validation.ok) throw new ScheduledPlaybookError(Object.values(validation.errorsByKey).join(" "));

    const workspacePath = (payload.workspacePath as string | null) || playbook.workspacePath || null;
    const title = `Scheduled: ${playbook.name}`;
    const request =
      runKind === "run"
        ? buildPlaybookRunRequest(playbook, validation)
        : buildPlaybookRestrictedRunRequest(playbook, validation);
    const prompt = runKind === "run" ? buildScheduledPlaybookUnattendedPrompt(request.prompt) : request.prompt;
    const content = eventContext ? `${eventContext}\n${prompt}` : prompt;
    const persisted = [
      request.displayText,
      ...(runKind === "run" ? ["Mode: Unattended Run"] : []),
      `Schedule: ${job.label}`,
    ].join("\n");

    // The hard blocks first (private files, read-only folders, no shell in a restricted run), then
    // the run kind's tool list, then the task's rules for attended and unattended runs.
    const base = runPermissionAnswer({
      origin: runOrigin(dispatch),
      jobId: job.id,
      fixed: "allow",
      evaluate: deps.evaluatePermission,
    });
    const requestPermission = async (req: PermissionRequest): Promise<PermissionAnswer> => {
      const input = req.input && typeof req.input === "object" ? (req.input as Record<string, unknown>) : {};
      const fixed = answerWithHardBlocks(
        { name: req.toolName, input },
        { workspacePath, allowShellAccess: runKind === "run", allowWebAccess: true },
        () => decideScheduledPlaybookToolPermission(runKind, req.toolName),
      );
      return fixed.decision === "deny" ? { decision: "deny", message: fixed.denyMessage } : base(req);
    };

    const conversationId = newId();
    await deps.conversations.create(conversationId, { title, providerId, model, workspacePath });
    const turn = await deps.runTurn({
      conversationId,
      providerId,
      model,
      workspacePath,
      content,
      persistedUserContent: persisted,
      memoryOwners: [
        { ownerType: "scheduled_job", ownerId: job.id },
        { ownerType: "playbook", ownerId: playbook.id },
      ],
      allowShellAccess: runKind === "run",
      allowWebAccess: true,
      allowWebSearch: true,
      dataProtectionEnabled: playbook.dataProtectionEnabled,
      dataProtectionToolOutputsEnabled: playbook.dataProtectionToolOutputsEnabled,
      requestPermission,
    });
    if (!playbook.builtin) await store.recordUse(playbook.id, runKind);
    deps.onChanged?.();
    return createScheduledJobArtifact({
      title: `${runKind === "run" ? "Unattended Run" : "Restricted Run"} · ${playbook.name}`,
      jobLabel: job.label,
      body: turn.content,
      conversationId,
      conversationTitle: title,
      providerId,
      model,
      scheduledFor: dispatch.scheduledFor,
      producedAt: now(),
    });
  };
}
