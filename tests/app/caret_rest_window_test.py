"""A focused composer stops waking the page once the user leaves it, in the real application under
Xvfb: like a GTK entry, its caret stops blinking gtk-cursor-blink-timeout seconds after the last key
(2 s here, from the desktop's settings.ini) and stays shown; a key starts it blinking again. The web
process's context switches are counted (a blinking caret repaints twice a second, some hundred
switches a second; a page at rest a few), over spans in which the engine's script collector stayed
asleep: a collection the page's own work sets off now and then is not the caret's."""

import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, check, failures, find_processes, isolated_env, one_window, press, thread_switches, wait_for  # noqa: E402
from chat_window_test import booted_main, click, shot, start  # noqa: E402

TIMEOUT_S = 2
SPAN_S = 4
# The timeout, then the host nudges the focused field twice, a second apart (each nudge repaints it),
# and a margin for a loaded machine.
SETTLE_S = TIMEOUT_S + 2 + 3


def rate(pid, seconds=SPAN_S):
    """Context switches of `pid` per second over `seconds` (a thread that ends meanwhile is left out),
    and whether the engine's script collector ran meanwhile (its "HeapHelper" threads woke)."""
    a = thread_switches(pid)
    time.sleep(seconds)
    b = thread_switches(pid)
    woke = {tid: n - a[tid][1] if tid in a else n for tid, (_, n) in b.items()}
    busiest = sorted(((n / seconds, b[tid][0]) for tid, n in woke.items() if n), reverse=True)[:4]
    print("  busiest threads: " + ", ".join(f"{name} {r:.1f}/s" for r, name in busiest))
    collected = any(n and b[tid][0].startswith("HeapHelper") for tid, n in woke.items())
    return sum(woke.values()) / seconds, collected


def rate_at_rest(pid, what):
    """The rate over a span in which the engine's collector stayed asleep: a collection the page's own
    script work sets off (a few hundred switches, once) can fall into any span, while a caret still
    blinking shows in every one."""
    for _ in range(3):
        resting, collected = rate(pid)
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


def main(binary):
    root, env = isolated_env()
    # The page's housekeeping collects the start-up garbage about when the counting starts.
    env["VF_PAGE_HOUSEKEEPING_SECONDS"] = "0"
    os.makedirs(os.path.join(env["XDG_CONFIG_HOME"], "gtk-3.0"))
    with open(os.path.join(env["XDG_CONFIG_HOME"], "gtk-3.0", "settings.ini"), "w") as f:
        f.write(f"[Settings]\ngtk-cursor-blink=true\ngtk-cursor-blink-timeout={TIMEOUT_S}\n")
    xvfb = Xvfb(env)
    driver = None
    try:
        driver = start(binary, env)
        click(driver, "#onboarding-skip")
        booted_main(driver)
        wait_for(lambda: driver.script("return document.getElementById('composer') !== null || null;"), 20, "the composer")
        window = one_window(env, 20, "the main window")
        web = find_processes(driver)["web"]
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
