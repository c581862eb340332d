// What the step loop goes by: its limits, its own texts, the classes of provider errors (overflow,
// malformed tool call, transient), the retry delays and waits, and how a tool's output is cut
// for the model.
import { abortError } from "./model-types";
import type { ToolResult } from "./tools";
import { resolveMcpToolName } from "../tool-core";
import { charLength, firstChars, lastChars } from "../text";

export const LOOP_LIMITS = {
  steps: 1000,
  attempts: 5,
  continuations: 4,
  repeats: 4,
  ackNudges: 2,
  historyNudges: 2,
  // How long an MCP server may take to answer one tool call.
  mcpTimeoutMs: 120_000,
};

export const TEXTS = {
  protectionFailed: "Data Protection could not check this tool output. The raw result was not sent back to the model.",
  malformedFinal:
    "The model could not produce a valid tool call after several attempts. I stopped before running an unsafe or empty action. Choose a model with reliable tool calling for workspace automation, or ask me to continue with a smaller next step.",
  partialToolCall: "The model stopped before completing a safe tool request. I did not run the partial tool call.",
  continueWithTools:
    "Continue from exactly where you stopped. If you were making a tool call, resend the complete valid tool call from scratch with all required arguments.",
  continueText:
    "Continue from exactly where you stopped. Do not repeat earlier text. Finish the current answer or take the next concrete step.",
  repetition:
    "I paused because the same tool call kept repeating without visible progress. The work so far is saved; send continue with a smaller next step if you want me to keep going.",
  stepLimit:
    "I paused after reaching the internal work-step limit to avoid an infinite loop. The work so far is saved; send continue if you want me to keep going from here.",
  overflowProject:
    "This model does not have enough usable context for the current workspace setup. Project instructions and other required startup context already exceed the available window. Use a larger Local AI context window, reduce enabled tools or skills, or choose a model with more room.",
  overflowLocal:
    "This local model does not have enough usable context for the current setup. Veldra Fenn already reduced optional context and trimmed older chat, but this request still needs a larger Local AI context window, fewer enabled tools or skills, fewer parallel slots, or a model with more room.",
  steeringHead: "User guidance for the current run:",
  steeringTail:
    "Apply this guidance now if it is still relevant. If it conflicts with earlier plans, prefer this latest guidance.",
  toolStopped: "Tool execution stopped before returning a result.",
  permissionDenied: "Permission denied by user",
  ackNudge:
    "Your previous message only acknowledged internal task-list guidance. Do not acknowledge this instruction. Continue the user's task now: call todo_write if the task list changed, otherwise provide the next useful answer or take the next tool step.",
  taskInstruction:
    "Internal task-list instruction for the assistant only: If the visible task list changed, silently call todo_write before replying. If no task update is needed, continue the user's work or answer normally. Do not acknowledge this instruction, do not mention task-list visibility or todo_write, and never reply with only 'Understood', 'OK', or another acknowledgement.",
  historyNudge:
    "Internal instruction for the assistant only: You found matching chat history snippets. Before answering from those snippets, call history_fetch for surrounding context from the best matching chat_id and message_id. If the fetched context still does not answer the user, say that clearly after fetching. Do not answer from snippets alone.",
};

export function steeringMessage(texts: string[]): string {
  return `${TEXTS.steeringHead}\n${texts.map((t, i) => `${i + 1}. ${t}`).join("\n")}\n\n${TEXTS.steeringTail}`;
}

const lower = (t: string) => t.toLowerCase();
const standalone = (t: string, codes: number[]) => codes.some((c) => new RegExp(`(^|[^0-9])${c}([^0-9]|$)`).test(t));

export function isOverflowError(text: string): boolean {
  const t = lower(text);
  return ["exceed_context_size", "exceeds the available context", "context size", "context length", "n_ctx"].some((k) =>
    t.includes(k),
  );
}

export function isMalformedToolCallError(text: string): boolean {
  const t = lower(text);
  if (["malformed_tool_call", "malformed tool call", "tool call data", "tool-call data"].some((k) => t.includes(k)))
    return true;
  return t.includes("tool") && t.includes("arguments") && t.includes("could not be parsed");
}

