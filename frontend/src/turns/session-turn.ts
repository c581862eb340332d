// One conversation turn from the stored user message to the stored answer: workspace, session,
// context, the step loop, the saved reply, session bookkeeping and the title of a new chat.
//
// A turn's inputs beyond the text (`turns/session-turn.ts`): attachments (`turns/attachments.ts`:
// prepared records checked before anything is stored, written with the user message in one
// transaction into `message_attachments`, shown on the message and after a reload, read back
// through the back-end into the attachment context of `context/attachments.ts` — image data only
// for a model that reads images; PDFs that need OCR parsed through `pdf_parse` before the first
// request), the skills list (`deps.listSkills`, falling back to the given skills; Mission Control
// child turns get the chat's), the conversation memory (`loadConversationMemoryContext`: attached
// packs and the working brief in the prompt, `memoryContext` {packCount, packTitles ≤ 6} in the
// answer's metadata), `initialLoadedToolNames` and `routedBy` (shown on the answer, stored in its
// metadata and draft). `prompt/chat-turn.ts` turns these facts into the chat's system prompt.
import { getSetting, type SqlRunner } from "../db";
import { type Env, errorText, type Transport } from "../platform";
import {
  getConversation,
  insertMessage,
  listMessages,
  loadOrCreateSession,
  messageCount,
  parseJson,
  saveSessionState,
  renameConversationFrom,
  setConversationFields,
  touchConversation,
  type ConversationRow,
  type MessageRow,
} from "./conversation-db";
import type { DrainSteering, RequestClarification, RequestPermission, TurnEvent } from "./events";
import { newId } from "./ids";
import {
  type PromptBudget,
  estimatePromptTokens,
  updateCalibrationFactor,
  buildPromptUsageRecord,
  estimateConversationPrompt,
  type SkillInfo,
  buildAttachmentContext,
  type AttachmentContext,
  userContent,
} from "../context";
import {
  maybeCreateOrUpdateWorkingBriefForTurn,
  readModelAssignment,
  reconcileWorkingBriefNow,
  type MemoryDeps,
  type WorkingBrief,
  loadConversationMemoryContext,
  type OwnerType,
} from "../memory";
import { loadProviderConfigs } from "./providers";
import { trackModelRequest } from "../models";
import {
  abortError,
  isAbort,
  type ModelProviderClient,
  type ProviderConfig,
  type ProviderMessage,
  type ToolDefinition,
} from "./model-types";
import { parseRules, ruleGuidance, RULES_SETTING, type WorkspaceRule } from "./rules";
import { enrichSearchLensSources } from "./search-lens";
import { runStepLoop, type StepLoopInput } from "./step-loop";
import { failUnfinished, joinStepText, type ToolCallRecord } from "./timeline";
import { resultText, type ToolRegistry, type ToolResult } from "./tools";
import { mcpContentText } from "../tools";
import { toolOutputProtector } from "../data-protection";
import { type McpToolRef, toolAllowedForTurn, type TurnAccess } from "../tool-core";
import type { TurnPromptFacts, KnowledgeSource } from "../prompt";
import { modelImageCapability } from "./image-capability";
import { preflightPermission, type PreflightRunner } from "../scout";
import {
  attachmentInfo,
  insertUserMessageWithAttachments,
  listConversationAttachments,
  normalizeTurnAttachments,
  storedAttachmentReader,
  wantsPdfTool,
  type TurnAttachment,
} from "./attachments";

export interface SessionTurnDeps {
  transport: Transport;
  // Settings written by the turn (protection statistics) announce themselves through it.
  env?: Env;
  db: () => Promise<SqlRunner>;
  tools: ToolRegistry;
  createProvider: (config: ProviderConfig) => ModelProviderClient;
  // The context of the turn (earlier messages as the model sees them, each user message with its
  // attachments); default: every stored message.
  buildContext?: (
    rows: MessageRow[],
    budget: PromptBudget | null,
    attachments?: Map<string, AttachmentContext>,
  ) => ProviderMessage[];
  // The installed skills the prompt lists; without it (or when it fails) the turn's given skills.
  listSkills?: (workspacePath: string | null) => Promise<SkillInfo[]>;
  // `sideReply`: the prompt of a side question, without tools, shell or web.
  // `sessionState` carries the compaction summary of older context.
  buildSystemPrompt?: (input: TurnPromptFacts) => string;
  // The prompt budget of the model; without it the context is sent unfitted.
  resolveBudget?: (provider: ProviderConfig, model: string) => Promise<PromptBudget>;
  // Fits the messages to the budget (pass 2 aggressive); null when they cannot fit.
  fit?: (input: {
    systemPrompt: string;
    messages: ProviderMessage[];
    tools: ToolDefinition[];
    budget: PromptBudget;
    aggressive: boolean;
  }) => ProviderMessage[] | null;
  emergencyTrim?: (input: {
    systemPrompt: string;
    messages: ProviderMessage[];
    tools: ToolDefinition[];
    budget: PromptBudget;
  }) => ProviderMessage[] | null;
  // Compacts older context once the estimate reaches the budget's threshold; true when a summary
  // was written.
  compact?: (input: {
    conversationId: string;
    sessionId: string;
    budget: PromptBudget;
    systemPrompt: string;
    tools: ToolDefinition[];
    placement: "before_assistant" | "after_assistant";
    providerConfig: ProviderConfig;
    model: string;
    signal: AbortSignal;
  }) => Promise<boolean>;
  sleep?: StepLoopInput["sleep"];
  limits?: StepLoopInput["limits"];
  log?: (level: "INFO" | "WARN" | "ERROR", event: string, message: string, context?: unknown) => void;
  // Conversation memory: the working brief is brought up to date after every stored answer and
  // reconciled at once when it is dirty and the context is full. Without it no brief is kept.
  memory?: {
    deps: () => Promise<MemoryDeps>;
    // The configured providers the reconciler may choose from.
    providers: () => ProviderConfig[] | Promise<ProviderConfig[]>;
  };
  // Background work (the title); tests await it.
  background?: (work: Promise<unknown>) => void;
}

