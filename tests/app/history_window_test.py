"""The search over all chats in the real application under Xvfb, against the scripted model server: a
word (Cyrillic) from an earlier chat is found from another chat, the messages around it are shown and
its chat is opened; Settings → Chat history rebuilds the index and tells how much of it is searchable.
In a narrow window a hit in Markdown, typed for with real keys, shows with no "Searching…" before it
(the answer is quick) and reads without its marks, its way into the chat stays in view beside long
messages, and the search box is in view again once the chat is open."""

import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, check, failures, isolated_env, wait_for  # noqa: E402
from chat_window_test import ModelServer, add_provider, booted_main, choose_model, click, idle, resize, send, set_value, shot, start  # noqa: E402
from send_window_test import sql  # noqa: E402

# A chat whose hit is an answer in Markdown between long messages.
SEED = [
    ("INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('md', 'Маяки', '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z')", []),
    ("""WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5)
        INSERT INTO messages (id, conversation_id, role, content, sequence)
        SELECT 'md-' || i, 'md', CASE i % 2 WHEN 1 THEN 'user' ELSE 'assistant' END,
          CASE WHEN i = 3 THEN '## Маяк ' || char(10) || char(10) || 'Смотритель **маякоград** зажигает _огонь_.' || char(10) || char(10)
            || '```js' || char(10) || 'light(маякоград);' || char(10) || '```'
          ELSE replace(hex(zeroblob(60)), '00', 'Длинная заметка о маяках. ') END, i FROM n""", []),
]

MARKS = ("##", "**", "```", "_огонь_")

# When the search box's status showed, in ms after the last key typed, and whether its region is
# still marked busy.
STATUS_WATCH = """
const region = document.querySelector('.history-search'); const box = document.getElementById('history-search');
const w = window.__statusWatch = {shown: [], busy: null, last: performance.now()};
box.addEventListener('input', () => { w.last = performance.now(); });
new MutationObserver((records) => {
  if (records.some((r) => [...r.addedNodes].some((n) => n.nodeType === 1 && n.matches('[role=status]')))) w.shown.push(performance.now() - w.last);
  w.busy = region.getAttribute('aria-busy');
}).observe(region, {childList: true, subtree: true, attributes: true});
"""


def chat_turn(driver, model, prompt, answer, title):
    model.control(queue=[{"text": answer}, {"text": title}])
    send(driver, prompt)
    wait_for(lambda: idle(driver) and driver.script(
        "return [...document.querySelectorAll('.chat-list .conv')].some(b => b.textContent.includes(arguments[0])) || null;", title), 40, f"the chat {title!r}")


