"""A task started by a connected app, set up in the real application under Xvfb: with the e-mail
service present and an account that may be watched, the Tasks editor offers the e-mail trigger,
builds its settings form, refuses a required setting left empty, saves the task with its
subscription, reads it back into the editor, and shows a trigger that needs attention in the list;
the form delivers to a remote route and by e-mail, and a task is deleted only once confirmed."""

import json
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, check, failures, isolated_env, wait_for  # noqa: E402
from chat_window_test import add_provider, booted_main, click, set_value, shot, start  # noqa: E402

# Runs SQL on the application database through the page's own bridge.
SQL = ("const done = arguments[arguments.length - 1]; const ipc = window.__VF_IPC__;"
       "ipc.invoke('sqlite_open', {path: 'sqlite:veldra-fenn.db', staleSessionReplacementKey: null}).then(async (o) => {"
       "  const sessionId = typeof o === 'string' ? o : o.sessionId;"
       "  done(await ipc.invoke(arguments[0], {sessionId, sql: arguments[1], values: arguments[2]}));"
       "}).catch((e) => done({error: String(e)}));")


def sql(driver, command, statement, values=()):
    return driver.async_script(SQL, command, statement, list(values))


def click_button(driver, scope, label):
    driver.script("[...document.querySelectorAll(arguments[0] + ' button')].find(b => b.textContent.trim() === arguments[1]).click();", scope, label)


def alert(driver):
    return driver.script("const e = document.querySelector('.tasks-view [role=alert]'); return e ? e.textContent : null;")


def open_editor(driver):
    click_button(driver, ".tasks-view", "New task")
    wait_for(lambda: driver.script("return document.querySelector('.task-editor') !== null || null;"), 10, "editor")


def fill_task(driver, label, message):
    set_value(driver, ".task-editor label.field input", label)
    driver.script("const f = [...document.querySelectorAll('.task-editor label.field')].find(l => l.textContent.startsWith('Message'));"
                  "const el = f.querySelector('input'); Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, arguments[0]);"
                  "el.dispatchEvent(new Event('input', {bubbles: true}));", message)


def choose_option(driver, value):
    """Picks `value` in the editor's select that offers it."""
    driver.script("const s = [...document.querySelectorAll('.task-editor select')].find(s => [...s.options].some(o => o.value === arguments[0]));"
                  "s.value = arguments[0]; s.dispatchEvent(new Event('change', {bubbles: true}));", value)