export interface SessionTurnInput {
  content: string;
  conversationId: string;
  model: string;
  providerConfig: ProviderConfig;
  workspacePath?: string | null;
  persistedUserContent?: string;
  modelInputContent?: string;
  userMetadata?: Record<string, unknown> | null;
  userMessageId?: string;
  assistantMessageId?: string;
  signal: AbortSignal;
  drainSteering?: DrainSteering;
  onEvent?: (event: TurnEvent) => void;
  requestPermission?: RequestPermission;
  requestClarification?: RequestClarification;
  onTitle?: (title: string) => void;
  // False keeps the title a new conversation was created with (default: a new chat is named).
  nameConversation?: boolean;
  searchLensEnabled?: boolean;
  // Web access and search for the system prompt (search defaults to the web-access flag, else on).
  allowWebAccess?: boolean;
  allowWebSearch?: boolean;
  // Tool results pass the personal-data redaction before the model sees them.
  dataProtectionToolOutputsEnabled?: boolean;
  onBudget?: (budget: PromptBudget) => void;
  onDeferredToolMetadata?: (u: {
    conversationId: string;
    assistantMessageId: string;
    toolCallId: string;
    metadata: Record<string, unknown>;
  }) => void;
  activeKnowledgeSources?: KnowledgeSource[];
  // Skills for the prompt when the installed ones cannot be listed.
  skills?: SkillInfo[];
  // Files sent with the message (prepared records); stored with it and shown to the model.
  attachments?: TurnAttachment[];
  // Tools offered from the first model request on (the skill file tools after a skill invocation).
  initialLoadedToolNames?: string[];
  // The model router's choice behind this turn's model.
  routedBy?: RoutedBy | null;
  // Further owners whose mounted memory packs the turn sees (agent, scheduled job, playbook).
  memoryOwners?: Array<{ ownerType: OwnerType; ownerId: string }>;
  // Access switches: shell, file edits, subagents on unless off; computer use off unless on.
  allowShellAccess?: boolean;
  allowFileEdits?: boolean;
  allowSubagents?: boolean;
  allowComputerUse?: boolean;
}

export interface RoutedBy {
  entryId: string;
  entryLabel: string;
  reason: string;
  usedFallback: boolean;
}
export interface MemoryContextInfo {
  packCount: number;
  packTitles: string[];
}

export interface SessionTurnResult {
  sessionId: string;
  userMessageId: string;
  assistantMessageId: string;
  assistantContent: string;
  assistantReasoning: string;
  toolCalls: ToolCallRecord[];
  warnings: string[];
  // Whether a compaction summary was added to the conversation during the turn.
  compacted: boolean;
  durationMs: number;
  usage: { inputTokens: number; outputTokens: number };
  // The memory packs the turn's prompt carried (none when no pack is mounted).
  memoryContext?: MemoryContextInfo;
}

export const MEMORY_TITLES_SHOWN = 6;

// One call of a connected MCP server's tool; its content is both what the model sees (with any
// images) and, flattened, what the chat shows.
export async function callMcpTool(
  transport: Transport,
  ref: McpToolRef,
  args: Record<string, unknown>,
): Promise<ToolResult> {
  const raw = await transport.invoke("mcp_call_tool", {
    serverId: ref.serverId,
    toolName: ref.toolName,
    arguments: args ?? {},
  });
  const parts = raw.content;
  const text = mcpContentText(
    parts.filter((p) => p.type !== "image"),
    raw.structured_content,
  );
  const images = parts.filter((p) => p?.type === "image" && p.data && p.mimeType);
  return {
    content: images.length
      ? [
          { type: "text", text },
          ...images.map((p) => ({
            type: "image" as const,
            source: { type: "base64" as const, media_type: String(p.mimeType), data: String(p.data) },
          })),
        ]
      : text,
    text,
    isError: raw.is_error,
  };
}

export const DEFAULT_SYSTEM_PROMPT =
  "You are Veldra Fenn, a helpful assistant working with the user in a desktop application. Answer clearly and use the tools you are given when they help.";

// Stored rows as the model sees them: user texts, and each answer as the provider messages its
// turn added (its saved transcript), or its text. Rows marked excludeFromContext are left out.
export function rowsToProviderMessages(
  rows: MessageRow[],
  attachments?: Map<string, AttachmentContext>,
): ProviderMessage[] {
  const out: ProviderMessage[] = [];
  for (const r of rows) {
    const meta = parseJson<Record<string, unknown>>(r.metadata, {});
    if (meta.excludeFromContext === true) continue;
    if (r.role === "user") out.push({ role: "user", content: userContent(r.content, attachments?.get(r.id)) });
    else if (r.role === "assistant") {
      const t = meta.providerTranscript;
      if (Array.isArray(t) && t.length) out.push(...(t as ProviderMessage[]));
      else if (r.content) out.push({ role: "assistant", content: r.content });
    }
  }
  return out;
}

// The request accounting task of a chat's turns.
export const CHAT_TURN_TASK = "chat_turn";

// The input tokens of the newest request of a conversation's turns, or null when none was counted.
export async function lastRequestUsage(
  db: SqlRunner,
  conversationId: string,
): Promise<{ inputTokens: number; outputTokens: number } | null> {
  const rows = await db.select<{ input_tokens: number; output_tokens: number }>(
    "SELECT input_tokens, output_tokens FROM model_usage_events WHERE conversation_id = $1 AND task = $2 AND input_tokens > 0 ORDER BY created_at DESC, rowid DESC LIMIT 1",
    [conversationId, CHAT_TURN_TASK],
  );
  return rows[0] ? { inputTokens: Number(rows[0].input_tokens), outputTokens: Number(rows[0].output_tokens) } : null;
}

export const TITLE_SYSTEM =
  "You generate very short conversation titles. Respond with ONLY the title, nothing else. 3-5 words max.";

export function fallbackTitle(userText: string): string {
  const t = userText.trim();
  return t.length <= 40 ? t : `${t.slice(0, 40)}…`;
}

