"""Answers as a new user meets them, in the real application under Xvfb against the scripted model
server: an answer whose stream stops before its end mark keeps its text, says it was cut off and is
logged as a failed request, and sending the message again answers it; a refused key reads in plain
words with the provider's own text as the detail (the stored answer keeps the raw text); display
math inside a sentence is typeset; a chat whose model its provider no longer offers names it in the
picker; and after a restart a new chat starts with the provider and model the composer had last."""

import json
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, check, failures, isolated_env, wait_for  # noqa: E402
from chat_window_test import ModelServer, add_provider, booted_main, choose_model, click, idle, shot, start  # noqa: E402
from send_window_test import sql  # noqa: E402

CUT_OFF = "The answer was cut off before it finished. Send the message again to retry."


def shots(driver, name):
    """The window in the light and in the dark palette (the page's theme switched for the picture)."""
    shot(driver, f"{name}-light.png")
    driver.script("document.documentElement.dataset.theme = 'dark';")
    shot(driver, f"{name}-dark.png")
    driver.script("document.documentElement.dataset.theme = 'light';")


def type_and_send(driver, text):
    """Types into the composer with key presses and clicks Send as a pointer does."""
    wait_for(lambda: driver.script("return document.getElementById('composer') !== null || null;"), 10, "composer")
    before = driver.script("return document.querySelectorAll('.msg-user').length;")
    driver.send_keys("#composer", text)
    wait_for(lambda: driver.script("const b = document.getElementById('composer-send'); return b && !b.disabled || null;"), 10, "Send")
    driver.click("#composer-send")
    wait_for(lambda: driver.script("return document.querySelectorAll('.msg-user').length;") > before or None, 20, "the sent prompt")


def answer(driver):
    """The last answer once the turn is over: its text, its error lines and whether its footer shows a time."""
    wait_for(lambda: idle(driver), 40, "the turn to end")
    return driver.script(
        "const a = [...document.querySelectorAll('.msg-assistant')].pop(); if (!a) return null;"
        "return {text: a.innerText, errors: [...a.querySelectorAll('.answer-error')].map(e => e.innerText),"
        " timed: /\\d\\.\\d s/.test(a.querySelector('.msg-meta').innerText), id: a.dataset.messageId};")


def stored(driver, message_id):
    return driver.async_script(
        "const done = arguments[arguments.length - 1]; const ipc = window.__VF_IPC__;"
        "ipc.invoke('sqlite_open', {path: 'sqlite:veldra-fenn.db', staleSessionReplacementKey: null}).then(async (o) => {"
        "  const sessionId = typeof o === 'string' ? o : o.sessionId;"
        "  const r = await ipc.invoke('sqlite_select', {sessionId, sql: 'SELECT content FROM messages WHERE id = $1', values: [arguments[0]]});"
        "  await ipc.invoke('sqlite_close', {sessionId}); done(r.length ? r[0].content : null);"
        "}, (e) => done(String(e)));", message_id)


def log_events(driver, event):
    """The application log's lines of `event`, as the page logged them."""
    ok, path = driver.invoke("app_get_log_path")
    assert ok == "ok", path
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            if entry.get("event") == event:
                out.append(entry.get("context") or {})
    return out


def picker(driver):
    return driver.script("const s = document.getElementById('model-picker'); const o = s && s.selectedOptions[0];"
                         "return o ? [o.textContent, o.disabled] : null;")


