"""Agents as a new user sets them up in the real application under Xvfb, against the Telegram Bot API
emulator and the scripted model server: an agent made in the Agents dialog with its defaults is
listed as needing a model, its chat is told so, and the chat's own advice (/model use) gives it one;
the agent the local MCP server's setup tool makes has no name and no model: its row's "No model"
opens the dialog on the model choice, with the name the list shows, and one save gives it a model.
The dialog's chat field says where each network shows a chat's id, and a notice such as
"NoModel created." goes with a switch of tab or after ten seconds."""

import json
import os
import shutil
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, check, failures, isolated_env, wait_for  # noqa: E402
from chat_window_test import ModelServer, onboard, click, set_value, shot, start  # noqa: E402
from agents_window_test import Emulator, add_connection, open_connections, bot_said, tab, text_of  # noqa: E402

TOKEN = "4321:agents-window-secret"
SETUP_TOKEN = "8765:setup-tool-secret"
CHAT = 4242
NO_MODEL = "This agent does not have a model yet. Use /model use <model_id> or /model list first."
HINTS = {
    "telegram": "Telegram chat ID (send /chatid to the bot or use @userinfobot)",
    "discord": "Discord channel ID (right-click channel → Copy Channel ID)",
}


def rows(driver):
    return driver.script(
        "return [...document.querySelectorAll('.agent-row')].map(r => ({id: r.dataset.agentId, status: r.dataset.status,"
        " name: r.querySelector('.agent-name').innerText, label: r.querySelector('.agent-status')?.innerText ?? null,"
        " noModel: r.querySelector('.agent-no-model') !== null, text: r.innerText}));")


def row_named(driver, name):
    return next((r for r in rows(driver) if r["name"] == name), None)


def notice(driver):
    return driver.script("const n = document.querySelector('.agents-view > p[role=status]'); return n ? n.innerText : null;")


def choose_option(driver, select, index):
    driver.script("const s = document.querySelector(arguments[0]);"
                  "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, s.options[arguments[1]].value);"
                  "s.dispatchEvent(new Event('change', {bubbles: true}));", select, index)


def hint(driver):
    return driver.script("const h = document.querySelector('input[name=binding_chat]')?.closest('label')?.querySelector('.field-hint');"
                         " return h ? h.innerText : null;")


def said(emu, needle, after, what, timeout=60, fatal=True):
    """Waits until the bot's texts in the chat since `after` hold `needle` (True); prints them when
    they do not, and raises unless not `fatal` (False)."""
    try:
        wait_for(bot_said(emu, needle, after), timeout, what)
        return True
    except AssertionError:
        print("the chat has:", emu.bot_texts()[after:])
        if fatal:
            raise
        return False


def settled(read, want, timeout=5):
    """What `read` gives once it gives `want`, or what it gives after a while."""
    try:
        return wait_for(lambda: read() == want and want, timeout, "the value")
    except AssertionError:
        return read()


