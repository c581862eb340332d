"""An idle window lets go of the application database, in the real application under Xvfb: once the
first-launch screen has been idle for a while no process holds the database file open, and what the
user does next (leaving the first-launch screen, a preference chosen in Settings) is stored and shown
again after a restart, as if the connection had never closed."""

import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, failures, isolated_env, wait_for  # noqa: E402
from chat_window_test import booted_main, click, set_value, shot, start  # noqa: E402

DB_NAME = "veldra-fenn.db"


def database_holders(root):
    """The processes with the application database (or its journal files) of this test open."""
    holders = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
                if target.startswith(root) and os.path.basename(target).startswith(DB_NAME):
                    holders.add(int(pid))
        except OSError:
            continue
    return holders


def open_settings(driver):
    click(driver, "[data-view='settings']")
    wait_for(lambda: driver.script("return document.querySelector('.view h2') !== null || null;"), 20, "settings")
    driver.script("const s = [...document.querySelectorAll('.view select')].find(s => [...s.options].some(o => o.value === 'mod'));"
                  "s.setAttribute('id', 'send-shortcut');")


def main(binary):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    driver = None
    try:
        driver = start(binary, env)
        wait_for(lambda: driver.script("return document.getElementById('onboarding-skip') !== null || null;"), 40,
                 "the first-launch screen")

        # Left alone on the first-launch screen, the back-end closes every connection to the database,
        # the page's own SQL session included.
        wait_for(lambda: not database_holders(root) or None, 90, "the idle back-end to close the database")
        shot(driver, "idle-session-first-launch.png")

        # What the user does next reopens it unseen: the main shell starts and the choice is saved.
        click(driver, "#onboarding-skip")
        booted_main(driver)
        open_settings(driver)
        set_value(driver, "#send-shortcut", "mod")
        wait_for(lambda: driver.script("return document.getElementById('send-shortcut').value === 'mod' || null;"), 10,
                 "the new send shortcut")
        wait_for(lambda: database_holders(root) or None, 10, "the database opened again for the page")
        shot(driver, "idle-session-settings.png")

        # After a restart the choice is still there.
        driver.close()
        driver = start(binary, env)
        booted_main(driver)
        open_settings(driver)
        wait_for(lambda: driver.script("return document.getElementById('send-shortcut').value === 'mod' || null;"), 20,
                 "the send shortcut kept over the restart")
        shot(driver, "idle-session-restarted.png")
    finally:
        if driver:
            driver.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
