"""A folder allowed on the Folders and network settings page and picked for a chat in a fresh profile, in
the real application under Xvfb against the scripted model server (the file chooser's answers scripted
through VF_DIALOG_ANSWERS): the start-up's default admits every path until the folder replaces it, the
network guard's rule list is updated from a loopback address, the folder line names the chat's folder,
`read_file` and `shell` work in it while a file outside it stays out of reach, a denied command reads
"Denied" with the command in view, and an answer's table, formula and code block are drawn as a table,
MathML and highlighted code."""

import http.server
import json
import os
import shutil
import sys
import threading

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


BUNDLE = {"schema_version": 1, "metadata": {"revision": "loopback:7", "updated_at": "2026-12-18T00:00:00.000Z", "source": "loopback"},
          "presets": {"recommended": {"exact_hosts": ["tracker.example.com"]}, "privacy": {"extends": "recommended"}, "strict": {"extends": "privacy"}}}


class BundleServer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps(BUNDLE).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def answer_dialog(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump([value], f)


def roots_shown(driver):
    """The user's allowed folders (the agents' managed one is always there)."""
    return driver.script("return [...document.querySelectorAll('.allowed-roots li:not([data-managed])')].map(l => [l.dataset.rootPath, l.querySelector('.badge').textContent]);")


def main(binary):
    root, env = isolated_env()
    answers = os.path.join(root, "dialog-answers.json")
    env["VF_DIALOG_ANSWERS"] = answers
    bundles = http.server.ThreadingHTTPServer(("127.0.0.1", 0), BundleServer)
    threading.Thread(target=bundles.serve_forever, daemon=True).start()
    env["VELDRAORLIX_NETWORK_GUARD_BUNDLE_URL"] = f"http://127.0.0.1:{bundles.server_address[1]}/network_guard_bundles.json"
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

        with open(os.path.join(root, "секрет.txt"), "w", encoding="utf-8") as f:
            f.write("пароль от сейфа\n")

        # Settings → Folders and network: the default goes, the folder chosen in the file chooser comes.
        click(driver, "[data-view='settings']")
        wait_for(lambda: driver.script("return document.getElementById('settings-open-folders') !== null || null;"), 20, "the settings pages")
        click(driver, "#settings-open-folders")
        check("default shown", wait_for(lambda: roots_shown(driver) or None, 20, "the allowed folders"), [["*", "Read and write"]])
        click(driver, ".allowed-roots li[data-root-path='*'] button")
        wait_for(lambda: roots_shown(driver) == [] or None, 20, "the default removed")
        answer_dialog(answers, folder)
        click(driver, "#allowed-folder-browse")
        check("folder allowed", wait_for(lambda: roots_shown(driver) or None, 20, "the added folder"), [[folder, "Read and write"]])
        check("the file chooser's answer checked against the contract",
              "plugin:dialog|open" in ((driver.contract() or {}).get("checked") or []), True)
        check("held by the back-end", [r["path"] for r in driver.invoke("get_mount_allowlist")[1]["allowed_roots"] if r.get("description") != "Managed agent workspaces"],
              [folder])
        # The network guard's rule list from its (loopback) address.
        click(driver, "#network-guard-refresh")
        check("rule list updated", wait_for(lambda: driver.script(
            "const s = document.getElementById('network-guard-status'); return s ? [s.textContent, document.getElementById('network-guard-bundle').textContent] : null;"),
            30, "the rule list"), ["Rule list updated.", "Rule list: loopback, updated " + driver.script(
                "return new Intl.DateTimeFormat(undefined, {year: 'numeric', month: 'numeric', day: 'numeric'}).format(new Date('2026-12-18T00:00:00.000Z'));") + "."])
        shot(driver, "folders-settings.png")
        driver.script("document.querySelector('.sidebar .nav').click();")

        # The folder is picked in the file chooser for a new chat and the line names it.
        wait_for(lambda: driver.script("return document.getElementById('new-chat') !== null || null;"), 20, "the conversation view")
        click(driver, "#new-chat")
        click(driver, "#workspace-choose")
        wait_for(lambda: driver.script("return document.getElementById('workspace-browse') !== null || null;"), 10, "the folder form")
        answer_dialog(answers, folder)
        click(driver, "#workspace-browse")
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
        # A file outside the allowed folder stays out of reach.
        model.control(queue=[{"text": "", "toolCall": {"id": "call_read_2", "name": "read_file", "arguments": {"path": os.path.join(root, "секрет.txt")}}},
                             {"text": "Не могу."}])
        # It is refused before any approval is asked, saying where the folder can be allowed.
        send(driver, "Прочитай секрет")
        asked = []
        def refused():
            asked.append(driver.script("return document.getElementById('permission-allow-once') !== null;"))
            return idle(driver) and (last_card(driver) or {}).get("status") in ("completed", "failed", "denied")
        wait_for(refused, 40, "the refused tool turn")
        card = last_card(driver)
        check("read_file outside", (card["status"], "пароль" in card["text"], any(asked),
                                    "Settings → Folders and network" in card["text"]), ("denied", False, False, True))
        # The chat has no agent: it names the chat's own way to another folder.
        check("the refusal names this chat's Change folder", ("Change folder" in card["text"], "the agent's folders" in card["text"]),
              (True, False))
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
        bundles.shutdown()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
