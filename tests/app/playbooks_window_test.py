"""Playbooks in the real application under Xvfb against the scripted model server: the built-ins
listed, a playbook written in the manifest editor (its input key normalised), a missing required
input refused in the run dialog, a dry-run preview, a run that opens in the chat with the secret
masked, a schedule added (a bad one refused beside its button), the model override picked from the
provider's models, and the playbook deleted with its schedule. In a chat that has only its automatic
folder, a playbook the assistant saves and one made with the chat's "Save as playbook" keep the chat
as their source and are listed in the Playbooks view (the notice's link opens that playbook); saving
the chat again asks before it replaces the playbook of that name. A chat's folder playbook stays
listed, under the folder's name, after another folder is chosen."""

import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, check, failures, isolated_env, wait_for  # noqa: E402
from chat_window_test import ModelServer, add_provider, booted_main, click, idle, last_answer, send, set_value, shot, start, wait_for_model  # noqa: E402


def text_of(driver, selector):
    return driver.script("const e = document.querySelector(arguments[0]); return e ? e.innerText : null;", selector)


def select_rows(driver, sql):
    return driver.async_script(
        "const done = arguments[arguments.length - 1]; const ipc = window.__VF_IPC__;"
        "ipc.invoke('sqlite_open', {path: 'sqlite:veldra-fenn.db', staleSessionReplacementKey: null}).then(async (o) => {"
        "  const sessionId = typeof o === 'string' ? o : o.sessionId;"
        "  done(await ipc.invoke('sqlite_select', {sessionId, sql: arguments[0], values: []}));"
        "}).catch((e) => done(String(e)));", sql)


