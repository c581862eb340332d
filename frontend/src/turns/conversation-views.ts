// The chat's state per conversation (messages, what the assistant is doing, the open requests,
// the queue, errors) and the shown messages built from stored rows. The open conversation's state
// is always kept; another's only while it is busy, carries an error or queued prompts, or an
// update forces it.
import { parseJsonOr } from "../contract";
import { signal } from "@preact/signals";
import type { DataProtectionMetadata } from "../data-protection";
import type { PermissionDescriptor } from "../permissions";
import { type MessageRow } from "./conversation-db";
import type { ClarificationRequest } from "./events";
import type { QueueSnapshot } from "./queue";
import type { MemoryContextInfo, RoutedBy } from "./turn-types";
import type { DisplayAttachment } from "./attachments";
import { timelineFromTranscript, type TimelineEntry, type ToolCallRecord } from "./timeline";

export type AssistantState =
  "idle" | "streaming" | "waiting_for_model" | "executing_tool" | "awaiting_permission" | "awaiting_clarification";

export interface DisplayMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
  reasoning?: string;
  toolCalls?: ToolCallRecord[];
  timeline?: TimelineEntry[];
  createdAt: string;
  model?: string | null;
  providerName?: string | null;
  providerType?: string | null;
  durationMs?: number;
  cancelled?: boolean;
  // The partial answer of a turn the application did not finish (shown from its draft).
  recovered?: boolean;
  // The mounted memory packs the answer's prompt carried, and the model router's choice.
  memoryContext?: MemoryContextInfo;
  routedBy?: RoutedBy | null;
  // The files sent with a user message.
  attachments?: DisplayAttachment[];
  // A user message's personal-data check: "checking" while the preview runs, then what it found.
  dataProtection?: { state: DataProtectionDisplayState; meta?: DataProtectionMetadata };
}

export type DataProtectionDisplayState = "checking" | "protected" | "unchanged" | "failed";

// What the chat shows for a stored (or just prepared) user message's protection metadata.
export function protectionDisplay(meta: unknown): DisplayMessage["dataProtection"] {
  const m = meta as DataProtectionMetadata | undefined;
  if (!m || typeof m !== "object" || m.applied !== true) return undefined;
  return {
    state: m.changed ? "protected" : "unchanged",
    meta: { ...m, displayParts: Array.isArray(m.displayParts) ? m.displayParts : [] },
  };
}

// `descriptor` is set when the permission policy asks: the full card with every choice is shown.
export interface PendingPermission {
  requestId: string;
  sessionId: string;
  toolCall: ToolCallRecord;
  title: string;
  detail: string;
  descriptor?: PermissionDescriptor;
}

export interface PendingClarification {
  request: ClarificationRequest;
}

export interface ConversationView {
  messages: DisplayMessage[];
  assistantState: AssistantState;
  pendingPermission: PendingPermission | null;
  pendingClarification: PendingClarification | null;
  error: string | null;
  queue: QueueSnapshot | null;
  // Tokens of the last model request (the context the model read).
  usage: { inputTokens: number; outputTokens: number } | null;
  // The prompt budget of the model the last turn used.
  promptBudgetTokens: number | null;
}

export const DEFERRED_METADATA_LIMIT = 200;

function withToolCallMetadata(
  m: DisplayMessage,
  messageId: string,
  toolCallId: string,
  metadata: Record<string, unknown>,
): DisplayMessage {
  if (m.id !== messageId || !m.toolCalls) return m;
  const toolCalls = m.toolCalls.map((c) => (c.id === toolCallId ? { ...c, metadata } : c));
  const timeline = m.timeline?.map((e) =>
    e.type === "tool_call" && e.toolCall.id === toolCallId
      ? { ...e, toolCall: toolCalls.find((c) => c.id === toolCallId)! }
      : e,
  );
  return { ...m, toolCalls, timeline };
}

const emptyView = (): ConversationView => ({
  messages: [],
  assistantState: "idle",
  pendingPermission: null,
  pendingClarification: null,
  error: null,
  queue: null,
  usage: null,
  promptBudgetTokens: null,
});

// The views of every conversation that keeps state, and which one is open. `running` tells whether
// a turn or held work runs in a conversation (its state is kept then).
export class ConversationViews {
  readonly views = signal<Record<string, ConversationView>>({});
  readonly current = signal<string | null>(null);

  constructor(private readonly running: (id: string) => boolean) {
    let shown = this.current.peek();
    this.current.subscribe((id) => {
      const left = shown;
      shown = id;
      this.pruneLeft(left);
    });
  }

  view(id: string): ConversationView {
    return this.views.value[id] ?? emptyView();
  }

  // The open conversation's state is always kept; another conversation's only while it is busy or
  // carries an error or queued prompts, or when the update forces storing it.
  patch(
    id: string,
    p: Partial<ConversationView> | ((v: ConversationView) => Partial<ConversationView>),
    force = false,
  ) {
    const v = this.view(id);
    const next = { ...v, ...(typeof p === "function" ? p(v) : p) };
    const all = { ...this.views.value, [id]: next };
    if (!force && id !== this.current.value && !this.keepsState(id, next)) delete all[id];
    this.views.value = all;
  }

