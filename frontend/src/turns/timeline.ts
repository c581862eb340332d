// The live shape of an assistant answer: text, reasoning, tool calls and their display order.
import { charLength, firstChars, lastChars } from "../text";

export type ToolCallStatus = "pending" | "executing" | "completed" | "failed";

export interface ToolCallRecord {
  id: string;
  name: string;
  input: Record<string, unknown>;
  status: ToolCallStatus;
  result?: string;
  isError?: boolean;
  metadata?: Record<string, unknown>;
}

export type TimelineEntry =
  { id: string; type: "text"; content: string } | { id: string; type: "tool_call"; toolCall: ToolCallRecord };

export interface AnswerState {
  id: string;
  content: string;
  reasoning: string;
  toolCalls: ToolCallRecord[];
  timeline: TimelineEntry[];
}

export const CHAT_OUTPUT_LIMIT = 120_000;
export const CHAT_OUTPUT_NOTE =
  "[Veldra Fenn shortened this tool output in chat to keep long runs responsive. Run a targeted follow-up command if you need omitted lines.]";

// Keeps the head (58 %) and tail (42 %) of the room left after the note.
export function cutForChat(text: string, limit = CHAT_OUTPUT_LIMIT): string {
  if (text.length <= limit || charLength(text) <= limit) return text;
  const room = Math.max(0, limit - CHAT_OUTPUT_NOTE.length - 4);
  const head = Math.ceil(room * 0.58);
  const tail = room - head;
  return `${firstChars(text, head)}\n\n${CHAT_OUTPUT_NOTE}\n\n${lastChars(text, tail)}`;
}

export function emptyAnswer(id: string): AnswerState {
  return { id, content: "", reasoning: "", toolCalls: [], timeline: [] };
}

function textEntryId(answerId: string, timeline: TimelineEntry[]): string {
  return `${answerId}:text:${timeline.filter((e) => e.type === "text").length}`;
}

// The answer's text joins its model steps; a step that follows tool calls starts a paragraph of its
// own, so "…with a tool." and "The tool finished." do not run together.
export function joinStepText(text: string, delta: string, afterTools: boolean): string {
  return afterTools && text && delta && !/\s$/.test(text) && !/^\s/.test(delta) ? `${text}\n\n${delta}` : text + delta;
}

export function appendText(a: AnswerState, delta: string): void {
  if (!delta) return;
  const last = a.timeline[a.timeline.length - 1];
  a.content = joinStepText(a.content, delta, last?.type === "tool_call");
  if (last && last.type === "text") last.content += delta;
  else a.timeline.push({ id: textEntryId(a.id, a.timeline), type: "text", content: delta });
}

// Removes `chars` characters from the end of the text, dropping emptied text entries.
export function retractText(a: AnswerState, chars: number): void {
  let left = Math.max(0, Math.floor(chars));
  a.content = a.content.slice(0, Math.max(0, a.content.length - left));
  for (let i = a.timeline.length - 1; i >= 0 && left > 0; i--) {
    const e = a.timeline[i];
    if (e.type !== "text") continue;
    const take = Math.min(left, e.content.length);
    e.content = e.content.slice(0, e.content.length - take);
    left -= take;
    if (e.content.length === 0) a.timeline.splice(i, 1);
  }
}

export function addToolCall(a: AnswerState, call: ToolCallRecord, beforeToolCallId?: string | null): void {
  if (a.toolCalls.some((c) => c.id === call.id)) return;
  a.toolCalls.push(call);
  const entry: TimelineEntry = { id: `${a.id}:tool:${call.id}`, type: "tool_call", toolCall: call };
  const at = beforeToolCallId
    ? a.timeline.findIndex((e) => e.type === "tool_call" && e.toolCall.id === beforeToolCallId)
    : -1;
  if (at >= 0) a.timeline.splice(at, 0, entry);
  else a.timeline.push(entry);
}

export function updateToolCall(a: AnswerState, id: string, patch: Partial<ToolCallRecord>): void {
  const call = a.toolCalls.find((c) => c.id === id);
  if (!call) return;
  Object.assign(call, patch);
  for (const e of a.timeline) if (e.type === "tool_call" && e.toolCall.id === id) e.toolCall = call;
}

export const TOOL_STOPPED = "Tool stopped before returning a result.";

export function failUnfinished(calls: ToolCallRecord[], error?: string): void {
  for (const c of calls) {
    if (c.status !== "pending" && c.status !== "executing") continue;
    c.status = "failed";
    c.isError = true;
    c.result = error ? `${TOOL_STOPPED} ${error}` : TOOL_STOPPED;
  }
}

export function cloneAnswer(a: AnswerState): AnswerState {
  const calls = a.toolCalls.map((c) => ({ ...c }));
  const byId = new Map(calls.map((c) => [c.id, c]));
  return {
    id: a.id,
    content: a.content,
    reasoning: a.reasoning,
    toolCalls: calls,
    timeline: a.timeline.map((e) =>
      e.type === "text" ? { ...e } : { ...e, toolCall: byId.get(e.toolCall.id) ?? { ...e.toolCall } },
    ),
  };
}

// Rebuilds a saved message's timeline from its provider transcript: assistant texts and tool uses
// in order, matched to the stored calls by id (unknown ids read as completed).
export function timelineFromTranscript(
  answerId: string,
  transcript: unknown,
  calls: ToolCallRecord[],
  content: string,
): TimelineEntry[] {
  const out: TimelineEntry[] = [];
  const byId = new Map(calls.map((c) => [c.id, c]));
  const used = new Set<string>();
  if (Array.isArray(transcript)) {
    for (const m of transcript) {
      if (!m || typeof m !== "object" || (m as { role?: unknown }).role !== "assistant") continue;
      const c = (m as { content?: unknown }).content;
      const blocks = typeof c === "string" ? [{ type: "text", text: c }] : Array.isArray(c) ? c : [];
      for (const b of blocks as Array<Record<string, unknown>>) {
        if (b.type === "text" && typeof b.text === "string" && b.text) {
          const last = out[out.length - 1];
          if (last && last.type === "text") last.content += b.text;
          else
            out.push({
              id: `${answerId}:text:${out.filter((e) => e.type === "text").length}`,
              type: "text",
              content: b.text,
            });
        } else if (b.type === "tool_use" && typeof b.id === "string") {
          const call = byId.get(b.id) ?? {
            id: b.id,
            name: typeof b.name === "string" ? b.name : "tool",
            input: (b.input && typeof b.input === "object" ? b.input : {}) as Record<string, unknown>,
            status: "completed" as const,
          };
          used.add(b.id);
          out.push({ id: `${answerId}:tool:${b.id}`, type: "tool_call", toolCall: call });
        }
      }
    }
  }
  for (const c of calls)
    if (!used.has(c.id)) out.push({ id: `${answerId}:tool:${c.id}`, type: "tool_call", toolCall: c });
  // The saved content may hold text the transcript does not (error tails); show the saved text.
  const texts = out
    .filter((e) => e.type === "text")
    .map((e) => (e as { content: string }).content)
    .join("");
  if (texts !== content) {
    const kept: TimelineEntry[] = out.filter((e) => e.type === "tool_call");
    if (content) kept.push({ id: `${answerId}:text:0`, type: "text", content });
    return kept;
  }
  return out;
}
