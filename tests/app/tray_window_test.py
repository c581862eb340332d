"""The tray as a panel drives it, on the real application under Xvfb: with a StatusNotifierItem host
(the menu read and clicked over dbusmenu) and with an XEmbed tray (the icon right-clicked and the
menu item clicked with the pointer), closing the window hides it, the tray's "Open Veldra Fenn"
brings it back and "Quit Veldra Fenn" ends the application with status 0."""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from windowkit import (TrayHost, Xvfb, bus_name_owned, check, failures, isolated_env,  # noqa: E402
                       request_close, visible_windows, wait_for)

OPEN, QUIT = "Open Veldra Fenn", "Quit Veldra Fenn"


def run(binary, tray_program, mode):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    host = TrayHost(tray_program, mode, env)
    app = None
    try:
        host.expect("watching" if mode == "sni" else "tray", 10, f"the {mode} tray")
        app = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        wait_for(lambda: bus_name_owned(env), 60, "the application on the session bus")
        host.expect("item" if mode == "sni" else "dock", 60, f"the icon in the {mode} tray")

        def windows():
            # A docked icon carries the application's title too; only the main window counts.
            return [w for w in visible_windows(env) if int(w) not in host.docked]

        window = wait_for(lambda: windows()[0] if len(windows()) == 1 else None, 60, "the main window")
        if mode == "sni":
            check(f"{mode}: the menu a panel shows", host.menu(), [(OPEN, True), (QUIT, True)])

        request_close(env, window)
        wait_for(lambda: not windows() or None, 20, "closing to hide the window")
        check(f"{mode}: closing the window leaves the application running", app.poll(), None)
        answer = host.click(OPEN if mode == "sni" else (1, 2))
        check(f"{mode}: Open clicked", answer.startswith("clicked"), True)
        shown = wait_for(lambda: len(windows()) == 1 or None, 20, "Open to bring the window back") is True
        check(f"{mode}: Open brings the hidden window back", shown, True)
        shot = os.environ.get("VF_SCREENSHOT_DIR")
        if shot and shutil.which("import"):
            subprocess.run(["import", "-window", "root", os.path.join(shot, f"tray-{mode}.png")], env=env,
                           check=False, timeout=30)

        answer = host.click(QUIT if mode == "sni" else (2, 2))
        check(f"{mode}: Quit clicked", answer.startswith("clicked"), True)
        try:
            status = app.wait(timeout=60)
        except subprocess.TimeoutExpired:
            status = "still running"
        check(f"{mode}: Quit ends the application", status, 0)
        wait_for(lambda: not bus_name_owned(env), 20, "the application to leave the session bus")
    finally:
        if app and app.poll() is None:
            app.kill()
            app.wait()
        host.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)


def main(binary, tray_program):
    for mode in ("sni", "xembed"):
        run(binary, tray_program, mode)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
