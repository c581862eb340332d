// The search over all chats at the top of the conversation list: hits with their snippets, the
// messages around a chosen hit, and the way into its chat.
import { useEffect, useRef, useState } from "preact/hooks";
import { markdownToText } from "../../../markdown-text";
import { type TimerId, errorText } from "../../../platform";
import { fetchAroundHit, HISTORY_TEXTS, searchHistory, type HistoryHit, type HistoryWindow } from "../../../turns";
import { useServices } from "../../context";
import type { ChatController } from "./controller";

const SEARCH_DELAY_MS = 250;
// A search that has not answered by then shows that it is under way; a quicker one shows its hits
// alone (the status would appear and go within a frame or two, and push the list down and up).
export const SEARCH_STATUS_DELAY_MS = 400;

export function HistorySearch({ chat }: { chat: ChatController }) {
  const { transport, env } = useServices();
  const [query, setQuery] = useState("");
  const [hits, setHits] = useState<HistoryHit[] | null>(null);
  const [shown, setShown] = useState<HistoryWindow | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Whether a search is out (`aria-busy` on the box's region), and "slow" once it has been out for
  // longer than the status's delay.
  const [phase, setPhase] = useState<"none" | "out" | "slow">("none");
  const busy = phase !== "none";

  // Searches a moment after typing stops; an older answer never replaces a newer one. The wait
  // starts from the key itself (not after the next paint), so the hits come one frame after the
  // answer does; the answer is drawn in one render (its hits or error, and the search over).
  const pending = useRef<{
    // eslint-disable-next-line @typescript-eslint/no-redundant-type-constituents -- TimerId is opaque; null is no timer
    timer: TimerId | null;
    // eslint-disable-next-line @typescript-eslint/no-redundant-type-constituents -- as above
    status: TimerId | null;
    seq: number;
  }>({ timer: null, status: null, seq: 0 });
  const stopTimers = () => {
    const p = pending.current;
    if (p.timer !== null) env.clearTimeout(p.timer);
    if (p.status !== null) env.clearTimeout(p.status);
    p.timer = p.status = null;
  };
  const search = (value: string) => {
    const p = pending.current;
    const seq = ++p.seq;
    stopTimers();
    const q = value.trim();
    if (!q) {
      setHits(null);
      setError(null);
      setPhase("none");
      return;
    }
    // The search still out is dropped: its status goes until this one is slow in turn.
    setPhase((s) => (s === "slow" ? "out" : s));
    p.timer = env.setTimeout(() => {
      p.timer = null;
      setPhase("out");
      p.status = env.setTimeout(() => {
        p.status = null;
        setPhase("slow");
      }, SEARCH_STATUS_DELAY_MS);
      const answered = (h: HistoryHit[] | null, problem: string | null) => {
        if (p.seq !== seq) return;
        stopTimers();
        setHits(h);
        setError(problem);
        setPhase("none");
      };
      void searchHistory(transport, q).then(
        (h) => answered(h, null),
        (e: unknown) => answered(null, errorText(e)),
      );
    }, SEARCH_DELAY_MS);
  };
  const type = (value: string) => {
    setQuery(value);
    setShown(null);
    search(value);
  };
  useEffect(
    () => () => {
      pending.current.seq++;
      stopTimers();
    },
    [env],
  );

  const pick = async (hit: HistoryHit) => {
    setError(null);
    try {
      setShown(await fetchAroundHit(transport, hit));
    } catch (err) {
      setError(errorText(err));
    }
  };
  const box = useRef<HTMLInputElement>(null);
  const openChat = async (w: HistoryWindow) => {
    try {
      await (w.anchorMessageId ? chat.openAt(w.conversationId, w.anchorMessageId) : chat.open(w.conversationId));
      type("");
      // The search box comes back into view: the list scrolled down to read the hit.
      box.current?.scrollIntoView({ block: "nearest" });
    } catch (err) {
      setError(errorText(err));
    }
  };

  return (
    <div class="history-search" aria-busy={busy ? "true" : undefined}>
      <input
        ref={box}
        type="search"
        id="history-search"
        aria-label="Search all chats"
        placeholder="Search all chats"
        value={query}
        onInput={(e) => type((e.target as HTMLInputElement).value)}
        onKeyDown={(e) => {
          if (e.key === "Escape") type("");
        }}
      />
      {phase === "slow" && (
        <p class="muted" role="status">
          Searching…
        </p>
      )}
      {error && (
        <p class="error" role="alert" id="history-search-error">
          {error}
        </p>
      )}
      {hits && !hits.length && !busy && (
        <p class="muted" id="history-no-hits">
          {HISTORY_TEXTS.none}
        </p>
      )}
      {hits && hits.length > 0 && !shown && (
        <ul class="history-hits" aria-label="Search results">
          {hits.map((h) => (
            <li key={h.messageId} data-message-id={h.messageId} data-conversation-id={h.conversationId}>
              <button type="button" class="history-hit" onClick={() => void pick(h)}>
                <strong>{h.conversationTitle || "Untitled chat"}</strong>
                <span class="muted history-snippet">{markdownToText(h.snippet, { code: "keep" })}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
      {shown && (
        <section class="history-window" id="history-window" aria-label={shown.conversationTitle}>
          <header class="row">
            <strong>{shown.conversationTitle || "Untitled chat"}</strong>
            <button type="button" class="link" onClick={() => setShown(null)}>
              Back to results
            </button>
          </header>
          {/* Above the messages, so a long hit never pushes it out of the column. */}
          <button type="button" class="primary" id="history-open" onClick={() => void openChat(shown)}>
            Open chat
          </button>
          <ol>
            {shown.messages.map((m) => (
              <li
                key={m.messageId}
                data-message-id={m.messageId}
                class={m.messageId === shown.anchorMessageId ? "anchor" : ""}
              >
                <span class="muted">{m.role === "user" ? "You" : "Assistant"}: </span>
                {markdownToText(m.content, { code: "keep" })}
                {m.truncated && "…"}
              </li>
            ))}
          </ol>
        </section>
      )}
    </div>
  );
}
