#!/usr/bin/env python3
"""The window under a user's real data, each figure beside its floor in the same run (run by hand):

    dbus-run-session -- bash scripts/with-keyring.sh \
        python3 bench/window_data.py build/src/app/veldra-fenn build/bench/bare-webview-window [--rounds 3]

A profile is seeded through the back-end's own commands (the provider through app_configure_provider,
the rows through sqlite_execute, so the search documents are made by the database's own triggers):
2,000 small chats, a 200-message chat and a 5,000-message chat whose answers carry Markdown (headings,
lists, code blocks, links and a table). Then, in the real window, in rounds whose order alternates:

  open       each chat opened from the list, from the click to the frame that shows its last message,
             against the same messages read by the same query and inserted as plain HTML into the page;
  memory     the web process's anonymous memory with the 200-message chat open, with the 5,000-message
             chat open, and 30 s after switching back to the 200-message chat;
  keys       key-to-frame latency in the composer (real keys from xdotool; the send time taken by this
             script, the frame time in the page on the same wall clock), p50/p90/max over 75 keys,
             idle and while a 3,000-sentence answer streams;
  search     "Search all chats" typed with real keys, from the last key to the hits on screen, against
             the command alone called from the page and the command as that search ran it (from the
             box marking itself busy to the answer in; the box waits 250 ms after the last key), the
             query run once untimed before both, so each finds the index as warm as the other;
  list       the chat list after a reload: when the page booted, when the 2,002 chats showed, and the
             same titles read and inserted as plain HTML;
  idle       context switches and CPU time per second of the back-end, web and network processes over
             --idle-seconds of idle, the application started on the seeded profile beside the bare
             window of bench/ (each on its own X server and session bus, with an unlocked Secret
             Service on it as a desktop has), with the housekeeping passes the application's page
             process reported in and before the span;
  caret      the web process's context switches with the composer focused by a real click and left
             alone, beside the bare window's clicked field: in the window driven by WebDriver, and in
             the application started by itself, as a user runs it (in the driven window, once the
             page's process has released what the reload before it left: the passes it reports,
             VF_PAGE_HOUSEKEEPING_TRACE, and those that fell in the span are shown); with, of them, the voluntary ones
             (the process going to sleep: its wakes), since on a loaded machine the others grow with
             the time a thread runs, not with how often it wakes.

Prints each round's figures and then the medians of the rounds. Time builds configured as a release is
(-DVF_WINDOW_CONTRACT_CHECKS=OFF, or a Release build): other builds check every answer the page
receives against its contract, and the bench says so.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "desktop"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, cpu_ticks, find_processes, housekeeping_passes, isolated_env, one_window, wait_for  # noqa: E402
from chat_window_test import ModelServer, booted_main, click, idle, set_value, start  # noqa: E402
from idle_memory import Subject, session_bus, stop  # noqa: E402

SHORT, LONG = "bench-short", "bench-long"
SHORT_N, LONG_N, SMALL_CHATS = 200, 5000, 2000
SEARCH_DELAY_MS = 250

SEED = r"""
const done = arguments[arguments.length - 1]; const ipc = window.__VF_IPC__;
const [providerId, shortN, longN, smallChats] = [arguments[0], arguments[1], arguments[2], arguments[3]];
(async () => {
  const o = await ipc.invoke('sqlite_open', {path: 'sqlite:veldra-fenn.db', staleSessionReplacementKey: null});
  const sessionId = typeof o === 'string' ? o : o.sessionId;
  const run = (sql, values = []) => ipc.invoke('sqlite_execute', {sessionId, sql, values});
  const nl = "char(10)";
  await run('BEGIN');
  await run(`WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $2)
    INSERT INTO conversations (id, title, provider_id, model, created_at, updated_at)
    SELECT 'bench-c' || i, 'Chat ' || i || ' · заметки ' || (i % 37), $1, 'scripted-model',
      strftime('%Y-%m-%dT%H:%M:%fZ', '2025-01-01', '+' || i || ' minutes'), strftime('%Y-%m-%dT%H:%M:%fZ', '2025-01-01', '+' || i || ' minutes') FROM n`,
    [providerId, smallChats]);
  await run(`WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1 * 2)
    INSERT INTO messages (id, conversation_id, role, content, sequence)
    SELECT 'bench-c' || ((i + 1) / 2) || '-' || i, 'bench-c' || ((i + 1) / 2), CASE i % 2 WHEN 1 THEN 'user' ELSE 'assistant' END,
      CASE i % 2 WHEN 1 THEN 'How do I pack for trip ' || i || ' to ' || CASE i % 5 WHEN 0 THEN 'Kyoto' WHEN 1 THEN 'Lisbon' ELSE 'Oslo' END || '?'
      ELSE 'Take a light jacket; the ' || CASE i % 3 WHEN 0 THEN 'umbrella' ELSE 'scarf' END || ' helps in the evening (заметка ' || i || ').' END,
      i FROM n`, [smallChats]);
  for (const [id, title, count, minutes] of [['bench-short', 'Bench short chat', shortN, 900000], ['bench-long', 'Bench long chat', longN, 900001]]) {
    await run(`INSERT INTO conversations (id, title, provider_id, model, created_at, updated_at)
      VALUES ($1, $2, $3, 'scripted-model', strftime('%Y-%m-%dT%H:%M:%fZ', '2025-01-01', '+' || $4 || ' minutes'), strftime('%Y-%m-%dT%H:%M:%fZ', '2025-01-01', '+' || $4 || ' minutes'))`,
      [id, title, providerId, minutes]);
    await run(`WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $2)
      INSERT INTO messages (id, conversation_id, role, content, sequence)
      SELECT $1 || '-' || i, $1, CASE i % 2 WHEN 1 THEN 'user' ELSE 'assistant' END,
        CASE i % 2 WHEN 1 THEN 'Question ' || i || ': how does part ' || i || ' of the pipeline work, and what does the lighthouse log say? Вопрос о детали ' || i || '.'
        ELSE '## Part ' || i || ${nl} || ${nl} || 'The step reads **its input**, checks it against [the guide](https://example.com/guide/' || i || ') and writes \`result-' || i || '\`.'
          || CASE i % 7 WHEN 0 THEN ' ' || replace(hex(zeroblob(40)), '00', 'More detail about the stage and why it matters. ') ELSE '' END || ${nl} || ${nl}
          || '- first point of ' || i || ${nl} || '- second point, with *emphasis*' || ${nl} || '- third point: the lighthouse is ' || CASE i % 50 WHEN 0 THEN 'blue' ELSE 'white' END || ${nl} || ${nl}
          || '\`\`\`js' || ${nl} || 'const part = ' || i || ';' || ${nl} || 'console.log(part * 2);' || ${nl} || '\`\`\`' || ${nl}
          || CASE i % 10 WHEN 0 THEN ${nl} || '| stage | state |' || ${nl} || '| --- | --- |' || ${nl} || '| read | done |' || ${nl} || '| write | ' || i || ' |' || ${nl} ELSE '' END
        END, i FROM n`, [id, count]);
  }
  await run('COMMIT');
  await ipc.invoke('sqlite_close', {sessionId});
  done('ok');
})().catch((e) => done(String(e)));
"""

# Opens a chat from the list; resolves once a frame shows its last message.
OPEN = """
const done = arguments[arguments.length - 1]; const [id, last] = [arguments[0], arguments[1]];
const button = document.querySelector(`.chat-list li[data-conversation-id="${id}"] .conv`);
if (!button) return done(null);
const t0 = performance.now();
button.click();
// The chat's messages shown at its end (opened from an empty chat; the list draws only the messages
// near the view, and answers streamed in earlier rounds follow the seeded last message).
const check = () => {
  const list = document.querySelector('.messages');
  const end = list && list.querySelector('.msg') && list.scrollHeight - list.scrollTop - list.clientHeight <= 4;
  if (end && document.querySelector('.chat-list li.active')?.dataset.conversationId === id)
    requestAnimationFrame(() => done({ms: performance.now() - t0, elements: document.querySelector('.messages').getElementsByTagName('*').length,
      height: document.querySelector('.messages').scrollHeight}));
  else requestAnimationFrame(check);
};
requestAnimationFrame(check);
"""

# The floor: the same rows by the same query, inserted as plain HTML into the page.
PLAIN_OPEN = """
const done = arguments[arguments.length - 1]; const ipc = window.__VF_IPC__; const [id, keep] = [arguments[0], arguments[1]];
(async () => {
  const t0 = performance.now();
  const o = await ipc.invoke('sqlite_open', {path: 'sqlite:veldra-fenn.db', staleSessionReplacementKey: null});
  const sessionId = typeof o === 'string' ? o : o.sessionId;
  const rows = await ipc.invoke('sqlite_select', {sessionId, sql: 'SELECT id, conversation_id, role, content, tool_calls, metadata, sequence, created_at FROM messages WHERE conversation_id = $1 ORDER BY sequence, created_at', values: [id]});
  const esc = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;');
  const box = document.createElement('div');
  box.id = 'bench-plain-open';
  box.style.cssText = 'position:fixed;inset:0;overflow:auto;background:#fff;z-index:99999;white-space:pre-wrap';
  box.innerHTML = rows.map((r) => `<article class="plain" data-id="${r.id}"><div>${esc(r.content)}</div></article>`).join('');
  document.body.appendChild(box);
  box.scrollTop = box.scrollHeight;
  requestAnimationFrame(() => {
    const ms = performance.now() - t0;
    void ipc.invoke('sqlite_close', {sessionId});
    requestAnimationFrame(() => { if (!keep) box.remove(); done({ms, rows: rows.length}); });
  });
})().catch((e) => done(String(e)));
"""

# Key-to-frame: every input event of the field, with the wall time of the first frame after it.
KEYS_LISTEN = """
const f = document.querySelector(arguments[0]);
window.__benchFrames = [];
window.__benchListen?.();
const on = () => {
  const n = f.value.length;
  requestAnimationFrame(() => window.__benchFrames.push({n, t: performance.timeOrigin + performance.now()}));
};
f.addEventListener('input', on);
window.__benchListen = () => f.removeEventListener('input', on);
f.focus();
return f.value.length;
"""

# Search: the time of the last input and of the first frame with hits after it.
SEARCH_WAIT = """
const done = arguments[arguments.length - 1]; const want = arguments[0];
const box = document.getElementById('history-search');
const check = () => {
  const hits = document.querySelector('.history-hits');
  // The frame after the hits went in (taken by the listener: this script may start after it).
  if (box.value === want && hits && window.__benchShownAt !== undefined) done({shown: window.__benchShownAt, last: window.__benchLastKey,
    asked: window.__benchAskedAt, answered: window.__benchHitsAt, hits: hits.children.length});
  else if (document.getElementById('history-no-hits')) done({none: true});
  else requestAnimationFrame(check);
};
check();
"""

SEARCH_LISTEN = """
const box = document.getElementById('history-search');
window.__benchLastKey = undefined; window.__benchHitsAt = undefined; window.__benchShownAt = undefined;
window.__benchAskedAt = undefined;
window.__benchSearch?.();
const onInput = () => {
  window.__benchLastKey = performance.now();
  window.__benchHitsAt = window.__benchShownAt = window.__benchAskedAt = undefined;
};
const obs = new MutationObserver((records) => {
  if (window.__benchLastKey === undefined || window.__benchHitsAt !== undefined) return;
  // The box's region is marked busy (aria-busy) from when its delay ends and it asks the back-end
  // until the answer is in: that span is the command as this search ran it, in this round. (Builds
  // before that mark showed their status at once instead.)
  const region = box.parentElement;
  const busy = region.getAttribute('aria-busy') === 'true' || region.querySelector('[role=status]') !== null;
  if (busy && window.__benchAskedAt === undefined) window.__benchAskedAt = performance.now();
  // Hits of the last query: the box has asked since the last key and is no longer searching (hits
  // of an earlier query may still show before that).
  if (window.__benchAskedAt !== undefined && !busy && document.querySelector('.history-hits')) {
    const at = window.__benchHitsAt = performance.now();
    requestAnimationFrame(() => { if (window.__benchHitsAt === at) window.__benchShownAt = performance.now(); });
  }
});
obs.observe(box.parentElement, {childList: true, subtree: true, attributes: true, attributeFilter: ['aria-busy']});
box.addEventListener('input', onInput);
window.__benchSearch = () => { obs.disconnect(); box.removeEventListener('input', onInput); };
box.focus();
"""

SEARCH_ALONE = """
const done = arguments[arguments.length - 1];
const t0 = performance.now();
window.__VF_IPC__.invoke('chat_history_search', {request: {query: arguments[0], limit: 20}})
  .then((h) => done({ms: performance.now() - t0, hits: h.length}), (e) => done(String(e)));
