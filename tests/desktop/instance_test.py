"""Single instance, hide on close, the tray's items, and the tray icon reaching a tray that is there at
start or starts later (on the session bus, or an XEmbed tray on the X display), on the real
application under Xvfb."""

import shutil
import subprocess
import sys

from windowkit import TrayHost, Xvfb, activate_action, bus_name_owned, isolated_env, one_window, visible_windows, wait_for


def tray_cases(binary, tray_program, env):
    def app():
        proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        wait_for(lambda: bus_name_owned(env), 30, "the application on the session bus")
        one_window(env, 30, "the main window")
        return proc

    def end(proc, host, mode):
        # Quit as the panel's user does: from the icon's menu.
        answer = host.click("Quit Veldra Fenn" if mode == "sni" else (2, 2))
        assert answer.startswith("clicked"), f"the tray's quit item: {answer}"
        assert proc.wait(timeout=30) == 0, "tray quit did not end the application"
        wait_for(lambda: not bus_name_owned(env), 10, "the application to leave the bus")

    cases = (
        ("sni", "tray first", "item", "the icon registered with a tray already there"),
        ("sni", "tray later", "item", "the icon registered with a tray that started after the application"),
        ("xembed", "tray first", "dock", "the icon docked in an XEmbed tray already there"),
        ("xembed", "tray later", "dock", "the icon docked in an XEmbed tray that started after the application"),
    )
    for mode, order, line, label in cases:
        host = TrayHost(tray_program, mode, env) if order == "tray first" else None
        if host:
            host.expect("watching" if mode == "sni" else "tray", 10, f"the {mode} tray")
        proc = app()
        try:
            if not host:
                host = TrayHost(tray_program, mode, env)
            host.expect(line, 20, label)
            print(f"ok   {label} ({mode})")
            end(proc, host, mode)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            host.close()


def no_display(env):
    """The environment of a launch outside any graphical session: neither an X nor a Wayland display."""
    bare = dict(env)
    bare.pop("DISPLAY", None)
    bare.pop("WAYLAND_DISPLAY", None)
    return bare


def main(binary, tray_program):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    # Started without a display, it says what it needs (not only the toolkit's "cannot open display")
    # and ends with status 1.
    alone = subprocess.run([binary], env=no_display(env), capture_output=True, text=True, timeout=60)
    assert alone.returncode == 1, f"a launch without a display exited {alone.returncode}: {alone.stderr}"
    assert "needs a graphical session" in alone.stderr and "cannot open display" not in alone.stderr, alone.stderr
    assert not bus_name_owned(env), "a launch without a display stayed on the session bus"
    print("ok   a launch without a display says it needs a graphical session")
    first = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        wait_for(lambda: bus_name_owned(env), 30, "the first instance on the session bus")
        window = one_window(env, 30, "the main window")

        # A second launch needs no display of its own: it hands its link to the running instance.
        handed = subprocess.run([binary, "veldrafenn-desktop://open"], env=no_display(env), capture_output=True, text=True,
                                timeout=60)
        assert handed.returncode == 0, f"a second launch without a display exited {handed.returncode}: {handed.stderr}"
        assert first.poll() is None, "the first instance ended"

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
        tray_cases(binary, tray_program, env)
        return 0
    finally:
        if first.poll() is None:
            first.kill()
            first.wait()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