export function cleanTitle(answer: string, userText: string): string {
  let t = answer.trim();
  if (t.startsWith('"') || t.startsWith("'")) t = t.slice(1);
  if (t.endsWith('"') || t.endsWith("'")) t = t.slice(0, -1);
  t = t.trim();
  return !t || t.length > 60 ? fallbackTitle(userText) : t;
}

export async function generateTitle(
  provider: ModelProviderClient,
  model: string,
  userText: string,
  reply: string,
  signal?: AbortSignal,
): Promise<string> {
  let text = "";
  let failed = false;
  try {
    await provider.stream({
      model,
      systemPrompt: TITLE_SYSTEM,
      tools: [],
      signal,
      messages: [
        {
          role: "user",
          content: `Generate a very short title (3-5 words, no quotes, no punctuation at the end) for this conversation:\n\nUser: ${userText.slice(0, 200)}\nAssistant: ${reply.slice(0, 200)}`,
        },
      ],
      onEvent: (e) => {
        if (e.type === "text_delta") text += e.delta;
        else if (e.type === "error") failed = true;
      },
    });
  } catch {
    failed = true;
  }
  return failed ? fallbackTitle(userText) : cleanTitle(text, userText);
}

// The workspace of a conversation's turns: its stored path wins, then the given one, else a managed
// workspace the back-end creates; the chosen path is stored on the conversation. Null when there is
// none (no back-end workspace could be made).
export async function ensureConversationWorkspacePath(
  deps: Pick<SessionTurnDeps, "transport" | "db">,
  conversationId: string,
  workspacePath: string | null,
): Promise<string | null> {
  const db = await deps.db();
  const conv = await getConversation(db, conversationId);
  if (conv?.workspace_path) return conv.workspace_path;
  let path = workspacePath?.trim() ? workspacePath : null;
  if (!path) {
    try {
      path = await deps.transport.invoke("ensure_managed_chat_workspace", { conversationId });
    } catch {
      return null;
    }
  }
  if (path && conv) await setConversationFields(db, conversationId, { workspacePath: path });
  return path || null;
}

// The provider messages of a conversation's current context (excluded rows left out), as the next
// turn would send them before its own prompt.
export async function listConversationContextMessages(
  deps: Pick<SessionTurnDeps, "db" | "buildContext" | "resolveBudget"> & { transport?: Pick<Transport, "invoke"> },
  input: { conversationId: string; providerConfig?: ProviderConfig; model?: string },
): Promise<ProviderMessage[]> {
  const db = await deps.db();
  const rows = await listMessages(db, input.conversationId);
  let budget: PromptBudget | null = null;
  if (deps.resolveBudget && input.providerConfig && input.model)
    budget = await deps.resolveBudget(input.providerConfig, input.model).catch(() => null);
  const images =
    input.providerConfig && input.model
      ? modelImageCapability(input.model, input.providerConfig) !== "unsupported"
      : true;
  const attachments = deps.transport
    ? await conversationAttachmentContext(deps.transport, db, input.conversationId, rows, images)
    : undefined;
  return deps.buildContext ? deps.buildContext(rows, budget, attachments) : rowsToProviderMessages(rows, attachments);
}

// The attachments of a conversation's user messages as model context (text files within their
// budget, images as image blocks for the newest messages, or described only for a model that
// cannot read images). Also says whether a PDF waits for the pdf_parse tool.
export async function conversationAttachmentContext(
  transport: Pick<Transport, "invoke">,
  db: SqlRunner,
  conversationId: string,
  rows: MessageRow[],
  includeImageData: boolean,
  parsedPdfTexts?: Map<string, string>,
): Promise<Map<string, AttachmentContext> & { pdfTool?: boolean }> {
  const stored = await listConversationAttachments(db, conversationId);
  const live = new Set(
    rows
      .filter(
        (r) => r.role === "user" && parseJson<Record<string, unknown>>(r.metadata, {}).excludeFromContext !== true,
      )
      .map((r) => r.id),
  );
  const infos = stored.filter((a) => live.has(a.message_id)).map(attachmentInfo);
  const out: Map<string, AttachmentContext> & { pdfTool?: boolean } = infos.length
    ? await buildAttachmentContext({
        messageOrder: rows.filter((r) => live.has(r.id)).map((r) => r.id),
        attachments: infos,
        reader: storedAttachmentReader(transport),
        includeImageData,
        parsedPdfTexts,
      })
    : new Map();
  out.pdfTool = infos.some((a) => a.kind === "pdf");
  return out;
}

// The chat window's turn: a conversation turn with web access on.
export function runChatSessionTurn(deps: SessionTurnDeps, input: SessionTurnInput): Promise<SessionTurnResult> {
  return runConversationSessionTurn(deps, { ...input, allowWebAccess: true });
}

// The model assigned to a task (titles, context summaries, the context scout); `own` when none is
// assigned or its provider is gone.
async function assignedTaskModel(
  db: SqlRunner,
  id: string,
  own: { providerConfig: ProviderConfig; model: string },
  log: NonNullable<SessionTurnDeps["log"]>,
): Promise<{ providerConfig: ProviderConfig; model: string }> {
  const a = await readModelAssignment(db, id).catch(() => null);
  if (!a) return own;
  const known = await loadProviderConfigs(db).catch(() => []);
  const found = a.providerId === own.providerConfig.id ? own.providerConfig : known.find((p) => p.id === a.providerId);
  if (!found) {
    log("WARN", "model_assignment_fallback", "Assigned provider is unavailable", {
      assignment: id,
      providerId: a.providerId,
    });
    return own;
  }
  return { providerConfig: found, model: a.model };
}

export function runConversationSessionTurn(deps: SessionTurnDeps, input: SessionTurnInput): Promise<SessionTurnResult> {
  return new ConversationTurn(deps, input).run();
}