def main(binary):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    model = ModelServer()
    driver = None
    try:
        driver = start(binary, env)
        click(driver, "#onboarding-skip")
        booted_main(driver)
        add_provider(driver, model.url)
        choose_model(driver)

        chat_turn(driver, model, "Что взять в Киото?", "Возьмите зонтик: в июне в Киото дождливо.", "Поездка в Киото")
        kyoto = driver.script("return document.querySelector('.chat-list li.active').dataset.conversationId;")
        click(driver, "#new-chat")
        chat_turn(driver, model, "Как сварить кофе?", "Смелите зёрна и залейте водой 94 °C.", "Кофе по утрам")

        # The word is found from the other chat; the hit shows the messages around it.
        set_value(driver, "#history-search", "зонтик")
        hits = wait_for(lambda: driver.script(
            "return [...document.querySelectorAll('.history-hits li')].map(l => [l.dataset.conversationId, l.querySelector('strong').textContent,"
            " l.querySelector('.history-snippet').textContent]);") or None, 20, "the search hits")
        check("hit", [(h[0], h[1], "зонтик" in h[2]) for h in hits], [(kyoto, "Поездка в Киото", True)])
        click(driver, ".history-hits li button")
        shown = wait_for(lambda: driver.script(
            "const w = document.getElementById('history-window'); if (!w) return null;"
            "return {anchor: w.querySelector('li.anchor').textContent, all: [...w.querySelectorAll('li')].length};"), 20, "the messages around the hit")
        check("around the hit", ("зонтик" in shown["anchor"], shown["all"]), (True, 2))
        shot(driver, "history-search.png")
        click(driver, "#history-open")
        opened = wait_for(lambda: driver.script(
            "const a = document.querySelector('.chat-list li.active'); const m = [...document.querySelectorAll('.msg-assistant')].map(x => x.innerText).join(' ');"
            "return a && a.dataset.conversationId === arguments[0] && m.includes('зонтик') ? [a.dataset.conversationId, document.getElementById('history-search').value] : null;",
            kyoto), 20, "the chat of the hit")
        check("opened", opened, [kyoto, ""])
        set_value(driver, "#history-search", "небоскрёб")
        check("no hits", wait_for(lambda: driver.script("const e = document.getElementById('history-no-hits'); return e ? e.textContent : null;"), 20,
                                  "the empty result"), "No messages match.")
        # Part of a word: no word starts so, so the substring search finds it.
        set_value(driver, "#history-search", "онтик")
        inside = wait_for(lambda: driver.script(
            "return [...document.querySelectorAll('.history-hits li')].map(l => [l.dataset.conversationId, l.querySelector('.history-snippet').textContent]);")
            or None, 20, "the hit inside a word")
        check("inside a word", [(h[0], "зонтик" in h[1]) for h in inside], [(kyoto, True)])
        shot(driver, "history-inside-word.png")

        # Settings → Chat history: the index state, then a rebuild of the four messages.
        click(driver, "[data-view='settings']")
        wait_for(lambda: driver.script("return document.getElementById('settings-open-history') !== null || null;"), 20, "the settings pages")
        click(driver, "#settings-open-history")
        fresh = wait_for(lambda: (lambda t: t if t and t != "Reading the index…" else None)(driver.script(
            "const e = document.getElementById('history-freshness'); return e ? e.textContent : null;")), 30, "the index state")
        check("index state", fresh, "Search by meaning is not installed: the search finds words only.")
        click(driver, "#history-reindex")
        check("rebuilt", wait_for(lambda: driver.script("const e = document.getElementById('history-reindex-status'); return e ? e.textContent : null;"), 60,
                                  "the rebuild"), "Search index rebuilt: 4 messages.")
        shot(driver, "history-settings.png")

        # In a narrow window, a hit in Markdown between long messages.
        for statement, values in SEED:
            sql(driver, statement, values)
        driver.script("document.querySelector('.sidebar .nav').click();")
        resize(driver, env, 800, 600)
        wait_for(lambda: driver.script("return document.getElementById('history-search') !== null || null;"), 20, "the chat list")
        set_value(driver, "#history-search", "")
        driver.script(STATUS_WATCH)
        driver.send_keys("#history-search", "маякоград")
        snippets = wait_for(lambda: driver.script(
            "return [...document.querySelectorAll('.history-hits li')].filter(l => l.dataset.conversationId === 'md').map(l => l.querySelector('.history-snippet').textContent);")
            or None, 20, "the Markdown hit")
        check("the hit's snippet without Markdown marks", [m for m in MARKS if any(m in t for t in snippets)], [])
        # A search that answers at once shows its hits alone: "Searching…" comes only for an answer
        # still out 400 ms after the box asked (250 ms after the last key).
        watched = driver.script("return window.__statusWatch;")
        check("the status only for a slow search", ([round(t) for t in watched["shown"] if t < 640], watched["busy"]), ([], None))
        driver.click(".history-hits li[data-conversation-id='md'] button")
        around = wait_for(lambda: driver.script(
            "const w = document.getElementById('history-window'); if (!w) return null;"
            "const a = document.querySelector('.chat-list').getBoundingClientRect(), b = document.getElementById('history-open').getBoundingClientRect();"
            "return {anchor: w.querySelector('li.anchor').textContent, inView: b.top >= a.top && b.bottom <= a.bottom};"), 20, "the messages around the hit")
        check("the messages around the hit without Markdown marks", ([m for m in MARKS if m in around["anchor"]], "Смотритель маякоград зажигает огонь." in around["anchor"]),
              ([], True))
        check("Open chat in view beside a long hit", around["inView"], True)
        shot(driver, "history-markdown-hit-light.png")
        driver.script("document.documentElement.dataset.theme = 'dark';")
        shot(driver, "history-markdown-hit-dark.png")
        driver.script("document.documentElement.dataset.theme = 'light';")
        driver.click("#history-open")
        # (The list draws only the chats near its view: the chat shows by its messages.)
        wait_for(lambda: driver.script("return document.querySelector(\".messages [data-message-id='md-3']\") !== null || null;"), 20, "the hit's chat")
        check("the search box in view once the chat is open", driver.script(
            "const a = document.querySelector('.chat-list').getBoundingClientRect(), b = document.getElementById('history-search').getBoundingClientRect();"
            "return b.top >= a.top && b.bottom <= a.bottom;"), True)
    finally:
        if driver:
            driver.close()
        model.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
