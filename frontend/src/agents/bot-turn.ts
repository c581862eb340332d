// The model turn of an agent prompt: the data-protection check of the prompt, the conversation
// turn with its permission and question hooks, and the turn's end.
import { NOT_SET_UP, preparePromptWithDataProtection } from "../data-protection";
import { sqlPermissionSources } from "../permissions";
import { errorText } from "../platform";
import { insertMessage, isAbort, type SessionTurnResult } from "../turns";
import { dataProtectionSummary } from "./remote";
import { conversationDirectoryAccess } from "./scoped";
import {
  type AgentTurn,
  DP_NOT_SET_UP_TEXT,
  DP_STORED_FAILED,
  dpFailedText,
  TOOL_STOPPED,
  TurnAborted,
} from "./bot-common";
import { type BotCore, BotPart } from "./bot-core";
import type { ReplyStage } from "./bot-replies";
import type { ApprovalBridge } from "./bot-approval-bridge";

export class AgentTurnStage extends BotPart {
  constructor(
    core: BotCore,
    readonly replies: ReplyStage,
    readonly bridge: ApprovalBridge,
  ) {
    super(core);
  }

  // The turn: the queue turn, the prompt check, the conversation turn, the reply and completion;
  // a stop or a failure ends it with what it had, and the queue turn, typing and live view end.
  async runAgentTurn(t: AgentTurn): Promise<void> {
    const { p, conv } = t;
    const { transport } = this.deps.services;
    try {
      try {
        await transport.invoke("turn_queue_begin", { conversationId: conv.id, turnId: t.userMessageId });
        t.began = true;
      } catch (err) {
        const text = errorText(err);
        if (!(err instanceof TypeError && text.includes("invoke")))
          this.log("WARN", "[bot-processor] prompt queue state unavailable for this turn", { error: text });
      }
      t.typing.start();
      p.emit("turn.status", { status: "running", conversationId: conv.id });
      p.emit("turn.user_message", {
        userMessageId: t.userMessageId,
        ...(t.attachments.length
          ? { attachments: t.attachments.map((a) => ({ name: a.name ?? null, type: a.type ?? null })) }
          : {}),
      });
      if (t.dpOn && !(await this.checkPrompt(t))) return;
      const result = await this.conversationTurn(t);
      t.received = true;
      await this.replies.deliverReply(t, result);
    } catch (err) {
      if (err instanceof TurnAborted) {
        await this.replies.turnStopped(t);
        return;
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
      await this.replies.endAgentTurn(t);
    }
  }

  // The prompt's personal-data check; false when it could not check and the turn ended with a
  // reply saying that nothing was sent.
  async checkPrompt(t: AgentTurn): Promise<boolean> {
    const { p, conv, userMessageId, assistantMessageId, signal } = t;
    const { transport } = this.deps.services;
    t.dpInProgress = true;
    try {
      const prepared = await preparePromptWithDataProtection(
        { transport, db: p.db, ...this.deps.lookups.dataProtection },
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
      await this.core.reloadConversations();
      return false;
    }
  }

  // The conversation turn with the agent's switches, read once here: shell, web and search,
  // search lens, computer use (when the window allows it) and tool-output protection.
  async conversationTurn(t: AgentTurn): Promise<SessionTurnResult> {
    const { p, conv, userMessageId, signal } = t;
    const { bot, botId, req, db } = p;
    const { transport } = this.deps.services;
    const computerUse =
      bot.computer_use_enabled === true &&
      ((await this.deps.lookups.computerUseAllowed?.().catch(() => false)) ?? false);
    const sources = (this.deps.lookups.permissionSources ?? ((d) => sqlPermissionSources(d, transport)))(db);
    const directoryAccess = conversationDirectoryAccess(conv);
    try {
      return await this.deps.services.runTurn({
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
        onEvent: (e) => this.replies.turnEvent(t, e),
        requestPermission: (toolCall, hint) => this.bridge.agentPermission(t, sources, directoryAccess, toolCall, hint),
        requestClarification: (request) => this.bridge.agentClarification(t, request),
      });
    } catch (err) {
      if (signal.aborted || isAbort(err)) throw new TurnAborted();
      throw err;
    }
  }
}
