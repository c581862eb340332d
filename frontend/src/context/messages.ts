// Provider messages from stored rows, and the saved form of a provider transcript.
import { asList, isRecord } from "../contract";
import type { ContentBlock, ImageBlock, ProviderMessage, TextBlock, ToolResultBlock, ToolUseBlock } from "../models";
import { pruneOldToolResults } from "./fit";
import { cutHeadTail } from "./shape";
import type { ContextRow, PromptBudget, StoredToolCall } from "./types";

export interface BuildMessagesInput {
  rows: ContextRow[];
  budget: PromptBudget;
  // The text sent to the model for the current turn, when it differs from the stored one.
  modelInput?: string;
  storedUserText?: string;
  // Per user message id: a text suffix and image blocks of its attachments.
  attachments?: Map<string, { suffix: string; blocks: Array<TextBlock | ImageBlock> }>;
  insideStepLoop?: boolean;
}

type Json = Record<string, unknown>;

const isExcluded = (r: ContextRow) => r.metadata?.excludeFromContext === true;

function isBlock(b: unknown): b is ContentBlock {
  if (!b || typeof b !== "object") return false;
  const t = (b as Json).type;
  if (t === "text") return typeof (b as Json).text === "string";
  if (t === "image") return !!(b as Json).source && typeof ((b as Json).source as Json).data === "string";
  if (t === "tool_use") return typeof (b as Json).id === "string" && typeof (b as Json).name === "string";
  if (t === "tool_result") {
    const c = (b as Json).content;
    return (
      typeof (b as Json).tool_use_id === "string" &&
      (typeof c === "string" ||
        (Array.isArray(c) && c.every((x) => isBlock(x) && (x.type === "text" || x.type === "image"))))
    );
  }
  return false;
}

// A stored transcript is used only when it is well formed: user and assistant messages of the four
// block kinds, and no result without its call.
export function validTranscript(value: unknown): ProviderMessage[] | null {
  if (!Array.isArray(value) || value.length === 0) return null;
  const calls = new Set<string>();
  for (const m of value as unknown[]) {
    if (!isRecord(m) || (m.role !== "user" && m.role !== "assistant")) return null;
    if (typeof m.content === "string") continue;
    const blocks: unknown[] = asList(m.content);
    if (!Array.isArray(m.content) || !blocks.every(isBlock)) return null;
    for (const b of blocks) {
      if (b.type === "tool_use") calls.add(b.id);
      if (b.type === "tool_result" && !calls.has(b.tool_use_id)) return null;
    }
  }
  return value as ProviderMessage[];
}

const finished = (c: StoredToolCall) =>
  (c.status === "completed" || c.status === "failed") && c.result !== undefined && c.result !== null;

function resultBlocks(calls: StoredToolCall[]): ToolResultBlock[] {
  return calls.map((c) => ({
    type: "tool_result",
    tool_use_id: c.id,
    content: String(c.result ?? ""),
    is_error: c.isError ?? c.status === "failed",
  }));
}

// A user message's text with its attachments: the text files after a blank line, image blocks after
// the text.
export function userContent(
  text: string,
  extra?: { suffix: string; blocks: Array<TextBlock | ImageBlock> },
): string | ContentBlock[] {
  const full = extra?.suffix ? (text ? `${text}\n\n${extra.suffix}` : extra.suffix) : text;
  if (!extra?.blocks.length) return full;
  return [{ type: "text", text: full }, ...extra.blocks];
}

function userText(row: ContextRow): string {
  const dp = row.metadata?.dataProtection as Json | undefined;
  if (dp && dp.applied === true && typeof dp.redactedContent === "string") return dp.redactedContent;
  return row.content;
}