"""

# After a reload: page times of the boot and of the first frame that shows the chat list.
LIST_WAIT = """
const done = arguments[arguments.length - 1]; const want = arguments[0];
let booted = null; const early = document.querySelectorAll('.chat-list li').length > 0;
const check = () => {
  if (booted === null && document.documentElement.dataset.booted === 'main') booted = performance.now();
  if (document.querySelector(`.chat-list li[data-conversation-id="${want}"]`)) {
    const t = performance.now();
    requestAnimationFrame(() => done({shown: t, booted, early, items: document.querySelectorAll('.chat-list li').length}));
  } else requestAnimationFrame(check);
};
check();
"""

PLAIN_LIST = """
const done = arguments[arguments.length - 1]; const ipc = window.__VF_IPC__; const keep = arguments[0];
(async () => {
  const t0 = performance.now();
  const o = await ipc.invoke('sqlite_open', {path: 'sqlite:veldra-fenn.db', staleSessionReplacementKey: null});
  const sessionId = typeof o === 'string' ? o : o.sessionId;
  const rows = await ipc.invoke('sqlite_select', {sessionId, sql: 'SELECT id, title, workspace_path, provider_id, model, session_id, bot_id, directory_access_json, created_at, updated_at FROM conversations ORDER BY updated_at DESC, id', values: []});
  const esc = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;');
  const box = document.createElement('ul');
  box.id = 'bench-plain-list';
  box.style.cssText = 'position:fixed;left:0;top:0;bottom:0;width:260px;overflow:auto;background:#fff;z-index:99999;margin:0';
  box.innerHTML = rows.map((r) => `<li><button type="button">${esc(r.title)}</button></li>`).join('');
  document.body.appendChild(box);
  requestAnimationFrame(() => {
    const ms = performance.now() - t0;
    void ipc.invoke('sqlite_close', {sessionId});
    if (!keep) box.remove();
    done({ms, rows: rows.length});
  });
})().catch((e) => done(String(e)));
"""


# Scrolls an element down from its top by `step` pixels a frame for `count` frames, as a script or a
# wheel held down would: the distance it moved against the distance asked, and the gaps between the
# frames (the first gap is the one after the first step).
SCROLL_STEPS = """
const done = arguments[arguments.length - 1]; const [sel, step, count] = [arguments[0], arguments[1], arguments[2]];
const list = document.querySelector(sel);
list.scrollTop = 0;
let frames = 0, t0 = 0, last = 0, start = 0; const gaps = [];
const tick = (t) => {
  if (!t0) { t0 = last = t; start = list.scrollTop; requestAnimationFrame(tick); return; }
  if (frames) gaps.push(t - last);
  last = t;
  if (frames++ < count) { list.scrollTop += step; requestAnimationFrame(tick); return; }
  done({moved: list.scrollTop - start, asked: step * count, gaps, ms: t - t0, room: list.scrollHeight - list.clientHeight - start});
};
// Two frames at the top first, so the first rows are drawn before the clock starts.
requestAnimationFrame(() => requestAnimationFrame(tick));
"""

# The middle of an element in the window, with its scroll offset, once it is at its top.
TO_TOP = """
const done = arguments[arguments.length - 1]; const el = document.querySelector(arguments[0]);
el.scrollTop = 0;
requestAnimationFrame(() => requestAnimationFrame(() => { const b = el.getBoundingClientRect();
  done({x: Math.round(b.left + b.width / 2), y: Math.round(b.top + b.height / 2), top: el.scrollTop}); }));
