"""The caret's rest leaves what a user sees as it was, in the real application under Xvfb with the
desktop's gtk-cursor-blink-timeout at 2 s (the page nudges the focused field a few seconds after the
last key). A chat's name longer than its rename field, the caret at its end, keeps showing its end in
every frame across two rests (the field's scrollLeft), and no scroll of it reaches the page. The Model
field of the New agent form, its suggestion list open after a typed "o", has the focus in every frame
for as long as two rests take, and its list stays shown (the engine's popup window stays mapped)."""

import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, blinking_caret, check, failures, isolated_env, one_window, press, wait_for  # noqa: E402
from chat_window_test import ModelServer, booted_main, choose_model, click, idle, onboard, send, shot, start  # noqa: E402
from caret_rest_window_test import real_click  # noqa: E402
from long_chat_window_test import frames  # noqa: E402

TIMEOUT_S = 2
# The page's two nudges come a second and two seconds after the timeout; a margin for a loaded machine.
SPAN_MS = (TIMEOUT_S + 2 + 4) * 1000
NAME = "Поездка в Санкт-Петербург: Ärzte, Füße, Straßen и белые ночи ✓"

# Watches the field `arguments[0]` in every frame, from now: whether it has the focus and how far it is
# scrolled, and the scroll events of it that reach the page. The rests are counted as the focus comes
# back; the watch ends after `arguments[1]` rests, or after `arguments[2]` ms, or once the field is gone.
WATCH = r"""
const [selector, rests, ms] = arguments; const f = document.querySelector(selector);
const w = window.__watch = {frames: 0, unfocused: 0, scrolls: [], scrollEvents: 0, rests: 0, done: false};
addEventListener('scroll', (event) => { if (event.composedPath().includes(f)) w.scrollEvents++; }, true);
const start = performance.now(); let had = true;
const look = () => {
  const has = document.activeElement === f;
  w.frames++;
  if (!has) w.unfocused++;
  if (!had && has) w.rests++;
  had = has;
  if (!w.scrolls.includes(f.scrollLeft)) w.scrolls.push(f.scrollLeft);
  if (w.rests < rests && performance.now() - start < ms && f.isConnected) requestAnimationFrame(look);
  else w.done = true;
};
requestAnimationFrame(look);
"""

FIELD = r"""
const f = document.querySelector(arguments[0]);
return f ? {focused: document.activeElement === f, value: f.value, scrollLeft: f.scrollLeft} : null;
"""


def watched(driver, timeout):
    return wait_for(lambda: (lambda w: w if w and w["done"] else None)(driver.script("return window.__watch;")), timeout,
                    "the watch of the field")


def popups(env):
    """The top-level override-redirect windows the X server shows (the engine's popups among them)."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], env=env, check=True, capture_output=True, text=True, timeout=10).stdout
    shown = set()
    for line in tree.splitlines():
        word = line.strip().split(" ", 1)[0]
        if not word.startswith("0x"):
            continue
        info = subprocess.run(["xwininfo", "-id", word], env=env, capture_output=True, text=True, timeout=10).stdout
        if "Map State: IsViewable" in info and "Override Redirect State: yes" in info:
            shown.add(word)
    return shown


def long_name(driver, env, window):
    """A chat's name longer than its rename field, the caret at its end, across two rests."""
    driver.click(".chat-list li[data-conversation-id] .conv-rename")
    wait_for(lambda: (driver.script(FIELD, ".chat-list .conv-name") or {}).get("focused") or None, 10, "the name field")
    press(env, "ctrl+a", "BackSpace", window=window)
    driver.send_keys(".chat-list .conv-name", NAME)
    # The last key a real one, from which the window's rest counts.
    press(env, "End", window=window)
    frames(driver)
    before = driver.script(FIELD, ".chat-list .conv-name")
    print(f"before the rests: {before}")
    check("the name typed, its end in view", (before["focused"], before["value"], before["scrollLeft"] > 40), (True, NAME, True))
    driver.script(WATCH, ".chat-list .conv-name", 2, 30000)
    w = watched(driver, 40)
    print(f"watched: {w}")
    check("the field rested twice", w["rests"], 2)
    check("its scrollLeft in every frame across the rests", w["scrolls"], [before["scrollLeft"]])
    check("no scroll of it reached the page", w["scrollEvents"], 0)
    check("after the rests: the field, its focus, text and scroll", driver.script(FIELD, ".chat-list .conv-name"), before)
    shot(driver, "caret-rest-long-name.png")
    press(env, "Escape", window=window)


def suggestions(driver, env, window):
    """The Model field of the New agent form with its suggestion list open, across two rests' time."""
    click(driver, "[data-view='agents']")
    wait_for(lambda: driver.script("return document.getElementById('agent-new') !== null || null;"), 20, "the Agents view")
    click(driver, "#agent-new")
    wait_for(lambda: driver.script("return document.querySelector('input[name=agent_model]') !== null || null;"), 10, "the New agent form")
    driver.script("const s = document.querySelector('select[name=agent_provider]');"
                  "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, s.options[1].value);"
                  "s.dispatchEvent(new Event('change', {bubbles: true}));"
                  "document.querySelector('input[name=agent_model]').scrollIntoView({block: 'center'});")
    wait_for(lambda: driver.script("return document.querySelectorAll('#agent-models option').length || null;"), 20, "the models suggested")
    frames(driver)
    before = popups(env)
    real_click(env, window, driver, "input[name=agent_model]")
    wait_for(lambda: (driver.script(FIELD, "input[name=agent_model]") or {}).get("focused") or None, 10, "the Model field focused")
    press(env, "o", window=window)
    opened = wait_for(lambda: popups(env) - before or None, 10, "the suggestion list's popup")
    print(f"the suggestion list's popup: {sorted(opened)}")
    shot(driver, "caret-rest-suggestions.png")
    driver.script(WATCH, "input[name=agent_model]", 2, SPAN_MS)
    w = watched(driver, SPAN_MS / 1000 + 30)
    print(f"watched: {w}")
    check("the Model field has the focus in every frame", (w["unfocused"], w["frames"] > 10), (0, True))
    check("its suggestion list still shown", opened <= popups(env), True)
    check("after the rests: its focus and text", {k: v for k, v in driver.script(FIELD, "input[name=agent_model]").items() if k != "scrollLeft"},
          {"focused": True, "value": "o"})
    press(env, "Escape", window=window)


def main(binary):
    root, env = isolated_env()
    blinking_caret(env, TIMEOUT_S)
    xvfb = Xvfb(env)
    model = ModelServer()
    driver = None
    try:
        driver = start(binary, env)
        onboard(driver, model.url, "sk-caret-fields")
        choose_model(driver)
        window = one_window(env, 20, "the main window")
        model.control(queue=[{"text": "Antwort", "chunkDelayMs": 0}])
        send(driver, "Ein kurzer Chat")
        wait_for(lambda: idle(driver), 30, "the answer")
        wait_for(lambda: driver.script("return document.querySelector('.chat-list li[data-conversation-id]') !== null || null;"), 20, "the chat listed")
        long_name(driver, env, window)
        suggestions(driver, env, window)
    finally:
        if driver:
            driver.close()
        model.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
