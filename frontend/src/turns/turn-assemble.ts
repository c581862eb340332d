// The second stage of a conversation turn: the context (image data only for a model that reads
// images), the tools the switches allow, skills, conversation memory, the workspace's git status
// and the system prompt, with older context compacted first at the threshold.
import { errorText } from "../platform";
import { getConversation, listMessages, loadOrCreateSession, type MessageRow } from "./conversation-db";
import { newId } from "./ids";
import { loadConversationMemoryContext, type MemoryDeps } from "../memory";
import { abortError, isAbort } from "./model-types";
import { type ModelProviderClient, type ProviderMessage, type ToolDefinition } from "../models";
import { toolOutputProtector } from "../data-protection";
import { type AttachmentContext, userContent } from "../context";
import { type SkillInfo } from "../prompt";
import { toolAllowedForTurn } from "../tool-core";
import { modelImageCapability } from "./image-capability";
import { conversationAttachmentContext, DEFAULT_SYSTEM_PROMPT, rowsToProviderMessages } from "./turn-context";
import { assignedModel, type TurnSetup } from "./turn-setup";
import type { PreparedTurn } from "./turn-prepare";
import { MEMORY_TITLES_SHOWN, type MemoryContextInfo } from "./turn-types";

export type TurnAttachments = Map<string, AttachmentContext> & { pdfTool?: boolean };

// Skills and conversation memory for the prompt.
export interface TurnKnowledge {
  readonly skills: SkillInfo[];
  readonly attachedMemoryPacks: string[];
  readonly workingBriefText: string | null;
  // The packs the prompt carried, for the answer's metadata.
  readonly memoryContext: MemoryContextInfo | undefined;
  readonly memory: MemoryDeps | null;
}

export interface AssembledContext extends TurnKnowledge {
  readonly attached: TurnAttachments;
  // Tools offered from the first request on besides the core set.
  readonly loadedAtStart: string[];
  readonly provider: ModelProviderClient;
  readonly toolDefs: ToolDefinition[];
  readonly gitContext: string | null;
  readonly protector: ReturnType<typeof toolOutputProtector> | undefined;
  readonly systemPrompt: string;
  // What the first request sends: the earlier context and the user message.
  readonly messages: ProviderMessage[];
  // Whether older context was compacted before the answer.
  readonly compacted: boolean;
}

type PromptParts = Pick<
  AssembledContext,
  "toolDefs" | "gitContext" | "skills" | "attachedMemoryPacks" | "workingBriefText" | "protector"
>;

// Earlier messages as the model sees them, each user message with its attachments.
export function contextOf(
  setup: TurnSetup,
  turn: Pick<PreparedTurn, "budget">,
  attached: TurnAttachments,
  rows: MessageRow[],
): ProviderMessage[] {
  const { deps } = setup;
  return deps.buildContext ? deps.buildContext(rows, turn.budget, attached) : rowsToProviderMessages(rows, attached);
}

function currentUser(turn: PreparedTurn, attached: TurnAttachments): ProviderMessage {
  return { role: "user", content: userContent(turn.modelInput, attached.get(turn.userMessageId)) };
}