"""

# The page's wakers: every timer, frame and message-channel callback that runs from here on, counted
# by the stack that armed it (a loop that re-arms itself shows as one stack with many runs).
WAKERS_START = r"""
const w = window; if (w.__benchWakers) return; const runs = new Map();
const armed = () => (new Error().stack || '').split('\n').slice(2, 7).map((l) => l.replace(/^.*?@/, '').replace(/^vfapp:\/\/localhost\//, '')).join(' < ');
const note = (kind, ms, stack) => { const k = `${kind}${ms === undefined ? '' : ' ' + ms + ' ms'}: ${stack}`; runs.set(k, (runs.get(k) || 0) + 1); };
const wrapTimer = (name) => { const orig = w[name]; w[name] = function (fn, ms, ...rest) { const s = armed();
  return orig.call(w, typeof fn === 'function' ? function (...a) { note(name, ms, s); return fn.apply(this, a); } : fn, ms, ...rest); }; };
wrapTimer('setTimeout'); wrapTimer('setInterval');
const raf = w.requestAnimationFrame; w.requestAnimationFrame = function (fn) { const s = armed(); return raf.call(w, (t) => { note('requestAnimationFrame', undefined, s); fn(t); }); };
const post = MessagePort.prototype.postMessage; MessagePort.prototype.postMessage = function (...a) { note('MessagePort.postMessage', undefined, armed()); return post.apply(this, a); };
const qm = w.queueMicrotask; w.queueMicrotask = function (fn) { const s = armed(); return qm.call(w, () => { note('queueMicrotask', undefined, s); fn(); }); };
for (const O of [w.ResizeObserver, w.IntersectionObserver, w.MutationObserver].filter(Boolean)) {
  const proto = O.prototype; const name = O.name; const observe = proto.observe;
  // The callback is taken by the constructor; count the deliveries through a wrapped constructor.
  w[name] = function (cb, opts) { const s = armed(); return new O((...a) => { note(name, undefined, s); cb(...a); }, opts); };
  w[name].prototype = proto; void observe;
}
w.__benchWakers = runs; w.__benchWakersFrom = performance.now();
"""

WAKERS_READ = r"""
const runs = window.__benchWakers; const span = (performance.now() - window.__benchWakersFrom) / 1000;
const a = document.activeElement;
return {span, runs: [...runs.entries()].sort((x, y) => y[1] - x[1]),
  animations: document.getAnimations().map((x) => `${x.constructor.name} ${x.animationName || x.transitionProperty || x.id || ''} on ${x.effect && x.effect.target ? x.effect.target.tagName.toLowerCase() + (x.effect.target.id ? '#' + x.effect.target.id : '') + '.' + [...x.effect.target.classList].join('.') : '?'} (${x.playState})`),
  active: a ? `${a.tagName.toLowerCase()}${a.id ? '#' + a.id : ''}${a.className ? '.' + String(a.className).split(' ').join('.') : ''}` : null,
  hidden: document.visibilityState, focus: document.hasFocus()};
"""

# The composer's centre in window pixels.
COMPOSER_CENTRE = ("const b = document.getElementById('composer').getBoundingClientRect();"
                   "return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];")


def anon_mib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Anonymous:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def thread_switches(pid):
    """Context switches of each live thread of `pid`, by thread id: (all, voluntary). A voluntary
    switch is the thread going to sleep, so each one is a wake to come; the others are the thread
    put aside for another while it ran, which a loaded machine multiplies."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:  # the process ended (its counts so far stand)
        return out
    for tid in tids:
        n = woken = 0
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        count = int(line.split()[1])
                        n += count
                        if line.startswith("voluntary"):
                            woken += count
        except OSError:
            continue
        out[tid] = (n, woken)
    return out


def cpu_seconds(pid):
    """CPU time of the whole process so far (threads that ended included); NaN once it has ended."""
    try:
        return cpu_ticks(pid) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return float("nan")


class SwitchCounter:
    """Context switches of a process over a span: its threads sampled every half second, so that a
    thread that starts meanwhile counts from zero and one that ends counts up to its last sample."""

    def __init__(self, pid):
        self.pid, self.last, self.total, self.woken = pid, thread_switches(pid), 0, 0
        self.by_name = {}

    def sample(self):
        now = thread_switches(self.pid)
        for tid, (n, woken) in now.items():
            was, was_woken = self.last.get(tid, (0, 0))
            d = n - was
            self.total += d
            self.woken += woken - was_woken
            if d:
                try:
                    with open(f"/proc/{self.pid}/task/{tid}/comm") as f:
                        name = f.read().strip()
                except OSError:
                    name = "?"
                self.by_name[name] = self.by_name.get(name, 0) + d
        self.last.update(now)

    def busiest(self, span, n=4):
        """The threads that switched most, by name, per second."""
        top = sorted(self.by_name.items(), key=lambda kv: -kv[1])[:n]
        return ", ".join(f"{name} {count / span:.2f}" for name, count in top)


def side_by_side(pids, seconds):
    """Context switches of each process of `pids` (by label) over the same `seconds`: the counters
    by label, and the span they cover."""
    counters = {k: SwitchCounter(p) for k, p in pids.items()}
    t0 = time.monotonic()
    while time.monotonic() < t0 + seconds:
        time.sleep(0.5)
        for c in counters.values():
            c.sample()
    return counters, time.monotonic() - t0


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, max(0, int(round(p / 100.0 * (len(s) - 1)))))]


def clock_offset(driver):
    """Page wall clock minus this script's, from the read with the shortest round trip (ms)."""
    best = None
    for _ in range(5):
        a = time.time() * 1000
        page = driver.script("return performance.timeOrigin + performance.now();")
        b = time.time() * 1000
        if best is None or b - a < best[0]:
            best = (b - a, page - (a + b) / 2)
    return best[1]


