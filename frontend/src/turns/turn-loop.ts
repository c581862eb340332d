// The third stage of a conversation turn: the step loop over the assembled context. A failure
// other than a stop keeps what was answered and says why it ended.
import { errorText } from "../platform";
import { estimatePromptTokens } from "../context";
import { trackModelRequest, type ProviderMessage } from "../models";
import { abortError, isAbort } from "./model-types";
import { runStepLoop } from "./step-loop";
import { loopPacing } from "./step-policy";
import { failUnfinished } from "./timeline";
import { callMcpTool, CHAT_TURN_TASK } from "./turn-context";
import type { AssembledContext } from "./turn-assemble";
import type { TurnAnswer } from "./turn-answer";
import type { PreparedTurn } from "./turn-prepare";
import type { TurnSetup } from "./turn-setup";

export interface LoopResult {
  // The loop's messages: the sent context, then what the turn added.
  readonly messages: ProviderMessage[];
  readonly usage: { inputTokens: number; outputTokens: number };
  readonly cancelled: boolean;
  // The estimate of the first request's prompt, for the session's calibration.
  readonly estimateBefore: number | null;
}

export async function runTurnLoop(
  setup: TurnSetup,
  turn: PreparedTurn,
  context: AssembledContext,
  answer: TurnAnswer,
): Promise<LoopResult> {
  const { deps, input, log } = setup;
  const { budget, session } = turn;
  const { systemPrompt, toolDefs } = context;
  let messages = context.messages;
  let usage = { inputTokens: 0, outputTokens: 0 };
  let cancelled = false;
  const factor = Number(session.state.calibrationFactor);
  const estimateBefore = estimatePromptTokens({
    systemPrompt,
    messages: context.messages,
    tools: toolDefs,
    calibrationFactor: factor > 0 ? factor : null,
  });
  try {
    const res = await runStepLoop({
      messages: context.messages,
      model: {
        provider: context.provider,
        providerConfig: input.target.providerConfig,
        model: input.target.model,
        systemPrompt,
        maxOutputTokens: budget?.reservedOutputTokens,
        contextWindowTokens: budget?.contextWindowTokens,
        // Each request's usage row (the context counter of a reopened chat reads the newest).
        trackRequest: deps.env
          ? (attempt) =>
              trackModelRequest(
                {
                  task: CHAT_TURN_TASK,
                  providerConfig: input.target.providerConfig,
                  model: input.target.model,
                  conversationId: turn.conv.id,
                  sessionId: session.id,
                  attempt,
                },
                { transport: deps.transport, env: deps.env!, db: turn.db },
              )
          : undefined,
      },
      target: {
        conversationId: turn.conv.id,
        turnId: turn.userMessageId,
        sessionId: session.id,
        sessionTasks: Array.isArray(session.state.tasks) ? (session.state.tasks as Array<{ status?: string }>) : [],
        workspacePath: turn.workspacePath,
        rules: turn.rules,
        prompt: turn.stored,
      },
      tools: {
        registry: deps.tools,
        callMcpTool: (ref, args) => callMcpTool(deps.transport, ref, args),
        protectToolOutput: context.protector,
        initialLoadedToolNames: context.loadedAtStart,
        knowledgeSources: input.inputs.activeKnowledgeSources,
        turnAccess: setup.access,
      },
      hooks: {
        signal: input.hooks.signal,
        drainSteering: input.hooks.drainSteering,
        onEvent: answer.collect,
        requestPermission: input.hooks.requestPermission,
        requestClarification: input.hooks.requestClarification,
        ...loopPacing(deps),
        fitMessages:
          budget && deps.fit
            ? (msgs: ProviderMessage[], pass: 1 | 2) =>
                deps.fit!({ systemPrompt, messages: msgs, tools: toolDefs, budget, aggressive: pass === 2 })
            : undefined,
        emergencyTrim:
          budget && deps.emergencyTrim
            ? (msgs: ProviderMessage[]) =>
                deps.emergencyTrim!({ systemPrompt, messages: msgs, tools: toolDefs, budget })
            : undefined,
        log: (event, message, ctx) => log("INFO", event, message, ctx),
      },
    });
    messages = res.messages;
    usage = res.usage;
  } catch (err) {
    if (isAbort(err) || input.hooks.signal.aborted) cancelled = true;
    else {
      const msg = errorText(err);
      failUnfinished(answer.calls, msg);
      answer.appendError(`The response stopped before finishing. ${msg}`);
      log("ERROR", "turn_loop_failed", "Assistant turn stopped before finishing", { error: msg });
    }
  }
  if (cancelled) {
    if (!answer.text && !answer.reasoning && answer.calls.length === 0) throw abortError();
    failUnfinished(answer.calls);
  }
  return { messages, usage, cancelled, estimateBefore };
}