export async function assembleContext(setup: TurnSetup, turn: PreparedTurn): Promise<AssembledContext> {
  const { deps, input } = setup;
  const { db, conv } = turn;
  const readsImages = modelImageCapability(input.target.model, input.target.providerConfig) !== "unsupported";
  const attached: TurnAttachments = await conversationAttachmentContext(
    deps.transport,
    db,
    conv.id,
    [
      ...turn.earlier,
      {
        id: turn.userMessageId,
        conversation_id: conv.id,
        role: "user",
        content: turn.stored,
        tool_calls: null,
        metadata: null,
        sequence: Number.MAX_SAFE_INTEGER,
        created_at: "",
      },
    ],
    readsImages,
    turn.parsedPdfTexts,
  );
  const context = contextOf(setup, turn, attached, turn.earlier);
  const loadedAtStart = [
    ...new Set([...input.inputs.initialLoadedToolNames, ...(attached.pdfTool ? ["pdf_parse"] : [])]),
  ];
  const knowledge = await loadSkillsAndMemory(setup, turn);
  const provider = deps.createProvider(input.target.providerConfig);
  const messages = [...context, currentUser(turn, attached)];
  // The connected MCP servers' tools are listed again for every turn.
  await deps.tools.refresh();
  const toolDefs = deps.tools.offered(deps.tools.core).filter((d) => toolAllowedForTurn(d.name, setup.access));
  // The workspace's git status for the prompt; nothing without a workspace or when it fails.
  let gitContext: string | null = null;
  if (turn.workspacePath && deps.buildSystemPrompt) {
    try {
      const got = await deps.transport.invoke("workspace_git_summary", { workspaceRoot: turn.workspacePath });
      gitContext = typeof got === "string" && got.trim() ? got : null;
    } catch {
      gitContext = null;
    }
  }
  const protector = setup.protectToolOutputs
    ? toolOutputProtector({ transport: deps.transport, db, env: deps.env })
    : undefined;
  const parts = { ...knowledge, attached, loadedAtStart, provider, toolDefs, gitContext, protector };
  const systemPrompt = promptFor(setup, turn, parts, await protectState(setup, protector, turn.session.state));
  return compactBeforeAnswer(setup, turn, { ...parts, systemPrompt, messages, compacted: false });
}

// Skills and conversation memory for the prompt; neither ever fails the turn.
async function loadSkillsAndMemory(setup: TurnSetup, turn: PreparedTurn): Promise<TurnKnowledge> {
  const { deps, input, log } = setup;
  let skills: SkillInfo[] = input.inputs.skills;
  if (deps.listSkills) {
    try {
      skills = await deps.listSkills(turn.workspacePath);
    } catch (err) {
      log("WARN", "skills_unavailable", "[assistant] the installed skills could not be listed", {
        error: errorText(err),
      });
    }
  }
  const knowledge: TurnKnowledge = {
    skills: skills.filter((sk) => !sk.disableModelInvocation),
    attachedMemoryPacks: [],
    workingBriefText: null,
    memoryContext: undefined,
    memory: null,
  };
  if (!deps.memory) return knowledge;
  let memory: MemoryDeps | null = null;
  try {
    memory = await deps.memory.deps();
    const mem = await loadConversationMemoryContext(memory, {
      conversationId: turn.conv.id,
      additionalOwners: input.inputs.memoryOwners,
    });
    return {
      ...knowledge,
      memory,
      attachedMemoryPacks: mem.attachedPacks.map((p) => p.text),
      workingBriefText: mem.workingBriefPrompt.trim() ? mem.workingBriefPrompt : null,
      // Recorded only when the packs went into a prompt (the short built-in prompt carries none).
      memoryContext:
        mem.attachedPacks.length && deps.buildSystemPrompt
          ? {
              packCount: mem.attachedPacks.length,
              packTitles: mem.attachedPacks.slice(0, MEMORY_TITLES_SHOWN).map((p) => p.pack.title),
            }
          : undefined,
    };
  } catch (err) {
    log("WARN", "memory_unavailable", "[assistant] conversation memory could not be loaded", {
      error: errorText(err),
    });
    return { ...knowledge, memory };
  }
}

function promptFor(
  setup: TurnSetup,
  turn: PreparedTurn,
  parts: PromptParts,
  sessionState: Record<string, unknown>,
): string {
  const { deps, input } = setup;
  if (!deps.buildSystemPrompt) return DEFAULT_SYSTEM_PROMPT;
  try {
    return deps.buildSystemPrompt({
      conversation: { id: turn.conv.id, sideReply: false, sessionState },
      workspace: { path: turn.workspacePath, gitContext: parts.gitContext },
      offer: { toolNames: parts.toolDefs.map((t) => t.name), skills: parts.skills },
      switches: setup.promptSwitches,
      knowledge: {
        activeKnowledgeSources: input.inputs.activeKnowledgeSources,
        attachedMemoryPacks: parts.attachedMemoryPacks,
        workingBrief: parts.workingBriefText,
      },
    });
  } catch (err) {
    setup.log(
      "WARN",
      "system_prompt_failed",
      "[assistant] the system prompt could not be built; the short built-in one is used",
      { error: errorText(err) },
    );
    return DEFAULT_SYSTEM_PROMPT;
  }
}

