// Desktop links: the sign-in callback of the account service and links to catalog entries, read
// from the deep-link plugin at start, on focus and visibility, and live while the app runs.
import { errorText, type Transport } from "../platform";
import type { LogSink } from "./api";
import { APP_VERSION } from "./api";

const OWN_SCHEMES = ["veldrafenn-desktop:", "veldrafenn-desktop-dev:", "veldrafenn-desktop-local-update:"];
const OLD_SCHEMES = ["veldraorlix:", "veldraorlix-dev:", "veldraorlix-local-update:"];

export function acceptedSchemes(version = APP_VERSION): string[] {
  const major = version.split(".")[0];
  return major === "0" ? [...OWN_SCHEMES, ...OLD_SCHEMES] : [...OWN_SCHEMES];
}

export type ParsedLink =
  | { kind: "auth"; result: { code: string } | { error: string } }
  | { kind: "catalog"; entryId: string }
  | { kind: "none" };

function parseUrl(link: string): URL | null {
  try {
    return new URL(link);
  } catch {
    return null;
  }
}

export function parseDesktopLink(link: string, version = APP_VERSION): ParsedLink {
  const url = parseUrl(link);
  if (!url || !acceptedSchemes(version).includes(url.protocol.toLowerCase())) return { kind: "none" };
  const host = url.host.toLowerCase();
  const path = url.pathname.replace(/\/+$/, "") || "/";
  if ((host === "auth" && path === "/callback") || path === "/auth/callback") {
    const error = url.searchParams.get("error");
    if (error !== null && error.trim()) return { kind: "auth", result: { error: error.trim() } };
    const code = url.searchParams.get("code");
    if (code !== null && code.trim()) return { kind: "auth", result: { code: code.trim() } };
  }
  const segments = [...(host ? [host] : []), ...url.pathname.split("/").filter((s) => s !== "")];
  if (segments.length === 3 && segments[0].toLowerCase() === "extensions" && segments[1].toLowerCase() === "catalog") {
    let id: string;
    try {
      id = decodeURIComponent(segments[2]).trim();
    } catch {
      return { kind: "none" };
    }
    if (id) return { kind: "catalog", entryId: id };
  }
  return { kind: "none" };
}

// What may be logged about a link: never its query values.
export function linkLogDetails(link: string): Record<string, unknown> {
  const url = parseUrl(link);
  if (!url) return { validUrl: false, characterCount: link.length };
  return {
    validUrl: true,
    scheme: url.protocol.replace(/:$/, ""),
    host: url.host || null,
    pathname: url.pathname,
    hasCode: url.searchParams.has("code"),
    hasError: url.searchParams.has("error"),
  };
}

export interface LinkIntakeDeps {
  transport: Transport;
  log?: LogSink;
  // true, false, or null while not yet known.
  showOnboarding: () => boolean | null;
  openSyncSettings: () => void;
  focusCatalogEntry: (entryId: string) => void;
  handleAuth: (result: { code: string } | { error: string }) => Promise<void> | void;
  onFocus: (fn: () => void) => () => void;
  onVisible: (fn: () => void) => () => void;
  version?: string;
}

// The intake of one shell mount.
export class LinkIntake {
  readonly seen = new Set<string>();
  pendingAuthNavigation = false;
  resumeToken = 0;
  private stopped = false;
  private unsubs: Array<() => void> = [];
  private onResume: ((token: number) => void) | null = null;

  constructor(private readonly deps: LinkIntakeDeps) {}

  onResumeToken(fn: (token: number) => void) {
    this.onResume = fn;
  }
  private bumpResume() {
    this.resumeToken += 1;
    this.onResume?.(this.resumeToken);
  }

  // Takes one link; true when it was one of ours.
  take(link: string, replayed: boolean): boolean {
    const parsed = parseDesktopLink(link, this.deps.version);
    if (parsed.kind === "auth") {
      if (this.seen.has(link)) {
        this.deps.log?.("INFO", "cloud-sync.auth", "deep_link_duplicate_ignored", "Duplicate auth callback ignored.");
        return true;
      }
      this.seen.add(link);
      const onboarding = this.deps.showOnboarding();
      this.deps.log?.("INFO", "cloud-sync.auth", "deep_link_recognized", "Auth callback received by the desktop app.", {
        onboarding,
        replayed,
      });
      if (onboarding === false) this.deps.openSyncSettings();
      else if (onboarding === true) this.bumpResume();
      else this.pendingAuthNavigation = true;
      void this.deps.handleAuth(parsed.result);
      return true;
    }
    if (parsed.kind === "catalog") {
      if (replayed && this.seen.has(link)) return true;
      this.seen.add(link);
      this.deps.focusCatalogEntry(parsed.entryId);
      return true;
    }
    this.deps.log?.("WARN", "app.deep-link", "deep_link_ignored", "Desktop app received an unsupported link.", {
      ...linkLogDetails(link),
      replayed,
    });
    return false;
  }

  // Call when the onboarding state becomes known.
  onboardingKnown(shown: boolean) {
    if (!this.pendingAuthNavigation) return;
    this.pendingAuthNavigation = false;
    if (shown) this.bumpResume();
    else this.deps.openSyncSettings();
  }

  clearPendingAuthNavigation() {
    this.pendingAuthNavigation = false;
  }

  async readCurrent(): Promise<void> {
    let links: unknown;
    try {
      links = await this.deps.transport.invoke("plugin:deep-link|get_current");
    } catch (err) {
      this.deps.log?.("ERROR", "app.deep-link", "current_links_read_failed", "Could not read pending desktop links.", {
        error: errorText(err),
      });
      return;
    }
    if (this.stopped || !Array.isArray(links) || links.length === 0) return;
    this.deps.log?.("INFO", "app.deep-link", "current_links_received", "Pending desktop links received.", {
      count: links.length,
    });
    for (const l of links) if (typeof l === "string") this.take(l, true);
  }

  async start(): Promise<void> {
    await this.readCurrent();
    if (this.stopped) return;
    try {
      const un = await this.deps.transport.listen("deep-link://new-url", (e) => {
        if (this.stopped) return;
        const links = Array.isArray(e.payload) ? e.payload : [];
        this.deps.log?.(
          "INFO",
          "app.deep-link",
          "live_links_received",
          "Desktop links received while the app was open.",
          {
            count: links.length,
          },
        );
        for (const l of links) if (typeof l === "string") this.take(l, false);
      });
      if (this.stopped) un();
      else this.unsubs.push(un);
      this.deps.log?.("INFO", "app.deep-link", "listener_ready", "Desktop link listener is ready.");
    } catch (err) {
      this.deps.log?.("ERROR", "app.deep-link", "listener_failed", "Desktop link listener could not start.", {
        error: errorText(err),
      });
    }
    if (this.stopped) return;
    this.unsubs.push(
      this.deps.onFocus(() => void this.readCurrent()),
      this.deps.onVisible(() => void this.readCurrent()),
    );
  }

  stop() {
    this.stopped = true;
    for (const u of this.unsubs.splice(0)) u();
  }
}
