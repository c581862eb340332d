"""The page's process gives back memory a long-running page would keep, in the real application under
Xvfb: the housekeeping module is loaded into the WebKit web process, and after the page has made
garbage that holds much native memory and little script memory (date formatters, about 50 KB of the
C heap each, unseen by the script collector), the web process's anonymous memory comes back down by
itself, where without the module it stays up until the engine sees memory pressure near a gigabyte.
And the streams that carry model answers to the page go once their answers are read: the engine keeps
a stream made by script alive from the global object while the stream's own object lives, so a stream
whose source can reach it (and every request's state with it) would stay for the life of the page."""

import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, check, failures, find_processes, isolated_env, wait_for  # noqa: E402
from chat_window_test import ModelServer, booted_main, choose_model, click, idle, open_provider_form, send, shot, start  # noqa: E402

MODULE = "libvf-page-housekeeping.so"

# Fixed script text (arguments vary): each distinct source the driver runs stays compiled in the page.
GARBAGE = """let n = 0; const now = new Date(arguments[0]);
for (let i = 0; i < arguments[1]; i++) n += new Intl.DateTimeFormat("en-US", { timeZone: "Asia/Tokyo", weekday: "long", hour: "numeric" }).format(now).length;
return n;"""


# Every stream the page makes from now on, held weakly.
WATCH_STREAMS = """if (!window.__vfStreams) {
  const Base = ReadableStream, refs = [];
  window.__vfStreams = refs;
  window.ReadableStream = class extends Base { constructor(...a) { super(...a); refs.push(new WeakRef(this)); } };
}"""
# Short-lived garbage, so that the collector runs; then how many of those streams are still there.
STREAMS_LEFT = """let junk = [];
for (let i = 0; i < 200000; i++) junk.push({ i, s: "x" + i });
junk = null;
return window.__vfStreams.filter(r => r.deref() !== undefined).length + "/" + window.__vfStreams.length;"""


def private_mib(pid):
    """Anonymous memory of the process in MiB (unlike its unique set size, not moved by other
    processes of the same libraries starting or ending)."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        fields = {p[0].rstrip(":"): int(p[1]) for p in (line.split() for line in f) if len(p) >= 3 and p[1].isdigit()}
    return fields.get("Anonymous", 0) / 1024


def main(binary):
    root, env = isolated_env()
    env["VF_PAGE_HOUSEKEEPING_SECONDS"] = "2"
    xvfb = Xvfb(env)
    model = ModelServer()
    driver = None
    try:
        driver = start(binary, env)
        wait_for(lambda: driver.script("return document.getElementById('onboarding-skip') !== null || null;"), 40,
                 "the first-launch screen")
        web = wait_for(lambda: find_processes(driver).get("web"), 20, "the web process")
        with open(f"/proc/{web}/maps") as f:
            check("the housekeeping module is loaded in the web process", any(MODULE in line for line in f), True)

        # Settle, then make about 150 MB of such garbage in a few rounds.
        time.sleep(5)
        base = private_mib(web)
        peak = base
        # A tick comes between the first round and the others, as on a busy machine: garbage made
        # while a pass is settling must still be handed back after it.
        for pause in (2.5, 0, 0):
            driver.script(GARBAGE, "2026-03-05T17:04:09Z", 1000)
            peak = max(peak, private_mib(web))
            time.sleep(pause)
        check("the garbage grew the web process by 60 MiB or more", peak - base >= 60, True)
        # The next passes collect it and hand the heap back.
        wait_for(lambda: private_mib(web) <= base + 25 or None, 60,
                 f"the web process back near {base:.0f} MiB (peak {peak:.0f})")
        check("the page still answers", driver.script("return document.documentElement.dataset.booted || null;") is not None, True)
        shot(driver, "page-memory-after.png")

        # Model answers read through the page's streams, then nothing of them is left.
        click(driver, "#onboarding-skip")
        booted_main(driver)
        open_provider_form(driver, model.url)
        click(driver, "#provider-save")
        wait_for(lambda: driver.script("return document.querySelector('.provider-list li') !== null || null;"), 20, "the provider row")
        choose_model(driver)
        driver.script(WATCH_STREAMS)
        for n in range(6):
            model.control(script={"text": f"Answer {n}: " + "ответ в потоке " * 30, "chunkChars": 24})
            send(driver, f"Question {n} — вопрос")
            wait_for(lambda: idle(driver), 60, f"answer {n}")
        made = int(driver.script("return window.__vfStreams.length;"))
        check("the answers came through the page's streams", made >= 6, True)
        left = [None]

        def collected():
            left[0] = driver.script(STREAMS_LEFT)
            return int(left[0].split("/")[0]) <= 1 or None
        try:
            wait_for(collected, 60, "the streams of read answers to be collected")
        except AssertionError:
            pass
        check(f"the streams of read answers are collected (left/made: {left[0]})", int(left[0].split("/")[0]) <= 1, True)
        shot(driver, "page-memory-answers.png")
    finally:
        if driver:
            driver.close()
        model.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
