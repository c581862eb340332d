"""The conversation list in the real application under Xvfb, against the scripted model server: a
numbered list in an answer keeps its numbers; a chat renamed from the list (the name typed with real
keys, kept across a restart; the title made after its first answer does not replace it) and deleted
from it after a confirmation, its rows gone from the database."""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from windowkit import Xvfb, check, failures, isolated_env, press, type_keys, wait_for  # noqa: E402
from chat_window_test import ModelServer, add_provider, booted_main, choose_model, idle, open_first_conversation, send, shot, start, state  # noqa: E402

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

        # A numbered list keeps its numbers: 1, 2, 3, and a list of its own from 4.
        model.control(queue=[{"text": LIST, "when": "Was kaufen wir?"}, {"text": "Obst", "chunkDelayMs": 0}])
        send(driver, "Was kaufen wir?")
        wait_for(lambda: idle(driver), 30, "the list answer")
        wait_for(lambda: driver.script("return document.querySelector('.msg-assistant ol') !== null || null;"), 20, "the rendered list")
        check("the lists show their own numbers", numbers(driver), [[1, 2, 3], [4, 5]])
        shot(driver, "chat-list-numbered.png")
        first = active_id(driver)
        # A second chat renamed from the list while its first answer still streams, the name typed
        # with real keys: the title made after the answer does not replace it.
        model.control(queue=[{"text": "Zweite Antwort " * 40, "chunkChars": 8, "chunkDelayMs": 50, "when": "Noch ein Chat"},
                             {"text": "Zweiter", "chunkDelayMs": 0}])
        driver.click("#new-chat")
        send(driver, "Noch ein Chat")
        second = wait_for(lambda: (lambda a: a if a and a != first else None)(active_id(driver)), 20, "the second chat listed")
        driver.click(f".chat-list li[data-conversation-id='{second}'] .conv-rename")
        wait_for(lambda: driver.script("return document.activeElement?.classList.contains('conv-name') || null;"), 10, "the name field")
        press(env, "ctrl+a", "BackSpace")
        type_keys(env, NAME)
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

    finally:
        if driver:
            driver.close()
        model.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
