// The last stage of a conversation turn: the saved answer, search lens previews, the tool-call
// usage, the working brief and compaction after the answer, session bookkeeping, the title of a
// new chat, and the turn's result.
import { errorText } from "../platform";
import {
  getConversation,
  insertMessage,
  listMessages,
  loadOrCreateSession,
  messageCount,
  renameConversationFrom,
  saveSessionState,
  touchConversation,
} from "./conversation-db";
import { newId } from "./ids";
import {
  estimatePromptTokens,
  updateCalibrationFactor,
  buildPromptUsageRecord,
  estimateConversationPrompt,
} from "../context";
import {
  maybeCreateOrUpdateWorkingBriefForTurn,
  reconcileWorkingBriefNow,
  type MemoryDeps,
  type WorkingBrief,
} from "../memory";
import { recordToolCallUsage } from "../models";
import { abortError, isAbort } from "./model-types";
import { enrichSearchLensSources } from "./search-lens";
import type { ToolCallRecord } from "./timeline";
import { generateTitle } from "./turn-title";
import { compactContext, contextOf, type AssembledContext } from "./turn-assemble";
import type { TurnAnswer } from "./turn-answer";
import type { LoopResult } from "./turn-loop";
import type { PreparedTurn } from "./turn-prepare";
import { assignedModel, type TurnSetup } from "./turn-setup";
import type { SessionTurnResult } from "./turn-types";

// The stages' records, and the warnings of the bookkeeping after the answer.
interface FinishingTurn {
  readonly setup: TurnSetup;
  readonly turn: PreparedTurn;
  readonly context: AssembledContext;
  readonly loop: LoopResult;
  readonly answer: TurnAnswer;
  readonly warnings: string[];
}

export async function finishTurn(
  setup: TurnSetup,
  turn: PreparedTurn,
  context: AssembledContext,
  loop: LoopResult,
  answer: TurnAnswer,
): Promise<SessionTurnResult> {
  const t: FinishingTurn = { setup, turn, context, loop, answer, warnings: [] };
  const durationMs = await saveAnswer(t);
  enrichSearchLens(t);
  await recordToolUsage(t);
  const compactedAfter = await updateMemoryAndCompact(t);
  await updateSession(t);
  await nameConversation(t);
  return {
    sessionId: turn.session.id,
    userMessageId: turn.userMessageId,
    assistantMessageId: turn.assistantMessageId,
    assistantContent: answer.text,
    assistantReasoning: answer.reasoning,
    toolCalls: answer.calls,
    warnings: t.warnings,
    compacted: context.compacted || compactedAfter,
    durationMs,
    usage: loop.usage,
    ...(context.memoryContext ? { memoryContext: context.memoryContext } : {}),
  };
}

// The answer, saved at the next sequence; a stopped turn saves what it had and ends as stopped.
async function saveAnswer({ setup, turn, context, loop, answer }: FinishingTurn): Promise<number> {
  const { input } = setup;
  const { db, conv } = turn;
  const durationMs = Math.max(0, Math.round(Date.now() - setup.started));
  const metadata: Record<string, unknown> = {
    providerTranscript: loop.messages.slice(context.messages.length),
    providerId: input.target.providerConfig.id,
    providerName: input.target.providerConfig.name,
    providerType: input.target.providerConfig.type,
    model: input.target.model,
    durationMs,
  };
  if (answer.reasoning) metadata.reasoning = answer.reasoning;
  if (loop.cancelled) metadata.cancelled = true;
  if (context.memoryContext) metadata.memoryContext = context.memoryContext;
  if (input.inputs.routedBy) metadata.routedBy = input.inputs.routedBy;
  await insertMessage(db, {
    id: turn.assistantMessageId,
    conversationId: conv.id,
    role: "assistant",
    content: answer.text,
    toolCalls: answer.calls,
    metadata,
  });
  if (loop.cancelled) {
    await touchConversation(db, conv.id).catch(() => {});
    throw abortError();
  }
  return durationMs;
}

// Source previews arrive later and update the saved calls.
function enrichSearchLens({ setup, turn, answer }: FinishingTurn): void {
  const { input, log, deps } = setup;
  const { db, assistantMessageId } = turn;
  const calls = answer.calls;
  if (!setup.searchLens || !calls.length) return;
  const lens = enrichSearchLensSources(deps.transport, calls)
    .then(async (changed) => {
      if (!changed.length) return;
      for (const ch of changed) {
        const c = calls.find((x) => x.id === ch.toolCallId);
        if (c) c.metadata = ch.metadata;
      }
      await db.execute("UPDATE messages SET tool_calls = $2 WHERE id = $1", [
        assistantMessageId,
        JSON.stringify(calls),
      ]);
      try {
        for (const ch of changed)
          input.hooks.onDeferredToolMetadata({ conversationId: turn.conv.id, assistantMessageId, ...ch });
      } catch {
        log(
          "WARN",
          "search_lens_delivery_failed",
          "Search Lens previews were saved but could not update the open chat.",
        );
      }
    })
    .catch(() => log("WARN", "search_lens_failed", "Search Lens previews could not be updated."));
  deps.background?.(lens);
}

