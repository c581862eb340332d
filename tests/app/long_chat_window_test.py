"""A long chat and a long chat list in the real application under Xvfb: a profile with 300 chats, one of
them 1,200 messages long with Markdown answers (seeded through the back-end's own commands). The page
draws only the messages and chats near the view, and the chat still reads as a whole: it opens at its
end, shows its first message at the top and whole runs of messages in the middle, a search hit opened
from "Search all chats" shows its message in view, and a new answer streams in at the bottom. Scrolled by
a script a step each frame, the message list and the chat list move as far as asked."""

import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, check, failures, isolated_env, press, wait_for  # noqa: E402
from chat_window_test import ModelServer, booted_main, click, idle, send, set_value, shot, start  # noqa: E402
from chat_list_window_test import select  # noqa: E402

LONG, COUNT, CHATS = "long-chat", 1200, 300
HIT = 601  # the message with the word searched for

SEED = r"""
const done = arguments[arguments.length - 1]; const ipc = window.__VF_IPC__;
const [providerId, id, count, chats, hit] = [arguments[0], arguments[1], arguments[2], arguments[3], arguments[4]];
(async () => {
  const o = await ipc.invoke('sqlite_open', {path: 'sqlite:veldra-fenn.db', staleSessionReplacementKey: null});
  const sessionId = typeof o === 'string' ? o : o.sessionId;
  const run = (sql, values = []) => ipc.invoke('sqlite_execute', {sessionId, sql, values});
  const nl = "char(10)";
  await run('BEGIN');
  await run(`WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $2)
    INSERT INTO conversations (id, title, provider_id, model, created_at, updated_at)
    SELECT 'small-' || i, 'Заметки ' || i, $1, 'scripted-model', strftime('%Y-%m-%dT%H:%M:%fZ', '2025-01-01', '+' || i || ' minutes'),
      strftime('%Y-%m-%dT%H:%M:%fZ', '2025-01-01', '+' || i || ' minutes') FROM n`, [providerId, chats - 1]);
  await run(`INSERT INTO conversations (id, title, provider_id, model, created_at, updated_at)
    VALUES ($1, 'Длинный разговор', $2, 'scripted-model', '2025-06-01T00:00:00.000Z', '2025-06-01T00:00:00.000Z')`, [id, providerId]);
  await run(`WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $2)
    INSERT INTO messages (id, conversation_id, role, content, sequence)
    SELECT $1 || '-' || i, $1, CASE i % 2 WHEN 1 THEN 'user' ELSE 'assistant' END,
      CASE WHEN i = $3 THEN 'Где маякоград на карте? Message ' || i || '.'
        WHEN i % 2 = 1 THEN 'Вопрос ' || i || ': how does step ' || i || ' work? Message ' || i || '.'
        ELSE '## Шаг ' || i || ${nl} || ${nl} || 'Message ' || i || ' reads **its input** and writes \`out-' || i || '\`.' || ${nl} || ${nl}
          || '- first point' || ${nl} || '- second point' || CASE i % 5 WHEN 0 THEN ${nl} || ${nl} || replace(hex(zeroblob(30)), '00', 'A longer note on this step. ') ELSE '' END END,
      i FROM n`, [id, count, hit]);
  await run('COMMIT');
  done('ok');
})().catch((e) => done(String(e && e.message || e)));
"""

# The chat list's rows drawn now, the chats it shows, and the rename field.
CHAT_ROWS = r"""
const list = document.querySelector('.chat-list'); const box = list.getBoundingClientRect();
const rows = [...list.querySelectorAll('li[data-conversation-id]')];
const inView = rows.filter((li) => { const r = li.getBoundingClientRect(); return r.bottom > box.top && r.top < box.bottom; });
const field = document.querySelector('.chat-list .conv-name');
return {drawn: rows.length, seen: inView.map((li) => li.dataset.conversationId),
  field: field ? {focused: document.activeElement === field, value: field.value} : null,
  atEnd: list.scrollHeight - list.scrollTop - list.clientHeight <= 4};
"""

# The messages drawn now: their numbers in page order and which of them the viewport shows.
DRAWN = r"""
const list = document.querySelector('.messages'); const box = list.getBoundingClientRect();
const msgs = [...list.querySelectorAll('.msg')];
const num = (m) => Number(m.dataset.messageId.split('-').pop());
const inView = msgs.filter((m) => { const r = m.getBoundingClientRect(); return r.bottom > box.top && r.top < box.bottom; });
return {drawn: msgs.map(num), seen: inView.map(num), top: inView.length ? inView[0].getBoundingClientRect().top - box.top : null,
  atEnd: list.scrollHeight - list.scrollTop - list.clientHeight <= 4, scrollTop: list.scrollTop};
"""


