// The agent step loop: model requests and tool runs alternate until the model answers without a
// tool call. Transient provider failures are retried, malformed tool calls repaired, cut-off
// answers continued, repeated tool calls stopped, read-only tools run side by side, and every
// other tool waits for the user's permission.
//
// The loop holds its steps (continuations, nudges, repetition, the budget fit); `step-request.ts`
// holds one model request, `step-tools.ts` the tool calls and `step-rules.ts` the workspace rules
// around them; `step-policy.ts` the limits, texts and error classes.
import { abortError } from "./model-types";
import { type ContentBlock, type ProviderMessage, type TextBlock, type ToolResultBlock } from "../models";
import type { StepLoopInput, StepLoopResult } from "./step-input";
import { canonicalJson, LOOP_LIMITS, steeringMessage, TEXTS } from "./step-policy";
import { ModelRequest, type Attempt } from "./step-request";
import { ToolRunner } from "./step-tools";

const ACK_WORDS = new Set(["ok", "okay", "understood", "gotit", "acknowledged", "noted", "willdo"]);

export function runStepLoop(input: StepLoopInput): Promise<StepLoopResult> {
  return new StepLoop(input).run();
}

// The step loop of one turn: set-up, then steps (steering, fitting, the model request, cut-off
// answers, nudges, repetition, the batch of tool calls with permission, rules and protection)
// until the model answers without a tool call or the step limit is reached.
class StepLoop {
  private readonly limits: typeof LOOP_LIMITS;
  private readonly sleep: NonNullable<StepLoopInput["hooks"]["sleep"]>;
  private readonly signal: AbortSignal;
  private readonly onEvent: StepLoopInput["hooks"]["onEvent"];
  private readonly log: NonNullable<StepLoopInput["hooks"]["log"]>;
  private readonly messages: ProviderMessage[];
  private prevSignature: string | null = null;
  private repeats = 0;
  private continuations = 0;
  private ackNudges = 0;
  private taskInstructionLastStep = false;
  private overflowTrimmed = false;
  private steps = 0;
  private readonly tools: ToolRunner;
  private readonly model: ModelRequest;

  constructor(private readonly input: StepLoopInput) {
    this.limits = input.hooks.limits;
    this.sleep = input.hooks.sleep;
    this.signal = input.hooks.signal;
    this.onEvent = input.hooks.onEvent;
    this.log = input.hooks.log;
    this.messages = [...input.messages];
    this.tools = new ToolRunner(input, this.limits);
    this.model = new ModelRequest(input, this.limits, this.sleep, this.tools.offered);
  }

  async run(): Promise<StepLoopResult> {
    const { messages, limits } = this;
    if (this.input.tools.protectToolOutput)
      messages.splice(0, messages.length, ...(await this.tools.checkContext(messages)));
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
    return { messages: this.messages, usage: this.model.usage };
  }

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
      this.input.model.systemPrompt.includes("Project Instructions (AGENTS.md)")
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
    const out = await this.model.request(context);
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
    if (!this.input.hooks.drainSteering) return null;
    try {
      const texts = (await this.input.hooks.drainSteering(phase)).filter((t) => t.trim());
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
    if (!input.hooks.fitMessages) return messages;
    const fitted = input.hooks.fitMessages(messages, 1) ?? input.hooks.fitMessages(messages, 2);
    if (fitted) return fitted;
    const trimmed = this.overflowTrimmed ? null : (input.hooks.emergencyTrim?.(messages) ?? null);
    if (!trimmed) return "overflow";
    this.overflowTrimmed = true;
    messages.splice(0, messages.length, ...trimmed);
    return "trimmed";
  }

  // The provider reported a context overflow: the aggressive fit and the emergency trim, once.
  private trimAfterOverflow(): StepLoopResult | null {
    const { input, messages } = this;
    const second = input.hooks.fitMessages?.(messages, 2) ?? null;
    const trimmed = !this.overflowTrimmed ? (input.hooks.emergencyTrim?.(second ?? messages) ?? null) : null;
    if (!trimmed) return this.endWithOverflow();
    this.overflowTrimmed = true;
    messages.splice(0, messages.length, ...trimmed);
    return null;
  }

  // An answer without tool calls ends the turn, unless a history or acknowledgement nudge asks
  // the model once more.
  private answerWithoutTools(out: Attempt): StepLoopResult | null {
    const { messages, limits, onEvent } = this;
    const h = this.tools.history;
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

    const results: Array<ToolResultBlock | TextBlock> = await this.tools.runBatch(out.calls);
    results.push(...this.tools.rules.ruleBlocks());
    if (this.tools.taskListOpen && !out.calls.some((c) => c.name === "todo_write")) {
      results.push({ type: "text", text: TEXTS.taskInstruction });
      this.taskInstructionLastStep = true;
    }
    const after = await this.drain("after_tools");
    if (after) results.push({ type: "text", text: after });
    messages.push({ role: "user", content: results });
  }
}
