// The model turn of an agent prompt: its record (ids, texts, switches, the stop handle, typing
// and the open chat's live view), the data-protection check of the prompt, the conversation turn
// with its permission and question hooks and its events as progress (`bot-turn-events.ts`), and
// the turn's end.
import { NOT_SET_UP, preparePromptWithDataProtection } from "../data-protection";
import { errorText } from "../platform";
import { type ExternalTurnView, insertMessage, isAbort, newId, type SessionTurnResult } from "../turns";
import type { ProviderConfig } from "../models";
import { dataProtectionSummary } from "./remote";
import { type AgentConversation, conversationDirectoryAccess } from "./scoped";
import {
  type AgentTurn,
  type BotHooks,
  type BotLookups,
  type BotPrompt,
  type BotRuntime,
  type BotServices,
  DP_NOT_SET_UP_TEXT,
  DP_STORED_FAILED,
  DP_STORED_STOPPED,
  dpFailedText,
  type PromptTexts,
  type RemoteStops,
  tell,
  TOOL_STOPPED,
  TurnAborted,
  type TypingIndicator,
} from "./bot-common";
import type { ReplyStage } from "./bot-replies";
import type { ApprovalBridge } from "./bot-approval-bridge";
import { turnProgress } from "./bot-turn-events";

export class AgentTurnStage {
  constructor(
    private readonly services: Pick<BotServices, "transport" | "runTurn">,
    private readonly lookups: Pick<BotLookups, "dataProtection" | "computerUseAllowed" | "permissionSources">,
    private readonly hooks: Pick<BotHooks, "liveView" | "onConversationsChanged">,
    private readonly runtime: Pick<BotRuntime, "clock" | "typingIntervalMs" | "log">,
    private readonly stops: RemoteStops,
    private readonly replies: ReplyStage,
    private readonly bridge: ApprovalBridge,
  ) {}

  // The turn: the queue turn, the prompt check, the conversation turn, the reply and completion;
  // a stop or a failure ends it with what it had, and the queue turn, typing and live view end.
  // True when the reply queued the goal's next continuation.
  async runAgentTurn(
    p: BotPrompt,
    conv: AgentConversation,
    chosen: { providerConfig: ProviderConfig; model: string },
    texts: PromptTexts,
  ): Promise<boolean> {
    const t = this.newTurn(p, conv, chosen, texts);
    const { transport } = this.services;
    try {
      try {
        await transport.invoke("turn_queue_begin", { conversationId: conv.id, turnId: t.userMessageId });
        t.began = true;
      } catch (err) {
        const text = errorText(err);
        if (!(err instanceof TypeError && text.includes("invoke")))
          this.runtime.log("WARN", "[bot-processor] prompt queue state unavailable for this turn", { error: text });
      }
      t.typing.start();
      p.emit("turn.status", { status: "running", conversationId: conv.id });
      p.emit("turn.user_message", {
        userMessageId: t.userMessageId,
        ...(t.attachments.length
          ? { attachments: t.attachments.map((a) => ({ name: a.name ?? null, type: a.type ?? null })) }
          : {}),
      });
      if (t.dpOn && !(await this.checkPrompt(t))) return false;
      const result = await this.conversationTurn(t);
      t.received = true;
      return await this.replies.deliverReply(t, result);
    } catch (err) {
      if (err instanceof TurnAborted) {
        await this.turnStopped(t);
        return false;
      }
      const message = errorText(err);
      for (const c of t.calls)
        if (c.status === "pending" || c.status === "executing")
          Object.assign(c, { status: "failed", result: `${TOOL_STOPPED} ${message}`, isError: true });
      t.live?.end({ error: message });
      p.emit("turn.error", { message });
      await this.replies.recordShortcut(t, true);
      throw err;
    } finally {
      await this.endAgentTurn(t);
    }
  }