export function buildProviderMessages(input: BuildMessagesInput): ProviderMessage[] {
  const rows = input.rows.filter((r) => !isExcluded(r) && r.role !== "system");
  const out: ProviderMessage[] = [];
  let lastUserIndex = -1;
  rows.forEach((row, idx) => {
    if (row.role === "user" || row.role === "tool") {
      out.push({ role: "user", content: userContent(userText(row), input.attachments?.get(row.id)) });
      if (row.role === "user") lastUserIndex = out.length - 1;
      return;
    }
    const calls = row.toolCalls ?? [];
    const transcript = validTranscript(row.metadata?.providerTranscript);
    if (transcript) {
      out.push(...transcript);
      // Calls the transcript leaves without a result get one from the stored records.
      const resolved = new Set<string>();
      const pending: ToolUseBlock[] = [];
      for (const m of transcript)
        if (Array.isArray(m.content))
          for (const b of m.content) {
            if (b.type === "tool_use") pending.push(b);
            if (b.type === "tool_result") resolved.add(b.tool_use_id);
          }
      const open = pending.filter((b) => !resolved.has(b.id));
      const laterAssistant = rows.slice(idx + 1).some((r) => r.role === "assistant" && !isExcluded(r));
      if (open.length && !laterAssistant) {
        const records = open.map((b) => calls.find((c) => c.id === b.id));
        if (records.every((c): c is StoredToolCall => !!c && finished(c)))
          out.push({ role: "user", content: resultBlocks(records) });
      }
      return;
    }
    if (calls.length && calls.every(finished)) {
      const blocks: ContentBlock[] = [];
      if (row.content.trim()) blocks.push({ type: "text", text: row.content });
      for (const c of calls) blocks.push({ type: "tool_use", id: c.id, name: c.name, input: c.input ?? {} });
      out.push({ role: "assistant", content: blocks });
      out.push({ role: "user", content: resultBlocks(calls) });
      return;
    }
    out.push({ role: "assistant", content: row.content });
  });
  if (
    lastUserIndex >= 0 &&
    input.modelInput !== undefined &&
    input.modelInput !== (input.storedUserText ?? input.modelInput)
  ) {
    const lastRow = [...rows].reverse().find((r) => r.role === "user");
    out[lastUserIndex] = {
      role: "user",
      content: userContent(input.modelInput, lastRow ? input.attachments?.get(lastRow.id) : undefined),
    };
  }
  return pruneOldToolResults(out, {
    promptBudgetTokens: input.budget.promptBudgetTokens,
    protectUserTurns: input.insideStepLoop ? 0 : 2,
  });
}

// ---- saved transcript form ----

const SAVED_RANGE_NOTE =
  "[Veldra Fenn kept the beginning and end of this requested file range in saved model context because the range was too large. Ask for a smaller start_line/end_line range if exact omitted lines are needed.]";
const SAVED_FILE_NOTE =
  "[Veldra Fenn kept the beginning and end of this file in saved model context because the full file was too large. Use read_file with start_line/end_line for exact omitted sections.]";
const SAVED_TOOL_NOTE =
  "[Veldra Fenn kept the beginning and end of this saved tool output because the full result was too large for future model context. The original result remains in chat history.]";

// The transcript stored with an assistant message: no image data, long results cut.
export function toSavedTranscript(messages: ProviderMessage[]): ProviderMessage[] {
  const calls = new Map<string, ToolUseBlock>();
  for (const m of messages)
    if (Array.isArray(m.content)) for (const b of m.content) if (b.type === "tool_use") calls.set(b.id, b);
  const cut = (text: string, id: string) => {
    const call = calls.get(id);
    if (call?.name === "read_file") {
      const ranged = call.input && ("start_line" in call.input || "end_line" in call.input);
      return ranged ? cutHeadTail(text, 120_000, SAVED_RANGE_NOTE) : cutHeadTail(text, 32_000, SAVED_FILE_NOTE);
    }
    return cutHeadTail(text, 24_000, SAVED_TOOL_NOTE);
  };
  return messages.map((m) => {
    if (typeof m.content === "string") return m;
    return {
      role: m.role,
      content: m.content.map((b): ContentBlock => {
        if (b.type === "image") return { type: "text", text: "[Attached image omitted from saved chat history.]" };
        if (b.type !== "tool_result") return b;
        if (typeof b.content === "string") return { ...b, content: cut(b.content, b.tool_use_id) };
        return {
          ...b,
          content: b.content.map((p) =>
            p.type === "image"
              ? { type: "text" as const, text: "[Screenshot omitted from saved chat history.]" }
              : { ...p, text: cut(p.text, b.tool_use_id) },
          ),
        };
      }),
    };
  });
}
