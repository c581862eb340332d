// The agent step loop: model requests and tool runs alternate until the model answers without a
// tool call. Transient provider failures are retried, malformed tool calls repaired, cut-off
// answers continued, repeated tool calls stopped, read-only tools run side by side, and every
// other tool waits for the user's permission.
import type { ModelRequestTracker } from "../models";
import { errorText } from "../platform";
import type { DrainSteering, RequestClarification, RequestPermission, TurnEvent } from "./events";
import { runClarification } from "./clarification";
import {
  abortError,
  isAbort,
  type ContentBlock,
  type ModelProviderClient,
  type ModelStreamEvent,
  type ProviderConfig,
  type ProviderMessage,
  type TextBlock,
  type ToolResultBlock,
} from "./model-types";
import { cutForChat, type ToolCallRecord } from "./timeline";
import { activityLine, ruleMatches, type RuleActivity, type WorkspaceRule } from "./rules";
import { READ_ONLY_TOOLS, resultText, type ToolRegistry, type ToolResult } from "./tools";
import type { ToolKnowledgeSource } from "../tools";
import { resolveMcpToolName, type McpToolRef, loadTools, toolAllowedForTurn, type TurnAccess } from "../tool-core";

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

// ---- error classes ----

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

// ---- output shaping for the model ----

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
  if (text.length <= room) return text;
  const rest = Math.max(80, room - note.length - 4);
  const head = Math.ceil(rest * 0.58);
  const tail = rest - head;
  return `${text.slice(0, head)}\n\n${note}\n\n${text.slice(text.length - tail)}`;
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

// ---- the loop ----

export interface StepLoopInput {
  messages: ProviderMessage[];
  provider: ModelProviderClient;
  model: string;
  systemPrompt: string;
  tools: ToolRegistry;
  conversationId: string;
  turnId: string;
  workspacePath?: string | null;
  sessionId?: string | null;
  sessionTasks?: Array<{ status?: string }>;
  maxOutputTokens?: number;
  contextWindowTokens?: number;
  signal: AbortSignal;
  drainSteering?: DrainSteering;
  onEvent: (event: TurnEvent) => void;
  requestPermission?: RequestPermission;
  requestClarification?: RequestClarification;
  // Fits the messages to the budget; null when they cannot fit (pass 2 is aggressive).
  fitMessages?: (messages: ProviderMessage[], pass: 1 | 2) => ProviderMessage[] | null;
  emergencyTrim?: (messages: ProviderMessage[]) => ProviderMessage[] | null;
  // Workspace rules around tool calls, and the user's prompt they match against.
  rules?: WorkspaceRule[];
  prompt?: string;
  // Waits (retry delays); tests pass a fake clock.
  sleep?: (ms: number, signal: AbortSignal) => Promise<void>;
  limits?: Partial<typeof LOOP_LIMITS>;
  log?: (event: string, message: string, context?: unknown) => void;
  // Calls a tool of a connected MCP server (a name the registry does not hold that names one).
  callMcpTool?: (ref: McpToolRef, input: Record<string, unknown>, signal: AbortSignal) => Promise<ToolResult>;
  // Tool-output protection: the personal-data redaction of one text of a result. `live` is false
  // for the re-check of results that came with the context (no statistics for those).
  protectToolOutput?: (
    text: string,
    signal: AbortSignal,
    ref: { toolCallId: string; live: boolean },
  ) => Promise<string>;
  // Names offered from the first step on besides the registry's core set.
  initialLoadedToolNames?: string[];
  // The turn's active knowledge sources: their extensions' tools are offered from the first step,
  // and extension tools reach them.
  knowledgeSources?: ToolKnowledgeSource[];
  // The turn's access switches: a tool they turn off is neither offered nor run.
  turnAccess?: TurnAccess;
  // The provider of `provider`, for tools that ask the turn's model themselves.
  providerConfig?: ProviderConfig;
  // Request accounting of each model request (its usage row and log lines), by attempt number.
  trackRequest?: (attempt: number) => ModelRequestTracker;
}

export interface StepLoopResult {
  messages: ProviderMessage[];
  usage: { inputTokens: number; outputTokens: number };
}

