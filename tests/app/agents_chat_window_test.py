"""An agent's chat as the window shows it, in the real application under Xvfb against the Telegram Bot
API emulator and the scripted model server: a chat user's message shows with its sender apart from
the text, the chat's folder is named as the agent's, and the chat saved as a playbook is found in the
Playbooks view (opened from the notice with that playbook selected, under the folder's name). Then
the application is killed while the agent answers with a second prompt queued behind it: after the
start each cut-off prompt's restart notice shows in the agent's conversation, once, as the chat got
it."""

import os
import shutil
import signal
import sqlite3
import glob
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, check, failures, isolated_env, wait_for  # noqa: E402
from chat_window_test import ModelServer, app_pid, booted_main, onboard, click, set_value, shot, start  # noqa: E402
from agents_window_test import Emulator, add_connection, open_connections, agent_row, bot_said, tab, text_of  # noqa: E402
from agents_setup_window_test import choose_option  # noqa: E402

TOKEN = "4321:agents-window-secret"
CHAT = 4242
NOTICE = "Veldra Fenn restarted before it could finish this request. Please send it again."


def db_rows(root, sql, args=()):
    found = glob.glob(os.path.join(root, "**", "veldra-fenn.db"), recursive=True)
    if not found:
        return []
    with sqlite3.connect(f"file:{found[0]}?mode=ro", uri=True, timeout=5) as db:
        return db.execute(sql, args).fetchall()


def agent_conversation(root, bot_id):
    rows = db_rows(root, "SELECT c.id FROM conversations c JOIN sessions s ON s.id = c.session_id "
                         "WHERE s.bot_id = ? AND s.status = 'active' ORDER BY s.last_used_at DESC", (bot_id,))
    return rows[0][0] if rows else None


def open_chat(driver, conversation_id):
    click(driver, ".sidebar .nav")
    wait_for(lambda: driver.script("return document.querySelector(`.chat-list li[data-conversation-id='${arguments[0]}'] .conv`) !== null || null;",
                                   conversation_id), 30, "the agent's chat in the list")
    driver.script("document.querySelector(`.chat-list li[data-conversation-id='${arguments[0]}'] .conv`).click();", conversation_id)
    wait_for(lambda: driver.script("return document.querySelector('.msg') !== null || null;"), 20, "the agent's messages")


def messages(driver):
    return driver.script("return [...document.querySelectorAll('.msg')].map(m => ({role: m.dataset.role, text: m.innerText,"
                         " sender: m.querySelector('.msg-sender')?.innerText ?? null, body: m.querySelector('.msg-text')?.innerText ?? null}));")


