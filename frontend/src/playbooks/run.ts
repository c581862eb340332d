// Running a playbook in a conversation: a full run as a turn of the conversation, or a dry run as a
// side reply that stores nothing.
import { preparePromptWithDataProtection, sendFailureText, type DataProtectionDeps } from "../data-protection";
import type { SqlRunner } from "../db";
import {
  createConversation,
  getConversation,
  setConversationFields,
  newId,
  runChatSessionTurn,
  runEphemeralSideReply,
  type SessionTurnDeps,
  type SessionTurnInput,
  type RequestPermission,
  textOnlyTurn,
  UNSHOWN_TURN_HOOKS,
} from "../turns";
import { type ProviderConfig } from "../models";
import { answerWithHardBlocks, evaluateToolPermission, sqlPermissionSources } from "../permissions";
import { buildPlaybookDryRunPrompt, buildPlaybookRunRequest, validatePlaybookInputs } from "./manifest";
import { PlaybookError, playbookRecord, PlaybookStore, type Playbook } from "./store";

export const NOT_FOUND_TEXT = "Could not find that Playbook.";
export const CHOOSE_MODEL_TEXT = "Choose a model before running a Playbook.";
export const INVALID_INPUTS_TEXT = "Playbook inputs are invalid.";

export type TxRunner = SqlRunner & { transaction?: <T>(body: (tx: SqlRunner) => Promise<T>) => Promise<T> };

export interface PlaybookRunDeps {
  db: () => Promise<TxRunner>;
  turnDeps: SessionTurnDeps;
  providers: () => ProviderConfig[] | Promise<ProviderConfig[]>;
  // The conversation open in the window.
  activeConversationId?: () => string | null;
  selectConversation?: (id: string) => void;
  // One turn of a conversation; by default the chat's turn through the turn engine.
  sendTurn?: (input: SessionTurnInput) => Promise<{ assistantContent: string }>;
  // The side reply of a dry run; by default the turn engine's.
  sideReply?: (input: {
    conversationId: string;
    question: string;
    providerConfig: ProviderConfig;
    model: string;
  }) => Promise<{ content: string }>;
  // Prompt protection for playbooks that ask for it.
  dataProtection?: DataProtectionDeps;
  // Automatic refinement: why a run may not start now, and the start of a refinement run.
  refinement?: {
    blockReason(conversationId: string, playbook: Playbook): Promise<string | null>;
    start(conversationId: string, playbook: Playbook): Promise<void>;
  };
  // The permission answers of a run's tool calls (the chat's approval card). Without it the
  // permission policy decides, and a call that would ask is refused.
  requestPermission?: (conversationId: string, workspacePath: string | null) => RequestPermission;
  onChecking?: (checking: boolean) => void;
  onChanged?: () => void;
  log?: (message: string, context?: unknown) => void;
}

export interface RunPlaybookInput {
  playbook_id?: unknown;
  playbook_name?: unknown;
  mode?: unknown;
  input_values?: unknown;
  conversation_id?: unknown;
  workspace_path?: unknown;
  provider_id?: unknown;
  model?: unknown;
}

// The calling side of a run: the conversation and workspace of the chat that asked.
export interface RunCaller {
  conversationId?: string | null;
  workspacePath?: string | null;
}

export interface RunOutcome {
  content: string;
  isError: boolean;
}

const str = (v: unknown) => (typeof v === "string" ? v.trim() : "");
const fail = (content: string): RunOutcome => ({ content, isError: true });
const ok = (v: unknown): RunOutcome => ({ content: JSON.stringify(v), isError: false });

// The playbook's own model override, else the caller's provider and model, else none.
export function resolvePlaybookExecutionTarget(
  playbook: Pick<Playbook, "providerId" | "model">,
  caller: { providerId?: string | null; model?: string | null },
): { providerId: string; model: string } | null {
  if (playbook.providerId && playbook.model) return { providerId: playbook.providerId, model: playbook.model };
  const p = str(caller.providerId);
  const m = str(caller.model);
  return p && m ? { providerId: p, model: m } : null;
}

