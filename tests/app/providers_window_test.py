"""Model providers in Settings in the real application under Xvfb, driven as a user drives them (the
pointer through WebDriver, keys with xdotool, the names typed through WebDriver's key input): a name put
into the form as it opens, before its first frame, is kept; a provider added with its name and key,
edited to a new name and a new key (the list shows both, the key only as its preview), and removed.
Remove asks first in the provider's row, naming the chats and the agent that use it (seeded through the
page's own database calls); Keep keeps it, confirming removes it and closes its open Edit form. Its
chats then keep their messages and show their model as unavailable until another is chosen, and Send
refuses as it does without a model. A new chat opened with Ctrl+N from such a chat starts without that
model, as a new chat with nothing chosen does, and answers once a model is picked. The agent on it shows
"No model"; its form, opened from there, names the removed provider as unavailable with the Provider
field focused, and Save without another choice keeps the stored provider and model."""

import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, check, failures, isolated_env, press, type_keys, wait_for  # noqa: E402
from chat_window_test import ModelServer, booted_main, click, idle, last_answer, message_texts, set_value, shot, start  # noqa: E402
from chat_list_window_test import select  # noqa: E402

NAME = "Прокси Größe 東京"
NEW_NAME = "Zweiter Schlüssel für Zoë ✓"
KEY = "sk-first-0123456789abcd"
NEW_KEY = "sk-second-9876543210wxyz"
MODEL = "scripted-model"
NEW_CHAT = "Neuer Chat für Zoë ✓"
NEW_ANSWER = "Antwort im neuen Chat: Größe L ✓"

# Three chats on the provider `arguments[0]`, the first with two messages, and an agent on it.
SEED = r"""
const done = arguments[arguments.length - 1]; const ipc = window.__VF_IPC__; const providerId = arguments[0];
(async () => {
  const o = await ipc.invoke('sqlite_open', {path: 'sqlite:veldra-fenn.db', staleSessionReplacementKey: null});
  const sessionId = typeof o === 'string' ? o : o.sessionId;
  const run = (sql, values = []) => ipc.invoke('sqlite_execute', {sessionId, sql, values});
  await run('BEGIN');
  for (const i of [1, 2, 3])
    await run(`INSERT INTO conversations (id, title, provider_id, model, created_at, updated_at)
      VALUES ('used-' || $1, 'Rechnung für Zoë ' || $1, $2, $3, '2025-01-0' || $1 || 'T00:00:00.000Z', '2025-01-0' || $1 || 'T00:00:00.000Z')`,
      [i, providerId, '""" + MODEL + r"""']);
  await run(`INSERT INTO messages (id, conversation_id, role, content, sequence) VALUES
    ('used-1-a', 'used-1', 'user', 'Wie viel kostet die Größe M?', 1), ('used-1-b', 'used-1', 'assistant', 'Die Größe M kostet 12 €.', 2)`);
  await run(`INSERT INTO bots (id, name, provider_id, model) VALUES ('agent-1', 'Ops-Bot ü', $1, $2)`, [providerId, '""" + MODEL + r"""']);
  await run('COMMIT');
  done('ok');
})().catch((e) => done(String(e && e.message || e)));
"""


def rows(driver):
    """Each listed provider as the list shows it: its name and the rest of its line."""
    return driver.script("return [...document.querySelectorAll('.provider-list li')].map(li =>"
                         " [li.querySelector('strong').textContent, li.innerText]);")


def shown_error(driver):
    return driver.script("const e = document.querySelector('.providers > .error'); return e ? e.textContent : null;")


def saved(driver):
    """The back-end's providers: [name, has a key, key preview] each."""
    status, value = driver.invoke("app_list_providers")
    return [[p["name"], p["has_api_key"], p["api_key_preview"]] for p in value] if status == "ok" else value


def confirm_text(driver):
    return driver.script("const c = document.querySelector('.provider-confirm'); return c ? c.querySelector('span').textContent : null;")


def form_open(driver):
    return driver.script("return document.querySelector('.provider-form') !== null;")


def picked(driver):
    """The model picker as the user sees it: the chosen value, its option's text and its group's label
    (None outside a group)."""
    return driver.script("const s = document.getElementById('model-picker'); const o = s && s.options[s.selectedIndex];"
                         " return s ? [s.value, o ? o.textContent : null, o && o.parentElement.tagName === 'OPTGROUP' ? o.parentElement.label : null] : null;")


