// The goal's judge: after each turn it decides whether the reply meets the goal, and the
// evaluation updates the goal (done, paused by its budget, or a continuation prompt).
import { tryParseJson } from "../contract";
import { createModelProvider, type ProviderConfig, trackModelRequest } from "../models";
import { errorText } from "../platform";
import {
  budgetReason,
  continuationPrompt,
  GOAL_JUDGE_TASK,
  GoalStore,
  sameGoal,
  type Goal,
  type GoalDeps,
  type GoalEvaluation,
  type GoalJudgement,
} from "./goal-store";
import { isAbort } from "./model-types";
import { cutChars, firstChars } from "../text";

const NOT_FINISHED =
  /\b(?:incomplete|not\s+complete|not\s+completed|not\s+done|not\s+finished|not\s+satisfied|still\s+incomplete|still\s+not\s+done|still\s+unfinished|more\s+work\s+remains)\b/i;
const COMPLETED = /\b(?:(?:the|this)\s+)?goal\s+(?:is\s+)?(?:complete|completed|done|finished|achieved|satisfied)\b/i;

export function saysGoalComplete(response: string): boolean {
  return !NOT_FINISHED.test(response) && COMPLETED.test(response);
}

export const JUDGE_SYSTEM_PROMPT = [
  "You are judging whether an assistant has fully satisfied a user's standing goal.",
  "Use only the goal and the assistant's most recent response.",
  "",
  "Mark done only when the response explicitly confirms completion, clearly provides the final deliverable, or explains that the goal is blocked, impossible, or waiting on user input.",
  "Otherwise mark it not done.",
  "",
  'Reply with only one JSON object: {"done": true|false, "reason": "one short reason"}',
].join("\n");

const cut = (text: string, max: number) => cutChars(text, max, "... [truncated]");

export function judgeUserMessage(goalText: string, response: string): string {
  return [
    "Goal:",
    cut(goalText, 2000),
    "",
    "Assistant response:",
    cut(response, 4000),
    "",
    "Is the standing goal satisfied?",
  ].join("\n");
}

export function readJudgeReply(reply: string): GoalJudgement {
  let text = reply.trim();
  const fenced = /^```[a-zA-Z0-9_-]*\s*\n?([\s\S]*?)\n?```$/.exec(text);
  if (fenced) text = fenced[1].trim();
  if (!text) return { verdict: "continue", reason: "Judge returned an empty response." };
  const start = text.indexOf("{");
  const end = text.lastIndexOf("}");
  if (start < 0 || end < start)
    return { verdict: "continue", reason: `Judge reply was not JSON: ${firstChars(text, 160)}` };
  const parsed = tryParseJson(text.slice(start, end + 1));
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed))
    return { verdict: "continue", reason: `Judge reply was not valid JSON: ${firstChars(text, 160)}` };
  const obj = parsed as { done?: unknown; reason?: unknown };
  const done =
    obj.done === true ||
    (typeof obj.done === "string" && ["true", "yes", "1", "done"].includes(obj.done.trim().toLowerCase()));
  const reason = typeof obj.reason === "string" && obj.reason.trim() ? obj.reason.trim() : "No reason provided.";
  return { verdict: done ? "done" : "continue", reason };
}

export interface JudgeInput {
  goal: string;
  response: string;
  providerConfig: ProviderConfig;
  model: string;
  sessionId?: string | null;
  signal?: AbortSignal;
}

