import assert from "node:assert/strict";
import { test } from "node:test";
import { Bridge, type HostIpc } from "../src/bridge";
import { boot, SPLASH_FADE_MS, wireTitleBar } from "../src/shell";

// Just enough of the DOM for the shell: elements with children, text, classes and data.
class FakeElement {
  children: FakeElement[] = [];
  textContent = "";
  className = "";
  dataset: Record<string, string> = {};
  removed = false;
  classes = new Set<string>();
  classList = { add: (c: string) => this.classes.add(c) };
  listeners = new Map<string, (e: any) => void>();
  addEventListener(type: string, fn: (e: any) => void) { this.listeners.set(type, fn); }
  constructor(public tag: string, public ownerDocument: any) {}
  append(...els: FakeElement[]) { this.children.push(...els); }
  replaceChildren() { this.children = []; }
  remove() { this.removed = true; }
  text(): string { return this.textContent + this.children.map((c) => c.text()).join(" "); }
}
function fakeDom() {
  const doc: any = {};
  doc.createElement = (tag: string) => new FakeElement(tag, doc);
  const root = new FakeElement("div", doc);
  const splash = new FakeElement("div", doc);
  const timers: Array<[() => void, number]> = [];
  return { root, splash, timers, dom: { root: root as any, splash: splash as any, later: (fn: () => void, ms: number) => timers.push([fn, ms]) } };
}
function bridgeAnswering(answer: (cmd: string) => unknown) {
  const calls: string[] = [];
  const ipc: HostIpc = {
    async invoke(cmd, args) {
      calls.push(cmd === "app_log_event" ? `${cmd}:${(args as any).entry.level}` : cmd);
      return answer(cmd);
    },
    onEvent: () => () => {},
  };
  return { bridge: new Bridge(ipc), calls };
}

test("boot asks the platform, shows the main view, hides the splash and logs", async () => {
  const { bridge, calls } = bridgeAnswering((cmd) => (cmd === "app_get_host_platform" ? "linux" : null));
  const f = fakeDom();
  const result = await boot(bridge, f.dom);
  assert.deepEqual(result, { platform: "linux", error: null });
  assert.deepEqual(calls, ["app_get_host_platform", "app_log_event:info"]);
  assert.equal(f.root.children[0].dataset.phase, "main");
  assert.ok(f.splash.classes.has("boot-splash-hidden"));
  assert.equal(f.timers[0][1], SPLASH_FADE_MS);
  f.timers[0][0]();
  assert.ok(f.splash.removed);
});

test("a failed boot shows the error text instead of hanging on the splash", async () => {
  const { bridge, calls } = bridgeAnswering((cmd) => {
    if (cmd === "app_get_host_platform") throw "Command app_get_host_platform not found";
    return null;
  });
  const f = fakeDom();
  const result = await boot(bridge, f.dom);
  assert.equal(result.error, "Command app_get_host_platform not found");
  assert.equal(f.root.children[0].dataset.phase, "error");
  assert.match(f.root.text(), /couldn't finish starting/);
  assert.deepEqual(calls, ["app_get_host_platform", "app_log_event:error"]);
  assert.ok(f.splash.classes.has("boot-splash-hidden"));
});

test("without a bridge the page still renders an error", async () => {
  const f = fakeDom();
  const result = await boot(null, f.dom);
  assert.equal(result.error, "The back-end bridge is not available.");
});

test("the title bar drags on a primary press and toggles maximise on double click", async () => {
  const { bridge, calls } = bridgeAnswering(() => null);
  const bar = new FakeElement("header", {});
  wireTitleBar(bar as any, bridge);
  bar.listeners.get("mousedown")!({ button: 2, detail: 1 });
  bar.listeners.get("mousedown")!({ button: 0, detail: 1 });
  bar.listeners.get("mousedown")!({ button: 0, detail: 2 });
  bar.listeners.get("dblclick")!({});
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(calls, ["plugin:window|start_dragging", "plugin:window|internal_toggle_maximize"]);
});
