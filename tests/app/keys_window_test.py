"""The shell's keyboard shortcuts in the real application under Xvfb, pressed as a person does (real key
events from xdotool, not events made by the page): every row of the key table, against the scripted
model server for the answers Escape stops; Escape and a click outside close the chat's "Hand off"
menu, whose button keeps its place from chat to chat; the sidebar's Settings item leaves a Settings page."""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from windowkit import Xvfb, check, failures, isolated_env, one_window, press, type_keys, wait_for  # noqa: E402
from chat_window_test import ModelServer, add_provider, booted_main, choose_model, idle, last_answer, send, shot, start, state  # noqa: E402


def view(driver):
    """The open view's title, or None in the conversation view."""
    return driver.script("const v = document.querySelector('.content [data-view-title]'); return v ? v.dataset.viewTitle : null;")


def zoom_step(driver):
    return driver.script("return localStorage.getItem('veldraorlix:app-zoom-step');")


def focused(driver):
    return driver.script("const e = document.activeElement; return e ? e.id || e.tagName : null;")


def handoff_place(driver):
    return driver.script("const b = document.getElementById('handoff-menu'); if (!b) return null;"
                         " const r = b.getBoundingClientRect(); return [Math.round(r.left), Math.round(r.top)];")


def menu_open(driver):
    return driver.script("return document.querySelector('.handoff-popup') !== null;")


