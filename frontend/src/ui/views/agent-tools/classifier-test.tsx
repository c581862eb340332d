// A try-out of a downloaded ONNX classifier on the Data Protection page: a text and a few labels in,
// the label that fits best and every score out.
import { useState } from "preact/hooks";
import type { AnswerOf } from "../../../contract";
import { errorText } from "../../../platform";
import { useServices } from "../../context";

// "billing, spam , , other" -> [{candidateId, label}] without empty or repeated labels.
export function candidatesOf(text: string): Array<{ candidateId: string; label: string }> {
  const seen = new Set<string>();
  const out: Array<{ candidateId: string; label: string }> = [];
  for (const raw of text.split(",")) {
    const label = raw.trim();
    if (!label || seen.has(label)) continue;
    seen.add(label);
    out.push({ candidateId: `c${out.length + 1}`, label });
  }
  return out;
}

export function ClassifierTest() {
  const { transport } = useServices();
  const [model, setModel] = useState("");
  const [text, setText] = useState("");
  const [labels, setLabels] = useState("");
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<AnswerOf<"classify_managed_local_text"> | null>(null);
  const [error, setError] = useState<string | null>(null);

  const run = async (e: Event) => {
    e.preventDefault();
    setError(null);
    setResult(null);
    const candidates = candidatesOf(labels);
    if (!model.trim() || !text.trim()) return setError("Enter a model and a text to classify.");
    if (candidates.length < 2) return setError("Enter at least two labels, separated by commas.");
    setBusy(true);
    try {
      setResult(
        await transport.invoke("classify_managed_local_text", {
          input: { runtime: "onnx", model: model.trim(), input: text, candidates },
        }),
      );
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const best = result?.scores.find((s) => s.candidateId === result.bestCandidateId);
  return (
    <form class="classifier-test" id="dp-classifier" onSubmit={(e) => void run(e)}>
      <h3>Test a local classifier</h3>
      <p class="muted">Uses an ONNX model downloaded under Settings › Local AI; nothing leaves this computer.</p>
      <label class="field">
        Model
        <input
          name="model"
          placeholder="owner/repository"
          value={model}
          onInput={(e) => setModel((e.target as HTMLInputElement).value)}
        />
      </label>
      <label class="field">
        Text
        <textarea name="text" rows={2} value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
      </label>
      <label class="field">
        Labels
        <input
          name="labels"
          placeholder="invoice, personal, spam"
          value={labels}
          onInput={(e) => setLabels((e.target as HTMLInputElement).value)}
        />
      </label>
      <button type="submit" id="dp-classify" disabled={busy}>
        {busy ? "Classifying…" : "Classify"}
      </button>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {result && (
        <div id="dp-classify-result" role="status">
          <p>
            Best fit: <strong>{best?.label ?? "none"}</strong>
            {typeof result.confidence === "number" && ` (${Math.round(result.confidence * 100)}%)`}
          </p>
          <ul class="list">
            {result.scores.map((s) => (
              <li key={s.candidateId} class="muted">
                {s.label}: {typeof s.score === "number" ? `${Math.round(s.score * 100)}%` : "—"}
              </li>
            ))}
          </ul>
        </div>
      )}
    </form>
  );
}
