"""A chat turn in the real application under Xvfb against the scripted model server, with a memory pack
mounted on the conversation and its computer-use switch turned on: the model gets the pack in its
system prompt and the computer-use tool among its tools, the answer names the pack it carried, and a
conversation whose switch is off is offered no computer use."""

import json
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from windowkit import Xvfb, check, failures, isolated_env, wait_for  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_window_test import ModelServer, add_provider, booted_main, choose_model, click, idle, last_answer, send, start  # noqa: E402
from mission_memory_window_test import pack_state, sql  # noqa: E402


def chat_requests(model):
    return [r for r in model.requests() if r.get("path", "").endswith("/chat/completions")]


def tools_of(request):
    return sorted(t["function"]["name"] for t in request["body"].get("tools") or [])


def asking(model, text):
    """The last model request of the turn that sent `text` (not a title request)."""
    found = [r for r in chat_requests(model) if r["body"].get("tools") and any(text in json.dumps(m.get("content")) for m in r["body"]["messages"])]
    return found[-1] if found else None


def system_of(request):
    return next((m["content"] for m in request["body"]["messages"] if m["role"] == "system"), "")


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

        # The first turn makes the conversation; computer use is off by default.
        model.control(queue=[{"text": "Hello."}, {"text": "Greeting"}])
        send(driver, "Hello there")
        wait_for(lambda: idle(driver), 30, "the first answer")
        first = asking(model, "Hello there")
        check("no computer use by default", "computer_use" in tools_of(first), False)
        check("prompt says it is off", "Computer Use: disabled" in system_of(first), True)

        # A pack mounted on the conversation, and the conversation's computer-use switch on.
        check("pack seeded", sql(driver, [
            ["INSERT INTO memory_packs (id, title, current_revision_id) VALUES ('pack-w', 'Release checklist', 'rev-w')", []],
            ["INSERT INTO memory_pack_revisions (id, pack_id, revision_number, state_json, revision_reason) VALUES ('rev-w', 'pack-w', 1, $1, 'first save')",
             [pack_state("How releases go out", [("freeze", "code freeze on Thursdays")])]],
            ["INSERT INTO memory_mounts (owner_type, owner_id, pack_id) SELECT 'conversation', id, 'pack-w' FROM conversations", []],
        ]), 1)
        check("switch on", sql(driver, [["UPDATE conversations SET computer_use_enabled = 1", []]]), 1)

        model.control(queue=[{"text": "Noted the checklist."}])
        send(driver, "What do we do before a release?")
        wait_for(lambda: idle(driver), 30, "the second answer")
        second = asking(model, "What do we do before a release?")
        check("computer use offered", "computer_use" in tools_of(second), True)
        prompt = system_of(second)
        check("prompt carries the pack", ("## Attached Memory Packs" in prompt, "Release checklist" in prompt, "code freeze on Thursdays" in prompt), (True, True, True))
        check("prompt says computer use is on", "Computer Use: enabled" in prompt, True)
        answer = last_answer(driver)
        check("answer names the pack", ("memory" in answer["tags"], "1 memory pack" in answer["text"]), (True, True))
    finally:
        if driver:
            driver.close()
        model.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
