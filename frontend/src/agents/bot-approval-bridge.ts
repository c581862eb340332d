// The approval bridge: the permission and question requests of an agent's turn, asked in the chat
// the prompt came from or on the desktop.
import { parseJsonOr } from "../contract";
import type { SqlRunner } from "../db";
import {
  evaluateToolPermission,
  type PermissionSources,
  type DirectoryAccessEntry,
  type PermissionDescriptor,
} from "../permissions";
import { errorText } from "../platform";
import { type RequestClarification, type RequestPermission, isAbort } from "../turns";
import { markWaitingOnApproval, type SessionTask, settleApprovalTask, outsideRootsRefusal } from "../tools";
import { type ApprovalDecision, resolvePendingApproval, sendApprovalToChat, TEXT as APPROVAL_TEXT } from "./approvals";
import { queueChannelText } from "../outbox";
import { toolCallSummary } from "./remote";
import type { AgentTurn, BotLookups, BotRuntime, BotServices } from "./bot-common";
import { turnProgress } from "./bot-turn-events";

export class ApprovalBridge {
  constructor(
    private readonly services: Pick<BotServices, "transport" | "db">,
    private readonly lookups: Pick<BotLookups, "sessionTasks">,
    // Read on each request: the time-out and the question registry may change between turns.
    private readonly runtime: Pick<BotRuntime, "approvals" | "approvalTimeoutMs" | "clarifications" | "clock" | "log">,
  ) {}

  // A tool call's permission: the policy decides; "ask" waits for an approval in the chat the
  // prompt came from (or on the desktop), the session's task marked as waiting meanwhile.
  async agentPermission(
    t: AgentTurn,
    sources: PermissionSources,
    directoryAccess: DirectoryAccessEntry[],
    toolCall: Parameters<RequestPermission>[0],
    hint: Parameters<RequestPermission>[1],
  ): Promise<Awaited<ReturnType<RequestPermission>>> {
    const { p, conv, sessionId } = t;
    const { bot, botId, req } = p;
    // A path outside the agent's folders fails in the tool whatever is approved: refused before
    // any approval reaches the chat or the desktop.
    const outside = outsideRootsRefusal(toolCall, {
      workspacePath: t.workspacePath,
      directoryAccess,
      container: bot.runtime_id === "container",
    });
    if (outside) return { decision: "deny", denyMessage: outside };
    const outcome = await evaluateToolPermission(
      {
        toolCall,
        context: {
          owner: { type: "bot", id: botId, label: "this agent" },
          permissionRuleOwner: { type: "conversation", id: conv.id, label: "this chat" },
          sessionId,
          requesterId: req.sender,
          workspacePath: t.workspacePath,
          directoryAccess,
          runtimeId: bot.runtime_id ?? "host",
          approvalMode: bot.approval_mode ?? "balanced",
          allowShellAccess: bot.shell_access_enabled === true,
          allowWebAccess: bot.web_access_enabled === true,
          preapproved: hint.preapproved,
        },
      },
      sources,
    );
    if (outcome.decision === "allow") return "allow";
    if (outcome.decision === "deny") return { decision: "deny", denyMessage: outcome.denyMessage };
    const session = (await this.lookups.sessionTasks(conv.id).catch(() => null)) ?? null;
    const setTasks = (next: SessionTask[] | null) => {
      if (!session || !next) return;
      session.tasks = next;
      turnProgress(t, { type: "tasks_updated", tasks: next });
    };
    setTasks(markWaitingOnApproval(session?.tasks ?? [], outcome.descriptor.title));
    t.typing.pause();
    let requestId = "";
    const decision = await new Promise<ApprovalDecision>((resolve) => {
      requestId = this.publishApproval(t, toolCall, outcome.descriptor, resolve);
    });
    await this.services.transport.invoke("mcp_remove_pending_approval", { requestId }).catch(() => {});
    t.live?.clearPermission();
    setTasks(settleApprovalTask(session?.tasks ?? [], decision));
    t.typing.start();
    return decision === "deny" ? "deny" : "allow";
  }

