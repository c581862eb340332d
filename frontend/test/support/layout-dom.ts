// A small document that lays its elements out, for components that read where their elements are
// (a windowed list) under node: enough of the DOM for preact to render into, block layout, scrolling,
// focus, a text selection and size observers.
//
// Layout: elements stack top to bottom. An element with "data-height" (or a style.height) is that
// tall; any other is its padding (style.paddingTop/paddingBottom in px) plus its child elements'
// heights, with "data-gap" px between them (its computed rowGap; a style.gap of "inherit" takes its
// parent's). An element with "data-viewport" scrolls: it is that tall, its content is scrollHeight
// tall, and scrollTop moves the content up.
// As in a browser, scroll events and size observations are delivered later (`settle`).

type Listener = { fn: (e: FakeEvent) => void; capture: boolean };

export class FakeEvent {
  target: FakeNode | null = null;
  currentTarget: FakeNode | null = null;
  defaultPrevented = false;
  stopped = false;
  constructor(
    readonly type: string,
    readonly bubbles = false,
  ) {}
  preventDefault(): void {
    this.defaultPrevented = true;
  }
  stopPropagation(): void {
    this.stopped = true;
  }
}

export class FakeNode {
  parentNode: FakeNode | null = null;
  childNodes: FakeNode[] = [];
  private listeners = new Map<string, Listener[]>();
  constructor(
    readonly nodeType: number,
    public ownerDocument: FakeDocument | null,
  ) {}

  get firstChild(): FakeNode | null {
    return this.childNodes[0] ?? null;
  }
  get lastChild(): FakeNode | null {
    return this.childNodes[this.childNodes.length - 1] ?? null;
  }
  get nextSibling(): FakeNode | null {
    const p = this.parentNode;
    return p ? (p.childNodes[p.childNodes.indexOf(this) + 1] ?? null) : null;
  }
  get previousSibling(): FakeNode | null {
    const p = this.parentNode;
    return p ? (p.childNodes[p.childNodes.indexOf(this) - 1] ?? null) : null;
  }
  get isConnected(): boolean {
    let n: FakeNode | null = this;
    while (n && n.nodeType !== 9) n = n.parentNode;
    return !!n;
  }
  get textContent(): string {
    return this.childNodes.map((c) => c.textContent).join("");
  }
  set textContent(text: string) {
    for (const c of [...this.childNodes]) this.removeChild(c);
    if (text) this.appendChild(this.ownerDocument!.createTextNode(text));
  }

  contains(n: FakeNode | null): boolean {
    for (let at = n; at; at = at.parentNode) if (at === this) return true;
    return false;
  }
  appendChild(n: FakeNode): FakeNode {
    return this.insertBefore(n, null);
  }
  insertBefore(n: FakeNode, ref: FakeNode | null): FakeNode {
    if (n.parentNode) n.parentNode.detach(n);
    const i = ref ? this.childNodes.indexOf(ref) : -1;
    if (i < 0) this.childNodes.push(n);
    else this.childNodes.splice(i, 0, n);
    n.parentNode = this;
    return n;
  }
  removeChild(n: FakeNode): FakeNode {
    this.detach(n);
    // Taking out the focused element leaves the focus on the body, with no event (as browsers do).
    const doc = this.ownerDocument ?? (this as unknown as FakeDocument);
    if (doc.activeElement && n.contains(doc.activeElement)) doc.activeElement = doc.body;
    return n;
  }
  remove(): void {
    this.parentNode?.removeChild(this);
  }
  private detach(n: FakeNode): void {
    const i = this.childNodes.indexOf(n);
    if (i >= 0) this.childNodes.splice(i, 1);
    n.parentNode = null;
  }

  addEventListener(type: string, fn: (e: FakeEvent) => void, opts?: boolean | { capture?: boolean }): void {
    const capture = typeof opts === "boolean" ? opts : !!opts?.capture;
    const list = this.listeners.get(type) ?? [];
    if (!list.some((l) => l.fn === fn && l.capture === capture)) list.push({ fn, capture });
    this.listeners.set(type, list);
  }
  removeEventListener(type: string, fn: (e: FakeEvent) => void, opts?: boolean | { capture?: boolean }): void {
    const capture = typeof opts === "boolean" ? opts : !!opts?.capture;
    const list = this.listeners.get(type) ?? [];
    this.listeners.set(
      type,
      list.filter((l) => l.fn !== fn || l.capture !== capture),
    );
  }
  // Capture from the top down to the target, then the target and (for a bubbling event) back up.
  dispatchEvent(e: FakeEvent): boolean {
    e.target = this;
    const path: FakeNode[] = [];
    for (let n: FakeNode | null = this; n; n = n.parentNode) path.push(n);
    const call = (n: FakeNode, capture: boolean) => {
      e.currentTarget = n;
      for (const l of [...(n.listeners.get(e.type) ?? [])]) if (l.capture === capture) l.fn.call(n, e);
    };
    for (let i = path.length - 1; i > 0 && !e.stopped; i--) call(path[i], true);
    if (!e.stopped) {
      call(this, true);
      call(this, false);
    }
    for (let i = 1; i < path.length && e.bubbles && !e.stopped; i++) call(path[i], false);
    return !e.defaultPrevented;
  }
}