def main(binary):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    model = ModelServer()
    driver = None
    try:
        driver = start(binary, env)
        driver.script("document.getElementById('onboarding-skip').click();")
        booted_main(driver)
        add_provider(driver, model.url)
        choose_model(driver)
        win = one_window(env, 20, "the main window")

        # Settings and Extensions open and close from their keys; Ctrl+Shift+B closes any view.
        press(env, "ctrl+comma", window=win)
        check("Ctrl+, opens Settings", wait_for(lambda: view(driver), 10, "Settings"), "Settings")
        press(env, "ctrl+comma", window=win)
        wait_for(lambda: view(driver) is None or None, 10, "Settings closed")
        press(env, "ctrl+shift+x", window=win)
        check("Ctrl+Shift+X opens Extensions", wait_for(lambda: view(driver), 10, "Extensions"), "Extensions")
        press(env, "ctrl+shift+x", window=win)
        wait_for(lambda: view(driver) is None or None, 10, "Extensions closed")
        press(env, "ctrl+comma", window=win)
        wait_for(lambda: view(driver), 10, "Settings again")
        # The sidebar's Settings item leaves a Settings page for the first one.
        driver.script("document.getElementById('settings-open-permissions').click();")
        wait_for(lambda: driver.script("return document.querySelector('[data-settings-page=permissions]') !== null || null;"), 10, "a Settings page")
        driver.click("[data-view='settings']")
        check("the Settings item leaves the page", wait_for(lambda: driver.script(
            "return document.querySelector('[data-settings-page]') === null && document.getElementById('settings-open-permissions') !== null || null;"),
            10, "the first Settings page"), True)
        press(env, "ctrl+shift+b", window=win)
        check("Ctrl+Shift+B goes back to the application", wait_for(lambda: view(driver) is None or None, 10, "the conversation view"), True)

        # Ctrl+B hides and shows the view list.
        sidebar = "return document.querySelector('nav.sidebar') !== null;"
        press(env, "ctrl+b", window=win)
        check("Ctrl+B hides the view list", wait_for(lambda: driver.script(sidebar) is False or None, 10, "the list hidden"), True)
        press(env, "ctrl+b", window=win)
        check("Ctrl+B shows it again", wait_for(lambda: driver.script(sidebar) or None, 10, "the list shown"), True)

        # Zoom in (with "=" and with "+"), out, and back to the actual size.
        width = driver.script("return window.innerWidth;")
        press(env, "ctrl+equal", window=win)
        check("Ctrl+= zooms in", wait_for(lambda: zoom_step(driver) == "1" or None, 10, "zoom step 1"), True)
        check("the page is drawn larger", wait_for(lambda: driver.script("return window.innerWidth < arguments[0] || null;", width), 10,
                                                    "a narrower page"), True)
        press(env, "ctrl+plus", window=win)
        check("Ctrl++ zooms in", wait_for(lambda: zoom_step(driver) == "2" or None, 10, "zoom step 2"), True)
        press(env, "ctrl+minus", window=win)
        check("Ctrl+- zooms out", wait_for(lambda: zoom_step(driver) == "1" or None, 10, "zoom step 1 again"), True)
        press(env, "ctrl+0", window=win)
        check("Ctrl+0 gives the actual size", wait_for(lambda: zoom_step(driver) == "0" or None, 10, "zoom step 0"), True)
        check("the page at its width again", wait_for(lambda: driver.script("return window.innerWidth === arguments[0] || null;", width), 10,
                                                      "the first width"), True)

        # A first chat, then Ctrl+N from Settings: a new, empty conversation whose composer has the keys.
        model.control(queue=[{"text": "Erste Antwort ✓", "when": "Erster Chat"}, {"text": "Erster Chat", "chunkDelayMs": 0}])
        send(driver, "Erster Chat")
        wait_for(lambda: idle(driver), 30, "the first answer")
        first = driver.script("return document.querySelector('.chat-list li.active')?.dataset.conversationId ?? null;")
        check("the first chat is open", first is not None, True)
        driver.script("document.querySelector(\"[data-view='settings']\").click();")
        wait_for(lambda: view(driver), 10, "Settings before Ctrl+N")
        press(env, "ctrl+n", window=win)
        check("Ctrl+N opens a new conversation", wait_for(lambda: driver.script(
            "return document.querySelector('.content [data-view-title]') === null && document.querySelectorAll('.msg').length === 0"
            " && document.querySelector('.chat-list li.active') === null || null;"), 10, "an empty conversation"), True)
        check("the composer has the keys", wait_for(lambda: focused(driver) == "composer" or None, 10, "the composer focused"), True)
        type_keys(env, "Zweiter Chat", window=win)
        # The keys reach the page after xdotool returns: wait for the last of them.
        composer = "return document.getElementById('composer').value;"
        try:
            wait_for(lambda: driver.script(composer) == "Zweiter Chat" or None, 10, "the typed text")
        except AssertionError:
            pass
        check("typed into the new chat's composer", driver.script(composer), "Zweiter Chat")

        # Escape while an answer streams: with the palette open it only closes the palette; then it
        # stops the answer as the Stop button does.
        model.control(queue=[{"text": "wort " * 400, "chunkChars": 5, "chunkDelayMs": 60, "when": "Zweiter Chat"},
                             {"text": "Zweiter Chat", "chunkDelayMs": 0}])
        press(env, "Return", window=win)
        wait_for(lambda: (last_answer(driver) or {}).get("text", "").count("wort") >= 3 or None, 20, "the long answer")
        type_keys(env, "/", window=win)
        wait_for(lambda: driver.script("return document.getElementById('slash-palette') !== null || null;"), 10, "the palette")
        press(env, "Escape", window=win)
        wait_for(lambda: driver.script("return document.getElementById('slash-palette') === null || null;"), 10, "the palette closed")
        check("the palette's Escape leaves the answer running", state(driver) != "idle", True)
        press(env, "BackSpace", "Escape", window=win)
        check("Escape stops the answer", wait_for(lambda: idle(driver), 20, "the stop"), True)
        stopped = last_answer(driver)
        check("the stopped answer is kept and marked", ("cancelled" in stopped["tags"], stopped["text"].count("wort") < 400), (True, True))
        shot(driver, "keys-escape-stopped.png")

        # The "Hand off" menu: its button at the same place in both chats; Escape and a click outside close it.
        second_place = wait_for(lambda: handoff_place(driver), 10, "the Hand off button")
        driver.script("document.querySelector(`.chat-list li[data-conversation-id='${arguments[0]}'] .conv`).click();", first)
        wait_for(lambda: driver.script("return document.querySelector('.chat-list li.active')?.dataset.conversationId === arguments[0] || null;", first),
                 10, "the first chat again")
        check("the Hand off button keeps its place", handoff_place(driver), second_place)
        driver.script("document.getElementById('handoff-menu').click();")
        wait_for(lambda: menu_open(driver) or None, 10, "the menu")
        shot(driver, "keys-handoff-menu.png")
        press(env, "Escape", window=win)
        check("Escape closes the menu", wait_for(lambda: not menu_open(driver) or None, 10, "the menu closed"), True)
        check("the focus is back on its button", focused(driver), "handoff-menu")
        driver.script("document.getElementById('handoff-menu').click();")
        wait_for(lambda: menu_open(driver) or None, 10, "the menu again")
        driver.click(".messages")
        check("a click outside closes it", wait_for(lambda: not menu_open(driver) or None, 10, "the menu closed by a click"), True)
    finally:
        if driver:
            driver.close()
        model.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
