#!/usr/bin/env python3
"""Bursts of texts from one paired device reaching the page, in builds of the application side by side
(run by hand):

    dbus-run-session -- bash scripts/with-keyring.sh \\
        python3 bench/direct_texts.py name=APP name=APP ... [--rounds 5] [--loads a,b,...]

Each build starts anew each round on a fresh profile of its own under Xvfb (the builds' order
alternating by round), with sharing switched on in Settings on a port the system picks. The owner's
device (tests/fakes/direct_peer.py, from 127.0.0.30) pairs with the code the window shows and writes
its texts as fast as its socket takes them. A listener of the page counts the texts and the tasks
they came in (a task: one script call of the host's, however many texts it carries), and a frame
counter runs meanwhile. Per load: from the first text to the last in the page (the page's clock), the
tasks, and the longest frame from the first text to the frame after the last.

Loads, in this order in each round:
  open     20,000 texts of 200 characters, Settings -> Phone and Remote Access open (each text drawn)
  longopen 400 texts of 100,000 characters, Settings open
  closed   20,000 texts of 200 characters with the conversations shown instead (the store takes them,
           nothing is drawn)
  long     400 texts of 100,000 characters, Settings closed

Prints each round, then per build and load the medians and ranges. Time builds configured as a
release is (-DVF_WINDOW_CONTRACT_CHECKS=OFF): see window_data.py.
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "desktop"))
sys.path.insert(0, os.path.join(ROOT, "tests", "app"))
from windowkit import Xvfb, isolated_env, wait_for  # noqa: E402
from chat_window_test import click, start  # noqa: E402
from remote_flood_window_test import share  # noqa: E402
from remote_strangers_window_test import direct_peers  # noqa: E402

LOADS = {"open": (20_000, 200, True), "longopen": (400, 100_000, True), "closed": (20_000, 200, False),
         "long": (400, 100_000, False)}

# Counts the host's texts of at least `size` characters, the tasks that carried them and the longest
# frame from the first of them to the frame after the last; `window.__vfBurst` has the figures.
WATCH = """
const size = arguments[0], want = arguments[1];
const seen = window.__vfBurst = {n: 0, first: null, last: null, tasks: 0, worst: 0, done: false};
let inTask = false, lastFrame = null, running = false;
const frame = (t) => {
  if (lastFrame !== null) seen.worst = Math.max(seen.worst, t - lastFrame);
  lastFrame = t;
  if (seen.n >= want) { seen.done = true; running = false; return; }
  requestAnimationFrame(frame);
};
window.__VF_IPC__.onEvent('veldra-orlix-remote-host:message', (p) => {
  if (p.data.length < size || seen.done) return;
  seen.n++; seen.last = performance.now(); seen.first ??= seen.last;
  if (!inTask) { inTask = true; seen.tasks++; queueMicrotask(() => { inTask = false; }); }
  if (!running) { running = true; lastFrame = null; requestAnimationFrame(frame); }
});
"""


def burst(driver, url, code, texts, size):
    driver.script(WATCH, size, texts)
    device = direct_peers({"mode": "writer", "url": url, "local": "127.0.0.30", "code": code, "rounds": 1,
                           "texts": texts, "size": size, "timeout": 120})
    line = json.loads(device.communicate(timeout=300)[0].splitlines()[-1])
    if line["answer"] != "veldra-fenn.paired" or line["sent"] != texts:
        raise RuntimeError(f"the device: {line}")
    seen = wait_for(lambda: (lambda s: s if s["done"] else None)(driver.script("return window.__vfBurst;")), 120,
                    "every text in the page")
    return {"ms": seen["last"] - seen["first"], "tasks": seen["tasks"], "worst": seen["worst"],
            "device": line["seconds"] * 1000}


def one_round(binary, loads):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    driver = None
    try:
        driver = start(binary, env)
        port, code = share(driver)
        url = f"ws://127.0.0.1:{port}/veldra-orlix-remote"
        time.sleep(2)  # the page settles after the settings view's first paint
        got = {}
        for name in loads:
            texts, size, settings = LOADS[name]
            if not settings and driver.script("return !!document.querySelector('.remote-settings');"):
                click(driver, ".sidebar button[title=Conversations]")
                wait_for(lambda: driver.script("return !document.querySelector('.remote-settings') || null;"), 20,
                         "Settings closed")
            got[name] = burst(driver, url, code, texts, size)
        return got
    finally:
        if driver:
            driver.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)


def spread(values, unit=" ms"):
    return f"median {statistics.median(values):.0f}{unit} ({min(values):.0f}-{max(values):.0f})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("builds", nargs="+", help="name=path of an application binary")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--loads", default=",".join(LOADS), help="which loads, of " + ", ".join(LOADS))
    args = ap.parse_args()
    loads = args.loads.split(",")
    settings_open = [LOADS[name][2] for name in loads if name in LOADS]
    if any(name not in LOADS for name in loads) or settings_open != sorted(settings_open, reverse=True):
        ap.error("loads are among " + ", ".join(LOADS) + ", those with Settings open first")
    builds = [b.split("=", 1) for b in args.builds]
    out = {name: {load: [] for load in loads} for name, _ in builds}
    for r in range(args.rounds):
        order = builds if r % 2 == 0 else builds[::-1]
        for name, binary in order:
            got = one_round(binary, loads)
            for load, figures in got.items():
                out[name][load].append(figures)
                texts, size, _ = LOADS[load]
                print(f"round {r + 1} {name} {load}: {texts} texts of {size} in {figures['ms']:.0f} ms,"
                      f" {figures['tasks']} tasks, longest frame {figures['worst']:.0f} ms (the device wrote for"
                      f" {figures['device']:.0f} ms)", flush=True)
    for name, _ in builds:
        for load in loads:
            runs = out[name][load]
            print(f"{name} {load}: {spread([r['ms'] for r in runs])}, tasks {spread([r['tasks'] for r in runs], '')},"
                  f" longest frame {spread([r['worst'] for r in runs])}")


if __name__ == "__main__":
    main()