export async function runPlaybook(
  deps: PlaybookRunDeps,
  input: RunPlaybookInput,
  caller: RunCaller = {},
): Promise<RunOutcome> {
  const db = await deps.db();
  const store = new PlaybookStore(db);
  const callerConv = caller.conversationId ? await getConversation(db, caller.conversationId) : null;
  const givenConv = str(input.conversation_id) ? await getConversation(db, str(input.conversation_id)) : null;
  const workspacePath =
    str(input.workspace_path) ||
    caller.workspacePath ||
    givenConv?.workspace_path ||
    callerConv?.workspace_path ||
    null;

  // 1. The playbook.
  let playbook: Playbook | null;
  try {
    playbook = await store.resolve({
      playbookId: str(input.playbook_id),
      playbookName: str(input.playbook_name),
      workspacePath,
    });
  } catch (err) {
    if (err instanceof PlaybookError) return fail(err.message);
    throw err;
  }
  if (!playbook) return fail(NOT_FOUND_TEXT);

  // 2. The model.
  const target = resolvePlaybookExecutionTarget(playbook, {
    providerId: str(input.provider_id) || givenConv?.provider_id || callerConv?.provider_id,
    model: str(input.model) || givenConv?.model || callerConv?.model,
  });
  const providerConfig = target ? (await deps.providers()).find((p) => p.id === target.providerId) : undefined;
  if (!target || !providerConfig) return fail(CHOOSE_MODEL_TEXT);

  // 3. The inputs.
  const given =
    typeof input.input_values === "object" && input.input_values !== null
      ? (input.input_values as Record<string, unknown>)
      : {};
  const validation = validatePlaybookInputs(playbook.manifest, given);
  if (!validation.ok) {
    return fail(
      JSON.stringify({
        error: INVALID_INPUTS_TEXT,
        errors_by_key: validation.errorsByKey,
        missing_required_keys: validation.missingRequiredKeys,
      }),
    );
  }

  // 4. A dry run: a side reply; nothing is stored in the conversation.
  if (input.mode === "dry_run") {
    const question = buildPlaybookDryRunPrompt(playbook, validation);
    const contextId = givenConv?.id ?? callerConv?.id ?? "";
    const side =
      deps.sideReply ??
      ((a) =>
        runEphemeralSideReply(deps.turnDeps, { ...a, signal: new AbortController().signal }).then((r) => ({
          content: r.content,
        })));
    const reply = await side({ conversationId: contextId, question, providerConfig, model: target.model });
    await store.recordUse(playbook.id, "dry_run");
    deps.onChanged?.();
    return ok({
      playbook: playbookRecord(playbook),
      mode: "dry_run",
      preview: reply.content.trim() || "No dry-run preview available.",
    });
  }

  // 5. A run: the given conversation, else the active one. A chat cannot take a second turn while its
  // own is running, so a run asked for by the conversation's running turn gets a new conversation.
  const activeId = str(input.conversation_id) || deps.activeConversationId?.() || "";
  let conversation = activeId && activeId !== caller.conversationId ? await getConversation(db, activeId) : null;
  if (conversation) {
    const fields: { providerId?: string; model?: string; workspacePath?: string } = {};
    if (conversation.provider_id !== target.providerId) fields.providerId = target.providerId;
    if (conversation.model !== target.model) fields.model = target.model;
    if (workspacePath && conversation.workspace_path !== workspacePath) fields.workspacePath = workspacePath;
    if (Object.keys(fields).length) await setConversationFields(db, conversation.id, fields);
  } else {
    const id = newId();
    await createConversation(db, id, { providerId: target.providerId, model: target.model, workspacePath });
    conversation = await getConversation(db, id);
  }
  const conversationId = conversation!.id;
  if (playbook.autoRefineEnabled && deps.refinement) {
    const reason = await deps.refinement.blockReason(conversationId, playbook);
    if (reason) return fail(JSON.stringify({ error: reason }));
  }
  deps.selectConversation?.(conversationId);

  const request = buildPlaybookRunRequest(playbook, validation);
  let prepared = {
    persistedUserContent: request.displayText,
    modelInputContent: request.prompt,
    userMetadata: null as Record<string, unknown> | null,
  };
  if (playbook.dataProtectionEnabled) {
    deps.onChecking?.(true);
    try {
      const p = await preparePromptWithDataProtection(
        deps.dataProtection ?? { transport: deps.turnDeps.transport, db },
        {
          sourceText: request.displayText,
          persistedUserContent: request.displayText,
          modelInputContent: request.prompt,
        },
      );
      prepared = {
        persistedUserContent: p.persistedUserContent,
        modelInputContent: p.modelInputContent,
        userMetadata: p.userMetadata,
      };
    } catch (err) {
      return fail(sendFailureText(err));
    } finally {
      deps.onChecking?.(false);
    }
  }
  const send = deps.sendTurn ?? ((i: SessionTurnInput) => runChatSessionTurn(deps.turnDeps, i));
  await send({
    target: { conversationId, model: target.model, providerConfig, workspacePath },
    inputs: {
      content: prepared.modelInputContent,
      persistedUserContent: prepared.persistedUserContent,
      modelInputContent: prepared.modelInputContent,
      userMetadata: {
        ...(prepared.userMetadata ?? {}),
        playbookRun: { playbookId: playbook.id, playbookName: playbook.name, mode: "run" },
      },
      ...textOnlyTurn(),
    },
    hooks: {
      signal: new AbortController().signal,
      onEvent: () => {},
      requestPermission: withHardBlocks(
        deps.requestPermission?.(conversationId, workspacePath) ??
          policyPermission(db, deps, conversationId, workspacePath),
        workspacePath,
      ),
      ...UNSHOWN_TURN_HOOKS,
    },
    switches: {
      nameConversation: true,
      dataProtectionToolOutputsEnabled: playbook.dataProtectionToolOutputsEnabled,
      allowWebAccess: true,
      allowWebSearch: true,
      allowShellAccess: true,
      allowFileEdits: true,
      allowSubagents: true,
      allowComputerUse: false,
    },
  });
  if (!playbook.builtin && playbook.autoRefineEnabled && deps.refinement) {
    await deps.refinement
      .start(conversationId, playbook)
      .catch((err) => deps.log?.("[playbooks] auto refine run start skipped", { error: String(err) }));
  }
  await store.recordUse(playbook.id, "run");
  deps.onChanged?.();
  return ok({
    playbook_id: playbook.id,
    playbook_name: playbook.name,
    mode: "run",
    conversation_id: conversationId,
    started: true,
  });
}

