// Standing goals: one goal per conversation session that the assistant keeps working on across
// turns. After each turn a judge decides whether the goal is met (`goal-judge.ts`); while it is not
// and the turn budget allows, a continuation prompt carrying a goal marker is queued. The goal
// lives in the session's state (`goal-store.ts`). This module holds the loops of agents and chats
// and the `/goal` command.
import { Logger } from "../log";
import type { ProviderConfig } from "../models";
import { errorText } from "../platform";
import { getConversation, loadOrCreateSession } from "./conversation-db";
import { evaluateGoalAfterTurn } from "./goal-judge";
import {
  APP_NAME,
  goalMarker,
  goalStatus,
  GoalStore,
  isGoalMarker,
  parseGoalArgs,
  type Goal,
  type GoalDeps,
  type GoalEvaluation,
  type GoalMarker,
} from "./goal-store";
import { newId } from "./ids";
import { isAbort } from "./model-types";
import type { QueueItem } from "./queue";

// ---- the agent loop (agent prompt queue in the back-end) ----

export interface AgentTurnInfo {
  agentId: string;
  sessionId: string;
  conversationId: string;
  reply: string;
  sender?: string | null;
  senderName?: string | null;
  channelId?: string | null;
  chatId?: string | null;
  providerConfig: ProviderConfig;
  model: string;
  signal?: AbortSignal;
}

export interface AgentGoalDeps extends GoalDeps {
  // Shows the changed session in the open conversation.
  onSessionChanged?: (sessionId: string, conversationId: string) => void;
}

const botLog = (deps: GoalDeps) => new Logger(deps.transport, "bot-processor");

async function hasPendingUserPrompt(deps: GoalDeps, agentId: string): Promise<boolean> {
  return !!(await deps.transport.invoke("bot_has_pending_user_prompt", { botId: agentId }));
}

// After an agent's turn: judges the reply and queues the next goal prompt when the goal goes on.
// Answers null when the loop was skipped (blank reply, or a user prompt waits). The caller drains
// the agent's queue afterwards.
export async function continueAgentGoal(
  input: AgentTurnInfo,
  deps: AgentGoalDeps,
): Promise<(GoalEvaluation & { queued: boolean }) | null> {
  if (!input.reply.trim()) return null;
  let evaluation: GoalEvaluation;
  try {
    if (await hasPendingUserPrompt(deps, input.agentId)) return null;
    evaluation = await evaluateGoalAfterTurn(
      {
        sessionId: input.sessionId,
        lastResponse: input.reply,
        providerConfig: input.providerConfig,
        model: input.model,
        signal: input.signal,
      },
      deps,
    );
  } catch (err) {
    if (isAbort(err)) throw err;
    // The agent's reply is already delivered; a failed evaluation only ends the loop for now.
    void botLog(deps).warn("goal_evaluation_failed", "[bot-processor] failed to evaluate the standing goal", {
      error: errorText(err),
    });
    return null;
  }
  deps.onSessionChanged?.(input.sessionId, input.conversationId);
  let queued = false;
  if (evaluation.shouldContinue && evaluation.goal && evaluation.continuationPrompt) {
    try {
      if (!(await hasPendingUserPrompt(deps, input.agentId))) {
        const res = await deps.transport.invoke("enqueue_bot_prompt", {
          botId: input.agentId,
          prompt: evaluation.continuationPrompt,
          sender: input.sender ?? null,
          senderName: input.senderName ?? null,
          channelId: input.channelId ?? null,
          chatId: input.chatId ?? null,
          conversationId: input.conversationId,
          metadata: goalMarker(input.sessionId, evaluation.goal),
        });
        queued = res?.queued !== false;
      }
    } catch (err) {
      void botLog(deps).warn("goal_continuation_failed", "[bot-processor] failed to queue goal continuation", {
        error: errorText(err),
      });
    }
  }
  return { ...evaluation, queued };
}

// Before a dequeued agent prompt runs: a goal prompt whose goal was paused, cleared, replaced or
// finished is stale, and the caller drops it (complete_bot_processing).
// With `agentId`, a goal prompt also yields to a user prompt that arrived after it was queued: it
// is dropped, the user's prompt runs first, and the turn after it queues the next continuation.
export async function goalPromptIsStale(
  metadata: unknown,
  deps: GoalDeps,
  opts: { agentId?: string } = {},
): Promise<boolean> {
  if (!isGoalMarker(metadata)) return false;
  if (!(await new GoalStore(deps.db, deps.env).markerIsCurrent(metadata))) return true;
  return !!opts.agentId && (await hasPendingUserPrompt(deps, opts.agentId).catch(() => false));
}

