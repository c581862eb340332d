"""The real application under Xvfb: commands from the page reach the real dispatcher and handlers."""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from windowkit import (Xvfb, WebDriver, activate_action, bus_name_owned, check, failures,  # noqa: E402
                       isolated_env, wait_for)


# The module calls only the window serves that the page makes, with realistic arguments; the page's
# own start-up makes the first.
STARTUP_MODULE_CALLS = ["plugin:deep-link|get_current"]
MODULE_CALLS = [("plugin:webview|set_webview_zoom", {"value": 1.25}), ("plugin:webview|set_webview_zoom", {"value": 1.0}),
                ("plugin:window|internal_toggle_maximize", {}), ("plugin:window|internal_toggle_maximize", {}),
                ("plugin:window|show", {}), ("plugin:window|unminimize", {}), ("plugin:window|set_focus", {}),
                ("plugin:shell|open", {"path": "mailto:zoë@example.org"}), ("plugin:window|start_dragging", {}),
                ("plugin:clipboard|read_image", {})]


def mail_handler(root, env):
    """A stand-in mail program registered as the desktop's mailto handler: it notes the address it got."""
    opened = os.path.join(root, "opened.txt")
    script = os.path.join(root, "mail-standin.sh")
    with open(script, "w", encoding="utf-8") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{opened}'\n")
    os.chmod(script, 0o755)
    apps = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "vf-mail-standin.desktop"), "w", encoding="utf-8") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Mail stand-in\nExec={script} %u\n"
                "MimeType=x-scheme-handler/mailto;\nNoDisplay=true\n")
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w", encoding="utf-8") as f:
        f.write("[Default Applications]\nx-scheme-handler/mailto=vf-mail-standin.desktop\n")
    return opened


def window_module_answers(driver, opened):
    """The window's own module calls are checked against their declarations as they arrive."""
    seen = driver.contract()
    check("the window checks answers against the contract", seen is not None, True)
    if seen is None:
        return
    check("start-up module calls checked", sorted(n for n in seen["checked"] if n in STARTUP_MODULE_CALLS),
          STARTUP_MODULE_CALLS)
    for name, args in MODULE_CALLS:
        status, value = driver.invoke(name, args)
        check(f"{name} answers", status, "ok")
        check(f"{name} answer as declared", driver.check_contract(name, value), [])
    wait_for(lambda: os.path.exists(opened), 30, "the mail stand-in to be started")
    got = open(opened, encoding="utf-8").read().strip()
    check("the link reached the mail program", got in ("mailto:zoë@example.org", "mailto:zo%C3%AB@example.org"), True)
    # A link outside the shell module's scope is refused with a text.
    status, text = driver.invoke("plugin:shell|open", {"path": "file:///etc/passwd"})
    check("link outside the scope refused", (status, text.startswith("url not allowed")), ("err", True))
    # A value of another shape is a mismatch.
    check("a wrong answer is caught", driver.check_contract("plugin:deep-link|get_current", {"urls": []}) != [], True)


def main(binary):
    root, env = isolated_env()
    opened = mail_handler(root, env)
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
        window_module_answers(driver, opened)
        if out:
            driver.screenshot(os.path.join(out, "app-main-window-later.png"))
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
