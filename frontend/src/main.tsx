import "./style.css";
import { effect } from "@preact/signals";
import { render } from "preact";
import { assembleShell } from "./boot";
import { hostBridge } from "./bridge";
import { browserEnv } from "./platform/env";
import { bridgeTransport } from "./platform/transport";
import { effectiveMode, writeBootPreferences } from "./shell/appearance";
import { DownloadProgress, ServiceProgressStore } from "./shell/progress";
import { QuitCoordinator } from "./shell/quit";
import { hideSplash } from "./shell/splash";
import { ZoomController, type ZoomAction } from "./shell/zoom";
import { startCloud } from "./cloud/runtime";
import { App } from "./ui/app";
import { Services } from "./ui/context";

const root = document.getElementById("root");
const bridge = hostBridge();
if (root) {
  const env = browserEnv();
  if (!bridge) {
    root.textContent = "The back-end bridge is not available.";
    document.documentElement.dataset.booted = "error";
  } else {
    const transport = bridgeTransport(bridge);
    const { shell, registry, log, appDb } = assembleShell(transport, env);
    const html = document.documentElement;
    const zoom = new ZoomController(transport, env, {
      setCssZoom: (f) => {
        if (f === null) html.style.removeProperty("zoom");
        else html.style.setProperty("zoom", String(f));
      },
    }, (m) => log.info(m));
    void zoom.restore().catch(() => log.error("[app-zoom] could not restore zoom preference"));
    void transport
      .listen<{ action?: ZoomAction }>("app-zoom-requested", ({ payload }) => {
        if (payload?.action) void zoom.request(payload.action);
      })
      .catch(() => log.error("[app-zoom] could not listen for menu actions"));
    const quit = new QuitCoordinator(transport, (err) => log.error("[app] quit flush failed", { error: err }));
    void quit.listen().catch(() => log.error("[app] failed to listen for quit requests"));
    // Cloud account, desktop links and automatic sync; the last local changes go up on quit.
    const cloud = startCloud({ transport, env, shell, registry, appDb });
    quit.add(() => cloud.store?.flushBeforeClose());
    // The splash goes as soon as the onboarding decision exists; the font size follows the store.
    const splashGone = effect(() => {
      if (shell.onboarding.value === null) return;
      hideSplash({ splash: document.getElementById("boot-splash"), later: (fn, ms) => env.setTimeout(fn, ms) });
      queueMicrotask(() => splashGone());
    });
    // Applying the appearance also keeps it for the next start's first paint.
    const THEME_VARS = ["background", "foreground", "card", "border", "primary", "muted-foreground"];
    effect(() => {
      const prefs = shell.preferences.value;
      if (!shell.preferencesLoaded.value) return;
      const mode = effectiveMode(prefs.theme, window.matchMedia?.("(prefers-color-scheme: dark)").matches ?? false);
      html.style.fontSize = `${prefs.fontSize}px`;
      html.dataset.theme = mode;
      const style = getComputedStyle(html);
      const vars = Object.fromEntries(THEME_VARS.map((v) => [v, style.getPropertyValue(`--${v}`).trim()]).filter(([, v]) => v));
      writeBootPreferences(env, prefs, mode, vars);
    });
    // Progress the back-end reports; a finished download or a provider change reloads the providers.
    const reloadProviders = () =>
      void transport.invoke<unknown[]>("app_list_providers").then((p) => (shell.providers.value = Array.isArray(p) ? p : []), () => {});
    const downloads = new DownloadProgress(reloadProviders);
    const services = new ServiceProgressStore();
    void transport.listen<Record<string, unknown>>("model-download:progress", ({ payload }) => downloads.apply(payload)).catch(() => log.error("[app] failed to listen for model downloads"));
    void transport.listen<Record<string, unknown>>("local-ai:progress", ({ payload }) => services.apply("local-ai:progress", payload)).catch(() => {});
    void transport.listen<Record<string, unknown>>("managed-service:progress", ({ payload }) => services.apply("managed-service:progress", payload)).catch(() => {});
    void transport.listen("mcp-server:providers-changed", reloadProviders).catch(() => log.error("[app] failed to listen for provider changes"));
    render(
      <Services.Provider value={{ shell, registry, transport, env, zoom, cloud }}>
        <App />
      </Services.Provider>,
      root,
    );
  }
}