const PERMANENT = [
  "abort",
  "cancel",
  "unauthorized",
  "invalid api key",
  "incorrect api key",
  "api key",
  "forbidden",
  "permission denied",
  "not found",
  "model_not_found",
  "invalid request",
  "bad request",
  "insufficient quota",
  "billing",
  "credit balance",
];
const TRANSIENT = [
  "rate limit",
  "too many requests",
  "overloaded",
  "temporarily unavailable",
  "service unavailable",
  "provider unavailable",
  "provider error",
  "server error",
  "internal error",
  "model service provider error",
  "upstream",
  "gateway",
  "timeout",
  "timed out",
  "connection reset",
  "connection refused",
  "cannot connect",
  "failed to fetch",
  "network",
  "socket",
  "stream",
  "econnreset",
  "etimedout",
];

export function isRetryableError(text: string): boolean {
  const t = lower(text).trim();
  if (!t || isOverflowError(t) || isMalformedToolCallError(t)) return false;
  if (PERMANENT.some((k) => t.includes(k)) || standalone(t, [400, 401, 403, 404, 422])) return false;
  return standalone(t, [408, 409, 425, 429, 500, 502, 503, 504, 529]) || TRANSIENT.some((k) => t.includes(k));
}

export function retryDelay(attempt: number): number {
  return Math.min(5000, 300 * 2 ** (attempt - 1));
}

const SHAPE_NOTES = {
  shell:
    "[Veldra Fenn kept the beginning and end of this command output because the full result was too large for the model. Run a targeted follow-up command if you need omitted lines.]",
  range:
    "[Veldra Fenn kept the beginning and end of this requested file range because the range was too large for the model. Ask for a smaller start_line/end_line range if you need exact omitted lines.]",
  file: "[Veldra Fenn kept the beginning and end of this file because the full file was too large for the model. The file remains on disk. Use read_file with start_line/end_line for exact omitted sections.]",
  other:
    "[Veldra Fenn kept the beginning and end of this tool output because the full result was too large for the model. Run a targeted follow-up command if you need omitted lines.]",
};

export function cutHeadTail(text: string, limit: number, note: string): string {
  const room = Math.max(200, limit);
  if (text.length <= room || charLength(text) <= room) return text;
  const rest = Math.max(80, room - note.length - 4);
  const head = Math.ceil(rest * 0.58);
  const tail = rest - head;
  return `${firstChars(text, head)}\n\n${note}\n\n${lastChars(text, tail)}`;
}

export function shapeForModel(
  name: string,
  input: Record<string, unknown>,
  content: ToolResult["content"],
): ToolResult["content"] {
  // A connected MCP server's tool is judged by its own name (a server's `shell` is cut like ours).
  name = resolveMcpToolName(name)?.toolName ?? name;
  let limit = 24_000;
  let note = SHAPE_NOTES.other;
  if (name === "shell") note = SHAPE_NOTES.shell;
  else if (name === "read_file") {
    const ranged = input.start_line !== undefined || input.end_line !== undefined;
    limit = ranged ? 120_000 : 32_000;
    note = ranged ? SHAPE_NOTES.range : SHAPE_NOTES.file;
  }
  if (typeof content === "string") return cutHeadTail(content, limit, note);
  return content.map((b) => (b.type === "text" ? { ...b, text: cutHeadTail(b.text, limit, note) } : b));
}

// Canonical JSON: object keys sorted, recursively.
export function canonicalJson(v: unknown): string {
  if (Array.isArray(v)) return `[${v.map(canonicalJson).join(",")}]`;
  if (v && typeof v === "object")
    return `{${Object.keys(v)
      .sort()
      .map((k) => `${JSON.stringify(k)}:${canonicalJson((v as Record<string, unknown>)[k])}`)
      .join(",")}}`;
  return JSON.stringify(v) ?? "null";
}

export function withTimeout<T>(work: Promise<T>, ms: number, message: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(message)), ms);
    work.then(
      (v) => (clearTimeout(t), resolve(v)),
      (e) => (clearTimeout(t), reject(e)),
    );
  });
}

export function defaultSleep(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal.aborted) return reject(abortError());
    const t = setTimeout(() => {
      signal.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    const onAbort = () => {
      clearTimeout(t);
      reject(abortError());
    };
    signal.addEventListener("abort", onAbort, { once: true });
  });
}

// The loop's waits and limits: the ones a caller set (tests: a fake clock, small limits) over the
// real clock and the standing limits.
export function loopPacing(given: {
  sleep?: (ms: number, signal: AbortSignal) => Promise<void>;
  limits?: Partial<typeof LOOP_LIMITS>;
}): { sleep: (ms: number, signal: AbortSignal) => Promise<void>; limits: typeof LOOP_LIMITS } {
  return { sleep: given.sleep ?? defaultSleep, limits: { ...LOOP_LIMITS, ...given.limits } };
}
