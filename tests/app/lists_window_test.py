"""The chat list and the message list keep what the user is doing, in the real application under Xvfb
against the scripted model server, with the desktop's gtk-cursor-blink-timeout at 2 s (so the caret
rests, and its field is nudged, a few seconds after the last key). The column of New chat, the search
box and the chat list stays at its top as new chats come and a renamed chat moves to the top, with 28
and with 300 chats (seeded through the back-end's own commands). A rename typed into a chat's row and
a field in a message's row keep their text while the list is scrolled far from them and the caret
rests twice: scrolled back, the field still has the focus and what was typed, and Enter renames the
chat."""

import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, blinking_caret, check, failures, isolated_env, one_window, press, wait_for  # noqa: E402
from chat_window_test import ModelServer, booted_main, choose_model, click, idle, send, shot, start  # noqa: E402
from chat_list_window_test import active_id, select, titles  # noqa: E402
from long_chat_window_test import frames  # noqa: E402

TIMEOUT_S = 2
LONG, COUNT = "long-chat", 240

# Chats small-<first> to small-<last>, each a minute newer than the one before (the newest listed
# first), and the long chat, newer than all of them, with its messages.
SEED = r"""
const done = arguments[arguments.length - 1]; const ipc = window.__VF_IPC__;
const [providerId, first, last, id, count] = arguments;
(async () => {
  const o = await ipc.invoke('sqlite_open', {path: 'sqlite:veldra-fenn.db', staleSessionReplacementKey: null});
  const sessionId = typeof o === 'string' ? o : o.sessionId;
  const run = (sql, values = []) => ipc.invoke('sqlite_execute', {sessionId, sql, values});
  await run('BEGIN');
  await run(`WITH RECURSIVE n(i) AS (SELECT $2 UNION ALL SELECT i + 1 FROM n WHERE i < $3)
    INSERT INTO conversations (id, title, provider_id, model, created_at, updated_at)
    SELECT 'small-' || i, 'Заметки ' || i, $1, 'scripted-model', strftime('%Y-%m-%dT%H:%M:%fZ', '2025-01-01', '+' || i || ' minutes'),
      strftime('%Y-%m-%dT%H:%M:%fZ', '2025-01-01', '+' || i || ' minutes') FROM n`, [providerId, first, last]);
  if (count) {
    await run(`INSERT INTO conversations (id, title, provider_id, model, created_at, updated_at)
      VALUES ($1, 'Длинный разговор', $2, 'scripted-model', '2025-06-01T00:00:00.000Z', '2025-06-01T00:00:00.000Z')`, [id, providerId]);
    await run(`WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $2)
      INSERT INTO messages (id, conversation_id, role, content, sequence)
      SELECT $1 || '-' || i, $1, CASE i % 2 WHEN 1 THEN 'user' ELSE 'assistant' END,
        'Сообщение ' || i || ': ' || replace(hex(zeroblob(12)), '00', 'a line of words. '), i FROM n`, [id, count]);
  }
  await run('COMMIT');
  done('ok');
})().catch((e) => done(String(e && e.message || e)));
"""

# Where the column of New chat, the search box and the chat list is scrolled, and whether the button
# and the search box are wholly in its view.
COLUMN = r"""
const col = document.querySelector('.chat-list'); const box = col.getBoundingClientRect();
const shown = (el) => { const r = el.getBoundingClientRect(); return r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5; };
return {scrollTop: col.scrollTop, newChat: shown(document.getElementById('new-chat')), search: shown(document.getElementById('history-search')),
  rows: col.querySelectorAll('li[data-conversation-id]').length};
"""

# Watches the field `arguments[0]` for the caret's rests: each gives up the field's focus for a frame,
# which the page's handlers never see, so it is looked for frame by frame, and counted once the focus
# is back (until two, or the field is gone).
WATCH_RESTS = r"""
const f = document.querySelector(arguments[0]); window.__rests = 0; let had = true;
const look = () => {
  const has = document.activeElement === f;
  if (!had && has) window.__rests++;
  had = has;
  if (window.__rests < 2 && f.isConnected) requestAnimationFrame(look);
};
requestAnimationFrame(look);
"""


def two_rests(driver, selector):
    """Once the caret has rested twice in the field `selector` (as it does a few seconds after the
    last key) and the field has the focus back, or the field is gone."""
    wait_for(lambda: driver.script("return window.__rests >= 2 || !document.querySelector(arguments[0]) || null;", selector),
             30, "two rests of the caret")


