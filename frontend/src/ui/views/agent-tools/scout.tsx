// Context scout in the composer: the switch with intent and depth, the summary line after a send,
// and the review drawer that lets the user pick the files before the prompt goes out.
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import type { ScoutDepth, ScoutHit, ScoutIntent } from "../../../scout";

export interface ScoutSwitchValue {
  enabled: boolean;
  intent: ScoutIntent;
  depth: ScoutDepth;
  confirmBeforeSend?: boolean;
}

// What each of the switch's choices does, shown as its tooltip.
export const SCOUT_TIPS = {
  enabled:
    "Before your message goes out, look through this chat's folder for the files that matter to it and send them along",
  intent: "What the scout looks for",
  fix: "Fix: files that explain a fault, receive the fix and test it",
  plan: "Plan: entry points, contracts and patterns where a change should land",
  review: "Review: changed or risky code, tests and shared contracts",
  depth: "How far the scout reads",
  lean: "Lean: only the strongest files, quickly",
  balanced: "Balanced: the main references, without collecting too much",
  deep: "Deep: also nearby callers, contracts and tests",
  confirm: "Show the files the scout picked, so you can drop some before the message is sent",
  more: "Scout options",
} as const;

const INTENTS: ScoutIntent[] = ["fix", "plan", "review"];
const DEPTHS: ScoutDepth[] = ["lean", "balanced", "deep"];
const LABELS: Record<ScoutIntent | ScoutDepth, string> = {
  fix: "Fix",
  plan: "Plan",
  review: "Review",
  lean: "Lean",
  balanced: "Balanced",
  deep: "Deep",
};

// The switch and its options. In a narrow window the options fold into a small menu behind one
// button (it closes on Escape and on a click outside), so the bar stays one line.
export function ScoutSwitch({ value, onChange }: { value: ScoutSwitchValue; onChange: (v: ScoutSwitchValue) => void }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      e.preventDefault();
      setOpen(false);
    };
    const onPointer = (e: Event) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("pointerdown", onPointer, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("pointerdown", onPointer, true);
    };
  }, [open]);
  const tipOf = (v: ScoutIntent | ScoutDepth) => SCOUT_TIPS[v];
  return (
    <div class="scout-switch row" ref={box}>
      <label class="checkbox scout-toggle" title={SCOUT_TIPS.enabled}>
        <input
          type="checkbox"
          id="scout-enabled"
          checked={value.enabled}
          onChange={(e) => onChange({ ...value, enabled: (e.target as HTMLInputElement).checked })}
        />
        <span class="tool-label">Scout the workspace</span>
        <span class="tool-label-short" aria-hidden="true">
          Scout
        </span>
      </label>
      <button
        type="button"
        class="scout-more"
        id="scout-more"
        aria-expanded={open}
        aria-controls="scout-options"
        disabled={!value.enabled}
        title={SCOUT_TIPS.more}
        onClick={() => setOpen(!open)}
      >
        {LABELS[value.intent]} · {LABELS[value.depth]}
      </button>
      <div class={open ? "scout-options open" : "scout-options"} id="scout-options">
        <select
          id="scout-intent"
          aria-label="Scout intent"
          value={value.intent}
          disabled={!value.enabled}
          title={`${SCOUT_TIPS.intent}. ${tipOf(value.intent)}`}
          onChange={(e) => onChange({ ...value, intent: (e.target as HTMLSelectElement).value as ScoutIntent })}
        >
          {INTENTS.map((i) => (
            <option key={i} value={i} title={tipOf(i)}>
              {LABELS[i]}
            </option>
          ))}
        </select>
        <select
          id="scout-depth"
          aria-label="Scout depth"
          value={value.depth}
          disabled={!value.enabled}
          title={`${SCOUT_TIPS.depth}. ${tipOf(value.depth)}`}
          onChange={(e) => onChange({ ...value, depth: (e.target as HTMLSelectElement).value as ScoutDepth })}
        >
          {DEPTHS.map((d) => (
            <option key={d} value={d} title={tipOf(d)}>
              {LABELS[d]}
            </option>
          ))}
        </select>
        <label class="checkbox" title={SCOUT_TIPS.confirm}>
          <input
            type="checkbox"
            id="scout-confirm"
            checked={!!value.confirmBeforeSend}
            disabled={!value.enabled}
            onChange={(e) => onChange({ ...value, confirmBeforeSend: (e.target as HTMLInputElement).checked })}
          />
          Review before sending
        </label>
      </div>
    </div>
  );
}

export function ScoutSummaryLine({ summary, onReview }: { summary: string; onReview?: () => void }) {
  return (
    <p class="scout-summary muted" id="scout-summary">
      {summary}
      {onReview && (
        <button type="button" class="link" onClick={onReview}>
          Review
        </button>
      )}
    </p>
  );
}

// The review drawer: the brief and the picked files; sending passes the files the user kept.
export function ScoutReviewDrawer({
  prompt,
  hits,
  onSend,
  onCancel,
}: {
  prompt: string;
  hits: ScoutHit[];
  onSend: (prompt: string, paths: string[]) => void;
  onCancel: () => void;
}) {
  const [text, setText] = useState(prompt);
  const [kept, setKept] = useState<Set<string>>(new Set(hits.map((h) => h.relativePath)));
  const toggle = (p: string) =>
    setKept((s) => {
      const n = new Set(s);
      if (n.has(p)) n.delete(p);
      else n.add(p);
      return n;
    });
  return (
    <section class="scout-drawer" role="dialog" aria-label="Review context before sending">
      <h3>Review context before sending</h3>
      <p class="muted">Review the selected context, then send when ready.</p>
      <textarea
        id="scout-review-prompt"
        rows={5}
        value={text}
        onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
      />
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
        <button type="button" onClick={onCancel}>
          Cancel
        </button>
        <button
          type="button"
          class="primary"
          id="scout-review-send"
          disabled={!text.trim()}
          onClick={() =>
            onSend(
              text,
              hits.filter((h) => kept.has(h.relativePath)).map((h) => h.relativePath),
            )
          }
        >
          Send
        </button>
      </div>
    </section>
  );
}
