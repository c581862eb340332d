"""A subagent seen from the chat in the real application under Xvfb, against the scripted model
server: the assistant spawns a Test Runner whose command waits for approval on the Mission Control
board; meanwhile the chat's spawn_subagent card says that it waits for approval and leads to the
board, where the command is approved; the helper's handoff then completes the chat's answer."""

import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, check, failures, isolated_env, wait_for  # noqa: E402
from chat_window_test import ModelServer, onboard, choose_model, click, idle, last_answer, send, shot, start  # noqa: E402


def card_state(driver):
    return driver.script("const c = document.querySelector(\".tool-card[data-tool-id='call_spawn_1']\");"
                         "return c ? {status: c.dataset.status, label: c.querySelector('.tool-status').textContent,"
                         " wait: (c.querySelector('.tool-waiting') || {}).innerText || null} : null;")


def main(binary):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    model = ModelServer()
    driver = None
    try:
        driver = start(binary, env)
        onboard(driver, model.url, "sk-subagent-test")
        choose_model(driver)

        # The main turn spawns a Test Runner; the helper's first step is a command that needs approval.
        model.control(queue=[
            {"text": "", "toolCall": {"id": "call_spawn_1", "name": "spawn_subagent",
                                      "arguments": {"task": "Prüfe die Tests", "preset_id": "test-runner"}}},
            {"text": "", "toolCall": {"id": "call_child_1", "name": "shell", "arguments": {"command": "echo prüfung-lief"}}},
            {"text": "Ran the check: prüfung-lief."},
            {"text": "Der Helfer hat die Prüfung ausgeführt."},
            {"text": "Tests prüfen", "chunkDelayMs": 0},
        ])
        send(driver, "Lass die Tests prüfen")
        # Starting a helper is asked for in the chat first.
        wait_for(lambda: driver.script("return document.querySelector('.permission-card button.primary') !== null || null;"), 30, "the chat's permission card")
        asked = driver.script("const c = document.querySelector('.permission-card');"
                              "return [c.querySelector('h4').innerText, c.querySelector('p').innerText, c.querySelector('pre')?.innerText ?? null];")
        check("starting a helper is asked as any other tool, with its task",
              asked, ["Use an external tool", "Uses a tool that may affect your project.", "Prüfe die Tests"])
        click(driver, ".permission-card button.primary")
        waiting = wait_for(lambda: (card_state(driver) or {}).get("status") == "waiting_on_approval" and card_state(driver), 60,
                           "the spawn card to say it waits")
        check("the chat's card waits for approval", (waiting["label"], "Waiting for approval: Run command: echo prüfung-lief" in (waiting["wait"] or "")),
              ("Waiting for approval", True))
        shot(driver, "chat-subagent-waiting.png")

        # The card leads to the board, where the command is approved.
        click(driver, ".tool-open-board")
        wait_for(lambda: driver.script("return document.querySelector('.mission-control [data-decision-id]') !== null || null;"), 20, "the decision on the board")
        driver.script("[...document.querySelectorAll('.mission-control [data-decision-id] button')].find(b => b.textContent === 'Approve').click();")
        click(driver, ".sidebar .nav")
        wait_for(lambda: "Der Helfer hat die Prüfung ausgeführt." in (last_answer(driver) or {}).get("text", "") or None, 60, "the chat's answer")
        wait_for(lambda: idle(driver), 30, "the turn to end")
        check("the spawn card is done", (card_state(driver) or {}).get("label"), "Done")
        shot(driver, "chat-subagent-done.png")
    finally:
        if driver:
            driver.close()
        model.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("subagent window: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
