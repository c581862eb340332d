// The first stage of a conversation turn: the workspace, the session, the context before the
// turn and the prompt budget, the stored user message, and the attached PDFs parsed before the
// model is asked.
import { getSetting, type SqlRunner } from "../db";
import { errorText } from "../platform";
import {
  getConversation,
  insertMessage,
  listMessages,
  loadOrCreateSession,
  touchConversation,
  type ConversationRow,
  type MessageRow,
} from "./conversation-db";
import { newId } from "./ids";
import type { PromptBudget } from "../context";
import { abortError, isAbort } from "./model-types";
import { parseRules, ruleGuidance, RULES_SETTING, type WorkspaceRule } from "./rules";
import type { ToolCallRecord } from "./timeline";
import { resultText, type ToolResult } from "./tools";
import {
  insertUserMessageWithAttachments,
  normalizeTurnAttachments,
  wantsPdfTool,
  type TurnAttachment,
} from "./attachments";
import { ensureConversationWorkspacePath } from "./turn-context";
import type { TurnAnswer } from "./turn-answer";
import type { TurnSetup } from "./turn-setup";

export type TurnSession = Awaited<ReturnType<typeof loadOrCreateSession>>;

export interface PreparedTurn {
  readonly db: SqlRunner;
  readonly conv: ConversationRow;
  readonly workspacePath: string | null;
  readonly session: TurnSession;
  // The messages before this turn's user message.
  readonly earlier: MessageRow[];
  readonly firstTurn: boolean;
  readonly budget: PromptBudget | null;
  readonly attachments: TurnAttachment[];
  readonly userMessageId: string;
  readonly assistantMessageId: string;
  // The user message as stored, and as the model reads it (with the workspace rules' guidance).
  readonly stored: string;
  readonly modelInput: string;
  readonly rules: WorkspaceRule[];
  // The text of each attached PDF that was parsed, by attachment id.
  readonly parsedPdfTexts: Map<string, string>;
}

export async function prepareTurn(setup: TurnSetup, answer: TurnAnswer): Promise<PreparedTurn> {
  const place = await resolveWorkspace(setup);
  const opened = await openSession(setup, place.db, place.conv);
  const message = await storeUserMessage(setup, { ...place, ...opened });
  const prepared = { ...place, ...opened, ...message };
  return { ...prepared, parsedPdfTexts: await parseAttachedPdfs(setup, prepared, answer) };
}

// The workspace: the conversation's own, the given one, else a managed one.
async function resolveWorkspace(setup: TurnSetup) {
  const { deps, input } = setup;
  const db = await deps.db();
  const conv = await getConversation(db, input.target.conversationId);
  if (!conv) throw new Error("This conversation no longer exists.");
  const workspacePath = await ensureConversationWorkspacePath(deps, conv.id, input.target.workspacePath);
  return { db, conv, workspacePath };
}

// The session, the context before this turn and the prompt budget.
async function openSession(setup: TurnSetup, db: SqlRunner, conv: ConversationRow) {
  const { deps, input, log } = setup;
  const session = await loadOrCreateSession(db, conv, () => newId());
  const earlier = await listMessages(db, conv.id);
  const firstTurn = !earlier.some((m) => m.role === "user");
  let budget: PromptBudget | null = null;
  if (deps.resolveBudget) {
    try {
      budget = await deps.resolveBudget(input.target.providerConfig, input.target.model);
    } catch (err) {
      log("WARN", "budget_failed", "[assistant] the prompt budget could not be resolved", {
        error: errorText(err),
      });
    }
  }
  if (budget) input.hooks.onBudget(budget);
  // Bad attachment records fail the turn before anything is stored.
  const attachments = normalizeTurnAttachments(input.inputs.attachments);
  return { session, earlier, firstTurn, budget, attachments };
}

// The user message, with the workspace rules' guidance added to what the model reads.
async function storeUserMessage(
  setup: TurnSetup,
  turn: Pick<PreparedTurn, "db" | "conv" | "workspacePath" | "earlier" | "attachments">,
) {
  const { input, log } = setup;
  const { db, conv } = turn;
  if (input.hooks.signal.aborted) throw abortError();
  const userMessageId = input.target.userMessageId ?? newId();
  const assistantMessageId = input.target.assistantMessageId ?? newId();
  const stored = input.inputs.persistedUserContent ?? input.inputs.content;
  let rules: WorkspaceRule[] = [];
  try {
    rules = parseRules(await getSetting(db, RULES_SETTING));
  } catch (err) {
    log("WARN", "rules_unreadable", "[assistant] workspace rules could not be read", { error: errorText(err) });
  }
  const modelInput =
    (input.inputs.modelInputContent ?? stored) +
    ruleGuidance(rules, { workspacePath: turn.workspacePath, prompt: stored }, turn.earlier.length === 0);
  if (turn.attachments.length)
    await insertUserMessageWithAttachments(
      db,
      { id: userMessageId, conversationId: conv.id, content: stored, metadata: input.inputs.userMetadata },
      turn.attachments,
    );
  else
    await insertMessage(db, {
      id: userMessageId,
      conversationId: conv.id,
      role: "user",
      content: stored,
      metadata: input.inputs.userMetadata,
    });
  await touchConversation(db, conv.id);
  return { userMessageId, assistantMessageId, stored, modelInput, rules };
}

// PDFs of this message that need OCR are parsed before the model is asked; their text joins the
// attachment context and the calls open the turn's tool-call list.
async function parseAttachedPdfs(
  setup: TurnSetup,
  turn: Pick<PreparedTurn, "conv" | "workspacePath" | "attachments" | "userMessageId">,
  answer: TurnAnswer,
): Promise<Map<string, string>> {
  const { deps, input } = setup;
  const onEvent = answer.collect;
  const parsed = new Map<string, string>();
  for (const a of turn.attachments.filter((x) => wantsPdfTool(x.metadata))) {
    if (input.hooks.signal.aborted) throw abortError();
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
        conversationId: turn.conv.id,
        turnId: turn.userMessageId,
        workspacePath: turn.workspacePath,
        signal: input.hooks.signal,
        onOutput: () => {},
      });
    } catch (err) {
      if (isAbort(err) || input.hooks.signal.aborted) throw abortError();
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
    if (!result.isError && shown.trim()) parsed.set(a.id, shown);
  }
  return parsed;
}
