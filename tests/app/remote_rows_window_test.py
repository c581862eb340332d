"""Settings -> Phone and Remote Access with long texts in its rows, in the real application under
Xvfb: sharing is switched on in Settings as a user does (a port the system picks), four devices
(127.0.0.30 to .33, python3-websockets) pair with the code the window shows and send 118 texts, 12
of them long and not ASCII (drawn cut, many lines each), and stay connected. The page is then
opened afresh, and the person uses real keys (xdotool) on it.

Checked: one press of End reaches the bottom of the page, which keeps its height; Home the top; Page
Down moves the view by about its height and the page keeps its height; on the page opened afresh
again, a row's Close button scrolled into view stays where it was scrolled to over the frames after,
and a real click on it there closes that row. Screenshot: remote-rows-end.png.

Arguments: the application.
"""

import asyncio
import json
import os
import shutil
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, check, failures, isolated_env, one_window, press, wait_for  # noqa: E402
from chat_window_test import click, shot, start  # noqa: E402
from email_window_test import open_settings_page  # noqa: E402
from remote_flood_window_test import share  # noqa: E402

import websockets  # noqa: E402

DEVICES = [f"127.0.0.{n}" for n in range(30, 34)]
TEXTS = 118
# The long texts, 3 to a device: Latin with accents, Greek and Cyrillic, 6,000 characters.
LONG_AT = {5, 14, 23}
LONG = "Grüße aus Köln – Ωμέγα σίγμα – Привет, мир – Ærøskøbing ✓ "


def text(device, n):
    if n in LONG_AT:
        head = f"Lang {device}.{n}: "
        return (head + LONG * 200)[:6000]
    return f"Nachricht {device}.{n} – kurz ✓"