def main(binary):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    driver = None
    try:
        driver = start(binary, env)
        click(driver, "#onboarding-skip")
        booted_main(driver)

        # The e-mail service as installed (its status looks for the tool and the credential script)
        # and one account whose connection is ready and which may be watched.
        data = env["XDG_DATA_HOME"]
        product = next(d for d in os.listdir(data) if os.path.exists(os.path.join(data, d, "veldra-fenn.db")))
        current = os.path.join(data, product, "email-service", "current")
        os.makedirs(current)
        for name in ("himalaya", "email-credential"):
            with open(os.path.join(current, name), "w") as f:
                f.write("#!/bin/sh\nexit 1\n")
        settings = {"incomingHost": "127.0.0.1", "incomingPort": 9, "incomingSecurity": "tls", "incomingUsername": "me",
                    "outgoingHost": "127.0.0.1", "outgoingPort": 9, "outgoingSecurity": "tls", "outgoingUsername": "me"}
        inserted = sql(driver, "sqlite_execute",
                       "INSERT INTO email_accounts (id, address, provider, auth_kind, capabilities_json, connection_state, provider_config_json) "
                       "VALUES ('acc-1', 'me@example.org', 'other', 'app_password', '[\"read\",\"watch\"]', 'ready', $1)",
                       [json.dumps(settings)])
        check("account row written", isinstance(inserted, dict) and "error" in inserted, False)

        click(driver, "[data-view='tasks']")
        wait_for(lambda: driver.script("return document.querySelector('.tasks-view .row button') !== null || null;"), 20, "tasks view")
        open_editor(driver)
        fill_task(driver, "Invoices", "An invoice arrived")
        choose_option(driver, "app")

        providers = wait_for(lambda: driver.script(
            "const s = document.querySelector('select[aria-label=\"Trigger provider\"]'); return s && s.value ? [...s.options].map(o => o.textContent) : null;"),
            20, "trigger providers")
        check("the e-mail provider is offered", providers, ["Email"])
        triggers = driver.script("return [...document.querySelectorAll('select[aria-label=\"Trigger\"] option')].map(o => o.textContent);")
        check("its triggers", triggers, ["New email", "New email from", "Subject contains", "Email with attachments",
                                          "New email in folder", "New email matching filters"])
        set_value(driver, "select[aria-label='Trigger']", "subject_contains")
        wait_for(lambda: driver.script("return document.querySelector('[data-config-key=subjectContains]') !== null || null;"), 10, "settings form")
        check("account choice", driver.script(
            "const s = document.querySelector('select[data-config-key=accountId]'); return [s.value, [...s.options].map(o => o.textContent)];"),
            ["acc-1", ["me@example.org"]])
        check("folder default", driver.script("return document.querySelector('[data-config-key=folder]').value;"), "INBOX")

        # A required setting left empty is refused with its name.
        click_button(driver, ".task-editor", "Save")
        check("required setting refused", wait_for(lambda: alert(driver), 10, "save error"), "Subject contains is required.")

        set_value(driver, "[data-config-key=subjectContains]", "Invoice")
        shot(driver, "tasks-app-trigger.png")
        click_button(driver, ".task-editor", "Save")
        wait_for(lambda: driver.script("return document.querySelector('.task-editor') === null || null;"), 20, "saved")
        # The list is read again after the save; on a loaded machine the row may come a moment later.
        listed = lambda: driver.script(
            "const li = [...document.querySelectorAll('.tasks-view li[data-task-id]')].find(l => l.textContent.includes('Invoices'));"
            "return li ? li.querySelector('.muted').textContent.split(' · ')[0] : null;")
        want = "Runs when Email reports subject contains."
        try:
            wait_for(lambda: listed() == want, 20, "task listed with its trigger")
        except AssertionError:
            pass
        check("listed with its trigger", listed(), want)
        rows = sql(driver, "sqlite_select",
                   "SELECT s.extension_id, s.provider_id, s.trigger_id, s.config_json, s.enabled FROM extension_trigger_subscriptions s "
                   "JOIN scheduled_jobs j ON j.id = s.task_id WHERE j.label = 'Invoices'")
        check("subscription saved", [[r["extension_id"], r["provider_id"], r["trigger_id"], json.loads(r["config_json"]), r["enabled"]] for r in rows],
              [["org.veldra.email", "email", "subject_contains", {"accountId": "acc-1", "folder": "INBOX", "subjectContains": "Invoice"}, 1]])

        # Editing reads the trigger and its settings back into the form.
        driver.script("const li = [...document.querySelectorAll('.tasks-view li[data-task-id]')].find(l => l.textContent.includes('Invoices'));"
                      "[...li.querySelectorAll('button')].find(b => b.textContent === 'Edit').click();")
        wait_for(lambda: driver.script("return document.querySelector('[data-config-key=subjectContains]') !== null || null;"), 20, "editor again")
        check("read back", driver.script(
            "return [document.querySelector('select[aria-label=\"Trigger\"]').value, document.querySelector('[data-config-key=subjectContains]').value];"),
            ["subject_contains", "Invoice"])

        # A trigger that is not ready says so in the list.
        click_button(driver, ".task-editor", "Cancel")
        sql(driver, "sqlite_execute", "UPDATE extension_trigger_subscriptions SET health_json = $1",
            [json.dumps({"status": "auth_expired", "checkedAt": "2026-06-01T10:00:00Z"})])
        click(driver, "[data-view='settings']")
        click(driver, "[data-view='tasks']")
        check("trigger health shown", wait_for(lambda: driver.script(
            "const e = document.querySelector('[data-trigger-health]'); return e ? [e.dataset.triggerHealth, e.textContent.trim()] : null;"), 20, "health"),
            ["auth_expired", "The connected app needs you to sign in again."])

        # A paused daily task shows no next run (its stored one soon lies in the past); enabled again,
        # it shows the next one.
        open_editor(driver)
        fill_task(driver, "Morgenbericht", "Guten Morgen")
        choose_option(driver, "daily")
        click_button(driver, ".task-editor", "Save")
        wait_for(lambda: driver.script("return document.querySelector('.task-editor') === null || null;"), 20, "saved")
        daily = "const li = [...document.querySelectorAll('.tasks-view li[data-task-id]')].find(l => l.textContent.includes('Morgenbericht'));"
        times = lambda: driver.script(daily + "return li ? li.querySelector('.muted').textContent.split(' · ').slice(1, 2)[0] : null;")
        wait_for(lambda: (times() or "").startswith("next ") or None, 20, "the daily task listed")
        check("an enabled task shows its next run", times() != "next —", True)
        driver.script(daily + "li.querySelector('input[type=checkbox]').click();")
        try:
            wait_for(lambda: times() == "paused" or None, 10, "the task paused")
        except AssertionError:
            pass
        check("a paused task shows no next run", times(), "paused")
        driver.script(daily + "li.querySelector('input[type=checkbox]').click();")
        wait_for(lambda: (times() or "").startswith("next ") or None, 10, "the task enabled again")

        # A prompt task offers the providers by their names.
        add_provider(driver, "http://127.0.0.1:9/v1", "Мой сервер")
        click(driver, "[data-view='tasks']")
        wait_for(lambda: driver.script("return document.querySelector('.tasks-view .row button') !== null || null;"), 20, "tasks view")
        open_editor(driver)
        choose_option(driver, "prompt")
        check("providers by name", wait_for(lambda: driver.script(
            "const s = document.querySelector('select[aria-label=Provider]'); return s ? [...s.options].map(o => o.textContent) : null;"), 10,
            "the provider choice"), ["Provider…", "Мой сервер"])
        click_button(driver, ".task-editor", "Cancel")

        # "Deliver to" offers the remote routes and the sending e-mail accounts; a save that fails
        # replaces the earlier success banner; deleting asks first.
        sql(driver, "sqlite_execute", "UPDATE email_accounts SET capabilities_json = '[\"read\",\"watch\",\"send\"]'")
        sql(driver, "sqlite_execute", "INSERT INTO channels (id, name, platform) VALUES ('ch-1', 'Team chat', 'telegram')")
        sql(driver, "sqlite_execute", "INSERT INTO channel_presets (id, name, channel_id, platform, address) VALUES ('route-1', 'Büro', 'ch-1', 'telegram', '42')")
        open_editor(driver)
        fill_task(driver, "Zustellung", "Bericht senden")
        choose_option(driver, "manual")
        routes = wait_for(lambda: driver.script(
            "const s = document.querySelector('select[aria-label=\"Remote route\"]'); const o = s ? [...s.options].map(o => o.textContent) : []; return o.length > 1 ? o : null;"),
            20, "the remote routes")
        check("routes offered by name", routes, ["None", "Büro · Team chat"])
        accounts = wait_for(lambda: driver.script(
            "const s = document.querySelector('select[aria-label=\"Email account\"]'); const o = s ? [...s.options].map(o => o.value) : []; return o.length > 1 ? o : null;"),
            20, "the e-mail accounts")
        check("sending account offered", accounts, ["", "acc-1"])
        set_value(driver, "select[aria-label='Remote route']", "route-1")
        set_value(driver, "select[aria-label='Email account']", "acc-1")
        set_value(driver, "input[aria-label='Email recipients']", "chef@example.org")
        click_button(driver, ".task-editor", "Save")
        wait_for(lambda: driver.script("return document.querySelector('.task-editor') === null || null;"), 20, "saved")
        check("success banner", driver.script("return document.querySelector('.tasks-view [role=status]')?.textContent.startsWith('Task saved') ?? false;"), True)
        kinds = sql(driver, "sqlite_select", "SELECT d.kind, d.config_json FROM scheduled_job_destinations d JOIN scheduled_jobs j ON j.id = d.job_id "
                    "WHERE j.label = 'Zustellung' ORDER BY d.position")
        check("destinations saved", [(r["kind"], json.loads(r["config_json"]).get("presetId") or json.loads(r["config_json"]).get("to")) for r in kinds],
              [("in_app", None), ("channel", "route-1"), ("email", ["chef@example.org"])])
        open_editor(driver)
        fill_task(driver, "Falsch", "x")
        choose_option(driver, "manual")
        wait_for(lambda: driver.script("return document.querySelectorAll('select[aria-label=\"Email account\"] option').length > 1 || null;"), 20, "the accounts")
        set_value(driver, "select[aria-label='Email account']", "acc-1")
        set_value(driver, "input[aria-label='Email recipients']", "not-an-address")
        click_button(driver, ".task-editor", "Save")
        check("error banner", wait_for(lambda: alert(driver), 10, "save error"), "Enter valid email addresses for every recipient.")
        check("old success banner gone", driver.script("return document.querySelector('.tasks-view [role=status]') === null;"), True)
        click_button(driver, ".task-editor", "Cancel")
        task = "const li = [...document.querySelectorAll('.tasks-view li[data-task-id]')].find(l => l.textContent.includes('Zustellung'));"
        driver.script(task + "li.querySelector('.task-delete').click();")
        check("delete asks first", wait_for(lambda: driver.script(task + "return li && li.querySelector('.task-delete-confirm') ? li.textContent.includes('Delete Zustellung?') : null;"),
                                             10, "the confirmation"), True)
        driver.script(task + "[...li.querySelectorAll('button')].find(b => b.textContent === 'Keep').click();")
        wait_for(lambda: driver.script(task + "return li && li.querySelector('.task-delete') ? true : null;"), 10, "kept")
        driver.script(task + "li.querySelector('.task-delete').click();")
        wait_for(lambda: driver.script(task + "return li?.querySelector('.task-delete-confirm') ? true : null;"), 10, "the confirmation again")
        driver.script(task + "li.querySelector('.task-delete-confirm').click();")
        wait_for(lambda: driver.script(task + "return li ? null : true;"), 20, "the task deleted")

        # A plain reminder run by hand lands in the Inbox; its entry opens the result and then the run's conversation.
        open_editor(driver)
        fill_task(driver, "Цветы", "Полить цветы на балконе")
        choose_option(driver, "manual")
        click_button(driver, ".task-editor", "Save")
        wait_for(lambda: driver.script("return document.querySelector('.task-editor') === null || null;"), 20, "saved")
        # The list is read again after the save: wait for the new row before pressing its button.
        wait_for(lambda: driver.script("const li = [...document.querySelectorAll('.tasks-view li[data-task-id]')].find(l => l.textContent.includes('Цветы'));"
                                       "const b = li && [...li.querySelectorAll('button')].find(b => b.textContent === 'Run now');"
                                       "if (!b) return null; b.click(); return true;"), 20, "the saved task's row")
        entry = wait_for(lambda: driver.script(
            "const e = document.querySelector('.inbox-item'); return e ? e.querySelector('summary').textContent : null;"), 60, "the Inbox entry")
        check("inbox entry names the run", "Цветы" in entry, True)
        # The run has run: "Run queued" does not stay on screen.
        check("the queued notice goes once the run is done", wait_for(lambda: driver.script(
            "return ![...document.querySelectorAll('.tasks-view [role=status]')].some(e => e.textContent.includes('Run queued')) || null;"), 10,
            "the queued notice to go"), True)
        dates = driver.script("return [...document.querySelectorAll('.tasks-view .muted')].map(e => e.textContent)"
                              ".flatMap(t => t.match(/[A-Z][a-z]{2} \\d{1,2}(, \\d{4})?, \\d{1,2}:\\d{2}\\s[AP]M/g) ?? []);")
        long_dates = driver.script("return [...document.querySelectorAll('.tasks-view')].map(e => e.textContent)"
                                   ".flatMap(t => t.match(/\\d{1,2}\\/\\d{1,2}\\/\\d{4}/g) ?? []);")
        check("one date format", (len(dates) >= 2, long_dates), (True, []))
        driver.script("document.querySelector('.inbox-item summary').click();")
        result = wait_for(lambda: driver.script(
            "const r = document.querySelector('.inbox-item details[open] .inbox-result'); return r ? r.textContent : null;"), 10, "the result")
        check("result opened", "Полить цветы на балконе" in result, True)
        shot(driver, "tasks-inbox-result.png")
        click(driver, ".inbox-item .inbox-open")
        wait_for(lambda: driver.script("return document.querySelector('.chat-list li.active') !== null || null;"), 20, "the run's conversation")
        check("conversation shows the result", wait_for(lambda: driver.script(
            "return [...document.querySelectorAll('.msg')].some(m => m.textContent.includes('Полить цветы')) || null;"), 20, "its messages"), True)
    finally:
        if driver:
            driver.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