# The rename field of the chat list, if any: whether it has the focus and its text.
RENAME_FIELD = r"""
const f = document.querySelector('.chat-list .conv-name');
return f ? {focused: document.activeElement === f, value: f.value} : null;
"""


def settled(driver, what):
    """What `what` (a script) reads once it reads the same two looks in a row, frames apart."""
    last = None
    for _ in range(40):
        frames(driver)
        now = driver.script(what)
        if now == last:
            return now
        last = now
    return last


def at_top(driver, what):
    column = settled(driver, COLUMN)
    print(f"{what}: {column}")
    check(f"{what}: the column at its top, New chat and the search box in view",
          (column["scrollTop"], column["newChat"], column["search"]), (0, True, True))


def new_chats_and_a_rename(driver, env, model, chats):
    """Two new chats, then a chat from further down renamed (it moves to the top): the column stays at
    its top each time."""
    driver.script("document.querySelector('.chat-list').scrollTop = 0;")
    at_top(driver, f"{chats} chats")
    made = set()
    for k in (1, 2):
        click(driver, "#new-chat")
        model.control(queue=[{"text": f"Antwort {k}", "chunkDelayMs": 0}])
        send(driver, f"Neuer Chat {k} – {chats} Chats, bitte")
        wait_for(lambda: idle(driver), 30, f"new chat {k}'s answer")
        made.add(wait_for(lambda: (lambda a: a if a and a not in made and not a.startswith("small-") else None)(active_id(driver)), 20,
                          f"new chat {k} listed"))
        at_top(driver, f"{chats} chats, new chat {k}")
    # The ninth chat listed, in view below the top.
    renamed = driver.script("return [...document.querySelectorAll('.chat-list li[data-conversation-id]')][8].dataset.conversationId;")
    name = f"Umbenannt bei {chats} – Ära"
    driver.click(f'.chat-list li[data-conversation-id="{renamed}"] .conv-rename')
    wait_for(lambda: (driver.script(RENAME_FIELD) or {}).get("focused") or None, 10, "the name field")
    press(env, "ctrl+a", "BackSpace")
    driver.send_keys(".chat-list .conv-name", name)
    press(env, "Return")
    wait_for(lambda: name in titles(driver)[:3] or None, 20, "the renamed chat at the top")
    at_top(driver, f"{chats} chats, a chat renamed")


def rename_far_away(driver, env):
    """A chat near the top of 300 renamed while the list is scrolled to its end and the caret rests."""
    renamed, name = "small-296", "Переименовано, пока каретка отдыхает ✓"
    driver.script("document.querySelector('.chat-list').scrollTop = 0;")
    frames(driver)
    driver.click(f'.chat-list li[data-conversation-id="{renamed}"] .conv-rename')
    wait_for(lambda: (driver.script(RENAME_FIELD) or {}).get("focused") or None, 10, "the name field")
    press(env, "ctrl+a", "BackSpace")
    driver.send_keys(".chat-list .conv-name", name)
    driver.script(WATCH_RESTS, ".chat-list .conv-name")
    # The last key a real one, from which the window's rest counts.
    press(env, "End")
    check("the name typed", driver.script(RENAME_FIELD), {"focused": True, "value": name})

    def at_end():
        driver.script("const l = document.querySelector('.chat-list'); l.scrollTop = l.scrollHeight;")
        frames(driver)
        return driver.script("const l = document.querySelector('.chat-list');"
                             "return l.scrollHeight - l.scrollTop - l.clientHeight <= 4 && !!document.querySelector("
                             "'.chat-list li[data-conversation-id=\"small-1\"]') || null;")
    wait_for(at_end, 20, "the chat list at its end")
    two_rests(driver, ".chat-list .conv-name")
    check("after two rests, scrolled away: the field, its focus and its text", driver.script(RENAME_FIELD),
          {"focused": True, "value": name})
    shot(driver, "lists-rename-rested.png")
    driver.script("document.querySelector('.chat-list').scrollTop = 0;")
    frames(driver)
    check("scrolled back: the same", driver.script(RENAME_FIELD), {"focused": True, "value": name})
    press(env, "Return")
    wait_for(lambda: name in titles(driver) or None, 20, "the chat renamed")
    check("renamed", select(driver, "SELECT title FROM conversations WHERE id = $1", [renamed]), [{"title": name}])
    shot(driver, "lists-renamed.png")


