// The state every stage of an agent prompt shares (queues, busy agents, remote turns, the clock,
// the approval registry and the log) and the steps they all use: the agent's record, progress
// events, the conversation on demand and the reload after a change.
import { signal } from "@preact/signals";
import { type ChannelApprovalRegistry, channelApprovals } from "./approvals";
import { type RemoteChannel, type RemoteEvent, remoteTurns } from "./remote";
import {
  type AgentConversation,
  getOrCreateScopedBotConversation,
  resetScopedBotConversation,
  type ScopedConversationParams,
} from "./scoped";
import {
  type BotClock,
  type BotLog,
  type BotOrigin,
  type BotProcessorDeps,
  type BotPrompt,
  BotPromptCoordinator,
  type BotRecord,
  type LocalEntry,
  realClock,
  SenderRateWindow,
} from "./bot-common";

export class BotCore {
  readonly queue = new BotPromptCoordinator();
  readonly localQueue = new BotPromptCoordinator();
  readonly rate: SenderRateWindow;
  // When each chat (channel and chat id) was last told that its agent is stopped.
  readonly stoppedNotices = new Map<string, number>();
  readonly local = new Map<string, LocalEntry[]>();
  readonly busyCount = new Map<string, number>();
  readonly busySignal = signal<ReadonlySet<string>>(new Set());
  readonly remoteTurns = new Map<string, AbortController>();
  readonly clock: BotClock;
  readonly approvals: ChannelApprovalRegistry;
  readonly log: BotLog;
  readonly ready: Promise<unknown>;

  // Starts draining an agent's back-end queue (the processor's drainQueue, set once it exists).
  drain: (botId: string) => Promise<void> = () => Promise.resolve();

  constructor(readonly deps: BotProcessorDeps) {
    this.ready = deps.runtime.ready ?? Promise.resolve();
    this.clock = deps.runtime.clock ?? realClock;
    this.rate = new SenderRateWindow(() => this.clock.now());
    this.approvals = deps.runtime.approvals ?? channelApprovals;
    this.log = deps.runtime.log ?? (() => {});
  }

  async getBot(botId: string): Promise<BotRecord | null> {
    const got = await this.deps.services.transport.invoke("get_bot", { botId });
    return got && typeof got === "object" && typeof got.id === "string" ? got : null;
  }

  markBusy(botId: string, delta: 1 | -1): void {
    const before = this.busyCount.get(botId) ?? 0;
    const after = Math.max(0, before + delta);
    if (after) this.busyCount.set(botId, after);
    else this.busyCount.delete(botId);
    if ((before === 0) !== (after === 0)) this.busySignal.value = new Set(this.busyCount.keys());
  }

  // Progress of a prompt: to the window (unless it came from a channel) and to a remote requester.
  emitProgress(
    botId: string,
    origin: BotOrigin,
    remote: RemoteChannel | null,
    type: RemoteEvent["type"],
    payload: Record<string, unknown>,
    requestId?: string,
  ): void {
    const event: RemoteEvent = { type, payload, ...(requestId ? { requestId } : {}) };
    if (origin !== "channel") {
      try {
        this.deps.hooks.onProgress?.(botId, event);
      } catch {
        /* the screen follows along on a best-effort basis */
      }
    }
    if (!remote) return;
    const tracker = this.deps.runtime.remoteTracker ?? remoteTurns;
    tracker.apply({
      requestId: remote.requestId,
      mobileDeviceId: remote.mobileDeviceId,
      botId,
      type,
      payload,
      conversationId: typeof payload.conversationId === "string" ? payload.conversationId : null,
    });
    Promise.resolve()
      .then(() => remote.send({ ...event, requestId: event.requestId ?? remote.requestId }))
      .catch(() => this.log("WARN", "[bot-processor] failed to send remote update"));
  }

  // The conversation on demand: the prompt's own, else a new one for the scope (a fresh one for a
  // remote "new chat") seeded from the agent.
  async ensureConversation(
    p: BotPrompt,
    selection?: { providerId: string; model: string } | null,
  ): Promise<AgentConversation> {
    if (p.conversation) return p.conversation;
    const { bot, req, named } = p;
    const titleSeed =
      p.origin === "channel" ? req.prompt : p.agentName?.trim() || bot.workspace_path?.trim() || "Agent";
    const params = scopedParams(bot, p.scopeKey, titleSeed, {
      providerId: selection?.providerId ?? named?.provider_id ?? bot.provider_id ?? null,
      model: selection?.model ?? named?.model ?? bot.model ?? null,
      folderId: req.folderId ?? null,
    });
    p.conversation = p.fresh
      ? await resetScopedBotConversation(p.db, { ...params, pruneEmptyDrafts: true })
      : await getOrCreateScopedBotConversation(p.db, params);
    await this.reloadConversations();
    return p.conversation;
  }

  async reloadConversations(): Promise<void> {
    await Promise.resolve(this.deps.hooks.onConversationsChanged?.()).catch(() => {});
  }
}

// A new conversation of the agent's scope, seeded from the agent.
export function scopedParams(
  bot: BotRecord,
  scopeKey: string,
  titleSeed: string,
  o: { providerId?: string | null; model?: string | null; folderId?: string | null } = {},
): ScopedConversationParams {
  return {
    botId: bot.id,
    scopeKey,
    titleSeed,
    workspacePath: bot.workspace_path ?? null,
    directoryAccess: bot.directory_access ?? [],
    providerId: o.providerId !== undefined ? o.providerId : (bot.provider_id ?? null),
    model: o.model !== undefined ? o.model : (bot.model ?? null),
    folderId: o.folderId ?? null,
    workingStyle: bot.working_style ?? null,
    computerUseEnabled: bot.computer_use_enabled === true,
    searchLensEnabled: bot.search_lens_enabled !== false,
    dataProtectionEnabled: bot.data_protection_enabled === true,
    dataProtectionToolOutputsEnabled: bot.data_protection_tool_outputs_enabled === true,
  };
}

// A stage of the prompt path: the shared core and its dependencies under their usual names.
export abstract class BotPart {
  constructor(protected readonly core: BotCore) {}
  protected get deps(): BotProcessorDeps {
    return this.core.deps;
  }
  protected get clock(): BotClock {
    return this.core.clock;
  }
  protected get approvals(): ChannelApprovalRegistry {
    return this.core.approvals;
  }
  protected get log(): BotLog {
    return this.core.log;
  }
}
