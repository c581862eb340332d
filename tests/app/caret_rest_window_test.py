"""A focused composer stops waking the page once the user leaves it, in the real application under
Xvfb: like a GTK entry, its caret stops blinking gtk-cursor-blink-timeout seconds after the last key
(2 s here, from the desktop's settings.ini) and stays shown; a key starts it blinking again. It rests
so whatever gave the composer the focus: a real click into it, Ctrl+N (the new chat's view focuses it
by script), the window taking the focus back. The web process's context switches are counted (a
blinking caret repaints twice a second, some hundred switches a second; a page at rest a few), over
spans in which the engine's script collector stayed asleep: a collection the page's own work sets off
now and then is not the caret's. Whether the caret went on blinking after a click depended on timing
(about half the time), so a click is tried more than once."""

import ctypes
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, blinking_caret, alive, check, failures, find_processes, isolated_env, one_window, press, thread_switches, wait_for  # noqa: E402
from chat_window_test import booted_main, click, shot, start  # noqa: E402

TIMEOUT_S = 2
SPAN_S = 4
# The timeout, then the host nudges the focused field twice, a second apart (each nudge repaints it),
# and a margin for a loaded machine.
SETTLE_S = TIMEOUT_S + 2 + 3
# Tries of a click into the composer: whether a caret went on blinking after one depended on timing.
CLICKS = 3


class WebProcess:
    """The page's web process, found again if the one watched ends while the page lives on (a page
    whose process crashed ends the driver's session, so the next call to the driver says so)."""

    def __init__(self, driver):
        self.driver = driver
        self.pid = find_processes(driver)["web"]

    def found_again(self):
        print(f"  the watched web process {self.pid} ended; the page runs on in another")
        self.pid = find_processes(self.driver)["web"]


def rate(web, seconds=SPAN_S):
    """Context switches of the page's web process per second over `seconds` (a thread that ends
    meanwhile is left out), and whether the engine's script collector ran meanwhile (its "HeapHelper"
    threads woke). A span in which the process ended is counted again in the one the page runs in."""
    for _ in range(3):
        pid = web.pid
        try:
            a = thread_switches(pid)
            time.sleep(seconds)
            b = thread_switches(pid)
        except FileNotFoundError:
            a = b = None
        if a is not None and alive(pid):
            break
        web.found_again()
    else:
        raise AssertionError(f"the page's web process keeps ending (last {web.pid})")
    woke = {tid: n - a[tid][1] if tid in a else n for tid, (_, n) in b.items()}
    busiest = sorted(((n / seconds, b[tid][0]) for tid, n in woke.items() if n), reverse=True)[:4]
    print("  busiest threads: " + ", ".join(f"{name} {r:.1f}/s" for r, name in busiest))
    collected = any(n and b[tid][0].startswith("HeapHelper") for tid, n in woke.items())
    return sum(woke.values()) / seconds, collected


def rate_at_rest(web, what):
    """The rate over a span in which the engine's collector stayed asleep: a collection the page's own
    script work sets off (a few hundred switches, once) can fall into any span, while a caret still
    blinking shows in every one."""
    for _ in range(3):
        resting, collected = rate(web)
        print(f"web process {what}: {resting:.1f} switches/s" + (" (the engine collected meanwhile)" if collected else ""))
        if not collected:
            break
    return resting


def composer_pixels(driver, env, window):
    """The composer's pixels as the X server shows them."""
    r = driver.script("const b = document.getElementById('composer').getBoundingClientRect();"
                      "return [Math.round(b.left), Math.round(b.top), Math.round(b.width), Math.round(b.height)];")
    return subprocess.run(["import", "-window", window, "-crop", f"{r[2]}x{r[3]}+{r[0]}+{r[1]}", "rgb:-"], env=env,
                          check=True, capture_output=True, timeout=30).stdout


def real_click(env, window, driver, selector):
    """A click of the pointer's first button in the middle of `selector`, as the X server delivers it."""
    x, y = driver.script("const b = document.querySelector(arguments[0]).getBoundingClientRect();"
                         "return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];", selector)
    subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1"], env=env, check=True, timeout=10)