export class FakeText extends FakeNode {
  constructor(
    public data: string,
    doc: FakeDocument,
  ) {
    super(3, doc);
  }
  get nodeValue(): string {
    return this.data;
  }
  override get textContent(): string {
    return this.data;
  }
  override set textContent(text: string) {
    this.data = text;
  }
}

class FakeStyle {
  [name: string]: unknown;
  setProperty(name: string, value: string): void {
    this[name] = value;
  }
  removeProperty(name: string): void {
    delete this[name];
  }
}

const px = (v: unknown): number => parseFloat(String(v ?? "")) || 0;

export class FakeElement extends FakeNode {
  readonly localName: string;
  readonly attributes: { name: string; value: string }[] = [];
  readonly style = new FakeStyle();
  private top = 0;
  constructor(
    name: string,
    doc: FakeDocument,
    readonly namespaceURI: string | null = null,
  ) {
    super(1, doc);
    this.localName = name.toLowerCase();
  }
  get tagName(): string {
    return this.localName.toUpperCase();
  }
  get nodeName(): string {
    return this.tagName;
  }
  get children(): FakeElement[] {
    return this.childNodes.filter((c): c is FakeElement => c instanceof FakeElement);
  }
  getAttribute(name: string): string | null {
    return this.attributes.find((a) => a.name === name)?.value ?? null;
  }
  hasAttribute(name: string): boolean {
    return this.getAttribute(name) !== null;
  }
  setAttribute(name: string, value: unknown): void {
    const a = this.attributes.find((x) => x.name === name);
    if (a) a.value = String(value);
    else this.attributes.push({ name, value: String(value) });
  }
  removeAttribute(name: string): void {
    const i = this.attributes.findIndex((a) => a.name === name);
    if (i >= 0) this.attributes.splice(i, 1);
  }
  querySelectorAll(attr: string): FakeElement[] {
    // Only "[name]" and "[name='value']" are understood.
    const m = /^\[([\w-]+)(?:=['"]?([^'"\]]*)['"]?)?\]$/.exec(attr);
    if (!m) throw new Error(`unsupported selector ${attr}`);
    const out: FakeElement[] = [];
    const walk = (el: FakeElement) => {
      for (const c of el.children) {
        const v = c.getAttribute(m[1]);
        if (v !== null && (m[2] === undefined || v === m[2])) out.push(c);
        walk(c);
      }
    };
    walk(this);
    return out;
  }
  querySelector(attr: string): FakeElement | null {
    return this.querySelectorAll(attr)[0] ?? null;
  }

  focus(): void {
    this.ownerDocument!.moveFocus(this);
  }
  blur(): void {
    if (this.ownerDocument!.activeElement === this) this.ownerDocument!.moveFocus(null);
  }

  // Layout.
  private get viewport(): number | null {
    const v = this.getAttribute("data-viewport");
    return v === null ? null : px(v);
  }
  get rowGap(): number {
    if (this.style.gap === "inherit") return this.parentNode instanceof FakeElement ? this.parentNode.rowGap : 0;
    return px(this.getAttribute("data-gap"));
  }
  private get contentHeight(): number {
    const n = this.children.length;
    return (
      px(this.style.paddingTop) +
      this.children.reduce((sum, c) => sum + c.offsetHeight, 0) +
      Math.max(0, n - 1) * this.rowGap +
      px(this.style.paddingBottom)
    );
  }
  get offsetHeight(): number {
    const h = this.getAttribute("data-height") ?? this.style.height;
    return h !== undefined && h !== null && h !== "" ? px(h) : (this.viewport ?? this.contentHeight);
  }
  get clientHeight(): number {
    return this.offsetHeight;
  }
  get scrollHeight(): number {
    return Math.max(this.clientHeight, this.contentHeight);
  }
  get scrollTop(): number {
    const max = Math.max(0, this.scrollHeight - this.clientHeight);
    // Content that shrank pulls the view back to its end, and that is a scroll.
    if (this.top > max) this.scrollTo(max);
    return this.top;
  }
  set scrollTop(to: number) {
    if (this.viewport === null) return;
    this.scrollTo(Math.max(0, Math.min(to, this.scrollHeight - this.clientHeight)));
  }
  private scrollTo(to: number): void {
    if (to === this.top) return;
    this.top = to;
    this.ownerDocument!.pendingScrolls.add(this);
  }
  getBoundingClientRect(): { top: number; bottom: number; height: number } {
    let top = 0;
    const p = this.parentNode;
    if (p instanceof FakeElement) {
      top = p.getBoundingClientRect().top + px(p.style.paddingTop) - (p.viewport === null ? 0 : p.scrollTop);
      for (const c of p.children) {
        if (c === this) break;
        top += c.offsetHeight + p.rowGap;
      }
    }
    const height = this.offsetHeight;
    return { top, bottom: top + height, height };
  }
}

