// A list that draws only the rows in and near the viewport of its scrolling element, so that its
// cost follows what is on screen, not how many rows there are. Rows are the elements the render
// function gives, one per item, in order; their heights are measured as they are drawn
// (windowing.ts keeps them and estimates the others). What the user sees stays put while heights
// change: a list scrolled to its end stays at its end as rows grow (an answer streaming in), a list
// at its top (the view not scrolled into it) stays at its top as rows come or move above its first
// row (a new chat), and otherwise the first row in view keeps its place on screen. A list can be
// asked to bring a row into view. Rows that hold the focus or the ends of a text selection stay
// drawn while they are out of view, so a rename in progress or a selection being made survives
// scrolling.
//
// The list's own elements are blocks of up to BLOCK_ROWS consecutive rows (windowing.ts groups them),
// one element for every block whether any of its rows is drawn or not; a block holds its drawn rows,
// with padding for the others. A scroll draws and lets go of rows inside a few blocks and leaves the
// list's elements as they are: the engine then lays out and repaints those blocks, where rows added
// to or taken from the list itself had it repaint every row drawn, each frame of a scroll. Each block
// is a `div`, in a `ul` list too: a generic element between a list and its items leaves them its
// items.
import { Fragment, type ComponentChildren, type JSX } from "preact";
import { useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { RowBlocks, WindowLayout, type WindowRange } from "./windowing";

// Drawn rows beyond the viewport on either side, in viewport heights.
const OVERSCAN_VIEWPORTS = 0.5;
// A selection keeps the rows between its ends drawn up to this many rows (beyond, its ends alone).
const SELECTION_ROWS = 400;
// How near the end counts as at the end (pixels).
const END_SLACK = 4;
// A block's rows at most.
const BLOCK_ROWS = 32;
// A block lays its rows out as the list (a flex column) lays out its blocks, with the same gap.
const BLOCK_STYLE = { display: "flex", flexDirection: "column", gap: "inherit" };

export interface Reveal {
  key: string;
  seq: number;
}

export interface WindowedListProps<T> {
  items: readonly T[];
  itemKey: (item: T) => string;
  // A height for a row not drawn yet (pixels); only the rows' relative sizes need to be right.
  estimate: (item: T) => number;
  render: (item: T, index: number) => ComponentChildren;
  // The element that scrolls; the list may sit anywhere inside its content.
  scroller: { current: HTMLElement | null };
  tag?: "div" | "ul" | "ol";
  class?: string;
  // Starts at the end and follows the end while the view is there.
  stickToBottom?: boolean;
  // A new value starts the list over: at its end when it sticks there, else at its start.
  resetKey?: string | null;
  // Once scrolled, draws whole blocks: a fast scroll then renders the list once every few frames. For
  // rows of one height (a list of titles); rows of other heights are drawn as the view needs them.
  wholeBlocks?: boolean;
  // Brings this row into view (a quarter down the viewport) each time `seq` changes.
  reveal?: Reveal | null;
  // Filled with the list's controller (for tests and callers that scroll it).
  handle?: { current: WindowedListHandle | null };
  [attr: `data-${string}`]: string | undefined;
}

export interface WindowedListHandle {
  // The range of rows drawn about the view (rows kept drawn elsewhere, focused or selected, aside).
  drawn(): WindowRange | null;
  atEnd(): boolean;
  scrollToEnd(): void;
}

class Controller {
  layout = new WindowLayout();
  range: WindowRange | null = null;
  stuck = false;
  // A row and where its top was in the viewport, with where the list began in the scrolled content
  // and the scroll offset then: what is above the list (a search box's hits) may grow or shrink,
  // and that moves the list as it would any content, not the view; a scroll made since (by a
  // script, or by the wheel before its scroll event came) moves the view as asked. `atTop`: the view
  // was not scrolled into the list (its top at or above the list's first row), so the list's changes
  // leave the view where it is and rows coming first show at the top.
  anchor: { key: string; top: number; listTop: number; scrollTop: number; atTop: boolean } | null = null;
  // The drawn row elements and their keys, in order.
  elements: HTMLElement[] = [];
  keyOf = new WeakMap<Element, string>();
  // The rows the size observer watches, with the render that last found each drawn.
  observed = new Map<Element, number>();
  ro: ResizeObserver | null = null;
  container: HTMLElement | null = null;
  scroller: HTMLElement | null = null;
  gap = 0;
  // The scroller's height when the rows wanted were last worked out (0: not known then).
  viewport = 0;
  // Rows kept drawn wherever the view is, as runs from one key to another: the focused row and a
  // selection's rows. They are drawn apart from the rows about the view (a block with rows of both
  // draws those between too).
  kept: [string, string][] = [];
  blocks = new RowBlocks(BLOCK_ROWS);
  // The rows drawn in each block (null: none), and the blocks' elements.
  spans: (WindowRange | null)[] = [];
  blockEls: HTMLElement[] = [];
  // Each block's node as last rendered, with the rows' nodes it was given: a block given the same rows
  // is given again as it was.
  blockNodes = new Map<string, { rows: JSX.Element[]; node: JSX.Element }>();
  // The paddings last given to each block element, so that only changes are written.
  padTop = new WeakMap<HTMLElement, number>();
  padBottom = new WeakMap<HTMLElement, number>();
  // How far the rows' change since the last draw moved the anchor row within the list: the rows
  // wanted are those around its new place, where the view is put back after the draw.
  shift = 0;
  pendingReveal: string | null = null;
  redraw: () => void = () => {};
  // Unlike any key given, so that the first render starts the list (at its end when it sticks there).
  resetKey: unknown = {};
  revealSeq = -1;
  stick = false;
  // Where the list last put the view to keep it at the end: a scroll event arrives a frame later,
  // when more may have been added, and only a move up from there is the user's.
  setTop = 0;
  // The drawn rows' elements by key, with what they were made from: a row whose item, place and
  // render function are the same is given again as it was, and its rendering is skipped (a scroll
  // draws only the rows it brings in).
  rows = new Map<string, { item: unknown; index: number; render: unknown; node: JSX.Element; drawn: number }>();
  // Whether the list was scrolled since it started, and whether it then draws whole blocks.
  scrolled = false;
  wholeBlocks = false;
  // Counts the renders; what a render draws is marked with its count, and what it did not is let go.
  draw = 0;

  listTop(): number {
    const s = this.scroller;
    const c = this.container;
    if (!s || !c) return 0;
    return c.getBoundingClientRect().top - s.getBoundingClientRect().top + s.scrollTop;
  }

  // The rows the viewport reaches now.
  wanted(): WindowRange | null {
    const s = this.scroller;
    const n = this.layout.count;
    if (n === 0) return null;
    this.viewport = s?.clientHeight ?? 0;
    const height = this.viewport || 800;
    const total = this.layout.total();
    const top = this.stuck
      ? Math.max(0, total - height)
      : Math.max(0, (s?.scrollTop ?? 0) - this.listTop() + this.shift);
    return this.layout.range(top, height, height * OVERSCAN_VIEWPORTS)!;
  }

  // The rows to draw: those the viewport reaches. A list that draws whole blocks keeps, once it has
  // been scrolled, the rows drawn while they still cover those and lie in their blocks, and a scroll
  // past them draws their whole blocks; before its first scroll (a first draw) it draws no more than
  // the view needs.
  choose(scrolled: boolean): WindowRange | null {
    const need = this.wanted();
    if (!need) return null;
    this.scrolled ||= scrolled;
    if (!this.scrolled || !this.wholeBlocks) return need;
    const b = this.blocks;
    const wide = {
      first: b.starts[b.blockAt(need.first)],
      last: (b.starts[b.blockAt(need.last) + 1] ?? this.layout.count) - 1,
    };
    const r = this.range;
    if (r && r.first <= need.first && r.last >= need.last && r.first >= wide.first && r.last <= wide.last) return r;
    return scrolled ? wide : need;
  }

  // The runs of rows to draw, in order: those about the view and the kept ones, joined where they
  // meet.
  runsToDraw(): WindowRange[] {
    const r = this.range;
    if (!r) return [];
    const runs = [r];
    for (const [a, b] of this.kept) {
      const first = this.layout.indexOf(a);
      const last = this.layout.indexOf(b);
      if (first >= 0 && last >= first) runs.push({ first, last });
    }
    runs.sort((x, y) => x.first - y.first);
    const out: WindowRange[] = [];
    for (const run of runs) {
      const prev = out[out.length - 1];
      if (prev && run.first <= prev.last + 1) prev.last = Math.max(prev.last, run.last);
      else out.push({ ...run });
    }
    return out;
  }

  update(scrolled = false): void {
    const next = this.choose(scrolled);
    const r = this.range;
    if (next?.first === r?.first && next?.last === r?.last) return;
    this.range = next;
    this.redraw();
  }

  atEnd(): boolean {
    const s = this.scroller;
    return !!s && s.scrollHeight - s.scrollTop - s.clientHeight <= END_SLACK;
  }

  // The first drawn row whose bottom is in view, and where its top is in the viewport.
  recordAnchor(): void {
    const s = this.scroller;
    if (!s) return;
    const top = s.getBoundingClientRect().top;
    // The drawn rows are in order down the list.
    const els = this.elements;
    let lo = 0;
    let hi = els.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (els[mid].getBoundingClientRect().bottom > top) hi = mid;
      else lo = mid + 1;
    }
    this.mark(els[lo]);
  }

  // `el`'s row as the anchor, where it is now.
  mark(el: HTMLElement | undefined): void {
    const s = this.scroller;
    if (!s || !el) {
      this.anchor = null;
      return;
    }
    const listTop = this.listTop();
    this.anchor = {
      key: this.keyOf.get(el) ?? "",
      top: el.getBoundingClientRect().top - s.getBoundingClientRect().top,
      listTop,
      scrollTop: s.scrollTop,
      atTop: s.scrollTop <= listTop + 0.5,
    };
  }

  // After the drawn rows or their heights changed: the end stays in view, a view at the list's top
  // stays where it is, or the anchor row keeps its place.
  restore(): void {
    const s = this.scroller;
    if (!s) return;
    if (this.stuck) {
      const end = s.scrollHeight - s.clientHeight;
      if (Math.abs(s.scrollTop - end) > 0.5) s.scrollTop = end;
      this.setTop = s.scrollTop;
      return;
    }
    const a = this.anchor;
    if (!a) return;
    // No row of the list lies above the view: whatever changed is in or below it.
    if (a.atTop) {
      this.recordAnchor();
      return;
    }
    const el = this.elements.find((e) => this.keyOf.get(e) === a.key);
    if (!el) return;
    const viewTop = s.getBoundingClientRect().top;
    const now = el.getBoundingClientRect().top - viewTop;
    const want = a.top + this.listTop() - a.listTop - (s.scrollTop - a.scrollTop);
    if (Math.abs(now - want) > 0.5) s.scrollTop += now - want;
    this.mark(el);
  }

  // Each block's padding stands for its rows not drawn.
  padding(): void {
    const l = this.layout;
    const { starts } = this.blocks;
    this.blockEls.forEach((el, j) => {
      const first = starts[j];
      const end = starts[j + 1] ?? l.count;
      const span = this.spans[j];
      const top = span ? l.start(span.first) - l.start(first) : Math.max(0, l.start(end) - l.start(first) - this.gap);
      const bottom = span ? l.start(end) - l.start(span.last + 1) : 0;
      if (this.padTop.get(el) !== top) {
        this.padTop.set(el, top);
        el.style.paddingTop = `${top}px`;
      }
      if (this.padBottom.get(el) === bottom) return;
      this.padBottom.set(el, bottom);
      el.style.paddingBottom = `${bottom}px`;
    });
  }

  measured(entries: ResizeObserverEntry[]): void {
    let changed = false;
    for (const e of entries) {
      const key = this.keyOf.get(e.target);
      if (key === undefined || !e.target.isConnected) continue;
      const h = (e.target as HTMLElement).offsetHeight + this.gap;
      if (this.layout.measure(key, h)) changed = true;
    }
    // Rows drawn at the heights they were laid out at move nothing. The rows wanted change with the
    // heights and with the viewport's height (the first render is drawn before it is known); a
    // scroll since the last draw is the scroll event's to follow, so rows a scroll brought in are not
    // drawn a second time in the same frame.
    if (changed) {
      this.padding();
      this.restore();
    }
    if (changed || (this.scroller?.clientHeight ?? 0) !== this.viewport) this.update();
  }

  // The blocks' elements after a render and the rows drawn in them, in order: new rows are observed,
  // gone ones let go.
  adopt(keys: string[]): void {
    const c = this.container;
    if (!c) return;
    this.blockEls.length = 0;
    this.elements.length = 0;
    const blocks = c.children;
    for (let j = 0; j < blocks.length; j++) {
      this.blockEls.push(blocks[j] as HTMLElement);
      if (!this.spans[j]) continue;
      const rows = blocks[j].children;
      for (let i = 0; i < rows.length; i++) this.elements.push(rows[i] as HTMLElement);
    }
    this.elements.forEach((el, i) => {
      const key = keys[i];
      if (key !== undefined) this.keyOf.set(el, key);
      if (!this.observed.has(el)) this.ro?.observe(el);
      this.observed.set(el, this.draw);
    });
    this.observed.forEach((drawn, el) => {
      if (drawn === this.draw) return;
      this.ro?.unobserve(el);
      this.observed.delete(el);
    });
  }

  // Rows holding the focus or the selection.
  keepRange(): void {
    const c = this.container;
    if (!c) return;
    const at = (node: Node | null | undefined): number => {
      let el: Node | null | undefined = node;
      while (el && el.parentNode?.parentNode !== c) el = el.parentNode;
      if (!el) return -1;
      const key = this.keyOf.get(el as Element);
      return key === undefined ? -1 : this.layout.indexOf(key);
    };
    const runs: [number, number][] = [];
    const sel = c.ownerDocument.getSelection?.();
    if (sel && !sel.isCollapsed) {
      const a = at(sel.anchorNode);
      const b = at(sel.focusNode);
      if (a >= 0 && b >= 0 && Math.abs(a - b) <= SELECTION_ROWS) runs.push([Math.min(a, b), Math.max(a, b)]);
      else for (const i of [a, b]) if (i >= 0) runs.push([i, i]);
    }
    const f = at(c.ownerDocument.activeElement);
    if (f >= 0) runs.push([f, f]);
    const kept = runs.map(([a, b]): [string, string] => [this.layout.keyAt(a)!, this.layout.keyAt(b)!]);
    if (kept.flat().join("\n") === this.kept.flat().join("\n")) return;
    this.kept = kept;
    this.redraw();
  }
}

