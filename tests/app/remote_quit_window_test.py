"""Quitting while direct connections hold texts, in the real application under Xvfb: sharing is switched
on in Settings, the owner's device pairs from 127.0.0.30 and then reads nothing, and the desktop as
client connects to a host that reads nothing (tests/fakes/direct_reading_peers.py); the page sends
each of them 20 texts of 100,000 characters, which wait in the application's queues and the
sockets. Then the application is ended two ways, each in a run of its own:

- its window session ends as a window test's does when the driver is gone before it has ended the
  application itself (the driver asked to quit with the session still open, which is what a driver
  met when it was asked to quit right after the deletion's answer);
- the tray's "Quit Veldra Fenn", clicked through the fake panel tray (vf-fake-tray-host sni).

Checked: each time the application's process ends within 5 s.

Arguments: the application, the fake tray host.
"""

import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.join(HERE, "..", "fakes")
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import TrayHost, Xvfb, alive, check, children, failures, isolated_env, wait_for  # noqa: E402
from chat_window_test import click, set_value, start  # noqa: E402
from remote_flood_window_test import share  # noqa: E402

ENDS_WITHIN_S = 5
TEXTS = 20
TEXT = "x" * 100_000


def reading_peer(job):
    return subprocess.Popen(["/usr/bin/python3", os.path.join(FAKES, "direct_reading_peers.py"), json.dumps(job)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def hold_texts(driver, port, code):
    """The paired device and the host that read nothing, each sent TEXTS texts: the peers."""
    device = reading_peer({"mode": "device", "url": f"ws://127.0.0.1:{port}/veldra-orlix-remote", "local": "127.0.0.30",
                           "code": code, "timeout": 60})
    check("the device paired", json.loads(device.stdout.readline()).get("answer"), "veldra-fenn.paired")
    host_id = int(wait_for(lambda: driver.script(
        "const li = document.querySelector('.direct-host-connections li[data-paired=true][data-closed=false]');"
        " return li ? li.dataset.connectionId : null;"), 20, "the paired row"))
    silent = reading_peer({"mode": "host", "plans": [{"read": False}], "timeout": 60})
    url = f"ws://127.0.0.1:{json.loads(silent.stdout.readline())['port']}/veldra-orlix-remote"
    set_value(driver, "[name=direct-code]", "")
    set_value(driver, "[name=direct-url]", url)
    click(driver, "#direct-client-connect")
    client_id = int(wait_for(lambda: driver.script(
        "const li = document.querySelector('.direct-client-connections li[data-closed=false]');"
        " return li ? li.dataset.connectionId : null;"), 20, "the client's row"))
    sent = [driver.invoke("remote_direct_host_send", {"connectionId": host_id, "data": TEXT}) for _ in range(TEXTS)]
    sent += [driver.invoke("remote_direct_client_send", {"connectionId": client_id, "data": TEXT}) for _ in range(TEXTS)]
    check("every text taken", [s for s in sent if s[0] != "ok"], [])
    check("both connections still open", driver.script(
        "return document.querySelectorAll('.direct-host-connections li[data-paired=true][data-closed=false],"
        " .direct-client-connections li[data-closed=false]').length;"), 2)
    return [device, silent]


def ended_within(pid, seconds):
    """Seconds until `pid` ended, or None when it still runs after `seconds`."""
    started = time.monotonic()
    while time.monotonic() - started < seconds:
        if not alive(pid):
            return round(time.monotonic() - started, 2)
        time.sleep(0.05)
    return None


def run(binary, tray_program, how):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    tray = TrayHost(tray_program, "sni", env) if how == "tray" else None
    driver, peers, app = None, [], None
    try:
        if tray:
            tray.expect("watching", 10, "the sni tray")
        driver = start(binary, env)
        app = children(driver.proc.pid)[0]
        port, code = share(driver)
        peers = hold_texts(driver, port, code)
        check(f"{how}: answers and events matching the contract", driver.contract()["mismatches"], [])
        if how == "session":
            driver.proc.terminate()
            driver.proc.wait(timeout=10)
        else:
            tray.expect("item", 60, "the icon in the tray")
            check("tray: Quit clicked", tray.click("Quit Veldra Fenn").startswith("clicked"), True)
        took = ended_within(app, ENDS_WITHIN_S)
        print(f"note: {how}: the application ended after {took} s")
        check(f"{how}: the application ended within {ENDS_WITHIN_S} s", took is not None, True)
    finally:
        for p in peers:
            p.kill()
            p.wait()
        if driver and driver.proc.poll() is None:
            driver.close()
        elif app and alive(app):
            os.kill(app, 9)
        if tray:
            tray.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)


def main(binary, tray_program):
    for how in ("session", "tray"):
        run(binary, tray_program, how)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("remote quit window: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
