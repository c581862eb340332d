"""The real application under Xvfb: commands from the page reach the real dispatcher and handlers."""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from windowkit import (Xvfb, WebDriver, activate_action, bus_name_owned, check, failures,  # noqa: E402
                       isolated_env, wait_for)


def main(binary):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    driver = WebDriver(binary, env)
    try:
        wait_for(lambda: driver.script("return document.documentElement.dataset.booted || null;"), 30, "front-end boot")
        wait_for(lambda: driver.script("return document.getElementById('boot-splash') === null;"), 10, "splash removal")
        out = os.environ.get("VF_SCREENSHOT_DIR")
        if out:
            driver.screenshot(os.path.join(out, "app-main-window.png"))
        check("host platform", driver.invoke("app_get_host_platform"), ("ok", "linux"))
        check("argument error from a runtime command", driver.invoke("app_reveal_path", {}),
              ("err", "invalid args `path` for command `app_reveal_path`: command app_reveal_path missing required key path"))
        status, cu = driver.invoke("computer_use_status")
        check("computer-use status from the page", (status, cu.get("installed"), cu.get("binaryPath")), ("ok", False, None))
        check("name outside the command set", driver.invoke("Get_bot"), ("err", "Command Get_bot not found"))
        check("sync gate", driver.invoke("sync_set_database_ready", {"ready": True}), ("ok", None))
        check("log entry", driver.invoke("app_log_event", {"entry": {
            "level": "info", "target": "window-test", "event": "probe", "message": "from the page"}}), ("ok", None))
        status, path = driver.invoke("app_get_log_path")
        check("log path", (status, path.endswith("/Veldra Fenn/logs/app.log")), ("ok", True))
        with open(path, encoding="utf-8") as f:
            check("entry written to app.log", any('"event":"probe"' in line for line in f), True)
    finally:
        driver.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


def second_launch_and_tray_quit(binary):
    """A second launch hands over and exits 0; the tray's quit item ends the first with status 0."""
    root, env = isolated_env()
    # The instance of the previous check may still be leaving this session bus; a launch before it has
    # gone would hand over to it instead of becoming the first instance.
    wait_for(lambda: not bus_name_owned(env), 30, "the previous instance to leave the session bus")
    xvfb = Xvfb(env)
    first = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        wait_for(lambda: bus_name_owned(env), 30, "the first instance on the session bus")
        second = subprocess.run([binary], env=env, capture_output=True, text=True, timeout=60)
        check("second launch exits 0", second.returncode, 0)
        check("first instance still runs", first.poll(), None)
        activate_action(env, "tray-quit")
        check("tray quit exits 0", first.wait(timeout=30), 0)
    finally:
        if first.poll() is None:
            first.kill()
            first.wait()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]) | second_launch_and_tray_quit(sys.argv[1]))
