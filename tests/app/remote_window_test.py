"""Phone and remote access in Settings in the real application under Xvfb: the relay turned on against
the relay stand-in (tests/remote/node/relay_fake.mjs, HTTPS with a throw-away CA), a phone written
apart from our code (tests/fakes/relay_phone.py) sending one message that the user answers, sharing
this computer on a free port (the warning before it starts; a peer without the pairing code listed by
its address with its message dropped) with the window's own connection to it, paired with the code (a
paste longer than the direct message limit, from the real clipboard with real keys, refused with its
reason and not listed as sent, the reason gone once the box is emptied with real keys), connections to
a host that writes at once (tests/fakes/direct_reading_peers.py: ten texts right after the upgrade,
listed in the row; one text over the limit, which ends the connection before the connect has
answered: the row closed), and pairing with the companion stand-in (tests/fakes/vonnic_fake.py), its
code shown as received.

Arguments: the application, the folder of the relay test peers (tests/remote/node, npm ci done).
"""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.join(HERE, "..", "fakes")
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
sys.path.insert(0, FAKES)
from windowkit import Xvfb, check, failures, isolated_env, press, wait_for  # noqa: E402
from chat_window_test import click, set_value, shot, start  # noqa: E402
from email_window_test import open_settings_page, text_of  # noqa: E402
from mail_servers import make_certificates  # noqa: E402
from untrusted_input_window_test import clipboard_owner  # noqa: E402

PHONE_SECRET = bytes([0x41]) * 32
SALT, INFO = "veldra.remote.salt.v001", "veldra.remote.session.v001"


def phone_public():
    import nacl.bindings as sodium
    return base64.urlsafe_b64encode(sodium.crypto_scalarmult_base(PHONE_SECRET)).rstrip(b"=").decode()


