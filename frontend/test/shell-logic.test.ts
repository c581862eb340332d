import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { test } from "node:test";
import { logEntry } from "../src/log";
import { isSensitiveKey, redactContext } from "../src/platform/redact";
import { defaultPreferences, pick, PREFERENCE_RULES } from "../src/shell/settings";
import { matchShortcut } from "../src/shell/shortcuts";
import { readZoomStep, ZoomController, zoomFactor, ZOOM_KEY } from "../src/shell/zoom";
import { FakeEnv, FakeTransport } from "./support/fake";

test("zoom steps read, clamp and chain; a refused webview zoom falls back to CSS", async () => {
  for (const [raw, want] of [
    ["2.5", 0],
    ["abc", 0],
    ["", 0],
    ["20", 13],
    ["-9", -8],
    ["4", 4],
    [null, 0],
  ] as const)
    assert.equal(readZoomStep(raw), want, String(raw));
  assert.equal(zoomFactor(-8), 0.5);
  assert.ok(Math.abs(zoomFactor(2) - 1.2) < 1e-9);
  assert.equal(zoomFactor(13), 3);

  const env = new FakeEnv();
  env.storage.setItem(ZOOM_KEY, "12");
  let refuse = false;
  const transport = new FakeTransport({
    "plugin:webview|set_webview_zoom": () => {
      if (refuse) throw "no zoom";
    },
  });
  const css: Array<number | null> = [];
  const logs: string[] = [];
  const zoom = new ZoomController(transport, env, { setCssZoom: (f) => css.push(f) }, (m) => logs.push(m));
  await Promise.all([zoom.request("zoomIn"), zoom.request("zoomIn"), zoom.request("zoomOut")]);
  assert.deepEqual(
    transport.named("plugin:webview|set_webview_zoom").map((c) => c.args.value),
    [zoomFactor(13), zoomFactor(13), zoomFactor(12)],
  );
  assert.equal(env.storage.getItem(ZOOM_KEY), "12");
  refuse = true;
  await zoom.request("actualSize");
  assert.deepEqual(css.at(-1), 1);
  assert.deepEqual(logs, ["[app-zoom] native zoom unavailable; using fallback"]);
});

test("shortcuts: the first matching row wins, modifiers as the table says", () => {
  const cases: Array<[Parameters<typeof matchShortcut>[0], string | null]> = [
    [{ key: "n", ctrlKey: true }, "newConversation"],
    [{ key: "N", metaKey: true, shiftKey: true }, "newConversation"],
    [{ key: ",", ctrlKey: true }, "toggleSettings"],
    [{ key: "B", ctrlKey: true, shiftKey: true }, "backToApp"],
    [{ key: "b", ctrlKey: true }, "toggleSidebar"],
    [{ key: "X", ctrlKey: true, shiftKey: true }, "toggleExtensions"],
    [{ key: "x", ctrlKey: true }, null],
    [{ key: "0", ctrlKey: true }, "actualSize"],
    [{ key: "0", ctrlKey: true, altKey: true }, null],
    [{ key: "+", ctrlKey: true, shiftKey: true }, "zoomIn"],
    [{ key: "=", ctrlKey: true }, "zoomIn"],
    [{ key: "-", ctrlKey: true }, "zoomOut"],
    [{ key: "-", ctrlKey: true, shiftKey: true }, null],
    [{ key: "Escape" }, "cancelAnswer"],
    [{ key: "Escape", ctrlKey: true }, null],
    [{ key: "n" }, null],
  ];
  for (const [press, want] of cases) assert.equal(matchShortcut(press), want, JSON.stringify(press));
});