def focused(driver, selector, what):
    wait_for(lambda: driver.script("return document.activeElement === document.querySelector(arguments[0]) || null;", selector),
             10, what)


def focus(driver, selector):
    """A field of the provider form clicked with the pointer, once it has the focus."""
    driver.click(selector)
    wait_for(lambda: driver.script("return document.activeElement === document.querySelector(arguments[0]) || null;", selector),
             10, f"the focus in {selector}")


# What is typed into the name field of a form just opened, before the page's next frame (as on a
# loaded machine, where keys come in before the form's first frame): the field's text frames later.
TYPED_AT_ONCE = r"""
const done = arguments[arguments.length - 1];
document.getElementById('provider-add').click();
(async () => {
  for (let i = 0; i < 20 && !document.querySelector('.provider-form input[name=name]'); i++) await Promise.resolve();
  const f = document.querySelector('.provider-form input[name=name]');
  if (!f) return done('no form before the next frame');
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(f, arguments[0]);
  f.dispatchEvent(new Event('input', {bubbles: true}));
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  await new Promise((r) => setTimeout(r, 300));
  done(document.querySelector('.provider-form input[name=name]').value);
})();
"""


def typed(driver, env, selector, text):
    """`text` typed with real keys into the field `selector` (which has the focus), once the field holds
    it: the keys reach the page after xdotool returns, and a click meanwhile would take the last ones
    elsewhere."""
    type_keys(env, text)
    wait_for(lambda: driver.script("return document.querySelector(arguments[0]).value.endsWith(arguments[1]) || null;", selector, text),
             10, f"{text!r} in {selector}")


