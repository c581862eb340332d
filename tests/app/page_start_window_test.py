"""A freshly started window collects what loading its page left once, ten seconds after the page has
loaded, and leaves the script collector alone after that while it is idle: in the real application
under Xvfb, the collector's helper threads ("HeapHelper") of the web process stay asleep across the
first housekeeping tick (at 60 s here), which used to run the start-up collection in an idle window."""

import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, check, failures, find_processes, isolated_env, thread_switches, wait_for  # noqa: E402
from chat_window_test import booted_main, click, start  # noqa: E402

TICK_S = 60


def helper_switches(pid):
    """Context switches of the collector's helper threads, by thread id."""
    return {tid: n for tid, (name, n) in thread_switches(pid).items() if name.startswith("HeapHelper")}


def woke(pid, before):
    now = helper_switches(pid)
    return sum(n - before.get(tid, 0) for tid, n in now.items())


def age(pid):
    with open(f"/proc/{pid}/stat") as f:
        started = int(f.read().rsplit(")", 1)[1].split()[19]) / os.sysconf("SC_CLK_TCK")
    with open("/proc/uptime") as f:
        return float(f.read().split()[0]) - started


def main(binary):
    root, env = isolated_env()
    env["VF_PAGE_HOUSEKEEPING_SECONDS"] = str(TICK_S)
    xvfb = Xvfb(env)
    driver = None
    try:
        driver = start(binary, env)
        click(driver, "#onboarding-skip")
        booted_main(driver)
        web = find_processes(driver)["web"]
        # The start-up collection: ten seconds after the load, then quiet (the helpers sleep).
        time.sleep(12)
        last = helper_switches(web)

        def quiet():
            nonlocal last
            moved = woke(web, last)
            last = helper_switches(web)
            return moved == 0 or None

        wait_for(lambda: time.sleep(2) or quiet(), 30, "the start-up collection to end")
        if age(web) > TICK_S - 3:
            check("the window started in time to watch its first tick", round(age(web)), f"< {TICK_S - 3}")
        else:
            before = helper_switches(web)
            # The tick rides on the next wake once due and wakes the thread itself a sixth of the
            # interval late at the latest.
            while age(web) < TICK_S + TICK_S / 6 + 6:
                time.sleep(0.5)
            n = woke(web, before)
            print(f"collector helper threads across the first tick: {n} switches")
            check("the idle window's first tick leaves the collector asleep", n, 0)
    finally:
        if driver:
            driver.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