# A field in a message's row, as an answer typed into a card in the chat would be. Messages draw no
# field of their own, so one is placed in the drawn row: it lives as long as the row's element does.
FIELD_IN_ROW = r"""
const m = document.querySelector(`.messages [data-message-id="${arguments[0]}"]`);
const f = document.createElement('input'); f.className = 'row-answer'; f.setAttribute('aria-label', 'Answer');
m.appendChild(f); f.scrollIntoView({block: 'center'});
"""
ROW_FIELD = r"""
const f = document.querySelector('.messages .row-answer');
return f ? {focused: document.activeElement === f, value: f.value} : null;
"""


def message_field_far_away(driver, env):
    """A field in a message's row near the chat's top keeps its text while the messages are scrolled to
    their end and the caret rests."""
    driver.click(f'.chat-list li[data-conversation-id="{LONG}"] .conv')
    wait_for(lambda: driver.script(f"return !!document.querySelector('.messages [data-message-id=\"{LONG}-{COUNT}\"]') || null;"), 30,
             "the long chat's end")
    driver.script("document.querySelector('.messages').scrollTop = 0;")
    wait_for(lambda: driver.script(f"return !!document.querySelector('.messages [data-message-id=\"{LONG}-3\"]') || null;"), 20,
             "the long chat's top")
    driver.script(FIELD_IN_ROW, f"{LONG}-3")
    frames(driver)
    window = one_window(env, 20, "the main window")
    x, y = driver.script("const b = document.querySelector('.messages .row-answer').getBoundingClientRect();"
                         "return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];")
    subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1"], env=env, check=True, timeout=10)
    wait_for(lambda: (driver.script(ROW_FIELD) or {}).get("focused") or None, 10, "the field in the row focused")
    answer = "Ответ в строке сообщения"
    driver.send_keys(".messages .row-answer", answer)
    driver.script(WATCH_RESTS, ".messages .row-answer")
    press(env, "End")

    def at_end():
        driver.script("const l = document.querySelector('.messages'); l.scrollTop = l.scrollHeight;")
        frames(driver)
        return driver.script("const l = document.querySelector('.messages');"
                             "return l.scrollHeight - l.scrollTop - l.clientHeight <= 4 && !!document.querySelector("
                             f"'.messages [data-message-id=\"{LONG}-{COUNT}\"]') || null;")
    wait_for(at_end, 20, "the messages at their end")
    two_rests(driver, ".messages .row-answer")
    check("after two rests, the messages scrolled away: the row's field, its focus and its text", driver.script(ROW_FIELD),
          {"focused": True, "value": answer})
    driver.script("document.querySelector('.messages').scrollTop = 0;")
    frames(driver)
    press(env, "space", "a", "b")
    check("scrolled back, more keys reach it", driver.script(ROW_FIELD), {"focused": True, "value": answer + " ab"})
    shot(driver, "lists-message-field.png")


def main(binary):
    root, env = isolated_env()
    blinking_caret(env, TIMEOUT_S)
    xvfb = Xvfb(env)
    model = ModelServer()
    driver = None
    try:
        driver = start(binary, env)
        click(driver, "#onboarding-skip")
        booted_main(driver)
        status, p = driver.invoke("app_configure_provider", {"input": {
            "action": "create", "type": "openai", "name": "Scripted", "api_key": "sk-test", "base_url": model.url}})
        check("provider", status, "ok")
        # 28 chats: 27 and the long one.
        check("seeded", driver.async_script(SEED, p["id"], 1, 27, LONG, COUNT), "ok")
        driver.request("POST", driver.s("/url"), {"url": driver.url()})
        booted_main(driver)
        choose_model(driver)
        wait_for(lambda: len(titles(driver)) == 28 or None, 30, "the 28 chats")
        new_chats_and_a_rename(driver, env, model, 28)
        shot(driver, "lists-28-chats.png")

        # 300 chats: the two new ones and 270 more.
        check("seeded", driver.async_script(SEED, p["id"], 28, 297, LONG, 0), "ok")
        driver.request("POST", driver.s("/url"), {"url": driver.url()})
        booted_main(driver)
        choose_model(driver)
        wait_for(lambda: driver.script("return document.querySelector('.chat-list li[data-conversation-id=\"small-297\"]') !== null || null;"), 30,
                 "the 300 chats")
        new_chats_and_a_rename(driver, env, model, 300)
        shot(driver, "lists-300-chats.png")

        rename_far_away(driver, env)
        message_field_far_away(driver, env)
    finally:
        if driver:
            driver.close()
        model.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
