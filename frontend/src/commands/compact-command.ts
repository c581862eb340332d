// "/compact": summarizes the chat's older messages now, holding the chat busy while it runs.
import { finishBudget, providerSummarizer, runManualContextCompaction, sqlCompactionStore } from "../context";
import { errorText } from "../platform";
import { getConversation, loadOrCreateSession, newId } from "../turns";
import type { CommandReply } from "./reply";
import { assignmentRecord, commandContext, type LocalCommandDeps, modelAssignment, type Show } from "./command-context";

const FALLBACK_COMPACTION_BUDGET = finishBudget(
  { source: "fallback", detail: "budget unavailable", window: 32_768 },
  {},
);

type CompactOutcome = { outcome: "saved" | "skipped" | "unchanged"; compaction?: unknown };

export async function runCompactCommand(deps: LocalCommandDeps, show: Show): Promise<void> {
  const title = "Context summary";
  const ctx = commandContext(deps);
  if (!ctx.id) return show(title, "", { error: "Start or open a chat before using /compact." });
  if (!ctx.provider || !ctx.model)
    return show(title, "", { error: "Choose a provider and model before using /compact." });
  const assigned = await modelAssignment(deps, "context_summary", ctx.provider, ctx.model);
  const modelAssignments = assignmentRecord(assigned);
  const showWith = (t: string, c: string, extra: Partial<CommandReply> = {}) =>
    show(t, c, { modelAssignments, ...extra });
  showWith(
    title,
    "Veldra Fenn is summarizing older messages. You can keep typing, but sending is paused until this finishes.",
    { isStreaming: true },
  );
  const abort = new AbortController();
  const release = deps.store.holdBusy(ctx.id, abort);
  try {
    const r = await (deps.compact ?? ((i) => defaultCompact(deps, i)))({
      conversationId: ctx.id,
      providerId: assigned.provider.id,
      model: assigned.model,
      workspacePath: ctx.workspacePath,
      signal: abort.signal,
    }).finally(release);
    await deps.store.loadMessages(ctx.id).catch(() => {});
    if (r.outcome === "saved")
      return showWith(
        "Context summary saved",
        "Older messages were summarized for future replies.\nThe saved summary is visible inline in chat and in Activity.",
        { compaction: r.compaction },
      );
    if (r.outcome === "skipped")
      return showWith(
        "Context unchanged",
        "Nothing needed summarizing yet. Veldra Fenn waits until there is enough older history to summarize.",
        { compaction: r.compaction },
      );
    return showWith(
      "Context unchanged",
      "Nothing needed summarizing yet. No useful summary was produced, so the chat was left unchanged.",
      { compaction: r.compaction },
    );
  } catch (err) {
    release();
    if (abort.signal.aborted)
      return showWith("Context summary stopped", "Context summarization was stopped. The chat was left unchanged.");
    return showWith("Context summary failed", "", { error: errorText(err) });
  }
}

// The manual compaction over the turn engine's budget and the conversation's provider.
async function defaultCompact(
  deps: LocalCommandDeps,
  i: { conversationId: string; providerId: string; model: string; signal: AbortSignal },
): Promise<CompactOutcome> {
  const turnDeps = deps.store.deps;
  const db = await deps.db();
  const conv = await getConversation(db, i.conversationId);
  const provider = deps.providers().find((p) => p.id === i.providerId);
  if (!conv || !provider) throw new Error("Start or open a chat before using /compact.");
  const session = await loadOrCreateSession(db, conv, () => newId());
  const budget = (await turnDeps.resolveBudget?.(provider, i.model).catch(() => null)) ?? FALLBACK_COMPACTION_BUDGET;
  const r = await runManualContextCompaction(
    {
      conversationId: i.conversationId,
      sessionId: session.id,
      budget,
      fixedPromptTokens: 0,
      model: i.model,
      signal: i.signal,
    },
    {
      store: sqlCompactionStore(db),
      summarize: providerSummarizer(turnDeps.createProvider(provider), i.model),
      env: deps.env,
      transport: deps.transport,
    },
  );
  const outcome = r.summary ? "saved" : r.skippedReason === "no_eligible_messages" ? "skipped" : "unchanged";
  return { outcome, compaction: r.historyEntry ?? null };
}