def call_tool(url, header, name, args):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": name, "arguments": args}}).encode()
    req = urllib.request.Request(url, data=body, method="POST", headers={
        "Content-Type": "application/json", "Accept": "application/json", "Authorization": header})
    with urllib.request.urlopen(req, timeout=60) as r:
        result = json.loads(r.read())["result"]
    return result["content"][0]["text"], result.get("isError", False)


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
        for name, platform, token in (("Team Telegram", "telegram", TOKEN), ("Gilde", "discord", "discord-window-secret")):
            add_connection(driver, name, platform, token)
            wait_for(lambda: driver.script("return [...document.querySelectorAll('.channel-list li')].some(l => l.innerText.includes(arguments[0])) || null;", name),
                     20, f"the {name} connection")
        driver.script("document.querySelector('.channel-list li .channel-connect').click();")
        wait_for(lambda: driver.script("const l = document.querySelector('.channel-list li'); return l && l.dataset.connected === 'true' || null;"),
                 30, "the Telegram connection to connect")

        # An agent with the dialog's defaults: Provider "Default", no model.
        tab(driver, "agents")
        click(driver, "#agent-new")
        set_value(driver, "input[name=agent_name]", "NoModel")
        set_value(driver, "select[name=binding_kind]", "channel")
        choose_option(driver, "select[name=binding_channel]", 2)
        check("a Discord connection's chat field says where its id is", settled(lambda: hint(driver), HINTS["discord"]), HINTS["discord"])
        choose_option(driver, "select[name=binding_channel]", 1)
        check("a Telegram connection's chat field says where its id is", settled(lambda: hint(driver), HINTS["telegram"]), HINTS["telegram"])
        set_value(driver, "input[name=binding_chat]", str(CHAT))
        shot(driver, "agents-setup-dialog.png")
        click(driver, "#agent-save")
        wait_for(lambda: row_named(driver, "NoModel"), 30, "the agent's row")
        check("the save is told at the top", wait_for(lambda: notice(driver), 10, "the notice"), "NoModel created.")
        row = row_named(driver, "NoModel")
        check("an agent without a model is listed as needing one", (row["noModel"], row["label"], "Ready" in row["text"]), (True, None, False))
        shot(driver, "agents-setup-no-model.png")
        # The notice goes with the tab it was shown on.
        tab(driver, "connections")
        tab(driver, "agents")
        check("the notice went with the tab", notice(driver), None)
        # The row's "No model" opens the dialog on the model choice.
        driver.script("document.querySelector(`.agent-row[data-agent-id='${arguments[0]}'] .agent-no-model`)?.click();", row["id"])
        check("No model opens the agent's model choice",
              settled(lambda: driver.script("return document.querySelector('.agent-dialog') && document.activeElement?.name || null;"),
                      "agent_provider", 10), "agent_provider")
        driver.script("[...document.querySelectorAll('.agent-dialog button')].find(b => b.textContent.trim() === 'Cancel')?.click();")

        # The chat is told the agent has no model; its own advice gives it one.
        emu.say("hello")
        said(emu, NO_MODEL, 0, "the missing model in the chat")
        sent = len(emu.bot_texts())
        emu.say("/model use scripted-model")
        check("the chat chose the agent's model", said(emu, "This agent now uses OpenAI - scripted-model.", sent, "the model chosen from the chat",
                                                       fatal=False), True)
        model.control(script={"text": "Hello from NoModel."}, queue=[])
        sent = len(emu.bot_texts())
        emu.say("and now?")
        check("the chat's next message is answered with that model", said(emu, "Hello from NoModel.", sent, "the answer", fatal=False), True)
        # (Its turn may still be ending: the status then reads Working a while longer.)
        settled(lambda: (row_named(driver, "NoModel") or {}).get("label"), "Ready", 20)
        row = row_named(driver, "NoModel")
        check("the row shows the agent's status once it has a model", (row["noModel"], row["label"] in ("Ready", "Working")), (False, True))

        # The setup tool's agent: no name, no model.
        status, info = driver.invoke("mcp_get_local_server_info")
        check("the local MCP server answers", status, "ok")
        work = os.path.join(root, "Setup-Projekt")
        os.makedirs(work, exist_ok=True)
        summary, is_error = call_tool(info["url"], info["authorization_header"], "setup_telegram_channel",
                                      {"bot_token": SETUP_TOKEN, "chat_id": "7777", "workspace_path": work})
        check("the setup tool made the agent", (is_error, "Agent created" in summary), (False, True))
        # The view lists it once it is back (switching tabs reloads nothing; a new visit does).
        click(driver, ".sidebar .nav")
        click(driver, "[data-view='agents']")
        made = wait_for(lambda: next((r for r in rows(driver) if "chat 7777" in r["name"]), None), 30, "the setup tool's agent")
        check("listed under where it answers, needing a model", (made["name"], made["noModel"], made["label"]),
              ("Agent in Telegram · chat 7777", True, None))
        # Edited, it opens with the name the list shows.
        driver.script("document.querySelector(`.agent-row[data-agent-id='${arguments[0]}'] .agent-edit`).click();", made["id"])
        wait_for(lambda: driver.script("return document.querySelector('.agent-dialog') !== null || null;"), 10, "the dialog")
        check("the dialog opens with the listed name", driver.script("return document.querySelector('input[name=agent_name]').value;"),
              "Agent in Telegram · chat 7777")
        shot(driver, "agents-setup-choose-model.png")
        choose_option(driver, "select[name=agent_provider]", 1)
        set_value(driver, "input[name=agent_model]", "scripted-model")
        click(driver, "#agent-save")
        saved = wait_for(lambda: driver.script("return document.querySelector('.agent-dialog') === null || null;") or
                         text_of(driver, "[data-error-for=name]") or text_of(driver, "#agent-dialog-error"), 30, "the save")
        check("saved with its model in one step", saved, True)
        if saved is not True:
            return finish()
        check("the save is told", wait_for(lambda: notice(driver), 10, "the notice"), "Agent in Telegram · chat 7777 saved.")
        row = wait_for(lambda: (lambda r: r if r and not r["noModel"] else None)(row_named(driver, "Agent in Telegram · chat 7777")), 20,
                       "the agent with its model")
        check("the setup tool's agent has its model", (row["label"], row["noModel"]), ("Ready", False))
        # Left alone, the notice goes after ten seconds.
        time.sleep(10.5)
        check("the notice went after ten seconds", notice(driver), None)
        shot(driver, "agents-setup-done.png")
        return finish()
    finally:
        if driver:
            driver.close()
        emu.close()
        model.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)


def finish():
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("agents setup window: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