// One conversation turn, stage by stage: workspace, session, the stored user message, attached
// PDFs, context and prompt, compaction before the answer, the step loop, the saved answer, search
// lens previews, memory and compaction after the answer, session bookkeeping, the title.
class ConversationTurn {
  private readonly started = Date.now();
  private readonly log: NonNullable<SessionTurnDeps["log"]>;
  private readonly emit: (event: TurnEvent) => void;
  // The turn's switches, read once from the input: what the step loop and the dispatcher offer and
  // run, and what the system prompt may promise.
  private readonly access: TurnAccess;
  private readonly promptSwitches: Pick<
    TurnPromptFacts,
    | "allowWebAccess"
    | "allowWebSearch"
    | "allowShellAccess"
    | "allowFileEdits"
    | "allowSubagents"
    | "allowComputerUse"
    | "computerUseImages"
  >;
  private readonly searchLens: boolean;
  private readonly protectToolOutputs: boolean;

  private db!: SqlRunner;
  private conv!: ConversationRow;
  private workspacePath: string | null = null;
  private session!: Awaited<ReturnType<typeof loadOrCreateSession>>;
  private earlier: MessageRow[] = [];
  private firstTurn = false;
  private budget: PromptBudget | null = null;
  private attachments: TurnAttachment[] = [];
  private userMessageId = "";
  private assistantMessageId = "";
  private stored = "";
  private rules: WorkspaceRule[] = [];
  private modelInput = "";
  // The answer as the events of the turn build it.
  private text = "";
  private reasoning = "";
  private afterTools = false;
  private readonly calls: ToolCallRecord[] = [];
  private readonly parsedPdfTexts = new Map<string, string>();
  private attached: Map<string, AttachmentContext> & { pdfTool?: boolean } = new Map();
  private loadedAtStart: string[] = [];
  private skills: SkillInfo[] = [];
  private attachedMemoryPacks: string[] = [];
  private workingBriefText: string | null = null;
  private memoryContext: MemoryContextInfo | undefined;
  private memory: MemoryDeps | null = null;
  private provider!: ModelProviderClient;
  private toolDefs: ToolDefinition[] = [];
  private gitContext: string | null = null;
  private protector: ReturnType<typeof toolOutputProtector> | undefined;
  private systemPrompt = "";
  private compacted = false;
  private messages: ProviderMessage[] = [];
  private cancelled = false;
  private loopMessages: ProviderMessage[] = [];
  private usage = { inputTokens: 0, outputTokens: 0 };
  // The estimate of the first request's prompt, its first real input count, and the last request's
  // counts: the prompt-usage record and the calibration of the session.
  private estimateBefore: number | null = null;
  private firstInputTokens: number | null = null;
  private lastRequest: { input_tokens: number; output_tokens: number } | null = null;
  private durationMs = 0;
  private readonly warnings: string[] = [];

  constructor(
    private readonly deps: SessionTurnDeps,
    private readonly input: SessionTurnInput,
  ) {
    this.log = deps.log ?? (() => {});
    this.emit = input.onEvent ?? (() => {});
    this.access = {
      allowShellAccess: input.allowShellAccess,
      allowFileEdits: input.allowFileEdits,
      allowWebAccess: input.allowWebAccess,
      allowWebSearch: input.allowWebSearch,
      allowSubagents: input.allowSubagents,
      allowComputerUse: input.allowComputerUse === true,
      ...(input.searchLensEnabled !== undefined ? { searchLensEnabled: input.searchLensEnabled } : {}),
    };
    this.promptSwitches = {
      allowWebAccess: input.allowWebAccess ?? false,
      allowWebSearch: input.allowWebSearch ?? input.allowWebAccess ?? true,
      allowShellAccess: input.allowShellAccess !== false,
      allowFileEdits: input.allowFileEdits !== false,
      allowSubagents: input.allowSubagents !== false,
      allowComputerUse: input.allowComputerUse === true,
      computerUseImages:
        input.allowComputerUse === true && modelImageCapability(input.model, input.providerConfig) === "supported",
    };
    this.searchLens = input.searchLensEnabled !== false;
    this.protectToolOutputs = input.dataProtectionToolOutputsEnabled === true;
  }

  async run(): Promise<SessionTurnResult> {
    await this.resolveWorkspace();
    await this.openSession();
    await this.storeUserMessage();
    await this.parseAttachedPdfs();
    await this.assembleContext();
    await this.compactBeforeAnswer();
    await this.runLoop();
    await this.saveAnswer();
    this.enrichSearchLens();
    await this.updateMemoryAndCompact();
    await this.updateSession();
    await this.nameConversation();
    return this.result();
  }

  // The model assigned to a task of the turn (titles, context summaries); the turn's own model when
  // none is assigned or its provider is gone.
  private assignedModel(id: string) {
    return assignedTaskModel(
      this.db,
      id,
      { providerConfig: this.input.providerConfig, model: this.input.model },
      this.log,
    );
  }

  // The workspace: the conversation's own, the given one, else a managed one.
  private async resolveWorkspace(): Promise<void> {
    this.db = await this.deps.db();
    const conv = await getConversation(this.db, this.input.conversationId);
    if (!conv) throw new Error("This conversation no longer exists.");
    this.conv = conv;
    this.workspacePath = await ensureConversationWorkspacePath(this.deps, conv.id, this.input.workspacePath ?? null);
  }

  // The session, the context before this turn and the prompt budget.
  private async openSession(): Promise<void> {
    const { db, conv, deps, input } = this;
    this.session = await loadOrCreateSession(db, conv, () => newId());
    this.earlier = await listMessages(db, conv.id);
    this.firstTurn = !this.earlier.some((m) => m.role === "user");
    if (deps.resolveBudget) {
      try {
        this.budget = await deps.resolveBudget(input.providerConfig, input.model);
      } catch (err) {
        this.log("WARN", "budget_failed", "[assistant] the prompt budget could not be resolved", {
          error: errorText(err),
        });
      }
    }
    if (this.budget) input.onBudget?.(this.budget);
    // Bad attachment records fail the turn before anything is stored.
    this.attachments = normalizeTurnAttachments(input.attachments);
  }

