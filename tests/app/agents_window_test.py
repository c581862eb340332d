"""An agent at work in the real application under Xvfb, against the Telegram Bot API emulator and the
scripted model server: a Telegram connection added with its token (shown masked), an agent created in
the Agents view and bound to a chat, stopped and started again, a chat message answered in the chat,
and a host command that needs approval decided from the Agents view; the same answers come with the
main window hidden to the tray."""

import json
import os
import shutil
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, activate_action, check, failures, isolated_env, visible_windows, wait_for  # noqa: E402
from chat_window_test import ModelServer, onboard, choose_model, click, idle, last_answer, send, set_value, shot, start, state  # noqa: E402

EMULATOR = os.path.join(HERE, "..", "fakes", "telegram-test-api", "server.js")
TOKEN = "4321:agents-window-secret"
CHAT = 4242


class Emulator:
    """The npm Telegram Bot API emulator on a free loopback port."""

    def __init__(self):
        self.proc = subprocess.Popen(["node", EMULATOR], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError(f"the Telegram emulator did not start: {line!r}")
        self.url = f"http://127.0.0.1:{int(line.split()[1])}"

    def post(self, path, body):
        req = urllib.request.Request(self.url + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def say(self, text, user_id=7, name="Ann"):
        self.post("/sendMessage", {"botToken": TOKEN, "from": {"id": user_id, "first_name": name, "is_bot": False},
                                   "chat": {"id": CHAT, "type": "private"}, "text": text, "date": int(time.time())})

    def bot_texts(self):
        history = self.post("/getUpdatesHistory", {"token": TOKEN}).get("result", [])
        return [u["message"]["text"] for u in history
                if isinstance(u.get("message"), dict) and str(u["message"].get("chat_id")) == str(CHAT) and "text" in u["message"]
                and "from" not in u["message"]]

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def text_of(driver, selector):
    return driver.script("const e = document.querySelector(arguments[0]); return e ? e.innerText : null;", selector)


def agent_row(driver):
    return driver.script("const r = document.querySelector('.agent-row');"
                         "return r ? {status: r.dataset.status, text: r.innerText} : null;")


def bot_said(emu, needle, after=0):
    return lambda: any(needle in t for t in emu.bot_texts()[after:]) or None


def tab(driver, name):
    click(driver, f"[data-tab='{name}']")


def open_connections(driver):
    """The Agents view at its Connections tab."""
    click(driver, "[data-view='agents']")
    wait_for(lambda: driver.script("return document.querySelector(\"[data-tab='connections']\") !== null || null;"), 20, "the Agents view")
    tab(driver, "connections")


def add_connection(driver, name, platform, token):
    """A new connection saved through the Connections tab's form."""
    click(driver, "#channel-add")
    set_value(driver, "input[name=channel_name]", name)
    set_value(driver, "select[name=channel_platform]", platform)
    set_value(driver, "input[name=channel_token]", token)
    click(driver, "#channel-save")


def main(binary):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    model = ModelServer()
    emu = Emulator()
    env["VF_TELEGRAM_API_BASE"] = emu.url
    driver = None
    try:
        driver = start(binary, env)
        # The scripted model as the first provider.
        onboard(driver, model.url, "sk-agents-test")

        # A Telegram connection with its token; the list never shows the token.
        open_connections(driver)
        add_connection(driver, "Team chat", "telegram", TOKEN)
        listed = wait_for(lambda: text_of(driver, ".channel-list li"), 20, "the connection row")
        check("connection listed with its token masked", ("Team chat" in listed, "token •••• set" in listed, "agents-window-secret" in listed),
              (True, True, False))
        click(driver, ".channel-connect")
        wait_for(lambda: driver.script("const l = document.querySelector('.channel-list li'); return l && l.dataset.connected === 'true' || null;"),
                 30, "the connection to connect")
        check("connected as the emulator's bot", "Connected as" in text_of(driver, ".channel-list li"), True)
        check("token not in the page", "agents-window-secret" in driver.script("return document.body.innerHTML;"), False)
        shot(driver, "agents-connections.png")
        # A Discord connection beside it (left unconnected): its chats are channels.
        add_connection(driver, "Gilde", "discord", "discord-window-secret")
        wait_for(lambda: driver.script("return document.querySelectorAll('.channel-list li').length === 2 || null;"), 20, "the second connection")

        # An agent bound to the chat, checked by the dialog first.
        tab(driver, "agents")
        click(driver, "#agent-new")
        click(driver, "#agent-save")
        check("a nameless agent is refused", wait_for(lambda: text_of(driver, "[data-error-for=name]"), 10, "the name check"),
              "Enter a name for this agent.")
        set_value(driver, "input[name=agent_name]", "Desk")
        # A typed work folder must exist on this computer.
        click(driver, "input[name=workspace_mode][value=custom]")
        wait_for(lambda: driver.script("return document.querySelector('input[name=workspace_path]') !== null || null;"), 10, "the folder field")
        set_value(driver, "input[name=workspace_path]", os.path.join(root, "no-such-folder"))
        click(driver, "#agent-save")
        check("a missing folder is refused", wait_for(lambda: text_of(driver, "#agent-dialog-error"), 10, "the folder check"),
              "That folder does not exist on this computer.")
        click(driver, "input[name=workspace_mode][value=managed]")
        driver.script("const s = document.querySelector('select[name=agent_provider]');"
                      "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, s.options[1].value);"
                      "s.dispatchEvent(new Event('change', {bubbles: true}));")
        set_value(driver, "input[name=agent_model]", "scripted-model")
        set_value(driver, "select[name=binding_kind]", "channel")

        def choose_connection(index):
            driver.script("const s = document.querySelector('select[name=binding_channel]');"
                          "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, s.options[arguments[0]].value);"
                          "s.dispatchEvent(new Event('change', {bubbles: true}));", index)

        def chat_label(want):
            # The label once it reads `want`, or what it reads after a while.
            # The label's own words (a hint on where to find the id follows the field).
            read = lambda: driver.script("return document.querySelector('input[name=binding_chat]').closest('label').firstChild.textContent.trim();")
            try:
                return wait_for(lambda: read() == want and want, 5, "the label")
            except AssertionError:
                return read()

        choose_connection(2)
        check("a Discord connection asks for a channel id", chat_label("Channel id"), "Channel id")
        choose_connection(1)
        check("a Telegram connection asks for a chat id", chat_label("Chat id"), "Chat id")
        set_value(driver, "input[name=binding_chat]", str(CHAT))
        shot(driver, "agents-dialog.png")
        click(driver, "#agent-save")
        row = wait_for(lambda: (agent_row(driver) or {}).get("text") and agent_row(driver), 30, "the agent row")
        check("agent bound to the chat", ("Desk" in row["text"], f"chat {CHAT}" in row["text"]), (True, True))

        # Stopped, then started again from the view.
        click(driver, ".agent-stop")
        wait_for(lambda: (agent_row(driver) or {}).get("status") == "stopped" or None, 20, "the agent to stop")
        # The row may show the stopped status a moment before its Start button.
        wait_for(lambda: driver.script("return document.querySelector('.agent-start') !== null || null;"), 20, "the Start button")
        click(driver, ".agent-start")
        wait_for(lambda: (agent_row(driver) or {}).get("status") == "ready" or None, 30, "the agent to start")
        shot(driver, "agents-list.png")

        # A chat message is answered in the chat.
        model.control(script={"text": "Hello Ann, Desk here.", "chunkChars": 4}, queue=[])
        emu.say("hello desk")
        wait_for(bot_said(emu, "Hello Ann, Desk here."), 60, "the agent's answer in the chat")
        check("answer reached the chat", True, True)
        # The agent's activity shows both sides of the chat.
        click(driver, ".agent-activity-toggle")
        shown = lambda: driver.script("return [...document.querySelectorAll('.agent-messages li')].map(l => l.innerText.trim());")
        try:
            wait_for(lambda: len(shown()) >= 2 or None, 10, "the activity list")
        except AssertionError:
            pass
        check("activity lists the message and the answer", shown(), ["Ann: hello desk", "Desk: Hello Ann, Desk here."])
        shot(driver, "agents-activity.png")

        # A host command waits for approval in the Agents view; the chat is told where to approve it.
        sent = len(emu.bot_texts())
        model.control(queue=[{"text": "", "toolCall": {"id": "call_agent_1", "name": "shell", "arguments": {"command": "echo agent-tool-ran"}}},
                             {"text": "The command printed agent-tool-ran."}])
        emu.say("please run echo")
        wait_for(lambda: driver.script("return document.querySelector('.pending-approval .approval-allow') !== null || null;"), 60,
                 "the pending approval in the Agents view")
        wait_for(bot_said(emu, "Approve it in Veldra Fenn on your computer.", sent), 30, "the desktop-only notice in the chat")
        check("nothing ran before the approval", any("agent-tool-ran" in t for t in emu.bot_texts()), False)
        check("approval names the command", "echo agent-tool-ran" in text_of(driver, ".pending-approval"), True)
        shot(driver, "agents-approval.png")
        click(driver, ".pending-approval .approval-allow")
        wait_for(bot_said(emu, "The command printed agent-tool-ran.", sent), 60, "the answer after the approval")
        wait_for(lambda: driver.script("return document.querySelector('.pending-approval') === null || null;"), 20, "the approval to clear")
        bodies = json.dumps(model.requests())
        check("the command's output went back to the model", "agent-tool-ran" in bodies, True)

        # A sender group made from a sender seen in the chat, and a remote route that admits it.
        tab(driver, "groups")
        click(driver, "#group-add")
        set_value(driver, "input[name=group_name]", "Team A")
        seen = driver.script("return [...document.querySelectorAll('#recent-senders option')].map(o => o.value);")
        check("the chat's sender is offered", len(seen) == 1 and seen[0].startswith("telegram:") and seen[0].endswith(":7"), True)
        set_value(driver, "input[aria-label='Sender identity']", seen[0] if seen else "")
        click(driver, "#group-save")
        group = wait_for(lambda: text_of(driver, "[data-group-id='team-a']"), 20, "the sender group")
        check("sender group listed with its member", ("Team A" in group, "1 member" in group), (True, True))
        shot(driver, "agents-sender-groups.png")
        tab(driver, "routes")
        click(driver, "#route-add")
        set_value(driver, "input[name=route_name]", "Ops room")
        set_value(driver, "input[name=route_address]", str(CHAT))
        click(driver, "fieldset[data-name=route] input[value='team-a']")
        click(driver, "#route-save")
        route = wait_for(lambda: text_of(driver, "[data-route-id]"), 20, "the remote route")
        check("remote route listed", ("Ops room" in route, "Team chat" in route, str(CHAT) in route), (True, True, True))
        shot(driver, "agents-routes.png")
        tab(driver, "agents")

        # An ordinary chat handed to the agent from the chat's menu.
        choose_model(driver)
        model.control(script={"text": "Plain chat answer."}, queue=[])
        send(driver, "Let us plan the release")
        wait_for(lambda: idle(driver), 30, "the chat answer")
        click(driver, "#handoff-menu")
        wait_for(lambda: driver.script("return document.querySelector('.handoff-agent') !== null || null;"), 20, "the agents in the handoff menu")
        shot(driver, "chat-handoff-menu.png")
        click(driver, ".handoff-agent")
        notice = wait_for(lambda: text_of(driver, ".handoff-notice"), 20, "the handoff notice")
        check("chat handed off", notice, "Chat handed off Desk can continue from here. Dismiss")
        check("handed-off chat offers no second handoff", driver.script("return document.getElementById('handoff-menu') === null;"), True)

        # The agent's turn in the open chat streams there, as the chat's own turns do.
        reply = "Desk picks the release plan up from here and writes the checklist next."
        model.control(script={"text": reply, "chunkChars": 2, "chunkDelayMs": 40}, queue=[])
        send(driver, "What comes next?")
        wait_for(lambda: state(driver) not in (None, "idle") or None, 30, "the agent's answer streaming in the open chat")
        wait_for(lambda: idle(driver), 60, "the agent's answer to finish")
        check("agent's answer in the open chat", reply in (last_answer(driver) or {}).get("text", ""), True)

        # With the main window hidden to the tray the agent still answers.
        check("close request", driver.invoke("plugin:window|close"), ("ok", None))
        wait_for(lambda: len(visible_windows(env)) == 0 or None, 10, "the window to hide")
        sent = len(emu.bot_texts())
        # Every model request answers the same now, so a background request (a title, a brief) cannot take the answer's script.
        model.control(script={"text": "Still here while hidden.", "chunkChars": 2}, queue=[])
        emu.say("are you there?")
        try:
            wait_for(bot_said(emu, "Still here while hidden.", sent), 60, "the answer while hidden")
        except AssertionError:
            print("bot texts:", emu.bot_texts()[sent:], "model requests:", len(model.requests()))
            raise
        check("answered while the window was hidden", True, True)
        activate_action(env, "tray-open")
        wait_for(lambda: len(visible_windows(env)) == 1 or None, 10, "the window to come back")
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
    print("agents window: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
