// Where a send goes: a model router's choice or the composer's (or the queued conversation's)
// provider and model, the conversation it lands in (created or updated), its workspace and the
// turn's switches; and the image check against the model that will read the attachments.
import {
  getConversation,
  createConversation,
  setConversationFields,
  type ConversationRow,
  IMAGE_REFUSAL,
  modelImageCapability,
  newId,
  type ProviderWithModels,
  type TurnSendInputs,
  readTurnSwitches,
} from "../turns";
import { runRouter, sortedRouterEntries, VIRTUAL_PROVIDER_ID, type RoutingDecision } from "./extensions";
import {
  isPristine,
  SEND_TEXTS,
  type Attachment,
  type Dispatch,
  type SendPipelineDeps,
  type SendRun,
} from "./send-types";

export class SendDispatch {
  private routingCache = new Map<string, RoutingDecision>();

  constructor(private readonly deps: SendPipelineDeps) {}

  // The stored row: the listed copy may predate a handoff that gave the chat to an agent.
  async conversationRecord(id: string | null): Promise<ConversationRow | null> {
    if (!id) return null;
    const stored = await getConversation(await this.deps.services.db(), id).catch(() => null);
    return stored ?? this.deps.chat.conversations().find((c) => c.id === id) ?? null;
  }

  messageCount(id: string): number {
    return this.deps.services.store.conversations.view(id).messages.length;
  }

  // Provider, model and conversation: a model router's choice, else the composer's (or the queued
  // conversation's); then the conversation's workspace and the turn's switches, read once.
  async dispatchTarget(send: SendRun, router: string | null): Promise<Dispatch | null> {
    const { deps } = this;
    const { options, targeted, target, content } = send;
    let providerId: string;
    let model: string;
    let routedBy: TurnSendInputs["routedBy"] = null;
    let conversationId: string;
    if (router !== null) {
      conversationId = await this.ensureConversationForDispatch({
        providerId: VIRTUAL_PROVIDER_ID,
        model: router,
        targetConversationId: options.targetConversationId ?? null,
      });
      const entry = sortedRouterEntries(deps.services.extensions ?? {}).find((e) => e.id === router);
      if (!entry) return send.fail(SEND_TEXTS.routerGone, conversationId) || null;
      const key = `${conversationId}::${entry.id}`;
      const outcome = await runRouter(
        deps.services.extensions ?? {},
        entry,
        {
          entryId: entry.id,
          availableProviderIds: deps.chat.providers().map((p) => p.id),
          conversationId,
          text: content,
          isContinuation: targeted,
          cachedDecision: this.routingCache.get(key) ?? null,
        },
        (id) => deps.chat.providers().some((p) => p.id === id),
        undefined,
        deps.services.clock,
      );
      if (!outcome.ok) return send.fail(outcome.message, conversationId) || null;
      if (outcome.cacheable) this.routingCache.set(key, outcome.decision);
      ({ providerId, model } = outcome.decision);
      routedBy = {
        entryId: entry.id,
        entryLabel: entry.label,
        reason: outcome.decision.reason,
        usedFallback: outcome.decision.usedFallback,
      };
    } else {
      const pm = this.providerAndModel(targeted, target);
      if (!pm.provider || !pm.model) return send.fail(SEND_TEXTS.chooseModel) || null;
      providerId = pm.provider.id;
      model = pm.model;
      conversationId = await this.ensureConversationForDispatch({
        providerId,
        model,
        targetConversationId: options.targetConversationId ?? null,
      });
    }
    const provider = deps.chat.providers().find((p) => p.id === providerId)!;
    const conv =
      (await getConversation(await deps.services.db(), conversationId)) ??
      (await this.conversationRecord(conversationId));
    const workspacePath = conv?.workspace_path ?? deps.chat.composer().workspacePath;
    const db = await deps.services.db();
    return {
      conversationId,
      provider,
      providerId,
      model,
      routedBy,
      workspacePath,
      db,
      switches: await readTurnSwitches(db, conversationId),
    };
  }

