"""Local AI in the real application under Xvfb: the runtime settings saved and read back after the page
is opened again, and a model downloaded from the loopback model hub (tests/fakes/hub_fake.py) with its
progress shown, paused (the bytes stop), resumed and completed, the file whole on disk; a model the
hub does not have fails with the hub's text and can be removed from the list."""

import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, check, failures, isolated_env, wait_for  # noqa: E402
from chat_window_test import booted_main, click, set_value, shot, start  # noqa: E402

HUB_FAKE = os.path.join(HERE, "..", "fakes", "hub_fake.py")
SIZE = 600_000
CHUNK = 3000


class Hub:
    """The loopback model hub with one repository whose model file comes slowly."""

    def __init__(self):
        table = {
            "/api/models/o/slow": {"body": json.dumps({"sha": "c0ffee"})},
            "/api/models/o/slow/tree/c0ffee": {"body": json.dumps([{"type": "file", "path": "q4/model.gguf", "size": SIZE}])},
            "/o/slow/resolve/main/q4/model.gguf": {"body": "g", "repeat": SIZE, "chunk": CHUNK, "delay": 0.03},
        }
        self.proc = subprocess.Popen([sys.executable, HUB_FAKE, json.dumps(table)], stdout=subprocess.PIPE, text=True)
        self.url = f"http://127.0.0.1:{int(self.proc.stdout.readline().split()[1])}"

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=10)


def row(driver):
    return driver.script(
        "const li = document.querySelector('.download-row[data-job-id]');"
        "return li ? {status: li.dataset.status, bytes: Number(li.dataset.bytes || 0), pct: li.dataset.pct ?? null,"
        " text: li.innerText, bar: !!li.querySelector('progress')} : null;")


def shot_row(driver, name):
    driver.script("document.querySelector('#model-downloads').scrollIntoView({block: 'start'});")
    shot(driver, name)


def open_local_ai(driver):
    click(driver, "[data-view='settings']")
    wait_for(lambda: driver.script("return document.getElementById('settings-open-local-ai') !== null || null;"), 20, "settings")
    click(driver, "#settings-open-local-ai")
    wait_for(lambda: driver.script("return document.querySelector('#local-ai-settings input[name=context_length]') !== null || null;"), 20,
             "local AI page")


def find_file(root, tail):
    for base, _dirs, files in os.walk(root):
        path = os.path.join(base, os.path.basename(tail))
        if os.path.basename(tail) in files and path.endswith(tail):
            return path
    return None


def main(binary):
    root, env = isolated_env()
    hub = Hub()
    env["VF_MODEL_HUB_BASE"] = hub.url
    xvfb = Xvfb(env)
    driver = None
    try:
        driver = start(binary, env)
        click(driver, "#onboarding-skip")
        booted_main(driver)
        open_local_ai(driver)

        # Runtime settings: saved, then read back when the page is opened again.
        set_value(driver, "#local-ai-settings input[name=context_length]", "8192")
        set_value(driver, "#local-ai-settings input[name=keep_alive]", "10m")
        click(driver, "#local-ai-settings-save")
        wait_for(lambda: driver.script("return document.querySelector('#local-ai-settings [role=status]') !== null || null;"), 20, "saved")
        click(driver, "#settings-back")
        open_local_ai(driver)
        got = wait_for(lambda: driver.script(
            "const f = document.querySelector('#local-ai-settings'); const c = f.querySelector('[name=context_length]').value;"
            "return c ? [c, f.querySelector('[name=keep_alive]').value] : null;"), 20, "settings read back")
        check("runtime settings read back", got, ["8192", "10m"])

        # A download from the hub: progress shows while it runs.
        set_value(driver, "#model-downloads input[name=modelId]", " o/slow/q4/model.gguf ")
        click(driver, "#model-download-start")
        running = wait_for(lambda: (lambda r: r if r and r["status"] == "running" and 0 < r["bytes"] < SIZE else None)(row(driver)), 30,
                           "the download to run")
        check("progress bar and amount shown", (running["bar"], "kB of" in running["text"], "Downloading" in running["text"]), (True, True, True))
        shot_row(driver, "local-ai-download-running.png")

        # Paused: the status says so and the bytes stop.
        click(driver, ".download-row .download-pause")
        wait_for(lambda: (row(driver) or {}).get("status") == "paused" or None, 20, "paused")
        time.sleep(0.5)
        held = row(driver)["bytes"]
        time.sleep(1.5)
        paused = row(driver)
        check("still paused", paused["status"], "paused")
        check("no bytes while paused", paused["bytes"] - held <= 2 * CHUNK, True)
        check("paused shows Resume", driver.script("return document.querySelector('.download-row .download-resume') !== null;"), True)
        check("paused before the end", paused["bytes"] < SIZE, True)
        shot_row(driver, "local-ai-download-paused.png")

        # Resumed: it moves again and completes.
        click(driver, ".download-row .download-resume")
        # (what the socket held during the pause may finish it before a poll sees it run)
        wait_for(lambda: (lambda r: r and (r["status"] != "paused" and r["bytes"] > paused["bytes"] or r["status"] in ("completed", "failed")) or None)(
            row(driver)), 60, "moving again")
        done = wait_for(lambda: (lambda r: r if r and r["status"] in ("completed", "failed") else None)(row(driver)), 60, "the download to end")
        check("completed", (done["status"], "Completed" in done["text"]), ("completed", True))
        shot_row(driver, "local-ai-download-completed.png")
        path = find_file(root, os.path.join("models-llamacpp", "o", "slow", "q4", "model.gguf"))
        check("model file on disk", os.path.getsize(path) if path else None, SIZE)

        # A model the hub does not list fails with the hub's answer and leaves the list on request.
        click(driver, ".download-row .download-dismiss")
        wait_for(lambda: driver.script("return document.querySelector('.download-row') === null || null;"), 10, "the list emptied")
        set_value(driver, "#model-downloads input[name=modelId]", "o/missing/model.gguf")
        click(driver, "#model-download-start")
        failed = wait_for(lambda: (lambda r: r if r and r["status"] == "failed" else None)(row(driver)), 30, "the failure")
        check("failure shown", ("Failed" in failed["text"], driver.script(
            "const e = document.querySelector('.download-row .download-error'); return e ? e.textContent.length > 0 : false;")), (True, True))
        shot_row(driver, "local-ai-download-failed.png")
    finally:
        if driver:
            driver.close()
        xvfb.close()
        hub.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
