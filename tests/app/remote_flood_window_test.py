"""Sharing this computer while strangers flood it, in the real application under Xvfb: sharing is
switched on in Settings as a user does (a port the system picks), then four peers that never pair,
from 127.0.0.2 to 127.0.0.5, write 200 KB texts as fast as their sockets take them for 20 s, each
connecting again as soon as it is closed (tests/remote/node/flood_peers.mjs). Meanwhile the owner's
device, from 127.0.0.30, pairs with the code the window shows, three times.

Checked: the application's memory (the back-end with the window, and the web process) stays within
300 MB of its figure before the flood; the peers are stopped the moment it does not, so a build that
holds what strangers send fails within seconds instead of using up the machine's memory. The owner
pairs each time before its pairing deadline; every flooding connection is closed by the host; both
processes live on and the page still answers.

Arguments: the application, the folder of the npm test peers (tests/remote/node, npm ci done).
The figures under a heavier flood are bench/direct_flood.py's.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, alive, check, failures, find_processes, isolated_env, wait_for  # noqa: E402
from chat_window_test import click, set_value, shot, start  # noqa: E402
from email_window_test import open_settings_page  # noqa: E402

MEMORY_BOUND_MB = 300
PAIRING_DEADLINE_MS = 10_000


def rss_mb(pid):
    """Resident memory of `pid` in MB (0 once it has gone)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def share(driver):
    """Sharing on, on a port the system picks: (port, pairing code)."""
    open_settings_page(driver, "remote")
    set_value(driver, "[name=direct-port]", "0")
    click(driver, "#direct-host-start")
    port = wait_for(lambda: driver.script("return document.getElementById('direct-host-status')?.dataset.port || null;"), 20,
                    "sharing started")
    code = wait_for(lambda: driver.script("const c = document.querySelector('#direct-host-code [data-code]'); return c ? c.dataset.code : null;"),
                    10, "the pairing code")
    return int(port), code


def peers(node_dir, mode, job):
    return subprocess.Popen(["node", os.path.join(node_dir, "flood_peers.mjs"), mode, json.dumps(job)], stdout=subprocess.PIPE,
                            text=True)


def main(binary, node_dir):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    driver = None
    flood = owner = None
    try:
        driver = start(binary, env)
        port, code = share(driver)
        procs = find_processes(driver)
        backend, web = procs["backend"], procs["web"]
        url = f"ws://127.0.0.1:{port}/veldra-orlix-remote"
        time.sleep(2)  # the page settles after the settings view's first paint
        before = rss_mb(backend) + rss_mb(web)
        flood = peers(node_dir, "flood", {"url": url, "locals": [f"127.0.0.{n}" for n in range(2, 6)], "size": 200_000,
                                          "seconds": 20, "drainSeconds": 15})
        time.sleep(3)
        owner = peers(node_dir, "owner", {"url": url, "local": "127.0.0.30", "code": code, "tries": 3, "everyMs": 5000,
                                          "timeoutMs": 15000})
        peak = 0.0
        passed_bound = False
        while flood.poll() is None:
            grown = rss_mb(backend) + rss_mb(web) - before
            peak = max(peak, grown)
            if grown > MEMORY_BOUND_MB:
                passed_bound = True
                flood.send_signal(signal.SIGTERM)
                owner.kill()
                break
            time.sleep(0.1)
        summary = json.loads(flood.communicate(timeout=30)[0].splitlines()[-1])
        tries = [json.loads(line) for line in owner.communicate(timeout=60)[0].splitlines() if line.strip()]
        print(f"note: memory before {before:.0f} MB, peak growth {peak:.0f} MB; flood {summary}; owner {tries}")
        check(f"memory within {MEMORY_BOUND_MB} MB of its figure before the flood", passed_bound, False)
        check("the owner paired each time, before its deadline",
              [t["answer"] == "veldra-fenn.paired" and t["ms"] < PAIRING_DEADLINE_MS for t in tries], [True, True, True])
        check("the strangers were read (each connection closed by the host)",
              (summary["connections"] > 4, summary["closedByHost"] == summary["connections"]), (True, True))
        check("every flooding connection closed", summary["openAtEnd"], 0)
        check("neither process killed", (alive(backend), alive(web)), (True, True))
        status = driver.invoke("remote_direct_host_status")
        check("the page answers", status, ("ok", port))
        shot(driver, "remote-flood.png")
        click(driver, "#direct-host-stop")
        wait_for(lambda: driver.script("return document.getElementById('direct-host-status').dataset.port === '' || null;"), 20,
                 "sharing stopped")
    finally:
        for p in (flood, owner):
            if p and p.poll() is None:
                p.kill()
        if driver:
            driver.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("remote flood window: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
