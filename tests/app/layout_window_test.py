"""The window's layout as a new user meets it, in the real application under Xvfb: at 800 by 600 and
1280 by 800 the chat's header shows the model's whole name and nothing in it overlaps; zoomed in two
steps (real Ctrl+plus keys) no control of the composer's bars is cut at the window's edge; the
rename field of a chat shows its name; Settings' "Add provider" opens a form of its own with a
heading; the agent form's folder choices stand apart; Memory Bank says what a chat folder is. Each
picture is taken in the light and in the dark palette."""

import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, check, failures, isolated_env, press, wait_for  # noqa: E402
from chat_window_test import ModelServer, add_provider, booted_main, choose_model, click, idle, resize, send, shot, start  # noqa: E402

LONG_NAME = "Разговор о планах на длинные выходные"

# The chat header's parts: where each one starts and ends, and how wide the picker's chosen name is
# drawn (its text and the select's own padding) beside the width the select has.
HEADER = r"""
const box = (s) => { const e = document.querySelector(s); if (!e) return null; const b = e.getBoundingClientRect(); return [b.left, b.right]; };
const sel = document.getElementById('model-picker'); const cs = getComputedStyle(sel);
const ctx = document.createElement('canvas').getContext('2d'); ctx.font = cs.font;
const text = sel.selectedOptions[0].textContent;
const usage = document.querySelector('.context-usage');
return {text, needs: ctx.measureText(text).width + parseFloat(cs.paddingLeft) + parseFloat(cs.paddingRight), has: sel.getBoundingClientRect().width,
  parts: [box('#model-picker'), box('#model-refresh'), box('.context-usage'), box('.chat-actions')],
  usageCut: usage.scrollWidth > usage.clientWidth + 0.5, usage: usage.innerText.trim()};
"""

# Controls of the composer's bars whose box reaches past the window's right edge.
CUT = r"""
const w = window.innerWidth;
return [...document.querySelectorAll('.composer-tools button, .composer-tools select, .composer-tools label, .composer-tools input')]
  .filter(e => e.offsetParent !== null).filter(e => { const r = e.getBoundingClientRect(); return r.width > 0 && r.right > w + 0.5; })
  .map(e => e.id || e.textContent.trim().slice(0, 30));
"""


def shots(driver, name):
    """The window in the light and in the dark palette (the page's theme switched for the picture)."""
    shot(driver, f"{name}-light.png")
    driver.script("document.documentElement.dataset.theme = 'dark';")
    shot(driver, f"{name}-dark.png")
    driver.script("document.documentElement.dataset.theme = 'light';")


def overlaps(parts):
    """The pairs of neighbouring header parts that overlap, with by how many pixels."""
    shown = [p for p in parts if p]
    return [(round(a[1] - b[0], 1)) for a, b in zip(shown, shown[1:]) if a[1] > b[0] + 0.5]


