"""Conversation view figures in the real application under Xvfb (run by hand):

    dbus-run-session -- python3 bench/chat_window_bench.py build/src/app/veldra-fenn

1. A conversation of 1,000 stored messages: time from the click to the first paint showing them,
   and the longest gap between frames while a script scrolls through it.
2. An answer of 10,000 one-character deltas from the scripted model server, rendered in the chat,
   beside the floor: the same stream read raw through the page's plugin:http in the same run.
"""

import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "desktop"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app"))
from windowkit import Xvfb, WebDriver, isolated_env, wait_for  # noqa: E402
from chat_window_test import ModelServer, booted_main, click, idle, send  # noqa: E402

SEED = """
const done = arguments[arguments.length - 1]; const ipc = window.__VF_IPC__;
(async () => {
  const o = await ipc.invoke('sqlite_open', {path: 'sqlite:veldra-fenn.db', staleSessionReplacementKey: null});
  const sessionId = typeof o === 'string' ? o : o.sessionId;
  const run = (sql, values = []) => ipc.invoke('sqlite_execute', {sessionId, sql, values});
  await run("INSERT INTO conversations (id, title, provider_id, model) VALUES ('bench-conv', 'Bench conversation', $1, 'scripted-model')", [arguments[0]]);
  await run(`WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
    INSERT INTO messages (id, conversation_id, role, content, sequence)
    SELECT 'm' || i, 'bench-conv', CASE i % 2 WHEN 1 THEN 'user' ELSE 'assistant' END,
      CASE i % 2 WHEN 1 THEN 'Question number ' || i || ': how does part ' || i || ' work?'
      ELSE '## Answer ' || i || char(10) || char(10) || 'Some **bold** text, a [link](https://example.com/' || i || ') and \`code\`.' || char(10) || char(10)
        || '- first point' || char(10) || '- second point' || char(10) || char(10) || '\`\`\`' || char(10) || 'let x = ' || i || ';' || char(10) || '\`\`\`' END,
      i FROM n`);
  await ipc.invoke('sqlite_close', {sessionId});
  done('ok');
})().catch((e) => done(String(e)));
"""

OPEN = """
const done = arguments[arguments.length - 1];
const t0 = performance.now();
[...document.querySelectorAll('.chat-list .conv')].find(b => b.textContent.includes('Bench conversation')).click();
const check = () => {
  if (document.querySelectorAll('.msg').length >= 1000) requestAnimationFrame(() => done(performance.now() - t0));
  else requestAnimationFrame(check);
};
requestAnimationFrame(check);
"""

SCROLL = """
const done = arguments[arguments.length - 1];
const el = document.querySelector('.messages'); el.scrollTop = 0;
let last = performance.now(), worst = 0, frames = 0;
const step = (t) => {
  worst = Math.max(worst, t - last); last = t; frames++;
  if (el.scrollTop + el.clientHeight >= el.scrollHeight - 2) return done({worst, frames, height: el.scrollHeight});
  el.scrollTop += 400;
  requestAnimationFrame(step);
};
requestAnimationFrame((t) => { last = t; requestAnimationFrame(step); });
"""

RAW = """
const done = arguments[arguments.length - 1]; const ipc = window.__VF_IPC__;
(async () => {
  const body = JSON.stringify({model: 'scripted-model', stream: true, messages: [{role: 'user', content: 'x'}]});
  const t0 = performance.now();
  const rid = await ipc.invoke('plugin:http|fetch', {clientConfig: {method: 'POST', url: arguments[0] + '/v1/chat/completions',
    headers: [['content-type', 'application/json']], data: body, connectTimeout: null, maxRedirections: null}});
  await ipc.invoke('plugin:http|fetch_send', {rid});
  let bytes = 0;
  for (;;) {
    const b = atob(await ipc.invoke('plugin:http|fetch_read_body', {rid}));
    bytes += b.length - 1;
    if (b.charCodeAt(b.length - 1) === 1) break;
  }
  done({ms: performance.now() - t0, bytes});
})().catch((e) => done(String(e)));
"""


def main(binary):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    model = ModelServer()
    driver = WebDriver(binary, env)
    try:
        wait_for(lambda: driver.script("return document.documentElement.dataset.booted || null;"), 40, "boot")
        click(driver, "#onboarding-skip")
        booted_main(driver)
        status, p = driver.invoke("app_configure_provider", {"input": {"action": "create", "type": "openai", "name": "Scripted",
                                                                       "api_key": "sk-bench", "base_url": model.url}})
        assert status == "ok", p
        assert driver.async_script(SEED, p["id"]) == "ok"
        driver.script("location.reload();")
        time.sleep(1)
        booted_main(driver)
        wait_for(lambda: driver.script("return [...document.querySelectorAll('.chat-list .conv')].some(b => b.textContent.includes('Bench')) || null;"), 20, "list")
        opened = driver.async_script(OPEN)
        scroll = driver.async_script(SCROLL)
        print(f"1,000 messages: first paint {opened:.0f} ms; scroll of {scroll['height']} px in {scroll['frames']} frames, longest frame gap {scroll['worst']:.1f} ms")

        text = "a" * 10000
        model.control(queue=[{"text": text, "chunkChars": 1}])
        raw = driver.async_script(RAW, model.url)
        model.control(queue=[{"text": text, "chunkChars": 1}, {"text": "Bench"}])
        t0 = time.monotonic()
        send(driver, "stream ten thousand deltas")
        wait_for(lambda: driver.script("return document.querySelector('.messages').dataset.assistantState !== 'idle' || null;"), 10, "start")
        wait_for(lambda: idle(driver), 120, "the answer")
        shown = time.monotonic() - t0
        got = driver.script("return [...document.querySelectorAll('.msg-assistant')].pop().innerText.split('\\n')[0].length;")
        print(f"10,000 deltas ({raw['bytes']} bytes of SSE): rendered in the chat in {shown * 1000:.0f} ms "
              f"({got} characters shown); raw plugin:http read of the same stream {raw['ms']:.0f} ms")
    finally:
        driver.close()
        model.close()
        xvfb.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
