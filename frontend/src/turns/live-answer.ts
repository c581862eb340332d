// The live answer of a running turn: each turn event applied to the growing answer and to the
// conversation's state, the live copy the chat paints (once a frame), and the crash-safe draft.
import { signal } from "@preact/signals";
import type { Env, TimerId } from "../platform";
import type { DraftPayload } from "./conversation-db";
import type { AssistantState, ConversationViews } from "./conversation-views";
import type { TurnEvent } from "./events";
import {
  addToolCall,
  appendText,
  cloneAnswer,
  cutForChat,
  retractText,
  updateToolCall,
  type AnswerState,
} from "./timeline";

export const STORE_TIMING = { liveFallbackMs: 250, draftDelayMs: 600 };

// Writes the draft of one turn 600 ms after a change (or at once), one write at a time.
export class DraftWriter {
  // eslint-disable-next-line @typescript-eslint/no-redundant-type-constituents -- TimerId is opaque; null is "no timer"
  private timer: TimerId | null = null;
  private chain: Promise<void> = Promise.resolve();
  private stopped = false;

  constructor(
    private readonly env: Env,
    private readonly payload: () => DraftPayload,
    private readonly write: (p: DraftPayload) => Promise<void>,
    private readonly onError: (err: unknown) => void,
    private readonly delayMs = STORE_TIMING.draftDelayMs,
  ) {}

  // A write already scheduled is kept, not pushed back: an answer that streams without a pause
  // is still saved every 600 ms.
  schedule(): void {
    if (this.stopped || this.timer !== null) return;
    this.timer = this.env.setTimeout(() => {
      this.timer = null;
      void this.flush();
    }, this.delayMs);
  }

  flush(): Promise<void> {
    if (this.timer !== null) {
      this.env.clearTimeout(this.timer);
      this.timer = null;
    }
    const p = this.payload();
    if (!p.content && !p.reasoning && p.toolCalls.length === 0) return this.chain;
    const snapshot = JSON.parse(JSON.stringify(p)) as DraftPayload;
    this.chain = this.chain.then(() => this.write(snapshot)).catch(this.onError);
    return this.chain;
  }

  // No more writes; resolves once the last one is done.
  stop(): Promise<void> {
    this.stopped = true;
    if (this.timer !== null) this.env.clearTimeout(this.timer);
    this.timer = null;
    return this.chain;
  }
}

// The live copy of every answer being written, keyed by assistant message id.
export class LiveAnswers {
  readonly live = signal<Record<string, AnswerState>>({});
  // eslint-disable-next-line @typescript-eslint/no-redundant-type-constituents -- TimerId is opaque; null is "no timer"
  private liveTimer: TimerId | null = null;
  // eslint-disable-next-line @typescript-eslint/no-redundant-type-constituents -- TimerId is opaque; null is "no timer"
  private liveFrame: TimerId | null = null;
  private pendingLive = new Map<string, AnswerState>();

  constructor(private readonly deps: { env: Env }) {}

  // The live copy goes out at most once a frame (the chat parses and paints the growing answer at
  // most once a frame, and the composer's keys are not kept waiting behind it); a window that paints
  // no frames (hidden) gets it from a timer. Tool events go out at once.
  publish(answer: AnswerState, now: boolean) {
    this.pendingLive.set(answer.id, answer);
    if (now) return this.flushLive();
    if (this.liveFrame === null)
      this.liveFrame = this.deps.env.requestFrame(() => {
        this.liveFrame = null;
        this.flushLive();
      });
    if (this.liveTimer === null)
      this.liveTimer = this.deps.env.setTimeout(() => {
        this.liveTimer = null;
        this.flushLive();
      }, STORE_TIMING.liveFallbackMs);
  }

  flushLive() {
    if (this.liveTimer !== null) {
      this.deps.env.clearTimeout(this.liveTimer);
      this.liveTimer = null;
    }
    if (this.liveFrame !== null) {
      this.deps.env.cancelFrame(this.liveFrame);
      this.liveFrame = null;
    }
    if (!this.pendingLive.size) return;
    const next = { ...this.live.value };
    for (const [k, v] of this.pendingLive) next[k] = cloneAnswer(v);
    this.pendingLive.clear();
    this.live.value = next;
  }

  // A chat turn's events shown live: each changes the answer and the conversation's state, sends
  // the live copy out and saves the draft (at once after a tool event, else on its schedule).
  follow(
    views: ConversationViews,
    conversationId: string,
    answer: AnswerState,
    drafts: DraftWriter,
  ): (e: TurnEvent) => void {
    return (e) => {
      const now = reduceTurnEvent(views, conversationId, answer, e);
      if (now === null) return;
      this.publish(answer, now);
      if (now) void drafts.flush();
      else drafts.schedule();
    };
  }

  dropLive(id: string) {
    this.pendingLive.delete(id);
    if (!(id in this.live.value)) return;
    const next = { ...this.live.value };
    delete next[id];
    this.live.value = next;
  }
}

// Applies one turn event to the live answer and the conversation's state; answers whether the
// live copy is published at once (true), throttled (false), or not at all (null).
export function reduceTurnEvent(
  views: ConversationViews,
  conversationId: string,
  answer: AnswerState,
  e: TurnEvent,
): boolean | null {
  const setState = (s: AssistantState) => views.patch(conversationId, { assistantState: s });
  switch (e.type) {
    case "awaiting_model":
      setState("waiting_for_model");
      return false;
    case "text_delta":
      appendText(answer, e.delta);
      if (views.view(conversationId).assistantState !== "streaming") setState("streaming");
      return false;
    case "reasoning_delta":
      answer.reasoning += e.delta;
      if (views.view(conversationId).assistantState !== "streaming") setState("streaming");
      return false;
    case "text_retract":
      retractText(answer, e.chars);
      return false;
    case "tool_call_start":
      addToolCall(answer, { ...e.toolCall }, e.beforeToolCallId);
      return true;
    case "tool_call_input":
      updateToolCall(answer, e.toolCallId, { input: e.input });
      return true;
    case "tool_executing":
      updateToolCall(answer, e.toolCallId, { status: "executing" });
      setState("executing_tool");
      return true;
    case "tool_output":
      updateToolCall(answer, e.toolCallId, { result: cutForChat(e.output) });
      return false;
    case "tool_result":
      updateToolCall(answer, e.toolCallId, {
        status: e.isError ? "failed" : "completed",
        result: cutForChat(e.result),
        isError: e.isError,
        metadata: e.metadata,
      });
      setState("streaming");
      return true;
    case "tool_metadata_update":
      updateToolCall(answer, e.toolCallId, { metadata: e.metadata });
      return false;
    case "permission_request":
      setState("awaiting_permission");
      return true;
    case "clarification_request":
      views.patch(conversationId, {
        pendingClarification: { request: e.request },
        assistantState: "awaiting_clarification",
      });
      return true;
    case "clarification_resolved":
      views.patch(conversationId, (v) => ({
        pendingClarification: v.pendingClarification?.request.id === e.requestId ? null : v.pendingClarification,
        assistantState: "streaming",
      }));
      return true;
    case "usage":
      if (e.inputTokens > 0)
        views.patch(conversationId, { usage: { inputTokens: e.inputTokens, outputTokens: e.outputTokens } });
      return null;
    case "error":
      appendText(answer, `${answer.content ? "\n\n" : ""}**Error:** ${e.message}`);
      return true;
    default:
      return null;
  }
}
