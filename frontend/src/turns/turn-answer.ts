// The answer of a conversation turn as its events build it: the text, the reasoning, the tool
// calls and the request counts the session's calibration needs. An agent's prompt follows its tool
// calls with the same `followToolCalls`.
import type { TurnEvent } from "./events";
import { joinStepText, type ToolCallRecord, type ToolCallStatus } from "./timeline";

// Keeps a turn's list of tool calls up to date with one event: a call joins once when it starts (in
// `startStatus` when given, else as it came), its input, execution and result land on it. Returns
// the call the event is about, when the list has it.
export function followToolCalls(
  calls: ToolCallRecord[],
  e: TurnEvent,
  startStatus?: ToolCallStatus,
): ToolCallRecord | undefined {
  switch (e.type) {
    case "tool_call_start": {
      const known = calls.find((c) => c.id === e.toolCall.id);
      if (known) return known;
      const call = startStatus ? { ...e.toolCall, status: startStatus } : { ...e.toolCall };
      calls.push(call);
      return call;
    }
    case "tool_call_input": {
      const c = calls.find((x) => x.id === e.toolCallId);
      if (c) c.input = e.input;
      return c;
    }
    case "tool_executing": {
      const c = calls.find((x) => x.id === e.toolCallId);
      if (c) c.status = "executing";
      return c;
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
      return c;
    }
    default:
      return undefined;
  }
}

export class TurnAnswer {
  text = "";
  reasoning = "";
  readonly calls: ToolCallRecord[] = [];
  // The first request's real input count and the last request's counts: the prompt-usage record
  // and the calibration of the session.
  firstInputTokens: number | null = null;
  lastRequest: { input_tokens: number; output_tokens: number } | null = null;
  private afterTools = false;

  constructor(private readonly emit: (event: TurnEvent) => void) {}

  // A failure note after what was answered.
  appendError(message: string): void {
    this.text += `${this.text ? "\n\n" : ""}**Error:** ${message}`;
  }

  // Every event goes on to the caller.
  readonly collect = (e: TurnEvent): void => {
    if (e.type === "tool_call_start") this.afterTools = true;
    followToolCalls(this.calls, e);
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
      case "error":
        this.appendError(e.message);
        break;
      case "usage":
        if (this.firstInputTokens === null && e.inputTokens > 0) this.firstInputTokens = e.inputTokens;
        this.lastRequest = { input_tokens: e.inputTokens, output_tokens: e.outputTokens };
        break;
    }
    this.emit(e);
  };
}
