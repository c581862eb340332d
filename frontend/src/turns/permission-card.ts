// The permission card of a chat turn: it shows in the chat and is listed among the pending
// approvals, so the same request can be answered from either place.
import type { PermissionDescriptor, PermissionChoice } from "../permissions";
import { newId } from "./ids";
import type { ToolCallRecord } from "./timeline";
import type { ChatTurnRun, TurnHost } from "./turn-host";

// Shows the card and waits for the user's choice (or the same request answered elsewhere).
export function askPermissionCard(
  host: TurnHost,
  run: ChatTurnRun,
  call: ToolCallRecord,
  descriptor?: PermissionDescriptor,
): Promise<PermissionChoice> {
  const { conversationId, turn } = run;
  return new Promise<PermissionChoice>((resolve) => {
    const requestId = newId();
    const title = descriptor?.title ?? `Allow ${call.name}?`;
    const detail = descriptor?.detail || JSON.stringify(call.input, null, 2);
    // The withdrawal waits for the publication, so a quick answer cannot leave it listed.
    let published: Promise<unknown> = Promise.resolve();
    turn.permission = (choice) => {
      turn.permission = null;
      host.conversations.patch(conversationId, { pendingPermission: null });
      void published
        .then(() => host.deps.transport.invoke("mcp_remove_pending_approval", { requestId }))
        .catch(() => {});
      resolve(choice);
    };
    host.conversations.patch(conversationId, {
      pendingPermission: { requestId, sessionId: conversationId, toolCall: call, title, detail, descriptor },
    });
    run.onEvent({ type: "permission_request", toolCallId: call.id });
    published = host.deps.transport
      .invoke("mcp_upsert_pending_approval", {
        request: {
          id: requestId,
          source: "conversation",
          sessionId: conversationId,
          botId: null,
          senderId: null,
          senderName: null,
          channelId: null,
          chatId: null,
          code: null,
          toolName: call.name,
          title,
          description: descriptor?.description ?? `The assistant wants to run ${call.name}.`,
          detail,
          allowLabel: descriptor?.allowLabel ?? "Allow",
          rememberLabel: descriptor?.rememberLabel ?? "Allow for this chat",
          denyLabel: descriptor?.denyLabel ?? "Deny",
          createdAt: Date.now(),
          expiresAt: null,
        },
      })
      .catch(() => {});
  });
}
