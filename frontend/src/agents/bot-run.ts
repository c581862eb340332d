// One agent prompt, stage by stage: its origin and scope, an approval reply, a built-in command,
// the prompt texts, the conversation and the model, then the turn; the agents running a prompt.
import { type ReadonlySignal, signal } from "@preact/signals";
import { IMAGE_REFUSAL, modelImageCapability } from "../turns";
import type { ProviderConfig } from "../models";
import { type AgentConversation, getActiveScopedConversation, loadAgentConversation } from "./scoped";
import {
  type BotHooks,
  type BotLookups,
  type BotOrigin,
  type BotProcessingRequest,
  type BotPrompt,
  type BotRecord,
  type BotRuntime,
  type BotServices,
  ensureConversation,
  findShortcutUse,
  hasText,
  NO_MODEL_TEXT,
  type PromptTexts,
  readBot,
  scopeKeyFor,
  tell,
} from "./bot-common";
import type { ReplyStage } from "./bot-replies";
import type { ApprovalReplies } from "./bot-approval-replies";
import type { AgentTurnStage } from "./bot-turn";
import { promptProgress } from "./bot-progress";

export class PromptRun {
  // How many prompts each agent is running.
  private readonly busyCount = new Map<string, number>();
  private readonly busy = signal<ReadonlySet<string>>(new Set());
  // The agents running a prompt right now.
  readonly busyAgents: ReadonlySignal<ReadonlySet<string>> = this.busy;

  constructor(
    private readonly services: Pick<BotServices, "transport" | "db" | "providers">,
    private readonly lookups: Pick<BotLookups, "agentName" | "quickAction">,
    private readonly hooks: Pick<BotHooks, "onProgress" | "showCommandReply" | "onConversationsChanged">,
    // Read on each prompt: the remote tracker may change between prompts.
    private readonly runtime: Pick<BotRuntime, "remoteTracker" | "log">,
    private readonly approvalReplies: ApprovalReplies,
    private readonly replies: ReplyStage,
    private readonly turn: AgentTurnStage,
  ) {}

  // Runs one prompt of a known, running agent; true when its reply queued the goal's next
  // continuation in the agent's queue.
  async processBotPrompt(req: BotProcessingRequest): Promise<boolean> {
    const bot = await readBot(this.services.transport, req.botId);
    if (!bot) throw new Error(`Agent ${req.botId} not found`);
    if (bot.status === "stopped") throw new Error(`Agent ${req.botId} is stopped`);
    this.markBusy(req.botId, 1);
    try {
      return await this.runPrompt(bot, req);
    } finally {
      this.markBusy(req.botId, -1);
    }
  }

  private markBusy(botId: string, delta: 1 | -1): void {
    const before = this.busyCount.get(botId) ?? 0;
    const after = Math.max(0, before + delta);
    if (after) this.busyCount.set(botId, after);
    else this.busyCount.delete(botId);
    if ((before === 0) !== (after === 0)) this.busy.value = new Set(this.busyCount.keys());
  }

  // One agent prompt, stage by stage: where it came from and its scope, an approval reply, a
  // built-in command, the prompt texts, the conversation, the model and the image check, then the
  // turn with the prompt check, permission and questions, the reply and the completion.
  private async runPrompt(bot: BotRecord, req: BotProcessingRequest): Promise<boolean> {
    const p = await this.openPrompt(bot, req);
    if (await this.approvalReplies.answerApprovalReply(p)) return false;
    if (await this.answerBuiltinCommand(p)) return false;
    const texts = await this.promptTexts(p);
    const conv = await ensureConversation(p, this.hooks.onConversationsChanged);
    p.emit("turn.status", { status: "accepted", conversationId: conv.id });
    const chosen = await this.chooseModel(p, conv);
    if (!chosen) return false;
    return this.turn.runAgentTurn(p, conv, chosen, texts);
  }

  // The prompt's origin and progress events, its effective channel and chat, the scope key, and
  // the conversation it names or the scope's active one.
  private async openPrompt(bot: BotRecord, req: BotProcessingRequest): Promise<BotPrompt> {
    const db = await this.services.db();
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
    const providers = await this.services.providers().catch(() => [] as ProviderConfig[]);
    const agentName = (await this.lookups.agentName(botId).catch(() => null)) ?? null;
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
      emit: promptProgress(this.hooks, this.runtime, botId, origin, remote),
    };
  }

  // Built-in commands answer without a model turn; true when one did.
  private async answerBuiltinCommand(p: BotPrompt): Promise<boolean> {
    if (p.goal) return false;
    const { bot, req, botId, origin, channelId, chatId } = p;
    const outcome = await this.lookups.quickAction({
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
    const conv = await ensureConversation(p, this.hooks.onConversationsChanged, outcome.selection ?? null);
    if (origin === "local")
      this.hooks.showCommandReply(conv.id, { title: outcome.title ?? "", content: outcome.content });
    await this.replies.answerWithoutTurn(p, conv.id, outcome.content);
    p.emit("turn.complete", {
      conversationId: conv.id,
      userMessageId: null,
      assistantMessageId: null,
      content: outcome.content,
    });
    await tell(this.hooks.onConversationsChanged);
    return true;
  }

  // The shown text and the model input (a shortcut expanded, the model context appended).
  private async promptTexts(p: BotPrompt): Promise<PromptTexts> {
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
  private async chooseModel(
    p: BotPrompt,
    conv: AgentConversation,
  ): Promise<{ providerConfig: ProviderConfig; model: string } | null> {
    const { bot, origin } = p;
    const providerId = conv.provider_id || bot.provider_id || "";
    const model = conv.model || bot.model || "";
    const providerConfig = p.providers.find((x) => x.id === providerId) ?? null;
    if (!providerConfig || !model) {
      if (origin === "local") this.hooks.showCommandReply(conv.id, { title: "Choose a model", content: NO_MODEL_TEXT });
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
}