class Devices:
    """The four devices in a thread of their own: each pairs, sends its texts and stays connected."""

    def __init__(self, url, code):
        self.sent = {}
        self.error = None
        self.loop = asyncio.new_event_loop()
        self.stop_event = None
        per = [TEXTS // len(DEVICES) + (i < TEXTS % len(DEVICES)) for i in range(len(DEVICES))]
        self.thread = threading.Thread(target=self.loop.run_until_complete, args=(self.run(url, code, per),), daemon=True)
        self.thread.start()

    async def run(self, url, code, per):
        self.stop_event = asyncio.Event()

        async def one(i, local):
            async with websockets.connect(url, local_addr=(local, 0), open_timeout=30, max_size=None,
                                          ping_interval=None) as ws:
                await ws.send(json.dumps({"type": "veldra-fenn.pair", "code": code}))
                answer = json.loads(await asyncio.wait_for(ws.recv(), 30)).get("type")
                if answer != "veldra-fenn.paired":
                    raise RuntimeError(f"{local}: {answer}")
                for n in range(per[i]):
                    await ws.send(text(i, n))
                self.sent[local] = per[i]
                await self.stop_event.wait()
        try:
            # One after the other: the rows are listed in the devices' order.
            tasks = []
            for i, local in enumerate(DEVICES):
                tasks.append(asyncio.ensure_future(one(i, local)))
                while local not in self.sent and not tasks[-1].done():
                    await asyncio.sleep(0.05)
                if tasks[-1].done():
                    tasks[-1].result()
            await asyncio.gather(*tasks)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.error = repr(e)

    def stop(self):
        if self.stop_event:
            self.loop.call_soon_threadsafe(self.stop_event.set)
        self.thread.join(20)


def frames(driver, n=3):
    driver.async_script("const done = arguments[arguments.length - 1]; let k = arguments[0];"
                        " const f = () => --k ? requestAnimationFrame(f) : done(null); requestAnimationFrame(f);", n)


# The element that scrolls the page's rows, marked for the other scripts.
MARK_SCROLLER = r"""
let p = document.querySelector('.remote-settings');
for (; p; p = p.parentElement) {
  const y = getComputedStyle(p).overflowY;
  if ((y === 'auto' || y === 'scroll') && p.scrollHeight > p.clientHeight) break;
}
(p || document.scrollingElement).setAttribute('data-test-scroller', '');
"""
VIEW = r"""
const s = document.querySelector('[data-test-scroller]');
return {top: Math.round(s.scrollTop), height: s.scrollHeight, client: s.clientHeight,
        rest: Math.round(s.scrollHeight - s.scrollTop - s.clientHeight)};
"""


def view_after_frames(driver, n=10):
    """Where the view came to rest once the key's scroll (the engine animates it) has ended, and
    where it is `n` frames later."""
    last = None
    for _ in range(100):
        frames(driver, 3)
        now = driver.script(VIEW)
        if now == last:
            break
        last = now
    frames(driver, n)
    return last, driver.script(VIEW)


def reopen(driver):
    """The page opened afresh (away to the conversations, then back to Settings), every text drawn."""
    driver.script("document.querySelector('.sidebar button.nav:not([data-view])').click();")
    wait_for(lambda: driver.script("return !document.querySelector('.remote-settings') || null;"), 20, "the page left")
    open_settings_page(driver, "remote")
    wait_for(lambda: driver.script("return document.querySelectorAll('.direct-host-connections .direct-messages > li')"
                                   ".length === arguments[0] || null;", TEXTS), 30, "every text drawn")
    driver.script(MARK_SCROLLER)
    frames(driver, 5)


def main(binary):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    driver = devices = None
    try:
        driver = start(binary, env)
        port, code = share(driver)
        url = f"ws://127.0.0.1:{port}/veldra-orlix-remote"
        devices = Devices(url, code)
        wait_for(lambda: devices.error or (sum(devices.sent.values()) == TEXTS and len(devices.sent) == 4) or None, 60,
                 "the devices' texts sent")
        check("the devices paired and sent", devices.error, None)
        reopen(driver)
        rows = driver.script("return document.querySelectorAll('.direct-host-connections > li').length;")
        check("four rows", rows, 4)
        window = one_window(env, 20, "the main window")
        # A real click on the page's text, so that the keys scroll the page (nothing focused that takes them).
        x, y = driver.script("const b = document.getElementById('direct-host-status').getBoundingClientRect();"
                             "return [Math.round(b.left + 4), Math.round(b.top + b.height / 2)];")
        subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1"], env=env, check=True,
                       timeout=10)
        before = driver.script(VIEW)
        print(f"note: before End {before}")

        press(env, "End", window=window)
        wait_for(lambda: driver.script(VIEW)["top"] > 0 or None, 10, "the page scrolled")
        first, last = view_after_frames(driver)
        print(f"note: after End {first}, then {last}")
        check("one End: at the bottom of the page, and it stayed", (first == last, last["rest"] <= 2), (True, True))
        check("one End: the page kept its height", last["height"], before["height"])
        shot(driver, "remote-rows-end.png")

        press(env, "Home", window=window)
        wait_for(lambda: driver.script(VIEW)["top"] < last["top"] or None, 10, "the page scrolled back")
        _, home = view_after_frames(driver)
        check("one Home: at the top", home["top"], 0)

        press(env, "Next", window=window)
        wait_for(lambda: driver.script(VIEW)["top"] > 0 or None, 10, "the page scrolled down")
        first, down = view_after_frames(driver)
        print(f"note: after Page Down {first}, then {down}")
        check("one Page Down: about the view's height down, and it stayed",
              (down["top"] == first["top"], 0.5 * down["client"] <= down["top"] <= down["client"]), (True, True))
        check("one Page Down: the page kept its height", down["height"], before["height"])

        # On the page opened afresh, a Close button of a row far down scrolled into view: it stays there,
        # and a real click on it lands.
        reopen(driver)
        where = "const b = document.querySelector('.direct-host-connections > li:nth-child(3) .direct-close')" \
                ".getBoundingClientRect(); return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];"
        # Where the scroll put it, read at once.
        at = driver.script("document.querySelector('.direct-host-connections > li:nth-child(3) .direct-close')"
                           ".scrollIntoView({block: 'center'});" + where)
        frames(driver, 10)
        later = driver.script(where)
        check("the Close button scrolled into view stayed where it was", later, at)
        subprocess.run(["xdotool", "mousemove", "--window", window, str(later[0]), str(later[1]), "click", "1"], env=env,
                       check=True, timeout=10)
        wait_for(lambda: driver.script("return document.querySelector('.direct-host-connections > li:nth-child(3)')"
                                       ".dataset.closed === 'true' || null;"), 10, "the third row closed by the click")
    finally:
        if devices:
            devices.stop()
        if driver:
            driver.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("remote rows window: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
