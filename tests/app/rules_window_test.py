"""Workspace rules in the real application under Xvfb against the scripted model server: a rule made
in Settings → Workspace rules that stops shell commands touching a folder stops the model's call in a
chat (no permission card, the folder kept, the rule's message on the card); switched off on the same
screen, the next call runs."""

import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, check, failures, isolated_env, wait_for  # noqa: E402
from chat_window_test import ModelServer, add_provider, booted_main, choose_model, click, idle, send, set_value, shot, start  # noqa: E402
from folders_window_test import allow_if_asked, last_card  # noqa: E402

RULE = "Pas de ménage ☂"
MESSAGE = "Les brouillons restent."


def open_rules(driver):
    click(driver, "[data-view='settings']")
    wait_for(lambda: driver.script("return document.getElementById('settings-open-rules') !== null || null;"), 20, "the settings pages")
    click(driver, "#settings-open-rules")
    wait_for(lambda: driver.script("return document.querySelector('.rules-settings') !== null || null;"), 10, "the rules page")


def rules_shown(driver):
    return driver.script("return [...document.querySelectorAll('.rule-list > li')].map(l => [l.dataset.ruleName, l.querySelector('.rule-enabled').checked,"
                         " l.querySelector('.badge').textContent]);")


def main(binary):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    model = ModelServer()
    driver = None
    try:
        driver = start(binary, env)
        click(driver, "#onboarding-skip")
        booted_main(driver)
        wait_for(lambda: (lambda r: r[0] == "ok" and any(x["path"] == "*" for x in r[1]["allowed_roots"]))(driver.invoke("get_mount_allowlist")) or None,
                 30, "the mount allowlist of this start")
        add_provider(driver, model.url)

        # The rule, made on its screen: before a shell command that names the drafts folder, stop it.
        open_rules(driver)
        check("no rules yet", driver.script("return document.getElementById('rules-empty') !== null;"), True)
        click(driver, "#rule-add")
        set_value(driver, "#rule-name", RULE)
        set_value(driver, "#rule-event", "pre_tool_use")
        set_value(driver, "#rule-action", "block_tool")
        set_value(driver, "#rule-message", MESSAGE)
        set_value(driver, "#rule-tools", "shell")
        set_value(driver, "#rule-command-includes", "черновики")
        # Without its message the rule is refused and nothing is saved.
        set_value(driver, "#rule-message", "")
        click(driver, "#rule-save")
        check("incomplete rule refused", wait_for(lambda: driver.script("const e = document.getElementById('rules-error'); return e ? e.textContent : null;"),
                                                  10, "the refusal"), "Rule is missing required details.")
        set_value(driver, "#rule-message", MESSAGE)
        shot(driver, "rules-form.png")
        click(driver, "#rule-save")
        check("rule listed", wait_for(lambda: rules_shown(driver) or None, 10, "the saved rule"),
              [[RULE, True, "Before an action runs · Stop an action"]])
        shot(driver, "rules-settings.png")

        choose_model(driver)
        folder = os.path.join(root, "Рабочая папка")
        drafts = os.path.join(folder, "Черновики")
        os.makedirs(drafts)
        click(driver, "#new-chat")
        click(driver, "#workspace-choose")
        set_value(driver, "#workspace-path", folder)
        click(driver, "#workspace-use")
        wait_for(lambda: driver.script("const e = document.getElementById('workspace-current'); return e && e.title === arguments[0] || null;", folder),
                 10, "the folder line")

        # The model's command is stopped by the rule before any permission card.
        rm = {"id": "call_rm_1", "name": "shell", "arguments": {"command": "rm -rf Черновики"}}
        model.control(queue=[{"text": "", "toolCall": rm}, {"text": "Compris, je garde les brouillons."}, {"text": "Brouillons"}])
        send(driver, "Efface les brouillons")
        wait_for(lambda: idle(driver) and (last_card(driver) or {}).get("status") in ("completed", "failed", "denied") or None, 40, "the stopped call")
        card = last_card(driver)
        check("stopped by the rule", (card["status"], f"Stopped by rule '{RULE}': {MESSAGE}" in card["text"]), ("failed", True))
        check("no card asked", driver.script("return document.getElementById('permission-allow-once') === null;"), True)
        check("folder kept", os.path.isdir(drafts), True)
        driver.script("[...document.querySelectorAll('.tool-card')].pop().open = true;")
        shot(driver, "rules-stopped.png")

        # Switched off on its screen, the rule lets the next call through.
        open_rules(driver)
        wait_for(lambda: rules_shown(driver) or None, 10, "the rule list")
        click(driver, f".rule-list > li[data-rule-name='{RULE}'] .rule-enabled")
        check("rule off", wait_for(lambda: (lambda r: r if r and not r[0][1] else None)(rules_shown(driver)), 10, "the switch"),
              [[RULE, False, "Before an action runs · Stop an action"]])
        driver.script("document.querySelector('.sidebar .nav').click();")
        wait_for(lambda: driver.script("return document.getElementById('composer') !== null || null;"), 20, "the conversation view")
        model.control(queue=[{"text": "", "toolCall": {**rm, "id": "call_rm_2"}}, {"text": "Effacé."}])
        send(driver, "Efface-les maintenant")
        allow_if_asked(driver)
        check("ran once off", (last_card(driver)["status"], os.path.exists(drafts)), ("completed", False))
    finally:
        if driver:
            driver.close()
        model.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
