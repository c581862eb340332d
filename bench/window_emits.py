#!/usr/bin/env python3
"""Events the page emits without awaiting them, in builds of the application side by side (run by hand):

    dbus-run-session -- bash scripts/with-keyring.sh \\
        python3 bench/window_emits.py name=APP name=APP ... [--rounds 5] [--count 5000]

Each build starts anew each round on a fresh profile of its own under Xvfb (the builds' order
alternating by round). In the booted page, `--count` calls of `plugin:event|emit` go out in one loop
without being awaited, to an event the page listens to: each comes back to the page as an event, and
each call is answered after its event. Measured from the first call to the last event and answer in,
with a frame counter running: the total time and the page's longest frame, beside the page's own
loop that makes the calls (a task of its own, within the longest frame whatever the host does). A warm-up of 200 first. Prints each round, then per build the medians and ranges.
Time builds configured as a release is (-DVF_WINDOW_CONTRACT_CHECKS=OFF): see window_data.py.
"""

import argparse
import os
import shutil
import statistics
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "desktop"))
sys.path.insert(0, os.path.join(ROOT, "tests", "app"))
from windowkit import Xvfb, isolated_env  # noqa: E402
from chat_window_test import start  # noqa: E402

EMITS = """
const [n, done] = arguments; const ipc = window.__VF_IPC__; const name = 'bench:emit:' + n;
let seen = 0, answered = 0, worst = 0, last = 0, running = true, t0 = 0, loop = 0;
const frame = (t) => { worst = Math.max(worst, t - last); last = t; if (running) requestAnimationFrame(frame); };
const finish = () => {
  if (seen < n || answered < n || !running) return;
  const total = performance.now() - t0; running = false;
  requestAnimationFrame((t) => done({total, worst: Math.max(worst, t - last), loop}));
};
ipc.onEvent(name, () => { seen++; finish(); });
ipc.invoke('plugin:event|listen', {event: name}).then(() => requestAnimationFrame((t) => {
  last = t; requestAnimationFrame(frame); t0 = performance.now();
  for (let i = 0; i < n; i++) ipc.invoke('plugin:event|emit', {event: name, payload: {i}}).then(() => { answered++; finish(); });
  loop = performance.now() - t0;
}), (e) => done(String(e)));
"""


def one_round(binary, count):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    driver = None
    try:
        driver = start(binary, env)
        driver.async_script(EMITS, 200)
        got = driver.async_script(EMITS, count)
        if not isinstance(got, dict):
            raise RuntimeError(f"the page said: {got}")
        return got
    finally:
        if driver:
            driver.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)


def spread(values):
    return f"median {statistics.median(values):.0f} ms ({min(values):.0f}-{max(values):.0f})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("builds", nargs="+", help="name=path of an application binary")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--count", type=int, default=5000)
    args = ap.parse_args()
    builds = [b.split("=", 1) for b in args.builds]
    out = {name: {"total": [], "worst": [], "loop": []} for name, _ in builds}
    for r in range(args.rounds):
        order = builds if r % 2 == 0 else builds[::-1]
        for name, binary in order:
            got = one_round(binary, args.count)
            out[name]["total"].append(got["total"])
            out[name]["worst"].append(got["worst"])
            out[name]["loop"].append(got["loop"])
            print(f"round {r + 1} {name}: {args.count} emits in {got['total']:.0f} ms, longest frame {got['worst']:.0f} ms"
                  f" (the calls' own loop {got['loop']:.0f} ms)", flush=True)
    for name, _ in builds:
        print(f"{name}: total {spread(out[name]['total'])}, longest frame {spread(out[name]['worst'])},"
              f" the calls' own loop {spread(out[name]['loop'])}")


if __name__ == "__main__":
    main()
