// The front-end side of the back-end turn queue: prompts sent while a turn runs wait there, can be
// edited, removed, promoted to steering or to an interrupt, and are drained one by one.
import { errorText, type Transport } from "../platform";

export interface QueueItem {
  id: string;
  content: string;
  created_at: string;
  updated_at: string;
  metadata?: ({ kind: string } & Record<string, unknown>) | null;
}

// A prompt the goal loop queued to carry on with the conversation's active goal.
export const isGoalContinuation = (item: QueueItem | null | undefined) => item?.metadata?.kind === "goal";
export interface QueueSnapshot {
  conversation_id: string;
  active_turn_id?: string | null;
  is_running: boolean;
  queued: QueueItem[];
  pending_steers: QueueItem[];
  pending_steer_count: number;
  interrupt_requested: boolean;
}

export const QUEUE_UPDATE_EVENT = "orlix:turn-queue-update";

export class QueueClient {
  constructor(private readonly transport: Transport) {}

  submit(conversationId: string, content: string, mode: "queue" | "steer" | "interrupt" = "queue") {
    return this.transport.invoke("turn_queue_submit", { conversationId, content, mode, metadata: null });
  }
  update(conversationId: string, itemId: string, content: string) {
    return this.transport.invoke("turn_queue_update", { conversationId, itemId, content });
  }
  remove(conversationId: string, itemId: string) {
    return this.transport.invoke("turn_queue_delete", { conversationId, itemId });
  }
  promote(conversationId: string, itemId: string, mode: "steer" | "interrupt") {
    return this.transport.invoke("turn_queue_promote", { conversationId, itemId, mode });
  }
  cancelSteer(conversationId: string, itemId: string) {
    return this.transport.invoke("turn_queue_cancel_steer", { conversationId, itemId });
  }
  snapshot(conversationId: string) {
    return this.transport.invoke("turn_queue_snapshot", { conversationId });
  }
  snapshots() {
    return this.transport.invoke("turn_queue_snapshots", {});
  }
  peek(conversationId: string) {
    return this.transport.invoke("turn_queue_peek", { conversationId });
  }
  ack(conversationId: string, itemId: string) {
    return this.transport.invoke("turn_queue_ack", { conversationId, itemId });
  }
  begin(conversationId: string, turnId: string) {
    return this.transport.invoke("turn_queue_begin", { conversationId, turnId });
  }
  finish(conversationId: string, turnId: string) {
    return this.transport.invoke("turn_queue_finish", { conversationId, turnId });
  }
  async drainSteers(conversationId: string, turnId: string): Promise<string[]> {
    const items = await this.transport.invoke("turn_queue_drain_steers", { conversationId, turnId });
    return items.map((i) => i.content);
  }
}

export type DrainOutcome =
  | "drained"
  | "empty"
  | "cannot_send"
  | "inactive_conversation"
  | "busy"
  | "queue_read_failed"
  | "send_rejected"
  | "ack_failed";

export interface DrainHooks {
  canSend(): boolean;
  isOpen(conversationId: string): boolean;
  isIdle(conversationId: string): boolean;
  // Sends the item as a normal prompt; resolves once the turn was accepted (false = rejected).
  // `background`: a goal continuation for a conversation that is not open.
  send(conversationId: string, item: QueueItem, opts?: { background: boolean }): Promise<boolean>;
  // Whether a goal continuation still belongs to the conversation's active goal; one that does
  // not is acknowledged without being sent. Default: it does.
  goalStillActive?(conversationId: string, item: QueueItem): Promise<boolean>;
  onSnapshot(snapshot: QueueSnapshot): void;
  onError(conversationId: string, message: string): void;
}

// Sends queued prompts one after the other while the conversation is open and idle.
export class QueueDrainer {
  private running = new Map<string, Promise<DrainOutcome>>();
  private acked = new Set<string>();
  readonly marked = new Set<string>();

  constructor(
    private readonly client: QueueClient,
    private readonly hooks: DrainHooks,
  ) {}

  mark(conversationId: string) {
    this.marked.add(conversationId);
  }

  drain(conversationId: string): Promise<DrainOutcome> {
    const known = this.running.get(conversationId);
    if (known) return known;
    const p = this.loop(conversationId).then((outcome) => {
      this.running.delete(conversationId);
      if (["cannot_send", "inactive_conversation", "busy", "queue_read_failed", "send_rejected"].includes(outcome))
        this.marked.add(conversationId);
      else this.marked.delete(conversationId);
      return outcome;
    });
    this.running.set(conversationId, p);
    return p;
  }

  private async loop(conversationId: string): Promise<DrainOutcome> {
    let sent = 0;
    for (;;) {
      if (!this.hooks.canSend()) return "cannot_send";
      const open = this.hooks.isOpen(conversationId);
      // A conversation that is not open only runs goal continuations, and only when idle.
      if (!open) {
        let head: QueueItem | null;
        try {
          head = await this.client.peek(conversationId);
        } catch (err) {
          this.hooks.onError(conversationId, `[app] failed to read queued prompt: ${errorText(err)}`);
          return "queue_read_failed";
        }
        if (!isGoalContinuation(head) || !this.hooks.isIdle(conversationId)) return "inactive_conversation";
      }
      if (!this.hooks.isIdle(conversationId)) return "busy";
      let item: QueueItem | null;
      try {
        item = await this.client.peek(conversationId);
        this.hooks.onSnapshot(await this.client.snapshot(conversationId));
      } catch (err) {
        this.hooks.onError(conversationId, `[app] failed to read queued prompt: ${errorText(err)}`);
        return "queue_read_failed";
      }
      if (!item) return sent ? "drained" : "empty";
      if (!open && !isGoalContinuation(item)) return "inactive_conversation";
      let accepted = false;
      let skipped = false;
      try {
        if (
          isGoalContinuation(item) &&
          this.hooks.goalStillActive &&
          !(await this.hooks.goalStillActive(conversationId, item))
        )
          skipped = true;
        else accepted = await this.hooks.send(conversationId, item, { background: !open });
      } catch (err) {
        this.hooks.onError(conversationId, `[app] failed to run queued prompt: ${errorText(err)}`);
        accepted = false;
      }
      if (!accepted && !skipped) return "send_rejected";
      if (accepted) sent++;
      if (!this.acked.has(item.id)) {
        this.acked.add(item.id);
        try {
          this.hooks.onSnapshot(await this.client.ack(conversationId, item.id));
        } catch (err) {
          this.hooks.onError(conversationId, `[app] failed to acknowledge queued prompt: ${errorText(err)}`);
          return "ack_failed";
        }
      }
    }
  }
}