def main(binary, node_dir):
    root, env = isolated_env()
    scratch = tempfile.mkdtemp(prefix="vf-remote-window-")
    make_certificates(scratch)
    certs = {"ca": f"{scratch}/ca.pem", "cert": f"{scratch}/server.pem", "key": f"{scratch}/server.key"}
    settings = {"desktop": {"deviceId": "desk-1", "name": "Desk", "online": True, "enabled": True},
                "mobileDevices": [{"id": "phone-1", "name": "Pixel ☎", "encryptionPublicKey": phone_public(),
                                   "status": "active", "createdAt": "2026-01-01"}]}
    relay = subprocess.Popen(["node", os.path.join(node_dir, "relay_fake.mjs"),
                              json.dumps({"cert": certs["cert"], "key": certs["key"], "token": "token-1", "settings": settings,
                                          "lifetimeMs": 600000})], stdout=subprocess.PIPE, text=True)
    relay_port = json.loads(relay.stdout.readline())["port"]
    vonnic = subprocess.Popen([sys.executable, os.path.join(FAKES, "vonnic_fake.py")], stdout=subprocess.PIPE, text=True)
    vonnic_base = f"http://127.0.0.1:{int(vonnic.stdout.readline().split()[1])}"
    env["VF_TEST_EXTRA_CA_FILE"] = certs["ca"]
    xvfb = Xvfb(env)
    driver = None
    phone = None
    peers = []
    try:
        driver = start(binary, env)
        open_settings_page(driver, "remote")
        wait_for(lambda: text_of(driver, "#relay-status"), 20, "the relay status")
        check("relay off at first", driver.script("return document.getElementById('relay-status').dataset.status;"), "idle")
        # Each section's frame runs on past its legend: the legend sits on the top border and is as wide
        # as its text, so the border's gap for it ends there (a legend stretched across the section
        # left the frame open along its whole top).
        check("legends on their frames", driver.script(
            "return [...document.querySelectorAll('.remote-settings fieldset')].map(f => { const b = f.getBoundingClientRect(),"
            " l = f.querySelector(':scope > legend').getBoundingClientRect();"
            " return l.top < b.top + 1 && l.bottom > b.top + 1 && l.right < b.right - 24; });"),
            [True, True, True, True])

        # The relay: on, then a phone's message and the user's reply.
        for name, value in {"serverUrl": f"https://127.0.0.1:{relay_port}/", "token": "token-1", "deviceId": "desk-1",
                            "name": "Schreibtisch"}.items():
            set_value(driver, f"[name=relay-{name}]", value)
        click(driver, "#relay-connect")
        wait_for(lambda: driver.script("return document.getElementById('relay-status').dataset.status === 'connected' || null;"), 30,
                 "the relay connected")
        job = os.path.join(scratch, "phone.json")
        with open(job, "w") as f:
            json.dump({"url": f"wss://127.0.0.1:{relay_port}/relay/phone/phone-1", "ca": certs["ca"], "deviceId": "phone-1",
                       "desktopId": "desk-1", "staticSecret": PHONE_SECRET.hex(), "sessionId": "session-1", "saltLabel": SALT,
                       "infoLabel": INFO, "send": [[0, "Grüße vom Telefon"]], "expect": 1, "timeoutMs": 60000}, f)
        phone = subprocess.Popen(["/usr/bin/python3", os.path.join(FAKES, "relay_phone.py"), "phone", job], stdout=subprocess.PIPE, text=True)
        wait_for(lambda: text_of(driver, ".relay-messages .relay-message-text"), 30, "the phone's message")
        check("the phone's message", text_of(driver, ".relay-messages .relay-message-text"), "Grüße vom Telefon")
        check("the paired phone listed", (text_of(driver, ".relay-phones") or "").startswith("Pixel ☎"), True)
        set_value(driver, ".relay-messages [name=relay-reply]", "Antwort: ça va")
        click(driver, ".relay-messages form button[type=submit]")
        wait_for(lambda: text_of(driver, ".relay-messages .relay-replied"), 20, "the reply sent")
        out, _ = phone.communicate(timeout=60)
        lines = [json.loads(line) for line in out.splitlines() if line.strip()]
        opened = next((line["opened"] for line in lines if "opened" in line), None)
        check("the phone opened the reply", (opened or {}).get("payload", {}).get("text"), "Antwort: ça va")
        check("the reply answers the phone's request", (opened or {}).get("requestId"), "req-0")

        # Before sharing starts the page says plainly who can connect and what they can do.
        warning = text_of(driver, "#direct-host-warning") or ""
        check("the warning before sharing", ("any device on the networks this computer is on can connect" in warning,
                                             "until then its messages are dropped" in warning), (True, True))
        # This computer shared on a port the system picks, with a pairing code.
        set_value(driver, "[name=direct-port]", "0")
        click(driver, "#direct-host-start")
        wait_for(lambda: driver.script("return document.getElementById('direct-host-status').dataset.port || null;"), 20, "sharing started")
        check("sharing status", text_of(driver, "#direct-host-status").startswith("Sharing on port "), True)
        code = wait_for(lambda: driver.script("const c = document.querySelector('#direct-host-code [data-code]'); return c ? c.dataset.code : null;"),
                        10, "the pairing code")
        check("no warning once sharing", driver.script("return document.getElementById('direct-host-warning');"), None)
        port = driver.script("return document.getElementById('direct-host-status').dataset.port;")
        # Each address says where it is reached from, in words (the computer's name among them).
        lines = wait_for(lambda: driver.script("return [...document.querySelectorAll('.direct-addresses li')].map(l => l.textContent);") or None,
                         10, "this computer's addresses")
        check("addresses say where they are reached from",
              ([l for l in lines if l.rstrip().endswith(("hostname", "lan", "tailscale"))],
               any(".local:" in l and l.endswith("by this computer's name, on the local network") for l in lines)), ([], True))
        # A peer without the code: listed with its address, its message dropped and not shown.
        set_value(driver, "[name=direct-url]", f"ws://127.0.0.1:{port}/veldra-orlix-remote")
        click(driver, "#direct-client-connect")
        wait_for(lambda: driver.script("return document.querySelector('.direct-client-connections [name=direct-text]') !== null || null;"), 20,
                 "a connection without the code")
        set_value(driver, ".direct-client-connections [name=direct-text]", "Ohne Code ✗")
        click(driver, ".direct-client-connections form button[type=submit]")
        stranger = wait_for(lambda: driver.script(
            "const li = document.querySelector('.direct-host-connections > li');"
            " return li && li.innerText.includes('1 message dropped') ? {peer: li.querySelector('.direct-peer').textContent, text: li.innerText,"
            " form: !!li.querySelector('form')} : null;"), 20, "the dropped message")
        check("the peer by its address, waiting for the code", (stranger["peer"].startswith("127.0.0.1:"), "Waiting for the pairing code" in stranger["text"]),
              (True, True))
        check("its message not shown, nothing offered to send it", ("Ohne Code" in stranger["text"], stranger["form"]), (False, False))
        shot(driver, "remote-sharing-waiting.png")
        click(driver, ".direct-client-connections .direct-close")
        # This window connects to its own host with the code: one message each way, then the host closes.
        set_value(driver, "[name=direct-code]", code.lower())
        click(driver, "#direct-client-connect")
        wait_for(lambda: driver.script(
            "return document.querySelector('.direct-client-connections li[data-paired=true] [name=direct-text]') !== null || null;"), 20,
            "the paired connection to this computer")
        # A paste over the limit both ends share (262,144 bytes of UTF-8; 600,000 characters, more than the
        # box holds): the box says why at once, Send refuses it, nothing is listed, the connection stays.
        paired_row = ".direct-client-connections li[data-paired=true]"
        long_text = os.path.join(scratch, "long.txt")
        with open(long_text, "w") as f:
            f.write("Grüße ✓ " + "x" * 599_992)
        owner = clipboard_owner(env, "UTF8_STRING", long_text)
        try:
            driver.script("document.querySelector(arguments[0]).focus();", f"{paired_row} [name=direct-text]")
            press(env, "ctrl+v")
            pasted = wait_for(lambda: driver.script("return document.querySelector(arguments[0]).value.length || null;",
                                                    f"{paired_row} [name=direct-text]"), 20, "the paste")
        finally:
            owner.kill()
        print(f"note: the paste put {pasted:,} characters in the box")
        too_long = "This message is too long for a direct connection (at most 256 KiB)."
        shown = wait_for(lambda: text_of(driver, f"{paired_row} [role=alert]"), 10, "the reason the paste is not sent")
        click(driver, f"{paired_row} form button[type=submit]")
        check("a paste over the limit: its reason, before and after Send; nothing listed as sent; the connection open",
              (pasted > 262_144, shown, text_of(driver, f"{paired_row} [role=alert]"),
               driver.script("return document.querySelectorAll(arguments[0]).length;", f"{paired_row} [data-from=me]"),
               driver.script("return document.querySelector(arguments[0]).dataset.closed;", paired_row)),
              (True, too_long, too_long, 0, "false"))
        driver.script("document.querySelector(arguments[0]).scrollIntoView({block: 'center'});", f"{paired_row} [role=alert]")
        shot(driver, "remote-too-long.png")
        # Emptied with real keys, then one letter typed: the box holds a text that fits, the reason goes.
        driver.script("document.querySelector(arguments[0]).focus();", f"{paired_row} [name=direct-text]")
        press(env, "ctrl+a", "BackSpace")
        emptied = wait_for(lambda: driver.script("return document.querySelector(arguments[0]).value === '' || null;",
                                                 f"{paired_row} [name=direct-text]"), 10, "the box emptied")
        emptied_reason = text_of(driver, f"{paired_row} [role=alert]")
        press(env, "a")
        wait_for(lambda: driver.script("return document.querySelector(arguments[0]).value === 'a' || null;",
                                       f"{paired_row} [name=direct-text]"), 10, "the letter typed")
        check("the reason gone once the box is emptied, and with one letter in it",
              (emptied, emptied_reason, text_of(driver, f"{paired_row} [role=alert]")), (True, None, None))
        set_value(driver, ".direct-client-connections li[data-paired=true] [name=direct-text]", "Hallo Gastgeber ✓")
        click(driver, ".direct-client-connections li[data-paired=true] form button[type=submit]")
        wait_for(lambda: "Hallo Gastgeber ✓" in (text_of(driver, ".direct-host-connections") or "") or None, 20, "the host receiving the message")
        set_value(driver, ".direct-host-connections li[data-paired=true] [name=direct-text]", "Willkommen ✓")
        click(driver, ".direct-host-connections li[data-paired=true] form button[type=submit]")
        wait_for(lambda: "They: Willkommen ✓" in (text_of(driver, ".direct-client-connections") or "") or None, 20, "the answer reaching the client")
        shot(driver, "remote-sharing-paired.png")
        click(driver, ".direct-host-connections li[data-paired=true] .direct-close")
        wait_for(lambda: driver.script("return document.querySelector('.direct-client-connections li[data-paired=true][data-closed=true]') !== null || null;"),
                 20, "the client seeing the close")

        # A host that writes at once: what it sends right after the upgrade, and its close, reach the
        # row, although the window hears of them before the connect's answer.
        hello = [f"Grüße {n} ✓" for n in range(1, 11)]
        writer = subprocess.Popen(["/usr/bin/python3", os.path.join(FAKES, "direct_reading_peers.py"), json.dumps(
            {"mode": "host", "plans": [{"send": hello}, {"send": [["ü", 150_000]]}], "timeout": 30})],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        peers.append(writer)
        writer_url = f"ws://127.0.0.1:{json.loads(writer.stdout.readline())['port']}/veldra-orlix-remote"

        def client_row(url):
            """The latest row of a connection to `url`: its id, state, texts and whether it has a box."""
            return driver.script(
                "const li = [...document.querySelectorAll('.direct-client-connections > li')].reverse()"
                ".find(li => li.querySelector('.direct-peer').textContent === arguments[0]);"
                " return li ? {id: li.dataset.connectionId, closed: li.dataset.closed, box: !!li.querySelector('[name=direct-text]'),"
                " texts: [...li.querySelectorAll('[data-from]')].map(m => m.textContent), text: li.innerText} : null;", url)
        set_value(driver, "[name=direct-code]", "")
        set_value(driver, "[name=direct-url]", writer_url)
        click(driver, "#direct-client-connect")
        first = wait_for(lambda: client_row(writer_url), 20, "the connection to the host that writes at once")
        try:
            first = wait_for(lambda: (lambda r: r if r and len(r["texts"]) >= len(hello) else None)(client_row(writer_url)), 10,
                             "its ten texts")
        except AssertionError:
            first = client_row(writer_url)
        check("the ten texts the host wrote before the connect answered, in order, the connection open",
              (first["texts"], first["closed"], first["box"]), ([f"They: {t}" for t in hello], "false", True))
        driver.script("document.querySelector(arguments[0]).scrollIntoView({block: 'center'});",
                      f".direct-client-connections li[data-connection-id='{first['id']}']")
        shot(driver, "remote-host-wrote-first.png")
        click(driver, f".direct-client-connections li[data-connection-id='{first['id']}'] .direct-close")
        # A text over the limit right after the upgrade: the connection ends before the connect answers.
        click(driver, "#direct-client-connect")
        wait_for(lambda: (lambda r: r if r and r["id"] != first["id"] else None)(client_row(writer_url)), 20, "the second connection")
        try:
            second = wait_for(lambda: (lambda r: r if r["closed"] == "true" else None)(client_row(writer_url)), 10, "it closed")
        except AssertionError:
            second = client_row(writer_url)
        check("a connection the host ended before the connect answered: shown closed, no box to write in",
              (second["closed"], second["box"], "Closed" in second["text"], second["texts"]), ("true", False, True, []))
        ends = [json.loads(line) for line in writer.communicate(input="", timeout=60)[0].splitlines() if line.strip()]
        check("the host's two connections ended", sorted(e["connection"] for e in ends), [0, 1])

        # A host that reads nothing: texts of 100,000 characters sent from the row's box until the
        # application's queue past its bound ends the connection. The row says which of its texts
        # never left; the host, reading at the end, has none of those and every other one.
        silent = subprocess.Popen(["/usr/bin/python3", os.path.join(FAKES, "direct_reading_peers.py"), json.dumps(
            {"mode": "host", "plans": [{"read": False}], "timeout": 60})],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        peers.append(silent)
        silent_url = f"ws://127.0.0.1:{json.loads(silent.stdout.readline())['port']}/veldra-orlix-remote"
        set_value(driver, "[name=direct-url]", silent_url)
        click(driver, "#direct-client-connect")
        silent_id = wait_for(lambda: client_row(silent_url), 20, "the connection to the host that reads nothing")["id"]
        row = f".direct-client-connections li[data-connection-id='{silent_id}']"
        sent = 0
        # Typed into the box and sent in one script: the row loses its box the moment the connection ends.
        while sent < 300 and driver.script(
                "const box = document.querySelector(arguments[0] + ' [name=direct-text]'); if (!box) return false;"
                " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(box, arguments[1]);"
                " box.dispatchEvent(new Event('input', {bubbles: true}));"
                " return new Promise((done) => requestAnimationFrame(() => {"
                " const go = document.querySelector(arguments[0] + ' form button[type=submit]'); if (go) go.click(); done(!!go); }));",
                row, f"Text {sent + 1} ✓ ".ljust(100_000, "x")):
            # Listed (the box emptied), or refused (its reason shown) once the connection has ended.
            wait_for(lambda: driver.script("const li = document.querySelector(arguments[0]), box = li.querySelector('[name=direct-text]');"
                                           " return !box || box.value === '' || !!li.querySelector('[role=alert]') || null;", row),
                     20, "the text listed or refused")
            sent += 1
        marks = wait_for(lambda: (lambda m: m if m and any(m.values()) else None)(driver.script(
            "const li = document.querySelector(arguments[0]); if (li.dataset.closed !== 'true') return null;"
            " return Object.fromEntries([...li.querySelectorAll('[data-from=me]')].map(m =>"
            " [m.textContent.match(/Text (\\d+) /)[1], m.dataset.notSent === 'true']));", row)), 30,
            "the connection ended, its dropped texts marked")
        silent.stdin.write("read\n")
        silent.stdin.flush()
        got = [json.loads(line) for line in silent.communicate(input="", timeout=60)[0].splitlines() if line.strip()]
        received = {t.split(" ")[1] for t in got[0]["received"]} if got else set()
        print(f"note: {sent} texts sent to the host that reads nothing, {len(received)} reached it; the row keeps {len(marks)},"
              f" {sum(marks.values())} marked not sent")
        check("the row's texts marked not sent never reached the host, the others did",
              {n: not_sent for n, not_sent in marks.items()}, {n: n not in received for n in marks})
        driver.script("document.querySelector(arguments[0]).scrollIntoView({block: 'center'});", f"{row} [data-not-sent]")
        shot(driver, "remote-not-sent.png")

        # The companion: found, the code shown as received, then connected.
        urllib.request.urlopen(urllib.request.Request(f"{vonnic_base}/control", method="POST", data=json.dumps({
            "pairingBody": {"id": "req-1", "code": "ÄBC-123", "expiresAt": "2026-12-18T05:00:00Z"},
            "callbacks": [{"object": "veldra.vonnic.pairing_grant", "requestId": "req-1", "state": "$STATE",
                           "runtimeBaseUrl": "http://127.0.0.1:3940", "token": "tok-1", "tokenType": "Bearer", "scope": "local"}],
            "callbackDelay": 3}).encode()), timeout=10).read()
        set_value(driver, "[name=vonnic-url]", vonnic_base)
        click(driver, "#vonnic-detect")
        wait_for(lambda: text_of(driver, "#vonnic-runtime"), 20, "the companion found")
        check("companion version", text_of(driver, "#vonnic-runtime"), "Found veldra-vonnic 1.4.2 (linux/amd64).")
        click(driver, "#vonnic-pair")
        wait_for(lambda: driver.script("const e = document.querySelector('#vonnic-code [data-code]'); return e ? e.dataset.code : null;"), 20,
                 "the pairing code")
        check("the code as received", driver.script("return document.querySelector('#vonnic-code [data-code]').textContent;"), "ÄBC-123")
        driver.script("document.getElementById('vonnic-code').scrollIntoView();")
        shot(driver, "remote-pairing-code.png")
        wait_for(lambda: text_of(driver, "#vonnic-paired"), 30, "the companion paired")
        check("paired", text_of(driver, "#vonnic-paired"), "Connected to Veldra Vonnic at http://127.0.0.1:3940.")
        click(driver, "#vonnic-use")
        wait_for(lambda: text_of(driver, "#vonnic-provider-saved"), 20, "the companion added as a model provider")
        shot(driver, "remote-settings.png")

        click(driver, "#direct-host-stop")
        wait_for(lambda: driver.script("return document.getElementById('direct-host-status').dataset.port === '' || null;"), 20, "sharing stopped")
        click(driver, "#relay-disconnect")
        wait_for(lambda: driver.script("return document.getElementById('relay-status').dataset.status === 'idle' || null;"), 20, "the relay off")
        # No errors but the refusal of the last text to the host that reads nothing, sent as its connection ended.
        check("no errors shown", driver.script("return [...document.querySelectorAll('.remote-settings [role=alert]')]"
                                               ".filter(e => !e.closest(arguments[0])).map(e => e.innerText);", row), [])
    finally:
        if phone and phone.poll() is None:
            phone.kill()
        for peer in peers:
            if peer.poll() is None:
                peer.kill()
        if driver:
            driver.close()
        relay.kill()
        vonnic.kill()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(scratch, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("remote window: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
