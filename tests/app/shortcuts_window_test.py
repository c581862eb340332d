"""The Shortcuts screen in the real application under Xvfb against the scripted model server: a bad
name is refused with the naming rule, a shortcut is created and edited on the screen, the composer's
palette offers it, "/name text" expands to its prompt in the model's request, an agent's own shortcut
stays out of the local chat's palette, and deleting one on the screen takes it out of the palette."""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from windowkit import Xvfb, check, failures, isolated_env, wait_for  # noqa: E402
from chat_window_test import ModelServer, add_provider, booted_main, choose_model, click, idle, set_value, shot, start  # noqa: E402
from send_window_test import chat_requests, last_user_text, palette, sql, submit, type_text  # noqa: E402

PROMPT = "Fasse die Woche zusammen — kurz und ehrlich."


def text_of(driver, selector):
    return driver.script("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", selector)


def rows(driver):
    return driver.script("return [...document.querySelectorAll('.shortcut-list li')].map(li => [li.dataset.shortcutName, li.innerText]);")


def open_shortcuts(driver):
    click(driver, "[data-view='shortcuts']")
    wait_for(lambda: driver.script("return document.getElementById('shortcut-new') !== null || null;"), 20, "the Shortcuts screen")


def main(binary):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    model = ModelServer()
    driver = None
    try:
        driver = start(binary, env)
        click(driver, "#onboarding-skip")
        booted_main(driver)
        add_provider(driver, model.url)
        choose_model(driver)

        # 1. Create on the screen; a name outside the rule is refused and nothing is saved.
        open_shortcuts(driver)
        check("empty at first", wait_for(lambda: text_of(driver, "#shortcuts-none"), 20, "the empty list"), "No shortcuts are saved.")
        click(driver, "#shortcut-new")
        set_value(driver, "#shortcut-name", "wöchentlich")
        set_value(driver, "#shortcut-prompt", PROMPT)
        click(driver, "#shortcut-save")
        check("bad name refused", wait_for(lambda: text_of(driver, "#shortcut-error"), 10, "the naming error"),
              'Shortcut names are 1-64 letters, digits, "-" or "_", starting with a letter or digit.')
        set_value(driver, "#shortcut-name", "weekly")
        set_value(driver, "#shortcut-hint", "<Thema>")
        click(driver, "#shortcut-save")
        listed = wait_for(lambda: rows(driver) or None, 20, "the saved shortcut")
        check("saved", [r[0] for r in listed], ["weekly"])
        check("shown with its scope and description", ("Everywhere" in listed[0][1], PROMPT in listed[0][1]), (True, True))
        click(driver, "#shortcut-new")
        check("the form names that scope as the list does", driver.script("return document.querySelector('#shortcut-scope option[value=\"\"]').textContent;"),
              "Everywhere")
        driver.script("[...document.querySelectorAll('.shortcut-form button')].find(b => b.textContent === 'Cancel').click();")

        # 2. Edit it: a description of its own.
        click(driver, ".shortcut-list .shortcut-edit")
        wait_for(lambda: driver.script("return document.getElementById('shortcut-description') !== null || null;"), 10, "the edit form")
        set_value(driver, "#shortcut-description", "Wochenrückblick")
        click(driver, "#shortcut-save")
        check("edited", wait_for(lambda: (lambda r: r if r and "Wochenrückblick" in r[0][1] else None)(rows(driver)), 20, "the edited row")[0][0], "weekly")
        shot(driver, "shortcuts-list.png")

        # 3. The composer offers it and expands it before the model is asked.
        driver.script("document.querySelector('.sidebar .nav').click();")
        type_text(driver, "/wee")
        offered = wait_for(lambda: (lambda p: p if p and "weekly" in p["names"] else None)(palette(driver)), 20, "the shortcut in the palette")
        check("palette section", "My shortcuts" in offered["sections"], True)
        before = len(chat_requests(model))
        model.control(queue=[{"text": "Die Woche war gut."}, {"text": "Woche", "chunkDelayMs": 0}])
        type_text(driver, "/weekly Äpfel und Birnen")
        submit(driver)
        wait_for(lambda: driver.script("return [...document.querySelectorAll('.msg-assistant')].some(a => a.innerText.includes('Die Woche war gut.')) || null;"),
                 30, "the shortcut's answer")
        wait_for(lambda: idle(driver), 30, "the shortcut turn")
        check("the model got the expanded prompt", last_user_text(chat_requests(model)[before]),
              PROMPT + "\n\nExtra context from me:\nÄpfel und Birnen")
        check("the chat shows what was typed", driver.script("return [...document.querySelectorAll('.msg-user')].map(m => m.innerText.trim());")[-1:],
              ["/weekly Äpfel und Birnen"])
        shot(driver, "shortcuts-expanded.png")

        # 4. A shortcut of one agent's own: offered for that agent, not in the local chat's palette.
        check("agent row", sql(driver, "INSERT INTO bots (id, name) VALUES ('b1', 'Ops-Bot ü')", []), 1)
        open_shortcuts(driver)
        click(driver, "#shortcut-new")
        wait_for(lambda: driver.script("return [...document.querySelectorAll('#shortcut-scope option')].some(o => o.value === 'b1') || null;"), 10, "the agent choice")
        set_value(driver, "#shortcut-scope", "b1")
        set_value(driver, "#shortcut-name", "deploy")
        set_value(driver, "#shortcut-prompt", "Check the deploy queue.")
        click(driver, "#shortcut-save")
        agent_row = wait_for(lambda: (lambda r: [x for x in r if x[0] == "deploy"] or None)(rows(driver)), 20, "the agent's shortcut")
        check("listed with its agent", "Agent: Ops-Bot ü" in agent_row[0][1], True)
        driver.script("document.querySelector('.sidebar .nav').click();")
        type_text(driver, "/")
        check("not offered in the local chat", "deploy" in wait_for(lambda: (palette(driver) or {}).get("names"), 20, "the palette"), False)
        type_text(driver, "")

        # 5. Delete on the screen (after a confirmation): the palette no longer offers it.
        open_shortcuts(driver)
        wait_for(lambda: rows(driver) or None, 20, "the list")
        click(driver, ".shortcut-list li[data-shortcut-name=weekly] .shortcut-delete")
        wait_for(lambda: driver.script("return document.querySelector('.shortcut-delete-confirm') !== null || null;"), 10, "the confirmation")
        click(driver, ".shortcut-list .shortcut-delete-confirm")
        check("deleted", wait_for(lambda: (lambda r: [x[0] for x in r] if r is not None and len(r) == 1 else None)(rows(driver)), 20, "one shortcut left"), ["deploy"])
        driver.script("document.querySelector('.sidebar .nav').click();")
        type_text(driver, "/")
        names = wait_for(lambda: (palette(driver) or {}).get("names"), 20, "the palette")
        check("no longer offered", "weekly" in names, False)
    finally:
        if driver:
            driver.close()
        model.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