  // The user message, with the workspace rules' guidance added to what the model reads.
  private async storeUserMessage(): Promise<void> {
    const { db, conv, input } = this;
    if (input.signal.aborted) throw abortError();
    this.userMessageId = input.userMessageId ?? newId();
    this.assistantMessageId = input.assistantMessageId ?? newId();
    const stored = (this.stored = input.persistedUserContent ?? input.content);
    try {
      this.rules = parseRules(await getSetting(db, RULES_SETTING));
    } catch (err) {
      this.log("WARN", "rules_unreadable", "[assistant] workspace rules could not be read", { error: errorText(err) });
    }
    this.modelInput =
      (input.modelInputContent ?? stored) +
      ruleGuidance(this.rules, { workspacePath: this.workspacePath, prompt: stored }, this.earlier.length === 0);
    if (this.attachments.length)
      await insertUserMessageWithAttachments(
        db,
        { id: this.userMessageId, conversationId: conv.id, content: stored, metadata: input.userMetadata ?? null },
        this.attachments,
      );
    else
      await insertMessage(db, {
        id: this.userMessageId,
        conversationId: conv.id,
        role: "user",
        content: stored,
        metadata: input.userMetadata ?? null,
      });
    await touchConversation(db, conv.id);
  }

  // The answer, collected from the events of the turn; every event goes on to the caller.
  private readonly collect = (e: TurnEvent): void => {
    const calls = this.calls;
    if (e.type === "tool_call_start") this.afterTools = true;
    switch (e.type) {
      case "text_delta":
        this.text = joinStepText(this.text, e.delta, this.afterTools);
        if (e.delta) this.afterTools = false;
        break;
      case "reasoning_delta":
        this.reasoning += e.delta;
        break;
      case "text_retract":
        this.text = this.text.slice(0, Math.max(0, this.text.length - e.chars));
        break;
      case "tool_call_start":
        if (!calls.some((c) => c.id === e.toolCall.id)) calls.push({ ...e.toolCall });
        break;
      case "tool_call_input": {
        const c = calls.find((x) => x.id === e.toolCallId);
        if (c) c.input = e.input;
        break;
      }
      case "tool_executing": {
        const c = calls.find((x) => x.id === e.toolCallId);
        if (c) c.status = "executing";
        break;
      }
      case "tool_result": {
        const c = calls.find((x) => x.id === e.toolCallId);
        if (c)
          Object.assign(c, {
            status: e.isError ? "failed" : "completed",
            result: e.result,
            isError: e.isError,
            metadata: e.metadata ?? c.metadata,
          });
        break;
      }
      case "error":
        this.text += `${this.text ? "\n\n" : ""}**Error:** ${e.message}`;
        break;
      case "usage":
        if (this.firstInputTokens === null && e.inputTokens > 0) this.firstInputTokens = e.inputTokens;
        this.lastRequest = { input_tokens: e.inputTokens, output_tokens: e.outputTokens };
        break;
    }
    this.emit(e);
  };

  // PDFs of this message that need OCR are parsed before the model is asked; their text joins the
  // attachment context and the calls open the turn's tool-call list.
  private async parseAttachedPdfs(): Promise<void> {
    const { deps, input, collect: onEvent } = this;
    for (const a of this.attachments.filter((x) => wantsPdfTool(x.metadata))) {
      if (input.signal.aborted) throw abortError();
      const call: ToolCallRecord = {
        id: `pdf-parse-attachment-${a.id}`,
        name: "pdf_parse",
        status: "pending",
        input: {
          attachment_id: a.id,
          action: "parse",
          output_format: "text",
          ocr_enabled: true,
          max_inline_chars: 40_000,
        },
      };
      onEvent({ type: "tool_call_start", toolCall: { ...call } });
      onEvent({ type: "tool_executing", toolCallId: call.id });
      let result: ToolResult;
      const tool = deps.tools.get("pdf_parse");
      try {
        if (!tool) throw new Error("The tool pdf_parse is not available.");
        result = await tool.run(call.input, {
          toolCallId: call.id,
          conversationId: this.conv.id,
          turnId: this.userMessageId,
          workspacePath: this.workspacePath,
          signal: input.signal,
          onOutput: () => {},
        });
      } catch (err) {
        if (isAbort(err) || input.signal.aborted) throw abortError();
        result = { content: errorText(err), isError: true };
      }
      const shown = result.text ?? resultText(result.content);
      onEvent({
        type: "tool_result",
        toolCallId: call.id,
        result: shown,
        isError: result.isError === true,
        metadata: result.metadata,
      });
      if (!result.isError && shown.trim()) this.parsedPdfTexts.set(a.id, shown);
    }
  }

  // Earlier messages as the model sees them, each user message with its attachments.
  private contextOf(rows: MessageRow[]): ProviderMessage[] {
    return this.deps.buildContext
      ? this.deps.buildContext(rows, this.budget, this.attached)
      : rowsToProviderMessages(rows, this.attached);
  }

  private currentUser(): ProviderMessage {
    return { role: "user", content: userContent(this.modelInput, this.attached.get(this.userMessageId)) };
  }

  // The context (image data only for a model that reads images), the tools the switches allow,
  // skills, conversation memory, the workspace's git status and the system prompt.
  private async assembleContext(): Promise<void> {
    const { db, conv, deps, input } = this;
    const readsImages = modelImageCapability(input.model, input.providerConfig) !== "unsupported";
    this.attached = await conversationAttachmentContext(
      deps.transport,
      db,
      conv.id,
      [
        ...this.earlier,
        {
          id: this.userMessageId,
          conversation_id: conv.id,
          role: "user",
          content: this.stored,
          tool_calls: null,
          metadata: null,
          sequence: Number.MAX_SAFE_INTEGER,
          created_at: "",
        },
      ],
      readsImages,
      this.parsedPdfTexts,
    );
    const context = this.contextOf(this.earlier);
    this.loadedAtStart = [
      ...new Set([...(input.initialLoadedToolNames ?? []), ...(this.attached.pdfTool ? ["pdf_parse"] : [])]),
    ];
    await this.loadSkillsAndMemory();
    this.provider = deps.createProvider(input.providerConfig);
    this.messages = [...context, this.currentUser()];
    // The connected MCP servers' tools are listed again for every turn.
    await deps.tools.refresh();
    this.toolDefs = deps.tools.offered(deps.tools.core).filter((d) => toolAllowedForTurn(d.name, this.access));
    // The workspace's git status for the prompt; nothing without a workspace or when it fails.
    if (this.workspacePath && deps.buildSystemPrompt) {
      try {
        const got = await deps.transport.invoke("workspace_git_summary", { workspaceRoot: this.workspacePath });
        this.gitContext = typeof got === "string" && got.trim() ? got : null;
      } catch {
        this.gitContext = null;
      }
    }
    this.protector = this.protectToolOutputs
      ? toolOutputProtector({ transport: deps.transport, db, env: deps.env })
      : undefined;
    this.systemPrompt = this.promptFor(await this.protectState(this.session.state));
  }