  // The approval request: registered (with its time-out), published, shown in the open chat and
  // sent to the prompt's chat; the user's decision resolves it. Its id.
  publishApproval(
    t: AgentTurn,
    toolCall: Parameters<RequestPermission>[0],
    d: PermissionDescriptor,
    resolve: (d: ApprovalDecision) => void,
  ): string {
    const { p, conv, sessionId } = t;
    const { botId, req, channelId, chatId, origin, binding } = p;
    const { transport } = this.services;
    const request = this.runtime.approvals.create({
      sessionId,
      botId,
      conversationId: conv.id,
      senderId: req.sender,
      senderName: req.senderName,
      channelId,
      chatId,
      toolCall: { id: toolCall.id, name: toolCall.name, input: toolCall.input },
      descriptor: d,
      resolveDecision: resolve,
      timeoutMs: this.runtime.approvalTimeoutMs,
      onExpired: () => {
        void transport.invoke("mcp_remove_pending_approval", { requestId: request.id }).catch(() => {});
        if (channelId && chatId) {
          void queueChannelText(transport, {
            botId,
            channelId,
            chatId,
            text: APPROVAL_TEXT.timedOut,
            contextConversationId: conv.id,
          }).catch((err) =>
            this.runtime.log("WARN", "[bot-processor] failed to send the approval time-out", { error: errorText(err) }),
          );
        }
      },
    });
    void transport
      .invoke("mcp_upsert_pending_approval", {
        request: {
          id: request.id,
          source: "bot",
          sessionId,
          botId,
          senderId: req.sender,
          senderName: req.senderName,
          channelId,
          chatId,
          code: request.code,
          toolName: toolCall.name,
          title: d.title,
          description: d.description,
          detail: d.detail || null,
          allowLabel: d.allowLabel,
          rememberLabel: d.rememberLabel,
          denyLabel: d.denyLabel,
          createdAt: request.createdAt,
          expiresAt: request.expiresAt,
        },
      })
      .catch(() => {});
    p.emit("turn.status", { status: "awaiting_permission", conversationId: conv.id });
    t.live?.askPermission(
      {
        requestId: request.id,
        sessionId,
        toolCall: { ...toolCall, status: "pending" },
        title: d.title,
        detail: d.detail || "",
        descriptor: d,
      },
      (choice) =>
        void resolvePendingApproval(request.id, choice as ApprovalDecision, {
          db: this.services.db,
          registry: this.runtime.approvals,
        }).catch((err) =>
          this.runtime.log("WARN", "[bot-processor] failed to resolve pending approval", { error: errorText(err) }),
        ),
    );
    p.emit(
      "permission.request",
      {
        requestId: request.id,
        descriptor: { title: d.title, description: d.description, detail: d.detail || null, ruleKey: d.ruleKey },
        toolCall: toolCallSummary({ ...toolCall, status: "pending" }),
      },
      request.id,
    );
    if (channelId && chatId) {
      void sendApprovalToChat(
        transport,
        this.runtime.approvals,
        request,
        {
          platform: origin === "channel" ? (binding?.platform ?? null) : null,
          triggerWord: origin === "channel" ? (binding?.trigger_word ?? null) : null,
        },
        (message, context) => this.runtime.log("WARN", message, context),
      );
    }
    return request.id;
  }

  // Questions to the user: registered, shown in the open chat and announced; the answer (or a
  // dismissal) is recorded in the session.
  async agentClarification(
    t: AgentTurn,
    request: Parameters<RequestClarification>[0],
  ): Promise<Awaited<ReturnType<RequestClarification>>> {
    const { p, conv, sessionId, signal } = t;
    const registry = this.runtime.clarifications;
    // Registered first: the open chat shows the questions already and may answer at once.
    const waiting = registry.wait(request, signal);
    waiting.catch(() => {}); // settled before it is awaited below: still handled there
    // Answered or dismissed from the open chat; stopping there dismisses the questions.
    t.live?.askClarification(request, {
      resolve: (r) => registry.resolve(request.id, r),
      reject: (e) => registry.reject(request.id, isAbort(e) ? undefined : e),
    });
    t.typing.pause();
    await this.recordClarification(p.db, sessionId, { ...request });
    p.emit("turn.status", { status: "awaiting_clarification", conversationId: conv.id, activity: "questions" });
    p.emit("clarification.request", { request: { ...request, description: request.description ?? null } });
    try {
      const response = await waiting;
      await this.recordClarification(p.db, sessionId, {
        ...request,
        status: "submitted",
        submittedAt: new Date(this.runtime.clock.now()).toISOString(),
        answers: response.answers,
        finalComment: response.finalComment ?? null,
      });
      t.typing.start();
      p.emit("turn.status", { status: "running", conversationId: conv.id });
      return response;
    } catch (err) {
      await this.recordClarification(p.db, sessionId, { ...request, status: "cancelled" });
      if (!signal.aborted) {
        t.typing.start();
        p.emit("turn.status", { status: "running", conversationId: conv.id });
      }
      throw err;
    }
  }

  // The session keeps the questions of its turns with their answers (the last 20).
  async recordClarification(db: SqlRunner, sessionId: string, record: Record<string, unknown>): Promise<void> {
    try {
      const rows = await db.select<{ state_json: string | null }>("SELECT state_json FROM sessions WHERE id = $1", [
        sessionId,
      ]);
      if (!rows.length) return;
      const state = parseJsonOr<Record<string, unknown>>(rows[0].state_json, {});
      const list = (
        Array.isArray(state.clarifications) ? (state.clarifications as Array<Record<string, unknown>>) : []
      ).filter((c) => c?.id !== record.id);
      state.clarifications = [...list.slice(-19), record];
      await db.execute("UPDATE sessions SET state_json = $2 WHERE id = $1", [sessionId, JSON.stringify(state)]);
    } catch (err) {
      this.runtime.log("WARN", "[bot-processor] failed to record the questions in the session", {
        error: errorText(err),
      });
    }
  }
}
