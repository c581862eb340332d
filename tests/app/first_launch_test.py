"""A new user's first launch of the real application under Xvfb, driven by WebKitWebDriver: onboarding,
the main shell, the database and background work, an outside MCP client, every view, zoom and shortcuts,
a deep link from a second launch, and a desktop notification clicked on the session bus."""

import json
import os
import shutil
import subprocess
import sys
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from windowkit import Xvfb, WebDriver, check, failures, isolated_env, wait_for  # noqa: E402

VIEWS = {"agents": "Agents", "settings": "Settings", "tasks": "Tasks", "playbooks": "Playbooks",
         "memory": "Memory Bank", "extensions": "Extensions", "shortcuts": "Shortcuts", "skills": "Skills",
         "mission-control": "Mission Control"}


def shoot(driver, name):
    out = os.environ.get("VF_SCREENSHOT_DIR")
    if out:
        driver.screenshot(os.path.join(out, name))


def key(driver, k, **mods):
    driver.script("window.dispatchEvent(new KeyboardEvent('keydown', Object.assign({key: arguments[0], bubbles: true},"
                  " arguments[1])));", k, mods)


def title(driver):
    return driver.script("const t = document.querySelector('.app-title'); return t ? t.textContent : null;")


# Reads a stream through plugin:http from the page with promises only (no timers): chunks, event ids, ms.
STREAM_SCRIPT = """
const [url, done] = arguments; const ipc = window.__VF_IPC__;
(async () => {
  const t0 = performance.now();
  const rid = await ipc.invoke('plugin:http|fetch', {clientConfig: {method: 'GET', url, headers: []}});
  const head = await ipc.invoke('plugin:http|fetch_send', {rid});
  let text = '', chunks = 0;
  for (;;) {
    const raw = atob(await ipc.invoke('plugin:http|fetch_read_body', {rid}));
    if (raw.length > 1) { chunks++; text += raw.slice(0, -1); }
    if (raw.charCodeAt(raw.length - 1) === 1) break;
  }
  const ids = [...text.matchAll(/^id: (\\d+)$/gm)].map((m) => Number(m[1]));
  done({status: head.status, chunks, bytes: text.length, ids: ids.length, ordered: ids.every((v, i) => v === i),
        ms: performance.now() - t0});
})().catch((e) => done({error: String(e)}));
"""