def main(binary):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    model = ModelServer()
    driver = None
    try:
        driver = start(binary, env)
        click(driver, "#onboarding-skip")
        booted_main(driver)
        driver.click("[data-view='settings']")
        wait_for(lambda: driver.script("return document.getElementById('provider-add') !== null || null;"), 20, "the providers")
        check("a name typed as the form opens is kept", driver.async_script(TYPED_AT_ONCE, NAME), NAME)
        driver.click(".provider-form button[type=button]")
        wait_for(lambda: not form_open(driver) or None, 10, "the form closed by Cancel")

        # Added: the kind left as it is (OpenAI-compatible), a name, a key and the model server's address.
        driver.click("#provider-add")
        wait_for(lambda: driver.script("return document.querySelector('.provider-form') !== null || null;"), 10, "the form")
        focus(driver, ".provider-form input[name=name]")
        driver.send_keys(".provider-form input[name=name]", NAME)
        focus(driver, ".provider-form input[name=api_key]")
        typed(driver, env, ".provider-form input[name=api_key]", KEY)
        focus(driver, ".provider-form input[name=base_url]")
        typed(driver, env, ".provider-form input[name=base_url]", model.url)
        driver.click("#provider-save")
        wait_for(lambda: driver.script("return document.querySelector('.provider-form') === null || null;"), 20, "the form to close")
        listed = wait_for(lambda: rows(driver) or None, 20, "the new provider's row")
        check("the added provider's name", [r[0] for r in listed], [NAME])
        check("the added key as its preview", ("key sk-f****abcd" in listed[0][1], KEY in listed[0][1]), (True, False))
        check("stored", saved(driver), [[NAME, True, "sk-f****abcd"]])

        # Edited: a new name over the old one, and a new key; Enter in the key field saves.
        driver.click(".provider-list li button:nth-of-type(1)")
        heading = wait_for(lambda: driver.script("const h = document.getElementById('provider-editor-title'); return h ? h.textContent : null;"),
                           10, "the edit form")
        check("the form edits that provider", heading, f"Edit {NAME}")
        check("the saved key stays masked", driver.script("return document.querySelector('.provider-form input[name=api_key]').value;"), "")
        focus(driver, ".provider-form input[name=name]")
        press(env, "ctrl+a", "BackSpace")
        wait_for(lambda: driver.script("return document.querySelector('.provider-form input[name=name]').value === '' || null;"), 10, "the name cleared")
        driver.send_keys(".provider-form input[name=name]", NEW_NAME)
        focus(driver, ".provider-form input[name=api_key]")
        typed(driver, env, ".provider-form input[name=api_key]", NEW_KEY)
        press(env, "Return")
        closed = wait_for(lambda: driver.script("return document.querySelector('.provider-form') === null || null;") or shown_error(driver),
                          20, "the edit saved")
        check("the edit saved without an error", (closed, shown_error(driver)), (True, None))
        listed = wait_for(lambda: (lambda r: r if r and r[0][0] != NAME else None)(rows(driver)), 20, "the edited row")
        check("the new name listed", [r[0] for r in listed], [NEW_NAME])
        check("the new key as its preview", ("key sk-s****wxyz" in listed[0][1], NEW_KEY in listed[0][1]), (True, False))
        check("the edit stored", saved(driver), [[NEW_NAME, True, "sk-s****wxyz"]])
        shot(driver, "providers-edited.png")

        [pid] = [p["id"] for p in driver.invoke("app_list_providers")[1]]
        # Unused, Remove asks about the key alone; Keep (the pointer) keeps it.
        driver.click(f"[data-provider-id='{pid}'] > button:nth-of-type(2)")
        asked = wait_for(lambda: confirm_text(driver), 10, "the unused provider's confirmation")
        check("the unused provider's confirmation", asked, f"Remove {NEW_NAME}? Its stored API key is deleted.")
        driver.click(f"[data-provider-id='{pid}'] .provider-remove-keep")
        wait_for(lambda: confirm_text(driver) is None or None, 10, "the confirmation closed")
        check("Keep keeps the unused provider", saved(driver), [[NEW_NAME, True, "sk-s****wxyz"]])

        # Used: three chats (one with its messages) and an agent; a second provider stays. The first chat
        # is open, on its provider's model, when the provider is removed.
        status, other = driver.invoke("app_configure_provider", {"input": {
            "action": "create", "type": "openai", "name": "Scripted", "api_key": "sk-test-1234567890abcdef", "base_url": model.url}})
        check("the second provider", status, "ok")
        check("seeded", driver.async_script(SEED, pid), "ok")
        driver.request("POST", driver.s("/url"), {"url": driver.url()})
        booted_main(driver)
        wait_for(lambda: driver.script("return document.querySelector(\".chat-list li[data-conversation-id='used-1'] .conv\") !== null || null;"), 20,
                 "the seeded chats")
        driver.click(".chat-list li[data-conversation-id='used-1'] .conv")
        # (Its group says whether the provider's model list could be read; the choice is what counts.)
        on_it = wait_for(lambda: (lambda p: p if p and p[0] == f"{pid}\u0000{MODEL}" else None)(picked(driver)), 20, "the chat's model")
        check("the chat on its provider's model", on_it[2].startswith(NEW_NAME), True)

        driver.click("[data-view='settings']")
        wait_for(lambda: driver.script("return document.querySelectorAll('.provider-list li').length === 2 || null;"), 20, "the two providers")
        # Its Edit form open, Remove asks in its row, naming what uses it; the form stays while it asks.
        driver.click(f"[data-provider-id='{pid}'] > button:nth-of-type(1)")
        wait_for(lambda: form_open(driver) or None, 10, "the edit form")
        driver.click(f"[data-provider-id='{pid}'] > button:nth-of-type(2)")
        asked = wait_for(lambda: confirm_text(driver), 10, "the used provider's confirmation")
        check("the confirmation names the chats and the agent, their messages and the key", asked,
              f"Remove {NEW_NAME}? Used by 3 chats and 1 agent, which keep their messages and need another model."
              " Its stored API key is deleted.")
        check("asked in the provider's row", driver.script("return !!document.querySelector(arguments[0] + ' .provider-confirm');",
                                                           f"[data-provider-id='{pid}']"), True)
        check("still listed and stored while it asks, the form open", (len(rows(driver)), len(saved(driver)), form_open(driver)), (2, 2, True))
        shot(driver, "providers-remove-asks.png")
        # Keep with the keys: Tab to Keep past the confirming button, then Return.
        focused(driver, f"[data-provider-id='{pid}'] > button:nth-of-type(2)", "the focus on Remove")
        press(env, "Tab")
        focused(driver, f"[data-provider-id='{pid}'] .provider-remove-confirm", "the focus on the confirming button")
        press(env, "Tab")
        focused(driver, f"[data-provider-id='{pid}'] .provider-remove-keep", "the focus on Keep")
        press(env, "Return")
        wait_for(lambda: confirm_text(driver) is None or None, 10, "the confirmation closed")
        check("Keep keeps it, its form open", (len(rows(driver)), len(saved(driver)), form_open(driver)), (2, 2, True))

        # Confirmed: gone from the list and the back-end, its Edit form closed, no error.
        driver.click(f"[data-provider-id='{pid}'] > button:nth-of-type(2)")
        wait_for(lambda: confirm_text(driver), 10, "the confirmation again")
        driver.click(f"[data-provider-id='{pid}'] .provider-remove-confirm")
        gone = wait_for(lambda: driver.script("return document.querySelectorAll('.provider-list li').length === 1 || null;") or shown_error(driver),
                        20, "the provider removed")
        check("removed without an error", (gone, shown_error(driver)), (True, None))
        check("only the other one stored", saved(driver), [["Scripted", True, "sk-t****cdef"]])
        check("its Edit form closed", wait_for(lambda: not form_open(driver) or None, 10, "the form closed"), True)
        shot(driver, "providers-removed.png")

        # Its chats: the one that was open and another one keep their messages and show its model as
        # unavailable; Send refuses; another model chosen replaces it.
        driver.click(".sidebar .nav")
        wait_for(lambda: driver.script("return document.getElementById('model-picker') !== null || null;"), 20, "the chat view")
        check("the open chat keeps its messages", [t.strip() for t in wait_for(lambda: message_texts(driver) or None, 20, "its messages")],
              ["Wie viel kostet die Größe M?", "Die Größe M kostet 12 €."])
        unavailable = [f"{pid}\u0000{MODEL}", f"{MODEL} (unavailable)", None]
        check("the open chat's model unavailable", wait_for(lambda: (lambda p: p if p and p[2] is None else None)(picked(driver)), 20,
                                                           "the open chat's model"), unavailable)
        driver.click(".chat-list li[data-conversation-id='used-2'] .conv")
        wait_for(lambda: driver.script("return document.querySelector(\".chat-list li.active[data-conversation-id='used-2']\") !== null || null;"), 20,
                 "the second chat open")
        # (The picker follows a moment after the chat opens: read once it shows a model, or after a while.)
        try:
            wait_for(lambda: (picked(driver) or [None, None])[1], 10, "the second chat's model")
        except AssertionError:
            pass
        check("another chat's model unavailable", picked(driver), unavailable)
        shot(driver, "providers-chat-unavailable.png")
        focus(driver, "#composer")
        typed(driver, env, "#composer", "Noch da?")
        press(env, "Return")
        refused = wait_for(lambda: driver.script("const e = document.querySelector('.chat-main > .error'); return e ? e.textContent : null;"),
                           20, "Send's refusal")
        check("Send refuses as without a model", refused, "Choose a provider and model before sending a message.")
        replacement = f"{other['id']}\u0000{MODEL}"
        wait_for(lambda: driver.script("return [...document.getElementById('model-picker').options].some(o => o.value === arguments[0]) || null;",
                                       replacement), 20, "the other provider's model")
        set_value(driver, "#model-picker", replacement)
        check("another model chosen replaces it", wait_for(lambda: (lambda p: p if p and p[0] == replacement else None)(picked(driver)), 20,
                                                           "the new choice")[2], "Scripted")
        check("its model no longer offered", driver.script("return document.querySelector('#model-picker > option[data-missing]') === null;"), True)

        # A new chat opened with Ctrl+N from a chat still on the removed provider's model starts without
        # it, as a new chat with nothing chosen does; a model picked, it answers.
        driver.click(".chat-list li[data-conversation-id='used-3'] .conv")
        check("the third chat's model unavailable", wait_for(lambda: (lambda p: p if p and p[0] == unavailable[0] else None)(picked(driver)), 20,
                                                             "the third chat's model"), unavailable)
        press(env, "ctrl+n")
        check("Ctrl+N opens a new chat", wait_for(lambda: driver.script(
            "return document.querySelector('.chat-list li.active') === null && document.querySelectorAll('.msg').length === 0 || null;"), 10,
            "the new chat"), True)
        focused(driver, "#composer", "the new chat's composer focused")
        # (The picker follows the new chat within a frame or two: read once it shows no model, or after a while.)
        try:
            wait_for(lambda: (picked(driver) or [None])[0] == "" or None, 5, "the new chat's picker")
        except AssertionError:
            pass
        check("the new chat starts without the removed provider's model",
              (picked(driver), driver.script("return document.querySelector('#model-picker > option[data-missing]') === null;")),
              (["", "Choose a model", None], True))
        shot(driver, "providers-new-chat.png")
        set_value(driver, "#model-picker", replacement)
        wait_for(lambda: (lambda p: p if p and p[0] == replacement else None)(picked(driver)), 20, "the new chat's model")
        model.control(queue=[{"text": NEW_ANSWER, "when": NEW_CHAT}])
        # (The composer keeps the text Send refused above: cleared with the keys first.)
        focus(driver, "#composer")
        press(env, "ctrl+a", "BackSpace")
        wait_for(lambda: driver.script("return document.getElementById('composer').value === '' || null;"), 10, "the composer cleared")
        driver.send_keys("#composer", NEW_CHAT)
        wait_for(lambda: driver.script("return document.getElementById('composer').value === arguments[0] || null;", NEW_CHAT), 10, "the typed text")
        press(env, "Return")
        answered = wait_for(lambda: (lambda a: a["text"].split("\n")[:2] if a and idle(driver) and NEW_ANSWER in a["text"] else None)(last_answer(driver))
                            or driver.script("const e = document.querySelector('.chat-main > .error'); return e ? e.textContent : null;"),
                            30, "the new chat's answer")
        check("the new chat answers on the model picked", answered, [NEW_ANSWER, f"Scripted · {MODEL}"])
        new_id = driver.script("return document.querySelector('.chat-list li.active')?.dataset.conversationId ?? null;")
        check("the new chat stored on the model picked",
              select(driver, "SELECT provider_id, model FROM conversations WHERE id = $1", [new_id]), [{"provider_id": other["id"], "model": MODEL}])

        # The agent on the removed provider shows "No model"; its form opened from there names what the
        # agent has, and Save without another choice keeps the stored provider and model.
        driver.click("[data-view='agents']")
        wait_for(lambda: driver.script("return document.querySelector(\"[data-agent-id='agent-1'] .agent-no-model\") !== null || null;"), 20,
                 "the agent's No model")
        driver.click("[data-agent-id='agent-1'] .agent-no-model")
        wait_for(lambda: driver.script("return document.querySelector('.agent-dialog') !== null || null;"), 10, "the agent's form")
        form = driver.script(
            "const f = document.querySelector('.agent-dialog'); const s = f.querySelector('select[name=agent_provider]');"
            " const o = s.options[s.selectedIndex]; const hint = s.parentElement.querySelector('.field-hint');"
            " return [s.value, o ? o.textContent : null, hint ? hint.textContent : null, f.querySelector('input[name=agent_model]').value];")
        check("the agent's form names its removed provider and its model", form,
              [pid, "Removed provider (unavailable)", "Choose another provider for this agent.", MODEL])
        provider_focused = "return document.activeElement === document.querySelector('.agent-dialog select[name=agent_provider]') || null;"
        try:
            wait_for(lambda: driver.script(provider_focused), 10, "the Provider field focused")
        except AssertionError:
            pass
        check("the Provider field has the focus", driver.script(provider_focused), True)
        shot(driver, "providers-agent-form.png")
        driver.click("#agent-save")
        closed = wait_for(lambda: driver.script("return document.querySelector('.agent-dialog') === null || null;")
                          or driver.script("const e = document.getElementById('agent-dialog-error'); return e ? e.textContent : null;"),
                          20, "the agent saved")
        check("the agent saved without an error", closed, True)
        check("Save keeps the stored provider and model", select(driver, "SELECT provider_id, model FROM bots WHERE id = 'agent-1'", []),
              [{"provider_id": pid, "model": MODEL}])
    finally:
        if driver:
            driver.close()
        model.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
