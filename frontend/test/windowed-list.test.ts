// The windowed list in a document that lays its rows out: it draws the rows near the view, learns
// their heights, stays at its end or keeps the first row in view where it was, and keeps the rows
// holding the focus or a selection's ends drawn while they are scrolled away.
import assert from "node:assert/strict";
import { test } from "node:test";
import { h, render } from "preact";
import { WindowedList, type Reveal, type WindowedListHandle } from "../src/ui/windowed-list";
import { installLayoutDom, settle, type FakeElement } from "./support/layout-dom";

const doc = installLayoutDom();

// Positions on screen agree within a pixel (the list leaves alone a difference under half of one).
const near = (actual: number, expected: number, what: string) =>
  assert.ok(Math.abs(actual - expected) <= 1, `${what}: ${actual}, not ${expected}`);

// A row: its key, the height it is drawn at and the height estimated for it.
interface Row {
  key: string;
  h: number;
  est: number;
}

// `n` rows keyed p0, p1, …: their heights and estimates, the same for all or by index.
type Size = number | ((i: number) => number);
const rows = (n: number, h: Size, est: Size = 20, p = "r"): Row[] => {
  const at = (s: Size, i: number) => (typeof s === "number" ? s : s(i));
  return Array.from({ length: n }, (_, i) => ({ key: `${p}${i}`, h: at(h, i), est: at(est, i) }));
};

// Two-, five- and one-line rows, as a chat's messages vary.
const mixed = (i: number) => [40, 100, 20][i % 3];
// Where each row truly starts with `gap` px between rows, and the whole height.
const offsets = (list: Row[], gap = 0) => {
  const at = [0];
  for (const r of list) at.push(at[at.length - 1] + r.h + gap);
  return { at, total: at[at.length - 1] - (list.length ? gap : 0) };
};

interface Options {
  items: Row[];
  viewport?: number;
  stick?: boolean;
  above?: number;
  // Pixels between rows (a flex column's gap).
  gap?: number;
  resetKey?: string | null;
  reveal?: Reveal | null;
  wholeBlocks?: boolean;
}

// The list inside a scrolling element `viewport` px tall, below a block `above` px tall.
async function mount(first: Options) {
  const root = doc.createElement("div");
  doc.body.appendChild(root);
  const scroller = { current: null as FakeElement | null };
  const handle = { current: null as WindowedListHandle | null };
  let o: Options = { viewport: 200, stick: false, above: 0, gap: 0, ...first };
  const draw = () =>
    render(
      h(
        "div",
        { ref: scroller, "data-viewport": String(o.viewport) },
        h("div", { "data-height": String(o.above) }),
        h(WindowedList<Row>, {
          items: o.items,
          itemKey: (r) => r.key,
          estimate: (r) => r.est,
          render: (r) =>
            h("div", { "data-height": String(r.h), "data-key": r.key }, h("input", { "data-field": r.key })),
          scroller: scroller as unknown as { current: HTMLElement | null },
          stickToBottom: o.stick,
          wholeBlocks: o.wholeBlocks,
          resetKey: o.resetKey,
          reveal: o.reveal,
          handle,
          "data-gap": String(o.gap),
        }),
      ),
      root as unknown as Element,
    );
  draw();
  await settle(doc);
  const s = () => scroller.current!;
  const list = {
    handle,
    // Renders again with some options changed.
    async update(change: Partial<Options>) {
      o = { ...o, ...change };
      draw();
      await settle(doc);
    },
    async scrollTo(top: number) {
      s().scrollTop = top;
      await settle(doc);
    },
    async scrollBy(dy: number) {
      s().scrollTop += dy;
      await settle(doc);
    },
    get scrollTop() {
      return s().scrollTop;
    },
    get scrollHeight() {
      return s().scrollHeight;
    },
    drawn: () =>
      s()
        .querySelectorAll("[data-key]")
        .map((el) => el.getAttribute("data-key")!),
    row: (key: string) => s().querySelector(`[data-key='${key}']`),
    // The list's own elements (below the block above it).
    parts: () => s().children[1].children,
    // Where a drawn row's top is in the viewport.
    topOf: (key: string) => list.row(key)!.getBoundingClientRect().top - s().getBoundingClientRect().top,
    // The drawn rows reaching into the viewport.
    inView: () =>
      list.drawn().filter((k) => {
        const t = list.topOf(k);
        return t < o.viewport! && t + list.row(k)!.offsetHeight > 0;
      }),
    field: (key: string) => s().querySelector(`[data-field='${key}']`)!,
    // The drawn rows cover the viewport: no blank at either edge.
    // `kept`: rows drawn away from the view (focus, selection).
    assertCovers(what: string, kept = 0) {
      // A list drawing whole blocks draws the rest of the blocks at either end, up to 31 rows each.
      const blocks = o.wholeBlocks ? 2 * 31 : 0;
      const drawn = list.drawn();
      assert.ok(drawn.length > 0, `${what}: rows drawn`);
      const keys = o.items.map((r) => r.key);
      const firstTop = list.topOf(drawn[0]);
      const last = drawn[drawn.length - 1];
      const lastBottom = list.topOf(last) + list.row(last)!.offsetHeight;
      assert.ok(firstTop <= 0 || drawn[0] === keys[0], `${what}: a blank above the first drawn row (${firstTop})`);
      assert.ok(
        lastBottom >= o.viewport! || last === keys[keys.length - 1],
        `${what}: a blank below the last drawn row`,
      );
      // Drawn are those near the view (within three viewports of the shortest rows here, and one cut at
      // either end), not the whole list.
      assert.ok(drawn.length <= 62 + blocks + kept, `${what}: ${drawn.length} rows drawn`);
    },
    unmount() {
      render(null, root as unknown as Element);
      root.remove();
    },
  };
  return list;
}

