#!/usr/bin/env python3
"""Idle memory of the application beside a bare WebKitGTK window, both started at once on private
X servers with isolated profiles and sampled from /proc/<pid>/smaps_rollup after they settle.

    python3 bench/idle_memory.py build/src/app/veldra-fenn build/bench/bare-webview-window [--runs 3]
        [--settle 25] [--detail] [--main-window] [--apart]

Prints, per run, the unique set size (private clean + private dirty) of each process: the UI
process (the application's back-end, or the bare window program), its web process and its network
process; then the back-end's ratio to the bare UI process and the ratio of the three together.
--detail adds the back-end's largest private shares per mapping, its anonymous memory and its open
database connections per file. With a fresh profile the application
idles on its first-launch screen; --main-window first starts it once and marks the first launch done
(as the page does when the user leaves that screen), so that it idles in its main window.
Side by side, pages of a library that both programs touch count for neither, so a program that
hands back its share raises the other's figure; --apart runs the bare window and then the application
alone. Each run also prints the three processes' proportional set size (PSS), where a page shared by
several processes is split among them.
"""

import argparse
import glob
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "desktop"))
from windowkit import Xvfb, isolated_env  # noqa: E402

# Starts an unlocked Secret Service on the current session bus (as the tests run with).
WITH_KEYRING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "with-keyring.sh")

KINDS = (("ui", None), ("web", "WebKitWebProces"), ("network", "WebKitNetworkPr"))


def children_by_parent():
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                rest = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{name}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        out.setdefault(int(rest[1]), []).append((int(name), comm))
    return out


def descendants(pid):
    tree = children_by_parent()
    found, todo = [], [pid]
    while todo:
        for child in tree.get(todo.pop(), []):
            found.append(child)
            todo.append(child[0])
    return found


def rollup(pid):
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3 and parts[1].isdigit():
                values[parts[0].rstrip(":")] = int(parts[1])
    return values


def uss_of(v):
    return v.get("Private_Clean", 0) + v.get("Private_Dirty", 0) + v.get("Private_Hugetlb", 0)


def private_by_mapping(pid, top):
    shares, name = {}, None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if head and "-" in head[0] and not head[0].endswith(":"):
                name = head[5] if len(head) > 5 else "[anonymous]"
                perms = head[1]
                name = f"{name} ({perms})"
            elif head and head[0] in ("Private_Clean:", "Private_Dirty:"):
                shares[name] = shares.get(name, 0) + int(head[1])
    return sorted(shares.items(), key=lambda kv: -kv[1])[:top]


def anonymous_kib(pid):
    """Private pages of the mappings without a file: the heap, malloc's arenas, thread stacks."""
    return sum(kib for name, kib in private_by_mapping(pid, 10**6)
               if name.startswith(("[anonymous]", "[heap]", "[stack]")))


def database_files(pid):
    """Database files held open, by name: SQLite opens the main file once per connection (its
    -wal and -shm files are left out). A closed connection's descriptor can stay open while another
    connection of the process holds a lock on the file, so this is at most the connection count."""
    counts = {}
    for fd in glob.glob(f"/proc/{pid}/fd/*"):
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.endswith((".db", ".sqlite", ".sqlite3")):
            name = os.path.basename(target)
            counts[name] = counts.get(name, 0) + 1
    return counts


def session_bus(env):
    """A session bus of the subject's own, with an unlocked Secret Service on it as a desktop session
    has. Without one, the bus starts a keyring for the application's first reads of its credential
    store that cannot unlock headless: those reads waited out D-Bus's 25 s timeout, and the collection
    of the page's script heap that came with their late answers fell into the idle figures."""
    proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    env["DBUS_SESSION_BUS_ADDRESS"] = proc.stdout.readline().strip()
    # A keyring folder of its own each time: the keyring is made with a one-time password.
    keyring = dict(env, VF_KEYRING_HOME=tempfile.mkdtemp(prefix="keyring-", dir=env["HOME"]))
    subprocess.run(["bash", WITH_KEYRING, "true"], env=keyring, check=True, timeout=120)
    return proc