// The turn's tool calls, once each: the usage statistics and the tool activity of the session.
async function recordToolUsage({ setup, turn, answer }: FinishingTurn): Promise<void> {
  const { input, deps } = setup;
  await recordToolCallUsage(
    turn.db,
    {
      providerConfig: input.target.providerConfig,
      model: input.target.model,
      conversationId: turn.conv.id,
      sessionId: turn.session.id,
      messageId: turn.assistantMessageId,
    },
    answer.calls,
    { transport: deps.transport, env: deps.env },
  );
}

// Bookkeeping after the answer; failures here never fail the turn, they become warnings.
function warn(t: FinishingTurn, what: string, err: unknown): void {
  t.warnings.push(`The reply was saved, but ${what}: ${errorText(err)}`);
}

// The working brief follows the answer; when it is dirty and the context is full it is reconciled
// at once, and older context is compacted after the answer. True when a summary was written.
async function updateMemoryAndCompact(t: FinishingTurn): Promise<boolean> {
  const { setup, turn, context, answer } = t;
  const { deps, input } = setup;
  const { db, conv, session, budget } = turn;
  await touchConversation(db, conv.id).catch((err) => warn(t, "the conversation metadata could not be updated", err));
  let brief: WorkingBrief | null = null;
  let memory: MemoryDeps | null = context.memory;
  if (deps.memory) {
    try {
      memory ??= await deps.memory.deps();
      const seq = (
        await db.select<{ sequence: number }>("SELECT sequence FROM messages WHERE id = $1", [turn.assistantMessageId])
      )[0]?.sequence;
      brief = await maybeCreateOrUpdateWorkingBriefForTurn(memory, {
        conversationId: conv.id,
        userContent: turn.stored,
        toolCallCount: answer.calls.length,
        assistantSequence: Number(seq ?? 0),
        sessionState: session.state,
        isBotConversation: !!conv.bot_id,
      });
    } catch (err) {
      warn(t, "the working brief could not be updated", err);
    }
  }
  let overThreshold = false;
  try {
    const rows = await listMessages(db, conv.id);
    if (budget) {
      const msgs = contextOf(setup, turn, context.attached, rows);
      const factor = Number(session.state.calibrationFactor);
      overThreshold =
        estimatePromptTokens({
          systemPrompt: context.systemPrompt,
          messages: msgs,
          tools: context.toolDefs,
          calibrationFactor: factor > 0 ? factor : null,
        }) >= budget.compactAtTokens;
    }
  } catch (err) {
    warn(t, "the updated conversation messages could not be reloaded", err);
  }
  if (memory && brief?.dirty && overThreshold && deps.memory) {
    try {
      await reconcileWorkingBriefNow(memory, {
        brief,
        conversationId: conv.id,
        providers: await deps.memory.providers(),
        fallbackProviderId: input.target.providerConfig.id,
        fallbackModel: input.target.model,
      });
    } catch (err) {
      warn(t, "the working brief could not be reconciled", err);
    }
  }
  try {
    return await compactContext(setup, turn, context, "after_assistant");
  } catch (err) {
    if (!isAbort(err)) warn(t, "context compaction could not finish cleanly", err);
    return false;
  }
}

