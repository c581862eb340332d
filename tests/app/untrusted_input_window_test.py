"""Input from outside the page reaching the window host, in the real application under Xvfb.

Images on the real X clipboard (a GTK program owning it, clipboard_owner.py) pasted with a real
Ctrl+V: a run-length BMP of 2 MB and an SVG of 122 bytes, each declaring 16000x16000 pixels, are
refused within a second with the attachments' own text while the main loop keeps answering calls on
the session bus; a small BMP between them still becomes a chip. A call whose text holds half of a
UTF-16 surrogate pair is answered with a plain error. A first message of 39 letters and an emoji
names the chat with the emoji whole."""

import os
import shutil
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import APP_ID, APP_PATH, Xvfb, check, failures, isolated_env, press, wait_for  # noqa: E402
from chat_window_test import ModelServer, add_provider, booted_main, choose_model, click, idle, send, shot, start  # noqa: E402
from attachments_window_test import chips  # noqa: E402

SVG = (b'<svg xmlns="http://www.w3.org/2000/svg" width="16000" height="16000">'
       b'<rect width="16000" height="16000" fill="red"/></svg>')

# A call as the page's bridge writes it, with a text that JSON.stringify escapes as a lone surrogate.
HALF_PAIR_CALL = (
    "const done = arguments[arguments.length - 1];"
    "window.__VF_IPC__.invoke('app_log_event', {entry: {level: 'INFO', target: 'app.probe', event: 'probe',"
    " message: 'broken \\ud83d emoji'}}).then((v) => done(['ok', v === undefined ? null : v]), (e) => done(['err', String(e)]));")


def clipboard_owner(env, target, path):
    """A GTK program owning the X clipboard with `target` (the bytes of `path`); returned once it owns it."""
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "clipboard_owner.py"), target, path], env=env,
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().strip()
    if line != "owned":
        proc.kill()
        raise AssertionError(f"the clipboard owner said {line!r}")
    return proc


def rle_bmp(width, height):
    """An 8-bit run-length BMP: every row is runs of 255 pixels of one colour, so a large image stays small."""
    row = b""
    left = width
    while left > 0:
        n = min(255, left)
        row += bytes([n, 7])
        left -= n
    data = (row + b"\x00\x00") * height + b"\x00\x01"
    palette = b"".join(bytes([i, i, i, 0]) for i in range(256))
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 1, len(data), 2835, 2835, 256, 0)
    offset = 14 + len(info) + len(palette)
    return b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) + info + palette + data


class BusProbe:
    """Calls the application over the session bus (org.gtk.Actions.List, answered on its main loop)
    one after the other while running; keeps the longest wait."""

    def __init__(self, env):
        self.env = env
        self.longest = 0.0
        self.calls = 0
        self.failed = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            t = time.monotonic()
            r = subprocess.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path", APP_PATH,
                                "--method", "org.gtk.Actions.List", "--timeout", "60"],
                               env=self.env, capture_output=True, text=True, timeout=90)
            self.longest = max(self.longest, time.monotonic() - t)
            self.calls += 1
            if r.returncode != 0:
                self.failed.append(r.stderr.strip())

    def finish(self):
        self.stop.set()
        self.thread.join(timeout=90)
        return self


def error_shown(driver):
    return driver.script("const e = document.getElementById('attachment-error'); return e ? e.textContent : null;")


# Notes in the page when the paste event comes and when the refusal shows (the page's own clock).
WATCH_PASTE = """
window.__pasteAt = null; window.__refusedAt = null;
document.addEventListener('paste', () => { window.__pasteAt = performance.now(); }, {capture: true, once: true});
const watch = new MutationObserver(() => {
  const e = document.getElementById('attachment-error');
  if (e && e.textContent) { window.__refusedAt = performance.now(); watch.disconnect(); }
});
watch.observe(document.body, {subtree: true, childList: true, characterData: true});
"""


