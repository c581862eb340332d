#!/usr/bin/env python3
"""Long use of the real window under steady, bounded load, with each process's memory sampled.

Run by hand against a built application (not part of the test run):

    dbus-run-session -- bash scripts/with-keyring.sh \
        python3 bench/soak_window.py build/src/app/veldra-fenn --minutes 60

The load, in rounds until the time is up: a chat turn whose streamed answer asks for a shell command
that is allowed on its card in the window (a new chat every ten turns, as a user would start one),
a Telegram message answered by an agent through the Bot API emulator, and local MCP `tools/list` and
`tools/call` pairs from an outside client (`--round-seconds` paces the rounds; `--no-chat`,
`--no-telegram`, `--mcp-pairs 0` and `--away` take parts out, to tell their shares apart). Every `--sample` seconds the back-end, the web process and
the network process are measured from /proc (USS = private clean + private dirty, anonymous memory,
number of mappings). At the end it prints, per process, the growth per hour over the samples taken
after `--warmup` minutes (a least-squares line), and its relative change over the measured span.
`--csv FILE` keeps the samples.
"""

import argparse
import json
import os
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests")
sys.path.insert(0, os.path.join(TESTS, "desktop"))
sys.path.insert(0, os.path.join(TESTS, "app"))
from windowkit import Xvfb, find_processes, isolated_env, wait_for  # noqa: E402
from chat_window_test import ModelServer, booted_main, choose_model, click, idle, send, set_value, start  # noqa: E402
from agents_window_test import CHAT, TOKEN, Emulator, agent_row, bot_said, tab, text_of  # noqa: E402

PROCESSES = ("backend", "web", "network")


def memory_of(pid):
    """USS, anonymous and mapping count of one process, in KiB (None when it is gone)."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            fields = {}
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                    fields[parts[0][:-1]] = int(parts[1])
        with open(f"/proc/{pid}/maps") as f:
            mappings = sum(1 for _ in f)
    except OSError:
        return None
    return {"uss": fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0),
            "anon": fields.get("Anonymous", 0), "maps": mappings}


class McpClient:
    """An outside client of the local MCP server over streamable HTTP."""

    def __init__(self, url, authorization):
        self.url, self.authorization, self.session, self.next_id = url, authorization, None, 1
        self.call("initialize", {"protocolVersion": "2025-03-26", "capabilities": {},
                                 "clientInfo": {"name": "vf-soak", "version": "1.0.0"}})
        self.notify("notifications/initialized")

    def _post(self, body):
        headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream",
                   "Authorization": self.authorization}
        if self.session:
            headers["Mcp-Session-Id"] = self.session
        req = urllib.request.Request(self.url, data=json.dumps(body).encode(), method="POST", headers=headers)
        with urllib.request.urlopen(req, timeout=60) as r:
            self.session = r.headers.get("Mcp-Session-Id") or self.session
            text = r.read().decode()
            kind = r.headers.get("Content-Type", "")
        if not text.strip():
            return None
        if kind.startswith("text/event-stream"):
            datas = [line[5:].strip() for line in text.splitlines() if line.startswith("data:")]
            return json.loads(datas[-1]) if datas else None
        return json.loads(text)

    def call(self, method, params=None):
        body = {"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params or {}}
        self.next_id += 1
        reply = self._post(body)
        if not reply or "error" in reply:
            raise RuntimeError(f"MCP {method} failed: {reply}")
        return reply["result"]

    def notify(self, method):
        self._post({"jsonrpc": "2.0", "method": method, "params": {}})


def set_up(driver, env, model, emu):
    """A provider, a Telegram connection and an agent bound to the emulator's chat."""
    set_value(driver, "select[name=type]", "openai")
    set_value(driver, "input[name=api_key]", "sk-soak-test")
    set_value(driver, "input[name=base_url]", model.url)
    click(driver, "#onboarding-add")
    booted_main(driver)
    click(driver, "[data-view='agents']")
    wait_for(lambda: driver.script("return document.querySelector(\"[data-tab='connections']\") !== null || null;"), 20, "the Agents view")
    tab(driver, "connections")
    click(driver, "#channel-add")
    set_value(driver, "input[name=channel_name]", "Soak chat")
    set_value(driver, "select[name=channel_platform]", "telegram")
    set_value(driver, "input[name=channel_token]", TOKEN)
    click(driver, "#channel-save")
    wait_for(lambda: text_of(driver, ".channel-list li"), 20, "the connection row")
    click(driver, ".channel-connect")
    wait_for(lambda: driver.script("const l = document.querySelector('.channel-list li'); return l && l.dataset.connected === 'true' || null;"),
             30, "the connection to connect")
    tab(driver, "agents")
    click(driver, "#agent-new")
    set_value(driver, "input[name=agent_name]", "Soak desk")
    click(driver, "input[name=workspace_mode][value=managed]")
    driver.script("const s = document.querySelector('select[name=agent_provider]');"
                  "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, s.options[1].value);"
                  "s.dispatchEvent(new Event('change', {bubbles: true}));")
    set_value(driver, "input[name=agent_model]", "scripted-model")
    set_value(driver, "select[name=binding_kind]", "channel")
    driver.script("const s = document.querySelector('select[name=binding_channel]');"
                  "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, s.options[1].value);"
                  "s.dispatchEvent(new Event('change', {bubbles: true}));")
    set_value(driver, "input[name=binding_chat]", str(CHAT))
    click(driver, "#agent-save")
    wait_for(lambda: (agent_row(driver) or {}).get("status") == "ready" or None, 30, "the agent to be ready")
    choose_model(driver)