  private keepsState(id: string, v: ConversationView): boolean {
    return (
      this.running(id) || v.assistantState !== "idle" || !!v.error || !!v.pendingPermission || !!v.queue?.queued.length
    );
  }

  // A conversation that stops being the open one drops its state unless it has to keep it.
  private pruneLeft(previous: string | null) {
    if (!previous || previous === this.current.value) return;
    const v = this.views.value[previous];
    if (!v || this.keepsState(previous, v)) return;
    const all = { ...this.views.value };
    delete all[previous];
    this.views.value = all;
  }

  // Takes shown messages that were never stored (a send that stopped for a review) off the chat.
  dropShownMessages(conversationId: string, ids: string[]) {
    if (!ids.length || !this.views.value[conversationId]) return;
    const gone = new Set(ids);
    this.patch(conversationId, (v) => ({ messages: v.messages.filter((m) => !gone.has(m.id)) }));
  }

  listPendingPermissions(): PendingPermission[] {
    return Object.values(this.views.value)
      .map((v) => v.pendingPermission)
      .filter((p): p is PendingPermission => !!p);
  }

  // Metadata that arrives for a message the view does not hold (its conversation is not loaded) is
  // kept, the newest DEFERRED_METADATA_LIMIT updates per conversation, message and tool call, and
  // applied when the conversation loads.
  private deferredMetadata = new Map<
    string,
    { conversationId: string; messageId: string; toolCallId: string; metadata: Record<string, unknown> }
  >();

  updateMessageToolCallMetadata(
    conversationId: string,
    messageId: string,
    toolCallId: string,
    metadata: Record<string, unknown>,
  ): void {
    const shown = this.views.value[conversationId]?.messages.some(
      (m) => m.id === messageId && m.toolCalls?.some((c) => c.id === toolCallId),
    );
    if (!shown) {
      const key = JSON.stringify([conversationId, messageId, toolCallId]);
      this.deferredMetadata.delete(key);
      this.deferredMetadata.set(key, { conversationId, messageId, toolCallId, metadata });
      while (this.deferredMetadata.size > DEFERRED_METADATA_LIMIT)
        this.deferredMetadata.delete(this.deferredMetadata.keys().next().value!);
      return;
    }
    this.patch(conversationId, (v) => ({
      messages: v.messages.map((m) => withToolCallMetadata(m, messageId, toolCallId, metadata)),
    }));
  }

  get deferredMetadataCount(): number {
    return this.deferredMetadata.size;
  }

  applyDeferredMetadata(conversationId: string, messages: DisplayMessage[]): DisplayMessage[] {
    let out = messages;
    for (const [key, u] of this.deferredMetadata) {
      if (u.conversationId !== conversationId) continue;
      if (!out.some((m) => m.id === u.messageId && m.toolCalls?.some((c) => c.id === u.toolCallId))) continue;
      out = out.map((m) => withToolCallMetadata(m, u.messageId, u.toolCallId, u.metadata));
      this.deferredMetadata.delete(key);
    }
    return out;
  }

  // ---- answers to the running turn ----
}

export function displayFromRow(r: MessageRow): DisplayMessage {
  const meta = parseJsonOr<Record<string, unknown>>(r.metadata, {});
  const calls = parseJsonOr<ToolCallRecord[]>(r.tool_calls, []);
  const msg: DisplayMessage = {
    id: r.id,
    role: r.role === "user" ? "user" : "assistant",
    content: r.content,
    createdAt: r.created_at,
  };
  if (msg.role === "assistant") {
    msg.toolCalls = Array.isArray(calls) ? calls : [];
    msg.timeline = timelineFromTranscript(r.id, meta.providerTranscript, msg.toolCalls, r.content);
    if (typeof meta.reasoning === "string") msg.reasoning = meta.reasoning;
    if (typeof meta.model === "string") msg.model = meta.model;
    if (typeof meta.providerName === "string") msg.providerName = meta.providerName;
    if (typeof meta.providerType === "string") msg.providerType = meta.providerType;
    if (typeof meta.durationMs === "number") msg.durationMs = meta.durationMs;
    if (meta.cancelled === true) msg.cancelled = true;
    const mc = meta.memoryContext as MemoryContextInfo | undefined;
    if (mc && typeof mc === "object" && typeof mc.packCount === "number")
      msg.memoryContext = {
        packCount: mc.packCount,
        packTitles: Array.isArray(mc.packTitles) ? mc.packTitles.filter((t): t is string => typeof t === "string") : [],
      };
    const rb = meta.routedBy as RoutedBy | undefined;
    if (rb && typeof rb === "object" && typeof rb.entryId === "string") msg.routedBy = rb;
  } else {
    const protection = protectionDisplay(meta.dataProtection);
    if (protection) msg.dataProtection = protection;
  }
  return msg;
}
