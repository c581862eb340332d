// The answer of a conversation turn as its events build it: the text, the reasoning, the tool
// calls and the request counts the session's calibration needs.
import type { TurnEvent } from "./events";
import { joinStepText, type ToolCallRecord } from "./timeline";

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
