"""Drives the real window through WebKitWebDriver: embedded page, bridge answers, access rules, events."""

import os
import shutil
import subprocess
import sys
import time

from windowkit import (Xvfb, WebDriver, activate_action, blinking_caret, check, failures, isolated_env, one_window,
                       visible_windows, wait_for)



def booted_after_reload(driver):
    # The reload is scheduled after the script returns; while the old page unloads, a script call
    # can fail with "no such frame", which only means "not yet".
    try:
        return driver.script("return document.readyState === 'complete' && document.documentElement.dataset.booted"
                             " && !window.__vfReloadPending || null;")
    except AssertionError:
        return None

# A field's caret gives up the focus for a frame once the desktop's blink timeout has passed (so that
# it takes blinking off), unseen by the page's handlers: this counts the frames drawn without the field
# focused, the focus events the page's handlers saw and the selection changes they saw without the
# field focused, and tells whether the caret came back where it was.
WATCH_NUDGES = (
    "const f = document.createElement('textarea'); f.id = 'caret-field'; f.value = 'héllo wörld 🙂';"
    "document.body.appendChild(f); f.focus(); f.setSelectionRange(3, 3);"
    "window.__nudges = 0; window.__seen = [];"
    "for (const type of ['blur', 'focusout', 'focus', 'focusin', 'selectionchange'])"
    "  document.addEventListener(type, () => {"
    "    if (type !== 'selectionchange' || document.activeElement !== f) window.__seen.push(type); }, true);"
    "const look = () => { if (document.activeElement !== f) window.__nudges++; requestAnimationFrame(look); };"
    "requestAnimationFrame(look);")
NUDGED_BACK = ("return window.__nudges > 0 && document.activeElement?.id === 'caret-field'"
               " && document.activeElement.selectionStart === 3 || null;")


