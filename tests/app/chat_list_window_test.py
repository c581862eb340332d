"""The conversation list and the chat at a small size in the real application under Xvfb, against the
scripted model server: a numbered list in an answer keeps its numbers; a chat renamed from the list (its
field driven with real keys, kept across a restart; the title made after its first answer does not replace
it) and deleted from it after a confirmation, its rows gone from the database; and at 800 x 600 the chat's
header stays one row, the folder and scout bar one line (the scout's options in a menu that Escape
closes, each control with a tooltip), and the messages keep at least 60 % of the window's height, in the
light and the dark theme."""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from windowkit import Xvfb, check, failures, isolated_env, one_window, press, type_keys, wait_for  # noqa: E402
from chat_window_test import (ModelServer, add_provider, booted_main, choose_model, idle, open_first_conversation, resize, send, set_value, shot,  # noqa: E402
                              start, state, wide)

LIST = "Drei Dinge:\n\n1. Äpfel\n2. Birnen\n3. Kirschen\n\nUnd weiter ab vier:\n\n4. Pflaumen\n5. Quitten"
NAME = "Einkaufsliste für Zoë ✓"


def select(driver, statement, values):
    return driver.async_script(
        "const done = arguments[arguments.length - 1]; const ipc = window.__VF_IPC__;"
        "ipc.invoke('sqlite_open', {path: 'sqlite:veldra-fenn.db', staleSessionReplacementKey: null}).then(async (o) => {"
        "  const sessionId = typeof o === 'string' ? o : o.sessionId;"
        "  const rows = await ipc.invoke('sqlite_select', {sessionId, sql: arguments[0], values: arguments[1]});"
        "  await ipc.invoke('sqlite_close', {sessionId}); done(rows);"
        "}, (e) => done(String(e)));", statement, values)


def titles(driver):
    return driver.script("return [...document.querySelectorAll('.chat-list .conv')].map(b => b.textContent);")


def active_id(driver):
    return driver.script("return document.querySelector('.chat-list li.active')?.dataset.conversationId ?? null;")


def numbers(driver):
    """The numbers each list of the last answer shows: its start, counted on per item."""
    return driver.script("const a = [...document.querySelectorAll('.msg-assistant')].pop();"
                         " return [...a.querySelectorAll('ol')].map(ol => [...ol.children].map((li, i) => ol.start + i));")


