"""The composer in the real application under Xvfb against the scripted model server: typing "/"
opens the command palette, a built-in command answers in the reply panel without a model request, a
saved shortcut expands before it is sent, a prompt typed while a turn runs is queued and sent
after it, and a chat's folder is typed in (a missing one is refused) so that the workspace scout can
pause for a review of its files before the prompt goes out."""

import json
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from windowkit import Xvfb, check, failures, isolated_env, wait_for  # noqa: E402
from chat_window_test import ModelServer, add_provider, booted_main, choose_model, click, idle, set_value, shot, start  # noqa: E402


def sql(driver, statement, values):
    return driver.async_script(
        "const done = arguments[arguments.length - 1]; const ipc = window.__VF_IPC__;"
        "ipc.invoke('sqlite_open', {path: 'sqlite:veldra-fenn.db', staleSessionReplacementKey: null}).then(async (o) => {"
        "  const sessionId = typeof o === 'string' ? o : o.sessionId;"
        "  const r = await ipc.invoke('sqlite_execute', {sessionId, sql: arguments[0], values: arguments[1]});"
        "  await ipc.invoke('sqlite_close', {sessionId}); done(r.rowsAffected);"
        "}, (e) => done(String(e)));", statement, values)


def chat_requests(model):
    return [r for r in model.requests() if r["method"] == "POST" and r["path"].endswith("/chat/completions")]


def last_user_text(request):
    users = [m for m in request["body"].get("messages", []) if m.get("role") == "user"]
    content = users[-1]["content"] if users else ""
    return content if isinstance(content, str) else json.dumps(content)


def type_text(driver, text):
    wait_for(lambda: driver.script("return document.getElementById('composer') !== null || null;"), 10, "composer")
    set_value(driver, "#composer", text)


def submit(driver, button="#composer-send"):
    wait_for(lambda: driver.script("const b = document.querySelector(arguments[0]); return b && !b.disabled || null;", button), 10, button)
    click(driver, button)


def palette(driver):
    return driver.script("const p = document.getElementById('slash-palette'); if (!p) return null;"
                         "return {sections: [...p.querySelectorAll('.palette-section')].map(s => s.textContent),"
                         " names: [...p.querySelectorAll('[role=option]')].map(o => o.dataset.name)};")


def last_answer_text(driver):
    return driver.script("const a = [...document.querySelectorAll('.msg-assistant')].pop(); return a ? a.innerText.trim() : null;")


