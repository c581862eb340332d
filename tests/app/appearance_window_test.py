"""The window a new user meets, in the real application under Xvfb: the native frame on Linux, every
screen usable at the smallest window size (800 by 600) without a horizontal scrollbar, and the dark
theme chosen in Settings shown at once and again after a restart from the first paint on (read from
the screenshots' pixels as well as from the page)."""

import io
import os
import shutil
import subprocess
import sys

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, check, failures, isolated_env, one_window, wait_for  # noqa: E402
from chat_window_test import booted_main, click, set_value, start  # noqa: E402

SHOTS = os.environ.get("VF_SCREENSHOT_DIR")
VIEWS = ["agents", "settings", "tasks", "playbooks", "memory", "extensions", "shortcuts", "skills", "mission-control"]


def picture(driver, name):
    """The window as the user sees it (after two frames); kept under `name` when screenshots are wanted."""
    driver.async_script("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));")
    path = os.path.join(SHOTS or root_dir, name)
    driver.screenshot(path)
    with open(path, "rb") as f:
        return Image.open(io.BytesIO(f.read())).convert("L")


def brightness(img):
    """The mean grey level of the picture, 0 (black) to 255 (white)."""
    hist = img.histogram()
    return sum(i * n for i, n in enumerate(hist)) / max(1, sum(hist))


def overflow(driver):
    """What sticks out sideways: the page's and the content pane's extra width, and controls cut at the right edge."""
    return driver.script(
        "const w = window.innerWidth; const c = document.querySelector('.content');"
        "const cut = [...document.querySelectorAll('.app-main button, .app-main select, .app-main textarea, .app-main input')]"
        "  .filter(e => e.offsetParent !== null && !e.closest('details:not([open])'))"
        "  .filter(e => { const r = e.getBoundingClientRect(); return r.width > 0 && r.right > w + 1; })"
        "  .map(e => e.id || e.textContent.trim().slice(0, 20) || e.tagName);"
        "return {page: document.documentElement.scrollWidth - w, content: c ? c.scrollWidth - c.clientWidth : 0, cut};")


def main(binary):
    global root_dir
    root, env = isolated_env()
    root_dir = root
    xvfb = Xvfb(env)
    driver = None
    try:
        driver = start(binary, env)
        click(driver, "#onboarding-skip")
        booted_main(driver)

        # The native frame stays on Linux.
        check("native frame", driver.invoke("plugin:window|is_decorated"), ("ok", True))

        # The smallest window: 800 by 600.
        win = one_window(env, 20, "the main window")
        subprocess.run(["xdotool", "windowsize", win, "800", "600"], env=env, check=True, timeout=10)
        wait_for(lambda: driver.script("return window.innerWidth === 800 && window.innerHeight === 600 || null;"), 20,
                 "the 800x600 window")
        wait_for(lambda: driver.script("return document.getElementById('composer') !== null || null;"), 10, "composer")
        check("conversations at 800x600", overflow(driver), {"page": 0, "content": 0, "cut": []})
        lists = driver.script("return [document.querySelector('.sidebar').getBoundingClientRect().width,"
                              " document.querySelector('.chat-list').getBoundingClientRect().width];")
        check("side bars keep the chat most of the width", (lists[0] <= 57, 200 <= lists[1] <= 266), (True, True))
        picture(driver, "appearance-800x600-chat.png")
        for view in VIEWS:
            driver.script("document.querySelector(`.sidebar [data-view='${arguments[0]}']`).click();", view)
            wait_for(lambda: driver.script("return document.querySelector('.content .view, .content section') !== null"
                                           " && !document.querySelector('.content > p.muted') || null;"), 20, f"the {view} view")
            check(f"{view} at 800x600", overflow(driver), {"page": 0, "content": 0, "cut": []})
            picture(driver, f"appearance-800x600-{view}.png")

        # Dark, chosen in Settings: the page turns dark at once.
        click(driver, "[data-view='settings']")
        wait_for(lambda: driver.script("return document.querySelector('.view h2') !== null || null;"), 20, "settings")
        light = brightness(picture(driver, "appearance-light.png"))
        driver.script("const s = [...document.querySelectorAll('.view select')].find(s => [...s.options].some(o => o.value === 'dark'));"
                      "s.setAttribute('id', 'theme-select');")
        set_value(driver, "#theme-select", "dark")
        wait_for(lambda: driver.script("return document.documentElement.dataset.theme === 'dark' || null;"), 10, "the dark theme")
        dark = brightness(picture(driver, "appearance-dark.png"))
        check("light before, dark after", (light > 170, dark < 80), (True, True))
        record = driver.script("return JSON.parse(localStorage.getItem('veldraorlix:boot-preferences'));")
        check("kept for the next start", (record["mode"], record["effectiveMode"]), ("dark", "dark"))

        # After a restart the boot script paints dark before the code runs, and the page stays dark.
        driver.close()
        driver = start(binary, env)
        booted_main(driver)
        # What the boot script painted the splash with is what the page shows: no flash of another palette.
        check("splash palette is the page's", driver.script(
            "const r = getComputedStyle(document.documentElement); return [r.getPropertyValue('--background').trim(),"
            " r.getPropertyValue('--foreground').trim()];"), [record["vars"]["background"], record["vars"]["foreground"]])
        check("dark after a restart", (driver.script("return document.documentElement.dataset.theme;"),
                                       brightness(picture(driver, "appearance-dark-restarted.png")) < 80), ("dark", True))

        # "System" on a desktop without a dark preference: light, and the dark palette left inline is dropped.
        click(driver, "[data-view='settings']")
        wait_for(lambda: driver.script("return document.querySelector('.view h2') !== null || null;"), 20, "settings")
        driver.script("const s = [...document.querySelectorAll('.view select')].find(s => [...s.options].some(o => o.value === 'system'));"
                      "s.setAttribute('id', 'theme-select');")
        set_value(driver, "#theme-select", "system")
        wait_for(lambda: driver.script("return document.documentElement.dataset.theme === 'light' || null;"), 10, "the system theme")
        check("system is light here", brightness(picture(driver, "appearance-system.png")) > 170, True)
    finally:
        if driver:
            driver.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