# A list scrolled from its top by a fixed step each frame, as a script or a held wheel would: how far
# it moved against how far it was asked (or could go), and the tallest row it drew on the way.
STEPS = r"""
const done = arguments[arguments.length - 1]; const [sel, rows, step, count] = [arguments[0], arguments[1], arguments[2], arguments[3]];
const list = document.querySelector(sel);
list.scrollTop = 0;
let k = 0, row = 0;
const tick = () => {
  for (const el of list.querySelectorAll(rows)) row = Math.max(row, el.getBoundingClientRect().height);
  if (k++ < count) { list.scrollTop += step; requestAnimationFrame(tick); return; }
  done({moved: list.scrollTop, asked: step * count, room: list.scrollHeight - list.clientHeight, row});
};
requestAnimationFrame(() => requestAnimationFrame(tick));
"""


def stepped(driver, selector, rows, step, count):
    """Whether `selector` scrolled by `step` a frame for `count` frames moved as asked, within one of
    its `rows`."""
    got = driver.async_script(STEPS, selector, rows, step, count)
    print(f"{selector} scrolled {count} x {step} px: moved {got['moved']:.0f} of {got['asked']} (room {got['room']:.0f}, rows up to {got['row']:.0f} px)")
    return got["asked"] < got["room"] and abs(got["moved"] - got["asked"]) <= got["row"]


def frames(driver, n=3):
    driver.async_script("const done = arguments[arguments.length - 1]; let k = arguments[0]; const f = () => --k ? requestAnimationFrame(f) : done(null); requestAnimationFrame(f);", n)


def scrolled(driver, where):
    """The message list scrolled (as its scroll bar does) to `where`, once the view has settled."""
    driver.script("const l = document.querySelector('.messages'); l.scrollTop = arguments[0] === 'top' ? 0 : (l.scrollHeight - l.clientHeight) / 2;", where)
    last = None
    for _ in range(40):
        frames(driver)
        now = driver.script(DRAWN)
        if last and now["seen"] == last["seen"] and now["top"] == last["top"]:
            return now
        last = now
    return last


def consecutive(nums):
    return nums == list(range(nums[0], nums[0] + len(nums))) if nums else False


