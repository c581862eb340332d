"""Mission Control and the Memory Bank in the real application under Xvfb.

A saved board with a running helper, a pending approval and a finished handoff is written to the
database; after a restart the running card shows as stopped by the restart, the approval is gone
and the approval mode is back to asking. A Task Force preset is added from the view. In the Memory
Bank a seeded pack is shown with its revisions, renamed, mounted on a typed owner id and archived,
a conversation's working brief is shown, and a folder's suggested memory is edited and accepted or
dismissed.
"""

import json
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from windowkit import Xvfb, WebDriver, bus_name_owned, check, failures, isolated_env, wait_for  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_window_test import set_value, shot  # noqa: E402


def click_text(driver, scope, text):
    return driver.script("const b = [...document.querySelectorAll(arguments[0] + ' button')].find((x) => x.textContent.trim() === arguments[1]);"
                         "if (!b) return false; b.click(); return true;", scope, text)


def sql(driver, statements):
    """Runs [sql, values] pairs through the page's database commands; returns the last affected-row count."""
    return driver.async_script(
        "const done = arguments[arguments.length - 1]; const ipc = window.__VF_IPC__;"
        "ipc.invoke('sqlite_open', {path: 'sqlite:veldra-fenn.db', staleSessionReplacementKey: null}).then(async (o) => {"
        "  const sessionId = typeof o === 'string' ? o : o.sessionId; let n = null;"
        "  for (const [sql, values] of arguments[0]) n = (await ipc.invoke('sqlite_execute', {sessionId, sql, values})).rowsAffected;"
        "  await ipc.invoke('sqlite_close', {sessionId}); done(n);"
        "}, (e) => done(String(e)));", statements)


def start(binary, env):
    wait_for(lambda: not bus_name_owned(env), 90, "the previous instance to leave the session bus")
    driver = WebDriver(binary, env)
    wait_for(lambda: driver.script("return document.documentElement.dataset.booted || null;"), 40, "front-end boot")
    if driver.script("return document.documentElement.dataset.booted;") == "onboarding":
        driver.script("document.getElementById('onboarding-skip').click();")
    wait_for(lambda: driver.script("return document.documentElement.dataset.booted === 'main' || null;"), 40, "main shell")
    return driver


def card(mission_id, card_id, title, status, column, next_action):
    return {"id": card_id, "missionId": mission_id, "title": title, "ownerPresetId": "test-runner", "ownerName": "Test Runner",
            "column": column, "status": status, "description": "", "dependencies": [], "evidence": ["Test Runner started"],
            "nextAction": next_action, "risk": "medium", "updatedLabel": "2026-01-01T00:00:00.000Z", "sourceConversationId": "chat-1",
            "startedAt": "2026-01-01T00:00:00.000Z", "completedAt": None, "childConversationId": None, "tokens": {"input": 120, "output": 40}}


def saved_board():
    m = "mission-windowtest"
    return {"schemaVersion": 1, "activeByConversation": {"chat-1": m}, "runs": [{
        "id": m, "sourceConversationId": "chat-1", "objective": "Make the build green",
        "draft": {"objective": "Make the build green", "successCriteria": [], "selectedPresetIds": ["test-runner"], "autonomy": "balanced",
                  "contextMode": "fresh", "approvalRules": []},
        "status": "blocked", "approvalMode": "auto_approve", "allHelperApprovalRule": "approve", "helperApprovalRules": {"test-runner": "approve"},
        "cards": [card(m, "task-running1", "Run the unit tests", "waiting_on_approval", "blocked", "Waiting for approval: Run command: make test"),
                  card(m, "task-review01", "Map the build scripts", "review", "review", "Review handoff")],
        "decisions": [{"id": "task-running1:call_1", "cardId": "task-running1", "presetId": "test-runner", "presetName": "Test Runner",
                       "title": "Test Runner needs approval", "question": "Approve this action for \"Run the unit tests\"?",
                       "requestedTool": "Run command: make test", "requestedToolName": "shell",
                       "consequence": "This may change files, run a command, or control the computer. Approve it only if it matches the task.",
                       "status": "pending", "toolCallId": "call_1", "toolCallInput": {"command": "make test"},
                       "createdAtLabel": "2026-01-01T00:00:00.000Z", "resolvedAt": None, "risky": True}],
        "activeCardId": "task-running1", "selectedPresetId": "test-runner",
        "runLog": [{"id": "l1", "at": "2026-01-01T00:00:00.000Z", "text": "Started from your chat"}],
        "createdAt": "2026-01-01T00:00:00.000Z", "updatedAt": "2026-01-01T00:00:00.000Z"}]}


