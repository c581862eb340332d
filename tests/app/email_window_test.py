"""E-mail in Settings in the real application under Xvfb: the e-mail tool installed from a release
archive on the code-hosting fake (the loopback stand-in of the tool, tests/fakes/email_tool.py), an
account saved with an app password and checked against Dovecot (tests/fakes/mail_servers.py) as soon as it is saved, its
permissions changed, a mail through its direct requests answered by an agent (shown in the agent's
chat as a mail, and made into a playbook of its words), and the account removed.

Arguments: the application. Run under a session bus with an unlocked keyring (scripts/with-keyring.sh).
"""

import glob
import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.join(HERE, "..", "fakes")
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, check, failures, isolated_env, wait_for  # noqa: E402
from chat_window_test import ModelServer, add_provider, booted_main, click, set_value, shot, start  # noqa: E402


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


def db_rows(root, sql, args=()):
    found = glob.glob(os.path.join(root, "**", "veldra-fenn.db"), recursive=True)
    if not found:
        return []
    with sqlite3.connect(f"file:{found[0]}?mode=ro", uri=True, timeout=5) as db:
        return db.execute(sql, args).fetchall()


MAIL = """From: "Ann Example" <ann@example.com>
To: {to}
Subject: Rechnung für März
Message-ID: <rechnung-maerz@example.com>
Date: {date}
Authentication-Results: mx.local; dkim=pass header.d=example.com header.s=s1
MIME-Version: 1.0
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: 8bit

Hallo,

bitte prüfe die Rechnung für März bis Freitag.
"""


def direct_request(driver, root, mail, model):
    """A mail to an agent through the account's direct requests: "Check inbox" has it answered at
    once; the agent's chat shows the mail (sender, subject, text), names its folder in words, and a
    playbook made from it holds the mail's words, not the wrapper around them."""
    # An agent of this app only, with the scripted model, and the account's requests routed to it.
    click(driver, "[data-view='agents']")
    wait_for(lambda: driver.script("return document.getElementById('agent-new') !== null || null;"), 20, "the Agents view")
    click(driver, "#agent-new")
    set_value(driver, "input[name=agent_name]", "Postfach")
    driver.script("const s = document.querySelector('select[name=agent_provider]');"
                  "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, s.options[1].value);"
                  "s.dispatchEvent(new Event('change', {bubbles: true}));")
    set_value(driver, "input[name=agent_model]", "scripted-model")
    click(driver, "#agent-save")
    wait_for(lambda: driver.script("return document.querySelector('.agent-row') !== null || null;"), 30, "the agent")
    bot_id = driver.script("return document.querySelector('.agent-row').dataset.agentId;")
    open_settings_page(driver, "email")
    wait_for(lambda: driver.script("return document.querySelector('[data-email-account-id] .email-route-toggle') !== null || null;"), 20, "the account")
    click(driver, "[data-email-account-id] .email-route-toggle")
    wait_for(lambda: driver.script("return document.querySelector('.email-route select[name=route-bot]') !== null || null;"), 20, "the form")
    set_value(driver, ".email-route select[name=route-bot]", bot_id)
    set_value(driver, ".email-route textarea[name=route-senders]", "@example.com")
    click(driver, ".email-route-save")
    wait_for(lambda: driver.script("return document.querySelector('.email-route').dataset.routeId || null;"), 20, "the saved route")
    # The watcher's first round over the account marks what the inbox holds already as seen; a
    # round woken by hand then ends, so the next one of its own is half a minute away.
    polled = "SELECT last_polled_at FROM email_watcher_cursors"
    click(driver, "#email-watcher-refresh")
    wait_for(lambda: db_rows(root, polled) or None, 60, "the watcher's first round")
    first = db_rows(root, polled)
    click(driver, "#email-watcher-refresh")
    wait_for(lambda: db_rows(root, polled) != first or None, 60, "a round of the watcher")
    # A mail comes; "Check inbox" has it answered now, not at the watcher's next round.
    model.control(script={"text": "Ich prüfe die Rechnung bis Freitag."}, queue=[])
    raw = MAIL.format(to=mail["user"], date=time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime()))
    subprocess.run([sys.executable, os.path.join(FAKES, "imap_append.py"), str(mail["imapsPort"]), mail["user"], mail["password"], mail["ca"]],
                   input=raw.encode(), check=True, timeout=30)
    click(driver, "[data-email-account-id] .email-check-inbox")
    clicked = time.monotonic()
    prompt = "SELECT m.content FROM messages m JOIN conversations c ON c.id = m.conversation_id WHERE c.bot_id = ? AND m.role = 'user'"
    try:
        wait_for(lambda: db_rows(root, prompt, (bot_id,)) or None, 12, "the mail as the agent's prompt")
        waited = time.monotonic() - clicked
    except AssertionError:
        waited = None
    print(f"note: the mail reached the agent {waited if waited is None else round(waited, 1)} s after Check inbox")
    check("Check inbox hands the waiting mail to the agent at once", waited is not None, True)
    conversation = wait_for(lambda: (db_rows(root, "SELECT id FROM conversations WHERE bot_id = ?", (bot_id,)) or [[None]])[0][0], 60,
                            "the agent's chat")
    wait_for(lambda: db_rows(root, "SELECT 1 FROM messages WHERE conversation_id = ? AND role = 'assistant'", (conversation,)) or None, 60,
             "the agent's answer")

    # The agent's chat in the window.
    click(driver, ".sidebar .nav")
    row = f".chat-list li[data-conversation-id='{conversation}'] .conv"
    wait_for(lambda: driver.script("return document.querySelector(arguments[0]) !== null || null;", row), 30, "the agent's chat in the list")
    click(driver, row)
    shown = wait_for(lambda: driver.script(
        "const u = document.querySelector('.msg-user'); return u ? {sender: u.querySelector('.msg-sender')?.innerText ?? null,"
        " subject: u.querySelector('.msg-mail-subject')?.innerText ?? null, text: u.querySelector('.msg-text')?.innerText ?? null,"
        " all: u.innerText} : null;"), 20, "the mail in the chat")
    check("the chat shows the mail: sender, subject, text", ("Ann Example" in (shown["sender"] or ""), shown["subject"], shown["text"],
                                                           "untrusted" in shown["all"]),
          (True, "Rechnung für März", "Hallo,\n\nbitte prüfe die Rechnung für März bis Freitag.", False))
    folder = driver.script("const e = document.getElementById('workspace-current'); return e ? e.innerText : null;")
    check("the chat's folder is named in words", folder, "Folder: the agent Postfach's folder")
    shot(driver, "email-request-chat.png")
    click(driver, "#chat-save-playbook")
    wait_for(lambda: driver.script("const n = document.querySelector('[data-playbook-notice]'); return n ? n.innerText : null;"), 20, "the playbook")
    made = db_rows(root, "SELECT manifest_json FROM playbooks WHERE source_conversation_id = ?", (conversation,))
    intent = json.loads(made[0][0])["intentSummary"] if made else ""
    check("the playbook is made from the mail's words", ("Rechnung für März" in intent, "untrusted" in intent, "--- EMAIL ---" in intent),
          (True, False, False))
    open_settings_page(driver, "email")
    wait_for(lambda: driver.script("return document.querySelector('[data-email-account-id]') !== null || null;"), 20, "the account")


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
    model = ModelServer()
    driver = None
    try:
        driver = start(binary, env)
        if driver.script("return document.documentElement.dataset.booted;") == "onboarding":
            click(driver, "#onboarding-skip")
        booted_main(driver)
        add_provider(driver, model.url)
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

        direct_request(driver, root, mail, model)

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
        model.close()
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
