"""Sharing this computer while strangers the page has answered keep at it, beside a swarm, in the real
application under Xvfb: sharing is switched on in Settings as a user does (a port the system picks),
then from 16 addresses (127.0.0.2-17) two connections each send one wrong pairing code and stay until
the host ends them, each connecting again at once (tests/fakes/direct_peer.py), one more address
(127.0.0.40) connects every 50 ms with a wrong code, and from 254 more (127.0.1.1-254) 16 loops each
connect, upgrade, write 8 short texts and close, again at once (about 4,000 connections in flight;
tests/remote/node/flood_peers.mjs), for 120 s. Meanwhile the owner's device, from 127.0.0.30, waiting
100 ms between its connect and its upgrade, pairs with the code the window shows every second.

Checked: the window host (the back-end with the window) grows at most 100 MB over its figure before
the strangers (they are stopped the moment it does not); the page answers a trivial command within
5 s throughout (sampled four times a second); the owner pairs each time, within 2 s of its TCP connection;
both processes live on.

Arguments: the application, the folder of the npm test peers (tests/remote/node, npm ci done).
The round trip's figures are bench/direct_flood.py's.
"""

import http.client
import json
import os
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.join(HERE, "..", "fakes")
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, alive, check, failures, find_processes, isolated_env  # noqa: E402
from chat_window_test import shot, start  # noqa: E402
from remote_flood_window_test import rss_mb, share  # noqa: E402

SECONDS = 120
HOST_GROWTH_MB = 100
ANSWER_WITHIN_S = 5
PAIRED_WITHIN_MS = 2000
STRANGERS = [f"127.0.0.{n}" for n in range(2, 18)]
SWARM = [f"127.0.1.{n}" for n in range(1, 255)]
SWARM_PROCESSES = int(os.environ.get("VF_SWARM_PROCESSES", "3"))
WRONG = json.dumps({"type": "veldra-fenn.pair", "code": "ZZZZ-2227"})