def pack_state(summary, facts):
    return json.dumps({"durable_summary": summary, "facts": [{"id": f"f{i}", "key": k, "value": v, "status": "current", "note": None}
                                                             for i, (k, v) in enumerate(facts)],
                       "constraints": [], "decisions": [], "open_tasks": [], "artifacts": [], "tags": ["build"], "evidence_refs": []})


def main(binary):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    driver = None
    try:
        driver = start(binary, env)
        check("board saved", sql(driver, [[
            "INSERT OR REPLACE INTO mission_control_state (id, state_json, updated_at) VALUES ('current', $1, '2026-01-01T00:00:00.000Z')",
            [json.dumps(saved_board())]]]), 1)
        check("pack seeded", sql(driver, [
            ["INSERT INTO memory_packs (id, title, current_revision_id) VALUES ('pack-1', 'Build rules', 'rev-2')", []],
            ["INSERT INTO memory_pack_revisions (id, pack_id, revision_number, state_json, revision_reason) VALUES ('rev-1', 'pack-1', 1, $1, 'first save')",
             [pack_state("Old rules", [("ci", "runs nightly")])]],
            ["INSERT INTO memory_pack_revisions (id, pack_id, revision_number, state_json, revision_reason) VALUES ('rev-2', 'pack-1', 2, $1, 'update')",
             [pack_state("Builds run on every push", [("ci", "runs on every push"), ("cache", "kept for a week")])]],
        ]), 1)
        check("folder seeded", sql(driver, [
            ["INSERT INTO chat_folders (id, name, learning_enabled) VALUES ('folder-1', 'Release work', 1)", []],
            ["INSERT INTO folder_memory_candidates (id, folder_id, kind, key, value, rationale) VALUES "
             "('cand-1', 'folder-1', 'constraint', 'deploy', 'Deploy on Fridays', 'Said as a rule'), "
             "('cand-2', 'folder-1', 'fact', 'lunch', 'Lunch was pizza', 'Mentioned once')", []],
        ]), 2)
        check("brief seeded", sql(driver, [
            ["INSERT INTO conversations (id, title) VALUES ('conv-1', 'Release chat')", []],
            ["INSERT INTO messages (id, conversation_id, role, content, sequence) VALUES ('msg-1', 'conv-1', 'user', 'We ship on Friday after sign-off.', 1)", []],
            ["INSERT INTO working_briefs (id, conversation_id, state_json, dirty, dirty_reason_json) VALUES ('brief-1', 'conv-1', $1, 1, '[\"meaningful-turn\"]')",
             [json.dumps({"summary": "Preparing the Friday release", "open_questions": [{"title": "Who signs off?"}]})]],
        ]), 1)
        driver.close()

        # After the restart: the board as the restart left it.
        driver = start(binary, env)
        driver.script("document.querySelector('nav [data-view=\"mission-control\"]').click();")
        wait_for(lambda: driver.script("return document.querySelector('[data-card-id=\"task-running1\"]') !== null || null;"), 20, "the saved card")
        check("running card stopped by the restart", driver.script(
            "const c = document.querySelector('[data-card-id=\"task-running1\"]'); return [c.closest('[data-column]').dataset.column, c.innerText.includes('Stopped when the app restarted')];"),
            ["blocked", True])
        check("finished card still in review", driver.script(
            "return document.querySelector('[data-card-id=\"task-review01\"]').closest('[data-column]').dataset.column;"), "review")
        check("approval gone", driver.script("return document.querySelector('[data-testid=\"decisions-empty\"]') !== null;"), True)
        check("approval mode back to asking", driver.script("return document.querySelector('select[aria-label=\"Approval mode\"]').value;"), "ask")
        check("mission blocked", driver.script("return document.querySelector('[data-testid=\"mission-status\"]').textContent;"), "blocked")
        check("built-in presets", driver.script("return document.querySelectorAll('.preset-list [data-preset-id]').length;"), 6)

        check("new preset form", click_text(driver, ".task-force", "New preset"), True)
        set_value(driver, "input[aria-label='Preset name']", "Link Checker")
        set_value(driver, "input[aria-label='Preset role']", "Checks every link in the docs")
        set_value(driver, "textarea[aria-label='Preset prompt']", "Open each link and list the broken ones.")
        check("saved", click_text(driver, ".preset-editor", "Save preset"), True)
        wait_for(lambda: driver.script("return [...document.querySelectorAll('.preset-list [data-preset-id]')].some((e) => e.innerText.includes('Link Checker')) || null;"),
                 10, "the new preset")
        shot(driver, "mission-control.png")
        click_text(driver, ".mission-card[data-card-id='task-review01']", "Done")
        wait_for(lambda: driver.script("return document.querySelector('[data-card-id=\"task-review01\"]').closest('[data-column]').dataset.column === 'done' || null;"),
                 10, "the card marked done")

        # Memory Bank: the pack, its revisions, a rename, mounts chosen by name, archiving.
        driver.script("document.querySelector('nav [data-view=\"memory\"]').click();")
        wait_for(lambda: driver.script("return document.querySelector('[data-pack-id=\"pack-1\"]') !== null || null;"), 20, "the pack list")
        driver.script("document.querySelector('[data-pack-id=\"pack-1\"] button').click();")
        wait_for(lambda: driver.script("return document.querySelector('[data-testid=\"pack-detail\"]') !== null || null;"), 10, "the pack detail")
        check("current revision shown", driver.script("return document.querySelector('[data-testid=\"pack-detail\"]').innerText.includes('cache: kept for a week');"), True)
        wait_for(lambda: driver.script("return document.querySelectorAll('[data-testid=\"revisions\"] li').length === 2 || null;"), 10, "two revisions")
        set_value(driver, "input[aria-label='Pack title']", "Build and CI rules")
        click_text(driver, "[data-testid='pack-detail']", "Rename")
        wait_for(lambda: driver.script("return document.querySelector('[data-pack-id=\"pack-1\"]').innerText.includes('Build and CI rules') || null;"), 10, "the new title")
        # Mounting offers the owners by name: the chat by its title, then a built-in working style.
        offered = "return [...document.querySelectorAll(\"select[aria-label='Mount on'] option\")].some((o) => o.textContent === arguments[0]) || null;"
        wait_for(lambda: driver.script(offered, "Release chat"), 10, "the chat offered by its title")
        set_value(driver, "select[aria-label='Mount on']", "conv-1")
        click_text(driver, "[data-testid='pack-detail']", "Mount")
        wait_for(lambda: driver.script("return document.querySelector('[data-testid=\"mounts\"]').innerText.includes('Conversation: Release chat') || null;"), 10, "the chat mount")
        set_value(driver, "select[aria-label='Mount owner type']", "working_style")
        wait_for(lambda: driver.script(offered, "Careful"), 10, "the working styles offered")
        set_value(driver, "select[aria-label='Mount on']", "careful")
        click_text(driver, "[data-testid='pack-detail']", "Mount")
        wait_for(lambda: driver.script("return document.querySelector('[data-testid=\"mounts\"]').innerText.includes('Working style: Careful') || null;"), 10, "the mount")
        # A conversation's working brief; refreshing it without a model says what is missing.
        set_value(driver, "select[aria-label='Conversation']", "conv-1")
        wait_for(lambda: driver.script("return document.querySelector('[data-testid=\"brief\"]')?.innerText.includes('Preparing the Friday release') || null;"), 10, "the brief")
        check("open question shown", driver.script("return document.querySelector('[data-testid=\"brief\"]').innerText.includes('Who signs off? (open)');"), True)
        click_text(driver, "[data-testid='brief']", "Refresh brief")
        wait_for(lambda: driver.script("const e = document.querySelector('.memory-bank [role=alert]'); return e && e.textContent.includes('Choose a provider and model') || null;"),
                 10, "the missing-model message")
        # The folder inbox: one suggestion edited and accepted, the other dismissed.
        set_value(driver, "select[aria-label='Folder']", "folder-1")
        wait_for(lambda: driver.script("return document.querySelectorAll('[data-testid=\"folder-inbox\"] [data-candidate-id]').length === 2 || null;"), 10, "the inbox")
        set_value(driver, "[data-candidate-id='cand-1'] input", "Deploy only on Fridays")
        click_text(driver, "[data-candidate-id='cand-1']", "Accept")
        wait_for(lambda: driver.script("return document.querySelector('[data-testid=\"folder-items\"]').innerText.includes('deploy: Deploy only on Fridays') || null;"),
                 10, "the accepted item in the folder's memory")
        click_text(driver, "[data-candidate-id='cand-2']", "Dismiss")
        wait_for(lambda: driver.script("return document.querySelector('[data-testid=\"folder-inbox\"]').innerText.trim() === 'Nothing waiting.' || null;"), 10, "an empty inbox")
        shot(driver, "memory-bank.png")
        click_text(driver, "[data-testid='pack-detail']", "Archive")
        wait_for(lambda: driver.script("return document.querySelector('[data-pack-id=\"pack-1\"]') === null || null;"), 10, "the pack archived")
    finally:
        if driver:
            driver.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