def chat_turn(driver, model, n, away=False):
    if n % 10 == 0:
        click(driver, "#new-chat")
        wait_for(lambda: driver.script("return document.querySelectorAll('.msg-user').length === 0 || null;"), 20, "a new chat")
    long_text = " ".join(f"Step {n}.{i}: the command's output was checked and written to the notes." for i in range(40))
    mark = f"Round {n}:"
    model.control(queue=[{"text": f"Running the check for round {n}.", "chunkChars": 16, "when": mark,
                          "toolCall": {"id": f"call_soak_{n}", "name": "shell", "arguments": {"command": f"echo soak-round-{n}"}}},
                         {"text": long_text, "chunkChars": 24, "when": f"soak-round-{n}"}])
    send(driver, f"Round {n}: run echo and summarise — проверка {n}")
    wait_for(lambda: driver.script("return document.getElementById('permission-allow-once') !== null || null;"), 60, "the permission card")
    click(driver, "#permission-allow-once")
    if away:
        # The answer streams while another view is open (tells the chat view's share from the rest).
        click(driver, "[data-view='settings']")
        time.sleep(4)
        driver.script("document.querySelector('.sidebar .nav').click();")
        wait_for(lambda: driver.script("return document.getElementById('composer') !== null || null;"), 20, "the chat again")
    wait_for(lambda: idle(driver), 120, "the tool turn")


def channel_turn(emu, model, n):
    sent = len(emu.bot_texts())
    answer = f"Telegram answer {n}: " + "all good here. " * 20
    model.control(script={"text": answer, "chunkChars": 32}, queue=[])
    # Five senders in turn: an agent admits at most ten prompts a minute from one sender.
    emu.say(f"status {n}?", user_id=7 + n % 5, name=f"Ann {n % 5}")
    wait_for(bot_said(emu, f"Telegram answer {n}:", sent), 120, "the agent's answer in the chat")


