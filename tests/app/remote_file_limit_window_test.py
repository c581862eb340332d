"""Sharing this computer in the real application under Xvfb started with a file limit of 256 (soft and
hard RLIMIT_NOFILE, set by prlimit before it starts, so nothing can raise it), beside a swarm: sharing
is switched on in Settings as a user does (a port the system picks), then from 64 addresses
(127.0.1.1-64) 16 loops each connect, upgrade, write 8 short texts and close, again at once (1,024
loops; tests/remote/node/flood_peers.mjs), for 30 s. Meanwhile the owner's device, from 127.0.0.30,
pairs with the code the window shows every second.

Checked: the application runs under that limit; the page answers a trivial command within 5 s
throughout (sampled four times a second); the owner pairs each time; the back-end's open descriptors
stay under the limit and, once the swarm has gone, come back to their figure before it; the page
still answers after.

Arguments: the application, the folder of the npm test peers (tests/remote/node, npm ci done).
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, alive, check, failures, find_processes, isolated_env  # noqa: E402
from chat_window_test import start  # noqa: E402
from remote_flood_window_test import share  # noqa: E402
from remote_strangers_window_test import Watch, spread, stop_swarm  # noqa: E402

FILE_LIMIT = 256
SECONDS = 30
ANSWER_WITHIN_S = 5
SWARM = [f"127.0.1.{n}" for n in range(1, 65)]
PROCESSES = 2
# What the back-end may hold past its figure once the swarm is gone (the engine's own, which come and go).
SLACK = 4


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def file_limit(pid):
    """The soft and hard RLIMIT_NOFILE of `pid`, from /proc/PID/limits."""
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    return None


def limited(binary, folder):
    """A launcher of `binary` under the file limit (the driver starts what it is given)."""
    path = os.path.join(folder, "limited-app")
    with open(path, "w") as f:
        f.write(f'#!/bin/sh\nexec prlimit --nofile={FILE_LIMIT}:{FILE_LIMIT} -- "{binary}" "$@"\n')
    os.chmod(path, 0o755)
    return path


def main(binary, node_dir):
    root, env = isolated_env()
    launcher_dir = tempfile.mkdtemp(prefix="vf-file-limit-")
    xvfb = Xvfb(env)
    driver = None
    swarm = owner = None
    try:
        driver = start(limited(binary, launcher_dir), env)
        port, code = share(driver)
        backend = find_processes(driver)["backend"]
        url = f"ws://127.0.0.1:{port}/veldra-orlix-remote"
        time.sleep(2)  # the page settles after the settings view's first paint
        check("the application runs under the file limit", file_limit(backend), (FILE_LIMIT, FILE_LIMIT))
        before = descriptors(backend)
        peak = [before]
        watch = Watch(driver, [backend], float("inf"), lambda: None)
        swarm = [subprocess.Popen(["node", os.path.join(node_dir, "flood_peers.mjs"), "swarm", json.dumps(
            {"url": url, "locals": SWARM[n::PROCESSES], "per": 16, "texts": 8})], stdout=subprocess.PIPE, text=True)
            for n in range(PROCESSES)]
        owner = subprocess.Popen(["node", os.path.join(node_dir, "flood_peers.mjs"), "owner", json.dumps(
            {"url": url, "local": "127.0.0.30", "code": code, "tries": SECONDS, "everyMs": 1000 - 150,
             "timeoutMs": 10000})], stdout=subprocess.PIPE, text=True)
        ends = time.monotonic() + SECONDS
        while time.monotonic() < ends:
            try:
                peak.append(descriptors(backend))
            except OSError:
                break
            time.sleep(0.1)
        owner.terminate()  # a try under way is left out
        tries = [json.loads(line) for line in owner.communicate(timeout=60)[0].splitlines() if line.strip()]
        tally = stop_swarm(swarm)
        swarm = None
        settled = False
        for _ in range(200):  # 20 s
            settled = alive(backend) and descriptors(backend) <= before + SLACK
            if settled:
                break
            time.sleep(0.1)
        watch.stop()
        after = descriptors(backend) if alive(backend) else None
        paired = [t["ms"] for t in tries if t["answer"] == "veldra-fenn.paired"]
        print(f"note: descriptors {before} before, peak {max(peak)}, {after} after; page round trip {spread(watch.page)};"
              f" owner paired {len(paired)} of {len(tries)} in {min(paired, default=0)}-{max(paired, default=0)} ms;"
              f" swarm {tally}")
        check(f"the page answered every call within {ANSWER_WITHIN_S} s",
              [round(s, 1) for s in watch.page if s > ANSWER_WITHIN_S], [])
        check("the owner paired each time", [t["answer"] for t in tries if t["answer"] != "veldra-fenn.paired"], [])
        check("the owner tried about every second", len(tries) >= SECONDS // 2, True)
        check("the swarm's connections were upgraded", tally.get("upgraded", 0) > 0, True)
        check("the descriptors stayed under the limit", max(peak) < FILE_LIMIT, True)
        check("the descriptors came back to their figure", bool(settled), True)
        check("the back-end lives on", alive(backend), True)
        try:
            answer = driver.invoke("remote_direct_host_status")
        except AssertionError as e:  # WebDriver's time limit: the page's channel is gone
            answer = str(e)[-120:]
        check("the page answers", answer, ("ok", port))
    finally:
        for p in (swarm or []) + [owner]:
            if p and p.poll() is None:
                p.kill()
        if driver:
            driver.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(launcher_dir, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("remote file limit window: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
