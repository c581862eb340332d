"""A paired device that writes long texts while Settings → Phone and Remote Access is open, in the
real application under Xvfb: sharing is switched on in Settings as a user does (a port the system
picks), then the owner's device (127.0.0.30, tests/fakes/direct_peer.py) pairs with the code the
window shows, writes 100 texts of 250,000 characters and closes, three times.

Checked: every text reaches the page (a listener of the page counts them); what the page holds grows
at most 16 MB: the engine's heap after a full collection once the rounds are done, over the same
before the first text, both read from the engine's own log (JSC_logGC; the store keeps each
connection's latest texts within a million characters, 6 MB of these texts for the three rounds);
the connection's row lists at most 100 texts, each drawn cut; the page answers throughout. The web
process's peak growth is shown: it is mostly memory the engine has not yet freed, so it depends on
how busy the machine is, and the device is stopped only if it passes 1,000 MB.

Arguments: the application. The page's round trip meanwhile is bench/direct_flood.py's figure.
"""

import json
import os
import re
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, alive, check, failures, find_processes, isolated_env, wait_for  # noqa: E402
from chat_window_test import shot, start  # noqa: E402
from remote_flood_window_test import share  # noqa: E402
from remote_strangers_window_test import Watch, direct_peers, spread  # noqa: E402

HELD_MB = 16
RUNAWAY_MB = 1000
ROUNDS, TEXTS, SIZE = 3, 100, 250_000
# The page's housekeeping ticks this often here, so a collection follows the rounds within seconds.
HOUSEKEEPING_S = 3


def count_texts(driver, size):
    """A listener of the page counting the host's texts of at least `size` characters; returns what
    it counted: {"n", "first", "last"} (the page's clock in ms at the first and the last of them)."""
    driver.script("const seen = window.__vfTexts = {n: 0, first: null, last: null}, size = arguments[0];"
                  " window.__VF_IPC__.onEvent('veldra-orlix-remote-host:message', (p) => {"
                  " if (p.data.length < size) return; seen.n++; seen.last = performance.now(); seen.first ??= seen.last; });",
                  size)
    return lambda: driver.script("return window.__vfTexts;")


def device_writes(driver, url, code, web_pid, rounds=ROUNDS, stop_at=RUNAWAY_MB):
    """The owner's device writing `rounds` rounds of TEXTS texts of SIZE characters: (its lines per
    round, the texts the page counted, the page's round trips in s, the web process's peak growth in
    MB, whether it passed `stop_at`)."""
    counted = count_texts(driver, SIZE)
    device = direct_peers({"mode": "writer", "url": url, "local": "127.0.0.30", "code": code, "rounds": rounds,
                           "texts": TEXTS, "size": SIZE, "timeout": 120})
    watch = Watch(driver, [web_pid], stop_at, device.kill)
    try:
        lines = [json.loads(line) for line in device.communicate(timeout=rounds * 150)[0].splitlines() if line.strip()]
        try:
            wait_for(lambda: watch.passed or counted()["n"] >= rounds * TEXTS or None, 120, "every text counted by the page")
        except AssertionError:
            pass
    finally:
        watch.stop()
        if device.poll() is None:
            device.kill()
    return lines, counted()["n"], watch.page, watch.peak, watch.passed


def full_collections(log):
    """The full collections the engine has logged (JSC_logGC) and ended, in order: the heap's size in
    MB after each. A collection's lines begin with its heap's address; its start says
    "=> FullCollection", its last line ends "=> <size>kb, ... END]"."""
    open_heaps, sizes = set(), []
    try:
        with open(log, errors="replace") as f:
            text = f.read()
    except FileNotFoundError:
        return sizes
    for line in text.splitlines():
        m = re.match(r"\[GC<(0x[0-9a-f]+)>: ", line)
        if not m:
            continue
        heap = m.group(1)
        if " START " in line:
            open_heaps.discard(heap)
            if "=> FullCollection" in line:
                open_heaps.add(heap)
        if heap in open_heaps and line.rstrip().endswith("END]"):
            open_heaps.discard(heap)
            after = re.findall(r"=> (\d+)kb, ", line)
            if after:
                sizes.append(int(after[-1]) / 1024)
    return sizes


def next_collection(log, seen, timeout, what):
    """The heap's size in MB after the first full collection past the `seen` first ones."""
    return wait_for(lambda: (lambda sizes: sizes[seen] if len(sizes) > seen else None)(full_collections(log)), timeout, what)


def main(binary):
    root, env = isolated_env()
    env["JSC_logGC"] = "1"
    env["VF_PAGE_HOUSEKEEPING_SECONDS"] = str(HOUSEKEEPING_S)
    log = os.path.join(root, "driver.log")
    xvfb = Xvfb(env)
    driver = None
    try:
        driver = start(binary, env, log=log)
        port, code = share(driver)
        procs = find_processes(driver)
        url = f"ws://127.0.0.1:{port}/veldra-orlix-remote"
        time.sleep(2)  # the page settles after the settings view's first paint
        # What the page holds before the texts: after its latest collection (the one after its load at least).
        held = full_collections(log)
        before = held[-1] if held else next_collection(log, 0, 60, "a full collection before the texts")
        lines, counted, page, peak, _ = device_writes(driver, url, code, procs["web"])
        after = next_collection(log, len(full_collections(log)), 60, "a full collection after the texts")
        print(f"note: the engine's heap after a full collection {before:.1f} MB before the texts, {after:.1f} MB after;"
              f" web process peak growth {peak:.0f} MB; page round trip {spread(page)}; device {lines}")
        check("the device paired and wrote each round", [(line["answer"], line["sent"]) for line in lines],
              [("veldra-fenn.paired", TEXTS)] * ROUNDS)
        check("every text reached the page", counted, ROUNDS * TEXTS)
        check(f"what the page holds after a collection grew at most {HELD_MB} MB", after - before <= HELD_MB, True)
        rows = driver.script("return [...document.querySelectorAll('.direct-host-connections > li')].map(li =>"
                             " [li.querySelectorAll('.direct-messages > li').length, li.querySelectorAll('.direct-cut').length]);")
        check("each row lists at most 100 texts, each drawn cut", [n <= 100 and n == cut for n, cut in rows], [True] * len(rows))
        check("neither process killed", (alive(procs["backend"]), alive(procs["web"])), (True, True))
        check("the page answers", driver.invoke("remote_direct_host_status"), ("ok", port))
        driver.script("document.querySelector('.direct-host-connections .direct-cut')?.closest('li').scrollIntoView();")
        shot(driver, "remote-writer.png")
    finally:
        if driver:
            driver.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("remote writer window: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