def focus_elsewhere(env):
    """The X focus goes to the root window, as when the user turns to another application (the test's
    X server runs no window manager)."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(env["DISPLAY"].encode())
    if not display:
        raise AssertionError("cannot open the test's X display")
    try:
        x11.XSetInputFocus(display, x11.XDefaultRootWindow(display), 2, 0)  # RevertToParent, CurrentTime
        x11.XSync(display, 0)
    finally:
        x11.XCloseDisplay(display)


def ways_in(driver, env, window):
    """Ways a user gives the composer the focus, each from a composer without it."""
    def blurred():
        driver.script("document.activeElement?.blur();")
        subprocess.run(["xdotool", "mousemove", "--window", window, "5", "5"], env=env, check=True, timeout=10)

    def click_in():
        blurred()
        real_click(env, window, driver, "#composer")

    def ctrl_n():
        blurred()
        press(env, "ctrl+n", window=window)

    def window_back():
        focus_elsewhere(env)
        time.sleep(1)
        subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, check=True, timeout=10)

    return [("a real click into it", click_in, CLICKS), ("Ctrl+N", ctrl_n, 1), ("the window taking the focus back", window_back, 1)]


def main(binary):
    root, env = isolated_env()
    # The page's housekeeping collects the start-up garbage about when the counting starts.
    env["VF_PAGE_HOUSEKEEPING_SECONDS"] = "0"
    blinking_caret(env, TIMEOUT_S)
    xvfb = Xvfb(env)
    driver = None
    try:
        driver = start(binary, env)
        click(driver, "#onboarding-skip")
        booted_main(driver)
        wait_for(lambda: driver.script("return document.getElementById('composer') !== null || null;"), 20, "the composer")
        window = one_window(env, 20, "the main window")
        web = WebProcess(driver)
        # First, before any key has reached the page: once the user has typed into it, the engine starts
        # a caret over each time it draws it, which hid a caret left blinking.
        for what, focus, tries in ways_in(driver, env, window):
            rates = []
            for _ in range(tries):
                focus()
                wait_for(lambda: driver.script("return document.activeElement?.id === 'composer' || null;"), 10, f"the composer focused by {what}")
                time.sleep(SETTLE_S)
                rates.append(rate_at_rest(web, f"at rest after {what}"))
            check(f"the composer focused by {what} lets the page sleep", all(r < 25 for r in rates), True)
        check("the composer keeps the focus", driver.script("return document.activeElement?.id ?? null;"), "composer")

        driver.script("document.getElementById('composer').focus();")
        # Real keys: the caret blinks from here on, until the timeout (in an empty field, the usual case).
        press(env, "a", "BackSpace", window=window)
        wait_for(lambda: driver.script("return document.getElementById('composer').value === '' || null;"), 10, "the keys")
        time.sleep(SETTLE_S)
        resting = rate_at_rest(web, "at rest with the composer focused")
        check("the focused composer lets the page sleep", resting < 25, True)

        # The caret is still shown: the field's pixels differ without it.
        at_rest = composer_pixels(driver, env, window)
        driver.script("document.getElementById('composer').style.caretColor = 'transparent';")
        time.sleep(0.5)
        check("the caret is shown", composer_pixels(driver, env, window) != at_rest, True)
        driver.script("document.getElementById('composer').style.caretColor = '';")
        shot(driver, "caret-rest.png")

        # A key brings the blinking back, and it rests again after the timeout.
        press(env, "b", window=window)
        blinking, _ = rate(web, TIMEOUT_S - 0.5)
        print(f"web process after a key: {blinking:.1f} switches/s")
        check("a key brings the blinking back", blinking > 2 * resting and blinking > 10, True)
        time.sleep(SETTLE_S)
        again = rate_at_rest(web, "at rest again")
        check("it rests again", again < 25, True)
    finally:
        if driver:
            driver.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