def main(binary):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    model = ModelServer()
    driver = None
    try:
        driver = start(binary, env)
        click(driver, "#onboarding-skip")
        booted_main(driver)

        # A provider and its model.
        add_provider(driver, model.url)
        choose_model(driver)

        # A saved shortcut the palette offers under "My shortcuts".
        check("shortcut saved", sql(driver, "INSERT INTO shortcuts (id, scope_type, name, description, prompt_template, input_hint)"
                                            " VALUES ('sc1', 'global', 'standup', 'Daily standup', 'Give me the standup summary.', '<day>')", []), 1)

        # 1. "/" opens the palette; an untouched new chat offers the first built-in commands only.
        type_text(driver, "/")
        shown = wait_for(lambda: (lambda p: p if p and "standup" in p["names"] else None)(palette(driver)), 10, "the palette with the shortcut")
        check("palette sections", shown["sections"][:2], ["Built in", "My shortcuts"])
        check("new chat's built-in commands", [n for n in shown["names"] if n != "standup"][:6], ["help", "status", "ai", "model", "list-skills", "goal"])
        check("shortcut offered", "standup" in shown["names"], True)
        shot(driver, "send-palette.png")
        type_text(driver, "/hel")
        check("palette filters by prefix", wait_for(lambda: (palette(driver) or {}).get("names") == ["help"] or None, 10, "filtered palette"), True)
        type_text(driver, "/Models ")
        check("an action command keeps its entry open after a space",
              wait_for(lambda: (palette(driver) or {}).get("names") == ["model"] or None, 10, "the model entry"), True)
        type_text(driver, "/help ")
        check("other commands close the palette on a space", wait_for(lambda: palette(driver) is None or None, 10, "closed palette"), True)

        # 2. A built-in command answers in the reply panel; no model request.
        before = len(chat_requests(model))
        type_text(driver, "/help")
        submit(driver)
        reply = wait_for(lambda: driver.script("const r = document.getElementById('command-reply'); return r ? {title: r.getAttribute('aria-label'), text: r.innerText} : null;"),
                         10, "the command reply")
        check("reply titled", reply["title"], "Quick actions")
        check("reply lists the commands", "/list-skills" in reply["text"] and "Type / to browse" in reply["text"], True)
        check("palette closed", palette(driver), None)
        check("no model request for a command", len(chat_requests(model)), before)
        shot(driver, "send-command-reply.png")

        # 3. The shortcut expands before it is sent; the chat shows what was typed.
        model.control(queue=[{"text": "Standup: all good."}, {"text": "Standup Chat", "chunkDelayMs": 0}])
        type_text(driver, "/standup today")
        submit(driver)
        wait_for(lambda: driver.script("return [...document.querySelectorAll('.msg-assistant')].some(a => a.innerText.includes('Standup: all good.')) || null;"),
                 30, "the shortcut's answer")
        wait_for(lambda: idle(driver), 30, "the shortcut turn")
        sent = chat_requests(model)[before]
        check("shortcut expanded for the model", last_user_text(sent), "Give me the standup summary.\n\nExtra context from me:\ntoday")
        check("typed text shown", driver.script("return [...document.querySelectorAll('.msg-user')].map(m => m.innerText.trim());")[-1:], ["/standup today"])

        # 4. A prompt typed while a turn runs waits in the queue and is sent after it.
        model.control(queue=[{"text": "slow " * 80, "chunkChars": 5, "chunkDelayMs": 50}, {"text": "Queued prompt answered."}])
        type_text(driver, "Write slowly")
        submit(driver)
        wait_for(lambda: driver.script("return document.getElementById('composer-queue') !== null || null;"), 20, "the running turn")
        type_text(driver, "And then this")
        submit(driver, "#composer-queue")
        queued = wait_for(lambda: driver.script("const q = [...document.querySelectorAll('.queue-panel .queue-item .queue-text')].map(t => t.textContent); return q.length ? q : null;"),
                          10, "the queued prompt")
        check("prompt queued while busy", queued, ["And then this"])
        shot(driver, "send-queued.png")
        wait_for(lambda: driver.script("return [...document.querySelectorAll('.msg-assistant')].some(a => a.innerText.includes('Queued prompt answered.')) || null;"),
                 60, "the queued prompt's answer")
        wait_for(lambda: idle(driver), 30, "the queued turn")
        users = driver.script("return [...document.querySelectorAll('.msg-user')].map(m => m.innerText.trim());")
        check("queued prompt sent after the running turn", users[-2:], ["Write slowly", "And then this"])
        check("queue emptied", driver.script("return document.querySelectorAll('.queue-panel .queue-item').length;"), 0)

        # 5. A new chat's folder is typed in; a missing folder and a file are refused with a clear error.
        ws = os.path.join(root, "scout-ws")
        os.makedirs(os.path.join(ws, "src"))
        for name, fn in (("login.ts", "loginUser"), ("logout.ts", "logoutUser")):
            with open(os.path.join(ws, "src", name), "w") as f:
                f.write(f"export function {fn}(name: string) {{\n  return name.length > 0;\n}}\n")
        click(driver, "#new-chat")
        wait_for(lambda: driver.script("return document.getElementById('workspace-choose') !== null || null;"), 10, "the folder control")
        click(driver, "#workspace-choose")
        for typed, error in ((os.path.join(root, "no-such-folder"), "That folder does not exist on this computer."),
                             (os.path.join(ws, "src", "login.ts"), "That path is a file, not a folder.")):
            set_value(driver, "#workspace-path", typed)
            click(driver, "#workspace-use")
            check(f"refused: {os.path.basename(typed)}", wait_for(lambda: driver.script(
                "const e = document.getElementById('workspace-error'); return e ? e.textContent : null;"), 10, "the folder error"), error)
        set_value(driver, "#workspace-path", ws)
        click(driver, "#workspace-use")
        check("folder taken", wait_for(lambda: driver.script(
            "const e = document.getElementById('workspace-current'); return e ? [e.textContent, e.title] : null;"), 10, "the chosen folder"),
            ["Folder: scout-ws", ws])

        # 6. The scout with "Review before sending": the turn stops at the review, nothing reaches the model.
        wait_for(lambda: driver.script("return document.getElementById('scout-enabled') !== null || null;"), 10, "the scout switch")
        click(driver, "#scout-enabled")
        wait_for(lambda: driver.script("return !document.getElementById('scout-confirm').disabled || null;"), 10, "the review switch")
        click(driver, "#scout-confirm")
        before = len(chat_requests(model))
        type_text(driver, "fix the loginUser and logoutUser checks")
        submit(driver)
        drawer = wait_for(lambda: driver.script(
            "const d = document.querySelector('.scout-drawer'); if (!d) return null;"
            "return {prompt: d.querySelector('#scout-review-prompt').value, files: [...d.querySelectorAll('.scout-files code')].map(c => c.textContent)};"),
            30, "the review drawer")
        check("drawer holds the prompt", drawer["prompt"], "fix the loginUser and logoutUser checks")
        check("drawer lists the picked files", sorted(drawer["files"]), ["src/login.ts", "src/logout.ts"])
        wait_for(lambda: idle(driver), 10, "the review turn")
        reply = last_answer_text(driver)
        check("review reply", ("Review context before sending" in reply, "Review the selected context, then send when ready." in reply), (True, True))
        check("nothing sent before the review", len(chat_requests(model)), before)
        check("composer left empty", driver.script("return document.getElementById('composer').value;"), "")
        shot(driver, "send-scout-review.png")

        # Untick one file, edit the prompt and send: only the kept file goes with the edited prompt.
        model.control(queue=[{"text": "Fixed the login check."}, {"text": "Login Fix", "chunkDelayMs": 0}])
        driver.script("[...document.querySelectorAll('.scout-files li')].find(li => li.textContent.includes('logout.ts')).querySelector('input').click();")
        set_value(driver, "#scout-review-prompt", "fix only the loginUser check")
        click(driver, "#scout-review-send")
        wait_for(lambda: driver.script("return [...document.querySelectorAll('.msg-assistant')].some(a => a.innerText.includes('Fixed the login check.')) || null;"),
                 30, "the reviewed prompt's answer")
        wait_for(lambda: idle(driver), 30, "the reviewed turn")
        sent = last_user_text(chat_requests(model)[before])
        points = sent[sent.index("## Suggested starting points"):sent.index("## Project map")]
        check("kept file sent", ("### 1. src/login.ts" in points, "logout.ts" in points), (True, False))
        check("edited prompt sent", "## Original request\nfix only the loginUser check\n" in sent, True)
        check("edited prompt shown", driver.script("return [...document.querySelectorAll('.msg-user')].map(m => m.innerText.trim());")[-1:],
              ["fix only the loginUser check"])
        check("drawer closed and scout switched off", driver.script(
            "return [document.querySelector('.scout-drawer') === null, document.getElementById('scout-enabled').checked];"), [True, False])
    finally:
        if driver:
            driver.close()
        model.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