// With tool-output protection on, the tool results kept in the compacted session state are
// checked like any result before the prompt carries them; what cannot be checked is left out.
async function protectState(
  setup: TurnSetup,
  protector: AssembledContext["protector"],
  state: Record<string, unknown>,
): Promise<Record<string, unknown>> {
  const { input } = setup;
  const c = state.compactedContext as
    { toolActivity?: Array<{ lastResult?: unknown }>; recentActivity?: Array<{ detail?: unknown }> } | null | undefined;
  if (!protector || !c || typeof c !== "object") return state;
  const check = (t: unknown) =>
    typeof t === "string" && t.trim()
      ? protector(t, input.hooks.signal, { toolCallId: "compacted-session-state", live: false })
      : Promise.resolve(t);
  try {
    const toolActivity = await Promise.all(
      (c.toolActivity ?? []).map(async (a) => ({ ...a, lastResult: await check(a.lastResult) })),
    );
    const recentActivity = await Promise.all(
      (c.recentActivity ?? []).map(async (a) => ({ ...a, detail: await check(a.detail) })),
    );
    return { ...state, compactedContext: { ...c, toolActivity, recentActivity } };
  } catch (err) {
    if (isAbort(err) || input.hooks.signal.aborted) throw abortError();
    setup.log("WARN", "tool_output_protection_failed", "Tool output could not be checked", { error: errorText(err) });
    return { ...state, compactedContext: { ...c, toolActivity: [], recentActivity: [] } };
  }
}

// Older context summarised into the session; true when a summary was written.
export async function compactContext(
  setup: TurnSetup,
  turn: PreparedTurn,
  context: Pick<AssembledContext, "systemPrompt" | "toolDefs">,
  placement: "before_assistant" | "after_assistant",
): Promise<boolean> {
  const { deps } = setup;
  const { budget } = turn;
  if (!budget || !deps.compact) return false;
  const summary = await assignedModel(setup, turn.db, "context_summary");
  return deps.compact({
    conversationId: turn.conv.id,
    sessionId: turn.session.id,
    budget,
    systemPrompt: context.systemPrompt,
    tools: context.toolDefs,
    placement,
    providerConfig: summary.providerConfig,
    model: summary.model,
    signal: setup.input.hooks.signal,
  });
}

// At the compaction threshold older context is summarised first; the prompt and the context are
// then built again.
async function compactBeforeAnswer(
  setup: TurnSetup,
  turn: PreparedTurn,
  context: AssembledContext,
): Promise<AssembledContext> {
  const { db, conv } = turn;
  let { systemPrompt, messages } = context;
  let compacted = false;
  try {
    if (await compactContext(setup, turn, context, "before_assistant")) {
      compacted = true;
      const fresh = await getConversation(db, conv.id);
      if (fresh)
        systemPrompt = promptFor(
          setup,
          turn,
          context,
          await protectState(setup, context.protector, (await loadOrCreateSession(db, fresh, () => newId())).state),
        );
      const rows = (await listMessages(db, conv.id)).filter((r) => r.id !== turn.userMessageId);
      messages = [...contextOf(setup, turn, context.attached, rows), currentUser(turn, context.attached)];
    }
  } catch (err) {
    if (isAbort(err) || setup.input.hooks.signal.aborted) throw abortError();
    setup.log("WARN", "compaction_failed", "[assistant] context compaction before the answer failed", {
      error: errorText(err),
    });
  }
  return { ...context, systemPrompt, messages, compacted };
}