  // New ids, the stored and model texts (a channel sender's name in front), the data-protection
  // switches, the abort, typing and the open chat's live view.
  private newTurn(
    p: BotPrompt,
    conv: AgentConversation,
    chosen: { providerConfig: ProviderConfig; model: string },
    texts: PromptTexts,
  ): AgentTurn {
    const { bot, origin, remote } = p;
    const userMessageId = newId();
    const assistantMessageId = newId();
    const prefix = origin === "channel" ? `[${p.req.senderName}]: ` : "";
    const persisted = `${prefix}${texts.displayText}`;
    const controller = origin === "channel" ? null : new AbortController();
    const signal = controller?.signal ?? new AbortController().signal;
    if (remote && controller) this.stops.hold(remote.requestId, controller);
    const typing = this.typing(p.channelId, p.chatId);
    // The open chat shows the turn as it runs; stopping it there stops a local or remote turn.
    let live: ExternalTurnView | null = null;
    try {
      live = this.hooks.liveView(conv.id, {
        userMessageId,
        assistantMessageId,
        userContent: persisted,
        model: chosen.model,
        providerName: chosen.providerConfig.name,
        providerType: chosen.providerConfig.type,
        stop: controller ? () => controller.abort() : undefined,
      });
    } catch {
      live = null;
    }
    return {
      p,
      conv,
      ...chosen,
      texts,
      attachments: p.req.attachments ?? [],
      userMessageId,
      assistantMessageId,
      persisted,
      modelText: `${prefix}${texts.modelInput}`,
      content: persisted,
      userMetadata: null,
      dpOn:
        conv.data_protection_enabled === 1 ||
        (conv.data_protection_enabled === null && bot.data_protection_enabled === true),
      dpTools:
        conv.data_protection_tool_outputs_enabled === 1 ||
        (conv.data_protection_tool_outputs_enabled === null && bot.data_protection_tool_outputs_enabled === true),
      signal,
      typing,
      live,
      began: false,
      dpInProgress: false,
      received: false,
      calls: [],
      sawText: false,
      workspacePath: conv.workspace_path ?? bot.workspace_path ?? null,
      sessionId: conv.session_id ?? conv.id,
    };
  }

  // The prompt's personal-data check; false when it could not check and the turn ended with a
  // reply saying that nothing was sent.
  private async checkPrompt(t: AgentTurn): Promise<boolean> {
    const { p, conv, userMessageId, assistantMessageId, signal } = t;
    const { transport } = this.services;
    t.dpInProgress = true;
    try {
      const prepared = await preparePromptWithDataProtection(
        { transport, db: p.db, ...this.lookups.dataProtection },
        {
          sourceText: t.modelText,
          persistedUserContent: t.persisted,
          modelInputContent: t.modelText,
          previewMinMs: p.origin === "local" ? 720 : 0,
          signal,
        },
      );
      t.dpInProgress = false;
      t.content = prepared.content;
      t.persisted = prepared.persistedUserContent;
      t.modelText = prepared.modelInputContent;
      t.userMetadata = prepared.userMetadata;
      t.live?.setUserContent(t.persisted);
      // The protected text travels only when the listed redactions cannot rebuild it.
      const summary = dataProtectionSummary(JSON.stringify(t.userMetadata), true) ?? {
        state: "checked",
        spanCount: 0,
        categories: [],
      };
      const listed = Array.isArray(summary.redactions) ? summary.redactions.length : 0;
      p.emit("turn.user_message", {
        userMessageId,
        ...(listed < Number(summary.spanCount) ? { content: t.persisted } : {}),
        dataProtection: summary,
      });
      return true;
    } catch (err) {
      // A stop during the check leaves the check marked as running: the stopped turn stores that
      // nothing was sent.
      if (signal.aborted || isAbort(err)) throw new TurnAborted();
      t.dpInProgress = false;
      const why = errorText(err);
      const explanation = why === NOT_SET_UP ? DP_NOT_SET_UP_TEXT : dpFailedText(why === "" ? "" : why);
      await insertMessage(p.db, {
        id: userMessageId,
        conversationId: conv.id,
        role: "user",
        content: DP_STORED_FAILED,
      });
      t.received = true;
      p.emit("turn.user_message", {
        userMessageId,
        content: DP_STORED_FAILED,
        dataProtection: { state: "unavailable" },
      });
      t.live?.setUserContent(DP_STORED_FAILED);
      t.live?.end({ content: explanation });
      await insertMessage(p.db, {
        id: assistantMessageId,
        conversationId: conv.id,
        role: "assistant",
        content: explanation,
      });
      await this.replies.answerWithoutTurn(p, conv.id, explanation, assistantMessageId);
      p.emit("turn.complete", { conversationId: conv.id, userMessageId, assistantMessageId, content: explanation });
      p.emit("conversation.changed", { conversationId: conv.id, botId: p.botId });
      await tell(this.hooks.onConversationsChanged);
      return false;
    }
  }

