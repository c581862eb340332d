// One model request of the step loop: the stream of one attempt, its deltas passed on and its tool
// calls collected, retried for transient failures and malformed tool calls; the usage of every
// attempt is counted.
import { tryParseJson } from "../contract";
import { errorText } from "../platform";
import type { TurnEvent } from "./events";
import { abortError, isAbort } from "./model-types";
import { type ModelStreamEvent, type ProviderMessage, type ToolDefinition } from "../models";
import type { ToolCallRecord } from "./timeline";
import type { ModelRequestTracker } from "../models";
import {
  isMalformedToolCallError,
  isOverflowError,
  isRetryableError,
  retryDelay,
  TEXTS,
  type LOOP_LIMITS,
} from "./step-policy";
import type { StepLoopInput } from "./step-input";

// What one attempt answered.
export interface Attempt {
  text: string;
  reasoning: string;
  calls: ToolCallRecord[];
  finishReason?: string;
  overflow: boolean;
}

// What one attempt of a model request streamed, beside its collected answer.
interface AttemptState {
  out: Attempt;
  partial: Map<string, { name: string; json: string }>;
  malformed: string | null;
  retryable: string | null;
  tracker: ModelRequestTracker | null;
}

export class ModelRequest {
  // The usage of every attempt of the loop's requests.
  readonly usage = { inputTokens: 0, outputTokens: 0 };
  private readonly signal: AbortSignal;
  private readonly onEvent: (event: TurnEvent) => void;

  constructor(
    private readonly input: StepLoopInput,
    private readonly limits: typeof LOOP_LIMITS,
    private readonly sleep: (ms: number, signal: AbortSignal) => Promise<void>,
    // The tool definitions offered with the request.
    private readonly offered: () => ToolDefinition[],
  ) {
    this.signal = input.hooks.signal;
    this.onEvent = input.hooks.onEvent;
  }

  // One model request, retried for transient failures and malformed tool calls.
  async request(context: ProviderMessage[]): Promise<Attempt> {
    const { limits, signal } = this;
    let repair: string | null = null;
    for (let attempt = 1; ; attempt++) {
      const a: AttemptState = {
        out: { text: "", reasoning: "", calls: [], overflow: false },
        partial: new Map(),
        malformed: null,
        retryable: null,
        tracker: this.input.model.trackRequest?.(attempt) ?? null,
      };
      const out = a.out;
      const msgs = repair ? [...context, { role: "user" as const, content: repair }] : context;
      await this.streamAttempt(msgs, a);
      if (signal.aborted) throw abortError();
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
      await input.model.provider.stream({
        model: input.model.model,
        messages: msgs,
        systemPrompt: input.model.systemPrompt,
        tools: this.offered(),
        maxOutputTokens: input.model.maxOutputTokens,
        contextWindowTokens: input.model.contextWindowTokens,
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
          parsed = raw ? tryParseJson(raw) : {};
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
        // The request failed, whatever follows (a usage record included): it is logged so.
        a.tracker?.finish({ outcome: "failed", errorMessage: m });
        if (isMalformedToolCallError(m)) a.malformed = m;
        else if (isOverflowError(m)) out.overflow = true;
        else if (isRetryableError(m) && !this.producedAny(a)) a.retryable = m;
        else this.showError(a, m);
        return;
      }
    }
  }
}