def direct_peers(job):
    """tests/fakes/direct_peer.py running `job` until its stdin ends."""
    return subprocess.Popen(["/usr/bin/python3", os.path.join(FAKES, "direct_peer.py"), json.dumps(job)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def ended(p, timeout=60):
    """The last line a peer process printed once its stdin is closed."""
    return json.loads(p.communicate(timeout=timeout)[0].splitlines()[-1])


INVOKE = ("const done = arguments[arguments.length - 1];"
          "window.__VF_IPC__.invoke(arguments[0], arguments[1]).then(() => done(true), () => done(false));")


def page_call(driver, conn):
    """Seconds for a trivial command called from the page (inf when WebDriver gave up on it), over one
    kept connection to WebDriver: the swarm's connects cost the machine's loopback some SYNs, and a
    new connection a call would add the SYN's resend (1 s, then 3 s, 7 s) to what the page took."""
    body = json.dumps({"script": INVOKE, "args": ["remote_direct_host_status", {}]})
    started = time.monotonic()
    try:
        conn.request("POST", driver.s("/execute/async"), body, {"Content-Type": "application/json"})
        answer = conn.getresponse()
        answer.read()
        if answer.status != 200:
            return float("inf")
    except Exception:  # noqa: BLE001 - WebDriver's own time limit, or its refusal: connect again next time
        conn.close()
        return float("inf")
    return time.monotonic() - started


class Watch:
    """Page round trips four times a second, and the growth of processes' memory over their figure
    at the start ten times a second. `on_bound` is called once the growth passes `stop_at` MB, or a
    round trip takes over 30 s: there is nothing more to learn."""

    def __init__(self, driver, pids, stop_at, on_bound):
        self.page, self.peak, self.passed = [], 0.0, False
        self.before = sum(rss_mb(p) for p in pids)
        self.going = True

        def sample_page():
            conn = http.client.HTTPConnection(urllib.parse.urlsplit(driver.base).netloc, timeout=driver.timeout)
            while self.going:
                self.page.append(page_call(driver, conn))
                if self.page[-1] > 30:
                    on_bound()
                time.sleep(0.25)

        def sample_memory():
            while self.going:
                grown = sum(rss_mb(p) for p in pids) - self.before
                self.peak = max(self.peak, grown)
                if grown > stop_at and not self.passed:
                    self.passed = True
                    on_bound()
                time.sleep(0.1)
        self.threads = [threading.Thread(target=sample_page), threading.Thread(target=sample_memory)]
        for t in self.threads:
            t.start()

    def stop(self):
        self.going = False
        for t in self.threads:
            t.join()


def spread(values):
    """median, p90 and max in ms."""
    if not values:
        return "no samples"
    values = sorted(values)
    at = lambda q: values[min(len(values) - 1, int(len(values) * q))] * 1000  # noqa: E731
    return f"median {at(0.5):.0f} ms, p90 {at(0.9):.0f} ms, max {values[-1] * 1000:.0f} ms ({len(values)} samples)"


def swarm_peers(node_dir, url, per=16, processes=SWARM_PROCESSES):
    """The swarm from SWARM, `per` loops an address, until stop_swarm(): the addresses shared among
    `processes` peer processes, so that the strangers connect as fast as a machine lets them."""
    return [subprocess.Popen(["node", os.path.join(node_dir, "flood_peers.mjs"), "swarm", json.dumps(
        {"url": url, "locals": SWARM[n::processes], "per": per, "texts": 8})], stdout=subprocess.PIPE, text=True)
        for n in range(processes)]


def stop_swarm(swarm):
    """The swarm's tally once it is stopped."""
    tally = {}
    for p in swarm:
        p.terminate()
    for p in swarm:
        lines = p.communicate(timeout=60)[0].splitlines()
        for k, v in (json.loads(lines[-1]) if lines else {}).items():
            tally[k] = tally.get(k, 0) + v
    return tally


def strangers_answered(driver, node_dir, url, code, seconds, host_pid, stop_at=HOST_GROWTH_MB):
    """The strangers of this test for `seconds`, the owner trying to pair every second meanwhile: (page
    round trips in s, the window host's peak growth in MB, whether it passed `stop_at`, the owner's
    tries, the strangers' tallies, the swarm's last)."""
    stop = threading.Event()
    answered = direct_peers({"mode": "flood", "url": url, "locals": STRANGERS, "per": 2, "frames": [WRONG], "seconds": 3600,
                             "stdin": True, "timeout": 15})
    churn = direct_peers({"mode": "flood", "url": url, "locals": ["127.0.0.40"], "every_ms": 50, "frames": [WRONG],
                          "seconds": 3600, "stdin": True, "timeout": 15})
    swarm = swarm_peers(node_dir, url)
    watch = Watch(driver, [host_pid], stop_at, stop.set)
    owner = subprocess.Popen(["node", os.path.join(node_dir, "flood_peers.mjs"), "owner", json.dumps(
        {"url": url, "local": "127.0.0.30", "code": code, "tries": seconds * 2, "everyMs": 1000 - 150,
         "timeoutMs": 15000})], stdout=subprocess.PIPE, text=True)
    try:
        stop.wait(seconds)
        owner.terminate()  # a try under way is left out
        tries = [json.loads(line) for line in owner.communicate(timeout=60)[0].splitlines() if line.strip()]
    finally:
        watch.stop()
        tallies = [ended(p) for p in (answered, churn)] + [stop_swarm(swarm)]
        if owner.poll() is None:
            owner.kill()
    return watch.page, watch.peak, watch.passed, tries, tallies


def main(binary, node_dir):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    driver = None
    try:
        driver = start(binary, env)
        port, code = share(driver)
        procs = find_processes(driver)
        url = f"ws://127.0.0.1:{port}/veldra-orlix-remote"
        time.sleep(2)  # the page settles after the settings view's first paint
        page, peak, passed, tries, tallies = strangers_answered(driver, node_dir, url, code, SECONDS, procs["backend"])
        # An owner's try is timed from its TCP connection: a SYN the loopback lost under the swarm's
        # connects waits a second (then three, seven) for its resend before the host can see it.
        for t in tries:
            t["ms"] -= t.get("tcp") or 0
        paired = [t["ms"] for t in tries if t["answer"] == "veldra-fenn.paired"]
        tcp = [t["tcp"] for t in tries if t.get("tcp") is not None]
        print(f"note: window host peak growth {peak:.0f} MB; page round trip {spread(page)}; owner paired {len(paired)} of"
              f" {len(tries)} in {min(paired, default=0)}–{max(paired, default=0)} ms after its TCP connection"
              f" (connects {min(tcp, default=0)}–{max(tcp, default=0)} ms); strangers {tallies}")
        check(f"the window host within {HOST_GROWTH_MB} MB of its figure before the strangers", passed, False)
        check(f"the page answered every call within {ANSWER_WITHIN_S} s", [round(s, 1) for s in page if s > ANSWER_WITHIN_S], [])
        check(f"the owner paired each time, within {PAIRED_WITHIN_MS} ms of its connect",
              [(t["answer"], t["ms"]) for t in tries if not (t["answer"] == "veldra-fenn.paired" and t["ms"] < PAIRED_WITHIN_MS)], [])
        check("the owner tried about every second", len(tries) >= SECONDS // 2, True)
        check("the strangers were answered", all(t["connections"] > 0 and t["refused"] + t["later"] > 0 for t in tallies[:2]), True)
        check("the swarm's connections were upgraded", tallies[2].get("upgraded", 0) > 0, True)
        check("neither process killed", (alive(procs["backend"]), alive(procs["web"])), (True, True))
        check("the page answers", driver.invoke("remote_direct_host_status"), ("ok", port))
        shot(driver, "remote-strangers.png")
    finally:
        if driver:
            driver.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("remote strangers window: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