// A block's element with the rows drawn in it. Given again as it was, it is not rendered again, so a
// render of the list costs the blocks whose rows changed.
function Block({ rows }: { rows: JSX.Element[] }): JSX.Element {
  return <div style={BLOCK_STYLE}>{rows}</div>;
}

export function WindowedList<T>(props: WindowedListProps<T>): JSX.Element {
  const { items, itemKey, estimate, render, scroller, stickToBottom = false, resetKey, reveal, handle } = props;
  const [, setTick] = useState(0);
  const ctl = useMemo(() => new Controller(), []);
  const container = useRef<HTMLElement>(null);
  ctl.redraw = () => setTick((t) => t + 1);
  ctl.stick = stickToBottom;
  ctl.wholeBlocks = props.wholeBlocks ?? false;

  const keys = useMemo(() => items.map(itemKey), [items, itemKey]);
  useMemo(() => {
    // A view at the list's top stays there: the rows wanted are those at the top.
    const a = ctl.anchor && !ctl.anchor.atTop ? ctl.layout.indexOf(ctl.anchor.key) : -1;
    const before = a >= 0 ? ctl.layout.start(a) : 0;
    ctl.layout.setRows(keys, items.map(estimate));
    ctl.blocks.group(keys);
    const blocks = new Set(ctl.blocks.keys);
    ctl.blockNodes.forEach((_, key) => {
      if (!blocks.has(key)) ctl.blockNodes.delete(key);
    });
    const now = ctl.anchor ? ctl.layout.indexOf(ctl.anchor.key) : -1;
    ctl.shift = a >= 0 && now >= 0 ? ctl.layout.start(now) - before : 0;
    ctl.layout.prune();
    // Keyed on the rows' keys alone: the estimates of rows already laid out are not taken again.
  }, [keys]);

  if (resetKey !== ctl.resetKey) {
    ctl.resetKey = resetKey;
    ctl.stuck = stickToBottom;
    ctl.anchor = null;
    ctl.kept = [];
    ctl.shift = 0;
    ctl.scrolled = false;
  }
  if (reveal && reveal.seq !== ctl.revealSeq && ctl.layout.indexOf(reveal.key) >= 0) {
    ctl.revealSeq = reveal.seq;
    ctl.pendingReveal = reveal.key;
    ctl.stuck = false;
    const i = ctl.layout.indexOf(reveal.key);
    const height = ctl.scroller?.clientHeight || 800;
    const at = ctl.layout.start(i);
    ctl.range = ctl.layout.range(at - height / 4, height, height * OVERSCAN_VIEWPORTS);
  } else {
    // The range for the rows as they are now (a reset, items added or removed).
    ctl.range = ctl.choose(false);
    if (ctl.range && ctl.range.last >= items.length) ctl.range = { first: ctl.range.first, last: items.length - 1 };
  }
  const runs = ctl.runsToDraw();
  // Each block draws its rows from the first to the last one in a run.
  const { starts, keys: blockKeys } = ctl.blocks;
  const spans = ctl.spans;
  spans.length = blockKeys.length;
  spans.fill(null);
  for (const run of runs) {
    for (let j = ctl.blocks.blockAt(run.first); j < starts.length && starts[j] <= run.last; j++) {
      const end = (starts[j + 1] ?? items.length) - 1;
      const a = Math.max(starts[j], run.first);
      const b = Math.min(end, run.last);
      const span = spans[j];
      spans[j] = span ? { first: Math.min(span.first, a), last: Math.max(span.last, b) } : { first: a, last: b };
    }
  }
  const draw = ++ctl.draw;
  // The drawn rows' keys in order.
  const drawnKeys: string[] = [];
  const drawn = blockKeys.map((bk, j) => {
    const span = spans[j];
    const before = ctl.blockNodes.get(bk);
    if (!span) {
      if (before && !before.rows.length) return before.node;
      const empty = { rows: [], node: <Block key={bk} rows={[]} /> };
      ctl.blockNodes.set(bk, empty);
      return empty.node;
    }
    const children: JSX.Element[] = [];
    for (let i = span.first; i <= span.last; i++) {
      const key = keys[i];
      const item = items[i];
      // A row whose item, place and render did not change keeps its element, so it is not rendered
      // again.
      let row = ctl.rows.get(key);
      if (!row || row.item !== item || row.index !== i || row.render !== render) {
        row = { item, index: i, render, node: <Fragment key={key}>{render(item, i)}</Fragment>, drawn: draw };
        ctl.rows.set(key, row);
      }
      row.drawn = draw;
      drawnKeys.push(key);
      children.push(row.node);
    }
    const same = before && before.rows.length === children.length && before.rows.every((r, k) => r === children[k]);
    if (same) return before.node;
    const node = <Block key={bk} rows={children} />;
    ctl.blockNodes.set(bk, { rows: children, node });
    return node;
  });
  ctl.rows.forEach((row, key) => {
    if (row.drawn !== draw) ctl.rows.delete(key);
  });

  // Scrolling, focus and selection; the size observer.
  useLayoutEffect(() => {
    const s = scroller.current;
    ctl.scroller = s;
    ctl.container = container.current;
    if (!s || !container.current) return;
    ctl.gap = parseFloat(getComputedStyle(container.current).rowGap) || 0;
    const onScroll = () => {
      ctl.stuck = ctl.stick && (ctl.atEnd() || (ctl.stuck && s.scrollTop >= ctl.setTop - END_SLACK));
      ctl.recordAnchor();
      ctl.update(true);
    };
    const onKeep = () => ctl.keepRange();
    const doc = s.ownerDocument;
    s.addEventListener("scroll", onScroll, { passive: true });
    doc.addEventListener("selectionchange", onKeep);
    s.addEventListener("focusin", onKeep);
    s.addEventListener("focusout", onKeep);
    ctl.ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver((e) => ctl.measured(e));
    for (const el of ctl.observed.keys()) ctl.ro?.observe(el);
    return () => {
      s.removeEventListener("scroll", onScroll);
      doc.removeEventListener("selectionchange", onKeep);
      s.removeEventListener("focusin", onKeep);
      s.removeEventListener("focusout", onKeep);
      ctl.ro?.disconnect();
      ctl.ro = null;
    };
  }, [scroller, ctl]);

  // After each render: the drawn rows observed, the padding for the rest, and the view kept.
  useLayoutEffect(() => {
    ctl.container = container.current;
    ctl.adopt(drawnKeys);
    ctl.padding();
    const s = ctl.scroller;
    if (ctl.pendingReveal && s) {
      const key = ctl.pendingReveal;
      ctl.pendingReveal = null;
      const el = ctl.elements.find((e) => ctl.keyOf.get(e) === key);
      if (el) {
        const want = s.clientHeight / 4;
        s.scrollTop += el.getBoundingClientRect().top - s.getBoundingClientRect().top - want;
        ctl.mark(el);
      }
    } else {
      ctl.restore();
    }
    ctl.shift = 0;
    if (!ctl.anchor) ctl.recordAnchor();
  });

  if (handle)
    handle.current = {
      drawn: () => ctl.range,
      atEnd: () => ctl.atEnd(),
      scrollToEnd: () => {
        ctl.stuck = true;
        ctl.restore();
        ctl.update();
      },
    };

  const Tag = (props.tag ?? "div") as "div";
  const attrs: Record<string, string | undefined> = {};
  for (const [k, v] of Object.entries(props)) if (k.startsWith("data-")) attrs[k] = v as string | undefined;
  return (
    <Tag ref={container as { current: HTMLDivElement | null }} class={props.class} {...attrs}>
      {drawn}
    </Tag>
  );
}
