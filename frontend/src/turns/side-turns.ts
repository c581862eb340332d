// Turns beside the conversation that store nothing: a side question answered from the context,
// and the context scout's read-only investigation before a send.
import { getConversation, listMessages, loadOrCreateSession } from "./conversation-db";
import type { TurnEvent } from "./events";
import { newId } from "./ids";
import type { PromptBudget } from "../context";
import { NO_PROMPT_SWITCHES } from "../prompt";
import type { ProviderConfig, ProviderMessage } from "../models";
import { runStepLoop } from "./step-loop";
import { loopPacing } from "./step-policy";
import { preflightPermission, type PreflightRunner } from "../scout";
import { assignedTaskModel, DEFAULT_SYSTEM_PROMPT, rowsToProviderMessages } from "./turn-context";
import type { SessionTurnDeps } from "./turn-types";

export const BTW_SECTION = [
  "## BTW Mode",
  "- This is a side question from the user.",
  "- Use the current conversation as background context only.",
  "- Answer briefly and directly.",
  "- Do not assume the main task has changed.",
  "- Do not mention tools, permissions, or internal runtime details.",
].join("\n");

// A side question answered from the conversation's context without tools; nothing is stored.
export async function runEphemeralSideReply(
  deps: SessionTurnDeps,
  input: {
    conversationId: string;
    question: string;
    providerConfig: ProviderConfig;
    model: string;
    signal?: AbortSignal;
    onEvent?: (e: TurnEvent) => void;
  },
): Promise<{ content: string; reasoning: string }> {
  const db = await deps.db();
  const conv = await getConversation(db, input.conversationId);
  let budget: PromptBudget | null = null;
  if (deps.resolveBudget) budget = await deps.resolveBudget(input.providerConfig, input.model).catch(() => null);
  const rows = await listMessages(db, input.conversationId);
  const context = deps.buildContext ? deps.buildContext(rows, budget) : rowsToProviderMessages(rows);
  let base = DEFAULT_SYSTEM_PROMPT;
  try {
    const sessionState = conv?.session_id ? (await loadOrCreateSession(db, conv, () => newId())).state : undefined;
    if (deps.buildSystemPrompt)
      base = deps.buildSystemPrompt({
        conversation: { id: input.conversationId, sideReply: true, sessionState: sessionState ?? null },
        workspace: { path: conv?.workspace_path ?? null, gitContext: null },
        offer: { toolNames: [], skills: [] },
        switches: NO_PROMPT_SWITCHES,
        knowledge: { activeKnowledgeSources: [], attachedMemoryPacks: [], workingBrief: null },
      });
  } catch {
    /* the short built-in prompt */
  }
  const systemPrompt = `${base}\n\n${BTW_SECTION}`;
  let messages: ProviderMessage[] = [...context, { role: "user", content: input.question }];
  if (budget && deps.fit)
    messages =
      deps.fit({ systemPrompt, messages, tools: [], budget, aggressive: false }) ??
      deps.fit({ systemPrompt, messages, tools: [], budget, aggressive: true }) ??
      messages;
  let content = "";
  let reasoning = "";
  let failure: string | null = null;
  await deps.createProvider(input.providerConfig).stream({
    model: input.model,
    systemPrompt,
    messages,
    tools: [],
    maxOutputTokens: budget?.reservedOutputTokens,
    contextWindowTokens: budget?.contextWindowTokens,
    signal: input.signal,
    onEvent: (e) => {
      if (e.type === "text_delta") {
        content += e.delta;
        input.onEvent?.({ type: "text_delta", delta: e.delta });
      } else if (e.type === "reasoning_delta") {
        reasoning += e.delta;
        input.onEvent?.({ type: "reasoning_delta", delta: e.delta });
      } else if (e.type === "error") failure = e.message;
    },
  });
  if (failure !== null) throw new Error(failure);
  return { content, reasoning };
}

// The context scout's read-only investigation: one step loop that may only search and read the
// workspace (every other tool is neither offered nor allowed), with the model assigned to the
// scout, else the chat's. Nothing is stored; the final text is the answer.
const SCOUT_TOOLS = ["glob", "grep", "read_file", "search_tools"];
export async function runContextScoutInvestigation(
  deps: SessionTurnDeps,
  input: {
    prompt: string;
    instructions: string[];
    providerConfig: ProviderConfig;
    model: string;
    workspacePath: string;
    conversationId?: string | null;
    signal?: AbortSignal;
    onActivity?: () => void;
  },
): Promise<{ content: string; reasoning: string; toolCalls: number }> {
  const db = await deps.db();
  const log = deps.log ?? (() => {});
  const chosen = await assignedTaskModel(
    db,
    "context_scout",
    { providerConfig: input.providerConfig, model: input.model },
    log,
  );
  const tools = deps.tools.subset((name) => SCOUT_TOOLS.includes(name));
  let content = "";
  let reasoning = "";
  let toolCalls = 0;
  await runStepLoop({
    messages: [{ role: "user", content: input.prompt }],
    model: {
      provider: deps.createProvider(chosen.providerConfig),
      providerConfig: chosen.providerConfig,
      model: chosen.model,
      systemPrompt: input.instructions.join("\n"),
    },
    target: {
      conversationId: input.conversationId ?? "",
      turnId: newId(),
      workspacePath: input.workspacePath,
      sessionId: null,
      sessionTasks: [],
      rules: [],
      prompt: "",
    },
    tools: {
      registry: tools,
      initialLoadedToolNames: SCOUT_TOOLS.filter((n) => n !== "search_tools"),
      knowledgeSources: [],
      turnAccess: {
        allowShellAccess: false,
        allowFileEdits: false,
        allowWebAccess: false,
        allowWebSearch: false,
        allowSubagents: false,
        allowComputerUse: false,
      },
    },
    hooks: {
      signal: input.signal ?? new AbortController().signal,
      ...loopPacing(deps),
      log: (event, message, context) => log("INFO", event, message, context),
      requestPermission: async (call) => {
        const r = preflightPermission(call, { workspacePath: input.workspacePath });
        return r.decision === "allow" ? "allow" : { decision: "deny", denyMessage: r.denyMessage };
      },
      onEvent: (e) => {
        input.onActivity?.();
        // The answer is the text after the last tool call.
        if (e.type === "text_delta") content += e.delta;
        else if (e.type === "text_retract") content = content.slice(0, Math.max(0, content.length - e.chars));
        else if (e.type === "reasoning_delta") reasoning += e.delta;
        else if (e.type === "tool_call_start") {
          toolCalls++;
          content = "";
        }
      },
    },
  });
  return { content, reasoning, toolCalls };
}

// The send pipeline's preflight for one chat: the investigation above on the chat's provider and model.
export function contextScoutPreflight(
  deps: SessionTurnDeps,
  chat: { providerConfig: ProviderConfig; model: string; workspacePath: string; conversationId?: string | null },
): PreflightRunner {
  return async (a) => {
    const r = await runContextScoutInvestigation(deps, {
      ...chat,
      prompt: a.prompt,
      instructions: a.instructions,
      signal: a.signal,
      onActivity: a.onActivity,
    });
    return { content: r.content, toolCalls: r.toolCalls };
  };
}