test("log context: secret-like keys masked, long texts cut, errors described", () => {
  // The table of names the back-end's test checks too.
  const cases = JSON.parse(readFileSync(resolve("../tests/fixtures/applog/masking_cases.json"), "utf8")) as {
    maskedKeys: string[];
    keptKeys: string[];
    shapeTexts: [string, string][];
    targetContexts: { target: string; event: string; context: unknown; written: unknown }[];
  };
  assert.ok(cases.maskedKeys.length > 0 && cases.keptKeys.length > 0 && cases.shapeTexts.length > 0);
  for (const k of cases.maskedKeys) assert.equal(isSensitiveKey(k), true, k);
  for (const k of cases.keptKeys) assert.equal(isSensitiveKey(k), false, k);
  // Token shapes, in messages and in context texts alike.
  for (const [text, want] of cases.shapeTexts) {
    assert.equal(logEntry("INFO", "app", "e", text).message, want, text);
    assert.deepEqual(redactContext({ note: text, list: [text] }), { note: want, list: [want] }, text);
  }
  // The members a target's lines keep readable (the chat session's id of a model request), and the
  // same names masked elsewhere.
  assert.ok(cases.targetContexts.length > 0);
  for (const c of cases.targetContexts)
    assert.deepEqual(logEntry("INFO", c.target, c.event, "m", c.context).context, c.written, `${c.target} ${c.event}`);

  const long = "x".repeat(8001);
  const out = redactContext({
    bot_token: "t",
    path: "/home/a",
    tokens_used: 12,
    nested: [{ password: "p", ok: 1 }],
    body: long,
    author: "me",
  }) as Record<string, unknown>;
  assert.equal(out.bot_token, "[REDACTED]");
  assert.equal(out.path, "/home/a");
  assert.equal(out.author, "me");
  assert.equal(out.tokens_used, 12);
  assert.deepEqual(out.nested, [{ password: "[REDACTED]", ok: 1 }]);
  assert.equal(out.body, "x".repeat(8000) + "…");
  const entry = logEntry("ERROR", "app", "failed", "boom", new TypeError("bad"));
  assert.deepEqual(
    { ...(entry.context as object), stack: undefined },
    { name: "TypeError", message: "bad", stack: undefined },
  );
});

test("preferences: missing or out-of-range values give the default", () => {
  const d = defaultPreferences();
  assert.equal(d.fontSize, 18);
  assert.equal(d.themeId, "veldraorlix");
  assert.equal(d.appUpdateAutoCheckEnabled, true);
  assert.deepEqual(d.contextScoutLanguages, ["typescript", "javascript", "python", "go", "rust"]);
  assert.equal(pick(PREFERENCE_RULES.fontSize, 30), 18);
  assert.equal(pick(PREFERENCE_RULES.fontSize, 12), 12);
  assert.equal(pick(PREFERENCE_RULES.theme, "sepia"), "light");
  assert.deepEqual(pick(PREFERENCE_RULES.contextScoutLanguages, []), d.contextScoutLanguages);
  assert.deepEqual(pick(PREFERENCE_RULES.contextScoutLanguages, ["go", "cobol"]), d.contextScoutLanguages);
  assert.equal(pick(PREFERENCE_RULES.sendShortcut, "mod"), "mod");
});

test("a quit request runs every flush hook, failing ones included, then answers once", async () => {
  const { QuitCoordinator, QUIT_READY, QUIT_REQUESTED } = await import("../src/shell/quit");
  const transport = new FakeTransport();
  const emitted: string[] = [];
  await transport.listen(QUIT_READY, () => emitted.push("ready"));
  const errors: unknown[] = [];
  const quit = new QuitCoordinator(transport, (e) => errors.push(e));
  const done: string[] = [];
  quit.add(async () => {
    await new Promise((r) => setTimeout(r, 5));
    done.push("drafts");
  });
  quit.add(() => {
    throw new Error("sync offline");
  });
  const removed = quit.add(() => done.push("removed"));
  removed();
  await quit.listen();
  transport.fire(QUIT_REQUESTED, { deadlineMs: 3000 });
  await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(done, ["drafts"]);
  assert.deepEqual(emitted, ["ready"]);
  assert.equal((errors[0] as Error).message, "sync offline");
});

test("download progress: absent fields keep their value, null clears, completion reloads providers", async () => {
  const { DownloadProgress, ServiceProgressStore } = await import("../src/shell/progress");
  let reloads = 0;
  const d = new DownloadProgress(() => reloads++);
  d.apply({ jobId: "j1", status: "running", pct: 40, bytes: 400 });
  d.apply({ jobId: "j1", bytes: 500 });
  assert.deepEqual(d.jobs.value[0], { jobId: "j1", status: "running", pct: 40, bytes: 500 });
  d.apply({ jobId: "j1", pct: null });
  assert.equal(d.jobs.value[0].pct, null);
  d.pauseInterrupted();
  assert.equal(d.jobs.value[0].status, "paused");
  d.apply({ jobId: "j1", status: "completed" });
  assert.equal(reloads, 1);

  const s = new ServiceProgressStore();
  s.begin("local-ai-ollama");
  s.apply("local-ai:progress", { stage: "downloading", progress: 0.5 });
  assert.equal(s.services.value["local-ai-ollama"].progress, 0.5);
  s.begin("local-ai-llama");
  s.apply("local-ai:progress", { stage: "downloading", progress: 0.9 });
  assert.equal(s.services.value["local-ai-ollama"].progress, 0.5, "two busy: a progress without id goes nowhere");
  s.apply("managed-service:progress", { service_id: "local-ai-llama", stage: "completed" });
  assert.equal(s.services.value["local-ai-llama"].busy, false);
  assert.equal(s.completionRevision.value, 1);
});

