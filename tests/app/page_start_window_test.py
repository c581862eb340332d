"""A freshly started window collects what loading its page left once, ten seconds after the page has
loaded, in that pass's own wake, and not again on its first housekeeping tick while it is idle: in
the real application under Xvfb, the page's process reports each housekeeping pass
(VF_PAGE_HOUSEKEEPING_TRACE).
- The collector's helper threads ("HeapHelper") run a full collection within two seconds of that
  pass. The engine's release used to leave the collection to the engine's timer, which ran it
  seconds later (on a loaded machine, up to half a minute), in a window already left alone.
- From just before the first tick can run (it is due at 72 s here) to past the latest it can run
  there is no pass. That tick used to run the start-up collection in an idle window. The helper
  threads are counted over that span too and shown: the engine also collects by itself, on a timer
  set after its last collection, which is not the tick's doing."""

import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, check, failures, find_processes, housekeeping_passes, isolated_env, thread_switches, wait_for  # noqa: E402
from chat_window_test import booted_main, click, start  # noqa: E402

TICK_S = 72
IN_WAKE_S = 2
# Helper-thread switches that tell a full collection (about 100-230 here, the fewer the busier the
# machine) from none, or from a small one the engine may run by itself (about 30).
FULL_COLLECTION = 50


def helper_switches(pid):
    """Context switches of the collector's helper threads, by thread id."""
    return {tid: n for tid, (name, n) in thread_switches(pid).items() if name.startswith("HeapHelper")}


def woke(now, before):
    """Switches between two readings; a thread that began meanwhile (its id new, or an ended
    thread's id given again with fewer switches) counts from zero."""
    return sum(n - before[tid] if n >= before.get(tid, n + 1) else n for tid, n in now.items())


def private_mib(pid):
    """Resident memory not shared with a file, in MiB, as the page's housekeeping reads it."""
    with open(f"/proc/{pid}/statm") as f:
        _, resident, shared = map(int, f.read().split()[:3])
    return (resident - shared) * os.sysconf("SC_PAGE_SIZE") / 2**20


def read_passes(path):
    """The housekeeping passes the page's process reported, each as which check ran it."""
    return [name for name, _ in housekeeping_passes(path)]


def age(pid):
    with open(f"/proc/{pid}/stat") as f:
        started = int(f.read().rsplit(")", 1)[1].split()[19]) / os.sysconf("SC_CLK_TCK")
    with open("/proc/uptime") as f:
        return float(f.read().split()[0]) - started


class Trace:
    """What the page's process did, a line per look: its age, private memory and collector wakes
    (shown in the test's output, which CTest prints when the test fails)."""

    def __init__(self, pid):
        self.pid, self.seen, self.lines = pid, helper_switches(pid), []

    def look(self):
        now = helper_switches(self.pid)
        moved, self.seen = woke(now, self.seen), now
        self.lines.append(f"{age(self.pid):5.1f} s  {private_mib(self.pid):6.1f} MiB  +{moved} switches")
        return moved

    def show(self):
        print("the page's process by age, private memory and collector wakes:\n  " + "\n  ".join(self.lines))


def main(binary):
    root, env = isolated_env()
    env["VF_PAGE_HOUSEKEEPING_SECONDS"] = str(TICK_S)
    passes = os.path.join(root, "housekeeping-passes.txt")
    env["VF_PAGE_HOUSEKEEPING_TRACE"] = passes
    xvfb = Xvfb(env)
    driver = trace = None
    try:
        driver = start(binary, env)
        click(driver, "#onboarding-skip")
        booted_main(driver)
        web = find_processes(driver)["web"]
        trace = Trace(web)
        # The start-up collection: ten seconds after the load, in the pass's wake, then quiet.
        deadline = time.monotonic() + 40
        # The look that saw the pass began at most half a second before it.
        in_wake, got = 0, []
        while not got and time.monotonic() < deadline:
            time.sleep(0.5)
            in_wake = trace.look()
            got = housekeeping_passes(passes)
        released = got[0][1] if got else time.monotonic()
        while time.monotonic() < released + IN_WAKE_S:
            time.sleep(0.5)
            in_wake += trace.look()
        print(f"collector helper threads within {IN_WAKE_S} s of the release after the load: {in_wake} switches")
        check(f"the release after the load collects in its own wake (a full collection within {IN_WAKE_S} s)",
              in_wake >= FULL_COLLECTION, True)
        wait_for(lambda: time.sleep(2) or trace.look() == 0 or None, 30, "the start-up collection to end")
        if age(web) > TICK_S - TICK_S / 6 - 3:
            check("the window started in time to watch its first tick", round(age(web)), f"< {TICK_S - TICK_S / 6 - 3}")
        else:
            # The tick is due an interval after the process set its housekeeping up, so about the
            # process's age of TICK_S; it rides on any wake from a sixth of the interval before that
            # and wakes the thread itself a sixth of the interval late at the latest. The collector's
            # wakes are counted from just before the earliest tick to past the latest: what the
            # engine may collect by itself earlier in a long wait is not the tick's doing (the trace
            # shows it).
            # A helper thread ends ten seconds after its last work, so the wakes are summed look by
            # look: the threads a collection starts are seen before they go again.
            while age(web) < TICK_S - TICK_S / 6 - 2:
                time.sleep(0.5)
                trace.look()
            before = read_passes(passes)
            check("the passes before the first tick", before, ["after-load pass"])
            n = 0
            while age(web) < TICK_S + TICK_S / 6 + 6:
                time.sleep(0.5)
                n += trace.look()
            print(f"collector helper threads across the first tick: {n} switches")
            check("the idle window's first tick makes no pass", read_passes(passes)[len(before):], [])
    finally:
        if trace:
            trace.show()
        if driver:
            driver.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
