"""Files attached in the composer of the real application under Xvfb, against the scripted model
server: a text file chosen in the file chooser (its answer scripted through VF_DIALOG_ANSWERS), an image
pasted from the clipboard and a file dropped and taken off again; what is left reaches the model's request.
A screenshot on the real X clipboard (xclip as its owner) pasted with a real Ctrl+V becomes a chip and
reaches the model unchanged; a text there pastes as text.
A prompt queued behind a running turn leaves the files in the composer; the folder the application made
for the chat is cleared."""

import base64
import json
import os
import shutil
import struct
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, check, failures, isolated_env, press, wait_for  # noqa: E402
from chat_window_test import ModelServer, add_provider, booted_main, choose_model, click, idle, send, set_value, shot, start  # noqa: E402

# A 2x1 PNG: one red and one blue pixel.
PNG = "iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAIAAAB7QOjdAAAADUlEQVR4nGP4zwAE/wEHAAH/4iOeWQAAAABJRU5ErkJggg=="

# A page file handed to the composer as a paste or a drop would (the event carries the files).
GIVE_FILE = """
const [kind, name, type, b64, text] = arguments;
const bytes = b64 ? Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)) : new TextEncoder().encode(text);
const file = new File([bytes], name, {type});
const data = {files: [file], items: [], types: ['Files']};
const ev = new Event(kind, {bubbles: true, cancelable: true});
Object.defineProperty(ev, kind === 'paste' ? 'clipboardData' : 'dataTransfer', {value: data});
(kind === 'paste' ? document.getElementById('composer') : document.querySelector('form.composer')).dispatchEvent(ev);
"""


