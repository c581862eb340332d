// Zoom of the whole window: a step from -8 to 13 kept in local storage, applied through the
// webview (or CSS zoom when the webview refuses), requests strictly one after another.
import { safeGet, safeSet, type Env, type Transport } from "../platform";

export const ZOOM_KEY = "veldraorlix:app-zoom-step";
export const ZOOM_MIN = -8;
export const ZOOM_MAX = 13;
export type ZoomAction = "actualSize" | "zoomIn" | "zoomOut";

export function readZoomStep(raw: string | null): number {
  if (raw === null) return 0;
  const n = Number(raw.trim());
  if (raw.trim() === "" || !Number.isFinite(n) || !Number.isInteger(n)) return 0;
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, n));
}

export function zoomFactor(step: number): number {
  return Math.min(3, Math.max(0.5, Math.pow(1.2, step * 0.5)));
}

export function nextStep(step: number, action: ZoomAction): number {
  if (action === "actualSize") return 0;
  if (action === "zoomIn") return Math.min(ZOOM_MAX, step + 1);
  return Math.max(ZOOM_MIN, step - 1);
}

export interface ZoomTarget {
  setCssZoom(factor: number | null): void;
}

export class ZoomController {
  private chain: Promise<void> = Promise.resolve();
  step: number;

  constructor(
    private readonly transport: Transport,
    private readonly env: Env,
    private readonly target: ZoomTarget,
    private readonly log: (msg: string, err?: unknown) => void,
  ) {
    this.step = readZoomStep(safeGet(env, ZOOM_KEY));
  }

  private enqueue(work: () => Promise<void>): Promise<void> {
    this.chain = this.chain.then(work, work).catch(() => {});
    return this.chain;
  }

  private async apply(step: number): Promise<void> {
    const factor = zoomFactor(step);
    try {
      await this.transport.invoke("plugin:webview|set_webview_zoom", { value: factor });
      this.target.setCssZoom(null);
    } catch {
      this.target.setCssZoom(factor);
      this.log("[app-zoom] native zoom unavailable; using fallback");
    }
    this.step = step;
    if (!safeSet(this.env, ZOOM_KEY, String(step))) this.log("[app-zoom] could not save zoom preference");
  }

  restore(): Promise<void> {
    return this.enqueue(() => this.apply(this.step));
  }

  request(action: ZoomAction): Promise<void> {
    return this.enqueue(() => this.apply(nextStep(this.step, action)));
  }
}