  // Skills and conversation memory for the prompt; neither ever fails the turn.
  private async loadSkillsAndMemory(): Promise<void> {
    const { deps, input } = this;
    let skills: SkillInfo[] = input.skills ?? [];
    if (deps.listSkills) {
      try {
        skills = await deps.listSkills(this.workspacePath);
      } catch (err) {
        this.log("WARN", "skills_unavailable", "[assistant] the installed skills could not be listed", {
          error: errorText(err),
        });
      }
    }
    this.skills = skills.filter((sk) => !sk.disableModelInvocation);
    if (!deps.memory) return;
    try {
      this.memory = await deps.memory.deps();
      const mem = await loadConversationMemoryContext(this.memory, {
        conversationId: this.conv.id,
        additionalOwners: input.memoryOwners,
      });
      this.attachedMemoryPacks = mem.attachedPacks.map((p) => p.text);
      this.workingBriefText = mem.workingBriefPrompt.trim() ? mem.workingBriefPrompt : null;
      // Recorded only when the packs went into a prompt (the short built-in prompt carries none).
      if (mem.attachedPacks.length && deps.buildSystemPrompt)
        this.memoryContext = {
          packCount: mem.attachedPacks.length,
          packTitles: mem.attachedPacks.slice(0, MEMORY_TITLES_SHOWN).map((p) => p.pack.title),
        };
    } catch (err) {
      this.log("WARN", "memory_unavailable", "[assistant] conversation memory could not be loaded", {
        error: errorText(err),
      });
    }
  }

