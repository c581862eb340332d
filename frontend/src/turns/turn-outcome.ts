// How a chat turn of the store ends: the stored answer on success, the kept draft or the error on
// a stop or failure, and always the live copy dropped, the queue turn finished and the
// conversation idle again.
import type { SqlRunner } from "../db";
import { SEND_FAILED_TEXT, SEND_STOPPED_TEXT } from "../data-protection";
import { errorText } from "../platform";
import { deleteDraft, listMessages } from "./conversation-db";
import type { DisplayMessage } from "./conversation-views";
import { isAbort } from "./model-types";
import type { SessionTurnResult } from "./turn-types";
import { appendText, cloneAnswer, failUnfinished } from "./timeline";
import type { ChatTurnOutcome, ChatTurnRun, TurnHost } from "./turn-host";

// The answer as stored, its duration and memory, the warnings as the conversation's error; the
// draft goes, and a compaction shows the stored rows.
export async function chatTurnSucceeded(
  host: TurnHost,
  run: ChatTurnRun,
  result: SessionTurnResult,
): Promise<ChatTurnOutcome> {
  const { conversationId, assistantMessageId, db } = run;
  host.answers.flushLive();
  const final = host.answers.live.value[assistantMessageId] ?? run.answer;
  host.conversations.patch(conversationId, (v) => ({
    messages: v.messages.map((m) =>
      m.id === assistantMessageId
        ? {
            ...m,
            content: result.assistantContent,
            reasoning: result.assistantReasoning || undefined,
            toolCalls: final.toolCalls,
            timeline: final.timeline,
            durationMs: result.durationMs,
            ...(result.memoryContext ? { memoryContext: result.memoryContext } : {}),
          }
        : m,
    ),
    error: result.warnings.length ? result.warnings.join("\n\n") : v.error,
  }));
  await run.drafts.stop();
  await deleteDraft(db, assistantMessageId).catch(() => {});
  // A compaction added its summary to the conversation: show the stored rows.
  if (result.compacted && host.conversations.current.value === conversationId) {
    host.turns.delete(conversationId);
    await host.loadMessages(conversationId).catch(() => {});
  }
  return { result, failure: null };
}

// A stop or a failure: unfinished tool calls fail, the error joins the reply, an unchecked
// prompt says nothing was sent; the draft stays for recovery unless nothing is left to recover.
export async function chatTurnFailed(host: TurnHost, run: ChatTurnRun, err: unknown): Promise<ChatTurnOutcome> {
  const { conversationId, userMessageId, assistantMessageId, answer, db } = run;
  const aborted = isAbort(err) || run.abort.signal.aborted;
  const message = errorText(err);
  failUnfinished(answer.toolCalls, aborted ? undefined : message);
  if (!aborted) appendText(answer, `${answer.content ? "\n\n" : ""}**Error:** ${message}`);
  const nothing = !answer.content && !answer.reasoning && answer.toolCalls.length === 0;
  // A prompt whose personal-data check had not finished says that nothing was sent.
  const checking = (m: DisplayMessage) => m.id === userMessageId && m.dataProtection?.state === "checking";
  const unchecked = (m: DisplayMessage): DisplayMessage =>
    checking(m)
      ? { ...m, content: aborted ? SEND_STOPPED_TEXT : SEND_FAILED_TEXT, dataProtection: { state: "failed" } }
      : m;
  host.conversations.patch(conversationId, (v) => ({
    messages:
      aborted && nothing
        ? v.messages.filter((m) => m.id !== assistantMessageId).map(unchecked)
        : v.messages.map(unchecked).map((m) =>
            m.id === assistantMessageId
              ? {
                  ...m,
                  content: answer.content,
                  reasoning: answer.reasoning || undefined,
                  toolCalls: answer.toolCalls.map((c) => ({ ...c })),
                  timeline: cloneAnswer(answer).timeline,
                  cancelled: aborted || undefined,
                }
              : m,
          ),
    error: aborted ? v.error : message,
  }));
  await run.drafts.stop();
  const saved = aborted ? await answerSaved(db, conversationId, assistantMessageId) : false;
  if (saved || nothing) await deleteDraft(db, assistantMessageId).catch(() => {});
  else await run.drafts.flush();
  return { result: null, failure: { error: message, aborted } };
}

// Always: the live copy goes, the queue turn ends, the conversation is idle again.
export async function endChatTurn(host: TurnHost, run: ChatTurnRun): Promise<void> {
  const { conversationId, userMessageId } = run;
  host.answers.flushLive();
  host.answers.dropLive(run.assistantMessageId);
  if (run.begun)
    await host.queue
      .finish(conversationId, userMessageId)
      .catch(() => host.log("WARN", "queue_finish_failed", "[assistant] failed to finish prompt queue turn"));
  if (host.turns.get(conversationId) === run.turn) host.turns.delete(conversationId);
  host.conversations.patch(conversationId, {
    assistantState: "idle",
    pendingPermission: null,
    pendingClarification: null,
  });
  if (host.drainer.marked.has(conversationId)) void host.drainer.drain(conversationId);
}

async function answerSaved(db: SqlRunner, conversationId: string, id: string): Promise<boolean> {
  try {
    const rows = await listMessages(db, conversationId);
    return rows.some((r) => r.id === id);
  } catch {
    return false;
  }
}
