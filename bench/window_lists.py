#!/usr/bin/env python3
"""The chat list and the search over all chats of two builds, each figure beside its floor, in rounds
that alternate the builds (run by hand):

    dbus-run-session -- bash scripts/with-keyring.sh \
        python3 bench/window_lists.py OLD_APP NEW_APP [--rounds 3]

Each build runs on its own X server, on the profile window_data.py seeds (2,002 chats). In each
round, for each build (the order alternating, and within a build the order of each pair):

  scroll   the chat list scrolled by script by a fixed step a frame, against a plain list of the
           same titles (all drawn at once): the distance moved, the p90 frame gap and the longest
           frame, from past the release the page's process runs once ten seconds after the load
           (a full collection, which would fall into whichever list scrolled second);
  search   "Search all chats" typed with real keys, from the last key to the hits on screen, less
           the 250 ms the box waits, against the bare command called from the page (the query run
           once untimed before both, so each finds the index as warm as the other), and the command
           as the search ran it (from the box marking itself busy to the answer in), after one search
           of another query (each round starts the application anew);
  reload   the chat list after a reload (from the start of the navigation to the frame that shows
           it), against the same titles read by the same query and inserted as plain HTML into the
           booted page.

Prints each round's figures and then, per build, the medians of the rounds beside their floors. Time
builds configured as a release is (-DVF_WINDOW_CONTRACT_CHECKS=OFF): see window_data.py.
"""

import argparse
import os
import shutil
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from window_data import (LIST_FRAMES, LIST_STEP, SEARCH_DELAY_MS, Bench, ModelServer, Xvfb, idle,  # noqa: E402
                         isolated_env, pct, scroll_line, wait_for)

QUERIES = ["lighthouse blue", "umbrella", "Kyoto"]


class Subject:
    """One build: its figures, gathered over rounds; each round starts it anew on a profile of its own
    (one instance of the application runs at a time on a session bus)."""

    def __init__(self, name, binary):
        self.name, self.binary = name, binary
        self.out = {k: [] for k in ("list", "plain", "page", "bare", "command", "shown", "booted", "plain_list")}

    def run(self, r, first):
        root, env = isolated_env()
        xvfb = Xvfb(env)
        model = ModelServer()
        bench = None
        try:
            bench = Bench(self.binary, env, model)
            self.round(bench, r, first)
        finally:
            if bench:
                bench.close()
            xvfb.close()
            model.close()
            shutil.rmtree(root, ignore_errors=True)

    def round(self, b, r, first):
        out, tag = self.out, f"round {r + 1} {self.name}"
        # The scrolls start past the page's one release after its load, which would otherwise fall
        # into whichever list scrolls second (its longest frame).
        b.after_start_release()
        pair = [("list", lambda: b.scroll(".chat-list", LIST_STEP, LIST_FRAMES)),
                ("plain", lambda: (b.plain_list(True), b.scroll("#bench-plain-list", LIST_STEP, LIST_FRAMES), b.drop_plain())[1])]
        for who, fn in (pair if first else pair[::-1]):
            got = fn()
            out[who].append(got)
            g = got["gaps"]
            print(f"{tag}: " + scroll_line("chat list" if who == "list" else "plain list", got)
                  + f" (the longest after step {g.index(max(g)) + 1} of {len(g)})", flush=True)
        q = QUERIES[r % len(QUERIES)]
        # Each round starts the application anew: one search of another query first, so the search
        # timed is not the page's first (its code not yet compiled), and the query once untimed.
        b.search(QUERIES[(r + 1) % len(QUERIES)])
        b.search_alone(q)
        pair = [("page", lambda: b.search(q)), ("bare", lambda: (b.search_alone(q), None, None))]
        for who, fn in (pair if first else pair[::-1]):
            ms, _, command = fn()
            out[who].append(ms)
            if command is not None:
                out["command"].append(command)
        print(f"{tag}: search {q!r}: last key to hits {out['page'][-1]:.0f} ms (the command as it ran {out['command'][-1]:.0f} ms); "
              f"the bare command {out['bare'][-1]:.0f} ms", flush=True)
        got = b.list_after_reload()
        wait_for(lambda: idle(b.driver), 30, "the window after the reload")
        time.sleep(3)
        plain = b.plain_list()
        out["shown"].append(got["shown"])
        out["booted"].append(got["booted"])
        out["plain_list"].append(plain["ms"])
        print(f"{tag}: chat list after a reload shown at {got['shown']:.0f} ms ({got['items']} entries drawn); plain list of "
              f"{plain['rows']} titles {plain['ms']:.0f} ms", flush=True)

    def summary(self):
        o = self.out
        print(f"\n{self.name}:")
        for fig, f in (("p90 frame gap", lambda g: pct(g, 90)), ("longest frame", max)):
            a = [f(x["gaps"]) for x in o["list"]]
            p = [f(x["gaps"]) for x in o["plain"]]
            print(f"  chat list scrolled by script, {fig}: {statistics.median(a):.0f} ms against {statistics.median(p):.0f} ms for the "
                  f"plain list ({statistics.median(a) / statistics.median(p):.2f}x, goal 1.5x; rounds "
                  + ", ".join(f"{x:.0f}/{y:.0f}" for x, y in zip(a, p)) + ")")
        print(f"  chat list scrolled by script: moved {statistics.median(x['moved'] for x in o['list']):.0f} of {o['list'][0]['asked']} px asked")
        shown, plain = statistics.median(o["shown"]), statistics.median(o["plain_list"])
        print(f"  chat list after a reload: {shown:.0f} ms against {plain:.0f} ms for the plain list ({shown / plain:.2f}x, goal 1.5x; rounds "
              + ", ".join(f"{x:.0f}/{y:.0f}" for x, y in zip(o["shown"], o["plain_list"])) + ")")
        bare = [p - SEARCH_DELAY_MS - c for p, c in zip(o["page"], o["bare"])]
        ran = [p - SEARCH_DELAY_MS - c for p, c in zip(o["page"], o["command"])]
        print(f"  search: last key to hits {statistics.median(o['page']):.0f} ms; beyond the {SEARCH_DELAY_MS} ms wait and the bare "
              f"command ({statistics.median(o['bare']):.0f} ms) {statistics.median(bare):.0f} ms (goal 30; rounds "
              + ", ".join(f"{x:.0f}" for x in bare) + f"); beyond the wait and the command as the search ran it "
              f"({statistics.median(o['command']):.0f} ms) {statistics.median(ran):.0f} ms (rounds " + ", ".join(f"{x:.0f}" for x in ran) + ")")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    print(f"load before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
    subjects = [Subject("old", a.old), Subject("new", a.new)]
    for r in range(a.rounds):
        for i, s in enumerate(subjects if r % 2 == 0 else subjects[::-1]):
            s.run(r, first=r % 2 == 0)
        print(f"load after round {r + 1}: {' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
    print("\nmedians of the rounds")
    for s in subjects:
        s.summary()


if __name__ == "__main__":
    main()