  // The conversation turn with the agent's switches, read once here: shell, web and search,
  // search lens, computer use (when the window allows it) and tool-output protection.
  private async conversationTurn(t: AgentTurn): Promise<SessionTurnResult> {
    const { p, conv, userMessageId, signal } = t;
    const { bot, botId, req, db } = p;
    const { transport } = this.services;
    const computerUse =
      bot.computer_use_enabled === true && (await this.lookups.computerUseAllowed().catch(() => false));
    const sources = this.lookups.permissionSources(db);
    const directoryAccess = conversationDirectoryAccess(conv);
    try {
      return await this.services.runTurn({
        content: t.content,
        persistedUserContent: t.persisted,
        modelInputContent: t.modelText,
        userMetadata: t.userMetadata,
        conversationId: conv.id,
        providerConfig: t.providerConfig,
        model: t.model,
        workspacePath: t.workspacePath,
        directoryAccess,
        containerBotId: bot.runtime_id === "container" ? botId : null,
        requesterId: req.sender,
        allowShellAccess: bot.shell_access_enabled === true,
        allowWebAccess: bot.web_access_enabled === true,
        allowWebSearch: bot.web_access_enabled === true,
        searchLensEnabled: conv.search_lens_enabled !== 0,
        computerUseEnabled: computerUse,
        customInstructions: bot.custom_instructions ?? null,
        workingStyle: conv.working_style ?? bot.working_style ?? null,
        dataProtectionToolOutputsEnabled: t.dpTools,
        attachments: t.attachments,
        userMessageId,
        assistantMessageId: t.assistantMessageId,
        signal,
        drainSteering: t.began
          ? async () => {
              const got = await transport
                .invoke("turn_queue_drain_steers", { conversationId: conv.id, turnId: userMessageId })
                .catch(() => []);
              return got.map((i) => i.content);
            }
          : undefined,
        onEvent: (e) => turnProgress(t, e),
        requestPermission: (toolCall, hint) => this.bridge.agentPermission(t, sources, directoryAccess, toolCall, hint),
        requestClarification: (request) => this.bridge.agentClarification(t, request),
      });
    } catch (err) {
      if (signal.aborted || isAbort(err)) throw new TurnAborted();
      throw err;
    }
  }

  // A stopped turn: unfinished tool calls fail, a prompt check in progress says nothing was sent.
  private async turnStopped(t: AgentTurn): Promise<void> {
    const { p, conv } = t;
    for (const c of t.calls)
      if (c.status === "pending" || c.status === "executing")
        Object.assign(c, { status: "failed", result: TOOL_STOPPED, isError: true });
    if (t.dpInProgress) {
      await insertMessage(p.db, {
        id: t.userMessageId,
        conversationId: conv.id,
        role: "user",
        content: DP_STORED_STOPPED,
      }).catch(() => {});
      t.live?.setUserContent(DP_STORED_STOPPED);
    }
    t.live?.end({ cancelled: true });
    p.emit("turn.error", { message: "Cancelled.", cancelled: true });
    await this.services.transport.invoke("complete_bot_processing", { botId: p.botId }).catch(() => {});
  }

  // Always: the remote stop handle, typing, the queue turn and the live view end.
  private async endAgentTurn(t: AgentTurn): Promise<void> {
    const { p, conv } = t;
    if (p.remote) this.stops.release(p.remote.requestId);
    t.typing.stop();
    if (t.began) {
      await this.services.transport
        .invoke("turn_queue_finish", { conversationId: conv.id, turnId: t.userMessageId })
        .catch((err) =>
          this.runtime.log("WARN", "[bot-processor] failed to finish prompt queue turn", { error: errorText(err) }),
        );
    }
    t.live?.end({});
    if ((p.origin !== "channel" && t.received) || t.live) {
      await tell(this.hooks.onConversationsChanged);
    }
  }

  // The chat's typing indicator: at once, then every eight seconds while the turn runs.
  private typing(channelId: string, chatId: string): TypingIndicator {
    const active = !!channelId && !!chatId;
    let timer: unknown = null;
    let stopped = false;
    const send = () =>
      void this.services.transport.invoke("send_channel_typing", { channelId, chatId }).catch(() => {});
    const schedule = () => {
      timer = this.runtime.clock.setTimeout(() => {
        if (stopped || timer === null) return;
        send();
        schedule();
      }, this.runtime.typingIntervalMs);
    };
    const pause = () => {
      if (timer !== null) this.runtime.clock.clearTimeout(timer);
      timer = null;
    };
    return {
      start: () => {
        if (!active || stopped || timer !== null) return;
        send();
        schedule();
      },
      pause,
      stop: () => {
        stopped = true;
        pause();
      },
    };
  }
}