test("the rows drawn cover the view wherever it is scrolled, and the height learnt converges on the true one", async () => {
  const cases: { name: string; items: Row[]; gap?: number; wholeBlocks?: boolean }[] = [
    { name: "estimates right", items: rows(500, 20) },
    { name: "estimates right, drawn in whole blocks", items: rows(500, 20), wholeBlocks: true },
    { name: "mixed heights, drawn in whole blocks", items: rows(500, mixed), wholeBlocks: true },
    { name: "rows twice their estimates", items: rows(500, 40) },
    { name: "rows a quarter of their estimates", items: rows(500, 10, 40) },
    { name: "mixed heights, one estimate", items: rows(500, mixed) },
    { name: "mixed heights, estimated in proportion", items: rows(500, mixed, (i) => mixed(i) / 2) },
    { name: "mixed heights, 12px between rows", items: rows(500, mixed), gap: 12 },
    { name: "a short list", items: rows(3, mixed) },
  ];
  for (const c of cases) {
    const list = await mount({ items: c.items, gap: c.gap, wholeBlocks: c.wholeBlocks });
    const { at: truth, total } = offsets(c.items, c.gap);
    list.assertCovers(`${c.name}, at the top`);
    assert.deepEqual(list.inView()[0], "r0", c.name);
    near(list.topOf("r0"), 0, c.name);
    // The rows seen at the top are enough to judge the rest: the height is near the true one
    // (within a fifth), the more so when the estimates were in proportion.
    if (c.items.length > 3)
      assert.ok(Math.abs(list.scrollHeight - total) <= total / 5, `${c.name}: ${list.scrollHeight} for ${total}`);
    // Down through the list by half a viewport at a time: each row lies where it truly is below
    // the rows above it once those were all drawn. The rows come and go inside the list's blocks;
    // the list's own elements stay the same ones (a browser then repaints a block, not the list).
    const parts = [...list.parts()];
    let steps = 0;
    while (list.scrollTop + 200 < list.scrollHeight && steps++ < 2000) {
      await list.scrollBy(100);
      list.assertCovers(`${c.name}, at ${list.scrollTop}`);
      assert.deepEqual(list.parts(), parts, `${c.name}, at ${list.scrollTop}: the list's own elements`);
    }
    assert.equal(list.scrollHeight, Math.max(total, 200), `${c.name}: every row measured`);
    const last = c.items[c.items.length - 1].key;
    near(list.topOf(last) + list.row(last)!.offsetHeight, Math.min(total, 200), `${c.name}: the last row at the end`);
    for (const k of list.drawn()) {
      const i = Number(k.slice(1));
      near(list.topOf(k) + list.scrollTop, truth[i], `${c.name}: row ${k} in its place`);
    }
    // A jump back to the top, the middle and the end: the view is covered each time.
    for (const to of [0, total / 2, total]) {
      await list.scrollTo(to);
      list.assertCovers(`${c.name}, jumped to ${to}`);
    }
    list.unmount();
  }
});