// Session bookkeeping: the session read again, then the messages and the estimate once more, then
// the turn count, last provider, model and workspace, the calibration and the prompt usage, the
// terminal folder and the context saver's totals of this turn's commands; with a reply, the tasks
// in progress are done. A step that fails is a warning; the ones after it still run.
async function updateSession(t: FinishingTurn): Promise<void> {
  const { setup, turn, context, loop, answer } = t;
  const { input } = setup;
  const { db, conv, session, budget } = turn;
  let state = { ...session.state };
  try {
    const fresh = await getConversation(db, conv.id);
    if (fresh) state = { ...(await loadOrCreateSession(db, fresh, () => newId())).state };
  } catch (err) {
    warn(t, "the session state could not be refreshed", err);
  }
  const factor = updateCalibrationFactor({
    previous: Number(state.calibrationFactor) || null,
    estimatedPromptTokens: loop.estimateBefore,
    actualInputTokens: answer.firstInputTokens,
  });
  let promptUsage: ReturnType<typeof buildPromptUsageRecord> | null = null;
  if (budget) {
    try {
      const live = contextOf(setup, turn, context.attached, await listMessages(db, conv.id));
      const estimate = estimateConversationPrompt({
        systemPrompt: context.systemPrompt,
        messages: live,
        tools: context.toolDefs,
        calibrationFactor: factor,
        systemPromptMode: setup.deps.buildSystemPrompt ? "full" : "minimal",
        skillCount: context.skills.length,
        omittedSkillCount: 0,
        attachedPackCount: context.attachedMemoryPacks.length,
      });
      promptUsage = buildPromptUsageRecord({
        now: Date.now(),
        budget,
        estimate,
        liveMessageCount: live.length,
        lastUsage: answer.lastRequest,
        calibrationFactor: factor,
      });
    } catch (err) {
      warn(t, "the final conversation messages could not be reloaded", err);
    }
  }
  try {
    state.turnCount = Number(state.turnCount ?? 0) + 1;
    state.lastProviderId = input.target.providerConfig.id;
    state.lastModel = input.target.model;
    state.lastWorkspacePath = turn.workspacePath;
    if (factor !== null) state.calibrationFactor = factor;
    if (promptUsage) state.promptUsage = promptUsage;
    recordShellFacts(answer.calls, state);
    if (answer.text.trim() && Array.isArray(state.tasks)) {
      const before = JSON.stringify(state.tasks);
      state.tasks = (state.tasks as Array<Record<string, unknown>>).map((x) =>
        x.status === "in_progress" ? { ...x, status: "completed", detail: undefined } : x,
      );
      if (JSON.stringify(state.tasks) !== before)
        setup.emit({ type: "tasks_updated", tasks: state.tasks as unknown[] });
    }
    await saveSessionState(db, session.id, state);
  } catch (err) {
    warn(t, "session bookkeeping could not be updated", err);
  }
}

// The shell's folder after this turn's last command that reported one, and the context saver's
// totals with this turn's commands added (the shell tool's `shellCwd` and `contextSaver` metadata).
function recordShellFacts(calls: ToolCallRecord[], state: Record<string, unknown>): void {
  const prior = (state.contextSaver ?? {}) as Record<string, unknown>;
  const totals = {
    optimizedCommands: Number(prior.optimizedCommands) || 0,
    estimatedInputTokens: Number(prior.estimatedInputTokens) || 0,
    estimatedOutputTokens: Number(prior.estimatedOutputTokens) || 0,
    estimatedSavedTokens: Number(prior.estimatedSavedTokens) || 0,
  };
  let saverSeen = false;
  for (const c of calls) {
    const m = c.metadata ?? {};
    if (typeof m.shellCwd === "string" && m.shellCwd) state.shellCwd = m.shellCwd;
    const cs = m.contextSaver as Record<string, unknown> | undefined;
    if (!cs || typeof cs !== "object") continue;
    saverSeen = true;
    totals.optimizedCommands += Number(cs.optimized_commands) || 0;
    totals.estimatedInputTokens += Number(cs.estimated_input_tokens) || 0;
    totals.estimatedOutputTokens += Number(cs.estimated_output_tokens) || 0;
    totals.estimatedSavedTokens += Number(cs.estimated_saved_tokens) || 0;
  }
  if (saverSeen) state.contextSaver = totals;
}

// A new conversation gets its title in the background.
async function nameConversation({ setup, turn, context, answer }: FinishingTurn): Promise<void> {
  const { deps, input, log } = setup;
  const { db, conv } = turn;
  if (!turn.firstTurn || !input.switches.nameConversation || (await messageCount(db, conv.id).catch(() => 0)) <= 0)
    return;
  const naming = assignedModel(setup, db, "conversation_title")
    .then((a) =>
      generateTitle(
        a.providerConfig === input.target.providerConfig ? context.provider : deps.createProvider(a.providerConfig),
        a.model,
        turn.modelInput,
        answer.text,
      ),
    )
    .then(async (title) => {
      // A name the user gave the chat meanwhile stays.
      if (!(await renameConversationFrom(db, conv.id, conv.title, title))) {
        log("INFO", "title_kept", "[assistant] the chat was renamed meanwhile; its name is kept", {
          conversationId: conv.id,
        });
        return;
      }
      input.hooks.onTitle(title);
    })
    .catch((err) =>
      log("WARN", "title_failed", "[assistant] failed to name the conversation", { error: errorText(err) }),
    );
  deps.background?.(naming);
}
