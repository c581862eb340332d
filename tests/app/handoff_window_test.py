"""Handing a chat to a new agent in the real application under Xvfb, against the scripted model
server: the provider added during onboarding (with its name, after a connection test), a chat is answered, "Create agent from chat" hands it to a new agent, and the very next
message, sent the moment the handoff is announced, shows in the open chat together with the agent's
reply, without reopening the chat. Texts are non-ASCII so the chat shows them as typed."""

import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, check, failures, isolated_env, wait_for  # noqa: E402
from chat_window_test import ModelServer, booted_main, choose_model, click, idle, last_answer, send, set_value, shot, start  # noqa: E402


def texts(driver, selector):
    return driver.script("return [...document.querySelectorAll(arguments[0])].map((e) => e.innerText.trim());", selector)


def send_when_handed_off(driver, text):
    """Waits in the page for the handoff notice and sends `text` in the same moment it shows."""
    return driver.async_script(
        "const [text, done] = arguments; const t0 = Date.now();"
        "const tick = () => {"
        "  const n = document.querySelector('.handoff-notice');"
        "  if (!n) return Date.now() - t0 > 30000 ? done('no notice') : setTimeout(tick, 2);"
        "  const el = document.getElementById('composer');"
        "  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(el, text);"
        "  el.dispatchEvent(new Event('input', {bubbles: true}));"
        "  const press = () => { const b = document.getElementById('composer-send'); if (b && !b.disabled) { b.click(); done(n.innerText); } else setTimeout(press, 2); };"
        "  requestAnimationFrame(press);"
        "};"
        "tick();", text)


def main(binary):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    model = ModelServer()
    driver = None
    try:
        driver = start(binary, env)
        # Onboarding offers the kinds and fields of Settings (MLX, which needs an Apple computer, left
        # out here), takes the provider's name and tests the connection before it is added.
        kinds = driver.script("return [...document.querySelectorAll('.onboarding select[name=type] option')].map(o => o.value);")
        check("onboarding offers the kinds of Settings", kinds, ["anthropic", "openai", "openrouter", "ollama"])
        set_value(driver, "select[name=type]", "openai")
        set_value(driver, "input[name=name]", "Lokaler Server ✓")
        set_value(driver, "input[name=api_key]", "sk-handoff-test")
        set_value(driver, "input[name=base_url]", "http://127.0.0.1:9")
        click(driver, "#provider-test")
        failed = wait_for(lambda: driver.script(
            "const t = document.getElementById('provider-test-result'); return t && t.textContent !== 'Testing…' ? t.textContent : null;"), 20, "the failed test")
        check("a failed test in plain words, the detail after it",
              (failed.startswith("Connection failed. Nothing answered at 127.0.0.1, port 9"), "Detail: " in failed), (True, True))
        set_value(driver, "input[name=base_url]", model.url)
        click(driver, "#provider-test")
        check("the test against the model server", wait_for(lambda: driver.script(
            "const t = document.getElementById('provider-test-result'); return t && t.textContent !== 'Testing…' ? t.textContent : null;"), 20,
            "the connection test"), "Connected: 1 model available.")
        shot(driver, "onboarding-provider.png")
        click(driver, "#onboarding-add")
        booted_main(driver)
        choose_model(driver)
        check("the provider keeps its name", driver.script(
            "return [...document.querySelectorAll('#model-picker optgroup')].map(g => g.label).filter(l => l !== 'Model routers');"), ["Lokaler Server ✓"])

        # An ordinary chat with an answer.
        model.control(script={"text": "Plan: draft the notes first."}, queue=[])
        send(driver, "Plane die Veröffentlichung")
        wait_for(lambda: idle(driver), 30, "the chat answer")

        # Handed to a new agent made from the chat; the next message goes the moment that is announced.
        reply = "Der neue Agent übernimmt: zuerst die Notizen, dann die Prüfliste."
        model.control(script={"text": reply, "chunkChars": 3, "chunkDelayMs": 20}, queue=[])
        click(driver, "#handoff-menu")
        wait_for(lambda: driver.script("return document.getElementById('handoff-create') !== null || null;"), 20, "the handoff menu")
        click(driver, "#handoff-create")
        notice = send_when_handed_off(driver, "Was kommt als Nächstes?")
        check("handed off to a new agent", notice.startswith("Agent created from chat"), True)
        # The chat is the agent's now: its notice hangs below the header, not over it, until dismissed.
        check("the notice leaves the header free", driver.script(
            "const n = document.querySelector('.handoff-notice').getBoundingClientRect(), h = document.querySelector('.chat-head').getBoundingClientRect();"
            "return n.top >= h.bottom - 0.5;"), True)
        shot(driver, "chat-handoff-notice-light.png")
        driver.script("document.documentElement.dataset.theme = 'dark';")
        shot(driver, "chat-handoff-notice-dark.png")
        driver.script("document.documentElement.dataset.theme = 'light';")
        wait_for(lambda: "Was kommt als Nächstes?" in texts(driver, ".msg-user") or None, 30, "the message in the open chat")
        wait_for(lambda: reply in (last_answer(driver) or {}).get("text", "") or None, 60, "the agent's reply in the open chat")
        wait_for(lambda: idle(driver), 30, "the agent's turn to end")
        check("the message shows once", texts(driver, ".msg-user").count("Was kommt als Nächstes?"), 1)
        driver.click(".handoff-notice-close")
        check("the notice dismissed", driver.script("return document.querySelector('.handoff-notice');"), None)
        sent = [r for r in model.requests() if r["path"].endswith("/chat/completions") and "Was kommt als Nächstes?" in str(r["body"].get("messages"))]
        check("the message reached the model once as the agent's turn", len([r for r in sent if r["body"].get("tools")]), 1)
        shot(driver, "chat-handoff-first-message.png")

        # A second chat handed to that agent, the next message again sent at once.
        click(driver, "#new-chat")
        model.control(script={"text": "Zweiter Plan."}, queue=[])
        send(driver, "Noch ein Plan, bitte")
        wait_for(lambda: idle(driver), 30, "the second chat's answer")
        reply2 = "Derselbe Agent macht hier weiter — Schritt für Schritt."
        model.control(script={"text": reply2, "chunkChars": 3, "chunkDelayMs": 20}, queue=[])
        click(driver, "#handoff-menu")
        wait_for(lambda: driver.script("return document.querySelector('.handoff-agent') !== null || null;"), 20, "the agent in the handoff menu")
        click(driver, ".handoff-agent")
        notice = send_when_handed_off(driver, "Und jetzt?")
        check("handed off to the agent", notice.startswith("Chat handed off"), True)
        wait_for(lambda: "Und jetzt?" in texts(driver, ".msg-user") or None, 30, "the second message in the open chat")
        wait_for(lambda: reply2 in (last_answer(driver) or {}).get("text", "") or None, 60, "the agent's second reply in the open chat")
        wait_for(lambda: idle(driver), 30, "the agent's second turn to end")
        check("the second message shows once", texts(driver, ".msg-user").count("Und jetzt?"), 1)
    finally:
        if driver:
            driver.close()
        model.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("handoff window: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
