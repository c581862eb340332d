// Boot of the application shell: reach the back-end, log the start, show the main view.
import type { Bridge } from "./bridge";
import { Logger } from "./log";

export const SPLASH_FADE_MS = 360;

export interface BootResult {
  platform: string | null;
  error: string | null;
}

export interface ShellDom {
  root: HTMLElement;
  splash: HTMLElement | null;
  later(fn: () => void, ms: number): void;
}

// The window has no native title bar: ours moves the window and toggles maximisation.
export function wireTitleBar(bar: HTMLElement, bridge: Bridge | null): void {
  if (!bridge) return;
  bar.addEventListener("mousedown", (e: MouseEvent) => {
    if (e.button !== 0 || e.detail > 1) return;
    void bridge.invoke("plugin:window|start_dragging").catch(() => {});
  });
  bar.addEventListener("dblclick", () => {
    void bridge.invoke("plugin:window|internal_toggle_maximize").catch(() => {});
  });
}

export function renderMainView(root: HTMLElement, result: BootResult, bridge: Bridge | null = null): void {
  const doc = root.ownerDocument;
  root.replaceChildren();
  const main = doc.createElement("main");
  main.className = "app-main";
  main.dataset.phase = result.error ? "error" : "main";
  const bar = doc.createElement("header");
  bar.className = "app-titlebar";
  bar.dataset.dragRegion = "";
  bar.textContent = "Veldra Fenn";
  wireTitleBar(bar, bridge);
  const body = doc.createElement("section");
  body.className = "app-empty";
  if (result.error) {
    const h = doc.createElement("h1");
    h.textContent = "Veldra Fenn couldn't finish starting";
    const p = doc.createElement("p");
    p.textContent = result.error;
    body.append(h, p);
  } else {
    const p = doc.createElement("p");
    p.textContent = "No conversation open";
    body.append(p);
  }
  main.append(bar, body);
  root.append(main);
}

export function hideSplash(dom: ShellDom): void {
  const splash = dom.splash;
  if (!splash) return;
  splash.classList.add("boot-splash-hidden");
  dom.later(() => splash.remove(), SPLASH_FADE_MS);
}

// Runs the boot; never throws: a failure is shown in the main view.
export async function boot(bridge: Bridge | null, dom: ShellDom): Promise<BootResult> {
  const log = new Logger(bridge, "frontend.shell");
  let result: BootResult;
  if (!bridge) {
    result = { platform: null, error: "The back-end bridge is not available." };
  } else {
    try {
      const platform = await bridge.invoke<string>("app_get_host_platform");
      result = { platform, error: null };
    } catch (err) {
      result = { platform: null, error: String(err) };
    }
  }
  renderMainView(dom.root, result, bridge);
  hideSplash(dom);
  if (result.error) await log.error("boot-failed", result.error);
  else await log.info("booted", `front-end started on ${result.platform}`);
  return result;
}