test("the sidebar and boot preferences follow their rules", async () => {
  const { sidebarWidthAfterDrag, writeBootPreferences, effectiveMode, BOOT_PREFERENCES_KEY } =
    await import("../src/shell/appearance");

  assert.equal(sidebarWidthAfterDrag(139, 1440), null);
  assert.equal(sidebarWidthAfterDrag(150, 1440), 200);
  assert.equal(sidebarWidthAfterDrag(900, 1000), 333);
  assert.equal(sidebarWidthAfterDrag(300, 1440), 300);

  const env = new FakeEnv();
  writeBootPreferences(env, { themeId: "veldraorlix", theme: "system", fontSize: 16 }, effectiveMode("system", true), {
    background: "#000",
  });
  assert.deepEqual(JSON.parse(env.storage.getItem(BOOT_PREFERENCES_KEY)!), {
    themeId: "veldraorlix",
    mode: "system",
    effectiveMode: "dark",
    fontSize: 16,
    vars: { background: "#000" },
  });
});

test("a chosen mode replaces the palette the boot script set inline, and the next start gets the new one", async () => {
  const { applyAppearance, BOOT_PREFERENCES_KEY } = await import("../src/shell/appearance");
  // The style sheet: dark by default, light under data-theme="light"; inline values win over it.
  const sheet = { dark: { background: "oklch(0.18 0.02 15)" }, light: { background: "oklch(0.98 0.005 15)" } };
  const inline = new Map<string, string>([["--background", sheet.light.background]]);
  const root = {
    dataset: { theme: "light" } as { theme?: string },
    style: {
      fontSize: "",
      removeProperty: (n: string) => {
        const v = inline.get(n) ?? "";
        inline.delete(n);
        return v;
      },
    },
  };
  const computed = (name: string) =>
    inline.get(name) ??
    (name === "--background" ? sheet[root.dataset.theme === "light" ? "light" : "dark"].background : "");
  const env = new FakeEnv();
  const cases: Array<[string, boolean, string, string]> = [
    ["dark", false, "dark", sheet.dark.background],
    ["light", true, "light", sheet.light.background],
    ["system", true, "dark", sheet.dark.background],
    ["system", false, "light", sheet.light.background],
  ];
  for (const [theme, prefersDark, mode, background] of cases) {
    assert.equal(
      applyAppearance(env, root, { themeId: "veldraorlix", theme, fontSize: 17 }, prefersDark, computed),
      mode,
    );
    assert.equal(root.dataset.theme, mode);
    assert.equal(computed("--background"), background, `${theme} shows its palette`);
    const record = JSON.parse(env.storage.getItem(BOOT_PREFERENCES_KEY)!);
    assert.deepEqual([record.mode, record.effectiveMode, record.vars.background], [theme, mode, background]);
    inline.set("--background", background); // the next start's boot script
  }
  assert.equal(root.style.fontSize, "17px");
});

test("a subscription ended before it is in force ends the moment it is", async () => {
  const { subscribe } = await import("../src/platform/transport");
  const t = new FakeTransport();
  let release!: () => void;
  const gate = new Promise<void>((r) => (release = r));
  const realListen = t.listen.bind(t);
  let unlistened = 0;
  t.listen = (async (event: string, handler: never) => {
    await gate;
    const un = await realListen(event as never, handler);
    return () => {
      unlistened++;
      un();
    };
  }) as typeof t.listen;
  const seen: unknown[] = [];
  const stop = subscribe(t, "orlix:bot-update", ({ payload }) => seen.push(payload));
  stop();
  release();
  await new Promise((r) => setImmediate(r));
  t.fire("orlix:bot-update", { bot_id: "a", status: "ready", queue_length: 0 });
  assert.deepEqual(seen, []);
  assert.equal(unlistened, 1);
});