export async function purgeAgentGoalPrompts(
  deps: GoalDeps,
  agentId: string,
  conversationId: string | null,
  sessionId: string | null,
): Promise<void> {
  try {
    await deps.transport.invoke("purge_bot_goal_prompts", { botId: agentId, conversationId, sessionId });
  } catch (err) {
    void botLog(deps).warn("goal_purge_failed", "[bot-processor] failed to purge goal prompts", {
      error: errorText(err),
    });
  }
}

// ---- the chat loop (the back-end turn queue of a conversation) ----

export async function purgeChatGoalPrompts(
  deps: GoalDeps,
  conversationId: string,
  sessionId: string | null,
): Promise<number> {
  const snap = await deps.transport.invoke("turn_queue_snapshot", { conversationId });
  let removed = 0;
  for (const item of snap?.queued ?? []) {
    const meta = item.metadata as Partial<GoalMarker> | null | undefined;
    if (meta?.kind !== "goal" || (sessionId && meta.sessionId && meta.sessionId !== sessionId)) continue;
    await deps.transport.invoke("turn_queue_delete", { conversationId, itemId: item.id });
    removed++;
  }
  return removed;
}

async function queueChatGoalPrompt(
  deps: GoalDeps,
  conversationId: string,
  content: string,
  marker: GoalMarker,
): Promise<QueueItem | null> {
  const res = await deps.transport.invoke("turn_queue_submit", {
    conversationId,
    content,
    mode: "queue",
    metadata: marker,
  });
  return res?.queued_item ?? null;
}

// After a chat turn: judges the reply and, when the goal goes on and no prompt of the user waits,
// queues the continuation in the conversation's turn queue (the chat's drainer sends it).
export async function continueChatGoal(
  input: {
    conversationId: string;
    sessionId: string;
    reply: string;
    providerConfig: ProviderConfig;
    model: string;
    signal?: AbortSignal;
  },
  deps: GoalDeps,
): Promise<(GoalEvaluation & { queued: boolean }) | null> {
  if (!input.reply.trim()) return null;
  const userWaiting = async () => {
    const snap = await deps.transport.invoke("turn_queue_snapshot", { conversationId: input.conversationId });
    return (snap?.queued ?? []).some((i) => i.metadata?.kind !== "goal");
  };
  if (await userWaiting()) return null;
  const evaluation = await evaluateGoalAfterTurn(
    {
      sessionId: input.sessionId,
      lastResponse: input.reply,
      providerConfig: input.providerConfig,
      model: input.model,
      signal: input.signal,
    },
    deps,
  );
  let queued = false;
  if (evaluation.shouldContinue && evaluation.goal && evaluation.continuationPrompt && !(await userWaiting())) {
    await queueChatGoalPrompt(
      deps,
      input.conversationId,
      evaluation.continuationPrompt,
      goalMarker(input.sessionId, evaluation.goal),
    );
    queued = true;
  }
  return { ...evaluation, queued };
}

// ---- the /goal command ----

export type QuickActionOrigin = "local" | "channel" | "remote";

export interface CommandReply {
  content: string;
  title?: string;
  conversationId?: string;
  localReply?: { title: string; content: string };
}

export interface GoalCommandContext {
  args: string;
  origin: QuickActionOrigin;
  // The agent the command was sent to; absent in the plain local chat.
  agentId?: string | null;
  // The working conversation (or the scope's existing one).
  conversationId: string | null;
  // Creates the scope's conversation for a new goal (title seed); agents only.
  ensureConversation?: (titleSeed: string) => Promise<string>;
  selection: { providerId: string; model: string } | null;
  sender?: string | null;
  senderName?: string | null;
  channelId?: string | null;
  chatId?: string | null;
  // Local chat: whether a turn runs in the conversation now.
  turnRunning?: boolean;
}

export const NO_MODEL_TEXT = "This agent does not have a model yet. Use /model use <model_id> or /model list first.";
const KEEP_WORKING = `${APP_NAME} will keep working after each turn until the goal is done, paused, cleared, blocked, or the budget runs out.`;

function reply(content: string, title: string, local?: string): CommandReply {
  return { content, title, localReply: { title, content: local ?? content } };
}

async function sessionOf(deps: GoalDeps, conversationId: string): Promise<string> {
  const db = await deps.db();
  const conv = await getConversation(db, conversationId);
  if (!conv) throw new Error("The conversation was not found.");
  return (await loadOrCreateSession(db, conv, () => newId())).id;
}

