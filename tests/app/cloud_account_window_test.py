"""The real application under Xvfb with the cloud fake on loopback HTTPS: sign-in from the Data Sync
settings, the recovery key, and a sign-in link for another account that the user declines.

Arguments: the application, the front-end folder (for esbuild and the fake's sources).
Run under a session bus with an unlocked keyring (scripts/with-keyring.sh).
"""

import glob
import json
import os
import shutil
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from windowkit import Xvfb, WebDriver, bus_name_owned, check, failures, isolated_env, wait_for  # noqa: E402

from cloud_links_window_test import register_scheme  # noqa: E402


def start_fake(frontend, scratch):
    bundle = os.path.join(scratch, "cloud-fake.mjs")
    subprocess.run([os.path.join(frontend, "node_modules", ".bin", "esbuild"),
                    os.path.join(frontend, "test", "support", "cloud-server-main.ts"), "--bundle", "--platform=node",
                    "--format=esm", f"--outfile={bundle}", "--log-level=warning"], check=True)
    proc = subprocess.Popen(["node", bundle], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    info = json.loads(proc.stdout.readline())
    return proc, info


def fake_calls(info):
    ctx = ssl.create_default_context(cafile=info["ca"])
    with urllib.request.urlopen(info["url"] + "/test/calls", context=ctx, timeout=30) as r:
        return json.loads(r.read())


def text_of(driver, selector):
    return driver.script("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", selector)


def set_input(driver, name, value):
    driver.script("const e = document.querySelector(`input[name=${arguments[0]}]`);"
                  "e.value = arguments[1]; e.dispatchEvent(new Event('input', {bubbles: true}));", name, value)


def main(binary, frontend):
    root, env = isolated_env()
    scratch = tempfile.mkdtemp(prefix="vf-cloud-window-")
    fake, info = start_fake(frontend, scratch)
    env["VF_TEST_EXTRA_CA_FILE"] = info["ca"]
    register_scheme(env, binary)
    xvfb = Xvfb(env)
    try:
        # First launch makes the database; the service address is then set as a setting.
        driver = WebDriver(binary, env)
        try:
            wait_for(lambda: driver.script("return document.documentElement.dataset.booted || null;"), 30, "boot")
            if driver.script("return document.documentElement.dataset.booted;") == "onboarding":
                driver.script("document.getElementById('onboarding-skip').click();")
                wait_for(lambda: driver.script("return document.documentElement.dataset.booted === 'main';"), 30, "main")
        finally:
            driver.close()
        # A launch before the first instance has left the bus would hand over to it.
        wait_for(lambda: not bus_name_owned(env), 30, "the first instance to leave the session bus")
        dbs = [p for p in glob.glob(os.path.join(root, "**", "veldra-fenn.db"), recursive=True)]
        check("one application database", len(dbs), 1)
        with sqlite3.connect(dbs[0]) as db:
            db.execute("INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                       ("cloud_api_base_url", json.dumps(info["url"])))
            db.execute("INSERT INTO conversations (id, title) VALUES ('c1', 'Kept on this device')")

        driver = WebDriver(binary, env)
        try:
            wait_for(lambda: driver.script("return document.documentElement.dataset.booted === 'main';"), 30, "main")
            driver.script("document.querySelector('nav [data-view=settings]').click();")
            wait_for(lambda: driver.script("return !!document.querySelector('input[name=cloud-code]');"), 30, "sign-in form")
            set_input(driver, "cloud-code", "code-a")
            driver.script("document.querySelector('input[name=cloud-code]').form.requestSubmit();")
            wait_for(lambda: (text_of(driver, "[data-cloud-last-sync]") or "").startswith("Saved "), 30, "first sync")
            check("signed in", "ann@example.com" in (text_of(driver, ".cloud-sync") or ""), True)
            driver.script("[...document.querySelectorAll('.cloud-recovery-key button')].find((b) => b.textContent === 'Show recovery key').click();")
            wait_for(lambda: text_of(driver, "[data-recovery-key]"), 10, "recovery key")
            check("recovery key shape", (text_of(driver, "[data-recovery-key]") or "")[:4], "VFR-")
            calls = fake_calls(info)
            check("bootstrap and upload reached the fake", ("bootstrap" in calls, "commit" in calls), (True, True))
            # The automatic scheduler runs once at start and then waits for its timer: no run follows run.
            time.sleep(3)
            settled = fake_calls(info).count("pull")
            time.sleep(3)
            check("no runs while idle", fake_calls(info).count("pull"), settled)

            # A sign-in link for another account: asked, declined, still signed in as before.
            subprocess.run(["xdg-open", "veldrafenn-desktop://auth/callback?code=code-other"], env=env, check=True, timeout=60)
            wait_for(lambda: text_of(driver, ".cloud-question p"), 30, "the question")
            check("question", text_of(driver, ".cloud-question p"), "Sign in as bob@example.com?")
            driver.script("[...document.querySelectorAll('.cloud-question button')].find((b) => b.textContent === 'No').click();")
            wait_for(lambda: fake_calls(info).count("sign-out") == 1, 30, "the declined session's sign-out")
            check("still the first account", "ann@example.com" in (text_of(driver, ".cloud-sync") or ""), True)
            check("no sign-in error", text_of(driver, "[data-cloud-auth-error]"), None)
        finally:
            driver.close()
        with sqlite3.connect(dbs[0]) as db:
            dump = "\n".join(db.iterdump())
        check("no key material in the database", ("rootKey" in dump, "devicePrivateKey" in dump), (False, False))
    finally:
        fake.stdin.close()
        fake.wait(timeout=30)
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(scratch, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
