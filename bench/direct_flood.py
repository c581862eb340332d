#!/usr/bin/env python3
"""Direct sharing while strangers flood it, each figure beside the same figure idle (run by hand):

    dbus-run-session -- bash scripts/with-keyring.sh \\
        python3 bench/direct_flood.py build/src/app/veldra-fenn [--seconds 20] [--rounds 1] [--loads a,b,...]

The application runs in a real window (WebDriver under Xvfb) with sharing switched on in Settings on a
port the system picks. The peers are tests/remote/node/flood_peers.mjs (npm `ws`) and
tests/fakes/direct_peer.py (python3-websockets), each from a loopback address of its own; the owner's
device comes from 127.0.0.30 and waits 100 ms between its TCP connect and its upgrade, as on a slow
network. Three figures are sampled, idle and under each load:

  pair       the owner's device: from its connect to the host's answer to its pairing code
  dbus       a D-Bus call answered on the application's main loop (org.gtk.Actions.List)
  page       a page round trip: a command called from the page (through WebDriver), answered

Loads, one after the other:
  flood      16 peers (127.0.0.2-17) writing 200 KB texts as fast as their sockets take them, each
             connecting again as soon as it is closed, for --seconds; also the growth of the
             back-end's and the web process's resident memory over their figure before the flood
  codes      16 peers bursting wrong codes (three a connection, then closed, then again) for 30 s
  connects   512 TCP connections from the same 16 addresses that never send a byte, each made again
             as soon as it ends: 20 pairings in a row
  crowd      64 addresses (127.0.0.2-65), one socket each that sends nothing, made again as soon as
             the host ends it: TCP only, then upgraded and silent; 20 pairings in a row under each
  answered   16 addresses x 2 connections that each send one wrong code and stay until the host ends
             them, each connecting again at once: 20 pairings, one a second
  swarm      from 254 other addresses (127.0.1.1-254) 16, then 32 loops each connecting, upgrading,
             writing 8 short texts and closing, again at once (about 4,000, then 8,128 connections in
             flight; three peer processes, each raising its own file limit to the hard one, which must
             allow about 3,000 sockets): 20 pairings under each, beside the idle figure. Past the
             kernel's listen queue (net.core.somaxconn, 4,096 by default) SYNs are dropped, so the
             owner's TCP connect itself may take a second or more under the larger swarm
  texts      from one paired connection, with Settings open: 20,000 texts of 200 characters, then 400
             of 100,000: from the first to the last reaching the page (a listener of the page, the
             page's clock), the tasks the page took them in, and its longest frame meanwhile
             (bench/direct_texts.py times these bursts in builds side by side)
  windows    the two window tests' loads, with their page round trips: the answered strangers with
             one more address connecting every 50 ms for --answered-seconds (tests/app/
             remote_strangers_window_test.py; also the window host's growth), and a paired device
             writing 3 rounds of 100 texts of 250,000 characters with Settings open (tests/app/
             remote_writer_window_test.py; also the web process's growth)

Goals: pair, dbus and page under 0.5 s throughout the flood (each sample's maximum), the memory
growth within 300 MB; page p90 under 0.2 s while codes are burst; the owner pairs every time, within
1 s beside a swarm (2 s on a loaded machine); under the windows' loads the page answers within 5 s,
the window host grows at most 100 MB and the web process at most 150 MB.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "desktop"))
sys.path.insert(0, os.path.join(ROOT, "tests", "app"))
from windowkit import APP_ID, APP_PATH, Xvfb, find_processes, isolated_env  # noqa: E402
from chat_window_test import start  # noqa: E402
from remote_flood_window_test import rss_mb, share  # noqa: E402
from remote_strangers_window_test import STRANGERS as ANSWERED, WRONG, direct_peers, ended, page_call, spread  # noqa: E402
from remote_strangers_window_test import stop_swarm, strangers_answered, swarm_peers  # noqa: E402
from remote_writer_window_test import device_writes  # noqa: E402
from direct_texts import burst  # noqa: E402

NODE = os.path.join(ROOT, "tests", "remote", "node")
FAKES = os.path.join(ROOT, "tests", "fakes")
STRANGERS = [f"127.0.0.{n}" for n in range(2, 18)]
CROWD = [f"127.0.0.{n}" for n in range(2, 66)]
LOADS = ["flood", "codes", "connects", "crowd", "answered", "swarm", "texts", "windows"]


def peers(mode, job):
    return subprocess.Popen(["node", os.path.join(NODE, "flood_peers.mjs"), mode, json.dumps(job)], stdout=subprocess.PIPE,
                            text=True)


def owner_tries(url, code, tries, every_ms):
    p = peers("owner", {"url": url, "local": "127.0.0.30", "code": code, "tries": tries, "everyMs": every_ms,
                        "timeoutMs": 15000})
    return [json.loads(line) for line in p.communicate(timeout=tries * (15 + every_ms / 1000) + 30)[0].splitlines()
            if line.strip()]


def dbus_call(env):
    started = time.monotonic()
    subprocess.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path", APP_PATH, "--method",
                    "org.gtk.Actions.List"], env=env, capture_output=True, timeout=600)
    return time.monotonic() - started


class Sampler:
    """Samples the D-Bus call and the page round trip, each in its own thread, until stopped."""

    running = []

    def __init__(self, driver, env, every=0.25):
        self.dbus, self.page = [], []
        self.going = True
        Sampler.running.append(self)
        self.threads = [threading.Thread(target=self._loop, args=(self.dbus, lambda: dbus_call(env), every)),
                        threading.Thread(target=self._loop, args=(self.page, lambda: page_call(driver), every))]
        for t in self.threads:
            t.start()

    def _loop(self, out, sample, every):
        while self.going:
            out.append(sample())
            time.sleep(every)

    def stop(self):
        self.going = False
        for t in self.threads:
            t.join()
        Sampler.running.remove(self)


def figures(name, values):
    return f"{name}: {spread(values)}"


def pair_figures(tries):
    paired = [t for t in tries if t["answer"] == "veldra-fenn.paired"]
    return figures(f"pair ({len(paired)} of {len(tries)} paired)", [t["ms"] / 1000 for t in paired]), len(paired) == len(tries)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("app")
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--loads", default=",".join(LOADS), help="which loads, of " + ", ".join(LOADS))
    ap.add_argument("--answered-seconds", type=int, default=120)
    args = ap.parse_args()
    loads = args.loads.split(",")
    root, env = isolated_env()
    xvfb = Xvfb(env)
    driver = start(os.path.abspath(args.app), env)
    met = []
    try:
        port, code = share(driver)
        url = f"ws://127.0.0.1:{port}/veldra-orlix-remote"
        procs = find_processes(driver)
        for round_no in range(1, args.rounds + 1):
            print(f"== round {round_no}")
            sampler = Sampler(driver, env)
            tries = owner_tries(url, code, 10, 300)
            sampler.stop()
            line, ok = pair_figures(tries)
            print("idle   ", line)
            print("idle   ", figures("dbus", sampler.dbus))
            print("idle   ", figures("page", sampler.page))

            if "flood" in loads:
                flood_load(driver, env, url, code, procs, args.seconds, met)
            if "codes" in loads:
                codes_load(driver, env, url, code, met)
            if "connects" in loads:
                connects_load(url, code, met)
            if "crowd" in loads:
                crowd_load(url, code, met)
            if "answered" in loads:
                answered_load(driver, env, url, code, met)
            if "swarm" in loads:
                swarm_load(url, code, met)
            if "texts" in loads:
                texts_load(driver, url, code)
            if "windows" in loads:
                windows_load(driver, url, code, procs, args.answered_seconds, met)
    finally:
        for sampler in list(Sampler.running):
            sampler.stop()
        driver.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    print("== goals")
    for what, ok in met:
        print(f"{'met ' if ok else 'MISS'} {what}")
    return 0 if all(ok for _, ok in met) else 1


def flood_load(driver, env, url, code, procs, seconds, met):
    time.sleep(2)
    before = rss_mb(procs["backend"]) + rss_mb(procs["web"])
    flood = peers("flood", {"url": url, "locals": STRANGERS, "size": 200_000, "seconds": seconds,
                            "drainSeconds": 15})
    sampler = Sampler(driver, env)
    peak = [0.0]

    def watch():
        while flood.poll() is None:
            peak[0] = max(peak[0], rss_mb(procs["backend"]) + rss_mb(procs["web"]) - before)
            time.sleep(0.1)
    watcher = threading.Thread(target=watch)
    watcher.start()
    time.sleep(1)
    tries = owner_tries(url, code, max(1, (seconds - 3) // 2), 1500)
    summary = json.loads(flood.communicate(timeout=seconds + 60)[0].splitlines()[-1])
    sampler.stop()
    watcher.join()
    line, ok = pair_figures(tries)
    worst = max([t["ms"] / 1000 for t in tries] + sampler.dbus + sampler.page)
    print("flood  ", line)
    print("flood  ", figures("dbus", sampler.dbus))
    print("flood  ", figures("page", sampler.page))
    print(f"flood   memory: peak growth {peak[0]:.0f} MB over {before:.0f} MB; peers: {summary}")
    met.append(("flood: every pairing, D-Bus call and page round trip under 0.5 s", ok and worst < 0.5))
    met.append(("flood: memory within 300 MB", peak[0] < 300))
    met.append(("flood: every flooding connection closed", summary["openAtEnd"] == 0))


def codes_load(driver, env, url, code, met):
    codes = subprocess.Popen(["/usr/bin/python3", os.path.join(FAKES, "direct_peer.py"), json.dumps(
        {"mode": "flood", "url": url, "locals": STRANGERS, "frames": [json.dumps({"type": "veldra-fenn.pair", "code": "WRONG-CODE"})] * 3,
         "seconds": 30, "timeout": 20})], stdout=subprocess.PIPE, text=True)
    sampler = Sampler(driver, env)
    time.sleep(1)
    tries = owner_tries(url, code, 12, 2000)
    tally = json.loads(codes.communicate(timeout=120)[0].splitlines()[-1])
    sampler.stop()
    line, ok = pair_figures(tries)
    page = sorted(sampler.page)
    p90 = page[min(len(page) - 1, int(len(page) * 0.9))] if page else float("inf")
    print("codes  ", line)
    print("codes  ", figures("dbus", sampler.dbus))
    print("codes  ", figures("page", sampler.page))
    print(f"codes   peers: {tally}")
    met.append(("codes: page round trip p90 under 0.2 s", p90 < 0.2))
    met.append(("codes: the owner paired every time", ok))


def connects_load(url, code, met):
    connects = peers("connects", {"url": url, "locals": STRANGERS, "parallel": 512, "seconds": 40})
    time.sleep(2)
    tries = owner_tries(url, code, 20, 0)
    connects.kill()
    line, ok = pair_figures(tries)
    print("connects", line)
    met.append(("connects: the owner paired 20 of 20", ok))


def crowd_load(url, code, met):
    for upgrade in (False, True):
        name = "crowd ws " if upgrade else "crowd tcp"
        crowd = direct_peers({"mode": "crowd", "url": url, "locals": CROWD, "upgrade": upgrade, "timeout": 15})
        up = json.loads(crowd.stdout.readline())["open"]
        time.sleep(1)
        tries = owner_tries(url, code, 20, 0)
        tally = ended(crowd)
        line, ok = pair_figures(tries)
        print(name, line, f"; {up} of {len(CROWD)} addresses up, {tally['connects']} sockets made, {tally['ended']} ended")
        met.append((f"{name.strip()}: the owner paired 20 of 20", ok))


def answered_load(driver, env, url, code, met):
    answered = direct_peers({"mode": "flood", "url": url, "locals": ANSWERED, "per": 2, "frames": [WRONG], "seconds": 3600,
                             "stdin": True, "timeout": 15})
    sampler = Sampler(driver, env)
    time.sleep(1)
    tries = owner_tries(url, code, 20, 1000)
    sampler.stop()
    tally = ended(answered)
    line, ok = pair_figures(tries)
    print("answered", line)
    print("answered", figures("page", sampler.page))
    print(f"answered peers: {tally}")
    met.append(("answered: the owner paired 20 of 20", ok))


def swarm_load(url, code, met):
    for per in (16, 32):
        swarm = swarm_peers(NODE, url, per=per)
        time.sleep(5)  # every loop going
        tries = owner_tries(url, code, 20, 500)
        tally = stop_swarm(swarm)
        line, ok = pair_figures(tries)
        name = f"swarm {254 * per}"
        print(name, line, f"; strangers {tally}")
        within = ok and max(t["ms"] for t in tries) < 2000
        met.append((f"{name}: the owner paired 20 of 20, each within 2 s", within))


def texts_load(driver, url, code):
    for texts, size in ((20_000, 200), (400, 100_000)):
        got = burst(driver, url, code, texts, size)
        print(f"texts    {texts} texts of {size} characters reached the page in {got['ms'] / 1000:.2f} s (first to"
              f" last) in {got['tasks']} tasks, longest frame {got['worst']:.0f} ms (the device wrote for"
              f" {got['device'] / 1000:.2f} s)")


def windows_load(driver, url, code, procs, seconds, met):
    page, peak, passed, tries, tallies = strangers_answered(driver, NODE, url, code, seconds, procs["backend"],
                                                            stop_at=float("inf"))
    paired = sum(1 for t in tries if t["answer"] == "veldra-fenn.paired")
    print(f"strangers page round trip {spread(page)}; window host peak growth {peak:.0f} MB; owner paired {paired} of"
          f" {len(tries)} in {figures('', [t['ms'] / 1000 for t in tries])}; peers {tallies}")
    met.append(("strangers: the page answered within 5 s", bool(page) and max(page) <= 5))
    met.append(("strangers: the window host grew at most 100 MB", peak <= 100))
    met.append(("strangers: the owner paired every time, within 2 s", paired == len(tries) and
                max((t["ms"] for t in tries), default=0) < 2000))
    lines, n, page, peak, passed = device_writes(driver, url, code, procs["web"], stop_at=float("inf"))
    print(f"writer   page round trip {spread(page)}; web process peak growth {peak:.0f} MB; {n} texts counted; device {lines}")
    met.append(("writer: every text reached the page", n == 300))
    met.append(("writer: the web process grew at most 150 MB", peak <= 150))


if __name__ == "__main__":
    sys.exit(main())