def stop(procs, timeout=60):
    for proc in procs:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def finish_first_launch(app, env, timeout=120):
    """Starts the application once so that it makes its database, then marks the first launch done
    as the page does when the user leaves the first-launch screen: its next start opens the main
    window."""
    bus = session_bus(env)
    proc = subprocess.Popen([app], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pattern = os.path.join(env["XDG_DATA_HOME"], "*", "veldra-fenn.db")
    try:
        deadline = time.monotonic() + timeout
        while not (glob.glob(pattern) and len(descendants(proc.pid)) >= 2):
            if time.monotonic() > deadline:
                raise SystemExit("the application made no database")
            time.sleep(0.5)
        time.sleep(5)
    finally:
        stop((proc, bus))
    with sqlite3.connect(glob.glob(pattern)[0]) as db:
        db.execute("INSERT INTO settings (key, value) VALUES ('onboarding_complete', 'true') "
                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value")


class Subject:
    def __init__(self, binary, main_window=False):
        self.root, self.env = isolated_env()
        self.xvfb = Xvfb(self.env)
        if main_window:
            finish_first_launch(binary, self.env)
        self.bus = session_bus(self.env)
        self.proc = subprocess.Popen([binary], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def processes(self):
        pids = {"ui": self.proc.pid}
        for pid, comm in descendants(self.proc.pid):
            for kind, prefix in KINDS:
                if prefix and comm.startswith(prefix) and kind not in pids:
                    pids[kind] = pid
        return pids

    def close(self):
        stop((self.proc, self.bus), timeout=10)
        self.xvfb.close()
        shutil.rmtree(self.root, ignore_errors=True)


def mib(kib):
    return kib / 1024.0


def settled_sample(subjects, settle):
    """Waits for each subject's three processes, lets them settle, and reads their USS and PSS."""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and not all(len(s.processes()) == 3 for s in subjects.values()):
        time.sleep(0.5)
    time.sleep(settle)
    sample = {}
    for label, subject in subjects.items():
        pids = subject.processes()
        if len(pids) != 3:
            raise SystemExit(f"{label}: expected a UI, a web and a network process, found {sorted(pids)}")
        rollups = {kind: rollup(pid) for kind, pid in pids.items()}  # USS and PSS from one reading
        sample[label] = {kind: uss_of(v) for kind, v in rollups.items()}
        sample[label + "-pss"] = {kind: v.get("Pss", 0) for kind, v in rollups.items()}
    return sample


def print_detail(app, floor):
    for label, subject in (("back-end", app), ("bare window", floor)):
        if subject is None:
            continue
        print(f"  {label}: private memory by mapping (MiB)")
        for name, kib in private_by_mapping(subject.proc.pid, 25):
            print(f"    {mib(kib):8.2f}  {name}")
    if app is not None:
        print(f"  back-end: anonymous (heap, arenas, stacks) {mib(anonymous_kib(app.proc.pid)):.2f} MiB;  "
              "database files open (at most the connections): " +
              (", ".join(f"{n} x{c}" for n, c in sorted(database_files(app.proc.pid).items())) or "none"))


def one_run(app_binary, floor_binary, settle, detail, main_window, apart=False):
    """Side by side (the default): both started at once, so that the machine is in the same state for
    both; pages of a library that both touch are then shared and count for neither. Apart: the bare
    window alone first, then the application alone, so that each counts every page it touches."""
    if apart:
        sample = {}
        for label, binary, mw in (("floor", floor_binary, False), ("app", app_binary, main_window)):
            subject = Subject(binary, mw)
            try:
                sample.update(settled_sample({label: subject}, settle))
                if detail:
                    print_detail(subject if label == "app" else None, subject if label == "floor" else None)
            finally:
                subject.close()
        return sample
    app, floor = Subject(app_binary, main_window), Subject(floor_binary)
    try:
        sample = settled_sample({"app": app, "floor": floor}, settle)
        if detail:
            print_detail(app, floor)
        return sample
    finally:
        app.close()
        floor.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app")
    parser.add_argument("floor")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--settle", type=float, default=25.0)
    parser.add_argument("--detail", action="store_true")
    parser.add_argument("--main-window", action="store_true")
    parser.add_argument("--apart", action="store_true",
                        help="run the bare window and then the application alone instead of side by side")
    args = parser.parse_args()
    ui_ratios, total_ratios = [], []
    for run in range(1, args.runs + 1):
        s = one_run(args.app, args.floor, args.settle, args.detail, args.main_window, args.apart)
        a, f = s["app"], s["floor"]
        ui = a["ui"] / f["ui"]
        total = sum(a.values()) / sum(f.values())
        ui_ratios.append(ui)
        total_ratios.append(total)
        print(f"run {run}: USS MiB  back-end {mib(a['ui']):.1f} / bare {mib(f['ui']):.1f}   "
              f"web {mib(a['web']):.1f} / {mib(f['web']):.1f}   network {mib(a['network']):.1f} / {mib(f['network']):.1f}   "
              f"together {mib(sum(a.values())):.1f} / {mib(sum(f.values())):.1f}")
        pa, pf = sum(s["app-pss"].values()), sum(s["floor-pss"].values())
        print(f"run {run}: PSS MiB  three processes {mib(pa):.1f} / {mib(pf):.1f} ({pa / pf:.2f}x)")
        print(f"run {run}: back-end {ui:.2f}x   three processes {total:.2f}x")
        sys.stdout.flush()
    print("back-end: " + "/".join(f"{r:.2f}" for r in ui_ratios) + "x;  three processes: " +
          "/".join(f"{r:.2f}" for r in total_ratios) + "x")


if __name__ == "__main__":
    main()