test("a list kept at its end stays there as its last row grows, rows are added and the estimates are wrong", async () => {
  const cases: { name: string; items: Row[]; resetKey?: string }[] = [
    { name: "estimates right", items: rows(300, 20) },
    { name: "rows five times their estimates", items: rows(300, 100) },
    { name: "mixed heights", items: rows(300, mixed) },
    { name: "mixed heights, the list with a reset key", items: rows(300, mixed), resetKey: "chat" },
  ];
  for (const c of cases) {
    const items = [...c.items];
    const list = await mount({ items, stick: true, resetKey: c.resetKey });
    const lastKey = () => items[items.length - 1].key;
    const endsView = (what: string) => {
      assert.equal(list.handle.current!.atEnd(), true, `${c.name}: ${what}: at the end`);
      near(
        list.topOf(lastKey()) + list.row(lastKey())!.offsetHeight,
        200,
        `${c.name}: ${what}: the last row ends the view`,
      );
      list.assertCovers(`${c.name}: ${what}`);
    };
    endsView("opened");
    // An answer streaming in: the last row grows, past the viewport's height too.
    for (const grown of [60, 150, 420]) {
      items[items.length - 1] = { ...items[items.length - 1], h: grown };
      await list.update({ items: [...items] });
      endsView(`the last row at ${grown}px`);
    }
    items.push(...rows(3, mixed, 20, "new"));
    await list.update({ items: [...items] });
    endsView("rows added");

    // Scrolled up by the user, the view stays where it was put while the end grows.
    await list.scrollBy(-300);
    assert.equal(list.handle.current!.atEnd(), false);
    const seen = list.inView()[0];
    const top = list.topOf(seen);
    items[items.length - 1] = { ...items[items.length - 1], h: 500 };
    await list.update({ items: [...items] });
    near(list.topOf(seen), top, `${c.name}: a view scrolled up is left alone`);
    // Back at the end, by the handle or by scrolling there, it follows the end again.
    list.handle.current!.scrollToEnd();
    await settle(doc);
    endsView("brought back");
    await list.scrollBy(-50);
    await list.scrollTo(1e9);
    items[items.length - 1] = { ...items[items.length - 1], h: 640 };
    await list.update({ items: [...items] });
    endsView("scrolled back by the user");
    list.unmount();
  }
});

