"""Model providers in Settings in the real application under Xvfb, driven as a user drives them (the
pointer through WebDriver, keys with xdotool, the names typed through WebDriver's key input): a provider
added with its name and key, edited to a new name and a new key (the list shows both, the key only as its
preview), and removed, gone from the list and from the back-end."""

import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, check, failures, isolated_env, press, type_keys, wait_for  # noqa: E402
from chat_window_test import ModelServer, booted_main, click, shot, start  # noqa: E402

NAME = "Прокси Größe 東京"
NEW_NAME = "Zweiter Schlüssel für Zoë ✓"
KEY = "sk-first-0123456789abcd"
NEW_KEY = "sk-second-9876543210wxyz"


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


def focus(driver, selector):
    """A field of the provider form clicked with the pointer, once it has the focus."""
    driver.click(selector)
    wait_for(lambda: driver.script("return document.activeElement === document.querySelector(arguments[0]) || null;", selector),
             10, f"the focus in {selector}")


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

        # Added: the kind left as it is (OpenAI-compatible), a name, a key and the model server's address.
        driver.click("#provider-add")
        wait_for(lambda: driver.script("return document.querySelector('.provider-form') !== null || null;"), 10, "the form")
        focus(driver, ".provider-form input[name=name]")
        driver.send_keys(".provider-form input[name=name]", NAME)
        focus(driver, ".provider-form input[name=api_key]")
        type_keys(env, KEY)
        focus(driver, ".provider-form input[name=base_url]")
        type_keys(env, model.url)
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
        type_keys(env, NEW_KEY)
        press(env, "Return")
        closed = wait_for(lambda: driver.script("return document.querySelector('.provider-form') === null || null;") or shown_error(driver),
                          20, "the edit saved")
        check("the edit saved without an error", (closed, shown_error(driver)), (True, None))
        listed = wait_for(lambda: (lambda r: r if r and r[0][0] != NAME else None)(rows(driver)), 20, "the edited row")
        check("the new name listed", [r[0] for r in listed], [NEW_NAME])
        check("the new key as its preview", ("key sk-s****wxyz" in listed[0][1], NEW_KEY in listed[0][1]), (True, False))
        check("the edit stored", saved(driver), [[NEW_NAME, True, "sk-s****wxyz"]])
        shot(driver, "providers-edited.png")

        # Removed: gone from the list and from the back-end.
        driver.click(".provider-list li button:nth-of-type(2)")
        gone = wait_for(lambda: driver.script("return document.querySelector('.provider-list li') === null || null;") or shown_error(driver),
                        20, "the provider removed")
        check("removed without an error", (gone, shown_error(driver)), (True, None))
        check("nothing stored", saved(driver), [])
        shot(driver, "providers-removed.png")
    finally:
        if driver:
            driver.close()
        model.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
