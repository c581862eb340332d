// One agent prompt, stage by stage: its origin and scope, an approval reply, a built-in command,
// the prompt texts, the conversation and the model, then the turn.
import { type ExternalTurnView, IMAGE_REFUSAL, modelImageCapability, newId } from "../turns";
import { type ProviderConfig } from "../models";
import { type AgentConversation, getActiveScopedConversation, loadAgentConversation } from "./scoped";
import {
  type AgentTurn,
  type BotOrigin,
  type BotProcessingRequest,
  type BotPrompt,
  type BotRecord,
  findShortcutUse,
  hasText,
  NO_MODEL_TEXT,
  type PromptTexts,
  scopeKeyFor,
} from "./bot-common";
import { type BotCore, BotPart } from "./bot-core";
import type { ReplyStage } from "./bot-replies";
import type { ApprovalBridge } from "./bot-approval-bridge";
import type { AgentTurnStage } from "./bot-turn";

export class PromptRun extends BotPart {
  constructor(
    core: BotCore,
    readonly replies: ReplyStage,
    readonly bridge: ApprovalBridge,
    readonly turn: AgentTurnStage,
  ) {
    super(core);
  }

  async processBotPrompt(req: BotProcessingRequest): Promise<void> {
    const bot = await this.core.getBot(req.botId);
    if (!bot) throw new Error(`Agent ${req.botId} not found`);
    if (bot.status === "stopped") throw new Error(`Agent ${req.botId} is stopped`);
    this.core.markBusy(req.botId, 1);
    try {
      await this.runPrompt(bot, req);
    } finally {
      this.core.markBusy(req.botId, -1);
    }
  }

  // One agent prompt, stage by stage: where it came from and its scope, an approval reply, a
  // built-in command, the prompt texts, the conversation, the model and the image check, then the
  // turn with the prompt check, permission and questions, the reply and the completion.
  async runPrompt(bot: BotRecord, req: BotProcessingRequest): Promise<void> {
    const p = await this.openPrompt(bot, req);
    if (await this.bridge.answerApprovalReply(p)) return;
    if (await this.answerBuiltinCommand(p)) return;
    const texts = await this.promptTexts(p);
    const conv = await this.core.ensureConversation(p);
    p.emit("turn.status", { status: "accepted", conversationId: conv.id });
    const chosen = await this.chooseModel(p, conv);
    if (!chosen) return;
    await this.turn.runAgentTurn(this.newTurn(p, conv, chosen, texts));
  }

  // The prompt's origin and progress events, its effective channel and chat, the scope key, and
  // the conversation it names or the scope's active one.
  async openPrompt(bot: BotRecord, req: BotProcessingRequest): Promise<BotPrompt> {
    const db = await this.deps.services.db();
    const botId = req.botId;
    const origin: BotOrigin = req.origin ?? (hasText(req.channelId) || hasText(req.chatId) ? "channel" : "local");
    const remote = origin === "remote" ? (req.remote ?? null) : null;
    const binding = bot.channel_binding ?? null;
    const channelId = origin === "channel" ? req.channelId?.trim() || binding?.channel_id || "" : "";
    const chatId = origin === "channel" ? req.chatId?.trim() || binding?.chat_id || "" : "";
    const scopeKey = scopeKeyFor(origin, botId, { channelId, chatId, sender: req.sender, remote, binding });
    const fresh = origin === "remote" && req.freshConversation === true && !req.conversationId;
    const [named, scoped] = await Promise.all([
      req.conversationId ? loadAgentConversation(db, req.conversationId).catch(() => null) : Promise.resolve(null),
      getActiveScopedConversation(db, botId, scopeKey).catch(() => null),
    ]);
    const providers = await this.deps.services.providers().catch(() => [] as ProviderConfig[]);
    const agentName = (await this.deps.lookups.agentName?.(botId).catch(() => null)) ?? null;
    return {
      bot,
      req,
      db,
      botId,
      origin,
      goal: req.source === "goal",
      remote,
      binding,
      channelId,
      chatId,
      scopeKey,
      fresh,
      named,
      conversation: named ?? (fresh ? null : scoped),
      providers,
      agentName,
      emit: (type, payload, requestId) => this.core.emitProgress(botId, origin, remote, type, payload, requestId),
    };
  }