test("the first row in view keeps its place as rows above it are measured, change or are added", async () => {
  const items = rows(600, mixed);
  const list = await mount({ items });
  // A jump to the middle, where no row was drawn: the rows there are measured on the way.
  await list.scrollTo(6000);
  list.assertCovers("jumped");
  const fresh = (n: number, p: string) => rows(n, 33).map((r) => ({ ...r, key: p + r.key }));
  // `from`: the content above the list and the scroll offset the view is put at first. `stays`: the
  // view is left where it was, the list's first row at the list's top.
  type Change = {
    name: string;
    apply: (items: Row[]) => Row[] | number;
    moves?: number;
    from?: { above: number; scrollTop: number };
    stays?: boolean;
  };
  // A row from further down moved to the start, as a renamed chat is.
  const toStart = (it: Row[], i: number) => [it[i], ...it.slice(0, i), ...it.slice(i + 1)];
  const changes: Change[] = [
    // Scrolling up into rows never drawn, whose heights differ from their estimates: the row in
    // view moves down by exactly the distance scrolled.
    { name: "scrolled up by 30", apply: () => -30, moves: 30 },
    { name: "scrolled up by 250 into unmeasured rows", apply: () => -250, moves: 250 },
    // Down by less than the rows drawn above the view reach (half a viewport), so the row seen is
    // still drawn to be found.
    { name: "scrolled down by 90", apply: () => 90, moves: -90 },
    // A drawn row above the view grows or shrinks.
    {
      name: "a row above the view grows",
      apply: (it) => it.map((r, i) => (i === aboveIndex() ? { ...r, h: r.h + 75 } : r)),
    },
    {
      name: "a row above the view shrinks",
      apply: (it) => it.map((r, i) => (i === aboveIndex() ? { ...r, h: 5 } : r)),
    },
    // New rows at the start (a chat list gaining chats) and rows above taken out, a few and more
    // than a viewport's worth.
    { name: "a row added at the start", apply: (it) => [...fresh(1, "n"), ...it] },
    { name: "rows added at the start", apply: (it) => [...fresh(30, "m"), ...it] },
    { name: "a row above taken out", apply: (it) => it.filter((_, i) => i !== 3) },
    { name: "rows above taken out", apply: (it) => it.filter((_, i) => i < 2 || i > 40) },
    // A list at its top, below other content (a new-chat button and a search box above a chat list):
    // rows coming or moving above its first row show at the top, the content above stays in view.
    {
      name: "at the top, rows added at the start",
      from: { above: 60, scrollTop: 0 },
      apply: (it) => [...fresh(2, "t"), ...it],
      stays: true,
    },
    { name: "at the top, a row moved to the start", apply: (it) => toStart(it, 9), stays: true },
    {
      name: "the content above half in view, a row added at the start",
      from: { above: 60, scrollTop: 30 },
      apply: (it) => [...fresh(1, "u"), ...it],
      stays: true,
    },
    {
      name: "the list's first row at the view's top, a row moved to the start",
      from: { above: 60, scrollTop: 60 },
      apply: (it) => toStart(it, 5),
      stays: true,
    },
    // Scrolled into the list by a few pixels, the first row in view keeps its place as before.
    {
      name: "scrolled 10px into the list, a row added at the start",
      from: { above: 60, scrollTop: 70 },
      apply: (it) => [...fresh(1, "v"), ...it],
    },
  ];
  let current = items;
  const aboveIndex = () => current.findIndex((r) => r.key === list.drawn()[0]);
  let content = 0;
  for (const ch of changes) {
    if (ch.from) {
      content = ch.from.above;
      await list.update({ above: content });
      // A jump near there, then the last pixel as a wheel would: the rows there are drawn by then.
      await list.scrollTo(ch.from.scrollTop + 1);
      await list.scrollTo(ch.from.scrollTop);
      assert.equal(list.scrollTop, ch.from.scrollTop, `${ch.name}: scrolled there`);
    }
    const scrollTop = list.scrollTop;
    const seen = list.inView()[0];
    const top = list.topOf(seen);
    // At the top, rows coming above push the last ones drawn out of reach, to be drawn again later.
    const drawn = (ch.stays ? list.inView() : list.drawn()).map((k) => [k, list.row(k)] as const);
    const result = ch.apply(current);
    if (typeof result === "number") await list.scrollBy(result);
    else {
      current = result;
      await list.update({ items: current });
      // The rows drawn (or seen) before and still there keep their elements: they are not made again.
      for (const [k, el] of drawn) if (list.row(k)) assert.equal(list.row(k), el, `${ch.name}: ${k} kept its element`);
    }
    assert.ok(list.row(seen), `${ch.name}: ${seen} still drawn`);
    if (ch.stays) {
      assert.equal(list.scrollTop, scrollTop, `${ch.name}: the view left where it was`);
      near(list.topOf(current[0].key), content - scrollTop, `${ch.name}: ${current[0].key} first, at the list's top`);
    } else near(list.topOf(seen), top + (ch.moves ?? 0), `${ch.name}: ${seen} in its place`);
    list.assertCovers(ch.name);
  }
  // What is above the list grows or shrinks: the list moves with it, as any content would.
  let was = content;
  for (const above of [120, 30]) {
    const seen = list.inView()[0];
    const top = list.topOf(seen);
    await list.update({ above });
    near(list.topOf(seen), top + above - was, `${seen} moved with the content above (${was} → ${above}px)`);
    list.assertCovers(`content above at ${above}px`);
    was = above;
  }
  list.unmount();
});