async function purge(
  deps: GoalDeps,
  ctx: GoalCommandContext,
  conversationId: string,
  sessionId: string,
): Promise<void> {
  if (ctx.agentId) await purgeAgentGoalPrompts(deps, ctx.agentId, conversationId, sessionId);
  else await purgeChatGoalPrompts(deps, conversationId, sessionId).catch(() => 0);
}

export async function runGoalCommand(ctx: GoalCommandContext, deps: GoalDeps): Promise<CommandReply> {
  const cmd = parseGoalArgs(ctx.args);
  const store = new GoalStore(deps.db, deps.env);
  const local = ctx.origin === "local";
  if (cmd.kind === "invalid") return reply(cmd.error, "Goal");
  if (cmd.kind === "status") {
    let goal: Goal | null = null;
    if (ctx.conversationId) {
      const db = await deps.db();
      const conv = await getConversation(db, ctx.conversationId);
      if (conv?.session_id) goal = await store.read(conv.session_id);
    }
    const s = goalStatus(goal);
    return reply(s.content, s.title);
  }
  if (cmd.kind === "set") {
    if (local && !ctx.agentId && ctx.turnRunning)
      return reply(`${APP_NAME} is already running. Stop the current turn before setting a new goal.`, "Goal");
    if (!ctx.selection) return reply(NO_MODEL_TEXT, "Goal");
    let conversationId = ctx.conversationId;
    if (!conversationId) {
      if (!ctx.ensureConversation) return reply("Start or open a chat before using /goal.", "Goal");
      conversationId = await ctx.ensureConversation(cmd.goalText.trim() || "Goal");
    }
    const sessionId = await sessionOf(deps, conversationId);
    await purge(deps, ctx, conversationId, sessionId);
    const goal = await store.set(sessionId, cmd.goalText);
    const marker = goalMarker(sessionId, goal);
    if (ctx.agentId) {
      await deps.transport.invoke("enqueue_bot_prompt", {
        botId: ctx.agentId,
        prompt: goal.goal,
        sender: ctx.sender ?? null,
        senderName: ctx.senderName ?? null,
        channelId: ctx.channelId ?? null,
        chatId: ctx.chatId ?? null,
        conversationId,
        metadata: marker,
      });
    } else {
      await queueChatGoalPrompt(deps, conversationId, goal.goal, marker);
    }
    return {
      content: `Goal set (${goal.maxTurns}-turn budget): ${goal.goal}\n${KEEP_WORKING}`,
      title: "Goal set",
      conversationId,
      localReply: { title: "Goal set", content: `${goal.goal}\n${goal.maxTurns}-turn budget. ${KEEP_WORKING}` },
    };
  }
  if (!ctx.conversationId)
    return reply(
      local && !ctx.agentId ? "Open a chat before using /goal." : "No active conversation is available for /goal yet.",
      "Goal",
    );
  const conversationId = ctx.conversationId;
  const sessionId = await sessionOf(deps, conversationId);
  const withConv = (r: CommandReply): CommandReply => ({ ...r, conversationId });
  switch (cmd.kind) {
    case "limit": {
      const { goal, pausedByBudget } = await store.limit(sessionId, cmd.maxTurns);
      if (!goal) return withConv(reply("No active goal.", "No active goal", local ? "Nothing to update." : undefined));
      if (goal.status !== "active") await purge(deps, ctx, conversationId, sessionId);
      const turns = `${goal.turnsUsed}/${goal.maxTurns} turns - ${goal.goal}`;
      return withConv(
        pausedByBudget
          ? reply(`Goal paused: ${turns}`, "Goal paused")
          : reply(`Goal limit updated: ${turns}`, "Goal limit updated"),
      );
    }
    case "pause": {
      const goal = await store.pause(sessionId);
      await purge(deps, ctx, conversationId, sessionId);
      if (!goal) return withConv(reply("No goal set.", "No active goal", local ? "Nothing to pause." : undefined));
      return withConv(reply(`Goal paused: ${goal.goal}`, "Goal paused"));
    }
    case "resume": {
      const goal = await store.resume(sessionId);
      if (!goal)
        return withConv(reply("No goal to resume.", "No active goal", local ? "Nothing to resume." : undefined));
      return withConv(reply(`Goal resumed: ${goal.goal}\nSend a prompt to continue the loop.`, "Goal resumed"));
    }
    case "clear": {
      const existed = await store.clear(sessionId);
      await purge(deps, ctx, conversationId, sessionId);
      if (!existed)
        return withConv(reply("No active goal.", "No active goal", local ? "Nothing to clear." : undefined));
      return withConv(reply("Goal cleared.", "Goal cleared"));
    }
  }
}