def main(binary):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    model = ModelServer()
    driver = None
    try:
        driver = start(binary, env)
        click(driver, "#onboarding-skip")
        booted_main(driver)
        add_provider(driver, model.url)
        choose_model(driver)
        model.control(queue=[{"text": "Хорошо, давайте спланируем."}, {"text": LONG_NAME, "chunkDelayMs": 0}])
        send(driver, "Помоги спланировать выходные")
        wait_for(lambda: idle(driver), 30, "the answer")
        wait_for(lambda: driver.script("return document.querySelector('.context-usage') !== null || null;"), 20, "the context counter")

        # The header at the smallest window and at a common laptop size.
        for w, h in ((800, 600), (1280, 800)):
            resize(driver, env, w, h)
            head = driver.script(HEADER)
            check(f"{w}x{h}: the model's whole name shows", (head["text"], head["has"] + 0.5 >= head["needs"]), ("scripted-model", True))
            check(f"{w}x{h}: nothing in the header overlaps", overlaps(head["parts"]), [])
            check(f"{w}x{h}: the context counter reads whole", (head["usage"], head["usageCut"]),
                  ("<1%" if w < 1100 else head["usage"], False))
            shots(driver, f"layout-header-{w}x{h}")

        # Zoomed in two steps with the keys a person presses: the scout's options stay inside the window.
        resize(driver, env, 1440, 900)
        press(env, "ctrl+plus")
        wait_for(lambda: driver.script("return localStorage.getItem('veldraorlix:app-zoom-step') === '1' || null;"), 10, "zoom step 1")
        press(env, "ctrl+plus")
        wait_for(lambda: driver.script("return localStorage.getItem('veldraorlix:app-zoom-step') === '2' || null;"), 10, "zoom step 2")
        wait_for(lambda: driver.script("return window.innerWidth < 1300 || null;"), 10, "the zoomed page")
        check("zoomed: no control of the composer's bars is cut", driver.script(CUT), [])
        shots(driver, "layout-zoom-2")
        press(env, "ctrl+0")
        wait_for(lambda: driver.script("return window.innerWidth === 1440 || null;"), 10, "the actual size")

        # The rename field shows the chat's name (not six letters of it).
        chat = driver.script("return document.querySelector('.chat-list li.active').dataset.conversationId;")
        driver.click(f".chat-list li[data-conversation-id='{chat}'] .conv-rename")
        field = wait_for(lambda: driver.script(
            "const i = document.querySelector('.chat-list input.conv-name'); if (!i) return null;"
            "const c = document.createElement('canvas').getContext('2d'); c.font = getComputedStyle(i).font;"
            "return [i.value, i.clientWidth, c.measureText('Разговор о планах').width];"), 10, "the rename field")
        check("the rename field shows the name", (field[0], field[1] >= field[2]), (LONG_NAME, True))
        shots(driver, "layout-rename")
        driver.click(".conv-rename-cancel")

        # Settings: "Add provider" opens a form of its own, headed, below the saved provider's row.
        click(driver, "[data-view='settings']")
        wait_for(lambda: driver.script("return document.getElementById('provider-add') !== null || null;"), 20, "the providers")
        # (On a loaded machine the page may still be settling: a click that opened nothing is given again.)
        def form_open():
            if driver.script("return document.querySelector('.provider-form') !== null;"):
                return True
            if driver.script("return document.getElementById('provider-add') !== null;"):
                driver.click("#provider-add")
            return None
        wait_for(form_open, 30, "the provider form")
        form = driver.script(
            "const f = document.querySelector('.provider-form'); const e = f.closest('.provider-editor'); const row = document.querySelector('.provider-list li');"
            "return [e?.querySelector('h4')?.textContent ?? null, f.getBoundingClientRect().top - row.getBoundingClientRect().bottom >= 32];")
        check("the new provider's form is headed and apart from the saved one", form, ["Add a provider", True])
        shots(driver, "layout-add-provider")

        # The agent form: each work-folder choice on a line of its own, beside its own button.
        click(driver, "[data-view='agents']")
        wait_for(lambda: driver.script("return document.getElementById('agent-new') !== null || null;"), 20, "the agents view")
        driver.click("#agent-new")
        radios = wait_for(lambda: driver.script(
            "const ls = [...document.querySelectorAll('input[name=workspace_mode]')].map(i => i.closest('label'));"
            "if (ls.length !== 2) return null; const [a, b] = ls.map(l => l.getBoundingClientRect());"
            "return [ls.map(l => l.textContent.trim()), b.top >= a.bottom - 0.5];"), 10, "the work folder choices")
        check("the folder choices stand apart", radios, [["A folder of its own", "A folder on this computer"], True])
        shots(driver, "layout-agent-form")

        # Memory Bank: what a chat folder is, when there is none.
        click(driver, "[data-view='memory']")
        none = wait_for(lambda: driver.script("const e = [...document.querySelectorAll('.folder-memory p')].find(p => p.textContent.startsWith('No chat folders'));"
                                              " return e ? e.textContent : null;"), 20, "the folder memory section")
        check("Memory Bank says what a chat folder is", ("groups of chats" in none, "on this computer" in none), (True, True))
        shots(driver, "layout-memory-bank")
    finally:
        if driver:
            driver.close()
        model.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