  routerEntryFor(targeted: boolean, target: ConversationRow | null): string | null {
    if (targeted && target?.provider_id)
      return target.provider_id === VIRTUAL_PROVIDER_ID && target.model ? target.model : null;
    const c = this.deps.chat.composer();
    if (c.providerId && c.providerId !== VIRTUAL_PROVIDER_ID) return null;
    const model = c.model.trim();
    if (!model) return null;
    return sortedRouterEntries(this.deps.services.extensions ?? {}).some((e) => e.id === model) ? model : null;
  }

  providerAndModel(
    targeted: boolean,
    target: ConversationRow | null,
  ): { provider: ProviderWithModels | null; model: string } {
    const c = this.deps.chat.composer();
    const providerId = targeted && target?.provider_id ? target.provider_id : c.providerId;
    const model = targeted ? target?.model?.trim() || c.model.trim() : c.model.trim();
    return { provider: this.deps.chat.providers().find((p) => p.id === providerId) ?? null, model };
  }

  imageRefusal(
    attachments: Attachment[] | undefined,
    targeted: boolean,
    target: ConversationRow | null,
  ): string | null {
    if (!attachments?.some((a) => a.kind === "image")) return null;
    const { provider, model } = this.providerAndModel(targeted, target);
    return modelImageCapability(model, provider) === "unsupported" ? IMAGE_REFUSAL : null;
  }

  async ensureConversationForDispatch(input: {
    providerId: string;
    model: string;
    targetConversationId: string | null;
    workspacePath?: string | null;
    reuseActiveConversation?: boolean;
  }): Promise<string> {
    const { deps } = this;
    const db = await deps.services.db();
    const composerWs = deps.chat.composer().workspacePath;
    const folderId = deps.chat.selectedFolderId?.() ?? null;
    const reuse = input.reuseActiveConversation !== false;
    let id = input.targetConversationId ?? (reuse ? deps.services.store.current.value : null);
    const existing = id ? await getConversation(db, id) : null;
    if (id && !existing) {
      if (input.targetConversationId) throw new Error(SEND_TEXTS.queuedGone);
      id = null;
    }
    if (!id || !existing) {
      const created = newId();
      await createConversation(db, created, {
        providerId: input.providerId,
        model: input.model,
        workspacePath: input.workspacePath ?? composerWs,
      });
      if (folderId) await db.execute("UPDATE conversations SET folder_id = $2 WHERE id = $1", [created, folderId]);
      deps.services.store.activateEmptyConversation(created);
      await deps.chat.reloadConversations().catch(() => {});
      return created;
    }
    const ws =
      input.workspacePath ??
      (input.targetConversationId ? existing.workspace_path : composerWs) ??
      existing.workspace_path;
    if (
      existing.provider_id !== input.providerId ||
      existing.model !== input.model ||
      (ws ?? null) !== existing.workspace_path
    ) {
      await setConversationFields(db, id, {
        providerId: input.providerId,
        model: input.model,
        ...(ws ? { workspacePath: ws } : {}),
      });
    }
    // The selected folder is bound only to the open, untouched new chat.
    if (folderId && !input.targetConversationId && reuse && isPristine(existing, this.messageCount(id))) {
      const row = await db.select<{ folder_id: string | null; n: number }>(
        "SELECT c.folder_id, (SELECT COUNT(*) FROM messages m WHERE m.conversation_id = c.id) AS n FROM conversations c WHERE c.id = $1",
        [id],
      );
      if (row[0] && row[0].folder_id !== folderId && Number(row[0].n) === 0) {
        await db.execute("UPDATE conversations SET folder_id = $2 WHERE id = $1", [id, folderId]);
        await deps.chat.reloadConversations().catch(() => {});
      }
    }
    return id;
  }
}