class Seeded(Subject):
    """The application started by itself (no WebDriver) on the seeded profile, on an X server of its own."""

    started = 0

    def __init__(self, binary, env, log=None):
        self.root, self.env = None, dict(env)
        # Each start reports its page process's housekeeping passes in a file of its own.
        Seeded.started += 1
        self.trace = os.path.join(env["HOME"], f"housekeeping-seeded-{Seeded.started}.txt")
        self.env["VF_PAGE_HOUSEKEEPING_TRACE"] = self.trace
        self.xvfb = Xvfb(self.env)
        self.bus = session_bus(self.env)
        self.log = None
        if log:
            # The host's trace names each event it hands the page.
            self.env["VF_LOG"] = "warn,veldra_fenn::desktop=trace"
            self.log = open(log, "w")
        self.proc = subprocess.Popen([binary], env=self.env, stdout=subprocess.DEVNULL, stderr=self.log or subprocess.DEVNULL)

    def passes_line(self, since, until):
        """The housekeeping passes of this start up to `until` (monotonic s), each by its time from
        `since`; those in the counted span (after `since`) marked."""
        got = [(c, t - since) for c, t in housekeeping_passes(self.trace) if t <= until]
        inside = [f"{c} at {t:.0f} s" for c, t in got if t >= 0]
        before = [f"{c} {-t:.0f} s before" for c, t in got if t < 0]
        return f"in the span: {', '.join(inside) or 'none'}; before it: {', '.join(before) or 'none'}"

    def close(self):
        stop((self.proc, self.bus), timeout=20)
        self.xvfb.close()
        if self.log:
            self.log.close()