function withTimeout<T>(work: Promise<T>, ms: number, message: string): Promise<T> {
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

interface Attempt {
  text: string;
  reasoning: string;
  calls: ToolCallRecord[];
  finishReason?: string;
  overflow: boolean;
}

const ACK_WORDS = new Set(["ok", "okay", "understood", "gotit", "acknowledged", "noted", "willdo"]);

export function runStepLoop(input: StepLoopInput): Promise<StepLoopResult> {
  return new StepLoop(input).run();
}

// What one attempt of a model request streamed, beside its collected answer.
interface AttemptState {
  out: Attempt;
  partial: Map<string, { name: string; json: string }>;
  malformed: string | null;
  retryable: string | null;
  tracker: ModelRequestTracker | null;
}

// The step loop of one turn: set-up, then steps (steering, fitting, the model request, cut-off
// answers, nudges, repetition, the batch of tool calls with permission, rules and protection)
// until the model answers without a tool call or the step limit is reached.
class StepLoop {
  private readonly limits: typeof LOOP_LIMITS;
  private readonly sleep: NonNullable<StepLoopInput["sleep"]>;
  private readonly signal: AbortSignal;
  private readonly onEvent: StepLoopInput["onEvent"];
  private readonly log: NonNullable<StepLoopInput["log"]>;
  private readonly messages: ProviderMessage[];
  private readonly usage = { inputTokens: 0, outputTokens: 0 };
  private taskListOpen: boolean;
  private prevSignature: string | null = null;
  private repeats = 0;
  private continuations = 0;
  private ackNudges = 0;
  private taskInstructionLastStep = false;
  private history: { query: string; nudges: number } | null = null;
  private overflowTrimmed = false;
  private steps = 0;
  // The offered tools: the core set and the caller's names, then what search_tools loads (the
  // newest twelve); every registered tool when the registry has no core set.
  private readonly core: string[] | null;
  private loaded: string[] | null;
  // Tool calls of this loop: their results were protected when they came in.
  private readonly produced = new Set<string>();
  // Workspace rules around the calls, and what they did this step.
  private readonly rules: WorkspaceRule[];
  private activities: RuleActivity[] = [];
  private ruleOutputs: string[] = [];
  private beforeOutputs: string[] = [];
  private followUps: string[] = [];

  constructor(private readonly input: StepLoopInput) {
    this.limits = { ...LOOP_LIMITS, ...input.limits };
    this.sleep = input.sleep ?? defaultSleep;
    this.signal = input.signal;
    this.onEvent = input.onEvent;
    this.log = input.log ?? (() => {});
    this.messages = [...input.messages];
    this.taskListOpen = (input.sessionTasks ?? []).some((t) => t.status !== "completed");
    this.core = input.tools.core ?? null;
    const sourceTools = input.tools.toolsOfExtensions(
      (input.knowledgeSources ?? []).map((k) => k.extensionId).filter((e): e is string => !!e),
    );
    this.loaded = this.core
      ? loadTools([], [...this.core, ...(input.initialLoadedToolNames ?? []), ...sourceTools], this.core)
      : null;
    this.rules = input.rules ?? [];
  }

  async run(): Promise<StepLoopResult> {
    const { messages, limits } = this;
    if (this.input.protectToolOutput) messages.splice(0, messages.length, ...(await this.checkContext(messages)));
    while (this.steps < limits.steps) {
      this.throwIfAborted();
      this.steps++;
      const done = await this.step();
      if (done) return done;
    }
    this.throwIfAborted();
    this.onEvent({ type: "text_delta", delta: TEXTS.stepLimit });
    messages.push({ role: "assistant", content: TEXTS.stepLimit });
    this.onEvent({ type: "turn_complete" });
    return this.result();
  }

  private result(): StepLoopResult {
    return { messages: this.messages, usage: this.usage };
  }

  private readonly allowed = (name: string): boolean =>
    !this.input.turnAccess || toolAllowedForTurn(name, this.input.turnAccess);

  private throwIfAborted(): void {
    if (this.signal.aborted) throw abortError();
  }

  private endWithError(message: string): StepLoopResult {
    this.messages.push({ role: "assistant", content: [{ type: "text", text: `**Error:** ${message}` }] });
    this.onEvent({ type: "error", message });
    this.onEvent({ type: "turn_complete" });
    return this.result();
  }

  private endWithOverflow(): StepLoopResult {
    return this.endWithError(
      this.input.systemPrompt.includes("Project Instructions (AGENTS.md)")
        ? TEXTS.overflowProject
        : TEXTS.overflowLocal,
    );
  }

  // One step; its result ends the loop, null goes on to the next step.
  private async step(): Promise<StepLoopResult | null> {
    const { messages, limits, onEvent } = this;
    const steer = await this.drain("before_model");
    if (steer) messages.push({ role: "user", content: steer });

    const context = this.fitToBudget();
    if (context === "trimmed") {
      this.steps--;
      return null;
    }
    if (context === "overflow") return this.endWithOverflow();
    onEvent({ type: "awaiting_model" });
    const out = await this.request(context);
    this.throwIfAborted();
    if (out.overflow) return this.trimAfterOverflow();

    const cutOff = out.finishReason === "length" || out.finishReason === "max_tokens";
    if (cutOff) {
      if (this.continuations < limits.continuations) {
        this.continuations++;
        messages.push({ role: "assistant", content: out.text || TEXTS.partialToolCall });
        messages.push({ role: "user", content: out.calls.length ? TEXTS.continueWithTools : TEXTS.continueText });
        return null;
      }
      if (out.calls.length) {
        if (out.text) messages.push({ role: "assistant", content: out.text });
        return this.endWithError(TEXTS.partialToolCall);
      }
    }

    if (out.calls.length === 0) return this.answerWithoutTools(out);
    this.taskInstructionLastStep = false;
    if (this.repeating(out)) {
      for (const c of out.calls)
        onEvent({ type: "tool_result", toolCallId: c.id, result: TEXTS.repetition, isError: true });
      if (out.text) messages.push({ role: "assistant", content: out.text });
      return this.endWithError(TEXTS.repetition);
    }
    await this.runCalls(out);
    return null;
  }

  private async drain(phase: "before_model" | "after_tools"): Promise<string | null> {
    if (!this.input.drainSteering) return null;
    try {
      const texts = (await this.input.drainSteering(phase)).filter((t) => t.trim());
      return texts.length ? steeringMessage(texts) : null;
    } catch {
      this.log("steering_failed", "[assistant] failed to drain steering guidance");
      return null;
    }
  }

  // The messages fitted to the budget (normal, then aggressive); when neither fits, the emergency
  // trim replaces the list once ("trimmed": the step runs again without counting).
  private fitToBudget(): ProviderMessage[] | "trimmed" | "overflow" {
    const { input, messages } = this;
    if (!input.fitMessages) return messages;
    const fitted = input.fitMessages(messages, 1) ?? input.fitMessages(messages, 2);
    if (fitted) return fitted;
    const trimmed = this.overflowTrimmed ? null : (input.emergencyTrim?.(messages) ?? null);
    if (!trimmed) return "overflow";
    this.overflowTrimmed = true;
    messages.splice(0, messages.length, ...trimmed);
    return "trimmed";
  }

  // The provider reported a context overflow: the aggressive fit and the emergency trim, once.
  private trimAfterOverflow(): StepLoopResult | null {
    const { input, messages } = this;
    const second = input.fitMessages?.(messages, 2) ?? null;
    const trimmed = !this.overflowTrimmed ? (input.emergencyTrim?.(second ?? messages) ?? null) : null;
    if (!trimmed) return this.endWithOverflow();
    this.overflowTrimmed = true;
    messages.splice(0, messages.length, ...trimmed);
    return null;
  }

  // An answer without tool calls ends the turn, unless a history or acknowledgement nudge asks
  // the model once more.
  private answerWithoutTools(out: Attempt): StepLoopResult | null {
    const { messages, limits, onEvent } = this;
    const h = this.history;
    if (h && h.nudges < limits.historyNudges) {
      h.nudges++;
      if (out.text) onEvent({ type: "text_retract", chars: out.text.length });
      messages.push({ role: "user", content: `${TEXTS.historyNudge}\nHistory query: ${h.query}` });
      return null;
    }
    const word = out.text.toLowerCase().replace(/['"`’‘“”.,!?;:\-\s]/g, "");
    if (this.taskInstructionLastStep && ACK_WORDS.has(word) && this.ackNudges < limits.ackNudges) {
      this.ackNudges++;
      this.taskInstructionLastStep = false;
      onEvent({ type: "text_retract", chars: out.text.length });
      messages.push({ role: "user", content: TEXTS.ackNudge });
      return null;
    }
    if (out.text) messages.push({ role: "assistant", content: out.text });
    onEvent({ type: "turn_complete" });
    return this.result();
  }

  // The same batch of calls once too often.
  private repeating(out: Attempt): boolean {
    const signature = out.calls.map((c) => `${c.name}:${canonicalJson(c.input)}`).join("\n");
    this.repeats = signature === this.prevSignature ? this.repeats + 1 : 1;
    this.prevSignature = signature;
    return this.repeats > this.limits.repeats;
  }

  // The assistant message with its calls, then one user message with their results, the rules'
  // texts, the task-list instruction and steering after the tools.
  private async runCalls(out: Attempt): Promise<void> {
    const { messages } = this;
    const assistant: ContentBlock[] = [];
    if (out.text) assistant.push({ type: "text", text: out.text });
    for (const c of out.calls) assistant.push({ type: "tool_use", id: c.id, name: c.name, input: c.input });
    messages.push({ role: "assistant", content: assistant });

    const results: Array<ToolResultBlock | TextBlock> = await this.runBatch(out.calls);
    results.push(...this.ruleBlocks());
    if (this.taskListOpen && !out.calls.some((c) => c.name === "todo_write")) {
      results.push({ type: "text", text: TEXTS.taskInstruction });
      this.taskInstructionLastStep = true;
    }
    const after = await this.drain("after_tools");
    if (after) results.push({ type: "text", text: after });
    messages.push({ role: "user", content: results });
  }

  // ---- one model request ----

  // One model request, retried for transient failures and malformed tool calls.
  private async request(context: ProviderMessage[]): Promise<Attempt> {
    const { limits, signal } = this;
    let repair: string | null = null;
    for (let attempt = 1; ; attempt++) {
      const a: AttemptState = {
        out: { text: "", reasoning: "", calls: [], overflow: false },
        partial: new Map(),
        malformed: null,
        retryable: null,
        tracker: this.input.trackRequest?.(attempt) ?? null,
      };
      const out = a.out;
      const msgs = repair ? [...context, { role: "user" as const, content: repair }] : context;
      await this.streamAttempt(msgs, a);
      this.throwIfAborted();
      if (out.overflow) return out;
      if (a.malformed !== null) {
        if (!out.text && !out.reasoning && attempt < limits.attempts) {
          await this.sleep(retryDelay(attempt), signal);
          repair = [
            "Your previous response produced malformed tool-call data and the app could not execute it.",
            "Retry now with at most one tool call.",
            "The tool call arguments must be valid JSON matching the tool schema.",
            "If you do not need a tool, answer in normal text.",
            `Provider error: ${a.malformed}`,
          ].join("\n");
          continue;
        }
        out.calls = [];
        this.showError(a, TEXTS.malformedFinal);
        return out;
      }
      if (a.retryable !== null) {
        if (attempt < limits.attempts) {
          await this.sleep(retryDelay(attempt), signal);
          continue;
        }
        this.showError(a, a.retryable);
      }
      return out;
    }
  }

  private showError(a: AttemptState, message: string): void {
    a.out.text += `${a.out.text ? "\n\n" : ""}**Error:** ${message}`;
    this.onEvent({ type: "error", message });
  }

  private producedAny(a: AttemptState): boolean {
    return a.out.text.length > 0 || a.out.reasoning.length > 0 || a.out.calls.length > 0;
  }

  private async streamAttempt(msgs: ProviderMessage[], a: AttemptState): Promise<void> {
    const { input, signal } = this;
    try {
      await input.provider.stream({
        model: input.model,
        messages: msgs,
        systemPrompt: input.systemPrompt,
        tools: input.tools.offered(this.loaded).filter((d) => this.allowed(d.name)),
        maxOutputTokens: input.maxOutputTokens,
        contextWindowTokens: input.contextWindowTokens,
        signal,
        onEvent: (ev) => this.streamEvent(ev, a),
      });
      a.tracker?.finish({ outcome: signal.aborted ? "aborted" : "completed" });
    } catch (err) {
      if (isAbort(err) || signal.aborted) {
        a.tracker?.finish({ outcome: "aborted" });
        throw abortError();
      }
      const m = errorText(err);
      a.tracker?.finish({ outcome: "failed", errorMessage: m });
      if (isOverflowError(m)) a.out.overflow = true;
      else if (isMalformedToolCallError(m)) a.malformed = m;
      else if (isRetryableError(m) && !this.producedAny(a)) a.retryable = m;
      else throw err;
    }
  }

  // The stream's events, filtered: deltas stream on, tool calls are collected and announced,
  // malformed calls, overflows and retryable errors are remembered for the attempt.
  private streamEvent(ev: ModelStreamEvent, a: AttemptState): void {
    const { onEvent, usage } = this;
    const out = a.out;
    if (this.signal.aborted) return;
    switch (ev.type) {
      case "text_delta":
        if (!ev.delta) return;
        out.text += ev.delta;
        onEvent({ type: "text_delta", delta: ev.delta });
        return;
      case "reasoning_delta":
        if (!ev.delta) return;
        out.reasoning += ev.delta;
        onEvent({ type: "reasoning_delta", delta: ev.delta });
        return;
      case "tool_use_start":
        a.partial.set(ev.id, { name: ev.name, json: "" });
        return;
      case "tool_use_delta": {
        const p = a.partial.get(ev.id);
        if (p) p.json += ev.delta;
        return;
      }
      case "tool_use_end": {
        const p = a.partial.get(ev.id);
        let parsed: unknown = ev.input;
        const given =
          ev.input && typeof ev.input === "object" && !Array.isArray(ev.input) && Object.keys(ev.input).length > 0;
        if (!given) {
          const raw = (p?.json ?? "").trim();
          try {
            parsed = raw ? JSON.parse(raw) : {};
          } catch {
            parsed = null;
          }
        }
        if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) {
          a.malformed = `The arguments of tool call ${p?.name ?? ev.id} could not be parsed.`;
          return;
        }
        const call: ToolCallRecord = {
          id: ev.id,
          name: p?.name ?? "tool",
          input: parsed as Record<string, unknown>,
          status: "pending",
        };
        out.calls.push(call);
        onEvent({ type: "tool_call_start", toolCall: { ...call } });
        onEvent({ type: "tool_call_input", toolCallId: call.id, input: call.input });
        return;
      }
      case "message_complete":
        if (ev.finishReason) out.finishReason = ev.finishReason;
        if (ev.usage) {
          const i = ev.usage.input_tokens ?? 0;
          const o = ev.usage.output_tokens ?? 0;
          usage.inputTokens += i;
          usage.outputTokens += o;
          onEvent({ type: "usage", inputTokens: i, outputTokens: o });
          void a.tracker?.recordUsage(ev.usage);
        }
        return;
      case "error": {
        const m = ev.message;
        if (isMalformedToolCallError(m)) a.malformed = m;
        else if (isOverflowError(m)) out.overflow = true;
        else if (isRetryableError(m) && !this.producedAny(a)) a.retryable = m;
        else this.showError(a, m);
        return;
      }
    }
  }

  // ---- one batch of tool calls ----

  private async permit(call: ToolCallRecord): Promise<ToolResult | null> {
    const { input, signal } = this;
    if (!input.requestPermission) return null;
    try {
      const answer = await input.requestPermission(call, { preapproved: input.tools.preapproved.has(call.name) });
      const decision = typeof answer === "string" ? answer : answer.decision;
      if (decision === "allow") return null;
      const msg = typeof answer === "object" && answer.denyMessage ? answer.denyMessage : TEXTS.permissionDenied;
      return { content: msg, isError: true, metadata: { permissionDenied: true } };
    } catch (err) {
      if (isAbort(err) || signal.aborted) throw abortError();
      this.log("permission_failed", "Tool permission request failed", { tool: call.name });
      return { content: `${TEXTS.toolStopped} ${errorText(err)}`, isError: true };
    }
  }

  private async execute(call: ToolCallRecord): Promise<ToolResult> {
    const { input, signal, onEvent, limits } = this;
    onEvent({ type: "tool_executing", toolCallId: call.id });
    this.log("tool_execution_started", "Tool execution started", {
      tool: call.name,
      inputKeys: Object.keys(call.input).sort(),
    });
    const tool = input.tools.get(call.name);
    try {
      // MCP tools go straight to their server under the time limit, whether or not a registry
      // offers them.
      const mcp = input.callMcpTool ? resolveMcpToolName(call.name) : null;
      if (mcp)
        return await withTimeout(
          input.callMcpTool!(mcp, call.input, signal),
          limits.mcpTimeoutMs,
          `The MCP tool ${call.name} did not answer within ${Math.round(limits.mcpTimeoutMs / 1000)} seconds.`,
        );
      if (!tool || !this.allowed(call.name)) throw new Error(`The tool ${call.name} is not available.`);
      return await tool.run(call.input, {
        toolCallId: call.id,
        conversationId: input.conversationId,
        turnId: input.turnId,
        workspacePath: input.workspacePath ?? null,
        signal,
        onOutput: (output) => onEvent({ type: "tool_output", toolCallId: call.id, output: cutForChat(output) }),
        loadedToolNames: new Set((this.loaded ?? input.tools.definitions().map((d) => d.name)).filter(this.allowed)),
        ...(input.turnAccess ? { turnAccess: input.turnAccess } : {}),
        ...(input.knowledgeSources?.length ? { knowledgeSources: input.knowledgeSources } : {}),
        ...(input.providerConfig
          ? { turnModel: { provider: input.providerConfig, model: input.model, client: input.provider } }
          : {}),
      });
    } catch (err) {
      if (isAbort(err) || signal.aborted) throw abortError();
      this.log("tool_execution_failed", "Tool execution failed", { tool: call.name });
      return { content: `${TEXTS.toolStopped} ${errorText(err)}`, isError: true };
    }
  }

  // Every non-blank text of a result passes the redaction; when one cannot, nothing of the raw
  // result reaches the model.
  private async protect(r: ToolResult, toolCallId: string): Promise<ToolResult> {
    const redact = this.input.protectToolOutput;
    const signal = this.signal;
    if (!redact) return r;
    const one = (t: string) => (t.trim() ? redact(t, signal, { toolCallId, live: true }) : Promise.resolve(t));
    try {
      const content =
        typeof r.content === "string"
          ? await one(r.content)
          : await Promise.all(r.content.map(async (b) => (b.type === "text" ? { ...b, text: await one(b.text) } : b)));
      return { ...r, content, ...(r.text !== undefined ? { text: await one(r.text) } : {}) };
    } catch (err) {
      if (isAbort(err) || signal.aborted) throw abortError();
      this.log("tool_output_protection_failed", "Tool output could not be checked", { error: errorText(err) });
      return { content: TEXTS.protectionFailed, isError: true, metadata: r.metadata };
    }
  }

  // Results that came with the context (earlier turns, perhaps from before protection was on) are
  // checked too before a model sees them; the protection's cache answers repeats.
  private async checkContext(msgs: ProviderMessage[]): Promise<ProviderMessage[]> {
    const redact = this.input.protectToolOutput;
    const { signal, produced } = this;
    if (!redact) return msgs;
    const out: ProviderMessage[] = [];
    for (const m of msgs) {
      if (
        m.role !== "user" ||
        typeof m.content === "string" ||
        !m.content.some((b) => b.type === "tool_result" && !produced.has(b.tool_use_id))
      ) {
        out.push(m);
        continue;
      }
      const content: ContentBlock[] = [];
      for (const b of m.content) {
        if (b.type !== "tool_result" || produced.has(b.tool_use_id)) {
          content.push(b);
          continue;
        }
        const one = (t: string) =>
          t.trim() ? redact(t, signal, { toolCallId: b.tool_use_id, live: false }) : Promise.resolve(t);
        try {
          const c =
            typeof b.content === "string"
              ? await one(b.content)
              : await Promise.all(
                  b.content.map(async (x) => (x.type === "text" ? { ...x, text: await one(x.text) } : x)),
                );
          content.push({ ...b, content: c });
        } catch (err) {
          if (isAbort(err) || signal.aborted) throw abortError();
          this.log("tool_output_protection_failed", "Tool output could not be checked", { error: errorText(err) });
          content.push({
            type: "tool_result",
            tool_use_id: b.tool_use_id,
            content: TEXTS.protectionFailed,
            is_error: true,
          });
        }
      }
      out.push({ ...m, content });
    }
    return out;
  }

  private finish(call: ToolCallRecord, r: ToolResult): ToolResultBlock {
    const { onEvent } = this;
    this.produced.add(call.id);
    const display = r.text ?? resultText(r.content);
    const isError = r.isError === true;
    onEvent({ type: "tool_result", toolCallId: call.id, result: cutForChat(display), isError, metadata: r.metadata });
    const tasks = r.metadata?.tasks;
    if (Array.isArray(tasks)) {
      onEvent({ type: "tasks_updated", tasks });
      this.taskListOpen = tasks.some((t) => (t as { status?: string })?.status !== "completed");
    }
    const found = (r.metadata?.historySearch as { resultCount?: number } | undefined)?.resultCount ?? 0;
    if (call.name === "history_search" && !isError && found > 0)
      this.history = { query: typeof call.input.query === "string" ? call.input.query : "chat history", nudges: 0 };
    if (call.name === "history_fetch" && !isError) this.history = null;
    const block: ToolResultBlock = {
      type: "tool_result",
      tool_use_id: call.id,
      content: shapeForModel(call.name, call.input, r.content),
    };
    if (isError) block.is_error = true;
    return block;
  }

  // ---- workspace rules around a call ----

  private ruleCtx(call: ToolCallRecord, result?: ToolResult) {
    return {
      workspacePath: this.input.workspacePath ?? null,
      prompt: this.input.prompt ?? "",
      toolName: call.name,
      input: call.input,
      result: result ? (result.text ?? resultText(result.content)) : undefined,
      changedFiles:
        Array.isArray(result?.metadata?.changedFiles) && (result.metadata.changedFiles as unknown[]).length > 0,
    };
  }

  private async runRuleCommand(
    rule: WorkspaceRule,
    call: ToolCallRecord,
    index: number,
    before: boolean,
  ): Promise<string> {
    const { onEvent } = this;
    const a = rule.action;
    const record: ToolCallRecord = {
      id: `rule-command-${rule.id}-${call.id}-${index}`,
      name: "shell",
      input: { command: a.command, cwd: a.cwd, timeout_ms: a.timeoutMs },
      status: "pending",
    };
    onEvent({ type: "tool_call_start", toolCall: { ...record }, beforeToolCallId: before ? call.id : undefined });
    const r = await this.protect(await this.execute(record), record.id);
    const text = r.text ?? resultText(r.content);
    onEvent({
      type: "tool_result",
      toolCallId: record.id,
      result: cutForChat(text),
      isError: r.isError === true,
      metadata: r.metadata,
    });
    const ok = r.isError !== true;
    this.activities.push({
      rule: rule.name,
      status: ok ? "Command succeeded" : "Command failed",
      event: rule.event,
      action: "run_command",
    });
    return [
      `Rule ran automatically: ${rule.name}`,
      `Status: ${ok ? "Succeeded" : "Failed"}`,
      ...(a.cwd ? [`Folder: ${a.cwd}`] : []),
      `Command: ${a.command}`,
      "Output:",
      shapeForModel("shell", {}, text || "(no output)") as string,
    ].join("\n");
  }

  // null: the call may go ahead (after any before-action commands ran).
  private async preRules(call: ToolCallRecord): Promise<ToolResult | null> {
    const matched = this.rules.filter((r) => ruleMatches(r, "pre_tool_use", this.ruleCtx(call)));
    const block = matched.find((r) => r.action.type === "block_tool");
    if (block) {
      this.activities.push({ rule: block.name, status: "Stopped action", event: "pre_tool_use", action: "block_tool" });
      return { content: `Stopped by rule '${block.name}': ${block.action.message}`, isError: true };
    }
    let i = 0;
    for (const r of matched)
      if (r.action.type === "run_command") this.beforeOutputs.push(await this.runRuleCommand(r, call, i++, true));
    return null;
  }

  // Notes and follow-ups of the rules after a call; the commands to run once its result is out.
  private postRules(call: ToolCallRecord, result: ToolResult): { result: ToolResult; commands: WorkspaceRule[] } {
    const matched = this.rules.filter((r) => ruleMatches(r, "post_tool_use", this.ruleCtx(call, result)));
    const notes: string[] = [];
    for (const r of matched) {
      if (r.action.type === "append_tool_result") {
        notes.push(r.action.message!);
        this.activities.push({
          rule: r.name,
          status: "Added note",
          event: "post_tool_use",
          action: "append_tool_result",
        });
      } else if (r.action.type === "request_follow_up") {
        this.followUps.push(`- ${r.name}: ${r.action.message}`);
        this.activities.push({
          rule: r.name,
          status: "Queued follow-up",
          event: "post_tool_use",
          action: "request_follow_up",
        });
      }
    }
    if (notes.length) {
      const tail = `\n\nRule notes:\n${notes.map((n) => `- ${n}`).join("\n")}`;
      const content =
        typeof result.content === "string"
          ? result.content + tail
          : [...result.content, { type: "text" as const, text: tail.trimStart() }];
      result = { ...result, content, text: result.text !== undefined ? result.text + tail : undefined };
    }
    return { result, commands: matched.filter((r) => r.action.type === "run_command") };
  }

  private ruleBlocks(): TextBlock[] {
    const out: TextBlock[] = [];
    const uniq = (xs: string[]) => [...new Set(xs)];
    if (this.beforeOutputs.length)
      out.push({ type: "text", text: `Before-action rule command output:\n${this.beforeOutputs.join("\n\n")}` });
    if (this.activities.length)
      out.push({
        type: "text",
        text: `Rule activity for this turn:\n${uniq(this.activities.map(activityLine)).join("\n")}`,
      });
    if (this.ruleOutputs.length)
      out.push({
        type: "text",
        text: `Automatic rule command output for this turn:\n${this.ruleOutputs.join("\n\n")}`,
      });
    if (this.followUps.length)
      out.push({ type: "text", text: `Rule follow-up for this turn:\n${uniq(this.followUps).join("\n")}` });
    this.activities = [];
    this.ruleOutputs = [];
    this.beforeOutputs = [];
    this.followUps = [];
    return out;
  }

  // Post-processing of one call in call order: rules, the result block, then the rule commands.
  private async complete(call: ToolCallRecord, raw: ToolResult): Promise<ToolResultBlock> {
    const names = raw.metadata?.loadedToolNames;
    if (this.loaded && this.core && Array.isArray(names) && !raw.isError)
      this.loaded = loadTools(
        this.loaded,
        names.filter((n): n is string => typeof n === "string"),
        this.core,
      );
    if (raw.metadata?.mcpToolsChanged) await this.input.tools.refresh();
    const r = await this.protect(raw, call.id);
    const post = this.postRules(call, r);
    const block = this.finish(call, post.result);
    let i = 0;
    for (const rule of post.commands) this.ruleOutputs.push(await this.runRuleCommand(rule, call, i++, false));
    return block;
  }

  // The calls in the model's order: a question alone, any other call that is not read-only after
  // its permission, a run of read-only calls permitted one by one and executed side by side.
  private async runBatch(calls: ToolCallRecord[]): Promise<ToolResultBlock[]> {
    const blocks: ToolResultBlock[] = [];
    let i = 0;
    while (i < calls.length) {
      this.throwIfAborted();
      const call = calls[i];
      if (call.name === "request_clarification") {
        blocks.push(this.finish(call, await runClarification(call, this.input, this.signal)));
        i++;
        continue;
      }
      if (!READ_ONLY_TOOLS.has(call.name)) {
        const refused = (await this.preRules(call)) ?? (await this.permit(call));
        this.throwIfAborted();
        blocks.push(await this.complete(call, refused ?? (await this.execute(call))));
        i++;
        continue;
      }
      let j = i;
      while (j < calls.length && READ_ONLY_TOOLS.has(calls[j].name)) j++;
      const run = calls.slice(i, j);
      const refusals: Array<ToolResult | null> = [];
      for (const c of run) {
        refusals.push((await this.preRules(c)) ?? (await this.permit(c)));
        this.throwIfAborted();
      }
      const results = await Promise.all(run.map(async (c, k) => refusals[k] ?? this.execute(c)));
      this.throwIfAborted();
      for (let k = 0; k < run.length; k++) blocks.push(await this.complete(run[k], results[k]));
      i = j;
    }
    return blocks;
  }
}
