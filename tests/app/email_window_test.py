"""E-mail in Settings in the real application under Xvfb: the e-mail tool installed from a release
archive on the code-hosting fake (the loopback stand-in of the tool, tests/fakes/email_tool.py), an
account saved with an app password and checked against Dovecot (tests/fakes/mail_servers.py) as soon as it is saved, its
permissions changed, and the account removed.

Arguments: the application. Run under a session bus with an unlocked keyring (scripts/with-keyring.sh).
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.join(HERE, "..", "fakes")
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, check, failures, isolated_env, wait_for  # noqa: E402
from chat_window_test import booted_main, click, set_value, shot, start  # noqa: E402


def text_of(driver, selector):
    return driver.script("const e = document.querySelector(arguments[0]); return e ? e.innerText : null;", selector)


def open_settings_page(driver, page):
    """The main shell after a first launch (onboarding skipped), then the Settings page `page`."""
    if driver.script("return document.documentElement.dataset.booted;") == "onboarding":
        click(driver, "#onboarding-skip")
    booted_main(driver)
    click(driver, "[data-view='settings']")
    wait_for(lambda: driver.script("return document.getElementById(arguments[0]) !== null || null;", f"settings-open-{page}"), 20, "Settings")
    click(driver, f"#settings-open-{page}")


def release(scratch):
    """The tool's release archive served by the code-hosting fake: (fake process, url, sha256)."""
    assets = os.path.join(scratch, "assets")
    os.makedirs(assets)
    with open(os.path.join(FAKES, "email_tool.py")) as f:
        entries = [{"name": "himalaya-1.2.0/bin/himalaya", "data": f.read(), "mode": 0o755}]
    archive = os.path.join(assets, "tool.tgz")
    subprocess.run([sys.executable, os.path.join(FAKES, "make_archive.py"), archive, "tar.gz"],
                   input=json.dumps(entries), text=True, check=True)
    with open(archive, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    proc = subprocess.Popen([sys.executable, os.path.join(FAKES, "github_fake.py"), assets], stdout=subprocess.PIPE, text=True)
    port = int(proc.stdout.readline().split()[1])
    return proc, f"http://127.0.0.1:{port}/o/r/releases/download/v1.2.0/tool.tgz", digest


def main(binary):
    root, env = isolated_env()
    scratch = tempfile.mkdtemp(prefix="vf-email-window-")
    os.chmod(scratch, 0o755)  # Dovecot's unprivileged processes read their settings below it
    servers = subprocess.Popen([sys.executable, os.path.join(FAKES, "mail_servers.py"), os.path.join(scratch, "mail")],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = servers.stdout.readline()
    if not line:
        raise RuntimeError("the mail servers did not start (dovecot-imapd installed? npm ci in tests/fakes/mail?)")
    mail = json.loads(line)
    hosting, url, digest = release(scratch)
    env.update({"SSL_CERT_FILE": mail["ca"], "VF_EMAIL_RELEASE_URL": url, "VF_EMAIL_RELEASE_SHA256": digest})
    xvfb = Xvfb(env)
    driver = None
    try:
        driver = start(binary, env)
        open_settings_page(driver, "email")
        wait_for(lambda: text_of(driver, "#email-status"), 20, "the e-mail status")
        check("not installed at first", driver.script("return document.getElementById('email-status').dataset.installed;"), "false")
        check("the button names what it starts", (text_of(driver, "#email-status"), text_of(driver, "#email-install")),
              ("Enable Email to connect an account.", "Enable Email"))
        check("Add an account looks disabled before Email is enabled", driver.script(
            "const b = document.getElementById('email-add-account'); return [b.disabled, Number(getComputedStyle(b).opacity) < 0.8];"), [True, True])
        check("no mail to check before Email is enabled", driver.script("return document.getElementById('email-watcher-refresh').disabled;"), True)

        click(driver, "#email-install")
        wait_for(lambda: driver.script("return document.getElementById('email-status').dataset.installed === 'true' || null;"), 90,
                 "the e-mail tool installed")
        check("ready after the install", text_of(driver, "#email-status").startswith("Email is ready."), True)
        check("no error after the install", text_of(driver, "#email-error"), None)

        click(driver, "#email-add-account")
        fields = {"address": mail["user"], "displayName": "Zoë Ünal", "password": mail["password"],
                  "incomingHost": "127.0.0.1", "incomingPort": str(mail["imapPort"]), "incomingUsername": mail["user"],
                  "outgoingHost": "127.0.0.1", "outgoingPort": str(mail["smtpPort"]), "outgoingUsername": mail["user"]}
        for name, value in fields.items():
            set_value(driver, f".email-account-editor [name=email-{name}]", value)
        set_value(driver, ".email-account-editor [name=email-incomingSecurity]", "start_tls")
        shot(driver, "email-account-form.png")

        # The keyring may still be settling its default collection: save again after an error.
        def saved():
            if driver.script("return document.querySelector('[data-email-account-id]') !== null;"):
                return True
            if driver.script("return !!document.getElementById('email-account-save') && !document.getElementById('email-account-save').disabled;"):
                click(driver, "#email-account-save")
            return None
        wait_for(saved, 60, "the saved account's row")
        check("the account shows its name", "Zoë Ünal" in text_of(driver, "[data-email-account-id] .email-address"), True)

        # Saved, the account is checked against Dovecot without a click: its row shows Ready within
        # 5 s of the save's answer (the check itself takes under a second here).
        wait_for(lambda: text_of(driver, "#email-note") == "The account is saved." or None, 30, "the save's answer")
        wait_for(lambda: driver.script("return document.querySelector('[data-email-account-id]').dataset.connection === 'ready' || null;"), 5,
                 "the saved account checked")
        check("the checked account shows Ready", text_of(driver, "[data-email-account-id] .email-connection"), "Ready")
        click(driver, "[data-email-account-id] .email-verify")
        wait_for(lambda: driver.script("return !document.querySelector('[data-email-account-id] .email-verify').disabled || null;"), 60,
                 "the account checked again by hand")
        check("still Ready after Check connection", text_of(driver, "[data-email-account-id] .email-connection"), "Ready")

        # The same address saved again as a new account: asked first; kept, then replaced.
        driver.click("#email-add-account")
        again = dict(fields, address=mail["user"].upper(), displayName="Zweites Konto")
        for name, value in again.items():
            set_value(driver, f".email-account-editor [name=email-{name}]", value)
        set_value(driver, ".email-account-editor [name=email-incomingSecurity]", "start_tls")
        driver.click("#email-account-save")
        question = wait_for(lambda: text_of(driver, "#email-replace-question"), 10, "the replace question")
        check("asked before a saved account is replaced", question, f"An account for {mail['user']} exists. Replace it?")
        shot(driver, "email-replace-question-light.png")
        driver.script("document.documentElement.dataset.theme = 'dark';")
        shot(driver, "email-replace-question-dark.png")
        driver.script("document.documentElement.dataset.theme = 'light';")
        driver.click("#email-replace-keep")
        check("kept: nothing saved", (text_of(driver, "#email-replace-question"), driver.script("return document.querySelectorAll('[data-email-account-id]').length;"),
                                      "Zoë Ünal" in text_of(driver, "[data-email-account-id] .email-address")), (None, 1, True))
        driver.click("#email-account-save")
        wait_for(lambda: text_of(driver, "#email-replace-question"), 10, "the replace question again")
        driver.click("#email-replace-confirm")
        wait_for(lambda: "Zweites Konto" in (text_of(driver, "[data-email-account-id] .email-address") or "") or None, 30, "the replaced account")
        check("replaced: still one account", driver.script("return document.querySelectorAll('[data-email-account-id]').length;"), 1)
        wait_for(lambda: driver.script("return document.querySelector('[data-email-account-id]').dataset.connection === 'ready' || null;"), 30,
                 "the replaced account checked")

        click(driver, "[data-email-account-id] [name=cap-watch]")
        wait_for(lambda: driver.script("return document.querySelector('[data-email-account-id] .email-check-inbox') !== null || null;"), 30,
                 "the watch permission")
        click(driver, "[data-email-account-id] .email-check-inbox")
        wait_for(lambda: text_of(driver, "[data-email-account-id] .email-check-result"), 60, "the inbox check")
        click(driver, "[data-email-account-id] .email-route-toggle")
        wait_for(lambda: driver.script("return document.querySelector('.email-route') !== null || null;"), 20, "the direct requests form")
        shot(driver, "email-settings.png")

        click(driver, "#email-watcher-refresh")
        wait_for(lambda: text_of(driver, "#email-note"), 20, "the watcher woken")
        click(driver, "[data-email-account-id] .email-account-remove")
        wait_for(lambda: driver.script("return document.querySelector('[data-email-account-id]') === null || null;"), 30, "the account removed")
        click(driver, "#email-remove")
        wait_for(lambda: driver.script("return document.getElementById('email-status').dataset.installed === 'false' || null;"), 30,
                 "the e-mail tool removed")
        check("no error at the end", text_of(driver, "#email-error"), None)
    finally:
        if driver:
            driver.close()
        servers.stdin.close()
        servers.wait(timeout=30)
        hosting.kill()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(scratch, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("email window: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