def main(binary):
    root, env = isolated_env()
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
        check("seeded", driver.async_script(SEED, p["id"], LONG, COUNT, CHATS, HIT), "ok")
        driver.request("POST", driver.s("/url"), {"url": driver.url()})
        booted_main(driver)

        # The chat list draws the chats near its view.
        entries = wait_for(lambda: driver.script("return document.querySelectorAll('.chat-list li[data-conversation-id]').length || null;"), 30, "the chat list")
        check("chat list drawn", (0 < entries < CHATS // 2, driver.script(
            f"return !!document.querySelector('.chat-list li[data-conversation-id=\"{LONG}\"]');")), (True, True))

        # Opened, the chat shows its end and draws only the messages near it.
        click(driver, f'.chat-list li[data-conversation-id="{LONG}"] .conv')
        wait_for(lambda: driver.script(f"return !!document.querySelector('.messages [data-message-id=\"{LONG}-{COUNT}\"]') || null;"), 30, "the chat's last message")
        wait_for(lambda: idle(driver), 30, "the chat")
        frames(driver, 4)
        end = driver.script(DRAWN)
        check("opened at its end", (COUNT in end["seen"], end["atEnd"], len(end["drawn"]) < 150, consecutive(end["drawn"])), (True, True, True, True))
        shot(driver, "long-chat-bottom.png")

        top = scrolled(driver, "top")
        check("its top", (top["seen"][:1], top["scrollTop"], consecutive(top["drawn"]), len(top["drawn"]) < 150), ([1], 0, True, True))
        text = driver.script(f"return document.querySelector('.messages [data-message-id=\"{LONG}-1\"]').innerText;")
        check("first message text", "Вопрос 1: how does step 1 work?" in text, True)
        shot(driver, "long-chat-top.png")

        middle = scrolled(driver, "middle")
        check("its middle", (bool(middle["seen"]) and 300 < middle["seen"][0] < 900, consecutive(middle["seen"]), consecutive(middle["drawn"])), (True, True, True))
        shot(driver, "long-chat-middle.png")

        # Scrolled by script a step each frame, the message list and the chat list move as far as asked.
        check("message list moves as asked", stepped(driver, ".messages", ".msg", 1000, 60), True)
        check("chat list moves as asked", stepped(driver, ".chat-list", "li[data-conversation-id]", 40, 100), True)
        driver.script("document.querySelector('.chat-list').scrollTop = 0;")

        # A hit from "Search all chats" opened in its chat: its message in view, marked.
        driver.script("document.querySelector('.messages').scrollTop = 0;")
        set_value(driver, "#history-search", "маякоград")
        wait_for(lambda: driver.script("return document.querySelector('.history-hits li button') !== null || null;"), 20, "the search hit")
        click(driver, ".history-hits li button")
        wait_for(lambda: driver.script("return document.getElementById('history-open') !== null || null;"), 20, "the messages around the hit")
        click(driver, "#history-open")
        hit = wait_for(lambda: (lambda d: d if HIT in d["seen"] else None)(driver.script(DRAWN)), 20, "the hit's message in view")
        marked = driver.script(f"return document.querySelector('.messages [data-message-id=\"{LONG}-{HIT}\"]').closest('.msg-row').classList.contains('hit');")
        # The chat list was not scrolled: its search box stays in view as the hits come and go above it.
        box = driver.script("const a = document.querySelector('.chat-list'), b = document.getElementById('history-search');"
                            "return a.scrollTop === 0 && b.getBoundingClientRect().top >= a.getBoundingClientRect().top;")
        check("search hit opened", (marked, consecutive(hit["seen"]), box), (True, True, True))
        shot(driver, "long-chat-search-hit.png")

        # A new answer: the end comes into view and follows the answer as it streams in.
        answer = " ".join(f"Строка {i} of the new answer." + ("\n\n" if i % 6 == 5 else "") for i in range(240)) + " Конец ответа."
        # A history this long is summed up first (a request of its own): either request may take the text.
        model.control(queue=[{"text": answer, "chunkChars": 30, "chunkDelayMs": 5}] * 2)
        send(driver, "Напиши длинный ответ")
        wait_for(lambda: idle(driver), 60, "the new answer")
        frames(driver, 4)
        last = driver.script("const l = document.querySelector('.messages'); const a = [...l.querySelectorAll('.msg-assistant')].pop();"
                             "const r = a.getBoundingClientRect(), b = l.getBoundingClientRect();"
                             "return {text: a.innerText.includes('Конец ответа.'), bottomInView: r.bottom <= b.bottom + 1 && r.bottom > b.top,"
                             " atEnd: l.scrollHeight - l.scrollTop - l.clientHeight <= 4};")

        check("streamed at the bottom", last, {"text": True, "bottomInView": True, "atEnd": True})
        shot(driver, "long-chat-streamed.png")

        # A chat near the top of the list renamed while the list is scrolled to its end: the row with
        # the name field keeps the focus and what was typed, only the rows near the view are drawn
        # besides it, and Enter renames the chat.
        renamed, name = "small-298", "Переименовано издалека"
        driver.script("document.querySelector('.chat-list').scrollTop = 0;")
        frames(driver)
        click(driver, f'.chat-list li[data-conversation-id="{renamed}"] .conv-rename')
        wait_for(lambda: driver.script("return document.activeElement?.classList.contains('conv-name') || null;"), 10, "the name field")
        press(env, "ctrl+a", "BackSpace")
        driver.send_keys(".conv-name", name)

        def at_list_end():
            driver.script("const l = document.querySelector('.chat-list'); l.scrollTop = l.scrollHeight;")
            frames(driver)
            rows = driver.script(CHAT_ROWS)
            return rows if rows["atEnd"] and "small-1" in rows["seen"] else None
        far = wait_for(at_list_end, 20, "the chat list at its end")
        check("renaming, scrolled away", (far["field"], renamed in far["seen"], far["drawn"] < CHATS // 3),
              ({"focused": True, "value": name}, False, True))
        shot(driver, "long-chat-list-renaming.png")
        press(env, "Return")
        wait_for(lambda: select(driver, "SELECT title FROM conversations WHERE id = $1", [renamed]) == [{"title": name}] or None,
                 20, "the chat renamed")
    finally:
        if driver:
            driver.close()
        model.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
