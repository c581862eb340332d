// Context scout in the composer: the switch with intent and depth, the summary line after a send,
// and the review drawer that lets the user pick the files before the prompt goes out.
import { useState } from "preact/hooks";
import type { ScoutDepth, ScoutHit, ScoutIntent } from "../../../scout";

export interface ScoutSwitchValue { enabled: boolean; intent: ScoutIntent; depth: ScoutDepth; confirmBeforeSend?: boolean }

export function ScoutSwitch({ value, onChange }: { value: ScoutSwitchValue; onChange: (v: ScoutSwitchValue) => void }) {
  return (
    <div class="scout-switch row">
      <label class="checkbox">
        <input type="checkbox" id="scout-enabled" checked={value.enabled} onChange={(e) => onChange({ ...value, enabled: (e.target as HTMLInputElement).checked })} />
        Scout the workspace
      </label>
      <select id="scout-intent" aria-label="Scout intent" value={value.intent} disabled={!value.enabled}
        onChange={(e) => onChange({ ...value, intent: (e.target as HTMLSelectElement).value as ScoutIntent })}>
        <option value="fix">Fix</option><option value="plan">Plan</option><option value="review">Review</option>
      </select>
      <select id="scout-depth" aria-label="Scout depth" value={value.depth} disabled={!value.enabled}
        onChange={(e) => onChange({ ...value, depth: (e.target as HTMLSelectElement).value as ScoutDepth })}>
        <option value="lean">Lean</option><option value="balanced">Balanced</option><option value="deep">Deep</option>
      </select>
      <label class="checkbox">
        <input type="checkbox" id="scout-confirm" checked={!!value.confirmBeforeSend} disabled={!value.enabled}
          onChange={(e) => onChange({ ...value, confirmBeforeSend: (e.target as HTMLInputElement).checked })} />
        Review before sending
      </label>
    </div>
  );
}

export function ScoutSummaryLine({ summary, onReview }: { summary: string; onReview?: () => void }) {
  return (
    <p class="scout-summary muted" id="scout-summary">
      {summary}
      {onReview && <button type="button" class="link" onClick={onReview}>Review</button>}
    </p>
  );
}

// The review drawer: the brief and the picked files; sending passes the files the user kept.
export function ScoutReviewDrawer({ prompt, hits, onSend, onCancel }: {
  prompt: string; hits: ScoutHit[]; onSend: (prompt: string, paths: string[]) => void; onCancel: () => void;
}) {
  const [text, setText] = useState(prompt);
  const [kept, setKept] = useState<Set<string>>(new Set(hits.map((h) => h.relativePath)));
  const toggle = (p: string) => setKept((s) => { const n = new Set(s); if (n.has(p)) n.delete(p); else n.add(p); return n; });
  return (
    <section class="scout-drawer" role="dialog" aria-label="Review context before sending">
      <h3>Review context before sending</h3>
      <p class="muted">Review the selected context, then send when ready.</p>
      <textarea id="scout-review-prompt" rows={5} value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
      <ul class="scout-files">
        {hits.map((h) => (
          <li key={h.relativePath}>
            <label class="checkbox">
              <input type="checkbox" checked={kept.has(h.relativePath)} onChange={() => toggle(h.relativePath)} />
              <code>{h.relativePath}</code> <span class="muted">{h.reason}</span>
            </label>
          </li>
        ))}
      </ul>
      <div class="row">
        <button type="button" onClick={onCancel}>Cancel</button>
        <button type="button" class="primary" id="scout-review-send" disabled={!text.trim()}
          onClick={() => onSend(text, hits.filter((h) => kept.has(h.relativePath)).map((h) => h.relativePath))}>Send</button>
      </div>
    </section>
  );
}