def png_image(width, height):
    """A PNG of a colour gradient, written by hand (zlib and CRCs of the standard library)."""
    rows = b"".join(b"\x00" + bytes(v for x in range(width) for v in (x * 255 // width, y * 255 // height, 128)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def clipboard_owner(env, mime, path, text=None):
    """xclip owning the X clipboard with one target until it is ended; returned once the clipboard
    offers that target."""
    args = ["xclip", "-quiet", "-selection", "clipboard", "-t", mime, "-i"] + ([path] if path else [])
    proc = subprocess.Popen(args, env=env, stdin=subprocess.PIPE if text is not None else subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if text is not None:
        proc.stdin.write(text.encode())
        proc.stdin.close()

    def offered():
        r = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"], env=env, capture_output=True, text=True, timeout=10)
        return mime in r.stdout.split() or None
    wait_for(offered, 10, f"the clipboard offering {mime}")
    return proc


def chips(driver):
    return driver.script("return [...document.querySelectorAll('.attachment-chip')].map(c => ({name: c.querySelector('.attachment-name').textContent,"
                         " kind: c.dataset.kind, preview: !!c.querySelector('img.attachment-preview') && c.querySelector('img').naturalWidth > 0}));")


def main(binary):
    root, env = isolated_env()
    answers = os.path.join(root, "dialog-answers.json")
    env["VF_DIALOG_ANSWERS"] = answers
    xvfb = Xvfb(env)
    model = ModelServer()
    driver = None
    try:
        driver = start(binary, env)
        click(driver, "#onboarding-skip")
        booted_main(driver)
        add_provider(driver, model.url)
        choose_model(driver)

        notes = os.path.join(root, "заметки к встрече.txt")
        with open(notes, "w", encoding="utf-8") as f:
            f.write("Повестка: бюджет на 2027 год 🙂\n")

        # The file chooser answers with the notes file.
        with open(answers, "w", encoding="utf-8") as f:
            json.dump([[notes]], f)
        click(driver, "#composer-attach")
        wait_for(lambda: len(chips(driver)) == 1 or None, 20, "the chosen file's chip")
        # An image pasted from the clipboard, then a file dropped and taken off again.
        driver.script(GIVE_FILE, "paste", "image.png", "image/png", PNG, None)
        wait_for(lambda: len(chips(driver)) == 2 and chips(driver)[1]["preview"] or None, 20, "the pasted image with its preview")
        driver.script(GIVE_FILE, "drop", "лишний.txt", "text/plain", None, "не отправлять")
        wait_for(lambda: len(chips(driver)) == 3 or None, 20, "the dropped file's chip")
        check("chips", [(c["name"], c["kind"]) for c in chips(driver)],
              [("заметки к встрече.txt", "text"), ("image.png", "image"), ("лишний.txt", "text")])
        check("chosen file answered", json.load(open(answers, encoding="utf-8")), [])
        shot(driver, "attachments-composer.png")
        click(driver, ".attachment-chip:nth-child(3) .attachment-remove")
        wait_for(lambda: len(chips(driver)) == 2 or None, 10, "the dropped file taken off")
        check("no error", driver.script("const e = document.getElementById('attachment-error'); return e ? e.textContent : null;"), None)

        # Sent: the model's request carries the notes and the image, not the dropped file.
        model.control(queue=[{"text": "Вижу заметки и картинку."}, {"text": "Заметки"}])
        send(driver, "Что в файлах?")
        wait_for(lambda: idle(driver) and driver.script("return document.querySelectorAll('.msg-assistant').length > 0 || null;"), 40, "the answer")
        chats = [r for r in model.requests() if r["method"] == "POST" and r["path"].endswith("/chat/completions")]
        user = [m for m in chats[0]["body"]["messages"] if m.get("role") == "user"][-1]
        parts = user["content"] if isinstance(user["content"], list) else [{"type": "text", "text": user["content"]}]
        texts = "\n".join(p.get("text", "") for p in parts if p.get("type") == "text")
        images = [p["image_url"]["url"] for p in parts if p.get("type") == "image_url"]
        check("request", ("Что в файлах?" in texts, "бюджет на 2027 год 🙂" in texts, "не отправлять" in texts, len(images),
                          images and images[0].startswith("data:image/png;base64,")), (True, True, False, 1, True))
        sent = wait_for(lambda: driver.script("const m = [...document.querySelectorAll('.msg-user')].pop();"
                                              "const l = m && [...m.querySelectorAll('.attachment')].map(a => a.dataset.kind);"
                                              "return l && l.length ? l : null;"), 10, "the message's attachments")
        check("message attachments", sent, ["text", "image"])
        check("composer emptied", chips(driver), [])
        shot(driver, "attachments-sent.png")

        # A prompt queued behind a running turn goes without the files: they wait in the composer.
        model.control(queue=[{"text": "медленно " * 60, "chunkChars": 6, "chunkDelayMs": 40}, {"text": "Очередь."}])
        send(driver, "Пиши медленно")
        wait_for(lambda: driver.script("return document.getElementById('composer-queue') !== null || null;"), 20, "the running turn")
        driver.script(GIVE_FILE, "paste", "image.png", "image/png", PNG, None)
        wait_for(lambda: len(chips(driver)) == 1 or None, 20, "the pasted image")
        set_value(driver, "#composer", "А потом это")
        wait_for(lambda: driver.script("const b = document.querySelector('#composer-queue'); return b && !b.disabled || null;"), 10, "the queue button")
        click(driver, "#composer-queue")
        wait_for(lambda: driver.script("return [...document.querySelectorAll('.msg-user')].some(m => m.innerText.includes('А потом это')) || null;"), 60,
                 "the queued prompt sent")
        wait_for(lambda: idle(driver), 60, "the queued turn")
        check("files kept after the queued prompt", [c["name"] for c in chips(driver)], ["image.png"])
        click(driver, ".attachment-chip .attachment-remove")
        wait_for(lambda: chips(driver) == [] or None, 10, "the image taken off")

        # A real clipboard owner (xclip, as a screenshot tool offers an image: image/png only) and a
        # real Ctrl+V: the page's paste event carries no file, the image is read through the window
        # host, shows as a chip and reaches the model as it was. A text on the clipboard pastes as text.
        shot_png = os.path.join(root, "bildschirmfoto.png")
        with open(shot_png, "wb") as f:
            f.write(png_image(48, 32))
        with open(shot_png, "rb") as f:
            shot_bytes = f.read()
        owner = clipboard_owner(env, "image/png", shot_png)
        try:
            driver.script("document.getElementById('composer').focus();")
            press(env, "ctrl+v")
            wait_for(lambda: len(chips(driver)) == 1 and chips(driver)[0]["preview"] or None, 20, "the screenshot's chip")
            check("the screenshot's chip", [(c["name"], c["kind"]) for c in chips(driver)], [("pasted-image.png", "image")])
            check("nothing pasted as text", driver.script("return document.getElementById('composer').value;"), "")
            shot(driver, "attachments-clipboard-image.png")
        finally:
            owner.kill()
            owner.wait(timeout=10)
        before = len([r for r in model.requests() if r["method"] == "POST" and r["path"].endswith("/chat/completions")])
        model.control(queue=[{"text": "Ein Bildschirmfoto.", "when": "Was zeigt der Screenshot?"}])
        send(driver, "Was zeigt der Screenshot?")
        wait_for(lambda: idle(driver), 40, "the screenshot's answer")
        chats = [r for r in model.requests() if r["method"] == "POST" and r["path"].endswith("/chat/completions")][before:]
        user = [m for m in chats[0]["body"]["messages"] if m.get("role") == "user"][-1]
        urls = [p["image_url"]["url"] for p in user["content"] if isinstance(user["content"], list) and p.get("type") == "image_url"]
        check("the model got the screenshot as it was", [base64.b64decode(u.split(",", 1)[1]) == shot_bytes for u in urls], [True])
        owner = clipboard_owner(env, "UTF8_STRING", None, "Grüße aus der Zwischenablage")
        try:
            driver.script("document.getElementById('composer').focus();")
            press(env, "ctrl+v")
            check("a text pastes as text", wait_for(lambda: driver.script("return document.getElementById('composer').value || null;"), 10,
                                                    "the pasted text"), "Grüße aus der Zwischenablage")
            check("and attaches nothing", chips(driver), [])
        finally:
            owner.kill()
            owner.wait(timeout=10)
        set_value(driver, "#composer", "")

        # The chat's own folder (made for its first turn) is cleared: deleted, and the line says so.
        own = wait_for(lambda: driver.script("const e = document.getElementById('workspace-current'); return e && e.title || null;"), 10, "the chat's folder")
        check("own folder", (os.path.isdir(own), driver.script("return document.getElementById('workspace-current').textContent;")),
              (True, "Folder: this chat's own folder"))
        click(driver, "#workspace-clear")
        wait_for(lambda: driver.script("return document.getElementById('workspace-clear-confirm') !== null || null;"), 10, "the confirmation")
        click(driver, "#workspace-clear-confirm")
        check("cleared", wait_for(lambda: driver.script("const e = document.getElementById('workspace-current'); return e && e.textContent === 'No folder' ? e.textContent : null;"),
                                  10, "the cleared folder line"), "No folder")
        check("folder deleted", os.path.exists(own), False)
    finally:
        if driver:
            driver.close()
        model.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
