"""Playbooks in the real application under Xvfb against the scripted model server: the built-ins
listed, a playbook written in the manifest editor (its input key normalised), a missing required
input refused in the run dialog, a dry-run preview, a run that opens in the chat with the secret
masked, a schedule added, and the playbook deleted with its schedule."""

import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, check, failures, isolated_env, wait_for  # noqa: E402
from chat_window_test import ModelServer, add_provider, booted_main, click, idle, last_answer, set_value, shot, start, wait_for_model  # noqa: E402


def text_of(driver, selector):
    return driver.script("const e = document.querySelector(arguments[0]); return e ? e.innerText : null;", selector)


def click_button(driver, scope, label):
    driver.script("[...document.querySelectorAll(arguments[0] + ' button')].find(b => b.textContent.trim() === arguments[1]).click();", scope, label)


def main(binary):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    model = ModelServer()
    driver = None
    try:
        driver = start(binary, env)
        click(driver, "#onboarding-skip")
        booted_main(driver)

        # A provider, then its model chosen in the chat.
        add_provider(driver, model.url)
        wait_for_model(driver)

        # The list: twenty built-ins.
        click(driver, "[data-view='playbooks']")
        count = wait_for(lambda: driver.script("const n = document.querySelectorAll('.playbook-list li').length; return n >= 20 ? n : null;"), 30, "playbook list")
        check("built-ins listed", count, 20)

        # A playbook written in the editor; its input key is normalised on save.
        click_button(driver, ".playbooks-view", "New playbook")
        wait_for(lambda: driver.script("return document.querySelector('.playbook-editor') !== null || null;"), 10, "editor")
        set_value(driver, ".playbook-editor label.field input", "Release Notes")
        set_value(driver, ".playbook-editor select[aria-label=Scope]", "personal")
        set_value(driver, ".playbook-editor textarea", "Write the release notes.")
        click_button(driver, ".playbook-editor", "Add input")
        set_value(driver, "input[aria-label='Input 1 key']", "My Input!")
        set_value(driver, "input[aria-label='Input 1 label']", "Version")
        click_button(driver, ".playbook-editor", "Add input")
        set_value(driver, "input[aria-label='Input 2 key']", "token")
        set_value(driver, "input[aria-label='Input 2 label']", "Token")
        set_value(driver, "select[aria-label='Input 2 type']", "secret")
        driver.script("document.querySelectorAll(\"[data-input-row='1'] input[type=checkbox]\")[0].click();")
        click_button(driver, ".playbook-editor", "Add step")
        set_value(driver, "input[aria-label='Step 1 title']", "Collect")
        set_value(driver, "input[aria-label='Step 1 detail']", "list the merged changes")
        shot(driver, "playbooks-editor.png")
        click_button(driver, ".playbook-editor", "Save")
        wait_for(lambda: driver.script("return document.querySelector('.playbook-detail') !== null || null;"), 20, "saved playbook")
        check("generated body names the normalised key", "`my_input` (Text, Required)" in driver.script(
            "return document.querySelector('.playbook-detail .playbook-body').textContent;"), True)
        check("listed first", driver.script("return document.querySelector('.playbook-list li button').textContent;"), "Release Notes")
        # A filter that matches nothing says so; clearing it brings the list back.
        set_value(driver, "input[aria-label='Filter playbooks']", "Nichts-Passendes")
        check("no match said", wait_for(lambda: driver.script(
            "const e = document.querySelector('[data-filter-empty]'); return e ? e.textContent : null;"), 10, "the no-match text"),
            'No playbooks match "Nichts-Passendes".')
        set_value(driver, "input[aria-label='Filter playbooks']", "")
        wait_for(lambda: driver.script("return document.querySelector('[data-filter-empty]') === null && document.querySelectorAll('.playbook-list li').length > 1 || null;"),
                 10, "the list back")

        # The run dialog refuses a missing required value.
        set_value(driver, "select[aria-label='Run provider']", driver.script(
            "return [...document.querySelectorAll(\"select[aria-label='Run provider'] option\")].find(o => o.textContent === 'Scripted').value;"))
        # The model is picked from the provider's models, as in the chat.
        wait_for(lambda: driver.script("return [...document.querySelectorAll(\"select[aria-label='Run model'] option\")].some(o => o.value === 'scripted-model') || null;"),
                 20, "the provider's models")
        set_value(driver, "select[aria-label='Run model']", "scripted-model")
        click_button(driver, ".playbook-run", "Dry run")
        check("required input", wait_for(lambda: text_of(driver, ".playbook-run .error"), 10, "input error"), "Version is required.")

        # A dry run shows its preview.
        set_value(driver, "input[aria-label='Version']", "4.2")
        set_value(driver, "input[aria-label='Token']", "hunter2")
        # A failing dry run says so beside its button; the next successful one clears it.
        model.control(mode="401")
        click_button(driver, ".playbook-run", "Dry run")
        check("run error beside the button", wait_for(lambda: driver.script(
            "const e = document.querySelector('.playbook-run [data-run-error]'); return e ? e.textContent.length > 0 : null;"), 30, "the run error"), True)
        model.control(mode="ok", queue=[{"text": "## Goal\nWrite the notes for 4.2"}])
        click_button(driver, ".playbook-run", "Dry run")
        preview = wait_for(lambda: text_of(driver, "[data-dry-run-preview]"), 30, "dry-run preview")
        check("dry-run preview", "Write the notes for 4.2" in preview, True)
        check("run error cleared", driver.script("return document.querySelector('[data-run-error]') === null;"), True)
        check("preview rendered as Markdown", wait_for(lambda: driver.script(
            "const h = document.querySelector('[data-dry-run-preview] .md h4'); return h ? h.textContent : null;"), 10, "the rendered heading"), "Goal")
        shot(driver, "playbooks-dry-run.png")

        # A schedule for the playbook.
        set_value(driver, "input[aria-label='Schedule cron']", "0 8 * * 1")
        click_button(driver, ".playbook-detail", "Add schedule")
        sched = wait_for(lambda: text_of(driver, "[data-schedule-id]"), 20, "schedule row")
        check("schedule listed", "Restricted run" in sched, True)
        payloads = driver.async_script(
            "const done = arguments[arguments.length - 1]; const ipc = window.__VF_IPC__;"
            "ipc.invoke('sqlite_open', {path: 'sqlite:veldra-fenn.db', staleSessionReplacementKey: null}).then(async (o) => {"
            "  const sessionId = typeof o === 'string' ? o : o.sessionId;"
            "  const rows = await ipc.invoke('sqlite_select', {sessionId, sql: \"SELECT payload_json FROM scheduled_jobs WHERE job_kind = 'playbook'\", values: []});"
            "  done(rows.map(r => r.payload_json).join());"
            "}).catch((e) => done(String(e)));")
        check("the schedule keeps the version but not the secret", ('"my_input":"4.2"' in payloads, "hunter2" in payloads), (True, False))
        shot(driver, "playbooks-detail.png")

        # A run opens in the chat, the secret masked in the shown message.
        model.control(queue=[{"text": "Notes written for 4.2."}, {"text": "Release notes", "chunkDelayMs": 0}])
        click_button(driver, ".playbook-run", "Run")
        wait_for(lambda: driver.script("return document.querySelector('.playbooks-view') === null || null;"), 20, "the chat")
        wait_for(lambda: (last_answer(driver) or {}).get("text", "").find("Notes written for 4.2.") >= 0 or None, 30, "the run's answer")
        wait_for(lambda: idle(driver), 30, "the run to end")
        shown = driver.script("const u = [...document.querySelectorAll('.msg-user')].pop(); return u ? u.innerText : null;")
        check("run message shows the playbook and masks the secret", ("Run Playbook: Release Notes" in shown, "<secret>" in shown, "hunter2" in shown),
              (True, True, False))
        sent = [r for r in model.requests() if r["path"].endswith("/chat/completions") and r["body"].get("tools")]
        check("the model received the secret", "token: hunter2" in str(sent[-1]["body"]["messages"]), True)
        shot(driver, "playbooks-run-in-chat.png")

        # Deleting the playbook removes it and its schedule.
        click(driver, "[data-view='playbooks']")
        wait_for(lambda: driver.script("return document.querySelectorAll('.playbook-list li').length === 21 || null;"), 20, "list with the playbook")
        driver.script("[...document.querySelectorAll('.playbook-list li button')].find(b => b.textContent === 'Release Notes').click();")
        wait_for(lambda: driver.script("return document.querySelector('.playbook-detail') !== null || null;"), 10, "detail")
        click_button(driver, ".playbook-detail", "Delete")
        wait_for(lambda: driver.script("return document.querySelectorAll('.playbook-list li').length === 20 || null;"), 20, "the playbook gone")
        left = driver.async_script(
            "const done = arguments[arguments.length - 1]; const ipc = window.__VF_IPC__;"
            "ipc.invoke('sqlite_open', {path: 'sqlite:veldra-fenn.db', staleSessionReplacementKey: null}).then(async (o) => {"
            "  const sessionId = typeof o === 'string' ? o : o.sessionId;"
            "  const rows = await ipc.invoke('sqlite_select', {sessionId, sql: \"SELECT count(*) AS n FROM scheduled_jobs WHERE job_kind = 'playbook'\", values: []});"
            "  done(rows[0].n);"
            "}).catch((e) => done(String(e)));")
        check("schedule removed with the playbook", left, 0)
    finally:
        if driver:
            driver.close()
        model.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