export const NEEDS_APPROVAL_TEXT = "This tool needs approval, which this Playbook run cannot ask for.";

// The policy's answer with the conversation as owner; the hard blocks always stand.
function policyPermission(
  db: SqlRunner,
  deps: PlaybookRunDeps,
  conversationId: string,
  workspacePath: string | null,
): RequestPermission {
  const sources = sqlPermissionSources(db, deps.turnDeps.transport);
  return async (call) => {
    const outcome = await evaluateToolPermission(
      {
        toolCall: { id: call.id, name: call.name, input: call.input ?? {} },
        context: { owner: { type: "conversation", id: conversationId }, workspacePath },
      },
      sources,
    );
    if (outcome.decision === "allow") return "allow";
    return { decision: "deny", denyMessage: outcome.decision === "ask" ? NEEDS_APPROVAL_TEXT : outcome.denyMessage };
  };
}

// The refusals no answer may override come first, whoever answers the rest.
function withHardBlocks(ask: RequestPermission, workspacePath: string | null): RequestPermission {
  return async (call, hint) => {
    const r = answerWithHardBlocks(
      { id: call.id, name: call.name, input: call.input ?? {} },
      { workspacePath },
      () => "allow",
    );
    return r.decision === "deny" ? { decision: "deny", denyMessage: r.denyMessage } : ask(call, hint);
  };
}
