"""A folder picked for a chat in a fresh profile, in the real application under Xvfb against the scripted
model server: the folder line names it, `read_file` and `shell` work in it (no stored mount allowlist,
so the default one admits every path), a denied command reads "Denied" with the command in view, and an
answer's table, formula and code block are drawn as a table, MathML and highlighted code."""

import json
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, check, failures, isolated_env, wait_for  # noqa: E402
from chat_window_test import ModelServer, add_provider, booted_main, choose_model, click, idle, send, set_value, shot, start  # noqa: E402


def last_card(driver):
    return driver.script("const c = [...document.querySelectorAll('.tool-card')].pop();"
                         "return c ? {status: c.dataset.status, summary: c.querySelector('summary').textContent, text: c.textContent} : null;")


def allow_if_asked(driver):
    """Allows the call when a card asks (reading inside the chosen folder may not need to)."""
    def settled():
        if driver.script("return document.getElementById('permission-allow-once') !== null;"):
            click(driver, "#permission-allow-once")
        return idle(driver) and (last_card(driver) or {}).get("status") in ("completed", "failed", "denied")
    wait_for(settled, 40, "the tool turn")


def main(binary):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    model = ModelServer()
    driver = None
    try:
        driver = start(binary, env)
        click(driver, "#onboarding-skip")
        booted_main(driver)
        # The start-up step that applies the security policies: with nothing stored, every path.
        roots = wait_for(lambda: (lambda r: r[0] == "ok" and any(x["path"] == "*" for x in r[1]["allowed_roots"]) and r[1]["allowed_roots"])(
            driver.invoke("get_mount_allowlist")), 30, "the mount allowlist of this start")
        check("default allowlist", [(r["path"], r.get("description")) for r in roots][0], ("*", "Allow all paths (default)"))
        add_provider(driver, model.url)
        choose_model(driver)

        folder = os.path.join(root, "Мой проект")
        os.makedirs(folder)
        with open(os.path.join(folder, "notes.txt"), "w", encoding="utf-8") as f:
            f.write("заметки: купить молоко\n")

        # The folder is picked for a new chat and the line names it.
        click(driver, "#new-chat")
        click(driver, "#workspace-choose")
        set_value(driver, "#workspace-path", folder)
        click(driver, "#workspace-use")
        check("folder line", wait_for(lambda: driver.script(
            "const e = document.getElementById('workspace-current'); return e ? [e.textContent, e.title] : null;"), 10, "the folder line"),
            ["Folder: Мой проект", folder])

        # read_file and shell both work in it.
        model.control(queue=[{"text": "", "toolCall": {"id": "call_read_1", "name": "read_file", "arguments": {"path": "notes.txt"}}},
                             {"text": "Прочитал."}])
        send(driver, "Прочитай notes.txt")
        allow_if_asked(driver)
        card = last_card(driver)
        check("read_file in the folder", (card["status"], "купить молоко" in card["text"], "allowed root" in card["text"] and card["text"]),
              ("completed", True, False))
        model.control(queue=[{"text": "", "toolCall": {"id": "call_cat_1", "name": "shell", "arguments": {"command": "cat notes.txt; pwd"}}},
                             {"text": "Готово."}])
        send(driver, "Покажи файл в терминале")
        allow_if_asked(driver)
        card = last_card(driver)
        check("shell in the folder", (card["status"], "купить молоко" in card["text"], folder in card["text"]), ("completed", True, True))

        # A denied command: "Denied", with the command still readable on the closed card.
        model.control(queue=[{"text": "", "toolCall": {"id": "call_rm_1", "name": "shell", "arguments": {"command": "rm notes.txt"}}},
                             {"text": "Понял, не удаляю."}])
        send(driver, "Удали заметки")
        wait_for(lambda: driver.script("return document.getElementById('permission-deny') !== null || null;"), 20, "the permission card")
        click(driver, "#permission-deny")
        wait_for(lambda: idle(driver) and (last_card(driver) or {}).get("status") == "denied", 30, "the denied card")
        card = driver.script("const c = [...document.querySelectorAll('.tool-card')].pop();"
                             "return {open: c.open, summary: c.querySelector('summary').innerText};")
        check("denied card", (card["open"], "Denied" in card["summary"], "rm notes.txt" in card["summary"], "Failed" in card["summary"]),
              (False, True, True, False))
        check("file kept", os.path.exists(os.path.join(folder, "notes.txt")), True)
        shot(driver, "folders-denied.png")

        # Rendering: a table, inline and display math, and a highlighted code block.
        answer = ("| Файл | Строк |\n|:--|--:|\n| notes.txt | 1 |\n| 日本語.md | 42 |\n\n"
                  "Площадь круга $S = \\pi r^2$, а\n\n$$\\sum_{k=1}^{n} k = \\frac{n(n+1)}{2}$$\n\n"
                  "```python\ndef hello(name):\n    return f\"Привет, {name}\"  # 🙂\n```")
        model.control(queue=[{"text": answer}])
        send(driver, "Покажи таблицу и формулу")
        wait_for(lambda: idle(driver), 30, "the answer")
        drawn = wait_for(lambda: driver.script(
            "const m = [...document.querySelectorAll('.msg-assistant')].pop();"
            "const ok = m.querySelector('table') && m.querySelectorAll('math').length === 2 && m.querySelector('pre code.hljs .hljs-keyword');"
            "return ok ? {cells: [...m.querySelectorAll('td')].map(t => t.textContent), pipes: m.textContent.includes('|:--|'),"
            " right: getComputedStyle(m.querySelector('td:nth-child(2)')).textAlign, display: m.querySelector('math[display=block]') !== null,"
            " keyword: m.querySelector('.hljs-keyword').textContent} : null;"), 20, "the rendered answer")
        check("rendered answer", drawn, {"cells": ["notes.txt", "1", "日本語.md", "42"], "pipes": False, "right": "right",
                                         "display": True, "keyword": "def"})
        check("no horizontal scroll", driver.script("return document.documentElement.scrollWidth <= window.innerWidth;"), True)
        shot(driver, "folders-rendering.png")
    finally:
        if driver:
            driver.close()
        model.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