export interface FakeSelection {
  anchorNode: FakeNode | null;
  focusNode: FakeNode | null;
  isCollapsed: boolean;
}

export class FakeDocument extends FakeNode {
  readonly documentElement: FakeElement;
  readonly body: FakeElement;
  activeElement: FakeElement | null;
  selection: FakeSelection = { anchorNode: null, focusNode: null, isCollapsed: true };
  readonly pendingScrolls = new Set<FakeElement>();
  constructor() {
    super(9, null);
    this.documentElement = this.createElement("html");
    this.body = this.createElement("body");
    this.appendChild(this.documentElement);
    this.documentElement.appendChild(this.body);
    this.activeElement = this.body;
  }
  createElement(name: string): FakeElement {
    return new FakeElement(name, this, "http://www.w3.org/1999/xhtml");
  }
  createElementNS(ns: string | null, name: string): FakeElement {
    return new FakeElement(name, this, ns);
  }
  createTextNode(text: string): FakeText {
    return new FakeText(String(text), this);
  }
  getSelection(): FakeSelection {
    return this.selection;
  }
  // Selects from one node to another (null: no selection) and says so, as a browser does.
  select(anchor: FakeNode | null, focus: FakeNode | null = anchor): void {
    this.selection = { anchorNode: anchor, focusNode: focus, isCollapsed: !anchor };
    this.dispatchEvent(new FakeEvent("selectionchange"));
  }
  moveFocus(to: FakeElement | null): void {
    const from = this.activeElement;
    if (from === to) return;
    this.activeElement = this.body;
    if (from && from !== this.body) from.dispatchEvent(new FakeEvent("focusout", true));
    if (!to) return;
    this.activeElement = to;
    to.dispatchEvent(new FakeEvent("focusin", true));
  }
}

const observers = new Set<FakeResizeObserver>();

class FakeResizeObserver {
  private readonly seen = new Map<FakeElement, number | undefined>();
  constructor(private readonly callback: (entries: { target: FakeElement }[], o: FakeResizeObserver) => void) {
    observers.add(this);
  }
  observe(el: FakeElement): void {
    if (!this.seen.has(el)) this.seen.set(el, undefined);
  }
  unobserve(el: FakeElement): void {
    this.seen.delete(el);
  }
  disconnect(): void {
    this.seen.clear();
    observers.delete(this);
  }
  // Reports the observed elements whose height changed since last reported (each once at first).
  deliver(): boolean {
    const entries: { target: FakeElement }[] = [];
    for (const [el, before] of this.seen) {
      const h = el.isConnected ? el.offsetHeight : 0;
      if (h === before) continue;
      this.seen.set(el, h);
      entries.push({ target: el });
    }
    if (entries.length) this.callback(entries, this);
    return entries.length > 0;
  }
}

// A fresh document in the globals the components reach for.
export function installLayoutDom(): FakeDocument {
  const doc = new FakeDocument();
  const g = globalThis as Record<string, unknown>;
  g.document = doc;
  g.ResizeObserver = FakeResizeObserver;
  g.getComputedStyle = (el: FakeElement) => ({ rowGap: el.rowGap ? `${el.rowGap}px` : "normal" });
  return doc;
}

// Lets renders, scroll events and size observations run until nothing more happens.
export async function settle(doc: FakeDocument): Promise<void> {
  for (let round = 0; round < 100; round++) {
    await new Promise((r) => setTimeout(r, 0));
    let busy = false;
    for (const o of [...observers]) if (o.deliver()) busy = true;
    const scrolled = [...doc.pendingScrolls];
    doc.pendingScrolls.clear();
    for (const el of scrolled) el.dispatchEvent(new FakeEvent("scroll"));
    if (scrolled.length) busy = true;
    if (!busy) return;
  }
  throw new Error("the page did not settle");
}