def regression(points):
    """Slope (per hour) of a least-squares line through (seconds, value)."""
    n = len(points)
    if n < 2:
        return 0.0
    mx = sum(p[0] for p in points) / n
    my = sum(p[1] for p in points) / n
    sxx = sum((p[0] - mx) ** 2 for p in points)
    if sxx == 0:
        return 0.0
    return sum((p[0] - mx) * (p[1] - my) for p in points) / sxx * 3600.0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("binary")
    ap.add_argument("--minutes", type=float, default=60.0)
    ap.add_argument("--warmup", type=float, default=5.0, help="minutes left out of the growth figures")
    ap.add_argument("--sample", type=float, default=30.0, help="seconds between samples")
    ap.add_argument("--mcp-pairs", type=int, default=20, help="tools/list + tools/call pairs per round")
    ap.add_argument("--round-seconds", type=float, default=10.0, help="a round starts at most this often")
    ap.add_argument("--no-chat", action="store_true", help="leave the chat turns out")
    ap.add_argument("--no-telegram", action="store_true", help="leave the Telegram messages out")
    ap.add_argument("--away", action="store_true", help="show Settings while each chat answer streams")
    ap.add_argument("--csv")
    a = ap.parse_args()

    root, env = isolated_env()
    xvfb = Xvfb(env)
    model = ModelServer()
    emu = Emulator()
    env["VF_TELEGRAM_API_BASE"] = emu.url
    driver = None
    samples = []
    counts = {"chat": 0, "telegram": 0, "mcp": 0, "errors": 0}
    try:
        driver = start(a.binary, env)
        set_up(driver, env, model, emu)
        status, info = driver.invoke("mcp_get_local_server_info")
        if status != "ok" or not info.get("running"):
            raise RuntimeError(f"the local MCP server did not start: {info}")
        mcp = McpClient(info["url"], info["authorization_header"])
        procs = find_processes(driver)
        missing = [p for p in PROCESSES if not procs.get(p)]
        if missing:
            raise RuntimeError(f"processes not found: {missing}")
        t0 = time.monotonic()
        next_sample = t0
        end = t0 + a.minutes * 60
        n = 0
        print("   min     dom  " + "  ".join(f"{p + ' USS MiB':>16} {'anon':>8} {'maps':>6}" for p in PROCESSES), flush=True)
        while True:
            now = time.monotonic()
            if now >= next_sample:
                row = {"t": now - t0, "dom": driver.script("return document.getElementsByTagName('*').length;")}
                for p in PROCESSES:
                    m = memory_of(procs[p]) or {"uss": 0, "anon": 0, "maps": 0}
                    row.update({f"{p}_{k}": v for k, v in m.items()})
                samples.append(row)
                print(f"{row['t'] / 60:6.1f}  " + f"{row['dom']:6d}  " + "  ".join(
                    f"{row[p + '_uss'] / 1024:16.1f} {row[p + '_anon'] / 1024:8.1f} {row[p + '_maps']:6d}" for p in PROCESSES), flush=True)
                next_sample = max(next_sample + a.sample, now + a.sample / 2)
            if now >= end:
                break
            round_start = time.monotonic()
            try:
                if not a.no_chat:
                    chat_turn(driver, model, n, a.away)
                    counts["chat"] += 1
                if not a.no_telegram:
                    channel_turn(emu, model, n)
                    counts["telegram"] += 1
                for _ in range(a.mcp_pairs):
                    mcp.call("tools/list")
                    mcp.call("tools/call", {"name": "list_conversations", "arguments": {}})
                    counts["mcp"] += 1
            except (AssertionError, RuntimeError, OSError) as e:
                counts["errors"] += 1
                print(f"round {n} failed: {e}", flush=True)
                if counts["errors"] > 5:
                    raise
            n += 1
            time.sleep(max(0.0, round_start + a.round_seconds - time.monotonic()))
    finally:
        if a.csv and samples:
            with open(a.csv, "w") as f:
                keys = list(samples[0].keys())
                f.write(",".join(keys) + "\n")
                for s in samples:
                    f.write(",".join(str(s[k]) for k in keys) + "\n")
        if samples:
            kept = [s for s in samples if s["t"] >= a.warmup * 60]
            print(f"\nload: {counts['chat']} chat turns with an approved tool call, {counts['telegram']} Telegram messages answered,"
                  f" {counts['mcp']} MCP tools/list + tools/call pairs, {counts['errors']} failed rounds")
            if len(kept) >= 2:
                span = (kept[-1]["t"] - kept[0]["t"]) / 3600
                print(f"growth after {a.warmup:g} min of warm-up, over {span * 60:.1f} min:")
                for p in PROCESSES:
                    pts = [(s["t"], s[p + "_uss"] / 1024) for s in kept]
                    slope = regression(pts)
                    first, last = pts[0][1], pts[-1][1]
                    change = (last - first) / first * 100 if first else 0.0
                    anon = regression([(s["t"], s[p + "_anon"] / 1024) for s in kept])
                    print(f"  {p:8s} USS {first:7.1f} -> {last:7.1f} MiB ({change:+.1f} %), {slope:+.1f} MiB/h; anonymous {anon:+.1f} MiB/h")
        if driver:
            driver.close()
        emu.close()
        model.close()
        xvfb.close()
        import shutil
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
