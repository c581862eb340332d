#!/usr/bin/env python3
"""Writes the list of the application's functions that run from start to idle
(src/app/startup-functions.txt). The linker places them first in the program's text, so that the
code touched at start shares as few pages as possible with code that is not.

    python3 bench/startup_order.py build/src/app/veldra-fenn [--out src/app/startup-functions.txt]
        [--settle 20] [--timeout 600]

The program runs as bench/idle_memory.py runs it (private X server, session bus, fresh profile, so it
idles on the first-launch screen), under Valgrind's call counter: every function that runs is
counted, including those that run once, which sampling would miss. When the program has been idle
for --settle seconds the counts are dumped and the program is stopped (its shutdown code is left
out). Then the same again with a profile whose first launch is done, idling in the main window.
The names are the linker's (mangled), one a line, sorted; only functions defined in the program
itself are kept.

The list only moves code: a stale list costs memory, never correctness (names the program no longer
has are ignored by the linker). Run again after large changes to start-up.
"""

import argparse
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from idle_memory import descendants, finish_first_launch, session_bus, stop  # noqa: E402
from windowkit import Xvfb, cpu_ticks, isolated_env  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def wait_idle(pid, settle, timeout):
    """Waits until the web and network processes run and the program has been nearly idle (under 5 %
    of a CPU over five seconds; timers still fire, slowly, under Valgrind), then `settle` seconds more."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        before = cpu_ticks(pid)
        time.sleep(5)
        children = {comm for _, comm in descendants(pid)}
        started = any(c.startswith("WebKitWebProces") for c in children) and \
            any(c.startswith("WebKitNetworkPr") for c in children)
        if started and cpu_ticks(pid) - before < 25:
            time.sleep(settle)
            return
    raise SystemExit(f"the program did not settle within {timeout} s")


def functions_run(profile, binary):
    """Names of the functions of `binary` that the call-counter profile (uncompressed names) shows."""
    binary = os.path.realpath(binary)
    names, obj = set(), None
    with open(profile, errors="replace") as f:
        for line in f:
            if line.startswith("ob="):
                obj = os.path.realpath(line[3:].strip()) if line[3:].strip() else None
            elif line.startswith("fn=") and obj == binary:
                # A recursive call's frames are counted apart as name'2, name'3, ...
                names.add(re.sub(r"'[0-9]+$", "", line[3:].strip()))
    return names


def defined_text_symbols(binary):
    out = subprocess.run(["nm", "--defined-only", binary], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "tTwW":
            names.add(parts[2])
    return names


def functions_until_idle(app, settle, timeout, main_window):
    """The program's functions that run from start to idle, on the first-launch screen or, with
    `main_window`, in the main window of a profile whose first launch is done."""
    root, env = isolated_env()
    work = tempfile.mkdtemp(prefix="vf-order-")
    xvfb = Xvfb(env)
    procs = []
    try:
        if main_window:
            finish_first_launch(app, env)
        procs.append(session_bus(env))
        out_file = os.path.join(work, "callgrind.out")
        proc = subprocess.Popen(["valgrind", "--tool=callgrind", "--demangle=no", "--compress-strings=no",
                                 "--compress-pos=no", "--dump-line=no", f"--callgrind-out-file={out_file}",
                                 app], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.insert(0, proc)
        wait_idle(proc.pid, settle, timeout)
        # The counts up to now go to a numbered dump; what runs at shutdown is left out.
        subprocess.run(["callgrind_control", "--dump=idle", str(proc.pid)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        dumps = []
        for _ in range(60):
            dumps = glob.glob(out_file + ".*")
            if dumps:
                break
            time.sleep(1)
        if not dumps:
            raise SystemExit("no dump was written")
        time.sleep(2)
        return functions_run(sorted(dumps)[0], app)
    finally:
        stop(procs)
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app")
    parser.add_argument("--out", default=os.path.join(HERE, "..", "src", "app", "startup-functions.txt"))
    parser.add_argument("--settle", type=float, default=20.0)
    parser.add_argument("--timeout", type=float, default=600.0)
    args = parser.parse_args()

    names = set()
    for main_window in (False, True):
        seen = functions_until_idle(args.app, args.settle, args.timeout, main_window)
        print(f"{'main window' if main_window else 'first launch'}: {len(seen)} functions")
        names |= seen
    names &= defined_text_symbols(args.app)
    if not names:
        raise SystemExit("no function of the program was seen running")
    with open(args.out, "w") as f:
        f.writelines(name + "\n" for name in sorted(names))
    print(f"{len(names)} functions written to {args.out}")


if __name__ == "__main__":
    main()