def paste_refused(driver, env, root, name, mime, data):
    """Pastes `data` offered as `mime`; the seconds from the paste to the refusal shown (the page's clock)
    and the longest bus call meanwhile."""
    path = os.path.join(root, name)
    with open(path, "wb") as f:
        f.write(data)
    owner = clipboard_owner(env, mime, path)
    try:
        check(f"{name}: no refusal shown before", error_shown(driver), None)
        driver.script(WATCH_PASTE)
        driver.script("document.getElementById('composer').focus();")
        probe = BusProbe(env)
        started = time.monotonic()
        press(env, "ctrl+v")
        shown = wait_for(lambda: error_shown(driver), 60, f"the refusal of {name}")
        seen = time.monotonic() - started
        took = driver.script("return (window.__refusedAt - window.__pasteAt) / 1000;")
        time.sleep(0.3)  # a few calls after the refusal too
        probe.finish()
        print(f"{name}: refused {took:.2f} s after the paste ({seen:.2f} s after the key press, as seen from here),"
              f" {probe.calls} bus calls, the longest {probe.longest:.2f} s")
        check(f"{name}: the refusal", shown, "This image is too large.")
        check(f"{name}: no chip", chips(driver), [])
        check(f"{name}: every bus call answered", probe.failed, [])
        return took, probe.longest
    finally:
        owner.kill()
        owner.wait(timeout=10)


def attach_small(driver, env, root, name, mime, data):
    path = os.path.join(root, name)
    with open(path, "wb") as f:
        f.write(data)
    owner = clipboard_owner(env, mime, path)
    try:
        driver.script("document.getElementById('composer').focus();")
        press(env, "ctrl+v")
        wait_for(lambda: len(chips(driver)) == 1 and chips(driver)[0]["preview"] or None, 20, f"the chip of {name}")
        check(f"{name} attached", [(c["name"], c["kind"]) for c in chips(driver)], [("pasted-image.png", "image")])
        check(f"{name}: no error", error_shown(driver), None)
    finally:
        owner.kill()
        owner.wait(timeout=10)
    click(driver, ".attachment-chip .attachment-remove")
    wait_for(lambda: chips(driver) == [] or None, 10, f"{name} taken off")


def main(binary):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    model = ModelServer()
    driver = None
    try:
        driver = start(binary, env)
        click(driver, "#onboarding-skip")
        booted_main(driver)
        add_provider(driver, model.url)
        choose_model(driver)

        # Images whose declared size is far over the limit are refused from their header, the main
        # loop free; a small BMP between them is still read, re-encoded as PNG, and attached (and its
        # paste clears the refusal shown).
        def refused(name, mime, data):
            took, longest = paste_refused(driver, env, root, name, mime, data)
            check(f"{name}: refused within a second", took < 1.0, True)
            check(f"{name}: the main loop kept answering", longest < 1.0, True)
            shot(driver, f"untrusted-input-{name}.png")
        refused("riesig.bmp", "image/bmp", rle_bmp(16000, 16000))
        attach_small(driver, env, root, "klein.bmp", "image/bmp", rle_bmp(300, 200))
        refused("riesig.svg", "image/svg+xml", SVG)

        # Half a surrogate pair in a call's text: a plain error, not a failure to read the answer.
        check("a call with half a surrogate pair", tuple(driver.async_script(HALF_PAIR_CALL)),
              ("err", "The call could not be read: its text holds half of a UTF-16 surrogate pair."))
        check("the next call is answered", driver.invoke("app_get_host_platform"), ("ok", "linux"))

        # A first message of 39 letters and an emoji: 40 characters, the whole text is the title (the
        # title model's answer of 70 characters is not used).
        first = "Grüße aus Köln, wir sehen uns am Montag"
        assert len(first) == 39
        first += "\U0001F642"
        model.control(queue=[{"text": "Bis Montag!"}, {"text": "T" * 70}])
        send(driver, first)
        wait_for(lambda: idle(driver), 40, "the answer")
        titled = wait_for(lambda: driver.script(
            "const t = [...document.querySelectorAll('.chat-list .conv')].map(b => b.textContent);"
            "return t.some(x => x.includes(arguments[0])) ? t : null;", first), 30, "the chat titled with the emoji whole")
        check("the chat's title", len(titled), 1)
        shot(driver, "untrusted-input-title.png")
    finally:
        if driver:
            driver.close()
        model.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