  // Built-in commands answer without a model turn; true when one did.
  async answerBuiltinCommand(p: BotPrompt): Promise<boolean> {
    if (p.goal || !this.deps.lookups.quickAction) return false;
    const { bot, req, botId, origin, channelId, chatId } = p;
    const outcome = await this.deps.lookups.quickAction({
      prompt: req.prompt,
      agentId: botId,
      agent: bot,
      scopeKey: p.scopeKey,
      origin,
      sender: req.sender,
      senderName: req.senderName,
      channelId,
      chatId,
      customInstructions: bot.custom_instructions ?? null,
      providers: p.providers,
      workingConversationId: p.conversation?.id ?? null,
    });
    if (!outcome) return false;
    if (outcome.conversationId)
      p.conversation = (await loadAgentConversation(p.db, outcome.conversationId).catch(() => null)) ?? p.conversation;
    const conv = await this.core.ensureConversation(p, outcome.selection ?? null);
    if (origin === "local")
      this.deps.hooks.showCommandReply?.(conv.id, { title: outcome.title ?? "", content: outcome.content });
    await this.replies.answerWithoutTurn(p, conv.id, outcome.content);
    p.emit("turn.complete", {
      conversationId: conv.id,
      userMessageId: null,
      assistantMessageId: null,
      content: outcome.content,
    });
    await this.core.reloadConversations();
    return true;
  }

  // The shown text and the model input (a shortcut expanded, the model context appended).
  async promptTexts(p: BotPrompt): Promise<PromptTexts> {
    const { req } = p;
    const displayText = hasText(req.displayPrompt) ? req.displayPrompt : req.prompt;
    let modelInput = hasText(req.modelInputPrompt) ? req.modelInputPrompt : req.prompt;
    let shortcut: PromptTexts["shortcut"] = null;
    if (!p.goal && !hasText(req.modelInputPrompt)) {
      const expanded = await findShortcutUse(p.db, p.botId, req.prompt).catch(() => null);
      if (expanded) {
        modelInput = expanded.text;
        shortcut = { name: expanded.name, args: expanded.args };
      }
    }
    if (hasText(req.modelContext)) modelInput = `${modelInput}\n\n${req.modelContext}`;
    return { displayText, modelInput, shortcut };
  }

  // The conversation's provider and model, else the agent's; none, or images for a model that
  // cannot read them, end the prompt with a reply saying so.
  async chooseModel(
    p: BotPrompt,
    conv: AgentConversation,
  ): Promise<{ providerConfig: ProviderConfig; model: string } | null> {
    const { bot, origin } = p;
    const providerId = conv.provider_id || bot.provider_id || "";
    const model = conv.model || bot.model || "";
    const providerConfig = p.providers.find((x) => x.id === providerId) ?? null;
    if (!providerConfig || !model) {
      if (origin === "local")
        this.deps.hooks.showCommandReply?.(conv.id, { title: "Choose a model", content: NO_MODEL_TEXT });
      await this.replies.answerWithoutTurn(p, conv.id, NO_MODEL_TEXT);
      p.emit("turn.error", { message: NO_MODEL_TEXT });
      return null;
    }
    const attachments = p.req.attachments ?? [];
    const hasImage = attachments.some(
      (a) => a?.type === "image" || (typeof a?.mimeType === "string" && a.mimeType.startsWith("image/")),
    );
    if (hasImage && modelImageCapability(model, providerConfig) === "unsupported") {
      await this.replies.answerWithoutTurn(p, conv.id, IMAGE_REFUSAL);
      p.emit("turn.error", { message: IMAGE_REFUSAL });
      return null;
    }
    return { providerConfig, model };
  }

  // New ids, the stored and model texts (a channel sender's name in front), the data-protection
  // switches, the abort, typing and the open chat's live view.
  newTurn(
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
    if (remote && controller) this.core.remoteTurns.set(remote.requestId, controller);
    const typing = this.replies.typing(p.channelId, p.chatId);
    // The open chat shows the turn as it runs; stopping it there stops a local or remote turn.
    let live: ExternalTurnView | null = null;
    try {
      live =
        this.deps.hooks.liveView?.(conv.id, {
          userMessageId,
          assistantMessageId,
          userContent: persisted,
          model: chosen.model,
          providerName: chosen.providerConfig.name,
          providerType: chosen.providerConfig.type,
          stop: controller ? () => controller.abort() : undefined,
        }) ?? null;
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
}