def main(binary):
    root, env = isolated_env()
    blinking_caret(env, 600)
    xvfb = Xvfb(env)
    driver = WebDriver(binary, env)
    try:
        wait_for(lambda: driver.script("return document.documentElement.dataset.booted || null;"), 30, "front-end boot")
        check("page served from the embedded package", driver.url(), "vfapp://localhost/index.html")
        check("title", driver.script("return document.title;"), "Veldra Fenn")
        check("booted to the error screen (the test host has no database commands)",
              driver.script("return document.documentElement.dataset.booted;"), "error")
        check("splash removed", wait_for(lambda: driver.script(
            "return document.getElementById('boot-splash') === null;"), 10, "splash removal"), True)
        out = os.environ.get("VF_SCREENSHOT_DIR")
        if out:
            driver.screenshot(os.path.join(out, "main-window.png"))
        check("page fallback for unknown paths", driver.async_script(
            "const done = arguments[0]; fetch('/no/such/screen').then(r => r.text())"
            ".then(t => done(t.includes('<title>Veldra Fenn</title>')), e => done(String(e)));"), True)
        check("style sheet applied", driver.script(
            "return getComputedStyle(document.querySelector('.app-titlebar')).height;"), "36px")
        check("policy on the page", driver.async_script(
            "const done = arguments[0]; fetch('/').then(r => done(r.headers.get('content-security-policy') || ''));"
        ).startswith("default-src 'self'; script-src 'self' 'sha256-"), True)

        check("host platform", driver.invoke("app_get_host_platform"), ("ok", "linux"))
        check("unknown command", driver.invoke("no_such_command"), ("err", "Command no_such_command not found"))
        check("echo keeps nested values", driver.invoke("test_echo", {"a": [1, {"b": None}], "s": "é\n"}),
              ("ok", {"a": [1, {"b": None}], "s": "é\n"}))
        check("byte bodies arrive as bytes", driver.async_script(
            "const done = arguments[0]; const b = new Uint8Array(70000); for (let i = 0; i < b.length; i++) b[i] = i % 251;"
            "window.__VF_IPC__.invoke('test_bytes', b.subarray(1)).then(done, (e) => done(String(e)));"),
            {"length": 69999, "sum": sum(i % 251 for i in range(1, 70000))})
        check("dropped call still answered", driver.invoke("test_drop"),
              ("err", "Command test_drop ended without an answer"))
        check("refused module command", driver.invoke("plugin:window|hide"),
              ("err", "Command plugin:window|hide not allowed by ACL"))
        check("refused fs size", driver.invoke("plugin:fs|size", {"path": "/etc/passwd"}),
              ("err", "Command plugin:fs|size not allowed by ACL"))
        check("allowed but unregistered module", driver.invoke("plugin:updater|check"),
              ("err", "plugin updater not found"))
        check("allowed key without a command", driver.invoke("plugin:fs|scope-app-index"),
              ("err", "plugin fs not found"))
        check("app module", driver.invoke("plugin:app|version"), ("ok", "0.14.1"))
        check("window module", driver.invoke("plugin:window|is_maximized"), ("ok", False))

        # Two overlapping calls are answered independently, the quicker first.
        check("overlapping calls", driver.async_script(
            "const done = arguments[0]; const order = [];"
            "const ipc = window.__VF_IPC__;"
            "Promise.all([ipc.invoke('test_slow', {ms: 400, tag: 'slow'}).then(v => order.push(v)),"
            "             ipc.invoke('test_slow', {ms: 0, tag: 'fast'}).then(v => order.push(v))])"
            "  .then(() => done(order));"), ["fast", "slow"])

        # Back-end events from another thread reach the page's listener, in order.
        got = driver.async_script(
            "const done = arguments[0]; const ipc = window.__VF_IPC__; const seen = [];"
            "ipc.onEvent('test:ping', (p) => { seen.push(p.seq); if (seen.length === 50) done(seen); });"
            "ipc.invoke('plugin:event|listen', {event: 'test:ping'})"
            "  .then(() => ipc.invoke('test_emit', {event: 'test:ping', count: 50}))"
            "  .catch((e) => done(String(e)));")
        check("back-end events reach the page in order", got, list(range(50)))
        # Events that come one by one while the page is busy with the earlier ones (a peer's texts as
        # its connection reads them) wait for it and reach it together, in few script calls.
        check("events that come while the page is busy share script calls", driver.async_script(
            "const done = arguments[0]; const ipc = window.__VF_IPC__; const n = 2000;"
            "let seen = 0, calls = 0, inCall = false, order = true;"
            "ipc.onEvent('test:paced', (p) => { order &&= p.seq === seen; seen++;"
            "  const until = performance.now() + 0.1; while (performance.now() < until);"
            "  if (!inCall) { inCall = true; calls++; queueMicrotask(() => { inCall = false; }); }"
            "  if (seen === n) done({seen, order, fewCalls: calls <= n / 10 || calls}); });"
            "ipc.invoke('plugin:event|listen', {event: 'test:paced'})"
            "  .then(() => ipc.invoke('test_emit', {event: 'test:paced', count: n, gapUs: 20}))"
            "  .catch((e) => done(String(e)));"), {"seen": 2000, "order": True, "fewCalls": True})
        # Events that cost the page milliseconds each (strangers' connections with Settings open) go in
        # short calls once the host has seen what a call of them costs, so that the page's own calls
        # and frames come between them: the largest call from the 1,200th event on (the first calls,
        # up to four of 256, go before any has run).
        dear = driver.async_script(
            "const done = arguments[0]; const ipc = window.__VF_IPC__; const n = 2000;"
            "let seen = 0, inCall = 0, largest = 0;"
            "ipc.onEvent('test:dear', () => { seen++;"
            "  const until = performance.now() + 2; while (performance.now() < until);"
            "  if (!inCall++) queueMicrotask(() => { if (seen > 1200) largest = Math.max(largest, inCall); inCall = 0; });"
            "  if (seen === n) setTimeout(() => done({seen, largest}), 0); });"
            "ipc.invoke('plugin:event|listen', {event: 'test:dear'})"
            "  .then(() => ipc.invoke('test_emit', {event: 'test:dear', count: n, gapUs: 500}))"
            "  .catch((e) => done(String(e)));")
        print(f"note: events of 2 ms each: {dear}")
        check("events that cost the page 2 ms each go at most 64 a call", (dear["seen"], dear["largest"] <= 64), (2000, True))
        check("page events come back through the host", driver.async_script(
            "const done = arguments[0]; const ipc = window.__VF_IPC__;"
            "ipc.onEvent('page:hello', (p) => done(p));"
            "ipc.invoke('plugin:event|listen', {event: 'page:hello'})"
            "  .then(() => ipc.invoke('plugin:event|emit', {event: 'page:hello', payload: {n: 1}}));"), {"n": 1})
        # Events the page emits without awaiting them share script calls (the events between two
        # answers go in one: far fewer calls than events, however the loop interleaves them), and each
        # emit's answer comes after its event.
        check("unawaited page events share script calls, each answered after its event", driver.async_script(
            "const done = arguments[0]; const ipc = window.__VF_IPC__; const n = 500;"
            "let seen = 0, calls = 0, inCall = false, early = 0;"
            "ipc.onEvent('page:burst', () => { seen++;"
            "  if (!inCall) { inCall = true; calls++; queueMicrotask(() => { inCall = false; }); } });"
            "ipc.invoke('plugin:event|listen', {event: 'page:burst'}).then(() => Promise.all(Array.from({length: n},"
            "  (_, i) => ipc.invoke('plugin:event|emit', {event: 'page:burst', payload: {i}})"
            "    .then(() => { if (seen < i + 1) early++; }))))"
            "  .then(() => done({seen, early, fewCalls: calls < n / 2 || calls}), (e) => done(String(e)));"),
            {"seen": 500, "early": 0, "fewCalls": True})

        # Pages of another origin get no bridge, in a frame or anywhere else.
        check("frames get no bridge", driver.async_script(
            "const done = arguments[0]; const f = document.createElement('iframe');"
            "f.srcdoc = '<p>x</p>'; f.onload = () => { try { done(f.contentWindow.__VF_IPC__ === undefined); }"
            " catch (e) { done(true); } }; document.body.appendChild(f);"), True)
        driver.script("window.location.href = 'https://example.invalid/';")
        time.sleep(0.5)
        check("navigation away from the app is refused", driver.url(), "vfapp://localhost/index.html")

        # The page's boot script applies stored preferences before the first paint (light system here).
        driver.script("localStorage.setItem('veldraorlix:boot-preferences', JSON.stringify("
                      "{mode: 'system', effectiveMode: 'dark', vars: {background: 'red'}, fontSize: 20}));"
                      "window.__vfReloadPending = true; setTimeout(() => location.reload(), 0);")
        wait_for(lambda: booted_after_reload(driver), 30, "reload")
        check("system mode resolves to light, stale palette skipped, font size applied", driver.script(
            "const r = document.documentElement; return [r.dataset.theme, r.style.getPropertyValue('--background'),"
            " r.style.fontSize];"), ["light", "", "20px"])
        driver.script("localStorage.setItem('veldraorlix:boot-preferences', '{not json');"
                      "window.__vfReloadPending = true; setTimeout(() => location.reload(), 0);")
        wait_for(lambda: booted_after_reload(driver), 30, "reload")
        check("unparsable preferences removed", driver.script(
            "return [localStorage.getItem('veldraorlix:boot-preferences'), document.documentElement.dataset.theme];"),
            [None, "dark"])
        # The desktop shortens its blink timeout while the application runs: the shown page and the next
        # one rest after the new timeout, not the one they started with (ten minutes here).
        check("blink timeout changed", driver.invoke("test_blink_timeout", {"seconds": 1}), ("ok", None))
        for i, page in enumerate(("the shown page", "the page loaded after")):
            if i:
                driver.script("window.__vfReloadPending = true; setTimeout(() => location.reload(), 0);")
                wait_for(lambda: booted_after_reload(driver), 30, "reload")
            driver.script(WATCH_NUDGES)
            check(f"{page} rests after the new timeout, caret where it was",
                  wait_for(lambda: driver.script(NUDGED_BACK), 20, f"the caret's rest in {page}"), True)
            check(f"{page}: the page's handlers saw nothing of it", driver.script("return window.__seen;"), [])
        # The page moving the focus itself in that frame (a page of its own): it stays where the page put
        # it, and the page's handlers see that move.
        driver.script("window.__vfReloadPending = true; setTimeout(() => location.reload(), 0);")
        wait_for(lambda: booted_after_reload(driver), 30, "reload")
        driver.script(WATCH_NUDGES + "const g = document.createElement('input'); g.id = 'other-field'; document.body.appendChild(g);"
                      "const move = () => { if (document.activeElement !== f) g.focus(); else requestAnimationFrame(move); };"
                      "requestAnimationFrame(move);")
        moved = wait_for(lambda: driver.script("return document.activeElement?.id === 'other-field' && window.__seen.includes('focusin')"
                                               " && window.__seen || null;"), 20, "the page's own move of the focus")
        time.sleep(1.5)
        seen = driver.script("return window.__seen;")
        check("the focus the page moved in the nudge's frame stays there, seen with its selection change",
              (driver.script("return document.activeElement?.id;"), "focusin" in moved, "selectionchange" in seen), ("other-field", True, True))
        window = one_window(env, 10, "one visible window")
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=env,
                                  capture_output=True, text=True, timeout=10).stdout
        check("window opens at 1440 by 900", [l for l in geometry.split() if l[:6] in ("WIDTH=", "HEIGHT")],
              ["WIDTH=1440", "HEIGHT=900"])
        # Closing the main window hides it; the tray's open item brings it back.
        check("close request answered", driver.invoke("plugin:window|close"), ("ok", None))
        check("closed window hidden", wait_for(lambda: len(visible_windows(env)) == 0, 10, "hide"), True)
        activate_action(env, "tray-open")
        check("tray-open shows it again", wait_for(lambda: len(visible_windows(env)) == 1, 10, "show"), True)
    finally:
        driver.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    print(f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
