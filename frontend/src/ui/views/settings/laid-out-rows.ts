// The rows of a connection's texts are laid out only once they come into view (content-visibility:
// auto), with a placeholder one line tall until then: a burst of texts replaces a connection's
// hundred rows at each frame, and only the rows in sight cost their layout. A row never laid out
// keeps the placeholder's height, far from a long text's, so End, Page Down or a scroll into view
// would aim at a page that grows once it gets there, and what was scrolled into view would be pushed
// away. So the rows drawn are laid out for good a few at a time after each frame, within a time
// budget (`data-laid` draws a row in full from then on); rows above the view that grow move the view
// by as much, so that what is in view stays where it is.
import type { Env, TimerId } from "../../../platform";

// What one frame spends on laying rows out, at most about (one batch may run past it).
export const LAY_OUT_BUDGET_MS = 6;
const FIRST_BATCH = 8;
const MOST_BATCH = 128;
// A text's row (see DirectText in remote.tsx).
const ROW = "[data-seq]";

// The element that scrolls `el`: its nearest ancestor that scrolls, else the document's.
function scrollerOf(el: Element): Element | null {
  const doc = el.ownerDocument;
  for (let p = el.parentElement; p; p = p.parentElement) {
    const y = doc.defaultView?.getComputedStyle(p).overflowY;
    if ((y === "auto" || y === "scroll") && p.scrollHeight > p.clientHeight) return p;
  }
  return doc.scrollingElement;
}

// Lays out the rows under `root` not yet laid out, up to the budget: whether some are left.
export function layOutRows(root: Element, now: () => number): boolean {
  const rows = Array.from(root.querySelectorAll<HTMLElement>(ROW)).filter((r) => !r.hasAttribute("data-laid"));
  if (!rows.length) return false;
  const scroller = scrollerOf(root);
  const doc = root.ownerDocument;
  const top = !scroller || scroller === doc.scrollingElement ? 0 : scroller.getBoundingClientRect().top;
  const started = now();
  let i = 0;
  let size = FIRST_BATCH;
  while (i < rows.length && now() - started < LAY_OUT_BUDGET_MS) {
    const batch = rows.slice(i, (i += size));
    const before = batch.map((r) => r.getBoundingClientRect());
    for (const r of batch) r.setAttribute("data-laid", "");
    let shift = 0;
    batch.forEach((r, k) => {
      if (before[k].bottom <= top) shift += r.getBoundingClientRect().height - before[k].height;
    });
    if (shift && scroller) scroller.scrollTop += shift;
    size = Math.min(MOST_BATCH, size * 2);
  }
  return i < rows.length;
}

// Keeps the rows under `root` laid out: `drawn()` after each draw of them; the work starts at the
// first frame after one without a draw (a burst that replaces the rows at each frame lays out none
// that the next frame takes away), and goes on frame after frame while rows are left; `stop()` ends it.
export function rowLayout(env: Pick<Env, "now" | "requestFrame" | "cancelFrame">, root: () => Element | null) {
  let frame: { id: TimerId } | null = null;
  let drawnSince = false;
  const run = () => {
    frame = null;
    const el = root();
    if (drawnSince) drawnSince = false;
    else if (!el || !layOutRows(el, () => env.now())) return;
    frame = { id: env.requestFrame(run) };
  };
  return {
    drawn() {
      drawnSince = true;
      frame ??= { id: env.requestFrame(run) };
    },
    stop() {
      if (frame) env.cancelFrame(frame.id);
      frame = null;
    },
  };
}