def main(binary, notifier, mcp_dir, client_script):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    notify = subprocess.Popen([notifier], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    driver = None
    try:
        check("notification server up", notify.stdout.readline().strip(), "ready")
        driver = WebDriver(binary, env)
        wait_for(lambda: driver.script("return document.documentElement.dataset.booted || null;"), 30, "front-end boot")
        check("a fresh install starts with onboarding", driver.script("return document.documentElement.dataset.booted;"),
              "onboarding")
        shoot(driver, "first-launch-onboarding.png")
        driver.script("document.getElementById('onboarding-skip').click();")
        wait_for(lambda: driver.script("return document.documentElement.dataset.booted === 'main' || null;"), 30,
                 "main shell")
        wait_for(lambda: driver.script("return document.getElementById('boot-splash') === null || null;"), 10, "splash")
        shoot(driver, "first-launch-main.png")

        status, opened = driver.invoke("sqlite_open", {"path": "sqlite:veldra-fenn.db"})
        session = opened["sessionId"] if status == "ok" else None
        check("onboarding_complete written", driver.invoke("sqlite_select", {
            "sessionId": session, "sql": "SELECT value FROM settings WHERE key = $1", "values": ["onboarding_complete"]}),
            ("ok", [{"value": "true"}]))
        migrated = driver.invoke("sqlite_select", {"sessionId": session, "sql": "SELECT max(version) AS v FROM _migrations"})
        check("database prepared", migrated[0] == "ok" and migrated[1][0]["v"] >= 68, True)

        # The MCP database tools wait on both gates (database ready, background work): an answer shows both open.
        status, info = driver.invoke("mcp_get_local_server_info")
        check("local MCP server running", status == "ok" and info.get("running"), True)
        listed = subprocess.run(["node", client_script, mcp_dir, info["url"], info["authorization_header"]],
                                capture_output=True, text=True, timeout=60)
        result = json.loads(listed.stdout.strip().splitlines()[-1]) if listed.returncode == 0 else {"error": listed.stderr[-500:]}
        check("an outside MCP client lists conversations", result.get("isError"), False)

        for view, want in VIEWS.items():
            driver.script("document.querySelector(`[data-view='${arguments[0]}']`).click();", view)
            got = wait_for(lambda: driver.script(
                "const v = document.querySelector('[data-view-title]');"
                " return v && v.dataset.viewTitle === arguments[0] ? document.querySelector('.app-title').textContent : null;",
                want), 15, f"view {view}")
            check(f"view {view} shows its title", got, want)
        driver.script("document.querySelector(`[data-view='extensions']`).click();")
        check("the Extensions view says plainly that this build has none", wait_for(lambda: driver.script(
            "const p = document.querySelector('[data-view-title=Extensions] p.muted'); return p ? p.textContent : null;"), 10, "extensions"),
            "Extensions are not part of this build: no extension can be installed or run. Skills, playbooks and MCP servers extend the assistant instead.")
        check("no view says it is not available yet", driver.script(
            "return document.body.innerText.includes('not available yet');"), False)
        shoot(driver, "first-launch-view.png")

        # Shortcuts: Ctrl+B (no Shift) toggles the sidebar, Ctrl+, opens and closes settings, Ctrl+Shift+B goes back.
        key(driver, "b", ctrlKey=True, shiftKey=True)
        check("Ctrl+Shift+B closes the view", title(driver), "Veldra Fenn")
        key(driver, ",", ctrlKey=True)
        wait_for(lambda: title(driver) == "Settings" or None, 10, "settings by shortcut")
        key(driver, ",", ctrlKey=True)
        check("Ctrl+, again closes settings", title(driver), "Veldra Fenn")
        key(driver, "b", ctrlKey=True)
        check("Ctrl+B hides the sidebar", driver.script("return document.querySelector('.sidebar') === null;"), True)
        key(driver, "b", ctrlKey=True)

        # Zoom: Ctrl+= twice, Ctrl+- once, then Ctrl+0; the step is kept in local storage.
        for k in ("=", "=", "-"):
            key(driver, k, ctrlKey=True)
        wait_for(lambda: driver.script("return localStorage.getItem('veldraorlix:app-zoom-step') === '1' || null;"), 10,
                 "zoom step 1")
        shoot(driver, "first-launch-zoomed.png")
        key(driver, "0", ctrlKey=True)
        wait_for(lambda: driver.script("return localStorage.getItem('veldraorlix:app-zoom-step') === '0' || null;"), 10,
                 "zoom reset")

        # A second launch with a deep link reaches the running page as deep-link://new-url.
        driver.async_script(
            "const done = arguments[0]; window.__links = [];"
            "window.__VF_IPC__.onEvent('deep-link://new-url', (p) => window.__links.push(p));"
            "window.__VF_IPC__.invoke('plugin:event|listen', {event: 'deep-link://new-url'}).then(() => done(true));")
        second = subprocess.run([binary, "veldrafenn-desktop://auth/callback?code=abc"], env=env, timeout=30,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        check("second launch hands over and ends", second.returncode, 0)
        links = wait_for(lambda: driver.script("return window.__links.length ? window.__links : null;"), 10, "deep link")
        check("deep link delivered", links, [["veldrafenn-desktop://auth/callback?code=abc"]])

        # A desktop notification reaches the session bus; its click comes back to the page with its extra data.
        check("notifications permitted", driver.invoke("plugin:notification|is_permission_granted"), ("ok", True))
        driver.async_script(
            "const done = arguments[0]; window.__clicks = [];"
            "window.__VF_IPC__.onEvent('notification://action-performed', (p) => window.__clicks.push(p));"
            "window.__VF_IPC__.invoke('plugin:event|listen', {event: 'notification://action-performed'}).then(() => done(true));")
        sent = driver.invoke("plugin:notification|notify", {"options": {
            "title": "Daily brief ready", "body": "3 items", "autoCancel": True,
            "extra": {"source": "scheduled_job", "conversationId": "c-1", "dispatchId": "d-1"}}})
        check("notify answered", sent, ("ok", None))
        shown = json.loads(notify.stdout.readline())
        check("notification on the bus", (shown["app"], shown["summary"], shown["body"]),
              ("Veldra Fenn", "Daily brief ready", "3 items"))
        notify.stdin.write(f"click {shown['id']}\n")
        notify.stdin.flush()
        clicks = wait_for(lambda: driver.script("return window.__clicks.length ? window.__clicks : null;"), 10, "click")
        check("click reaches the page with its extra", clicks[0]["notification"]["extra"],
              {"source": "scheduled_job", "conversationId": "c-1", "dispatchId": "d-1"})
        check("click names the default action", clicks[0]["actionTypeId"], "default")

        # plugin:http from the page: 1 MB of SSE in order and in many chunks, a cancel that stops the
        # server, the scope refusal; then 500 events with the window shown and hidden in the tray.
        feed = subprocess.Popen(["node", os.path.join(os.path.dirname(client_script), "..", "fakes", "model_server.mjs")],
                                env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            base = f"http://127.0.0.1:{json.loads(feed.stdout.readline())['port']}"
            got = driver.async_script(STREAM_SCRIPT, f"{base}/sse?bytes=1048576&events=200&gap=2")
            check("1 MB of SSE through plugin:http", (got.get("status"), got.get("ids"), got.get("ordered"),
                  got.get("bytes", 0) >= 1048576, got.get("chunks", 0) >= 10), (200, 200, True, True, True))
            check("file addresses refused", driver.invoke("plugin:http|fetch", {"clientConfig": {
                "method": "GET", "url": "file:///etc/passwd", "headers": []}}), ("err", "scheme file not supported"))
            cancelled = driver.async_script(
                "const [url, done] = arguments; const ipc = window.__VF_IPC__; (async () => {"
                " const rid = await ipc.invoke('plugin:http|fetch', {clientConfig: {method: 'GET', url, headers: []}});"
                " await ipc.invoke('plugin:http|fetch_send', {rid}); await ipc.invoke('plugin:http|fetch_read_body', {rid});"
                " await ipc.invoke('plugin:http|fetch_cancel', {rid}); done(true); })().catch((e) => done(String(e)));",
                f"{base}/sse?bytes=67108864&events=4096")
            check("cancel answered", cancelled, True)

            def stats():
                with urllib.request.urlopen(f"{base}/sse-stats", timeout=10) as r:
                    return json.loads(r.read())
            closed = wait_for(lambda: stats()["closed"] or None, 10, "server sees the cancel")
            written = stats()["written"]
            check("cancel stops the server's writes", (closed, written < 67108864 // 2), (True, True))

            shown = driver.async_script(STREAM_SCRIPT, f"{base}/sse?bytes=500000&events=500")
            driver.invoke("plugin:window|close")  # the main window hides into the tray
            wait_for(lambda: driver.script("return document.visibilityState === 'hidden' || null;"), 10, "hidden")
            hidden = driver.async_script(STREAM_SCRIPT, f"{base}/sse?bytes=500000&events=500")
            print(f"500 events: shown {shown.get('ms', 0):.0f} ms, hidden {hidden.get('ms', 0):.0f} ms")
            check("hidden window reads the whole stream", (hidden.get("ids"), hidden.get("ordered")), (500, True))
            check("hidden within twice the shown time", hidden.get("ms", 1e9) <= 2 * max(shown.get("ms", 0), 50), True)
            driver.invoke("plugin:window|show")
        finally:
            feed.stdin.close()
            feed.wait(timeout=10)
    finally:
        if driver:
            driver.close()
        notify.stdin.close()
        notify.wait(timeout=10)
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:5]))
