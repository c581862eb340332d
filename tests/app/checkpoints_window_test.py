"""Putting back the files a turn changed, in the real application under Xvfb against the scripted model
server: a turn's write_file changes a file in the chat's folder, the prompt then offers to restore the
turn's files, and the restore brings back the file's earlier text."""

import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, check, failures, isolated_env, wait_for  # noqa: E402
from chat_window_test import ModelServer, add_provider, booted_main, choose_model, click, send, set_value, shot, start  # noqa: E402
from folders_window_test import allow_if_asked, last_card  # noqa: E402


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def main(binary):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    model = ModelServer()
    driver = None
    try:
        driver = start(binary, env)
        click(driver, "#onboarding-skip")
        booted_main(driver)
        # The file tools reach the folder once the start-up has applied its (default) mount allowlist.
        wait_for(lambda: (lambda r: r[0] == "ok" and any(x["path"] == "*" for x in r[1]["allowed_roots"]))(driver.invoke("get_mount_allowlist")) or None,
                 30, "the mount allowlist of this start")
        add_provider(driver, model.url)
        choose_model(driver)

        folder = os.path.join(root, "Проект")
        os.makedirs(folder)
        plan = os.path.join(folder, "план.txt")
        with open(plan, "w", encoding="utf-8") as f:
            f.write("версия 1: черновик\n")
        click(driver, "#new-chat")
        click(driver, "#workspace-choose")
        set_value(driver, "#workspace-path", folder)
        click(driver, "#workspace-use")
        wait_for(lambda: driver.script("const e = document.getElementById('workspace-current'); return e && e.title === arguments[0] || null;", folder),
                 10, "the folder line")

        # The turn overwrites the plan.
        model.control(queue=[{"text": "", "toolCall": {"id": "call_write_1", "name": "write_file",
                                                       "arguments": {"path": "план.txt", "content": "версия 2: переписано моделью\n"}}},
                             {"text": "План обновлён."}, {"text": "План"}])
        send(driver, "Перепиши план")
        allow_if_asked(driver)
        card = last_card(driver)
        check("written", (card["status"], read(plan), card["text"] if card["status"] != "completed" else ""), ("completed", "версия 2: переписано моделью\n", ""))

        # The prompt offers the restore; confirmed, the earlier text is back.
        offer = wait_for(lambda: driver.script("const c = document.querySelector('.turn-checkpoint'); return c ? c.innerText : null;"), 20, "the restore offer")
        check("offer", ("This turn changed 1 file." in offer, "Restore files" in offer), (True, True))
        click(driver, ".turn-checkpoint .checkpoint-restore")
        wait_for(lambda: driver.script("return document.querySelector('.turn-checkpoint .checkpoint-confirm') !== null || null;"), 10, "the confirmation")
        check("the question agrees with its number", driver.script("return document.querySelector('.turn-checkpoint span').textContent;"),
              "Put back 1 file as it was before this turn?")
        shot(driver, "checkpoint-confirm.png")
        click(driver, ".turn-checkpoint .checkpoint-confirm")
        check("restored", wait_for(lambda: driver.script("const r = document.querySelector('.turn-checkpoint .checkpoint-result'); return r ? r.textContent : null;"),
                                   20, "the restore"), "Restored 1 file.")
        check("file back", wait_for(lambda: read(plan) == "версия 1: черновик\n" or None, 10, "the earlier text"), True)
        shot(driver, "checkpoint-restored.png")
    finally:
        if driver:
            driver.close()
        model.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
