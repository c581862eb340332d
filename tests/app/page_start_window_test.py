"""A freshly started window collects what loading its page left once, ten seconds after the page has
loaded, in that pass's own wake, and not again on its first housekeeping tick while it is idle: in
the real application under Xvfb, the page's process reports each housekeeping pass
(VF_PAGE_HOUSEKEEPING_TRACE), and the engine logs each collection it starts (JSC_logGC).
- A full collection starts within two seconds of that pass. The engine's release used to leave the
  collection to the engine's timer, which ran it seconds later (on a loaded machine, up to half a
  minute), in a window already left alone. The collector's helper threads ("HeapHelper") are traced
  beside it; how often they wake in a collection depends on how busy the machine is (from over 200
  switches on a quiet one to about 30 on a loaded one), so they only show it.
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


def full_collections(log):
    """How many full collections the engine has logged starting (JSC_logGC, in every process that
    writes to the driver's output)."""
    try:
        with open(log, errors="replace") as f:
            return f.read().count("=> FullCollection")
    except FileNotFoundError:
        return 0


def read_passes(path):
    """The housekeeping passes the page's process reported, each as which check ran it."""
    return [name for name, _ in housekeeping_passes(path)]


def age(pid):
    with open(f"/proc/{pid}/stat") as f:
        started = int(f.read().rsplit(")", 1)[1].split()[19]) / os.sysconf("SC_CLK_TCK")
    with open("/proc/uptime") as f:
        return float(f.read().split()[0]) - started


class Trace:
    """What the page's process did, a line per look: its age, private memory, collector wakes and the
    full collections started since the last look (shown in the test's output, which CTest prints when
    the test fails)."""

    def __init__(self, pid, log):
        self.pid, self.log, self.seen, self.lines = pid, log, helper_switches(pid), []
        self.full = full_collections(log)

    def look(self):
        """The helper threads' switches since the last look; `self.full` is read first, so it counts
        the collections started before whatever the caller reads after this look."""
        full = full_collections(self.log)
        now = helper_switches(self.pid)
        moved, self.seen = woke(now, self.seen), now
        self.lines.append(f"{age(self.pid):5.1f} s  {private_mib(self.pid):6.1f} MiB  +{moved} switches"
                          + (f"  +{full - self.full} full collections" if full > self.full else ""))
        self.full = full
        return moved

    def show(self):
        print("the page's process by age, private memory, collector wakes and full collections:\n  "
              + "\n  ".join(self.lines))


def main(binary):
    root, env = isolated_env()
    env["VF_PAGE_HOUSEKEEPING_SECONDS"] = str(TICK_S)
    passes = os.path.join(root, "housekeeping-passes.txt")
    env["VF_PAGE_HOUSEKEEPING_TRACE"] = passes
    env["JSC_logGC"] = "1"
    log = os.path.join(root, "driver.log")
    xvfb = Xvfb(env)
    driver = trace = None
    try:
        driver = start(binary, env, log=log)
        click(driver, "#onboarding-skip")
        booted_main(driver)
        web = find_processes(driver)["web"]
        trace = Trace(web, log)
        # The start-up collection: ten seconds after the load, in the pass's wake, then quiet.
        deadline = time.monotonic() + 40
        # The full collections counted at the last look that did not see the pass: all started
        # before it was written, as the pass's own collection follows its trace line.
        before, got = trace.full, []
        while not got and time.monotonic() < deadline:
            time.sleep(0.5)
            before = trace.full
            trace.look()
            got = housekeeping_passes(passes)
        released = got[0][1] if got else time.monotonic()
        in_wake = trace.full
        while True:
            time.sleep(0.5)
            at = time.monotonic()
            trace.look()
            if at > released + IN_WAKE_S:
                break
            in_wake = trace.full
        print(f"full collections started from the look before the release after the load to {IN_WAKE_S} s after it:"
              f" {in_wake - before}")
        check(f"the release after the load collects in its own wake (a full collection within {IN_WAKE_S} s)",
              in_wake > before, True)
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