def main(binary):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    model = ModelServer()
    emu = Emulator()
    env["VF_TELEGRAM_API_BASE"] = emu.url
    driver = None
    try:
        driver = start(binary, env)
        onboard(driver, model.url, "sk-agents-test")

        open_connections(driver)
        add_connection(driver, "Team chat", "telegram", TOKEN)
        wait_for(lambda: driver.script("return document.querySelector('.channel-list li .channel-connect') !== null || null;"), 20, "the connection")
        click(driver, ".channel-connect")
        wait_for(lambda: driver.script("const l = document.querySelector('.channel-list li'); return l && l.dataset.connected === 'true' || null;"),
                 30, "the connection to connect")
        tab(driver, "agents")
        click(driver, "#agent-new")
        set_value(driver, "input[name=agent_name]", "Desk")
        choose_option(driver, "select[name=agent_provider]", 1)
        set_value(driver, "input[name=agent_model]", "scripted-model")
        set_value(driver, "select[name=binding_kind]", "channel")
        choose_option(driver, "select[name=binding_channel]", 1)
        set_value(driver, "input[name=binding_chat]", str(CHAT))
        click(driver, "#agent-save")
        row = wait_for(lambda: agent_row(driver), 30, "the agent's row")
        bot_id = driver.script("return document.querySelector('.agent-row').dataset.agentId;")
        check("the agent is ready", wait_for(lambda: (agent_row(driver) or {}).get("status") == "ready" or None, 30, "ready"), True)

        # A chat message and its answer, then the agent's chat in the window.
        model.control(script={"text": "Guten Tag, Zoë."}, queue=[])
        emu.say("Hallo Desk, wie geht's?", name="Zoë")
        wait_for(bot_said(emu, "Guten Tag, Zoë."), 60, "the answer in the chat")
        conversation = wait_for(lambda: agent_conversation(root, bot_id), 20, "the agent's conversation")
        open_chat(driver, conversation)
        first = wait_for(lambda: next((m for m in messages(driver) if m["role"] == "user"), None), 20, "the chat user's message")
        check("the sender shows apart from the text", (first["sender"], first["body"], "[Zoë]" in first["text"]),
              ("Zoë", "Hallo Desk, wie geht's?", False))
        check("the chat's folder is named as the agent's", text_of(driver, "#workspace-current"), "Folder: the agent Desk's folder")
        shot(driver, "agents-chat-in-window.png")

        # Saved as a playbook: the notice's link opens it in the Playbooks view, under the folder's name.
        click(driver, "#chat-save-playbook")
        saved = wait_for(lambda: text_of(driver, "[data-playbook-notice]"), 20, "the saved notice")
        check("saved from the agent's chat", saved.startswith("Saved the playbook"), True)
        playbook = db_rows(root, "SELECT id, scope_type FROM playbooks WHERE source_conversation_id = ?", (conversation,))
        check("a playbook of the agent's folder", [r[1] for r in playbook], ["workspace"])
        click(driver, "#chat-open-playbooks")
        selected = lambda: driver.script(
            "const d = document.querySelector('.playbook-detail'); if (!d) return null;"
            " const li = document.querySelector(`.playbook-list li[data-playbook-id='${d.dataset.playbookDetail}']`);"
            " const g = li && li.closest('.playbook-group');"
            " return {id: d.dataset.playbookDetail, group: g ? g.querySelector('h4').innerText : null};")
        try:
            shown = wait_for(selected, 20, "the playbook selected")
        except AssertionError:
            shown = selected()
        check("the playbook opens selected, under the agent's folder", shown,
              {"id": playbook[0][0] if playbook else None, "group": "the agent Desk's folder"})
        shot(driver, "agents-chat-playbook.png")

        # Killed while the agent answers, with a second prompt queued behind the first.
        click(driver, "[data-view='agents']")
        wait_for(lambda: agent_row(driver), 20, "the agents")
        model.control(script={"text": "Bericht " * 200, "chunkChars": 1, "chunkDelayMs": 200}, queue=[])
        emu.say("Schreib den langen Bericht", name="Zoë")
        wait_for(lambda: (agent_row(driver) or {}).get("status") == "processing" or None, 60, "the running turn")
        emu.say("und eine Zusammenfassung", name="Zoë")
        wait_for(lambda: "1 queued" in (agent_row(driver) or {}).get("text", "") or None, 30, "the queued prompt")
        os.kill(app_pid(driver), signal.SIGKILL)
        driver.close()
        driver = None
        model.control(script={"text": "Nach dem Neustart."}, queue=[])
        driver = start(binary, env)
        booted_main(driver)
        wait_for(lambda: sum(t == NOTICE for t in emu.bot_texts()) >= 2 or None, 90, "the two restart notices in the chat")
        open_chat(driver, conversation)

        def notices_shown():
            texts = [m["text"] for m in messages(driver) if m["role"] == "assistant"]
            return sum(NOTICE in t for t in texts) == 2 or None
        try:
            wait_for(notices_shown, 30, "the notices in the agent's conversation")
        except AssertionError:
            pass
        shown = messages(driver)
        check("each cut-off prompt's notice shows in the agent's conversation",
              sum(NOTICE in m["text"] for m in shown if m["role"] == "assistant"), 2)
        check("the chat got one notice per cut-off prompt", sum(t == NOTICE for t in emu.bot_texts()), 2)
        shot(driver, "agents-chat-after-restart.png")
    finally:
        if driver:
            driver.close()
        emu.close()
        model.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("agents chat window: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
