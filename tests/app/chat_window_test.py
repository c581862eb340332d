"""A conversation in the real application under Xvfb against the scripted model server: a provider
added in Settings, a streamed answer, a second one stopped with Esc, a tool call allowed from its card
(grouped commands allowed for the chat, a refusal the model hears, a saved rule on the permissions page),
the conversation found again after a restart, an answer cut off by SIGKILL shown from its draft, and
HTML in a reply shown as text without any request to the address it names."""

import glob
import http.server
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from windowkit import Xvfb, WebDriver, bus_name_owned, check, failures, isolated_env, one_window, wait_for  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
MODEL_SERVER = os.path.join(HERE, "..", "fakes", "model_server.mjs")
SHOTS = os.environ.get("VF_SCREENSHOT_DIR")


class ModelServer:
    def __init__(self):
        self.proc = subprocess.Popen(["node", MODEL_SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.url = f"http://127.0.0.1:{json.loads(self.proc.stdout.readline())['port']}"

    def control(self, **body):
        req = urllib.request.Request(self.url + "/__control", data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def requests(self):
        with urllib.request.urlopen(self.url + "/__requests", timeout=10) as r:
            return json.loads(r.read())

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Sink(http.server.BaseHTTPRequestHandler):
    """A loopback server that only counts requests (a reply's image must never reach it)."""
    hits = []

    def do_GET(self):
        Sink.hits.append(self.path)
        self.send_response(200)
        self.end_headers()

    def log_message(self, *args):
        pass


def shot(driver, name):
    if SHOTS:
        # Two frames, so the picture shows what the checks just read.
        driver.async_script("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));")
        driver.screenshot(os.path.join(SHOTS, name))


def set_value(driver, selector, value):
    driver.script("const el = document.querySelector(arguments[0]);"
                  "const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : el.tagName === 'SELECT' ? HTMLSelectElement.prototype : HTMLInputElement.prototype;"
                  "Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, arguments[1]);"
                  "el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true}));", selector, value)


def click(driver, selector):
    driver.script("document.querySelector(arguments[0]).click();", selector)


def open_provider_form(driver, url, name="Scripted"):
    """Settings, then a new OpenAI-compatible provider filled in (not saved)."""
    click(driver, "[data-view='settings']")
    wait_for(lambda: driver.script("return document.getElementById('provider-add') !== null || null;"), 20, "provider settings")
    click(driver, "#provider-add")
    set_value(driver, ".provider-form select[name=type]", "openai")
    set_value(driver, ".provider-form input[name=name]", name)
    set_value(driver, ".provider-form input[name=api_key]", "sk-test-1234567890abcdef")
    set_value(driver, ".provider-form input[name=base_url]", url)


def add_provider(driver, url, name="Scripted"):
    open_provider_form(driver, url, name)
    click(driver, "#provider-save")
    wait_for(lambda: driver.script("return document.querySelector('.provider-list li') !== null || null;"), 20, "provider row")


def wait_for_model(driver, model="scripted-model"):
    """Back to the conversation view, once the model picker lists `model`."""
    driver.script("document.querySelector('.sidebar .nav').click();")
    wait_for(lambda: driver.script("return [...document.querySelectorAll('#model-picker option')].some(o => o.textContent === arguments[0]) || null;", model),
             20, "model list")


def choose_model(driver, model="scripted-model"):
    """Back to the conversation view, with `model` picked once the list has it."""
    wait_for_model(driver, model)
    driver.script("const s = document.getElementById('model-picker'); const o = [...s.options].find(o => o.textContent === arguments[0]);"
                  "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, o.value);"
                  "s.dispatchEvent(new Event('change', {bubbles: true}));", model)


def booted_main(driver):
    wait_for(lambda: driver.script("return document.documentElement.dataset.booted === 'main' || null;"), 40, "main shell")
    wait_for(lambda: driver.script("return document.getElementById('boot-splash') === null || null;"), 10, "splash")


def onboard(driver, url, key):
    """The first start's provider form filled in with an OpenAI-compatible model server and added; returns
    once the main view has booted."""
    set_value(driver, "select[name=type]", "openai")
    set_value(driver, "input[name=api_key]", key)
    set_value(driver, "input[name=base_url]", url)
    click(driver, "#onboarding-add")
    booted_main(driver)


def send(driver, text):
    wait_for(lambda: driver.script("return document.getElementById('composer') !== null || null;"), 10, "composer")
    last = "const u = [...document.querySelectorAll('.msg-user')].pop(); return u ? u.dataset.messageId : '';"
    shown = driver.script(last)
    set_value(driver, "#composer", text)
    wait_for(lambda: driver.script("const b = document.querySelector('#composer-send'); return b && !b.disabled || null;"), 10, "send button")
    click(driver, "#composer-send")
    # The prompt is prepared before its turn starts: wait until it shows (as the last prompt: a long
    # chat draws only the messages near its end).
    wait_for(lambda: driver.script(last) != shown or None, 20, "the sent prompt")


def state(driver):
    return driver.script("const m = document.querySelector('.messages'); return m ? m.dataset.assistantState : null;")


def last_answer(driver):
    return driver.script("const a = [...document.querySelectorAll('.msg-assistant')].pop();"
                         "return a ? {text: a.innerText, streaming: a.dataset.streaming, tags: [...a.querySelectorAll('.tag')].map(t => t.dataset.tag)} : null;")


def message_texts(driver):
    """The text of every message of the open chat in order, read as a person reads a long chat: the list
    scrolled from its top to its end (it draws only the messages near the view)."""
    # At each place the rows are read once the list has drawn them: the same rows two frames apart (a
    # loaded machine may take a few frames to draw the rows a scroll brought into view). The top is
    # reached again until the list stays there (the rows it lays out above may move the view).
    return driver.async_script(
        "const done = arguments[0]; const el = document.querySelector('.messages'); const seen = new Map();"
        "const drawn = () => [...el.querySelectorAll('.msg')].map((m) => m.dataset.messageId).join(',');"
        "const frames = (f) => requestAnimationFrame(() => requestAnimationFrame(f));"
        "const settled = (then, last = null, left = 60) => frames(() => {"
        "  const now = drawn(); if (now === last || left === 0) then(); else settled(then, now, left - 1);"
        "});"
        "const step = () => settled(() => {"
        "  for (const m of el.querySelectorAll('.msg')) seen.set(m.dataset.messageId, m.innerText);"
        "  if (el.scrollTop + el.clientHeight >= el.scrollHeight - 2) return done([...seen.values()]);"
        "  el.scrollTop += el.clientHeight / 2; step();"
        "});"
        "const toTop = (left = 30) => { el.scrollTop = 0; settled(() => (el.scrollTop === 0 || left === 0 ? step() : toTop(left - 1))); };"
        "toTop();")


def idle(driver):
    return state(driver) == "idle" or None


def draft_partials(root):
    """How many times "partial" is in the text of the longest answer draft the application has stored."""
    found = glob.glob(os.path.join(root, "**", "veldra-fenn.db"), recursive=True)
    if not found:
        return 0
    try:
        with sqlite3.connect(f"file:{found[0]}?mode=ro", uri=True, timeout=5) as db:
            rows = db.execute("SELECT payload FROM assistant_turn_drafts").fetchall()
    except sqlite3.Error:
        return 0
    return max((str(json.loads(payload).get("content", "")).count("partial") for (payload,) in rows), default=0)


def app_pid(driver):
    out = subprocess.run(["pgrep", "-P", str(driver.proc.pid)], capture_output=True, text=True).stdout.split()
    return int(out[0]) if out else None


def start(binary, env, log=None):
    wait_for(lambda: not bus_name_owned(env), 90, "the previous instance to leave the session bus")  # a loaded machine may take a while to wind down
    driver = WebDriver(binary, env, log=log)
    wait_for(lambda: driver.script("return document.documentElement.dataset.booted || null;"), 40, "front-end boot")
    return driver


def resize(driver, env, w, h):
    """The main window resized to w by h (xdotool), once the page has that size."""
    subprocess.run(["xdotool", "windowsize", one_window(env, 20, "the main window"), str(w), str(h)], env=env, check=True, timeout=10)
    wait_for(lambda: driver.script("return window.innerWidth === arguments[0] && window.innerHeight === arguments[1] || null;", w, h),
             20, f"the {w}x{h} window")


def wide(driver):
    """How much the page and the content pane are wider than they show: [0, 0] when nothing sticks out."""
    return driver.script("const c = document.querySelector('.content');"
                         " return [document.documentElement.scrollWidth - window.innerWidth, c ? c.scrollWidth - c.clientWidth : 0];")


def set_workspace(driver, path):
    """Sets `path` as the workspace of every conversation (on their rows); answers the rows changed."""
    return driver.async_script(
        "const done = arguments[arguments.length - 1]; const ipc = window.__VF_IPC__;"
        "ipc.invoke('sqlite_open', {path: 'sqlite:veldra-fenn.db', staleSessionReplacementKey: null}).then(async (o) => {"
        "  const sessionId = typeof o === 'string' ? o : o.sessionId;"
        "  const r = await ipc.invoke('sqlite_execute', {sessionId, sql: 'UPDATE conversations SET workspace_path = $1', values: [arguments[0]]});"
        "  await ipc.invoke('sqlite_close', {sessionId}); done(r.rowsAffected);"
        "}, (e) => done(String(e)));", path)


def open_first_conversation(driver, title=None):
    wait_for(lambda: driver.script("return document.querySelectorAll('.chat-list li').length || null;"), 20, "conversation list")
    if title:
        wait_for(lambda: driver.script("return [...document.querySelectorAll('.chat-list .conv')].some(b => b.textContent.includes(arguments[0])) || null;", title),
                 20, f"conversation {title!r}")
    driver.script("[...document.querySelectorAll('.chat-list .conv')].find(b => !arguments[0] || b.textContent.includes(arguments[0])).click();", title)


def main(binary):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    model = ModelServer()
    sink = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Sink)
    threading.Thread(target=sink.serve_forever, daemon=True).start()
    sink_url = f"http://127.0.0.1:{sink.server_address[1]}"
    driver = None
    try:
        driver = start(binary, env)
        click(driver, "#onboarding-skip")
        booted_main(driver)

        # A provider added in Settings, its connection tested, its key shown masked.
        open_provider_form(driver, model.url)
        click(driver, "#provider-test")
        check("connection test", wait_for(lambda: driver.script(
            "const t = document.getElementById('provider-test-result'); return t && t.textContent !== 'Testing…' ? t.textContent : null;"),
            20, "connection test"), "Connected: 1 model available.")
        click(driver, "#provider-save")
        listed = wait_for(lambda: driver.script("const li = document.querySelector('.provider-list li'); return li ? li.innerText : null;"), 20, "provider row")
        check("provider listed with its key masked", ("Scripted" in listed, "1234567890abcdef" in listed), (True, False))
        shot(driver, "chat-settings-provider.png")

        # Pick the model in the conversation view.
        choose_model(driver)

        # 1. A streamed answer, then the chat is named.
        answer = "Hello! This answer arrives in many small pieces so the window can show it growing."
        model.control(queue=[{"text": answer, "chunkChars": 3, "chunkDelayMs": 40}, {"text": "Streaming Hello Chat", "chunkDelayMs": 0}])
        send(driver, "Say hello slowly")
        lengths = set()

        def grown():
            a = last_answer(driver)
            if a and a["streaming"] == "true" and a["text"].strip():
                lengths.add(len(a["text"]))
            return len(lengths) >= 3 or None
        wait_for(grown, 20, "partial answers")
        shot(driver, "chat-streaming.png")
        wait_for(lambda: idle(driver), 30, "the first answer")
        check("answer streamed in several steps", len(lengths) >= 3, True)
        check("whole answer shown", answer in last_answer(driver)["text"], True)
        wait_for(lambda: driver.script("return [...document.querySelectorAll('.chat-list .conv')].some(b => b.textContent.includes('Streaming Hello Chat')) || null;"),
                 20, "conversation title")

        # 2. A second answer stopped with Esc keeps what arrived, marked stopped.
        # From here each scripted answer waits for its own request (`when`): a background request of an
        # earlier turn (a title, a memory update) that arrives late on a loaded machine must not take it.
        model.control(queue=[{"text": "word " * 400, "chunkChars": 5, "chunkDelayMs": 60, "when": "Write a very long answer"}])
        send(driver, "Write a very long answer")
        wait_for(lambda: (last_answer(driver) or {}).get("text", "").count("word") >= 3 or None, 20, "the long answer")
        driver.script("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
        wait_for(lambda: idle(driver), 20, "the stop")
        stopped = last_answer(driver)
        check("stopped answer kept and marked", ("word" in stopped["text"], "cancelled" in stopped["tags"], stopped["text"].count("word") < 400),
              (True, True, True))

        # 3. A tool call waits on its card; allowed, the card completes with the command's output.
        # The chat works in a folder of its own inside the managed workspaces (set on its row).
        status, allow = driver.invoke("get_mount_allowlist")
        check("mount allowlist", status, "ok")
        work = os.path.join(next(r["path"] for r in allow["allowed_roots"] if r["path"] != "*"), "chat-test")
        os.makedirs(work, exist_ok=True)
        check("workspace set on the conversation", set_workspace(driver, work), 1)
        model.control(queue=[{"text": "", "when": "Run echo for me", "toolCall": {"id": "call_tool_1", "name": "shell", "arguments": {"command": "echo tool-ran-here"}}},
                             {"text": "The command printed tool-ran-here.", "when": "call_tool_1"}])
        send(driver, "Run echo for me")
        wait_for(lambda: driver.script("return document.getElementById('permission-allow-once') !== null || null;"), 20, "the permission card")
        check("card pending while asking", driver.script("return document.querySelector('.tool-card').dataset.status;"), "pending")
        # A command that cannot be grouped offers no "Allow similar"; its card names the rule it would save.
        card = driver.script(
            "const c = document.querySelector('.permission-card'); return {similar: !!c.querySelector('#permission-allow-session'),"
            " always: !!c.querySelector('#permission-always-allow'), bypass: !!c.querySelector('#permission-bypass-all'), key: c.dataset.ruleKey};")
        check("full card for an exact command", (card["similar"], card["always"], card["bypass"], card["key"].startswith("terminal.host.exact.")),
              (False, True, True, True))
        shot(driver, "chat-permission.png")
        click(driver, "#permission-allow-once")
        wait_for(lambda: idle(driver), 30, "the tool turn")
        card = driver.script("const c = [...document.querySelectorAll('.tool-card')].pop(); return {status: c.dataset.status, text: c.textContent};")
        check("tool card completed with output", (card["status"], "tool-ran-here" in card["text"]), ("completed", True))
        driver.script("[...document.querySelectorAll('.tool-card')].pop().open = true;")
        shot(driver, "chat-tool-completed.png")

        # 3b. The model asks a question; the wizard's answer becomes the call's result.
        model.control(queue=[{"text": "", "when": "Set up storage", "toolCall": {"id": "call_ask_1", "name": "request_clarification", "arguments": {
            "title": "Pick a database", "questions": [{"id": "db", "type": "single_choice", "title": "Which one?",
                                                      "options": [{"id": "pg", "label": "Postgres"}, {"id": "lite", "label": "SQLite"}]}]}}},
                             {"text": "SQLite it is.", "when": "call_ask_1"}])
        send(driver, "Set up storage")
        wait_for(lambda: driver.script("return document.querySelector('.clarification') !== null || null;"), 20, "the questions")
        check("asking state", state(driver), "awaiting_clarification")
        driver.script("[...document.querySelectorAll('.clarification .option')].find(l => l.textContent.includes('SQLite')).querySelector('input').click();")
        shot(driver, "chat-questions.png")
        driver.script("[...document.querySelectorAll('.clarification button')].find(b => b.textContent === 'Send answers').click();")
        wait_for(lambda: idle(driver), 20, "the answered turn")
        asked = driver.script("const c = [...document.querySelectorAll('.tool-card')].pop(); return {status: c.dataset.status, text: c.textContent};")
        check("question card completed with the answer", (asked["status"], '"selectedOptionIds":["lite"]' in asked["text"]), ("completed", True))

        # 3c. "Allow similar" runs a listing, and a second similar listing runs without asking.
        with open(os.path.join(work, "notes.txt"), "w") as f:
            f.write("kept notes\n")
        model.control(queue=[{"text": "", "when": "List the folder twice",
                              "toolCall": {"id": "call_ls_1", "name": "shell", "arguments": {"command": "ls"}}},
                             {"text": "", "when": "call_ls_1", "toolCall": {"id": "call_ls_2", "name": "shell", "arguments": {"command": "ls -a"}}},
                             {"text": "Both listings done.", "when": "call_ls_2"}])
        send(driver, "List the folder twice")
        wait_for(lambda: driver.script("return document.getElementById('permission-allow-session') !== null || null;"), 20, "the grouped card")
        check("grouped rule key", driver.script("return document.querySelector('.permission-card').dataset.ruleKey;"), "terminal.host.read.ls")
        shot(driver, "chat-permission-similar.png")
        click(driver, "#permission-allow-session")
        # The second call would wait on a card if it asked: the turn ends without one.
        wait_for(lambda: idle(driver), 30, "the listing turn")
        listed = driver.script("return [...document.querySelectorAll('.tool-card')].slice(-2).map(c => ({status: c.dataset.status, text: c.textContent}));")
        check("both listings ran", [(c["status"], "notes.txt" in c["text"]) for c in listed], [("completed", True), ("completed", True)])

        # 3d. "Deny" gives the model the refusal.
        model.control(queue=[{"text": "", "when": "Delete the notes", "toolCall": {"id": "call_rm_1", "name": "shell", "arguments": {"command": "rm notes.txt"}}},
                             {"text": "I will leave the notes alone.", "when": "call_rm_1"}])
        send(driver, "Delete the notes")
        wait_for(lambda: driver.script("return document.getElementById('permission-deny') !== null || null;"), 20, "the delete card")
        click(driver, "#permission-deny")
        wait_for(lambda: idle(driver), 30, "the refused turn")
        tool_msgs = [m for r in model.requests() if r["path"].endswith("/chat/completions")
                     for m in (r["body"] or {}).get("messages", []) if m.get("role") == "tool" and m.get("tool_call_id") == "call_rm_1"]
        check("the model got the refusal", [m.get("content") for m in tool_msgs][-1:], ["Permission denied by user"])
        check("the file is still there", os.path.exists(os.path.join(work, "notes.txt")), True)

        # 3e. "Always allow" saves a rule that the permissions page lists.
        model.control(queue=[{"text": "", "when": "Read the notes", "toolCall": {"id": "call_cat_1", "name": "shell", "arguments": {"command": "cat notes.txt"}}},
                             {"text": "The notes say: kept notes.", "when": "call_cat_1"}])
        send(driver, "Read the notes")
        wait_for(lambda: driver.script("return document.getElementById('permission-always-allow') !== null || null;"), 20, "the read card")
        click(driver, "#permission-always-allow")
        wait_for(lambda: idle(driver), 30, "the read turn")
        click(driver, "[data-view='settings']")
        wait_for(lambda: driver.script("return document.getElementById('settings-open-permissions') !== null || null;"), 20, "settings pages")
        click(driver, "#settings-open-permissions")
        rule = wait_for(lambda: driver.script(
            "const r = document.querySelector('#permissions-rules tr[data-rule-key=\"terminal.host.read.cat\"]'); return r ? r.innerText : null;"),
            20, "the saved rule")
        check("saved rule listed", ("conversation" in rule, "allow" in rule), (True, True))
        shot(driver, "chat-permissions-page.png")
        click(driver, "#settings-back")
        click(driver, "#settings-open-data-protection")
        wait_for(lambda: driver.script("return document.getElementById('dp-stats') !== null || null;"), 20, "the data protection page")
        driver.script("document.querySelector('.sidebar .nav').click();")
        wait_for(lambda: driver.script("return document.getElementById('composer') !== null || null;"), 20, "back in the chat")

        # 4. HTML in a reply is text: no image request, no script run.
        model.control(queue=[{"text": f"Look: <img src={sink_url}/x> and <script>window.__ran = 1</script> ![pic]({sink_url}/y.png) end.", "when": "Show me markup"}])
        send(driver, "Show me markup")
        wait_for(lambda: idle(driver), 20, "the markup answer")
        shown = driver.script("const a = [...document.querySelectorAll('.msg-assistant')].pop();"
                              "return {text: a.innerText, imgs: document.querySelectorAll('.messages img').length,"
                              " scripts: document.querySelectorAll('.messages script').length, ran: window.__ran === 1};")
        time.sleep(1)
        check("markup shown as text", (f"<img src={sink_url}/x>" in shown["text"], "<script>" in shown["text"]), (True, True))
        check("no image or script element, nothing ran", (shown["imgs"], shown["scripts"], shown["ran"]), (0, 0, False))
        check("the loopback server saw no request", Sink.hits, [])
        shot(driver, "chat-markup-as-text.png")

        # 5. A restart finds the conversation with its messages.
        driver.close()
        driver = start(binary, env)
        booted_main(driver)
        open_first_conversation(driver, "Streaming Hello Chat")
        wait_for(lambda: driver.script("return document.querySelectorAll('.msg').length >= 10 || null;"), 20, "stored messages")
        texts = message_texts(driver)
        check("conversation restored", (any(answer in t for t in texts), any("tool-ran-here" in t for t in texts)), (True, True))

        # 6. SIGKILL while an answer streams: after the restart it shows from its draft.
        model.control(queue=[{"text": "partial " * 300, "chunkChars": 8, "chunkDelayMs": 50, "when": "Stream until the window dies"}])
        send(driver, "Stream until the window dies")
        wait_for(lambda: (last_answer(driver) or {}).get("text", "").count("partial") >= 20 or None, 30, "the streaming answer")
        # The draft of the answer so far is written (it trails the page by its interval).
        wait_for(lambda: draft_partials(root) >= 20 or None, 30, "the streaming answer's draft")
        pid = app_pid(driver)
        check("found the application process", pid is not None, True)
        os.kill(pid, signal.SIGKILL)
        driver.close()
        driver = start(binary, env)
        booted_main(driver)
        open_first_conversation(driver, "Streaming Hello Chat")
        recovered = wait_for(lambda: driver.script(
            "const a = [...document.querySelectorAll('.msg-assistant')].find(m => m.querySelector('[data-tag=recovered]'));"
            "return a ? a.innerText : null;"), 20, "the recovered draft")
        check("draft shown after SIGKILL", recovered.count("partial") >= 20, True)
        shot(driver, "chat-recovered-draft.png")
    finally:
        if driver:
            driver.close()
        model.close()
        sink.shutdown()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
