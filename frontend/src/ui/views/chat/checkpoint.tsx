// Under a prompt whose turn changed files: how many, and putting them back as they were before it.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../../../platform";
import { checkpointFileCount, CHECKPOINT_TEXTS, restoreCheckpoint, restoreSummary } from "../../../turns";
import { useServices } from "../../context";

export function TurnCheckpoint({
  conversationId,
  turnId,
  busy,
}: {
  conversationId: string;
  turnId: string;
  busy: boolean;
}) {
  const { transport } = useServices();
  const [count, setCount] = useState(0);
  const [asking, setAsking] = useState(false);
  const [working, setWorking] = useState(false);
  const [result, setResult] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Read again whenever a turn ends (a later turn in the same chat does not change this count,
  // but the turn itself may still be running when the prompt first shows).
  useEffect(() => {
    if (busy) return;
    let live = true;
    void checkpointFileCount(transport, conversationId, turnId)
      .then((n) => {
        if (live) setCount(n);
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [transport, conversationId, turnId, busy]);
  if (!count && !result) return null;
  const restore = async () => {
    setWorking(true);
    setError(null);
    try {
      setResult(restoreSummary(await restoreCheckpoint(transport, conversationId, turnId)));
      setAsking(false);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setWorking(false);
    }
  };
  return (
    <div class="turn-checkpoint row" data-turn-id={turnId}>
      {!asking && <span class="muted">This turn changed {CHECKPOINT_TEXTS.files(count)}.</span>}
      {!asking && (
        <button
          type="button"
          class="link checkpoint-restore"
          disabled={busy}
          onClick={() => {
            setAsking(true);
            setResult(null);
          }}
        >
          Restore files
        </button>
      )}
      {asking && (
        <>
          <span>{CHECKPOINT_TEXTS.putBack(count)}</span>
          <button
            type="button"
            class="primary checkpoint-confirm"
            disabled={working || busy}
            onClick={() => void restore()}
          >
            Restore
          </button>
          <button type="button" onClick={() => setAsking(false)}>
            Cancel
          </button>
        </>
      )}
      {result && (
        <span class="muted checkpoint-result" role="status">
          {result}
        </span>
      )}
      {error && (
        <span class="error" role="alert">
          {error}
        </span>
      )}
    </div>
  );
}
