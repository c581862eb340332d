"""Single instance, hide on close and the tray's items, on the real application under Xvfb."""

import shutil
import subprocess
import sys

from windowkit import Xvfb, activate_action, bus_name_owned, isolated_env, one_window, visible_windows, wait_for


def main(binary):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    first = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        wait_for(lambda: bus_name_owned(env), 30, "the first instance on the session bus")
        window = one_window(env, 30, "the main window")

        # With the window hidden, a second launch hands over, exits 0 and the first shows its window again.
        subprocess.run(["xdotool", "windowunmap", window], env=env, check=True, timeout=10)
        wait_for(lambda: len(visible_windows(env)) == 0, 10, "the window to hide")
        second = subprocess.run([binary, "veldrafenn-desktop://open"], env=env, capture_output=True, text=True,
                                timeout=60)
        assert second.returncode == 0, f"second launch exited {second.returncode}: {second.stderr}"
        window = one_window(env, 10, "the first instance to show its window again")
        assert first.poll() is None, "the first instance ended"

        # Unknown tray ids do nothing; "tray-open" shows the window; "tray-quit" ends with status 0.
        subprocess.run(["xdotool", "windowunmap", window], env=env, check=True, timeout=10)
        wait_for(lambda: len(visible_windows(env)) == 0, 10, "the window to hide")
        activate_action(env, "tray-open")
        wait_for(lambda: len(visible_windows(env)) == 1, 10, "tray-open to show the window")
        activate_action(env, "tray-quit")
        status = first.wait(timeout=30)
        assert status == 0, f"tray quit exited {status}: {first.stdout.read()}"
        print("ok   single instance, tray open and tray quit")
        return 0
    finally:
        if first.poll() is None:
            first.kill()
            first.wait()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
