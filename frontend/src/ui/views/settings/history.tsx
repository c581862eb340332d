// Settings → Chat history: the search index over all chats, its rebuild and the semantic index's state.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../../../platform";
import { freshnessText, historyFreshness, reindexHistory, type HistoryFreshness } from "../../../turns";
import { useServices } from "../../context";

export default function HistorySettings() {
  const { transport } = useServices();
  const [fresh, setFresh] = useState<HistoryFreshness | null>(null);
  const [freshError, setFreshError] = useState<string | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const load = () =>
    historyFreshness(transport)
      .then((f) => {
        setFresh(f);
        setFreshError(null);
      })
      .catch((e) => setFreshError(errorText(e)));
  useEffect(() => void load(), [transport]);
  const rebuild = async () => {
    setBusy(true);
    setError(null);
    setStatus(null);
    try {
      setStatus(await reindexHistory(transport));
      await load();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="view" data-view-title="Chat history">
      <h2>Chat history</h2>
      <p class="muted">The search in the conversation list finds words in every chat.</p>
      <p id="history-freshness" class={freshError ? "error" : "muted"}>
        {freshError ?? (fresh ? freshnessText(fresh) : "Reading the index…")}
      </p>
      {fresh?.lastIndexedAt && <p class="muted">Last indexed {fresh.lastIndexedAt}</p>}
      <button type="button" id="history-reindex" disabled={busy} onClick={() => void rebuild()}>
        {busy ? "Rebuilding…" : "Rebuild the search index"}
      </button>
      {busy && <progress aria-label="Rebuilding the search index" />}
      {status && (
        <p class="muted" role="status" id="history-reindex-status">
          {status}
        </p>
      )}
      {error && (
        <p class="error" role="alert" id="history-reindex-error">
          {error}
        </p>
      )}
    </section>
  );
}