  private promptFor(sessionState: Record<string, unknown>): string {
    const { deps, input } = this;
    if (!deps.buildSystemPrompt) return DEFAULT_SYSTEM_PROMPT;
    try {
      return deps.buildSystemPrompt({
        workspacePath: this.workspacePath,
        conversationId: this.conv.id,
        toolNames: this.toolDefs.map((t) => t.name),
        sessionState,
        gitContext: this.gitContext,
        ...(input.activeKnowledgeSources?.length ? { activeKnowledgeSources: input.activeKnowledgeSources } : {}),
        ...this.promptSwitches,
        skills: this.skills,
        attachedMemoryPacks: this.attachedMemoryPacks,
        workingBrief: this.workingBriefText,
      });
    } catch (err) {
      this.log(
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
  private async protectState(state: Record<string, unknown>): Promise<Record<string, unknown>> {
    const { protector, input } = this;
    const c = state.compactedContext as
      | { toolActivity?: Array<{ lastResult?: unknown }>; recentActivity?: Array<{ detail?: unknown }> }
      | null
      | undefined;
    if (!protector || !c || typeof c !== "object") return state;
    const check = (t: unknown) =>
      typeof t === "string" && t.trim()
        ? protector(t, input.signal, { toolCallId: "compacted-session-state", live: false })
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
      if (isAbort(err) || input.signal.aborted) throw abortError();
      this.log("WARN", "tool_output_protection_failed", "Tool output could not be checked", { error: errorText(err) });
      return { ...state, compactedContext: { ...c, toolActivity: [], recentActivity: [] } };
    }
  }

  private async compact(placement: "before_assistant" | "after_assistant"): Promise<boolean> {
    const { budget, deps } = this;
    if (!budget || !deps.compact) return false;
    const summary = await this.assignedModel("context_summary");
    const done = await deps.compact({
      conversationId: this.conv.id,
      sessionId: this.session.id,
      budget,
      systemPrompt: this.systemPrompt,
      tools: this.toolDefs,
      placement,
      providerConfig: summary.providerConfig,
      model: summary.model,
      signal: this.input.signal,
    });
    this.compacted ||= done;
    return done;
  }

  // At the compaction threshold older context is summarised first; the prompt and the context are
  // then built again.
  private async compactBeforeAnswer(): Promise<void> {
    const { db, conv } = this;
    try {
      if (await this.compact("before_assistant")) {
        const fresh = await getConversation(db, conv.id);
        if (fresh)
          this.systemPrompt = this.promptFor(
            await this.protectState((await loadOrCreateSession(db, fresh, () => newId())).state),
          );
        const rows = (await listMessages(db, conv.id)).filter((r) => r.id !== this.userMessageId);
        this.messages = [...this.contextOf(rows), this.currentUser()];
      }
    } catch (err) {
      if (isAbort(err) || this.input.signal.aborted) throw abortError();
      this.log("WARN", "compaction_failed", "[assistant] context compaction before the answer failed", {
        error: errorText(err),
      });
    }
  }

  // The step loop; a failure other than a stop keeps what was answered and says why it ended.
  private async runLoop(): Promise<void> {
    const { deps, input, budget, session, log } = this;
    this.loopMessages = this.messages;
    const factor = Number(session.state.calibrationFactor);
    this.estimateBefore = estimatePromptTokens({
      systemPrompt: this.systemPrompt,
      messages: this.messages,
      tools: this.toolDefs,
      calibrationFactor: factor > 0 ? factor : null,
    });
    try {
      const res = await runStepLoop({
        messages: this.messages,
        provider: this.provider,
        providerConfig: input.providerConfig,
        model: input.model,
        systemPrompt: this.systemPrompt,
        tools: deps.tools,
        conversationId: this.conv.id,
        turnId: this.userMessageId,
        sessionId: session.id,
        sessionTasks: Array.isArray(session.state.tasks) ? (session.state.tasks as Array<{ status?: string }>) : [],
        workspacePath: this.workspacePath,
        signal: input.signal,
        drainSteering: input.drainSteering,
        onEvent: this.collect,
        requestPermission: input.requestPermission,
        requestClarification: input.requestClarification,
        sleep: deps.sleep,
        limits: deps.limits,
        fitMessages:
          budget && deps.fit
            ? (msgs: ProviderMessage[], pass: 1 | 2) =>
                deps.fit!({
                  systemPrompt: this.systemPrompt,
                  messages: msgs,
                  tools: this.toolDefs,
                  budget,
                  aggressive: pass === 2,
                })
            : undefined,
        rules: this.rules,
        prompt: this.stored,
        emergencyTrim:
          budget && deps.emergencyTrim
            ? (msgs: ProviderMessage[]) =>
                deps.emergencyTrim!({ systemPrompt: this.systemPrompt, messages: msgs, tools: this.toolDefs, budget })
            : undefined,
        maxOutputTokens: budget?.reservedOutputTokens,
        contextWindowTokens: budget?.contextWindowTokens,
        log: (event, message, context) => log("INFO", event, message, context),
        callMcpTool: (ref, args) => callMcpTool(deps.transport, ref, args),
        protectToolOutput: this.protector,
        initialLoadedToolNames: this.loadedAtStart,
        ...(input.activeKnowledgeSources?.length ? { knowledgeSources: input.activeKnowledgeSources } : {}),
        turnAccess: this.access,
        // Each request's usage row (the context counter of a reopened chat reads the newest).
        trackRequest: deps.env
          ? (attempt) =>
              trackModelRequest(
                {
                  task: CHAT_TURN_TASK,
                  providerConfig: input.providerConfig,
                  model: input.model,
                  conversationId: this.conv.id,
                  sessionId: this.session.id,
                  attempt,
                },
                { transport: deps.transport, env: deps.env!, db: this.db },
              )
          : undefined,
      });
      this.loopMessages = res.messages;
      this.usage = res.usage;
    } catch (err) {
      if (isAbort(err) || input.signal.aborted) this.cancelled = true;
      else {
        const msg = errorText(err);
        failUnfinished(this.calls, msg);
        this.text += `${this.text ? "\n\n" : ""}**Error:** The response stopped before finishing. ${msg}`;
        log("ERROR", "turn_loop_failed", "Assistant turn stopped before finishing", { error: msg });
      }
    }
    if (this.cancelled) {
      if (!this.text && !this.reasoning && this.calls.length === 0) throw abortError();
      failUnfinished(this.calls);
    }
  }

  // The answer, saved at the next sequence; a stopped turn saves what it had and ends as stopped.
  private async saveAnswer(): Promise<void> {
    const { db, conv, input } = this;
    this.durationMs = Math.max(0, Math.round(Date.now() - this.started));
    const metadata: Record<string, unknown> = {
      providerTranscript: this.loopMessages.slice(this.messages.length),
      providerId: input.providerConfig.id,
      providerName: input.providerConfig.name,
      providerType: input.providerConfig.type,
      model: input.model,
      durationMs: this.durationMs,
    };
    if (this.reasoning) metadata.reasoning = this.reasoning;
    if (this.cancelled) metadata.cancelled = true;
    if (this.memoryContext) metadata.memoryContext = this.memoryContext;
    if (input.routedBy) metadata.routedBy = input.routedBy;
    await insertMessage(db, {
      id: this.assistantMessageId,
      conversationId: conv.id,
      role: "assistant",
      content: this.text,
      toolCalls: this.calls,
      metadata,
    });
    if (this.cancelled) {
      await touchConversation(db, conv.id).catch(() => {});
      throw abortError();
    }
  }

  // Source previews arrive later and update the saved calls.
  private enrichSearchLens(): void {
    const { calls, db, input, assistantMessageId, log } = this;
    if (!this.searchLens || !calls.length) return;
    const lens = enrichSearchLensSources(this.deps.transport, calls)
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
            input.onDeferredToolMetadata?.({ conversationId: this.conv.id, assistantMessageId, ...ch });
        } catch {
          log(
            "WARN",
            "search_lens_delivery_failed",
            "Search Lens previews were saved but could not update the open chat.",
          );
        }
      })
      .catch(() => log("WARN", "search_lens_failed", "Search Lens previews could not be updated."));
    this.deps.background?.(lens);
  }

  // Bookkeeping after the answer; failures here never fail the turn, they become warnings.
  private warn(what: string, err: unknown): void {
    this.warnings.push(`The reply was saved, but ${what}: ${errorText(err)}`);
  }

  // The working brief follows the answer; when it is dirty and the context is full it is reconciled
  // at once, and older context is compacted after the answer.
  private async updateMemoryAndCompact(): Promise<void> {
    const { db, conv, deps, input, session, budget } = this;
    await touchConversation(db, conv.id).catch((err) =>
      this.warn("the conversation metadata could not be updated", err),
    );
    let brief: WorkingBrief | null = null;
    if (deps.memory) {
      try {
        this.memory ??= await deps.memory.deps();
        const seq = (
          await db.select<{ sequence: number }>("SELECT sequence FROM messages WHERE id = $1", [
            this.assistantMessageId,
          ])
        )[0]?.sequence;
        brief = await maybeCreateOrUpdateWorkingBriefForTurn(this.memory, {
          conversationId: conv.id,
          userContent: this.stored,
          toolCallCount: this.calls.length,
          assistantSequence: Number(seq ?? 0),
          sessionState: session.state,
          isBotConversation: !!conv.bot_id,
        });
      } catch (err) {
        this.warn("the working brief could not be updated", err);
      }
    }
    let overThreshold = false;
    try {
      const rows = await listMessages(db, conv.id);
      if (budget) {
        const msgs = this.contextOf(rows);
        const factor = Number(session.state.calibrationFactor);
        overThreshold =
          estimatePromptTokens({
            systemPrompt: this.systemPrompt,
            messages: msgs,
            tools: this.toolDefs,
            calibrationFactor: factor > 0 ? factor : null,
          }) >= budget.compactAtTokens;
      }
    } catch (err) {
      this.warn("the updated conversation messages could not be reloaded", err);
    }
    if (this.memory && brief?.dirty && overThreshold && deps.memory) {
      try {
        await reconcileWorkingBriefNow(this.memory, {
          brief,
          conversationId: conv.id,
          providers: await deps.memory.providers(),
          fallbackProviderId: input.providerConfig.id,
          fallbackModel: input.model,
        });
      } catch (err) {
        this.warn("the working brief could not be reconciled", err);
      }
    }
    try {
      await this.compact("after_assistant");
    } catch (err) {
      if (!isAbort(err)) this.warn("context compaction could not finish cleanly", err);
    }
  }

  // Session bookkeeping: turn count, last provider, model and workspace, the calibration and the
  // prompt usage, the terminal folder and the context saver's totals of this turn's commands; with
  // a reply, the tasks in progress are done.
  private async updateSession(): Promise<void> {
    const { db, conv, input, session } = this;
    try {
      const fresh = await getConversation(db, conv.id);
      const state = { ...(fresh ? (await loadOrCreateSession(db, fresh, () => newId())).state : session.state) };
      state.turnCount = Number(state.turnCount ?? 0) + 1;
      state.lastProviderId = input.providerConfig.id;
      state.lastModel = input.model;
      state.lastWorkspacePath = this.workspacePath;
      const factor = updateCalibrationFactor({
        previous: Number(state.calibrationFactor) || null,
        estimatedPromptTokens: this.estimateBefore,
        actualInputTokens: this.firstInputTokens,
      });
      if (factor !== null) state.calibrationFactor = factor;
      if (this.budget) {
        const live = this.contextOf(await listMessages(db, conv.id));
        const estimate = estimateConversationPrompt({
          systemPrompt: this.systemPrompt,
          messages: live,
          tools: this.toolDefs,
          calibrationFactor: factor,
          systemPromptMode: this.deps.buildSystemPrompt ? "full" : "minimal",
          skillCount: this.skills.length,
          omittedSkillCount: 0,
          attachedPackCount: this.attachedMemoryPacks.length,
        });
        state.promptUsage = buildPromptUsageRecord({
          now: Date.now(),
          budget: this.budget,
          estimate,
          liveMessageCount: live.length,
          lastUsage: this.lastRequest,
          calibrationFactor: factor,
        });
      }
      this.recordShellFacts(state);
      if (this.text.trim() && Array.isArray(state.tasks)) {
        const before = JSON.stringify(state.tasks);
        state.tasks = (state.tasks as Array<Record<string, unknown>>).map((t) =>
          t.status === "in_progress" ? { ...t, status: "completed", detail: undefined } : t,
        );
        if (JSON.stringify(state.tasks) !== before)
          this.emit({ type: "tasks_updated", tasks: state.tasks as unknown[] });
      }
      await saveSessionState(db, session.id, state);
    } catch (err) {
      this.warn("session bookkeeping could not be updated", err);
    }
  }

  // The shell's folder after this turn's last command that reported one, and the context saver's
  // totals with this turn's commands added (the shell tool's `shellCwd` and `contextSaver` metadata).
  private recordShellFacts(state: Record<string, unknown>): void {
    const prior = (state.contextSaver ?? {}) as Record<string, unknown>;
    const totals = {
      optimizedCommands: Number(prior.optimizedCommands) || 0,
      estimatedInputTokens: Number(prior.estimatedInputTokens) || 0,
      estimatedOutputTokens: Number(prior.estimatedOutputTokens) || 0,
      estimatedSavedTokens: Number(prior.estimatedSavedTokens) || 0,
    };
    let saverSeen = false;
    for (const c of this.calls) {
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
  private async nameConversation(): Promise<void> {
    const { db, conv, deps, input } = this;
    if (!this.firstTurn || input.nameConversation === false || (await messageCount(db, conv.id).catch(() => 0)) <= 0)
      return;
    const naming = this.assignedModel("conversation_title")
      .then((t) =>
        generateTitle(
          t.providerConfig === input.providerConfig ? this.provider : deps.createProvider(t.providerConfig),
          t.model,
          this.modelInput,
          this.text,
        ),
      )
      .then(async (title) => {
        // A name the user gave the chat meanwhile stays.
        if (!(await renameConversationFrom(db, conv.id, conv.title, title))) {
          this.log("INFO", "title_kept", "[assistant] the chat was renamed meanwhile; its name is kept", {
            conversationId: conv.id,
          });
          return;
        }
        input.onTitle?.(title);
      })
      .catch((err) =>
        this.log("WARN", "title_failed", "[assistant] failed to name the conversation", { error: errorText(err) }),
      );
    deps.background?.(naming);
  }

  private result(): SessionTurnResult {
    return {
      sessionId: this.session.id,
      userMessageId: this.userMessageId,
      assistantMessageId: this.assistantMessageId,
      assistantContent: this.text,
      assistantReasoning: this.reasoning,
      toolCalls: this.calls,
      warnings: this.warnings,
      compacted: this.compacted,
      durationMs: this.durationMs,
      usage: this.usage,
      ...(this.memoryContext ? { memoryContext: this.memoryContext } : {}),
    };
  }
}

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
        workspacePath: conv?.workspace_path ?? null,
        conversationId: input.conversationId,
        toolNames: [],
        sideReply: true,
        sessionState,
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
    provider: deps.createProvider(chosen.providerConfig),
    providerConfig: chosen.providerConfig,
    model: chosen.model,
    systemPrompt: input.instructions.join("\n"),
    tools,
    conversationId: input.conversationId ?? "",
    turnId: newId(),
    workspacePath: input.workspacePath,
    signal: input.signal ?? new AbortController().signal,
    initialLoadedToolNames: SCOUT_TOOLS.filter((n) => n !== "search_tools"),
    turnAccess: {
      allowShellAccess: false,
      allowFileEdits: false,
      allowWebAccess: false,
      allowWebSearch: false,
      allowSubagents: false,
      allowComputerUse: false,
    },
    sleep: deps.sleep,
    limits: deps.limits,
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