class BareField(Subject):
    """The bare window with its text field (bench/bare_webview_window.cpp --field) on an X server of
    its own, its caret not blinking (gtk-cursor-blink off in its desktop settings)."""

    def __init__(self, binary):
        self.root, self.env = isolated_env()
        os.makedirs(os.path.join(self.env["XDG_CONFIG_HOME"], "gtk-3.0"))
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "gtk-3.0", "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-cursor-blink=false\n")
        self.xvfb = Xvfb(self.env)
        self.bus = session_bus(self.env)
        self.proc = subprocess.Popen([binary, "--field"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def click(self, x, y):
        window = wait_for(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Bare view$"], env=self.env,
                                                 capture_output=True, text=True, timeout=10).stdout.split(), 60, "the bare window")[0]
        time.sleep(2)  # its page loaded
        subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1"], env=self.env, check=True, timeout=10)


# The builds already said to check the page's contract.
CHECKED = set()


class Bench:
    def __init__(self, binary, env, model):
        self.model = model
        self.env = dict(env, VF_PAGE_HOUSEKEEPING_TRACE=os.path.join(env["HOME"], "housekeeping-passes.txt"))
        self.driver = start(binary, self.env)
        click(self.driver, "#onboarding-skip")
        booted_main(self.driver)
        status, p = self.driver.invoke("app_configure_provider", {"input": {
            "action": "create", "type": "openai", "name": "Scripted", "api_key": "sk-bench", "base_url": model.url}})
        assert status == "ok", p
        t0 = time.monotonic()
        seeded = self.driver.async_script(SEED, p["id"], SHORT_N, LONG_N, SMALL_CHATS)
        assert seeded == "ok", seeded
        if self.driver.contract() is not None and binary not in CHECKED:
            CHECKED.add(binary)
            print(f"note: {binary} checks every answer the page receives against its contract (a test build): "
                  "its figures carry those checks, which a release build leaves out", flush=True)
        print(f"seeded {SMALL_CHATS + 2} chats, {SMALL_CHATS * 2 + SHORT_N + LONG_N} messages in {time.monotonic() - t0:.1f} s", flush=True)
        self.reload()
        self.window = one_window(env, 20, "the main window")
        self.web = find_processes(self.driver)["web"]

    def reload(self):
        self.driver.script("location.reload();")
        time.sleep(1)
        booted_main(self.driver)
        self.loaded = time.monotonic()
        wait_for(lambda: self.driver.script("return document.querySelector(`.chat-list li[data-conversation-id='bench-long']`) !== null || null;"),
                 60, "the chat list")

    def after_start_release(self):
        """Waits out the release the page's process runs once, ten seconds after a load (a full
        collection, with what loading left behind): a figure taken across it carries that too."""
        time.sleep(max(0.0, self.loaded + START_RELEASE_S - time.monotonic()))

    def new_chat(self):
        click(self.driver, "#new-chat")
        wait_for(lambda: self.driver.script("return document.querySelectorAll('.msg').length === 0 || null;"), 30, "an empty chat")

    def open(self, cid, n):
        self.new_chat()
        got = self.driver.async_script(OPEN, cid, f"{cid}-{n}")
        assert got, f"no list entry for {cid}"
        wait_for(lambda: idle(self.driver), 30, "the chat")
        return got

    def plain(self, cid, keep=False):
        return self.driver.async_script(PLAIN_OPEN, cid, keep)

    def settle(self, seconds):
        time.sleep(seconds)
        return anon_mib(self.web)

    def keys(self, count=75, gap=0.06):
        """Types `count` letters into the composer; answers the key-to-frame latencies (ms)."""
        base = self.driver.script(KEYS_LISTEN, "#composer")
        offset = clock_offset(self.driver)
        subprocess.run(["xdotool", "windowfocus", "--sync", self.window], env=self.env, check=True, timeout=10)
        sent = []
        for i in range(count):
            sent.append(time.time() * 1000 + offset)
            subprocess.run(["xdotool", "key", "abcdefghijklmnopqrstuvwxyz"[i % 26]], env=self.env, check=True, timeout=10)
            time.sleep(gap)
        wait_for(lambda: len(self.driver.script("return window.__benchFrames;")) >= count or None, 60, "the frames of the keys")
        frames = {f["n"]: f["t"] for f in self.driver.script("return window.__benchFrames;")}
        self.driver.script("window.__benchListen?.();")
        set_value(self.driver, "#composer", "")
        return [frames[base + i + 1] - sent[i] for i in range(count) if base + i + 1 in frames]

    def stream_keys(self):
        sentences = " ".join(f"Sentence {i} tells how step {i} of the long plan is checked." + ("\n\n" if i % 12 == 11 else "")
                             for i in range(3000))
        self.model.control(queue=[{"text": sentences, "chunkChars": 24, "chunkDelayMs": 2}])
        set_value(self.driver, "#composer", "Write the long plan, please.")
        click(self.driver, "#composer-send")
        wait_for(lambda: self.driver.script("return document.querySelector('.messages').dataset.assistantState === 'streaming' || null;"), 30,
                 "the answer to stream")
        lat = self.keys()
        still = self.driver.script("return document.querySelector('.messages').dataset.assistantState;") == "streaming"
        wait_for(lambda: idle(self.driver), 300, "the long answer")
        return lat, still

    def search(self, query):
        self.driver.script("const b = document.getElementById('history-search'); b.value = ''; b.dispatchEvent(new Event('input', {bubbles: true}));")
        wait_for(lambda: self.driver.script("return document.querySelector('.history-hits') === null || null;"), 10, "the hits to go")
        self.driver.script(SEARCH_LISTEN)
        subprocess.run(["xdotool", "windowfocus", "--sync", self.window], env=self.env, check=True, timeout=10)
        subprocess.run(["xdotool", "type", "--delay", "30", query], env=self.env, check=True, timeout=30)
        got = self.driver.async_script(SEARCH_WAIT, query)
        self.driver.script("window.__benchSearch?.();")
        assert not got.get("none"), f"no hits for {query!r}"
        # The command as this search ran it: from the box marking itself busy (the delay over, the
        # request sent) to the answer in. Where an earlier query's search was still out at the last
        # key, the request went out when the delay ended.
        asked = got["asked"] if got.get("asked") is not None else got["last"] + SEARCH_DELAY_MS
        return got["shown"] - got["last"], got["hits"], got["answered"] - asked

    def search_alone(self, query):
        got = self.driver.async_script(SEARCH_ALONE, query)
        assert isinstance(got, dict), got
        return got["ms"]

    def scroll(self, selector, step, count):
        return self.driver.async_script(SCROLL_STEPS, selector, step, count)

    def wheel(self, selector, clicks):
        """Real wheel clicks (down) with the pointer over `selector`, from its top: the distance it
        moved once it came to rest."""
        at = self.driver.async_script(TO_TOP, selector)
        subprocess.run(["xdotool", "mousemove", "--window", self.window, str(at["x"]), str(at["y"])], env=self.env, check=True, timeout=10)
        subprocess.run(["xdotool", "click", "--repeat", str(clicks), "--delay", "40", "5"], env=self.env, check=True, timeout=60)
        read = f"return document.querySelector({selector!r}).scrollTop;"
        last, still = None, 0
        deadline = time.monotonic() + 20
        while still < 5 and time.monotonic() < deadline:
            time.sleep(0.1)
            now = self.driver.script(read)
            still = still + 1 if now == last else 0
            last = now
        subprocess.run(["xdotool", "mousemove", "--window", self.window, "5", "5"], env=self.env, check=True, timeout=10)
        self.driver.async_script(TO_TOP, selector)
        return last - at["top"]

    def plain_list(self, keep=False):
        return self.driver.async_script(PLAIN_LIST, keep)

    def drop_plain(self):
        self.driver.script("document.getElementById('bench-plain-list')?.remove(); document.getElementById('bench-plain-open')?.remove();")

    def click_focused(self, floor, settle, seconds):
        """Context switches per second of the web process with the composer focused by a real click
        and left alone, beside a bare window whose field a real click focused (its caret not
        blinking, as a GTK entry's after the desktop's timeout), both counted over the same span
        after `settle` seconds (the desktop's timeout, 10 s here, and the host's rest after it).
        The click comes once the release of what the reload before it left is over (the idle
        figure's business, not the caret's); the passes that fell in the span are answered too."""
        released = self.after_load_release(self.loaded)
        print("the reload's release: " + (", ".join(f"{p[0]} {p[1] - self.loaded:.0f} s after it" for p in released) or "none"), flush=True)
        bare = BareField(floor)
        try:
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and len(bare.processes()) < 3:
                time.sleep(0.5)
            bare.click(220, 70)
            self.driver.script("document.activeElement?.blur();")
            r = self.driver.script(COMPOSER_CENTRE)
            subprocess.run(["xdotool", "mousemove", "--window", self.window, str(r[0]), str(r[1]), "click", "1"], env=self.env, check=True, timeout=10)
            focused = self.driver.script("return document.activeElement?.id ?? null;") == "composer"
            time.sleep(settle)
            t0 = time.monotonic()
            counters, span = side_by_side({"app": self.web, "bare": bare.processes()["web"]}, seconds)
            return ({k: c.total / span for k, c in counters.items()}, {k: c.woken / span for k, c in counters.items()}, focused,
                    {k: c.busiest(span, 3) for k, c in counters.items()}, [p[0] for p in self.passes(t0)])
        finally:
            bare.close()

    def composer_point(self):
        """Where the composer is in a window just started (the view a start shows), in window pixels."""
        self.reload()
        wait_for(lambda: idle(self.driver), 30, "the window after the reload")
        return self.driver.script(COMPOSER_CENTRE)

    def passes(self, since):
        """The housekeeping passes the page's process ran after `since` (monotonic seconds): which
        check ran each, and when."""
        return [p for p in housekeeping_passes(self.env["VF_PAGE_HOUSEKEEPING_TRACE"]) if p[1] > since]

    def after_load_release(self, since, most=90):
        """Waits out the release of what the load at `since` left and its settling (the engine sweeps
        for seconds after a full collection, and the page's process trims on its ticks of the next
        20 s): ten seconds after the load comes its pass, or its collection alone where the load
        grew the process by less than a step or an earlier pass still settles; a tick may find the
        process grown later. At most `most` seconds from `since`."""
        while time.monotonic() < since + most:
            got = self.passes(since)
            if got and time.monotonic() > got[-1][1] + HOUSEKEEPING_SETTLE_S:
                return got
            time.sleep(0.5)
        return self.passes(since)

    def list_after_reload(self):
        url = self.driver.url()
        self.driver.request("POST", self.driver.s("/url"), {"url": url})
        got = self.driver.async_script(LIST_WAIT, LONG)
        booted_main(self.driver)
        self.loaded = time.monotonic()
        return got

    def wakers(self, seconds):
        """What runs in the idle page over `seconds`: callbacks by the stack that armed them, the
        animations, the focused element."""
        self.reload()
        wait_for(lambda: idle(self.driver), 30, "the window after the reload")
        time.sleep(5)
        self.driver.script(WAKERS_START)
        time.sleep(seconds)
        return self.driver.script(WAKERS_READ)

    def caret(self, seconds=30):
        """The web process's switches per second with nothing focused, then in the 10 s after the
        composer takes the focus and in the `seconds` after those (a native entry stops blinking
        after gtk-cursor-blink-timeout, 10 s by default)."""
        def rate(span):
            c = SwitchCounter(self.web)
            t0 = time.monotonic()
            while time.monotonic() < t0 + span:
                time.sleep(0.5)
                c.sample()
            return c.total / (time.monotonic() - t0), c.busiest(time.monotonic() - t0, 3)
        self.driver.script("document.activeElement?.blur();")
        time.sleep(2)
        blurred = rate(seconds)
        self.driver.script("document.getElementById('composer').focus();")
        first = rate(10)
        after = rate(seconds)
        print(f"caret: web process {blurred[0]:.2f} cs/s with nothing focused ({blurred[1]}); composer focused: "
              f"{first[0]:.2f} cs/s in its first 10 s ({first[1]}), {after[0]:.2f} cs/s in the {seconds} s after ({after[1]})", flush=True)

    def close(self):
        self.driver.close()


def print_wakers(got):
    print(f"page wakers over {got['span']:.0f} s (document {got['hidden']}, focus {got['focus']}, active element {got['active']}):")
    for what, n in got["runs"]:
        print(f"  {n / got['span']:.2f}/s ({n}) {what}")
    print(f"  animations: {got['animations'] or 'none'}", flush=True)


def host_events(binary, env, seconds, settle):
    """The events the host hands the page over `seconds` of idle, by name, per second."""
    log = os.path.join(env["HOME"], "host-events.log")
    app = Seeded(binary, env, log=log)
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and len(app.processes()) < 3:
            time.sleep(0.5)
        time.sleep(settle)
        start = os.path.getsize(log)
        time.sleep(seconds)
        with open(log, errors="replace") as f:
            f.seek(start)
            lines = f.read().splitlines()
    finally:
        app.close()
    for what, marker in (("host events to the idle page", "event to the page: "), ("calls from the idle page", "call from the page: ")):
        names = {}
        for line in lines:
            if marker in line:
                # Plain or JSON lines (the name ends at the quote closing the message).
                name = line.split(marker, 1)[1].split('"', 1)[0].strip()
                names[name] = names.get(name, 0) + 1
        print(f"{what} over {seconds:.0f} s (from {settle:.0f} s after the start): "
              + (", ".join(f"{k} {v}" for k, v in sorted(names.items(), key=lambda kv: -kv[1])) or "none"), flush=True)


def times(a, b):
    """a against b as a ratio; 0 against 0 is no difference, not an infinite one."""
    if b:
        return f"{a / b:.2f}x"
    return "1.00x" if not a else "inf"


def median_line(label, values, unit="ms", fmt="{:.0f}"):
    vals = [v for v in values if v is not None]
    if not vals:
        return f"{label}: -"
    return f"{label}: {fmt.format(statistics.median(vals))} {unit} (rounds: {', '.join(fmt.format(v) for v in vals)})"


# The scrolls: the message list by MESSAGES_STEP pixels a frame for MESSAGES_FRAMES frames, the chat
# list and the plain list of its titles by LIST_STEP for LIST_FRAMES; WHEEL_CLICKS wheel clicks.
MESSAGES_STEP, MESSAGES_FRAMES, LIST_STEP, LIST_FRAMES, WHEEL_CLICKS = 2000, 150, 300, 200, 30
# The page's process releases what loading the page left ten seconds after the load: past it, with
# room for a late timer and the collection itself under load.
START_RELEASE_S = 14
# A pass's settling: the page's process trims on its ticks of the 20 s after it, while the engine sweeps.
HOUSEKEEPING_SETTLE_S = 22


def scroll_line(what, got):
    g = got["gaps"]
    return (f"{what}: moved {got['moved']:.0f} of {got['asked']} px asked (room {got['room']:.0f}); frames p50 {pct(g, 50):.0f} "
            f"p90 {pct(g, 90):.0f} max {max(g):.0f} ms")


def window_rounds(bench, rounds, floor, caret_settle, caret_seconds):
    out = {k: [] for k in ("open_long", "plain_long", "open_short", "plain_short", "mem_short", "mem_long", "mem_after",
                           "mem_scrolled", "keys_idle", "keys_stream", "search_page", "search_alone", "search_command", "list_shown",
                           "list_booted", "plain_list", "mem_list", "messages_scroll", "list_scroll", "plain_scroll",
                           "messages_wheel", "plain_messages_wheel", "list_wheel", "plain_list_wheel", "caret_app", "caret_bare", "caret_woken_app",
                           "caret_woken_bare")}
    queries = ["lighthouse blue", "umbrella", "Kyoto"]
    for r in range(rounds):
        app_first = r % 2 == 0
        for cid, n, key in ((LONG, LONG_N, "long"), (SHORT, SHORT_N, "short")):
            pair = [("app", lambda: bench.open(cid, n)), ("plain", lambda: bench.plain(cid))]
            for who, fn in (pair if app_first else pair[::-1]):
                got = fn()
                out[("open_" if who == "app" else "plain_") + key].append(got["ms"])
                extra = f", {got['elements']} elements, {got['height']} px tall" if who == "app" else f" ({got['rows']} rows)"
                print(f"round {r + 1}: open {key} chat {who}: {got['ms']:.0f} ms{extra}", flush=True)
        # Memory: the short chat, the long one, then back to the short one for 30 s.
        bench.open(SHORT, SHORT_N)
        out["mem_short"].append(bench.settle(8))
        bench.open(LONG, LONG_N)
        out["mem_long"].append(bench.settle(8))
        bench.open(SHORT, SHORT_N)
        out["mem_after"].append(bench.settle(30))
        # Again with the long chat scrolled through from its top first (by script, a step a frame).
        bench.open(LONG, LONG_N)
        got = bench.scroll(".messages", MESSAGES_STEP, MESSAGES_FRAMES)
        out["messages_scroll"].append(got)
        print(f"round {r + 1}: " + scroll_line("message list scrolled by script", got), flush=True)
        bench.open(SHORT, SHORT_N)
        out["mem_scrolled"].append(bench.settle(30))
        print(f"round {r + 1}: web anonymous MiB: short chat {out['mem_short'][-1]:.1f}, long chat {out['mem_long'][-1]:.1f}, "
              f"30 s after switching back {out['mem_after'][-1]:.1f}; 30 s after switching back from the long chat "
              f"scrolled through {out['mem_scrolled'][-1]:.1f}", flush=True)
        # Keys in the short chat: idle and while an answer streams (order alternates).
        kinds = [("idle", lambda: (bench.keys(), True)), ("stream", bench.stream_keys)]
        for kind, fn in (kinds if app_first else kinds[::-1]):
            lat, streamed = fn()
            out["keys_" + kind].append(lat)
            print(f"round {r + 1}: keys {kind}: p50 {pct(lat, 50):.0f} p90 {pct(lat, 90):.0f} max {max(lat):.0f} ms over {len(lat)} keys"
                  + ("" if streamed else " (the answer ended before the last key)"), flush=True)
        # Search as typed, against the command alone.
        q = queries[r % len(queries)]
        # The query once before either is timed: otherwise whichever runs first reads the index cold
        # and the other finds it warm, and the floor is not the same work as the search it is set beside.
        bench.search_alone(q)
        pair = [("page", lambda: bench.search(q)), ("alone", lambda: (bench.search_alone(q), None, None))]
        for who, fn in (pair if app_first else pair[::-1]):
            ms, hits, command = fn()
            out["search_" + who].append(ms)
            if command is not None:
                out["search_command"].append(command)
            print(f"round {r + 1}: search {q!r} {who}: {ms:.0f} ms" + (f" ({hits} hits shown; its command {command:.0f} ms, "
                  f"beyond the delay and it {ms - SEARCH_DELAY_MS - command:.0f} ms)" if hits is not None else ""), flush=True)
        # The chat list after a reload; the plain list of the same titles.
        got = bench.list_after_reload()
        out["list_shown"].append(got["shown"])
        out["list_booted"].append(got["booted"])
        wait_for(lambda: idle(bench.driver), 30, "the window after the reload")
        out["mem_list"].append(bench.settle(5))
        # The idle composer focused by a real click (no key has reached the reloaded page yet: once
        # one has, the engine starts a caret over each time it draws it), beside the bare window.
        rates, woken, focused, busiest, passes = bench.click_focused(floor, caret_settle, caret_seconds)
        for k in ("app", "bare"):
            out["caret_" + k].append(rates[k])
            out["caret_woken_" + k].append(woken[k])
        print(f"round {r + 1}: composer focused by a click{'' if focused else ' (it did not take the focus)'} and left alone: "
              f"web process {rates['app']:.2f} cs/s, {woken['app']:.2f} of them voluntary ({busiest['app']}); the bare window's "
              f"clicked field {rates['bare']:.2f} cs/s, {woken['bare']:.2f} voluntary ({busiest['bare']}); housekeeping passes "
              f"in the span: {', '.join(passes) or 'none'}", flush=True)
        plain = bench.plain_list()
        out["plain_list"].append(plain["ms"])
        print(f"round {r + 1}: chat list after a reload: shown at {got['shown']:.0f} ms (booted at "
              f"{got['booted'] if got['booted'] is None else round(got['booted'])} ms{', already there when looked at' if got['early'] else ''}); "
              f"{got['items']} entries drawn; plain list of {plain['rows']} titles {plain['ms']:.0f} ms; web anonymous {out['mem_list'][-1]:.1f} MiB", flush=True)
        # The chat list and the plain list of its titles scrolled by script, then by the wheel.
        pair = [("list", lambda: bench.scroll(".chat-list", LIST_STEP, LIST_FRAMES)),
                ("plain", lambda: (bench.plain_list(True), bench.scroll("#bench-plain-list", LIST_STEP, LIST_FRAMES), bench.drop_plain())[1])]
        for who, fn in (pair if app_first else pair[::-1]):
            t0, threads = time.monotonic(), SwitchCounter(bench.web)
            got = fn()
            threads.sample()
            out[who + "_scroll"].append(got)
            print(f"round {r + 1}: " + scroll_line("chat list scrolled by script" if who == "list" else "plain list of its titles", got)
                  + f"; housekeeping passes meanwhile: {', '.join(p[0] for p in bench.passes(t0)) or 'none'}; the web process's "
                  f"threads that switched most ({threads.busiest(time.monotonic() - t0)})", flush=True)
        pair = [("list", lambda: bench.wheel(".chat-list", WHEEL_CLICKS)),
                ("plain_list", lambda: (bench.plain_list(True), bench.wheel("#bench-plain-list", WHEEL_CLICKS), bench.drop_plain())[1])]
        for who, fn in (pair if app_first else pair[::-1]):
            out[who + "_wheel"].append(fn())
        bench.open(LONG, LONG_N)
        pair = [("messages", lambda: bench.wheel(".messages", WHEEL_CLICKS)),
                ("plain_messages", lambda: (bench.plain(LONG, True), bench.wheel("#bench-plain-open", WHEEL_CLICKS), bench.drop_plain())[1])]
        for who, fn in (pair if app_first else pair[::-1]):
            out[who + "_wheel"].append(fn())
        print(f"round {r + 1}: {WHEEL_CLICKS} wheel clicks: chat list moved {out['list_wheel'][-1]:.0f} px, the plain list "
              f"{out['plain_list_wheel'][-1]:.0f} px; message list {out['messages_wheel'][-1]:.0f} px, the plain messages "
              f"{out['plain_messages_wheel'][-1]:.0f} px", flush=True)
    return out


def screen(env, path):
    """The X server's whole screen, as a picture at `path`."""
    subprocess.run(["import", "-window", "root", path], env=env, check=True, timeout=30)


def changed_pixels(a, b):
    """How many pixels differ between two pictures (ImageMagick's absolute error count)."""
    got = subprocess.run(["compare", "-metric", "AE", a, b, "null:"], capture_output=True, text=True, timeout=30)
    if got.returncode > 1:  # 0: alike, 1: different, 2: could not compare
        raise SystemExit(f"compare: {got.stderr.strip()}")
    return int(float(got.stderr.split()[0]))


def unattended_rounds(binary, floor, env, rounds, point, start_settle, settle, seconds):
    """The composer focused by a real click in the application as a user runs it: started by itself
    on the seeded profile, no WebDriver session attached (whose inspector messages wake the web
    process on their own), clicked at `point` (where the window test found the composer), beside the
    bare window's clicked field, both counted over the same span after `settle` seconds. The click
    comes `start_settle` seconds after the start, once the collections that follow the start-up are
    over (the idle figure's business, not the caret's). Whether the composer had the focus is told
    afterwards: three typed letters must show on the screen."""
    out = {"app": [], "bare": [], "focused": [], "woken_app": [], "woken_bare": []}
    for r in range(rounds):
        app = Seeded(binary, env)
        bare = None
        try:
            wait_for(lambda: len(app.processes()) == 3, 120, "the application's three processes")
            started = time.monotonic()
            window = one_window(app.env, 60, "the main window")
            bare = BareField(floor)
            wait_for(lambda: len(bare.processes()) == 3, 120, "the bare window's three processes")
            time.sleep(max(0.0, started + start_settle - time.monotonic()))
            bare.click(220, 70)
            subprocess.run(["xdotool", "mousemove", "--window", window, str(point[0]), str(point[1]), "click", "1"],
                           env=app.env, check=True, timeout=10)
            time.sleep(settle)
            t0 = time.monotonic()
            counters, span = side_by_side({"app": app.processes()["web"], "bare": bare.processes()["web"]}, seconds)
            shots = [os.path.join(app.env["HOME"], f"composer-{k}.png") for k in ("before", "typed")]
            screen(app.env, shots[0])
            subprocess.run(["xdotool", "type", "--delay", "60", "WWW"], env=app.env, check=True, timeout=10)
            time.sleep(1)
            screen(app.env, shots[1])
            focused = changed_pixels(*shots) > 100
            passes = app.passes_line(t0, t0 + span)
            out["focused"].append(focused)
            for k, c in counters.items():
                out[k].append(c.total / span)
                out["woken_" + k].append(c.woken / span)
            print(f"unattended round {r + 1} ({span:.0f} s): composer focused by a click{'' if focused else ' (typed letters did not show: not focused)'}: "
                  f"web process {out['app'][-1]:.2f} cs/s, {out['woken_app'][-1]:.2f} voluntary ({counters['app'].busiest(span, 3)}); "
                  f"the bare window's clicked field {out['bare'][-1]:.2f} cs/s, {out['woken_bare'][-1]:.2f} voluntary "
                  f"({counters['bare'].busiest(span, 3)}); the page's housekeeping passes {passes}", flush=True)
        finally:
            if bare:
                bare.close()
            app.close()
    return out


def idle_rounds(binary, floor_binary, env, rounds, seconds, settle):
    """The application on the seeded profile and the bare window side by side, started in
    alternating order; counters read at the start and the end of `seconds`."""
    out = {"app": [], "bare": []}
    for r in range(rounds):
        subjects = {}
        order = [("app", lambda: Seeded(binary, env)), ("bare", lambda: Subject(floor_binary))]
        for who, make in (order if r % 2 == 0 else order[::-1]):
            subjects[who] = make()
        try:
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and not all(len(s.processes()) == 3 for s in subjects.values()):
                time.sleep(0.5)
            time.sleep(settle)
            procs = {w: s.processes() for w, s in subjects.items()}
            switches = {w: {k: SwitchCounter(p) for k, p in ps.items()} for w, ps in procs.items()}
            cpu0 = {w: {k: cpu_seconds(p) for k, p in ps.items()} for w, ps in procs.items()}
            t0 = time.monotonic()
            while time.monotonic() < t0 + seconds:
                time.sleep(0.5)
                for per in switches.values():
                    for c in per.values():
                        c.sample()
            span = time.monotonic() - t0
            for who, ps in procs.items():
                out[who].append({k: (switches[who][k].total / span, (cpu_seconds(p) - cpu0[who][k]) / span) for k, p in ps.items()})
            line = "; ".join(f"{who} " + ", ".join(f"{k} {v[0]:.2f} cs/s {v[1] * 1000:.2f} ms/s" for k, v in sorted(out[who][-1].items()))
                             for who in ("app", "bare"))
            print(f"idle round {r + 1} ({span:.0f} s): {line}", flush=True)
            print(f"  the app's housekeeping passes {subjects['app'].passes_line(t0, t0 + span)}", flush=True)
            for who in ("app", "bare"):
                print(f"  {who} threads that woke most (cs/s): " + "; ".join(f"{k}: {c.busiest(span)}" for k, c in sorted(switches[who].items())), flush=True)
        finally:
            for s in subjects.values():
                s.close()
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("app")
    ap.add_argument("floor")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--idle-seconds", type=float, default=120.0, help="seconds each idle round is counted (0: no idle rounds)")
    ap.add_argument("--settle", type=float, default=20.0, help="seconds before the idle counters are read")
    ap.add_argument("--caret-settle", type=float, default=16.0,
                    help="seconds from the click into the composer to the count (the desktop's 10 s blink timeout and the rest after it)")
    ap.add_argument("--caret-seconds", type=float, default=120.0,
                    help="seconds the click-focused composer is counted (long enough that the one wake the engine takes to end "
                         "a caret it no longer blinks, 10 s after the rest, weighs as it would over a long read)")
    ap.add_argument("--start-settle", type=float, default=45.0,
                    help="seconds from the start of the application (no WebDriver) to the click into its composer")
    ap.add_argument("--no-idle", action="store_true", help="neither the idle figures nor the click-focused composer without WebDriver")
    ap.add_argument("--no-window", action="store_true",
                    help="only the idle figures and the click-focused composer without WebDriver (the profile is still seeded)")
    ap.add_argument("--wakers", type=float, default=0.0, metavar="SECONDS",
                    help="list what runs in the idle page over SECONDS (timers, frames, observers, animations, host events)")
    a = ap.parse_args()
    print(f"load before: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}", flush=True)

    root, env = isolated_env()
    xvfb = Xvfb(env)
    model = ModelServer()
    bench = None
    w = None
    unattended = None
    try:
        bench = Bench(a.app, env, model)
        if a.wakers:
            print_wakers(bench.wakers(a.wakers))
            bench.caret()
        if not a.no_window:
            w = window_rounds(bench, a.rounds, a.floor, a.caret_settle, a.caret_seconds)
        point = None if a.no_idle else bench.composer_point()
        bench.close()
        bench = None
        xvfb.close()
        xvfb = None
        if a.wakers:
            host_events(a.app, env, a.wakers, a.settle)
        idle = None if a.no_idle or not a.idle_seconds else idle_rounds(a.app, a.floor, env, a.rounds, a.idle_seconds, a.settle)
        unattended = None if a.no_idle else unattended_rounds(a.app, a.floor, env, a.rounds, point, a.start_settle, a.caret_settle,
                                                                a.caret_seconds)
    finally:
        if bench:
            bench.close()
        if xvfb:
            xvfb.close()
        model.close()
        shutil.rmtree(root, ignore_errors=True)

    print("\nmedians of the rounds")
    if w:
        m = {k: statistics.median(v) for k, v in w.items() if v and not isinstance(v[0], (list, dict)) and None not in v}
        print(median_line("open 5,000-message chat", w["open_long"]) + f"; plain HTML {m['plain_long']:.0f} ms: {m['open_long'] / m['plain_long']:.2f}x (goal 1.3x)")
        print(median_line("open 200-message chat", w["open_short"]) + f"; plain HTML {m['plain_short']:.0f} ms: {m['open_short'] / m['plain_short']:.2f}x")
        print(f"web anonymous: 200-message chat {m['mem_short']:.1f} MiB; 5,000-message chat {m['mem_long']:.1f} MiB "
              f"({m['mem_long'] - m['mem_short']:+.1f}, goal 60); 30 s after switching back {m['mem_after']:.1f} MiB "
              f"({m['mem_after'] - m['mem_short']:+.1f}, goal 20); 30 s after switching back from it scrolled through "
              f"{m['mem_scrolled']:.1f} MiB ({m['mem_scrolled'] - m['mem_short']:+.1f} over the 200-message chat, goal 20; "
              f"{m['mem_scrolled'] - m['mem_after']:+.1f} beside the figure without the scroll; rounds "
              + ", ".join(f"{x - y:+.1f}" for x, y in zip(w["mem_scrolled"], w["mem_short"])) + ")")
        for kind in ("idle", "stream"):
            rs = w["keys_" + kind]
            print(f"keys {kind}: p50 {statistics.median(pct(x, 50) for x in rs):.0f}, p90 {statistics.median(pct(x, 90) for x in rs):.0f}, "
                  f"max {statistics.median(max(x) for x in rs):.0f} ms")
        p90i = statistics.median(pct(x, 90) for x in w["keys_idle"])
        p90s = statistics.median(pct(x, 90) for x in w["keys_stream"])
        print(f"keys: streaming p90 / idle p90 {p90s / p90i:.2f}x (goal 1.5x); streaming max {statistics.median(max(x) for x in w['keys_stream']):.0f} ms (goal < 100)")
        # Beyond the delay and the command as the same search ran it (the command called alone, in
        # another moment of a loaded machine, differs from it by more than the figure sought).
        beyond = [p - SEARCH_DELAY_MS - c for p, c in zip(w["search_page"], w["search_command"])]
        bare = [p - SEARCH_DELAY_MS - c for p, c in zip(w["search_page"], w["search_alone"])]
        print(median_line("search: last key to hits on screen", w["search_page"]) + f"; the command alone {m['search_alone']:.1f} ms, "
              f"as the search ran it {m['search_command']:.1f} ms; beyond the {SEARCH_DELAY_MS} ms debounce and the command as the "
              f"search ran it {statistics.median(beyond):.0f} ms (rounds " + ", ".join(f"{b:.0f}" for b in beyond) + "), and the bare "
              f"command {statistics.median(bare):.0f} ms (goal 30; rounds " + ", ".join(f"{b:.0f}" for b in bare) + ")")
        print(median_line("chat list shown after a reload", w["list_shown"]) + f"; plain list of the same titles {m['plain_list']:.0f} ms: "
              f"{m['list_shown'] / m['plain_list']:.2f}x (goal 1.5x); web anonymous {m['mem_list']:.1f} MiB")
        for what, key, plain in (("message list", "messages_scroll", None), ("chat list", "list_scroll", "plain_scroll")):
            rs = w[key]
            line = (f"{what} scrolled by script: moved {statistics.median(x['moved'] for x in rs):.0f} of {rs[0]['asked']} px asked "
                    f"(rounds " + ", ".join(f"{x['moved']:.0f}" for x in rs) + ")")
            if plain:
                for fig, f in (("p90 frame gap", lambda g: pct(g, 90)), ("longest frame", max)):
                    a = statistics.median(f(x["gaps"]) for x in rs)
                    b = statistics.median(f(x["gaps"]) for x in w[plain])
                    line += f"; {fig} {a:.0f} ms against {b:.0f} ms for the plain list ({a / b:.2f}x, goal 1.5x)"
            print(line)
        print(f"{WHEEL_CLICKS} wheel clicks: chat list {statistics.median(w['list_wheel']):.0f} px against {statistics.median(w['plain_list_wheel']):.0f} px "
              f"for the plain list; message list {statistics.median(w['messages_wheel']):.0f} px against "
              f"{statistics.median(w['plain_messages_wheel']):.0f} px for the plain messages")
        print(f"composer focused by a click, idle: web process {m['caret_app']:.2f} context switches/s against {m['caret_bare']:.2f} for the "
              f"bare window's clicked field ({times(m['caret_app'], m['caret_bare'])}, goal 2x; rounds "
              + ", ".join(f"{x:.2f}" for x in w["caret_app"]) + f"); of them voluntary (the process going to sleep, each a wake): "
              f"{m['caret_woken_app']:.2f} against {m['caret_woken_bare']:.2f} ("
              f"{times(m['caret_woken_app'], m['caret_woken_bare'])}; rounds "
              + ", ".join(f"{x:.2f}" for x in w["caret_woken_app"]) + ")")
    if idle:
        for kind in ("ui", "web", "network"):
            a_cs = statistics.median(r[kind][0] for r in idle["app"])
            b_cs = statistics.median(r[kind][0] for r in idle["bare"])
            a_cpu = statistics.median(r[kind][1] for r in idle["app"])
            b_cpu = statistics.median(r[kind][1] for r in idle["bare"])
            print(f"idle {kind}: {a_cs:.2f} context switches/s against {b_cs:.2f} ({times(a_cs, b_cs)}); "
                  f"CPU {a_cpu * 1000:.2f} ms/s against {b_cpu * 1000:.2f} ({times(a_cpu, b_cpu)})")
    if unattended:
        a_cs, b_cs = statistics.median(unattended["app"]), statistics.median(unattended["bare"])
        print(f"composer focused by a click, idle, no WebDriver session: web process {a_cs:.2f} context switches/s against {b_cs:.2f} "
              f"for the bare window's clicked field ({times(a_cs, b_cs)}, goal 2x; rounds "
              + ", ".join(f"{x:.2f}/{y:.2f}" + ("" if f else " (not focused)") for x, y, f in zip(unattended["app"], unattended["bare"], unattended["focused"]))
              + f"); of them voluntary {statistics.median(unattended['woken_app']):.2f} against {statistics.median(unattended['woken_bare']):.2f}")
    print(f"load after: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