export async function judgeGoal(input: JudgeInput, deps: GoalDeps): Promise<GoalJudgement> {
  if (!input.goal.trim()) return { verdict: "skipped", reason: "Empty goal." };
  if (!input.response.trim()) return { verdict: "continue", reason: "The assistant response was empty." };
  if (saysGoalComplete(input.response))
    return { verdict: "done", reason: "Assistant explicitly stated that the goal is complete." };
  const db = await deps.db().catch(() => null);
  const tracker = trackModelRequest(
    {
      task: GOAL_JUDGE_TASK,
      providerConfig: input.providerConfig,
      model: input.model,
      sessionId: input.sessionId ?? null,
    },
    { transport: deps.transport, env: deps.env, db },
  );
  let text = "";
  let failure: string | null = null;
  try {
    const client = (
      deps.createProvider ?? ((c) => createModelProvider(c, { transport: deps.transport, env: deps.env }))
    )(input.providerConfig);
    await client.stream({
      model: input.model,
      systemPrompt: JUDGE_SYSTEM_PROMPT,
      messages: [{ role: "user", content: judgeUserMessage(input.goal, input.response) }],
      tools: [],
      signal: input.signal,
      onEvent: (e) => {
        if (e.type === "text_delta") text += e.delta;
        else if (e.type === "error") {
          failure ??= e.message;
          tracker.finish({ outcome: "failed", errorMessage: failure });
        } else if (e.type === "message_complete") void tracker.recordUsage(e.usage);
      },
    });
  } catch (err) {
    // A stop by the user is not a verdict: it ends the evaluation without counting a turn.
    if (isAbort(err)) {
      tracker.finish({ outcome: "aborted" });
      throw err;
    }
    failure = errorText(err);
  }
  if (failure !== null) {
    tracker.finish({ outcome: "failed", errorMessage: failure });
    return { verdict: "continue", reason: `Judge error: ${failure}` };
  }
  tracker.finish();
  return readJudgeReply(text);
}

// The goal after one judged turn, and what the loop does next.
export function applyJudgement(
  goal: Goal,
  judgement: GoalJudgement,
  now: string,
): { next: Goal; evaluation: GoalEvaluation } {
  const used = goal.turnsUsed + 1;
  const next: Goal = {
    ...goal,
    turnsUsed: used,
    lastTurnAt: now,
    updatedAt: now,
    lastVerdict: judgement.verdict,
    lastReason: judgement.reason,
  };
  const base = { verdict: judgement.verdict, reason: judgement.reason };
  if (judgement.verdict === "done") {
    next.status = "done";
    return {
      next,
      evaluation: {
        ...base,
        status: "done",
        goal: next,
        shouldContinue: false,
        continuationPrompt: null,
        message: `Goal achieved: ${judgement.reason}`,
      },
    };
  }
  if (used >= goal.maxTurns) {
    next.status = "paused";
    next.pausedReason = budgetReason(used, goal.maxTurns);
    return {
      next,
      evaluation: {
        ...base,
        status: "paused",
        goal: next,
        shouldContinue: false,
        continuationPrompt: null,
        message: `Goal paused after ${used}/${goal.maxTurns} turns. Use /goal resume to keep going, or /goal clear to stop.`,
      },
    };
  }
  next.status = "active";
  return {
    next,
    evaluation: {
      ...base,
      status: "active",
      goal: next,
      shouldContinue: true,
      continuationPrompt: continuationPrompt(goal.goal),
      message: `Continuing toward goal (${used}/${goal.maxTurns}): ${judgement.reason}`,
    },
  };
}

const inactive = (message: string, extra: Partial<GoalEvaluation> = {}): GoalEvaluation => ({
  status: "inactive",
  goal: null,
  shouldContinue: false,
  continuationPrompt: null,
  verdict: null,
  reason: null,
  message,
  ...extra,
});

export interface EvaluateInput {
  sessionId: string;
  lastResponse: string;
  providerConfig: ProviderConfig;
  model: string;
  signal?: AbortSignal;
}

export async function evaluateGoalAfterTurn(input: EvaluateInput, deps: GoalDeps): Promise<GoalEvaluation> {
  const store = new GoalStore(deps.db, deps.env);
  const before = await store.read(input.sessionId);
  if (!before || before.status !== "active") return inactive("No active goal.");
  const judgement = await judgeGoal(
    {
      goal: before.goal,
      response: input.lastResponse,
      providerConfig: input.providerConfig,
      model: input.model,
      sessionId: input.sessionId,
      signal: input.signal,
    },
    deps,
  );
  const now = new Date(deps.env.now()).toISOString();
  return store.update(input.sessionId, (current) => {
    if (!current || current.status !== "active" || !sameGoal(current, before))
      return {
        result: inactive("Goal changed before the judge finished.", {
          verdict: judgement.verdict,
          reason: judgement.reason,
        }),
      };
    const { next, evaluation } = applyJudgement(current, judgement, now);
    return { next: next.status === "done" ? null : next, result: evaluation };
  });
}