def listed_names(driver):
    return driver.script("return [...document.querySelectorAll('.playbook-list li > button')].map(b => b.textContent);")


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

        # A bad schedule is refused beside its button; a good one replaces the message.
        set_value(driver, "input[aria-label='Schedule cron']", "nicht gültig")
        click_button(driver, ".playbook-detail", "Add schedule")
        refused = wait_for(lambda: text_of(driver, "[data-outcome='schedules'][role='alert']"), 20, "the schedule error beside its button")
        check("schedule error beside its button", (len(refused) > 0, driver.script(
            "return document.querySelector('[data-outcome=\"schedules\"]').closest('fieldset').querySelector('legend').textContent;")), (True, "Schedules"))
        # A schedule for the playbook.
        set_value(driver, "input[aria-label='Schedule cron']", "0 8 * * 1")
        click_button(driver, ".playbook-detail", "Add schedule")
        sched = wait_for(lambda: text_of(driver, "[data-schedule-id]"), 20, "schedule row")
        check("schedule listed", "Restricted run" in sched, True)
        wait_for(lambda: driver.script("return document.querySelector('[data-outcome][role=alert]') === null || null;"), 10, "the error to clear")

        # The model override is picked from the provider's models.
        set_value(driver, "select[aria-label='Model override provider']", driver.script(
            "return [...document.querySelectorAll(\"select[aria-label='Model override provider'] option\")].find(o => o.textContent === 'Scripted').value;"))
        override = wait_for(lambda: driver.script(
            "const s = document.querySelector(\"select[aria-label='Model override']\"); return s && s.value ? [s.tagName, s.value] : null;"), 20, "the override's model")
        check("model override picked from the provider's models", override, ["SELECT", "scripted-model"])
        check("settings saved beside the settings", wait_for(lambda: text_of(driver, "[data-outcome='settings']"), 10, "the settings notice"), "Settings saved")
        stored = select_rows(driver, "SELECT provider_id IS NOT NULL AS p, model FROM playbooks WHERE name = 'Release Notes'")
        check("override stored", stored, [{"p": 1, "model": "scripted-model"}])
        set_value(driver, "select[aria-label='Model override provider']", "")
        wait_for(lambda: driver.script("return document.querySelector(\"select[aria-label='Model override']\").disabled || null;"), 10, "the override cleared")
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

        # A new chat, without a folder of its own: the assistant saves a playbook through its tool.
        click(driver, ".sidebar .nav")
        click(driver, "#new-chat")
        model.control(queue=[
            {"text": "", "toolCall": {"id": "call_pb_1", "name": "configure_playbook", "arguments": {
                "action": "create", "name": "Wochenbericht für Jürgen", "manifest": {"intentSummary": "Den Wochenbericht schreiben.",
                                                                                 "steps": [{"title": "Sammeln", "detail": "Notizen lesen"}]}}}},
            {"text": "Saved the playbook."},
            {"text": "Wochenbericht", "chunkDelayMs": 0},
        ])
        send(driver, "Mach daraus ein Playbook")

        def answered():
            if driver.script("return document.getElementById('permission-allow-once') !== null;"):
                click(driver, "#permission-allow-once")
            return "Saved the playbook." in (last_answer(driver) or {}).get("text", "") or None
        wait_for(answered, 60, "the assistant's answer")
        wait_for(lambda: idle(driver), 30, "the turn to end")
        rows = select_rows(driver, "SELECT p.scope_type, p.workspace_path, p.source_conversation_id = c.id AS from_chat, c.workspace_path LIKE '%/workspaces/chats/%' AS auto "
                                   "FROM playbooks p JOIN conversations c ON c.id = p.source_conversation_id WHERE p.name = 'Wochenbericht für Jürgen'")
        check("the assistant's playbook is personal and keeps its chat", rows, [{"scope_type": "personal", "workspace_path": None, "from_chat": 1, "auto": 1}])

        # The chat itself saved as a playbook from its header.
        click(driver, "#chat-save-playbook")
        notice = wait_for(lambda: text_of(driver, "[data-playbook-notice]"), 20, "the saved notice")
        check("saved from the chat", notice.startswith("Saved the playbook"), True)
        shot(driver, "playbooks-from-chat.png")
        click(driver, "#chat-open-playbooks")
        wait_for(lambda: driver.script("return document.querySelectorAll('.playbook-list li').length >= 22 || null;"), 20, "the Playbooks view")
        names = listed_names(driver)
        made = select_rows(driver, "SELECT id, name FROM playbooks WHERE name <> 'Wochenbericht für Jürgen' AND source_conversation_id IS NOT NULL")
        check("both chat playbooks listed", ("Wochenbericht für Jürgen" in names, len(made) == 1 and made[0]["name"] in names), (True, True))
        check("the notice's link opens the playbook selected", driver.script(
            "const d = document.querySelector('.playbook-detail'); return d ? d.dataset.playbookDetail : null;"),
            made[0]["id"] if made else None)
        shot(driver, "playbooks-chat-made.png")

        # The same chat saved again: the name is asked about, and a replace keeps one playbook.
        click(driver, ".sidebar .nav")
        wait_for(lambda: driver.script("const b = document.getElementById('chat-save-playbook'); return b && !b.disabled || null;"), 20, "the chat")
        click(driver, "#chat-save-playbook")
        try:
            asked = wait_for(lambda: text_of(driver, "[data-playbook-clash]"), 20, "the question about the name")
        except AssertionError:
            asked = None
        check("a second save asks before replacing",
              (asked or "").startswith(f'A playbook named "{made[0]["name"] if made else ""}" exists. Replace it?'), True)
        shot(driver, "playbooks-replace-question.png")
        if asked:
            click(driver, "#chat-playbook-replace")
        wait_for(lambda: text_of(driver, "[data-playbook-notice]"), 20, "the replaced notice")
        again = select_rows(driver, "SELECT id FROM playbooks WHERE name <> 'Wochenbericht für Jürgen' AND source_conversation_id IS NOT NULL")
        check("replacing updates the one playbook", [r["id"] for r in again], [r["id"] for r in made])

        # A chat in a folder of its own makes a playbook of that folder; with another folder chosen
        # since, the Playbooks view still lists it, under its folder's name.
        folders = [os.path.join(root, name) for name in ("Проект А", "Проект Б")]
        for i, folder in enumerate(folders):
            os.makedirs(folder, exist_ok=True)
            click(driver, "#new-chat")
            click(driver, "#workspace-choose")
            set_value(driver, "#workspace-path", folder)
            click(driver, "#workspace-use")
            wait_for(lambda: driver.script("return document.getElementById('workspace-current') !== null || null;"), 20, "the chosen folder")
            model.control(queue=[{"text": f"Erledigt {i}."}, {"text": f"Ordner {i}", "chunkDelayMs": 0}])
            send(driver, f"Aufgabe im Ordner {i}")
            wait_for(lambda: idle(driver), 30, "the answer")
            if i == 0:
                click(driver, "#chat-save-playbook")
                wait_for(lambda: text_of(driver, "[data-playbook-notice]"), 20, "the folder's playbook saved")
        in_folder = select_rows(driver, "SELECT id, workspace_path FROM playbooks WHERE scope_type = 'workspace'")
        check("a playbook of the first folder", [r["workspace_path"] for r in in_folder], [folders[0]])
        click(driver, "[data-view='playbooks']")
        listed = lambda: driver.script(
            "const li = document.querySelector(`.playbook-list li[data-playbook-id='${arguments[0]}']`);"
            " const g = li && li.closest('.playbook-group'); return li ? (g ? g.querySelector('h4').innerText : 'listed') : null;",
            in_folder[0]["id"] if in_folder else "")
        try:
            group = wait_for(listed, 20, "the first folder's playbook in the list")
        except AssertionError:
            group = listed()
        check("listed under its folder's name while another folder is chosen", group, "Проект А")
        shot(driver, "playbooks-by-folder.png")
    finally:
        if driver:
            driver.close()
        model.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