def layout(driver):
    return driver.script(
        "const h = (s) => { const e = document.querySelector(s); return e ? Math.round(e.getBoundingClientRect().height) : null; };"
        " const line = parseFloat(getComputedStyle(document.body).lineHeight) || 24;"
        " const tools = document.querySelector('.composer-tools');"
        # One line: every shown control of the bar overlaps every other vertically.
        " const boxes = tools ? [...tools.querySelectorAll('button, select, label, #workspace-current')].filter(e => e.offsetParent)"
        "   .map(e => e.getBoundingClientRect()).filter(r => r.height > 0) : [];"
        " const tops = boxes.length && Math.max(...boxes.map(r => r.top)) < Math.min(...boxes.map(r => r.bottom)) ? 1 : boxes.length ? 2 : 0;"
        " return {head: h('.chat-head'), messages: h('.messages'), tools: h('.composer-tools'), window: window.innerHeight, line, tops,"
        "   scoutLines: (() => { const l = document.querySelector('.scout-switch label'); return l ? Math.round(l.getBoundingClientRect().height / line) : 0; })()};")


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
        # A control that cannot be used looks so: Send with an empty composer, the scout's review
        # switch while the scout is off.
        opacity = "return Number(getComputedStyle(document.querySelector(arguments[0])).opacity);"
        wait_for(lambda: driver.script("return document.getElementById('composer-send') !== null || null;"), 10, "the Send button")
        check("Send looks disabled with an empty composer", driver.script(opacity, "#composer-send") < 0.8, True)

        # A numbered list keeps its numbers: 1, 2, 3, and a list of its own from 4.
        model.control(queue=[{"text": LIST, "when": "Was kaufen wir?"}, {"text": "Obst", "chunkDelayMs": 0}])
        set_value(driver, "#composer", "Was kaufen wir?")
        check("Send looks enabled once there is text", wait_for(lambda: driver.script(opacity, "#composer-send") == 1 or None, 10, "an enabled Send"), True)
        send(driver, "Was kaufen wir?")
        wait_for(lambda: idle(driver), 30, "the list answer")
        wait_for(lambda: driver.script("return document.querySelector('.msg-assistant ol') !== null || null;"), 20, "the rendered list")
        check("the lists show their own numbers", numbers(driver), [[1, 2, 3], [4, 5]])
        shot(driver, "chat-list-numbered.png")
        first = active_id(driver)
        # A second chat renamed from the list while its first answer still streams (the field's keys
        # pressed with xdotool, the name typed through WebDriver): the title made after the answer does
        # not replace it.
        model.control(queue=[{"text": "Zweite Antwort " * 40, "chunkChars": 8, "chunkDelayMs": 50, "when": "Noch ein Chat"},
                             {"text": "Zweiter", "chunkDelayMs": 0}])
        driver.click("#new-chat")
        send(driver, "Noch ein Chat")
        second = wait_for(lambda: (lambda a: a if a and a != first else None)(active_id(driver)), 20, "the second chat listed")
        driver.click(f".chat-list li[data-conversation-id='{second}'] .conv-rename")
        wait_for(lambda: driver.script("return document.activeElement?.classList.contains('conv-name') || null;"), 10, "the name field")
        press(env, "ctrl+a", "BackSpace")
        driver.send_keys(".conv-name", NAME)
        wait_for(lambda: driver.script("return document.querySelector('.conv-name').value === arguments[0] || null;", NAME), 10, "the typed name")
        press(env, "Return")
        wait_for(lambda: NAME in titles(driver) or None, 20, "the renamed chat")
        check("renamed while the answer ran", state(driver) != "idle", True)
        wait_for(lambda: idle(driver), 30, "the second answer")
        status, log_path = driver.invoke("app_get_log_path")
        wait_for(lambda: any('"event":"title_kept"' in line for line in open(log_path, encoding="utf-8")) or None, 30, "the title kept")
        check("the new name in the list", titles(driver)[0], NAME)
        check("the name stored", select(driver, "SELECT title FROM conversations WHERE id = $1", [second]), [{"title": NAME}])
        # Escape leaves the name as it was.
        driver.click(f".chat-list li[data-conversation-id='{second}'] .conv-rename")
        wait_for(lambda: driver.script("return document.activeElement?.classList.contains('conv-name') || null;"), 10, "the name field again")
        type_keys(env, " nicht")
        press(env, "Escape")
        wait_for(lambda: driver.script("return document.querySelector('.conv-name') === null || null;"), 10, "the field closed")
        check("Escape keeps the name", titles(driver)[0], NAME)
        shot(driver, "chat-list-renamed.png")
        # A chat's rename and delete show on the open chat and on the one under the (real) pointer,
        # icon and all; the other chats' stay hidden.
        shows = ("const b = document.querySelector(arguments[0]); const s = getComputedStyle(b);"
                 "const i = getComputedStyle(b.querySelector('.conv-icon'));"
                 "const mask = i.getPropertyValue('mask-image') || i.getPropertyValue('-webkit-mask-image');"
                 "return Number(s.opacity) > 0.5 && !/rgba\\(.*, 0\\)$/.test(s.color) && mask.startsWith('url(');")
        row = ".chat-list li[data-conversation-id='{}'] {}"
        actions = lambda cid: [driver.script(shows, row.format(cid, a)) for a in (".conv-rename", ".conv-delete")]
        check("the open chat's actions show, another's do not", (actions(second), actions(first)), ([True, True], [False, False]))
        # Hidden, their icons are not laid out at all (a scroll through the list draws rows without them),
        # and the buttons keep their size: the title is as wide as the open chat's, and as wide again
        # under the pointer.
        laid = "return document.querySelector(arguments[0]).getClientRects().length > 0;"
        width = "return document.querySelector(arguments[0]).getBoundingClientRect().width;"
        icons = lambda cid: [driver.script(laid, row.format(cid, a)) for a in (".conv-icon-rename", ".conv-icon-delete")]
        check("another chat's icons are not laid out, the open chat's are", (icons(first), icons(second)), ([False, False], [True, True]))
        check("its title keeps their room", driver.script(width, row.format(first, ".conv")), driver.script(width, row.format(second, ".conv")))
        title_width = driver.script(width, row.format(first, ".conv"))
        window = one_window(env, 20, "the main window")
        x, y = driver.script("const b = document.querySelector(arguments[0]).getBoundingClientRect();"
                             "return [Math.round(b.left + b.width / 3), Math.round(b.top + b.height / 2)];", row.format(first, ".conv"))
        subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y)], env=env, check=True, timeout=10)
        check("under the pointer, its actions show", wait_for(lambda: actions(first) == [True, True] or None, 10, "the actions shown"), True)
        check("and its title keeps its width", driver.script(width, row.format(first, ".conv")), title_width)
        shot(driver, "chat-list-hover.png")
        subprocess.run(["xdotool", "mousemove", "--window", window, "5", "5"], env=env, check=True, timeout=10)
        wait_for(lambda: actions(first) == [False, False] or None, 10, "the actions hidden again")
        # By keys: Tab from the open chat's delete goes to the next chat, whose actions then show, and
        # Tab again to its rename.
        is_focused = "return document.activeElement?.matches(arguments[0]) || null;"
        driver.script("document.querySelector(arguments[0]).focus();", row.format(second, ".conv-delete"))
        press(env, "Tab")
        wait_for(lambda: driver.script(is_focused, row.format(first, ".conv")), 10, "the next chat focused")
        check("with the focus on a chat, its actions show", actions(first), [True, True])
        press(env, "Tab")
        check("Tab reaches its rename", wait_for(lambda: driver.script(is_focused, row.format(first, ".conv-rename")), 10, "its rename focused"), True)
        driver.script("document.activeElement?.blur();")

        # Delete the first chat: the confirmation first ("Keep" keeps it), then it and its messages go.
        open_first_conversation(driver, "Obst")
        wait_for(lambda: active_id(driver) == first or None, 10, "the first chat open")
        driver.click(f".chat-list li[data-conversation-id='{first}'] .conv-delete")
        wait_for(lambda: driver.script("return document.querySelector('.conv-confirm') !== null || null;"), 10, "the confirmation")
        shot(driver, "chat-list-delete-confirm.png")
        driver.click(".conv-confirm .conv-delete-keep")
        check("Keep keeps the chat", wait_for(lambda: driver.script("return document.querySelector('.conv-confirm') === null || null;"), 10,
                                               "the confirmation closed") and len(titles(driver)), 2)
        driver.click(f".chat-list li[data-conversation-id='{first}'] .conv-delete")
        wait_for(lambda: driver.script("return document.querySelector('.conv-confirm') !== null || null;"), 10, "the confirmation again")
        driver.click(".conv-confirm .conv-delete-confirm")
        wait_for(lambda: len(titles(driver)) == 1 or None, 20, "the chat gone from the list")
        check("the open chat was deleted: an empty conversation shows",
              driver.script("return [document.querySelectorAll('.msg').length, document.querySelector('.chat-list li.active')];"), [0, None])
        check("its rows are gone", select(driver, "SELECT (SELECT COUNT(*) FROM conversations WHERE id = $1) AS c,"
                                              " (SELECT COUNT(*) FROM messages WHERE conversation_id = $1) AS m", [first]), [{"c": 0, "m": 0}])

        # After a restart the renamed chat keeps its name.
        driver.close()
        driver = start(binary, env)
        booted_main(driver)
        wait_for(lambda: titles(driver) or None, 20, "the list after the restart")
        check("the name after a restart", titles(driver), [NAME])
        open_first_conversation(driver, NAME)
        check("the context counter is back after the restart", wait_for(lambda: driver.script(
            "const c = document.querySelector('.context-usage'); return c ? c.textContent : null;"), 20, "the context counter").startswith("Context: 12"), True)

        # 800 x 600: the renamed chat (it works in a folder of its own), the scout switch shown.
        resize(driver, env, 800, 600)
        open_first_conversation(driver, NAME)
        wait_for(lambda: driver.script("return document.querySelectorAll('.msg').length >= 2 || null;"), 20, "its messages")
        wait_for(lambda: driver.script("return document.getElementById('scout-enabled') !== null || null;"), 20, "the scout switch")
        check("the scout's options look disabled while it is off", driver.script(opacity, "#scout-intent") < 0.8, True)
        got = layout(driver)
        print("layout at 800x600:", got)
        check("the header is one row", got["head"] <= 2 * got["line"] + 16, True)
        check("the folder and scout bar is one line", (got["tops"], got["scoutLines"]), (1, 1))
        check("messages keep at least 60 % of the height", got["messages"] >= 0.6 * got["window"], True)
        check("nothing sticks out sideways", wide(driver), [0, 0])
        shot(driver, "chat-800x600.png")
        driver.click("#scout-enabled")
        wait_for(lambda: driver.script("return document.getElementById('scout-enabled').checked || null;"), 10, "the scout on")
        check("the scout's options fold into one line", layout(driver)["tops"], 1)
        driver.click("#scout-more")
        wait_for(lambda: driver.script("return document.getElementById('scout-options').offsetParent !== null || null;"), 10, "the scout's options")
        shot(driver, "chat-800x600-scout.png")
        press(env, "Escape")
        check("Escape closes the scout's options", wait_for(lambda: driver.script(
            "return document.getElementById('scout-options').offsetParent === null || null;"), 10, "the options closed"), True)
        check("the scout's controls say what they do", driver.script(
            "return ['scout-enabled', 'scout-intent', 'scout-depth', 'scout-confirm'].map(id => {"
            " const e = document.getElementById(id); return !!(e.title || e.closest('label')?.title); });"), [True, True, True, True])

        # The same in the dark theme.
        driver.script("document.querySelector(\"[data-view='settings']\").click();")
        wait_for(lambda: driver.script("return document.querySelector('.content [data-view-title=Settings] select') !== null || null;"), 20, "Settings")
        driver.script("const s = document.querySelector('.content [data-view-title=Settings] select');"
                      " Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, 'dark');"
                      " s.dispatchEvent(new Event('change', {bubbles: true}));")
        wait_for(lambda: driver.script("return document.documentElement.dataset.theme === 'dark' || null;"), 20, "the dark theme")
        driver.script("document.querySelector('.sidebar .nav').click();")
        wait_for(lambda: driver.script("return document.getElementById('scout-enabled') !== null || null;"), 20, "the chat again")
        shot(driver, "chat-800x600-dark.png")
    finally:
        if driver:
            driver.close()
        model.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