test("rows holding the focus or a selection's ends stay drawn while scrolled away", async () => {
  // Long enough for the rows kept to lie far more rows away than a selection may span; with a gap
  // between rows, as the chat's messages have.
  const items = rows(2000, mixed);
  const list = await mount({ items, gap: 12 });
  const far = async () => {
    // The end as estimated moves while the rows reached are measured: scrolled again, as a user would.
    for (let i = 0; i < 5 && !list.inView().includes("r1999"); i++) await list.scrollTo(1e9);
    assert.ok(list.inView().includes("r1999"), "scrolled to the end");
    assert.ok(!list.inView().includes("r2"));
  };

  // A field being typed in keeps its row, and the focus, wherever the list is scrolled.
  list.field("r2").focus();
  await far();
  assert.ok(list.row("r2"), "the focused row stays drawn");
  assert.equal(doc.activeElement, list.field("r2"), "and keeps the focus");
  list.assertCovers("beside the focused row", 1);
  await list.scrollTo(20_000);
  assert.ok(list.row("r2"));
  // Rows added above it meanwhile (a chat arriving while another is renamed): the same row is kept.
  await list.update({ items: [...rows(5, 30, 20, "n"), ...items] });
  assert.ok(list.row("r2"), "the focused row stays drawn as rows are added above it");
  assert.equal(doc.activeElement, list.field("r2"));
  list.assertCovers("rows added above the focused row", 1);
  // Let go, it is dropped.
  list.field("r2").blur();
  await settle(doc);
  assert.equal(list.row("r2"), null, "an unfocused row scrolled away is not drawn");

  // A selection from n1 to r1 (the top rows): its ends, and the rows between, stay drawn.
  await list.scrollTo(0);
  const selected = ["n1", "n2", "n3", "n4", "r0", "r1"];
  doc.select(list.row("n1")!.firstChild, list.row("r1")!.firstChild);
  await far();
  for (const k of selected) assert.ok(list.row(k), `${k} of the selection stays drawn`);
  list.assertCovers("beside the selection", selected.length);
  doc.select(null);
  await settle(doc);
  assert.equal(list.row("n1"), null, "a selection let go frees its rows");

  // A selection over more rows than are kept whole, dragged from the top to the end: both its
  // ends stay drawn, away from the view in the middle.
  await list.scrollTo(0);
  doc.select(list.row("r0"), list.row("r0"));
  await far();
  doc.select(doc.selection.anchorNode, list.row("r1999"));
  await list.scrollTo(list.scrollHeight / 2);
  assert.ok(list.row("r0") && list.row("r1999"), "both ends stay drawn");
  assert.ok(doc.selection.anchorNode!.isConnected && doc.selection.focusNode!.isConnected, "in the page");
  list.assertCovers("in the middle of a long selection", 2);
  list.unmount();
});

test("a row asked for comes into view a quarter down, and a new reset key starts the list over", async () => {
  const items = rows(1000, mixed);
  const list = await mount({ items, stick: true, resetKey: "a" });
  for (const [seq, key] of [
    [1, "r400"],
    [2, "r3"],
    [3, "r999"],
    [4, "r0"],
  ] as const) {
    await list.update({ reveal: { key, seq } });
    assert.ok(list.row(key), `${key} drawn`);
    const want = key === "r999" ? 200 - list.row(key)!.offsetHeight : key === "r0" ? 0 : 50;
    near(list.topOf(key), want, `${key} a quarter down (or as near as the list allows)`);
    list.assertCovers(`revealed ${key}`);
  }
  // The same request again does not move the view.
  await list.scrollBy(300);
  const top = list.scrollTop;
  await list.update({ reveal: { key: "r0", seq: 4 } });
  assert.equal(list.scrollTop, top);
  // Another chat: it opens at its end.
  await list.update({ items: rows(50, mixed, 20, "b"), resetKey: "b" });
  assert.equal(list.handle.current!.atEnd(), true);
  near(list.topOf("b49") + list.row("b49")!.offsetHeight, 200, "the other chat ends the view");
  list.unmount();
});