def main(binary):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    model = ModelServer()
    driver = None
    try:
        driver = start(binary, env)
        click(driver, "#onboarding-skip")
        booted_main(driver)
        add_provider(driver, model.url, name="Scripted Größe")
        choose_model(driver)

        # 1. The stream stops after three pieces of text, with neither a finish reason nor [DONE].
        model.control(queue=[{"text": "Первая часть 🙂 ответа, и потом ещё много", "chunkChars": 5, "endAfter": 4},
                             {"text": "Обрыв", "chunkDelayMs": 0}])
        type_and_send(driver, "Расскажи длинную историю")
        cut = answer(driver)
        check("the text that came stays", cut["text"].startswith("Первая часть 🙂"), True)
        check("a sentence says it was cut off", cut["errors"], [f"Error: {CUT_OFF}"])
        check("the footer still shows", cut["timed"], True)
        check("stored with the cut named", stored(driver, cut["id"]), f"Первая часть 🙂\n\n**Error:** {CUT_OFF}")
        failed = [e for e in log_events(driver, "model_request_failed") if e.get("task") == "chat_turn"]
        check("logged as a failed request", [(e.get("outcome"), e.get("error")) for e in failed], [("failed", CUT_OFF)])
        check("not logged as finished", [e for e in log_events(driver, "model_request_finished") if e.get("task") == "chat_turn"], [])
        shots(driver, "answers-cut-off")
        # Sending the message again answers it whole.
        model.control(queue=[{"text": "Вся история целиком."}])
        type_and_send(driver, "Расскажи длинную историю")
        check("sent again, the answer is whole", answer(driver)["errors"], [])

        # 3. A refused key: plain words first, the provider's own text as the detail; stored as it came.
        model.control(mode="401")
        type_and_send(driver, "Ещё вопрос")
        refused = answer(driver)
        model.control(mode="ok")
        check("the refusal in plain words", refused["errors"][0].split("\n")[0] if refused["errors"] else None,
              "Error: The provider refused the API key. Check the key in Settings → Model providers → Scripted Größe."
              " It said: “invalid api key”.")
        check("the detail", driver.script(
            "return [...document.querySelectorAll('.msg-assistant')].pop().querySelector('.answer-error .failure-detail')?.textContent ?? null;"),
            ' Detail: OpenAI API error 401: {"error":{"message":"invalid api key","type":"invalid_request_error","code":null}}')
        check("stored as the provider said it", stored(driver, refused["id"]),
              '**Error:** OpenAI API error 401: {"error":{"message":"invalid api key","type":"invalid_request_error","code":null}}')
        shots(driver, "answers-refused-key")

        # 9. Display math inside a sentence is typeset, in its paragraph.
        model.control(queue=[{"text": "Эйнштейн: $$E = mc^2$$ — знаменитая формула."}])
        type_and_send(driver, "Формула энергии?")
        answer(driver)
        # (The formula module arrives on first use: the picture settles within a few seconds.)
        math = lambda: driver.script(
            "const a = [...document.querySelectorAll('.msg-assistant')].pop(); const m = a.querySelector('p .md-math-block math');"
            "return [m ? m.getAttribute('display') : null, a.innerText.includes('$$')];")
        try:
            wait_for(lambda: math()[0] or None, 20, "the typeset formula")
        except AssertionError:
            pass
        check("typeset as display math, no dollars left", math(), ["block", False])
        shots(driver, "answers-math")

        # 6. The chat's model is no longer offered by its provider: the picker names it, marked.
        chat = driver.script("return document.querySelector('.chat-list li.active').dataset.conversationId;")
        check("model retired", sql(driver, "UPDATE conversations SET model = 'retired-model-ü' WHERE id = $1", [chat]), 1)
        driver.click("#new-chat")
        driver.click(f".chat-list li[data-conversation-id='{chat}'] .conv")
        # (The chat opens a moment after the click: the picker is read once it shows the chat's model.)
        try:
            wait_for(lambda: (picker(driver) or [""])[0].startswith("retired-model-ü") or None, 20, "the chat's model in the picker")
        except AssertionError:
            pass
        check("the picker names the chat's model", picker(driver), ["retired-model-ü (unavailable)", False])
        shots(driver, "answers-missing-model")

        # After a restart a new chat starts with the provider and model the composer had last.
        choose_model(driver)
        driver.close()
        driver = start(binary, env)
        booted_main(driver)
        wait_for(lambda: driver.script("return document.getElementById('new-chat') !== null || null;"), 20, "the chat list")
        driver.click("#new-chat")
        check("a new chat after a restart takes the last model",
              wait_for(lambda: (lambda p: p if p and p[0] != "Choose a model" else None)(picker(driver)), 20, "the picker's model"),
              ["scripted-model", False])
        model.control(queue=[{"text": "Снова здесь."}, {"text": "Снова", "chunkDelayMs": 0}])
        type_and_send(driver, "Привет после перезапуска")
        check("and it answers", answer(driver)["text"].startswith("Снова здесь."), True)
        shots(driver, "answers-after-restart")
    finally:
        if driver:
            driver.close()
        model.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
