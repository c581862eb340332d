// The agent tools of the "approvals" family: pending approval requests of agents and the sender
// groups that decide who may address an agent in a chat.
import type { SqlSession } from "../db";
import { loadSenderGroups, type Registry } from "../registry";
import type { FamilyRouter, ToolResult } from "../tools";
import {
  channelApprovals,
  resolvePendingApproval,
  TEXT,
  type ChannelApprovalRegistry,
  type PendingApproval,
} from "./approvals";

export interface ApprovalsRouterDeps {
  db: () => Promise<SqlSession>;
  registry?: Registry | null;
  approvals?: ChannelApprovalRegistry;
}

const ok = (id: string, value: unknown): ToolResult => ({
  toolCallId: id,
  content: typeof value === "string" ? value : JSON.stringify(value, null, 2),
  isError: false,
});
const fail = (id: string, message: string): ToolResult => ({ toolCallId: id, content: message, isError: true });

function describeApproval(r: PendingApproval) {
  return {
    id: r.id,
    code: r.code,
    bot_id: r.botId,
    conversation_id: r.conversationId,
    sender: r.senderName || r.senderId,
    channel_id: r.channelId || null,
    chat_id: r.chatId || null,
    tool: r.toolCall.name,
    title: r.descriptor.title,
    description: r.descriptor.description,
    detail: r.descriptor.detail || null,
    risk: r.descriptor.risk,
    created_at: new Date(r.createdAt).toISOString(),
    expires_at: new Date(r.expiresAt).toISOString(),
    chat_approval_allowed: !r.desktopOnly,
  };
}

async function isAgentConversation(deps: ApprovalsRouterDeps, conversationId: string): Promise<boolean> {
  try {
    const rows = await (
      await deps.db()
    ).select<{ bot_id: string | null }>("SELECT bot_id FROM conversations WHERE id = $1", [conversationId]);
    return !!rows[0]?.bot_id;
  } catch {
    return true;
  }
}

export function approvalsRouter(deps: ApprovalsRouterDeps): FamilyRouter {
  const approvals = deps.approvals ?? channelApprovals;
  return async (call, ctx) => {
    const input = call.input ?? {};
    switch (call.name) {
      case "list_pending_approvals": {
        const list = approvals.list().map(describeApproval);
        return ok(call.id, list.length ? { approvals: list } : "No approval requests are waiting.");
      }
      case "respond_pending_approval": {
        const id = typeof input.approval_id === "string" ? input.approval_id.trim() : "";
        const decision = input.decision;
        if (!id) return fail(call.id, "approval_id is required.");
        if (decision !== "allow" && decision !== "deny") return fail(call.id, 'decision must be "allow" or "deny".');
        const request = approvals.getById(id);
        if (!request) return fail(call.id, `No pending approval with id ${id}.`);
        // A turn never answers the approvals it is itself waiting for.
        if (ctx.sessionId && request.sessionId === ctx.sessionId)
          return fail(call.id, "An approval request cannot be answered from the turn that is waiting for it.");
        // What only the desktop may release stays out of reach of agents, whose prompts come from chats.
        if (
          request.desktopOnly &&
          decision === "allow" &&
          ctx.conversationId &&
          (await isAgentConversation(deps, ctx.conversationId))
        ) {
          return fail(call.id, TEXT.desktopOnly);
        }
        await resolvePendingApproval(id, decision, { db: deps.db, registry: approvals });
        return ok(
          call.id,
          decision === "allow" ? `Approved: ${request.descriptor.title}.` : `Denied: ${request.descriptor.title}.`,
        );
      }
      case "get_sender_groups": {
        const db = await deps.db();
        const groups = (await loadSenderGroups(db)).map((g) => ({
          id: g.id,
          name: g.name,
          builtin: g.is_builtin,
          members: g.members.map((m) => ({ sender: m.sender_identity, label: m.label ?? null })),
        }));
        const botId = typeof input.bot_id === "string" ? input.bot_id.trim() : "";
        if (!botId) return ok(call.id, { groups });
        const agent =
          deps.registry?.agents.list.value.find((a) => a.id === botId) ??
          (await ctx.transport.invoke("get_bot", { botId }).catch(() => null));
        if (!agent) return fail(call.id, `Agent '${botId}' not found`);
        return ok(call.id, { bot_id: botId, sender_group_ids: agent.channel_binding?.sender_group_ids ?? [], groups });
      }
      case "set_sender_groups": {
        const botId = typeof input.bot_id === "string" ? input.bot_id.trim() : "";
        const ids = Array.isArray(input.groups)
          ? input.groups.filter((g): g is string => typeof g === "string" && g.trim() !== "").map((g) => g.trim())
          : null;
        if (!ids) return fail(call.id, "groups must be a list of sender group ids.");
        if (!botId) return fail(call.id, "bot_id is required to change which sender groups may address an agent.");
        if (!deps.registry) return fail(call.id, "Agents are not available right now.");
        const db = await deps.db();
        const known = await loadSenderGroups(db);
        const unknown = ids.filter((id) => !known.some((g) => g.id === id));
        if (unknown.length) return fail(call.id, `Unknown sender group: ${unknown.join(", ")}.`);
        const agent =
          deps.registry.agents.list.value.find((a) => a.id === botId) ??
          (await deps.registry.agents.load()).find((a) => a.id === botId);
        if (!agent) return fail(call.id, `Agent '${botId}' not found`);
        const b = agent.channel_binding;
        if (!b?.channel_id) return fail(call.id, "This agent is not bound to a channel yet.");
        await deps.registry.agents.bind(botId, {
          channelId: b.channel_id,
          platform: b.platform,
          chatId: b.chat_id,
          triggerWord: b.trigger_word ?? null,
          senderGroupIds: ids,
        });
        return ok(
          call.id,
          `Sender groups of ${deps.registry.agents.names.value[botId] ?? botId}: ${ids.length ? ids.join(", ") : "anyone"}.`,
        );
      }
      default:
        return null;
    }
  };
}
