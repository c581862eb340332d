// Memory tools over the conversation memory store: working briefs, packs, mounts and saves.
import type { SqlSession } from "../../db";
import {
  attachPackToOwner,
  createMemoryPack,
  getMemoryPackById,
  getWorkingBrief,
  keepMessageForMemory,
  listMemoryBankPacks,
  listOwnerMountedPacks,
  renameMemoryPackById,
  runMemoryBankSearch,
  saveConversationToMemory,
  type MemoryDeps,
  type MemoryPack,
  type ModelChoice,
  normalizePack,
} from "../../memory";
import type { ModelProviderClient, ProviderConfig } from "../../models";
import type { Env, Transport } from "../../platform";
import type { DispatchContext, FamilyRouter } from "../dispatch";
import { clamp, fail, json, ok, text } from "./common";

export const MEMORY_SAVE_TOOLS = ["save_conversation_memory", "keep_message_for_memory"];

const summary = (p: MemoryPack) => ({
  id: p.id,
  title: p.title,
  summary: p.state.durable_summary,
  tags: p.state.tags,
  archived: p.archived,
  updatedAt: p.updatedAt,
});

export function memoryRouter(deps: {
  db: () => Promise<SqlSession>;
  env: Env;
  clientFor?: (p: ProviderConfig) => ModelProviderClient;
  memoryModel?: () => Promise<ModelChoice>;
}): FamilyRouter {
  return async (call, ctx) => {
    const i = call.input ?? {};
    const db = await deps.db();
    const mem = (c: DispatchContext): MemoryDeps => ({
      db,
      env: deps.env,
      transport: c.transport as Transport,
      clientFor: deps.clientFor,
    });
    const conversationId = text(i.conversation_id) ?? ctx.conversationId ?? undefined;
    switch (call.name) {
      case "get_conversation_memory": {
        if (!conversationId) return fail(call.id, "get_conversation_memory requires conversation_id.");
        const brief = await getWorkingBrief(db, conversationId);
        if (!brief) return ok(call.id, "This conversation has no working brief yet.");
        return json(call.id, { conversationId, linkedPackId: brief.linkedPackId, state: brief.state });
      }
      case "list_memory_packs": {
        const packs = await listMemoryBankPacks(db);
        return packs.length ? json(call.id, packs.map(summary)) : ok(call.id, "There are no memory packs.");
      }
      case "search_memory_packs": {
        const query = text(i.query);
        if (!query) return fail(call.id, "search_memory_packs requires a query.");
        const hits = await runMemoryBankSearch(mem(ctx), query, { limit: clamp(i.limit, 10, 1, 50) });
        return hits.length
          ? json(
              call.id,
              hits.map((h) => summary(h.pack)),
            )
          : ok(call.id, `No memory packs match "${query}".`);
      }
      case "get_memory_pack": {
        const id = text(i.pack_id);
        const pack = id ? await getMemoryPackById(db, id) : null;
        if (!pack) return fail(call.id, id ? `No memory pack "${id}" exists.` : "get_memory_pack requires pack_id.");
        return json(call.id, {
          id: pack.id,
          title: pack.title,
          archived: pack.archived,
          updatedAt: pack.updatedAt,
          state: pack.state,
        });
      }
      case "list_memory_mounts": {
        if (!ctx.conversationId) return fail(call.id, "No conversation is active.");
        const packs = await listOwnerMountedPacks(db, "conversation", ctx.conversationId);
        return packs.length
          ? json(call.id, packs.map(summary))
          : ok(call.id, "No memory packs are mounted in this conversation.");
      }
      case "configure_memory_pack": {
        const id = text(i.pack_id);
        const name = text(i.name);
        const description = text(i.description);
        if (id) {
          const pack = await getMemoryPackById(db, id);
          if (!pack) return fail(call.id, `No memory pack "${id}" exists.`);
          if (description)
            return fail(
              call.id,
              "A saved pack's content changes only through save_conversation_memory; give name to rename it.",
            );
          if (!name) return fail(call.id, "configure_memory_pack requires name to rename a pack.");
          const r = await renameMemoryPackById(mem(ctx), id, name);
          return ok(call.id, `Renamed the memory pack to "${r.title}".`);
        }
        if (!name) return fail(call.id, "configure_memory_pack requires name to create a pack.");
        const pack = await createMemoryPack(
          mem(ctx),
          name,
          normalizePack({ durable_summary: description ?? "" }),
          "agent-create",
        );
        if (ctx.conversationId)
          await attachPackToOwner(mem(ctx), {
            ownerType: "conversation",
            ownerId: ctx.conversationId,
            packId: pack.id,
          });
        return ok(
          call.id,
          `Created the memory pack "${pack.title}" (id ${pack.id})${ctx.conversationId ? " and mounted it in this conversation" : ""}.`,
        );
      }
    }
    if (!MEMORY_SAVE_TOOLS.includes(call.name)) return null;
    if (!deps.memoryModel) return fail(call.id, "Choose a model for memory in Settings before saving memory.");
    const choice = await deps.memoryModel();
    switch (call.name) {
      case "save_conversation_memory": {
        if (!conversationId) return fail(call.id, "save_conversation_memory requires conversation_id.");
        const r = await saveConversationToMemory(mem(ctx), {
          conversationId,
          targetPackId: text(i.pack_id) ?? null,
          ...choice,
        });
        return ok(call.id, `Saved this conversation to the memory pack "${r.pack.title}" (id ${r.pack.id}).`);
      }
      case "keep_message_for_memory": {
        const messageId = text(i.message_id);
        if (!messageId) return fail(call.id, "keep_message_for_memory requires message_id.");
        const row = (
          await db.select<{ conversation_id: string }>("SELECT conversation_id FROM messages WHERE id = $1", [
            messageId,
          ])
        )[0];
        if (!row) return fail(call.id, `No message "${messageId}" exists.`);
        await keepMessageForMemory(mem(ctx), { conversationId: row.conversation_id, messageId, ...choice });
        return ok(call.id, "Kept the message; the conversation's working brief now holds it.");
      }
    }
    return null;
  };
}
