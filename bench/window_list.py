#!/usr/bin/env python3
"""The long chat's message list in the real window, for builds of the application side by side (run by
hand; for instance to weigh one way of drawing the list against another):

    dbus-run-session -- bash scripts/with-keyring.sh \
        python3 bench/window_list.py ours=build/src/app/veldra-fenn other=/tmp/other/veldra-fenn [--rounds 2]

Each build gets the profile of bench/window_data.py (2,000 small chats, a 200- and a 5,000-message chat
with Markdown answers), seeded afresh on an X server of its own, and in rounds whose order of the builds
alternates:

  open     the 5,000-message chat opened from the list, from the click to the frame that shows its
           last message (the median of three opens), beside the same messages read by the same query
           and inserted as plain HTML into the page (bench/window_data.py's floor);
  memory   the web process's anonymous memory with that chat open;
  keys     key-to-frame latency in the composer while a 3,000-sentence answer streams into the
           200-message chat (p90 and max over 75 real keys);
  scroll   the chat scrolled down from its top by --step pixels a frame for --frames frames, as a
           wheel held down would: the time it took, the frames later than 33 ms after the one before
           and the worst gap; then the jump to its end, until the end stays in view.

Prints each build's figures per round and then the medians of the rounds.
"""

import argparse
import os
import shutil
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from window_data import LONG, LONG_N, SHORT, SHORT_N, Bench, Xvfb, isolated_env, pct, wait_for  # noqa: E402
from window_data import ModelServer, idle  # noqa: E402

# Scrolls the messages down from their top by `step` pixels a frame for `count` frames, as a wheel held
# down would (the same rows drawn for every build), then jumps to their end and waits for it to stay.
SCROLL = """
const done = arguments[arguments.length - 1]; const [step, count] = [arguments[0], arguments[1]];
const list = document.querySelector('.messages');
list.scrollTop = 0;
let frames = 0, late = 0, worst = 0, last = 0, t0 = 0, ms = 0, t1 = 0, settled = 0, endFrames = 0;
const tick = (t) => {
  if (!t0) { t0 = last = t; requestAnimationFrame(tick); return; }
  const gap = t - last; last = t;
  if (frames < count) {
    frames++;
    if (gap > 33.4) late++;
    worst = Math.max(worst, gap);
    list.scrollTop += step;
    if (frames === count) { ms = t - t0; t1 = t; list.scrollTop = list.scrollHeight; }
  } else {
    endFrames++;
    const atEnd = list.scrollHeight - list.scrollTop - list.clientHeight <= 4;
    settled = atEnd ? settled + 1 : 0;
    if (!atEnd) list.scrollTop = list.scrollHeight;
    if (settled >= 3 || t - t1 > 10000)
      return done({ms, frames, late, worst, top: list.scrollTop, endMs: t - t1, endFrames, atEnd});
  }
  requestAnimationFrame(tick);
};
// Two frames at the top first, so the first rows are drawn before the clock starts.
requestAnimationFrame(() => requestAnimationFrame(tick));
"""


def one(name, binary, step, frames):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    model = ModelServer()
    bench = None
    try:
        bench = Bench(binary, env, model)
        opens = [bench.open(LONG, LONG_N)["ms"] for _ in range(3)]
        plain = bench.plain(LONG)["ms"]
        wait_for(lambda: idle(bench.driver), 30, "the chat")
        mem = bench.settle(8)
        scroll = bench.driver.async_script(SCROLL, step, frames)
        # The keys while an answer streams, in the 200-message chat as bench/window_data.py types them
        # (a history as long as the other is summed up first, by a request of its own).
        bench.open(SHORT, SHORT_N)
        keys, streamed = bench.stream_keys()
        fig = {"open": statistics.median(opens), "plain": plain, "mem": mem, "p90": pct(keys, 90), "max": max(keys),
               "scroll_ms": scroll["ms"], "late": scroll["late"], "worst": scroll["worst"], "end_ms": scroll["endMs"]}
        print(f"  {name}: open {fig['open']:.0f} ms (opens {', '.join(f'{o:.0f}' for o in opens)}; plain HTML {plain:.0f} ms); web anonymous {mem:.1f} MiB; "
              f"keys streaming p90 {fig['p90']:.0f} max {fig['max']:.0f} ms{'' if streamed else ' (the answer ended first)'}; "
              f"scroll {scroll['ms']:.0f} ms for {scroll['frames']} frames, {scroll['late']} late, worst {scroll['worst']:.0f} ms; "
              f"the end in view {scroll['endMs']:.0f} ms after the jump ({scroll['endFrames']} frames)"
              + ("" if scroll["atEnd"] else " (not at the end when given up)"), flush=True)
        return fig
    finally:
        if bench:
            bench.close()
        xvfb.close()
        model.close()
        shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("builds", nargs="+", help="name=path of a build of the application")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--step", type=int, default=2000, help="pixels scrolled each frame")
    ap.add_argument("--frames", type=int, default=200, help="frames scrolled")
    a = ap.parse_args()
    builds = [b.split("=", 1) for b in a.builds]
    print(f"load before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}; {SHORT_N}/{LONG_N} messages ({SHORT}, {LONG})", flush=True)
    out = {name: [] for name, _ in builds}
    for r in range(a.rounds):
        order = builds if r % 2 == 0 else builds[::-1]
        print(f"round {r + 1} (load {os.getloadavg()[0]:.2f})", flush=True)
        for name, path in order:
            out[name].append(one(name, path, a.step, a.frames))
    print("\nmedians of the rounds")
    for name, figs in out.items():
        med = {k: statistics.median(f[k] for f in figs) for k in figs[0]}
        print(f"{name}: open {med['open']:.0f} ms (plain HTML {med['plain']:.0f} ms: {med['open'] / med['plain']:.2f}x); web anonymous {med['mem']:.1f} MiB; keys streaming p90 {med['p90']:.0f} "
              f"max {med['max']:.0f} ms; scroll {med['scroll_ms']:.0f} ms, {med['late']:.0f} late, "
              f"worst {med['worst']:.0f} ms; end in view {med['end_ms']:.0f} ms after the jump")
    print(f"load after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
