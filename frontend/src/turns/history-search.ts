// Search over every chat's messages: the hits of a query, the messages around a hit, the rebuild of
// the search documents and how much of the history the semantic index holds.
import type { AnswerOf } from "../contract";
import type { Transport } from "../platform";

export type HistoryHit = AnswerOf<"chat_history_search">[number];
export type HistoryWindow = AnswerOf<"chat_history_fetch">;
export type HistoryFreshness = AnswerOf<"semantic_history_search_freshness">;

export const HISTORY_TEXTS = {
  none: "No messages match.",
  reindexed: (n: number) => `Search index rebuilt: ${n.toLocaleString()} ${n === 1 ? "message" : "messages"}.`,
};

export function searchHistory(transport: Transport, query: string, limit = 20): Promise<HistoryHit[]> {
  return transport.invoke("chat_history_search", { request: { query: query.trim(), limit } });
}

// The hit's message with up to two messages either side.
export function fetchAroundHit(
  transport: Transport,
  hit: Pick<HistoryHit, "conversationId" | "messageId">,
): Promise<HistoryWindow> {
  return transport.invoke("chat_history_fetch", {
    request: {
      conversationId: hit.conversationId,
      messageId: hit.messageId,
      before: 2,
      after: 2,
      maxCharsPerMessage: 2000,
    },
  });
}

export async function reindexHistory(transport: Transport): Promise<string> {
  const r = await transport.invoke("chat_history_reindex");
  return HISTORY_TEXTS.reindexed(r.indexedMessages);
}

export function historyFreshness(transport: Transport): Promise<HistoryFreshness> {
  return transport.invoke("semantic_history_search_freshness");
}

// One line for the settings: how much of the history meaning-based search covers.
export function freshnessText(f: HistoryFreshness): string {
  if (!f.installed) return "Search by meaning is not installed: the search finds words only.";
  if (!f.totalMessages) return "No chat messages to index yet.";
  const pending = f.pendingMessages ? `, ${f.pendingMessages.toLocaleString()} waiting` : "";
  return `Search by meaning covers ${f.indexedMessages.toLocaleString()} of ${f.totalMessages.toLocaleString()} messages in ${f.indexedConversations.toLocaleString()} of ${f.totalConversations.toLocaleString()} chats${pending}.`;
}
